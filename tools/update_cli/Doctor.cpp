/*
 * Seven checks run in a fixed order, each returning a Finding with a verdict, what was found and a
 * remedy. examine() asks the engine once for the connected device and once for the link facts, and
 * hands these to the checks that need them, so those judge the same moment. examineInto() drives
 * it all: it writes each finding as text and as an entry under "checks", and lets only the checks
 * marked neededForUpdate decide whether the outcome is ready. The checks of the log, the record
 * and the kept images also create their folders when these are missing.
 */
#include "Doctor.h"

#if ! JUCE_WINDOWS
 #include <unistd.h>
#endif

namespace Halvorin
{

namespace
{
    // The names are joined with "; " because an entry can hold a comma itself. One device gives "1
    // in normal mode (Zinda II, firmware 2.1.0)"; a count of 0 with no names gives "none in normal
    // mode", without brackets.
    juce::String countIn (int count, const char* mode, const juce::StringArray& names)
    {
        const auto number = count == 0 ? juce::String ("none") : juce::String (count);
        return number + " in " + mode + " mode" + (names.isEmpty() ? juce::String() : " (" + names.joinIntoString ("; ") + ")");
    }

    /** Any program with sequencer access, or a USB device, names its ports. */
    juce::String listOfPorts (const juce::StringArray& names)
    {
        juce::StringArray shown;

        for (const auto& name : names)
            shown.add (OutsideText::shown (name));

        return shown.joinIntoString (", ");
    }
}

// The engine is held by reference and must outlive this object; the address and the folders are
// moved in and owned here.
Doctor::Doctor (Upgrader& engine, juce::String serverRootAddress, juce::Array<juce::File> ruleFolders)
    : upgrader (engine), serverRoot (std::move (serverRootAddress)), udevRuleFolders (std::move (ruleFolders))
{
}

std::vector<Doctor::Finding> Doctor::examine()
{
    // The device query first: it is what finds out whether the system lets
    // us open a device in its bootloader.
    const auto info = upgrader.getConnectedDeviceInfo();
    // Read after the query above, so that a refusal met while opening a device is already among
    // the facts.
    const auto facts = upgrader.getLinkFacts();

    // A braced list is evaluated from left to right, so this is both the order of the checks and
    // the order of the printed findings. Keep USB access and the MIDI service before the devices:
    // the fixes of the device check say "see USB access above" and "see MIDI service above".
    return { examineUsbAccess (info, facts), examineMidiService (facts), examineDevices (info, facts), examineServer (info), examineLog(),
             examineRecord(), examineKeptImages() };
}

// Judges by evidence first: a refusal seen by the device query settles the matter. Only without
// one does the verdict rest on the absence of a refusal (Windows) or on what the engine expects
// from the udev rules (elsewhere).
Doctor::Finding Doctor::examineUsbAccess (const Upgrader::device_info& info, const Upgrader::link_facts& facts) const
{
    Finding finding { "usb-access", "USB access in bootloader mode" };
    // Both parts are needed: a valid device in normal mode says nothing about access to the
    // bootloader.
    const bool opened = info.deviceID.isValid() && info.inBootloaderMode;

   #if JUCE_WINDOWS
    finding.fix = UserMessages::usbAccessFix();
    // Passes unless a refusal was seen, so with no device in bootloader mode to try, the check is
    // still ok.
    finding.ok = ! facts.bootloaderAccessDenied;
    finding.found = facts.bootloaderAccessDenied ? "a device in bootloader mode was found, but Windows refused to open it"
                  : opened                       ? "the device in bootloader mode could be opened"
                                                 : "no device in bootloader mode to try";
    return finding;
   #else
    // As the engine judges before it sends a device into its bootloader.
    const auto setup = Upgrader::examineBootloaderAccess (udevRuleFolders, opened);
    const auto& rule = setup.udevRule;
    const auto ruleText = rule.existsAsFile() ? "the udev rule " + rule.getFullPathName() : juce::String ("no udev rule for the devices");

    // A refusal outranks the rule files: the check fails here even if a rule exists. The fix is
    // then chosen by whether the rule is there, since writing a rule cannot be the remedy when it
    // is already in place.
    if (facts.bootloaderAccessDenied)
    {
        finding.found = ruleText + "; a device in bootloader mode was found, but the system refused to open it";
        finding.fix = UserMessages::usbAccessFix (rule.existsAsFile());
        return finding;
    }

    const bool openedBefore = setup.openedBefore;
    // No refusal was seen, so this is a forecast, not a test. Only granted passes; any other
    // expectation fails the check although no device was turned away.
    finding.ok = setup.expected == BootloaderAccess::granted;
    // An opening seen just now is reported in place of an earlier one; running as root is added to
    // either. With no rule, a device opened now and root rights, the text reads "no udev rule for
    // the devices; the device in bootloader mode could be opened; running as root".
    finding.found = ruleText + (opened         ? "; the device in bootloader mode could be opened"
                                : openedBefore ? "; a device in bootloader mode was opened on this computer before"
                                               : "")
                    + (setup.asRoot ? "; running as root" : juce::String());
    // Filled in even when the check is ok; examineInto() leaves the fix out of an ok finding, so
    // the checks need not clear it.
    finding.fix = UserMessages::usbAccessFix();
    return finding;
   #endif
}

Doctor::Finding Doctor::examineMidiService (const Upgrader::link_facts& facts) const
{
    Finding finding { "midi-service", "MIDI service" };

    if (facts.midiServiceProblem.isNotEmpty())
    {
        // The engine's text carries problem and remedy in one string, split at the first colon:
        // "no sequencer: load the module" gives found "no sequencer" and fix "load the module".
        // Without a colon the whole text becomes found and the fix stays empty, so a new problem
        // text should keep this form.
        finding.found = facts.midiServiceProblem.upToFirstOccurrenceOf (":", false, false);
        finding.fix = facts.midiServiceProblem.fromFirstOccurrenceOf (": ", false, false);
        return finding;
    }

    finding.ok = true;
    // An empty port list does not fail this check: it is about the service alone, and a missing
    // device is the business of examineDevices().
    finding.found = "available; the device's ports: "
                    + (facts.makerMidiPorts.isEmpty() ? juce::String ("none") : listOfPorts (facts.makerMidiPorts));
    return finding;
}

// Sorts every device into two lists by mode for the text, then lets UserMessages::findProblem()
// choose the verdict and the fix. The finding starts as not ok, and only Problem::none changes
// that, so several healthy devices fail the check as well.
Doctor::Finding Doctor::examineDevices (const Upgrader::device_info& info, const Upgrader::link_facts& facts) const
{
    Finding finding { "devices", "Devices" };
    juce::StringArray normal, bootloader;

    if (info.deviceID.isValid())
        (info.inBootloaderMode ? bootloader : normal)
            .add (info.deviceID.toStringPretty() + ", "
                  + (info.firmwareVersion.isValid() ? "firmware " + info.firmwareVersion.toString() : juce::String ("no valid firmware")));

    // Stays invalid unless one of the other devices has its port in use; the fix for several
    // devices below depends on it.
    DeviceID heldBeside;

    // These are the devices beside the one described by info itself. One without a valid ID still
    // counts in its mode's list, as "not asked", so the totals include it.
    for (const auto& other : info.otherDevices)
    {
        (other.inBootloaderMode ? bootloader : normal).add (other.deviceID.isValid() ? other.deviceID.toStringPretty()
                                                                                         + (other.portInUse ? ", " + ToolReport::getPortInUseText() : juce::String())
                                                                                     : juce::String ("not asked"));
        // Keeps the first held device with a valid ID. With two held ones, the fix names only the
        // first.
        if (other.portInUse && ! heldBeside.isValid())
            heldBeside = other.deviceID;
    }

    // The counts come from the lists themselves, so number and names cannot disagree. The cases
    // below append to this text, hence it must be set before the switch.
    finding.found = countIn (normal.size(), "normal", normal) + ", " + countIn (bootloader.size(), "bootloader", bootloader);

    switch (UserMessages::findProblem (info))
    {
        case UserMessages::Problem::none:
            finding.ok = true;
            break;
        case UserMessages::Problem::usbAccessDenied:
            finding.found << "; a device in bootloader mode could not be opened";
            finding.fix = "see USB access above";
            break;
        case UserMessages::Problem::midiPortInUse:
            finding.found << "; the MIDI port of the " << info.midiPortInUse.toStringPretty() << " is held by another program";
            finding.fix = "close the other program that uses the " + info.midiPortInUse.toStringPretty() + ", then try again";
            break;
        case UserMessages::Problem::midiServiceMissing:
            finding.found << "; a device in normal mode cannot be reached without the MIDI service";
            finding.fix = "see MIDI service above";
            break;
        case UserMessages::Problem::noDevice:
            // Its ports are there, but not under the names a device's
            // firmware gives them: the system names unnamed ports "<device> MIDI 1".
            if (! facts.makerMidiPorts.isEmpty())
            {
                // Ports without a usable name mean that the device is connected, so advice about
                // cables would mislead. The break inside this block keeps the general fix below
                // from overwriting this one.
                finding.found << "; MIDI ports of the maker's devices are there, but none is named as this program looks for: "
                              << listOfPorts (facts.makerMidiPorts);
                finding.fix = "the device's firmware does not name its MIDI ports (ports named like 'Zinda II MIDI 1' instead "
                              "of 'Zinda II Commands'), so the program cannot tell which port to use: please contact support";
                break;
            }

            finding.fix = "connect the device with a USB data cable (not a charging-only one), directly or through a powered hub, "
                          "and switch it on";
            break;
        case UserMessages::Problem::multipleDevices:
            finding.fix = "the window updates one device at a time: unplug all devices but the one to update; or take them "
                          "from here, one with 'upgrade --device PATH' (the paths as 'devices' lists them) or all with 'upgrade --all'";

            // Added to the advice for several devices, not put in its place: unplugging the others
            // does not free a port held by another program.
            if (heldBeside.isValid())
                finding.fix << "; to update the " << heldBeside.toStringPretty() << " whose MIDI port another program holds, close the other program that uses the "
                            << heldBeside.toStringPretty() << ", then try again";
            break;
        case UserMessages::Problem::oldBootloader:
            finding.fix = UserMessages::oldBootloader().text;
            break;
        case UserMessages::Problem::communicationFailed:
        default:
            // Also takes any Problem value without a case of its own, so a new one is reported as
            // a failure with the engine's last error until it gets its own text.
            finding.found << "; the device did not answer as expected: " << upgrader.getLastErrorMsg();
            finding.fix = "unplug the device and plug it in again, and close other programs that use its MIDI ports";
            break;
    }

    return finding;
}

// Makes one catalogue request and sorts the answer: status 200, a refused certificate, another
// status, or no answer. Only the first is ok, and each of the others has its own fix.
Doctor::Finding Doctor::examineServer (const Upgrader::device_info& info) const
{
    Finding finding { "firmware-server", "Firmware server" };
    // The probe needs a model to ask for. Without a device the Zinda II stands in, so the server
    // can be checked with nothing connected.
    const auto model = info.deviceID.isValid() ? info.deviceID : DeviceID (DeviceID::HWID_ZINDA_II);
    const auto answer = Upgrader::probeCatalogue (serverRoot, model);
    const auto tookMs = answer.tookMs;
    // Taken from the address in the answer, while the texts print serverRoot. The warning about
    // plain HTTP thus follows the address the probe reports.
    const bool https = answer.address.startsWithIgnoreCase ("https://");

    if (answer.answered && answer.statusCode == 200)
    {
        finding.ok = true;
        // Plain HTTP leaves the finding ok and adds only a warning, so it does not make the
        // outcome notReady.
        finding.found = juce::String (https ? "answers over HTTPS with a trusted certificate" : "answers over plain HTTP")
                        + " in " + juce::String (tookMs) + " ms (" + serverRoot + ")";

        // The digests come from the same server as the images: over plain
        // HTTP whoever is on the way can change both.
        if (! https)
            finding.warning = "images from this server come without transport security: anyone on the network path can "
                              "change both an image and the SHA-256 listed for it; use an https:// server";

        return finding;
    }

    // Tested before the two general cases below, so that a refused certificate leads to advice on
    // the clock and certificates instead of advice on the network or on waiting.
    if (answer.certificateRefused)
    {
        finding.found = serverRoot + " presents a certificate this system does not trust (" + answer.failure + ")";
       #if JUCE_WINDOWS
        // The literal has no semicolon because the one after the #endif continues it: the sentence
        // about proxies is joined to whichever variant is compiled.
        finding.fix = "check the system's date and time and its root certificates (Windows Update renews them); "
       #else
        finding.fix = "check the system's date and time and its CA certificates (sudo apt install ca-certificates); "
       #endif
                      "a proxy or security program that intercepts HTTPS must have its certificate installed";
        return finding;
    }

    if (answer.answered)
    {
        finding.found = serverRoot + " answers with status " + juce::String (answer.statusCode) + " after " + juce::String (tookMs) + " ms";
        finding.fix = "try again later; if it stays so, contact support";
        return finding;
    }

    // What remains is no HTTP answer at all. The time helps to tell a connection refused at once
    // from one that ran into a timeout.
    finding.found = "no answer from " + serverRoot + " after " + juce::String (tookMs) + " ms"
                    + (answer.failure.isNotEmpty() ? " (" + answer.failure + ")" : juce::String());
    finding.fix = "check the network connection, the proxy settings (https_proxy) and any firewall";
    return finding;
}

Doctor::Finding Doctor::examineLog()
{
    Finding finding { "log", "Log for support" };
    finding.neededForUpdate = false;
    const auto file = HvnFileLogger::getLogFileLocation();
    const auto folder = file.getParentDirectory();
    // createDirectory() also succeeds for a folder that exists. A log not yet written is judged by
    // its folder, since the file would have to be created there; an existing one is judged by its
    // own permission, which can differ.
    finding.ok = folder.createDirectory().wasOk() && (file.existsAsFile() ? file.hasWriteAccess() : folder.hasWriteAccess());
    finding.found = OutsideText::shown (file.getFullPathName()) + (finding.ok ? juce::String (", writable") : juce::String (", cannot be written"));
    finding.fix = "make " + OutsideText::shown (folder.getFullPathName()) + " and the file in it writable for this user";
    return finding;
}

Doctor::Finding Doctor::examineRecord() const
{
    Finding finding { "record", "Record of runs" };
    finding.neededForUpdate = false;
    const auto contents = upgrader.readRecord();
    const auto recordFile = upgrader.getRecordFile();
    const auto folder = recordFile.getParentDirectory();
    // Damaged lines alone make this not ok, even if everything is writable. As the check is not
    // needed for an update, that shows as [warn] and leaves the outcome ready.
    finding.ok = contents.damagedLines == 0 && folder.createDirectory().wasOk()
                 && (recordFile.existsAsFile() ? recordFile.hasWriteAccess() : folder.hasWriteAccess());
    finding.found = OutsideText::shown (recordFile.getFullPathName()) + ", " + juce::String ((juce::int64) contents.entries.size())
                    + (contents.entries.size() == 1 ? " entry" : " entries") + " (at most " + juce::String (RecordContents::boundBytes / (1024 * 1024)) + " MB, the oldest dropped)";

    // The fix must fit the cause: with damaged lines it explains that they are skipped, otherwise
    // it is about write permission.
    if (contents.damagedLines > 0)
    {
        finding.found << ", " << contents.damagedLines << " damaged line(s) skipped";
        finding.fix = "nothing is needed for an update: the damaged lines are skipped (a run cut short, or an edit); "
                      "remove them from the file to keep them from being counted";
    }
    else
    {
        finding.fix = "make " + OutsideText::shown (folder.getFullPathName()) + " and the file in it writable for this user";
    }

    return finding;
}

Doctor::Finding Doctor::examineKeptImages() const
{
    Finding finding { "kept-images", "Firmware kept for updates without the network" };
    finding.neededForUpdate = false;
    const auto folder = Upgrader::getKeptImagesFolder();
    int images = 0;

    // Looks only at the folder itself, not below it, and leaves out empty files: three *.fw files
    // with one of 0 bytes count as 2 images. The contents are not verified here.
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*.fw", juce::File::findFiles))
        images += entry.getFile().getSize() > 0 ? 1 : 0;

    finding.ok = folder.createDirectory().wasOk() && folder.hasWriteAccess();
    finding.found = OutsideText::shown (folder.getFullPathName()) + ", " + juce::String (images) + " image(s)";
    finding.fix = "make " + OutsideText::shown (folder.getFullPathName()) + " writable for this user";
    return finding;
}

// Turns the findings into both outputs in one pass, so the text and "checks" list the same
// findings in the same order.
ToolOutcome Doctor::examineInto (ToolReport& report)
{
    juce::Array<juce::var> checks;
    bool ready = true;

    for (const auto& finding : examine())
    {
        // Reference counted: the var made by checks.add() below shares ownership and frees it, so
        // it must not be deleted here.
        auto* check = new juce::DynamicObject();
        check->setProperty ("name", finding.name);
        check->setProperty ("ok", finding.ok);
        check->setProperty ("neededForUpdate", finding.neededForUpdate);
        check->setProperty ("found", finding.found);
        // "fix" is present for every check but null when ok, while "warning" exists only when
        // there is one. Scripts that read "checks" depend on this shape.
        check->setProperty ("fix", finding.ok ? juce::var() : juce::var (finding.fix));

        if (finding.warning.isNotEmpty())
            check->setProperty ("warning", finding.warning);

        checks.add (check);
        // A failure clears ready only when the check is needed, and no later success sets it
        // again.
        ready = ready && (finding.ok || ! finding.neededForUpdate);

        // Each tag is seven characters wide with its padding, the same as the indent of the Fix
        // and Warning lines, so the text lines up. A new tag should keep that width.
        report.say ((finding.ok ? "[ok]   " : (finding.neededForUpdate ? "[FAIL] " : "[warn] ")) + finding.title + ": " + finding.found + "\n"
                    + (finding.ok ? juce::String() : "       Fix: " + finding.fix + "\n")
                    + (finding.warning.isEmpty() ? juce::String() : "       Warning: " + finding.warning + "\n"));
    }

    report.set ("checks", checks);

    if (ready)
        return { ToolOutcome::Code::ready, { {}, "Everything an update needs is in order." } };

    return { ToolOutcome::Code::notReady, { {}, "Not everything an update needs is in order: see the fixes above." } };
}

} // namespace Halvorin
