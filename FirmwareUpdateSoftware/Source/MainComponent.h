#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <halvorin_upgrade/halvorin_upgrade.h>

#include "CheckSession.h"
#include "ClickFlow.h"
#include "DeviceLineFollower.h"
#include "DeviceWorker.h"
#include "FileOpener.h"
#include "GuardedKeysLookAndFeel.h"
#include "ProgressWindow.h"
#include "UpdateDialogFlow.h"
#include "WindowViews.h"

/** The main window's content: "Check for updates..." and "Close", what a
    check waits for with its Cancel, and the device line. The update check
    and its boxes, the files opened with the program and the click upload
    are flows of their own; this shell owns them and the upgrade module. */
class MainComponent : public juce::Component,
                      public juce::FileDragAndDropTarget
{
public:
    /** The program: the system's MIDI ports and the maker's firmware server. */
    MainComponent();

    /** On another MIDI link (the module's to delete) and firmware server: the
        demo's simulated device and loopback server, and tests. */
    MainComponent (Halvorin::MIDISysExComm* midiLink, const juce::String& serverRootAddress);

    ~MainComponent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    /** The update check (UpdateDialogFlow::refreshDeviceAndFW()). */
    void refreshDeviceAndFW()                   { updateFlow.refreshDeviceAndFW(); }

    /** Ends the check in progress at once: no box follows from it. */
    void cancelCheck()                          { session.cancelCheck(); }

    /** A check (or a file's device check) is waiting for the device or the server. */
    bool isCheckInProgress() const              { return session.isCheckInProgress(); }

    /** The device and server are still being asked (a check just cancelled
        ends there at its next stop check). */
    bool isWorkerBusy() const                   { return worker.isBusy(); }

    /** What the window says it is waiting for ("Looking for your device..."), empty when nothing. */
    juce::String getActivityText() const        { return activityLabel.getText(); }

    /** The line about the connected device, and its button's text when it shows one. */
    juce::String getDeviceLineText() const      { return deviceLine.getText(); }
    juce::String getDeviceButtonText() const    { return deviceLine.getButtonText(); }

    /** DeviceLineFollower::setFollowsDevices() */
    void setFollowsDevices (bool shouldFollow)  { deviceLine.setFollowsDevices (shouldFollow); }

    /** DeviceLineFollower::setBackgroundCatalogueLifetime() */
    void setBackgroundCatalogueLifetime (int ms)     { deviceLine.setBackgroundCatalogueLifetime (ms); }

    /** The result box of a run (UpdateDialogFlow::showRunResult()). */
    void showRunResult (const LaunchedRun& run, bool success, const juce::String& message)
    {
        updateFlow.showRunResult (run, success, message);
    }

    /** FileOpener::openFile() */
    void openFile (const juce::File& file)      { files.openFile (file); }

    /** FileOpener::openFiles() */
    void openFiles (const juce::StringArray& paths)      { files.openFiles (paths); }

    /** FileOpener::openFilesFrom() */
    void openFilesFrom (OpenFileChannel* channel, const juce::StringArray& commandLineFiles)
    {
        files.openFilesFrom (channel, commandLineFiles);
    }

    /** Tab into the controls when none has the focus, Space presses the
        focused button, Escape cancels a check. */
    bool keyPressed (const juce::KeyPress& key) override;
    void parentHierarchyChanged() override;

    bool isInterestedInFileDrag (const juce::StringArray& files) override;
    void fileDragEnter (const juce::StringArray& files, int x, int y) override;
    void fileDragExit (const juce::StringArray& files) override;
    void filesDropped (const juce::StringArray& files, int x, int y) override;

    /** A quit request: at once when no run is going; during a run the
        window stays and says it is stopping safely, the run ends at its next
        safe point (its record entry written), and then `quit` is called. */
    void quitWhenSafe (std::function<void()> quit);

    /** The window in which a run shows itself. */
    const Halvorin::ProgressWindow& getProgressWindow() const    { return progressWindow; }

    /** "Versions..." and "History..." and their windows. */
    WindowViews& getViews()                     { return views; }

    /** With several devices: which one the window concerns. */
    DeviceChooser& getDeviceChooser()           { return deviceLine.getChooser(); }

    /** The "Custom click" window while it is open, else null. */
    CustomClickWindow* getCustomClickWindow() const   { return clicks.getCustomClickWindow(); }

private:
    /** What a check waits for (empty: no check): shown with Cancel, and
        "Check for updates..." held meanwhile. */
    void showCheckActivity (const juce::String& activity);
    /** The device line took another height: so does the window. */
    void deviceLineHeightChanged();

    // First, so that they are built first and destroyed last; the progress
    // window before the upgrader, which shows its runs in it until it is gone.
    Halvorin::ProgressWindow progressWindow { "Firmware update in progress" };
    Halvorin::Upgrader upgrader;

    // Second, so that a job in progress ends before the upgrade module goes.
    DeviceWorker worker;
    GuardedKeysLookAndFeel lookAndFeel;

    juce::TextButton checkForUpdatesButton { "Check for updates..." };
    juce::TextButton closeButton { "Close" };

    juce::Label activityLabel;
    juce::TextButton cancelButton { "Cancel" };

    DeviceLineFollower deviceLine;
    int deviceLineExtraHeight = 0;   // the line's extra height the layout gave room for

    CheckSession session;
    UpdateDialogFlow updateFlow;
    ClickFlow clicks;
    FileOpener files;
    WindowViews views { upgrader, worker, updateFlow };

    bool fileDragIsOver = false;

    /** The window's keys that no control took (the window itself may hold
        the focus): to keyPressed(). */
    struct WindowKeys : public juce::KeyListener
    {
        explicit WindowKeys (MainComponent& c) : owner (c) {}
        bool keyPressed (const juce::KeyPress& key, juce::Component*) override   { return owner.keyPressed (key); }
        MainComponent& owner;
    };

    WindowKeys windowKeys { *this };
    juce::Component::SafePointer<juce::Component> keysFrom;   // the window listened to

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
