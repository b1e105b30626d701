#pragma once

namespace Halvorin
{

/** What the program tells its user about the device and its firmware: the
    window's dialogs and the command line's reports say the same. */
class UserMessages
{
public:
    struct Message
    {
        juce::String title;
        juce::String text;
    };

    /** The outcome of comparing a device's firmware with the newest published. */
    enum class Verdict { upToDate, upgradeAvailable, downgradeAvailable, noValidFirmware };

    static Verdict judge (const FirmwareVersion& current, const FirmwareVersion& latest);

    /** Where a text is shown: in the window's dialogs, or on a terminal, where
        what belongs to the window (a question its buttons answer, restarting
        the application, the Zinda manual for every model) does not fit and
        the command-line tool's own wording stands in. */
    enum class Shown { inWindow, onTerminal };

    /** What stops an update before the catalogue is asked, in the order the
        checks are made: a failed query or no device, several devices, an old
        bootloader. */
    enum class Problem { none, usbAccessDenied, midiPortInUse, communicationFailed, midiServiceMissing, noDevice, multipleDevices, oldBootloader,
                         deviceBeingUpdated };

    static Problem findProblem (const Upgrader::device_info& info);

    /** The problem's message; `queryError` is the device query's error text. */
    static Message describe (Problem problem, const juce::String& queryError, Shown shown = Shown::inWindow);

    static Message communicationFailed (const juce::String& error, Shown shown = Shown::inWindow);

    /** No device was found, and the system's MIDI service, through which a
        device in normal mode is reached, cannot be used; `cause` says why
        and how to mend it. */
    static Message midiServiceMissing (const juce::String& cause, Shown shown = Shown::inWindow);

    /** A device in bootloader mode is there, but the system does not let the
        program open it; the text names the fix for this system. */
    static Message usbAccessDenied();
    /** The one command that gives this program access to a device in its bootloader. */
    static juce::String usbAccessCommand();

    /** What lets the program open a device in its bootloader here: the udev
        rule (or, where it is installed already, plugging the device in again);
        on Windows the WinUSB driver. */
    static juce::String usbAccessFix (bool ruleInstalled = false);

    /** Before a device in normal mode is sent into its bootloader, where it
        cannot be known whether the system will let the program open it there. */
    static Message usbAccessUnknown (const juce::String& deviceName);

    /** The device's MIDI port is listed, but another program holds it. */
    static Message midiPortInUse (const juce::String& deviceName);
    static Message noDevice (Shown shown = Shown::inWindow);
    static Message multipleDevices();
    static Message oldBootloader();
    static Message listDownloadFailed (const juce::String& error);

    /** The verdict of an update check for the device named. */
    static Message verdict (Verdict verdict, const juce::String& deviceName, const FirmwareVersion& current,
                            const FirmwareVersion& latest, Shown shown = Shown::inWindow);

    /** The question before a firmware file is installed: what the device
        has, what the file holds, and which way that goes. */
    static Message installFileQuestion (Verdict verdict, const juce::String& deviceName, const FirmwareVersion& current,
                                        const FirmwareVersion& inFile, const juce::String& fileName);

    /** The question before a version chosen among those published or kept
        is installed: what the device has, and which way that goes (a
        downgrade and a reinstall named as such). Its first button is
        installFileAction(). */
    static Message installVersionQuestion (Verdict verdict, const juce::String& deviceName, const FirmwareVersion& current,
                                           const FirmwareVersion& target, bool kept);

    /** The first button of installFileQuestion(): what it will do. */
    static juce::String installFileAction (Verdict verdict);

    /** A firmware file or audio file that cannot be used; `reason` is the
        check's own text, as the command-line tool prints it. */
    static Message firmwareFileRefused (const juce::String& reason);
    static Message audioFileRefused (const juce::String& reason);

    /** The device asked again before a run is not the one a question named. */
    static Message deviceChanged();

    /** A file handed to the window while a run is going on. */
    static Message busyWithARun (const juce::String& fileName);

    /** The window's line about the connected device: "Zinda II, FW 2.0, USB
        port 1-2" (the mode where it is not the firmware's), a device in its
        bootloader without valid firmware named as such, or the problem a
        check would report, several devices each with its USB port. */
    static juce::String deviceLine (const Upgrader::device_info& info, Problem problem);

    /** A device listed, not asked: "Zinda II in update mode at USB port 1-2". */
    static juce::String describeSeen (const DeviceSeen& seen);

    /** The device line when the catalogue has a newer version for the device. */
    static juce::String deviceLineWithNewerVersion (const Upgrader::device_info& info, const FirmwareVersion& newer);

    /** The device line after a failed run left the device in its bootloader
        (or it is gone): what to do to finish, and where the log is. */
    static juce::String deviceLineAfterFailedRun (const juce::String& deviceName, bool stillConnected, const juce::File& log);

    /** Added to the device line after a click upload: the slot the click went to. */
    static juce::String clickUploadedTo (int slot, bool success);

    /** The device line's button: the existing offer, and the recovery of a
        device in its bootloader without valid firmware. */
    static constexpr const char* updateButton = "Update...";
    static constexpr const char* recoverButton = "Recover...";

    /** What the window shows while a check waits for the device and for the
        firmware server. */
    static constexpr const char* lookingForDevice = "Looking for your device...";
    static constexpr const char* askingServer = "Asking the firmware server...";

    /** Under the "Custom click" window's picture: what the device keeps of
        this sound (4,096 samples at its rate) and how much of it is cut. */
    static juce::String clickKept (const AudioClickProcessor::SourceFacts& facts, bool resample);

    /** What switching off resampling does to this sound's pitch and length. */
    static juce::String resamplingEffect (double sourceRate);

    /** The end of a firmware run; `wayBackProblem` (Upgrader::getWayBackProblem())
        adds the line that says what could not be kept. */
    /** upgradeFinished() for the run's outcome: a run that wrote and checked
        everything but did not see the device on its firmware afterwards is
        no failure to try again, and says so. */
    static Message upgradeEnded (const RunOutcome& outcome, const juce::String& deviceName, const FirmwareVersion& target,
                                 const juce::String& error, const juce::String& wayBackProblem);

    static Message upgradeFinished (bool success, const juce::String& deviceName, const FirmwareVersion& target,
                                    const juce::String& error, const juce::String& wayBackProblem = {});

    /** The line that says a run's way back (its record entry, its image) could not be kept. */
    static juce::String wayBackNotKept (const juce::String& problem);
    static Message clickUploadFinished (bool success, const juce::String& deviceName, const juce::String& error);
};

} // namespace Halvorin
