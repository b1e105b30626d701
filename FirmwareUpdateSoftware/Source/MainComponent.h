#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <halvorin_upgrade/halvorin_upgrade.h>

#include "CustomClickWindow.h"
#include "DeviceChooser.h"
#include "DeviceWorker.h"
#include "GuardedKeysLookAndFeel.h"
#include "HistoryView.h"
#include "OpenFileChannel.h"
#include "VersionsView.h"
#include "ViewWindow.h"

#include <map>

/** The main window's content: "Check for updates..." and "Close", the update
    check with its dialogs, and the result box after an upgrade. A file opened
    with the program (dropped onto the window, given on its command line or
    handed over by a second launch) is installed when it is firmware and
    shown in the "Custom click" window when it is a sound. */
class MainComponent : public juce::Component,
                      public juce::FileDragAndDropTarget,
                      private juce::Timer,
                      private juce::AsyncUpdater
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

    /** The update check, from the device query to the dialog that ends it;
        the device and the server are asked on the worker thread while the
        window says what it waits for and offers Cancel. */
    void refreshDeviceAndFW();

    /** Ends the check in progress at once: no box follows from it. */
    void cancelCheck();

    /** A check (or a file's device check) is waiting for the device or the server. */
    bool isCheckInProgress() const      { return checkJob != 0; }

    /** The device and server are still being asked (a check just cancelled
        ends there at its next stop check). */
    bool isWorkerBusy() const           { return worker.isBusy(); }

    /** What the window says it is waiting for ("Looking for your device..."), empty when nothing. */
    juce::String getActivityText() const        { return activityLabel.getText(); }

    /** The line about the connected device, and its button's text when it shows one. */
    juce::String getDeviceLineText() const      { return deviceLine.getText(); }
    juce::String getDeviceButtonText() const    { return deviceButton.isVisible() ? deviceButton.getButtonText() : juce::String(); }

    /** Whether the window follows devices as they come and go (on from the
        start); off for tests of the boxes alone. */
    void setFollowsDevices (bool shouldFollow);

    /** How often the device list is looked at (where the system tells no
        USB arrivals: else only after news of a change). */
    static constexpr int deviceLookIntervalMs = 250;

    /** How long a catalogue fetched in the background is trusted for a
        model: an hour; tests shorten it. */
    void setBackgroundCatalogueLifetime (int ms)     { backgroundCatalogueLifetimeMs = ms; }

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

    // The views beside the main window (MainComponent_Views.cpp).

    /** The "Versions" window: what can be installed on the device. */
    void showVersions();
    /** The "History" window: what this computer put on each device. */
    void showHistory();
    /** The view's window while it is open, else null. */
    ViewWindow* getVersionsWindow() const       { return versionsWindow.get(); }
    ViewWindow* getHistoryWindow() const        { return historyWindow.get(); }
    /** With several devices: which one the window concerns. */
    DeviceChooser& getDeviceChooser()           { return deviceChooser; }

    /** A page of the maker's web site. */
    static juce::URL getWebPage (const juce::String& path);

    /** The 0-based position of the pressed button among `numButtons`, from
        what the framework's asynchronous message box reports. */
    static int getButtonPosition (int reportedResult, int numButtons);

    static constexpr const char* bootloaderInstructionsPath = "/pages/upgrade-the-cadentor-bootloader";
    static constexpr const char* changelogPath = "/pages/zinda-firmware-changelog";

private:
    /** `returnChooses`: the button a fresh press of Return takes (-1: none);
        a box that writes to a device takes no key that began before it. */
    void showDialog (juce::MessageBoxIconType icon, const Halvorin::UserMessages::Message& message,
                     const juce::StringArray& buttons, std::function<void (int position)> onButton = {},
                     int returnChooses = 0);

    /** What a device query found, and its error text. */
    struct Found
    {
        Halvorin::Upgrader::device_info info;
        juce::String error;
    };

    /** The device query, on the worker. */
    Found queryDevice();
    /** queryDevice(): true with a device that can be updated, while the job goes on. */
    bool queryUsableDevice (Found& found);

    /** Runs `inBackground` on the worker with `activity` shown and Cancel
        offered, then `answer` unless the check was cancelled. */
    void startCheck (const juce::String& activity, std::function<void()> inBackground, std::function<void()> answer);
    void showActivity (const juce::String& text);
    void endCheck();

    /** The check's answer: a problem, the catalogue's failure, or the verdict's box. */
    void showVerdict (const Found& found, bool listed, const juce::StringArray& list, const juce::String& listError);

    /** The dialog of a problem that stops a check: true when one was shown. */
    bool showProblem (const Found& found);

    /** The device query, then `whenUsable` with a device that can be updated. */
    void findUsableDevice (std::function<void (const Halvorin::Upgrader::device_info&)> whenUsable);

    /** Before a box's run starts: the device is asked again and must be the
        one the box named; otherwise the user is told why nothing starts. */
    void whenStillTheDeviceAsked (const Halvorin::Upgrader::device_info& asked, std::function<void()> then);

    /** Before a device in normal mode is sent into its bootloader: a refusal
        the system is known to give stops here with its fix; where it cannot
        be known, the user decides. A device in its bootloader goes on at once. */
    void whenBootloaderCanBeOpened (const Halvorin::Upgrader::device_info& device, std::function<void()> launch);
    void judgeBootloaderAccess (const Halvorin::Upgrader::device_info& device, std::function<void()> launch);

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

    void timerCallback() override;
    void handleAsyncUpdate() override;
    /** The next tick lists the devices and tells the line, also when nothing changed. */
    void lookAgain();
    /** After a change in the devices listed: the device asked once, the
        catalogue looked at within its limits, the line told. */
    void lookAtArrivedDevice();
    void showDeviceLine (const Halvorin::Upgrader::device_info& info, Halvorin::UserMessages::Problem problem,
                         const Halvorin::FirmwareVersion& newest);
    void layOutDeviceLine();
    /** The height the device line needs beyond its one line at the window's width. */
    int getDeviceLineExtraHeight() const;
    void openCustomClick (const juce::File& file);
    void uploadCustomClick (const juce::File& file, int slot, const std::vector<juce::int16>& shownClick);

    // What this computer kept of earlier runs (MainComponent_Record.cpp).

    /** A catalogue that could not be read: said as before, then the image
        kept for the device, offered with the line saying it is a kept one. */
    void showListFailureAndKeptOffer (const Halvorin::Upgrader::device_info& info, const juce::String& listError);
    /** The offer's answer: the device asked again, the kept image checked
        again, then installed. */
    void installKeptImage (const Halvorin::Upgrader::device_info& asked, const Halvorin::FirmwareVersion& version);
    /** Launches the image prepared from the kept ones on the device, and remembers what the result box tells. */
    void launchInstalledImage (const Halvorin::Upgrader::device_info& device, const Halvorin::FirmwareVersion& inImage);
    /** A firmware run's result box: what the device had before the run and,
        after a success, the button that puts that version back. */
    void showFirmwareResult (bool success, const juce::String& message);
    /** Puts back the version the device had before its last update (the
        record tells): the kept image, or else the server's. */
    void goBackToEarlierVersion();

    /** A version the "Versions" window chose: the question the tool's
        consents ask (a downgrade or a reinstall named so), then the run. */
    void offerVersion (const Halvorin::Upgrader::device_info& device, const Halvorin::FirmwareVersion& version, bool fromKeptImage);
    /** The device chooser's choice, for the checks and runs to come. */
    void concernOnly (const Halvorin::UsbPortPath& socket);
    void showViewButtons (bool show);
    void layOutViewButtons (juce::Rectangle<int> top);

    // First, so that it is built first and destroyed last.
    Halvorin::Upgrader upgrader;

    // Second, so that a job in progress ends before the upgrade module goes.
    DeviceWorker worker;
    GuardedKeysLookAndFeel lookAndFeel;

    juce::TextButton checkForUpdatesButton { "Check for updates..." };
    juce::TextButton closeButton { "Close" };

    juce::Label activityLabel;
    juce::TextButton cancelButton { "Cancel" };
    int checkJob = 0;   // the worker's job of the check in progress, 0: none

    juce::Label deviceLine;
    juce::TextButton deviceButton;
    int lineExtraHeight = 0;
    bool followsDevices = true;
    int lookJob = 0;
    bool usbNewsComes = false;   // the system tells USB arrivals and departures
    std::atomic<bool> devicesMayHaveChanged { true };
    std::atomic<bool> runGoing { false };
    /** What the last look listed; none: the next look asks again. */
    std::optional<std::vector<Halvorin::FirmwareUpgrader::DeviceSeen>> devicesListed;

    struct CatalogueSeen
    {
        juce::uint32 fetchedAtMs = 0;
        Halvorin::FirmwareVersion newest;   // invalid: the fetch failed
    };
    std::atomic<int> backgroundCatalogueLifetimeMs { 60 * 60 * 1000 };
    std::map<int, CatalogueSeen> backgroundCatalogues;   // by hardware id, with its lock (the worker's)
    std::mutex catalogueLock;
    /** The device a failed run left, for the line until it is back on its firmware. */
    juce::String deviceOfFailedRun;
    /** The slot of the click upload launched last, and what the line says of it
        until the device goes (empty: nothing). */
    int clickSlotLaunched = 0;
    juce::String clickUploadNote;

    // What the last check found, and then the device and target of the run
    // launched, for the result box that follows it.
    juce::String deviceName;
    Halvorin::FirmwareVersion currentVersion;
    Halvorin::FirmwareVersion latestVersion;

    juce::TextButton versionsButton { "Versions..." }, historyButton { "History..." };
    std::unique_ptr<ViewWindow> versionsWindow, historyWindow;
    DeviceChooser deviceChooser { [this] (const Halvorin::UsbPortPath& socket) { concernOnly (socket); } };

    std::unique_ptr<CustomClickWindow> clickWindow;
    int clickWindowsOpened = 0; // so that a late close concerns only its own window
    bool fileDragIsOver = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
