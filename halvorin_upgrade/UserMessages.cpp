/*
 * Turns device facts, version comparisons and run outcomes into the words a user reads:
 * title-and-text messages for dialogs and reports, and short lines for status displays. Two
 * classifications come first: findProblem() reduces a device query to one Problem, which
 * describe() and deviceLine() put into words, and judge() reduces two versions to a Verdict, which
 * verdict() and the install questions put into words. After a run, upgradeEnded() singles out one
 * special outcome and leaves the rest to upgradeFinished(). Nothing is stored between calls, so
 * results depend only on the arguments, the constants used and the platform compiled for. The
 * order that matters is the caller's: the Problem or Verdict passed in has to belong to the same
 * device and versions as the other arguments.
 */
namespace Halvorin
{

UserMessages::Verdict UserMessages::judge (const FirmwareVersion& current, const FirmwareVersion& latest)
{
    // Tested before the comparisons, so a device without valid firmware never counts as up to
    // date, older or newer. Only `current` is tested; `latest` is taken as given.
    if (! current.isValid())
        return Verdict::noValidFirmware;

    if (current == latest)
        return Verdict::upToDate;

    // Equality is already ruled out here, so whatever is not newer must be older. With 2.1 on the
    // device and 2.0 as `latest` the result is downgradeAvailable; the other way round it is
    // upgradeAvailable.
    return current > latest ? Verdict::downgradeAvailable : Verdict::upgradeAvailable;
}

UserMessages::Problem UserMessages::findProblem (const Upgrader::device_info& info)
{
    // Comes before the device ID is looked at, so this answer stands whether or not the query
    // identified a device. Further down, the same state could be reported as a missing device.
    if (info.lookProblem == LookProblem::beingUpdatedElsewhere)
        return Problem::deviceBeingUpdated;

    // Without an identified device the first matching cause wins, from the most specific to the
    // plain absence of a device. If both usbAccessDenied and communicationError are set, the
    // access problem is reported, because it has its own remedy. With a valid ID none of these
    // causes is consulted.
    if (! info.deviceID.isValid())
        return info.usbAccessDenied           ? Problem::usbAccessDenied
             : info.midiPortInUse.isValid() ? Problem::midiPortInUse
             : info.communicationError      ? Problem::communicationFailed
             : info.lookProblem == LookProblem::midiServiceMissing ? Problem::midiServiceMissing
                                            : Problem::noDevice;

    // Outranks the old bootloader: with several devices connected the user must first leave one,
    // and the bootloader check then applies to that one.
    if (info.multipleDevicesConnected)
        return Problem::multipleDevices;

    if (info.oldCadentorConnected)
        return Problem::oldBootloader;

    return Problem::none;
}

// Maps each Problem to its message. Only some cases use `queryError` or `shown`; the others have
// one fixed text. A new Problem value without a case here would end in the default and give an
// empty message.
UserMessages::Message UserMessages::describe (Problem problem, const juce::String& queryError, Shown shown)
{
    switch (problem)
    {
        case Problem::usbAccessDenied:      return usbAccessDenied();
        // Only the title is taken from midiPortInUse(), so the empty device name never reaches the
        // user; the query's own error text replaces the body.
        case Problem::midiPortInUse:        return { midiPortInUse ({}).title, queryError };
        case Problem::communicationFailed:  return communicationFailed (queryError, shown);
        case Problem::midiServiceMissing:   return midiServiceMissing (queryError, shown);
        case Problem::noDevice:             return noDevice (shown);
        case Problem::multipleDevices:      return multipleDevices();
        case Problem::oldBootloader:        return oldBootloader();
        case Problem::deviceBeingUpdated:   return { "Device busy", queryError };
        // An empty title and text stand for "nothing to report".
        case Problem::none:
        default:                            return {};
    }
}

namespace
{
    const char* const doctorHint = "The command 'doctor' looks at what an update needs and says how to mend what is missing.";
}

UserMessages::Message UserMessages::communicationFailed (const juce::String& error, Shown shown)
{
    // The terminal text says to run the command again and points to 'doctor', where the window's
    // text speaks of restarting the application and of the manual. The title and first sentence
    // are the same in both, so a change to one belongs in the other too.
    if (shown == Shown::onTerminal)
        return { "Failed to communicate with device",
                 "A Halvorin device was detected with errors:\n" + error
                     + "\n\nPlease unplug the device and plug it in again, then run the command again.\n\n" + doctorHint };

    return { "Failed to communicate with device",
             "A Halvorin device was detected with errors:\n" + error
                 + "\n\nPlease try restarting this application.\n\nSee also the Zinda manual for more troubleshooting information." };
}

UserMessages::Message UserMessages::midiServiceMissing (const juce::String& cause, Shown shown)
{
    // Shared by both forms below, which differ only in the closing hint. `cause` ends the sentence
    // after the colon, so it has to read on its own line.
    const auto text = "No Halvorin device was found, and the system's MIDI service, through which a device in normal mode is "
                      "reached, cannot be used:\n" + cause;

    if (shown == Shown::onTerminal)
        return { "MIDI service not available", text + "\n\n" + doctorHint };

    return { "MIDI service not available", text + "\n\nSee the Zinda manual for more troubleshooting information." };
}

UserMessages::Message UserMessages::noDevice (Shown shown)
{
    // The hint is wrapped in a juce::String because two plain character pointers cannot be added;
    // the other uses of it already have a String on the left.
    if (shown == Shown::onTerminal)
        return { "No device connected",
                 "No Halvorin device detected over USB. Please make sure your device is connected.\n\n" + juce::String (doctorHint) };

    return { "No device connected",
             "No Halvorin device detected over USB. Please make sure your device is connected.\n\n"
             "See the Zinda manual for more troubleshooting information." };
}

UserMessages::Message UserMessages::multipleDevices()
{
    return { "Multiple devices connected", "Multiple Halvorin devices are connected, please connect one device only." };
}

UserMessages::Message UserMessages::oldBootloader()
{
    return { "Upgrade bootloader first",
             "Your Cadentor has an old bootloader, please upgrade it first, then go back here to update the firmware." };
}

UserMessages::Message UserMessages::listDownloadFailed (const juce::String& error)
{
    return { "Failed to download firmware list",
             "The list of available firmwares for your device could not be retrieved:\n\n" + error };
}

// Words a Verdict for an update check. The verdict is not recomputed from the versions, so it has
// to come from judge (current, latest) with the same two values, or the text would contradict the
// numbers it prints.
UserMessages::Message UserMessages::verdict (Verdict verdict, const juce::String& deviceName, const FirmwareVersion& current,
                                             const FirmwareVersion& latest, Shown shown)
{
    // The window asks with its buttons; a terminal's question, or refusal,
    // comes with the command that would install it.
    if (verdict == Verdict::downgradeAvailable && shown == Shown::onTerminal)
        return { "Different firmware available",
                 "The current firmware of your " + deviceName + " is FW " + current.toString()
                     + ". The latest public firmware available is version " + latest.toString() + ", which is older." };

    // A downgrade on a terminal has returned already, so the downgrade case below serves the
    // window alone and may end in a question.
    switch (verdict)
    {
        case Verdict::upToDate:
            return { "Up to date",
                     "Your " + deviceName + " already has the latest firmware.\n\nCurrent firmware version: FW " + current.toString() };

        case Verdict::downgradeAvailable:
            return { "Different firmware available",
                     "The current firmware of your " + deviceName + " is FW " + current.toString()
                         + ". The latest public firmware available is version " + latest.toString()
                         + ".\n\nDo you want to DOWNGRADE your device to FW " + latest.toString() + "?" };

        case Verdict::noValidFirmware:
            // The window installs the newest firmware at once here, without a dialog.
            return { "New firmware available",
                     "Your " + deviceName + " holds no valid firmware.\n\nNew firmware available: FW " + latest.toString() };

        // Shares its text with the default, so each path through the function returns a message.
        case Verdict::upgradeAvailable:
        default:
            return { "New firmware available",
                     "The current firmware of your " + deviceName + " is FW " + current.toString()
                         + "\n\nNew firmware available: FW " + latest.toString() };
    }
}

// Here the file's version takes the place of `latest` in judge(): downgradeAvailable means the
// device has something newer than the file. The capitalised word in each question names the
// direction, and installFileAction() gives the matching button.
UserMessages::Message UserMessages::installFileQuestion (Verdict verdict, const juce::String& deviceName,
                                                         const FirmwareVersion& current, const FirmwareVersion& inFile,
                                                         const juce::String& fileName)
{
    // Ends with the device name so that each case can go on with ", which ...", meaning the device
    // and not the file. With FW 1.9 in the file and 2.0 on the device it reads "... holds FW 1.9
    // for your Zinda II, which has the newer FW 2.0". The file name comes from outside the program
    // and goes through OutsideText::shown() before it enters the text.
    const auto holds = "The file '" + OutsideText::shown (fileName) + "' holds FW " + inFile.toString() + " for your " + deviceName;

    switch (verdict)
    {
        case Verdict::noValidFirmware:
            return { "Install firmware file",
                     holds + ", which holds no valid firmware.\n\nDo you want to INSTALL FW " + inFile.toString() + " on your device?" };

        case Verdict::upToDate:
            return { "Install firmware file",
                     holds + ", which already has this version.\n\nDo you want to install FW " + inFile.toString() + " AGAIN?" };

        case Verdict::downgradeAvailable:
            return { "Install firmware file",
                     holds + ", which has the newer FW " + current.toString() + ".\n\nDo you want to DOWNGRADE your device to FW "
                         + inFile.toString() + "?" };

        case Verdict::upgradeAvailable:
        default:
            return { "Install firmware file",
                     holds + ", which has FW " + current.toString() + ".\n\nDo you want to UPGRADE your device to FW "
                         + inFile.toString() + "?" };
    }
}

UserMessages::Message UserMessages::installVersionQuestion (Verdict verdict, const juce::String& deviceName,
                                                            const FirmwareVersion& current, const FirmwareVersion& target, bool kept)
{
    // Begins with a space and has no full stop, because it is placed straight after the version,
    // or after "AGAIN", and before the question mark.
    const auto from = kept ? juce::String (" from the image kept on this computer") : juce::String (" from the firmware server");
    const auto title = "Install FW " + target.toString();

    switch (verdict)
    {
        case Verdict::noValidFirmware:
            return { title, "Your " + deviceName + " holds no valid firmware.\n\nDo you want to INSTALL FW " + target.toString() + from + "?" };

        // The target's version is printed as the one on the device too, which holds because this
        // verdict means that the two are equal.
        case Verdict::upToDate:
            return { title, "Your " + deviceName + " has FW " + target.toString() + " already.\n\nDo you want to install it AGAIN" + from + "?" };

        case Verdict::downgradeAvailable:
            return { title, "Your " + deviceName + " has the newer FW " + current.toString() + ".\n\nDo you want to DOWNGRADE it to FW "
                                + target.toString() + from + "?" };

        case Verdict::upgradeAvailable:
        default:
            return { title, "Your " + deviceName + " has FW " + current.toString() + ".\n\nDo you want to upgrade it to FW "
                                + target.toString() + from + "?" };
    }
}

// Has to stay in step with the questions of installFileQuestion() and installVersionQuestion():
// the button repeats the verb that was asked about, with "Reinstall" standing for "install ...
// AGAIN".
juce::String UserMessages::installFileAction (Verdict verdict)
{
    switch (verdict)
    {
        case Verdict::noValidFirmware:      return "Install";
        case Verdict::upToDate:             return "Reinstall";
        case Verdict::downgradeAvailable:   return "Downgrade";
        case Verdict::upgradeAvailable:
        default:                            return "Upgrade";
    }
}

UserMessages::Message UserMessages::firmwareFileRefused (const juce::String& reason)
{
    return { "Firmware file refused", reason };
}

UserMessages::Message UserMessages::audioFileRefused (const juce::String& reason)
{
    // The click processor's reason may name the file.
    return { "Audio file refused", OutsideText::shown (reason) };
}

// Returns a phrase without capital or closing full stop, so that callers can set it inside a
// sentence and end it themselves, as usbAccessUnknown() does.
juce::String UserMessages::usbAccessFix (bool ruleInstalled)
{
   #if JUCE_WINDOWS
    // The flag has no meaning on this platform, so both of its values give the same text.
    juce::ignoreUnused (ruleInstalled);
    // Windows has no rules: libusb opens a device through the WinUSB driver.
    const auto id = [] (int value) { return juce::String::toHexString (value).toUpperCase().paddedLeft ('0', 4); };
    // The IDs are written as four upper-case hex digits, padded with zeros on the left: a value of
    // 0x1a2 is shown as 01A2.
    return "install the WinUSB driver for the device in bootloader mode (USB ID " + id (LowLevelUSB::vendorId) + ":"
           + id (LowLevelUSB::productId) + "), then unplug the device and plug it in again";
   #else
    // Used alone when the rule is there already, and as the last step otherwise. Replugging has to
    // come last, since a device plugged in before the rule was loaded is not affected by it.
    const juce::String replug ("unplug the device and plug it in again: the rule applies to devices plugged in after it was installed");

    if (ruleInstalled)
        return replug;

    return "install the package, or copy packaging/70-halvorin-bootloader.rules from the sources to /etc/udev/rules.d/ "
           "and run 'sudo udevadm control --reload-rules'; then " + replug;
   #endif
}

// The name is set into the text twice. describe() passes an empty one because it uses the title
// only; a caller that shows the text needs a real name.
UserMessages::Message UserMessages::midiPortInUse (const juce::String& deviceName)
{
    return { "Device in use",
             "Your " + deviceName + " is connected, but another program is using its MIDI port. Close the other program that uses the "
                 + deviceName + ", then try again." };
}

// Calls usbAccessFix() with its default, so outside Windows the advice includes installing the
// rule and not just replugging: whether the rule is present is not known at this point.
UserMessages::Message UserMessages::usbAccessUnknown (const juce::String& deviceName)
{
    return { "Permission for the update",
             "To be updated, your " + deviceName + " restarts into its bootloader, and this program cannot tell whether this "
             "computer will let it open the device there. If it does not, the device waits in its bootloader (showing 'rdy') "
             "until this is done: " + usbAccessFix() + "." };
}

UserMessages::Message UserMessages::usbAccessDenied()
{
    // What is missing, the one command that mends it, and where to look further.
   #if JUCE_WINDOWS
    const juce::String missing ("the WinUSB driver for it is missing");
   #else
    // Names two causes, because a rule that is present but was loaded after the device was plugged
    // in leaves the device just as closed as a missing rule.
    const juce::String missing ("the rule that lets programs open it (70-halvorin-bootloader.rules) is missing, or came after the device was plugged in");
   #endif

    // usbAccessCommand() brings its own closing full stop, so the sentence about 'doctor' follows
    // after a space alone. Dropping that full stop there would run the two sentences together
    // here.
    return { "Device cannot be opened",
             "A Halvorin device in update mode is connected, but this computer does not let the program open it: " + missing
                 + ". To mend it: " + usbAccessCommand() + " 'halvorin-update doctor' says what else an update needs." };
}

// Unlike usbAccessFix() this returns a finished sentence end, full stop included, on both
// platforms.
juce::String UserMessages::usbAccessCommand()
{
   #if JUCE_WINDOWS
    return usbAccessFix() + ".";
   #else
    // The two commands are joined with &&, so the rules are reloaded only if the copy succeeded,
    // and the line can be pasted as a whole.
    return "sudo cp packaging/70-halvorin-bootloader.rules /etc/udev/rules.d/ && sudo udevadm control --reload-rules"
           " (from the sources; the package installs the rule itself), then unplug the device and plug it in again.";
   #endif
}

UserMessages::Message UserMessages::deviceChanged()
{
    return { "Device changed", "The device has changed - please start over" };
}

UserMessages::Message UserMessages::busyWithARun (const juce::String& fileName)
{
    return { "Update in progress",
             "The file '" + OutsideText::shown (fileName) + "' was not opened: your device is being updated. Please open it again when the update has finished." };
}

namespace
{
    // Gives the port with its leading comma, or nothing when the path is not valid, so callers can
    // append it without a check and no dangling comma appears.
    juce::String atPort (const UsbPortPath& path)
    {
        return path.isValid() ? ", USB port " + path.toString() : juce::String();
    }
}

juce::String UserMessages::describeSeen (const DeviceSeen& seen)
{
    // A listed device may lack a valid ID; it is still named, as "a device", so that the number of
    // devices in the line stays right.
    const auto name = seen.deviceID.isValid() ? seen.deviceID.toStringPretty() : juce::String ("a device");
    return name + (seen.inBootloaderMode ? " in update mode" : "")
           + (seen.portPath.isValid() ? " at USB port " + seen.portPath.toString() : juce::String());
}

// Gives one line for the given problem. For Problem::none it leaves the switch and describes the
// device itself; the other values return from inside the switch. `problem` is expected to be what
// findProblem() gave for this same `info`.
juce::String UserMessages::deviceLine (const Upgrader::device_info& info, Problem problem)
{
    switch (problem)
    {
        case Problem::none:
            break;

        case Problem::multipleDevices:
        {
            // The queried device is kept apart from the others in `info`, so it is put into the
            // same form first; leaving it out would list one device too few.
            std::vector<FirmwareUpgrader::DeviceSeen> seen { { info.deviceID, info.inBootloaderMode, info.portPath } };
            seen.insert (seen.end(), info.otherDevices.begin(), info.otherDevices.end());
            // Sorting by port makes the order independent of which device happened to be queried.
            // Devices with equal paths keep their order, the queried one first.
            std::stable_sort (seen.begin(), seen.end(), [] (const auto& a, const auto& b) { return a.portPath < b.portPath; });
            juce::StringArray each;

            for (const auto& device : seen)
                each.add (describeSeen (device));

            return multipleDevices().title + ": " + each.joinIntoString ("; ");
        }

        // The device ID is not valid in this state, so the name comes from the port that is held.
        // The line reads "Device in use: ... is held by another program".
        case Problem::midiPortInUse:
            return midiPortInUse (info.midiPortInUse.toStringPretty()).title + ": " + info.midiPortInUse.toStringPretty()
                   + " is held by another program";

        // Reuses the dialog's title in lower case as the advice after the colon: "... with an old
        // bootloader, USB port 1-2: upgrade bootloader first".
        case Problem::oldBootloader:
            return info.deviceID.toStringPretty() + " with an old bootloader" + atPort (info.portPath) + ": "
                   + oldBootloader().title.toLowerCase();

        // The title alone is used here, and the error text goes only into a message's body, so an
        // empty error is enough. A device being updated elsewhere also arrives here through the
        // default and gives "Device busy".
        case Problem::usbAccessDenied:
        case Problem::communicationFailed:
        case Problem::midiServiceMissing:
        case Problem::noDevice:
        default:
            return describe (problem, {}).title;
    }

    const auto name = info.deviceID.toStringPretty();

    // Without a valid version there is no number to print, so the line says so instead. This
    // returns first, which keeps an empty or meaningless "FW" out of the line below.
    if (! info.firmwareVersion.isValid())
        return name + " in update mode without valid firmware" + atPort (info.portPath);

    return name + ", FW " + info.firmwareVersion.toString() + atPort (info.portPath)
           + (info.inBootloaderMode ? ", in update mode" : "");
}

juce::String UserMessages::deviceLineWithNewerVersion (const Upgrader::device_info& info, const FirmwareVersion& newer)
{
    return deviceLine (info, Problem::none) + ": FW " + newer.toString() + " available";
}

// Gives two lines of text, so the place that shows it needs room for both. The advice depends on
// whether the device is still there; the log's path goes through OutsideText::shown() like the
// file names elsewhere.
juce::String UserMessages::deviceLineAfterFailedRun (const juce::String& deviceName, bool stillConnected, const juce::File& log)
{
    return "Your " + deviceName + " is in update mode and safe: "
           + (stillConnected ? "keep it connected" : "plug it in again") + " and press Update to finish\n"
           + "Log: " + OutsideText::shown (log.getFullPathName());
}

juce::String UserMessages::clickUploadedTo (int slot, bool success)
{
    // The slot number is printed as it is passed, with no offset added, so the caller must hand
    // over the number the user knows.
    return (success ? "custom click uploaded to slot " : "custom click not uploaded to slot ") + juce::String (slot);
}

juce::String UserMessages::clickKept (const AudioClickProcessor::SourceFacts& facts, bool resample)
{
    using Click = AudioClickProcessor;
    const auto rate = Click::devicePlaybackRate;
    auto text = "The device keeps " + juce::String (Click::clickLength) + " samples at "
                + juce::String (juce::roundToInt (rate)) + " Hz: " + juce::String ((double) Click::clickLength / rate, 3) + " s";
    // The sound's length counted in samples as the device would hold them, which makes it directly
    // comparable with clickLength; it depends on whether resampling is on.
    const auto atDeviceRate = Click::getLengthAtDeviceRate (facts, resample);

    // In the sound's own time: without resampling the device takes its
    // samples one for one, at the sound's rate.
    const auto soundRate = resample || facts.sampleRate <= 0.0 ? rate : facts.sampleRate;

    // The half sample of tolerance keeps a rounding remainder from being reported as a cut. What
    // exceeds the limit is turned into seconds at `soundRate`: with a limit of 4096, 8192 samples
    // at 48000 Hz taken without resampling lose 4096 / 48000 = 0.085 s. An unknown source rate
    // falls back on the device's, so the divisor is not zero.
    if (atDeviceRate > (double) Click::clickLength + 0.5)
        text << "; the last " << juce::String ((atDeviceRate - Click::clickLength) / soundRate, 3) << " s of this sound are cut";

    return text;
}

juce::String UserMessages::resamplingEffect (double sourceRate)
{
    const auto rate = AudioClickProcessor::devicePlaybackRate;

    // A rate of zero or below would break the division and the logarithm that follow, so an
    // unknown rate gives no text at all.
    if (sourceRate <= 0.0)
        return {};

    // Twelve semitones make an octave, which is a doubling of the playback rate. A sound recorded
    // at half the device's rate has a ratio of 2, so it plays 12.0 semitones higher and 0.50 times
    // as long. A rate above the device's gives a negative value, meaning lower and longer.
    const auto semitones = 12.0 * std::log2 (rate / sourceRate);

    // Smaller differences would be printed as "0.0 semitones" with the one decimal used below, so
    // they count as the same pitch. The limit is a rate difference of roughly 0.3 percent.
    if (std::abs (semitones) < 0.05)
        return "Without resampling the sound plays at its own pitch: its rate is the device's";

    return "Without resampling this " + juce::String (juce::roundToInt (sourceRate)) + " Hz sound plays at "
           + juce::String (juce::roundToInt (rate)) + " Hz: " + juce::String (std::abs (semitones), 1) + " semitones "
           + (semitones < 0 ? "lower" : "higher") + ", and " + juce::String (sourceRate / rate, 2) + " times as long";
}

// Lower case and without a closing full stop; both endings of a firmware run use it, so its
// wording stays the same in each.
juce::String UserMessages::wayBackNotKept (const juce::String& problem)
{
    return "the way back could not be kept: " + problem;
}

UserMessages::Message UserMessages::upgradeFinished (bool success, const juce::String& deviceName, const FirmwareVersion& target,
                                                     const juce::String& error, const juce::String& wayBackProblem)
{
    // Said after the outcome, on its own line: the run's outcome stands, but
    // a later recovery or "go back" cannot rely on what was not kept.
    const auto wayBack = wayBackProblem.isNotEmpty() ? "\n" + wayBackNotKept (wayBackProblem) : juce::String();

    // `error` is not shown on success, but a way back that was not kept is: the note is added to
    // either outcome, and is empty when there is no such problem.
    if (success)
        return { "Firmware update successful",
                 "Your " + deviceName + " has been successfully updated to FW " + target.toString() + "." + wayBack };

    return { "Firmware update failed",
             "The update of your " + deviceName + " to FW " + target.toString()
                 + " failed, please try again or contact support.\n\nError: " + error + wayBack };
}

UserMessages::Message UserMessages::upgradeEnded (const RunOutcome& outcome, const juce::String& deviceName, const FirmwareVersion& target,
                                                  const juce::String& error, const juce::String& wayBackProblem)
{
    // Both conditions are needed for the special message: the device did not return after its
    // restart, and everything had been written. If only part was written, the ordinary ending
    // applies, with success or failure decided by the outcome itself.
    if (outcome.code != RunOutcome::Code::notBackAfterRestart || outcome.written != RunOutcome::Written::all)
        return upgradeFinished (outcome.succeeded(), deviceName, target, error, wayBackProblem);

    // Built here as well, because this path does not go through upgradeFinished(), which would
    // otherwise add the note.
    const auto wayBack = wayBackProblem.isNotEmpty() ? "\n" + wayBackNotKept (wayBackProblem) : juce::String();

    // Worded as neither success nor failure, and it asks the user to plug the device in again
    // instead of repeating the update. For the same reason the error text appears under "Details"
    // and not under "Error".
    return { "Firmware written, restart not confirmed",
             "FW " + target.toString() + " was written to your " + deviceName + " and checked, but the device was not seen "
                 "on its firmware after its restart.\n\nPlug it in again to confirm: the line at the foot of the window "
                 "then shows the version it runs.\n\nDetails: " + error + wayBack };
}

UserMessages::Message UserMessages::clickUploadFinished (bool success, const juce::String& deviceName, const juce::String& error)
{
    // As with a firmware run, `error` is used only in the failure text, so it may be empty on
    // success.
    if (success)
        return { "Custom click upload successful", "The custom click has been successfully uploaded to your " + deviceName + "." };

    return { "Custom click upload failed",
             "The upload of the custom click to your " + deviceName
                 + " failed, please try again or contact support.\n\nError: " + error };
}

} // namespace Halvorin
