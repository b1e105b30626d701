#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <halvorin_upgrade/halvorin_upgrade.h>

#include "CustomClickWindow.h"
#include "OpenFileChannel.h"

/** The main window's content: "Check for updates..." and "Close", the update
    check with its dialogs, and the result box after an upgrade. A file opened
    with the program (dropped onto the window, given on its command line or
    handed over by a second launch) is installed when it is firmware and
    shown in the "Custom click" window when it is a sound. */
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

    /** The update check, from the device query to the dialog that ends it. */
    void refreshDeviceAndFW();

    /** The result box of a firmware upgrade or a click upload. */
    void upgradeFinishedCallback (bool success, const juce::String& message, bool isClickUpload);

    /** A firmware file: the device check, the file's checks, a question, the
        run. A sound (by its extension, or by its content when its name says
        nothing): the "Custom click" window. */
    void openFile (const juce::File& file);

    /** The first of several (one file is installed or shown at a time), with
        the window brought to the front. */
    void openFiles (const juce::StringArray& paths);

    /** For the application: the files of its command line, then those that
        later launches hand over through the channel (which may be null). */
    void openFilesFrom (OpenFileChannel* channel, const juce::StringArray& commandLineFiles);

    static bool isAudioFile (const juce::File& file);

    bool isInterestedInFileDrag (const juce::StringArray& files) override;
    void fileDragEnter (const juce::StringArray& files, int x, int y) override;
    void fileDragExit (const juce::StringArray& files) override;
    void filesDropped (const juce::StringArray& files, int x, int y) override;

    /** The "Custom click" window while it is open, else null. */
    CustomClickWindow* getCustomClickWindow() const   { return clickWindow.get(); }

    /** A page of the maker's web site. */
    static juce::URL getWebPage (const juce::String& path);

    /** The 0-based position of the pressed button among `numButtons`, from
        what the framework's asynchronous message box reports. */
    static int getButtonPosition (int reportedResult, int numButtons);

    static constexpr const char* bootloaderInstructionsPath = "/pages/upgrade-the-cadentor-bootloader";
    static constexpr const char* changelogPath = "/pages/zinda-firmware-changelog";

private:
    void showDialog (juce::MessageBoxIconType icon, const Halvorin::UserMessages::Message& message,
                     const juce::StringArray& buttons, std::function<void (int position)> onButton = {});

    /** The device query and the dialog of a problem that stops the check:
        true with a device that can be updated. */
    bool findUsableDevice (Halvorin::Upgrader::device_info& info);

    /** Before a box's run starts: the device is asked again and must be the
        one the box named; otherwise the user is told why nothing starts. */
    bool isStillTheDeviceAsked (const Halvorin::Upgrader::device_info& asked);

    /** Before a device in normal mode is sent into its bootloader: a refusal
        the system is known to give stops here with its fix; where it cannot
        be known, the user decides. A device in its bootloader goes on at once. */
    void whenBootloaderCanBeOpened (const Halvorin::Upgrader::device_info& device, std::function<void()> launch);

    /** The file question's answer: the device and the file are checked
        again, then the file is installed. */
    void installAskedFile (const juce::File& file, const Halvorin::Upgrader::device_info& info,
                           const Halvorin::FirmwareVersion& inFile, const juce::String& name);
    void startClickUpload (const juce::File& file, int slot, const std::vector<juce::int16>& shownClick,
                           const Halvorin::Upgrader::device_info& info);

    /** One run at a time: a launch while one is going on does nothing. */
    void launchUpgrade (const Halvorin::Upgrader::device_info& device, const Halvorin::FirmwareVersion& target);

    /** A file arriving during a run is not opened, and the user is told. */
    bool refuseWhileRunning (const juce::File& file);

    void installFirmwareFile (const juce::File& file);
    void openCustomClick (const juce::File& file);
    void uploadCustomClick (const juce::File& file, int slot, const std::vector<juce::int16>& shownClick);

    // What this computer kept of earlier runs (MainComponent_Record.cpp).

    /** A catalogue that could not be read: said as before, then the image
        kept for the device, offered with the line saying it is a kept one. */
    void showListFailureAndKeptOffer (const Halvorin::Upgrader::device_info& info);
    /** The offer's answer: the device asked again, the kept image checked
        again, then installed. */
    void installKeptImage (const Halvorin::Upgrader::device_info& asked, const Halvorin::FirmwareVersion& version);
    /** A firmware run's result box: what the device had before the run and,
        after a success, the button that puts that version back. */
    void showFirmwareResult (bool success, const juce::String& message);
    /** Puts back the version the device had before its last update (the
        record tells): the kept image, or else the server's. */
    void goBackToEarlierVersion();

    // First, so that it is built first and destroyed last.
    Halvorin::Upgrader upgrader;

    juce::TextButton checkForUpdatesButton { "Check for updates..." };
    juce::TextButton closeButton { "Close" };

    // What the last check found, and then the device and target of the run
    // launched, for the result box that follows it.
    juce::String deviceName;
    Halvorin::FirmwareVersion currentVersion;
    Halvorin::FirmwareVersion latestVersion;

    std::unique_ptr<CustomClickWindow> clickWindow;
    int clickWindowsOpened = 0; // so that a late close concerns only its own window
    bool fileDragIsOver = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
