/*
 * Finds the connected device, decides whether the command may go on with it, and carries the
 * command out to a ToolOutcome. carryOut() judges the device first and returns a refusal for none,
 * several or an unusable one; otherwise it hands the same device info to a method here or to
 * RecoveryCommands. listDevices() stands apart and looks at every device found. All of them work
 * on one session: its upgrader talks to the device, its report collects what the answer shows, and
 * its command line holds the options. Failures travel back as return values.
 */
#include "DeviceCommands.h"

#include "RecoveryCommands.h"

#if ! JUCE_WINDOWS
 #include <unistd.h>
#endif

namespace Halvorin
{

using Code = ToolOutcome::Code;

ToolOutcome DeviceCommands::listDevices()
{
    auto& report = session.report;
    const auto devices = session.upgrader.findAllDevices();
    report.setDevices (devices, true);

    for (const auto& info : devices)
        report.say (ToolReport::portPathText (info.portPath) + ": " + ToolReport::describeDevice (info) + "\n");

    // With a single device there is nothing to tell apart, so the note on devices without a known
    // socket is left out.
    if (devices.size() > 1 && std::any_of (devices.begin(), devices.end(), [] (const auto& info) { return ! info.portPath.isValid(); }))
        report.say ("?: " + ToolReport::getUnplacedText() + "\n");

    // One device (or none) is judged as every command judges it.
    if (devices.size() <= 1)
    {
        // With an empty list the engine is asked for its device info all the same, so that
        // problemOf() can judge why there is nothing to list.
        const auto info = devices.empty() ? session.upgrader.getConnectedDeviceInfo() : devices.front();
        report.setDevice (info);

        if (const auto problem = session.problemOf (info); ! problem.is (Code::none))
            return problem;
    }

    // An old bootloader must be upgraded before anything else can be done
    // with that device, whether it is plugged in alone or among others.
    if (const auto old = std::find_if (devices.begin(), devices.end(), [] (const auto& info) { return info.oldCadentorConnected; });
        old != devices.end())
    {
        // Only the first such device in the list is named. The lines for all devices have been
        // said by now, so the refusal follows the full list.
        auto problem = session.problemOf (*old);
        problem.message.text << "\nThat is the device at USB port " << ToolReport::portPathText (old->portPath) << ".";
        return problem;
    }

    return { Code::devicesFound };
}

// Runs a command that works on one device. The checks go from the special to the general: an empty
// socket named with --device and several devices get a text of their own, then any other problem
// is returned as problemOf() worded it.
ToolOutcome DeviceCommands::carryOut()
{
    using Command = UpdateCommandLine::Command;
    const auto& commandLine = session.commandLine;
    // Must be in place before the device is looked for. It lasts until this method returns, so the
    // command called from the switch runs under it too.
    const Upgrader::ScopedDeviceRestriction restriction (session.upgrader, commandLine.device);
    const auto info = session.upgrader.getConnectedDeviceInfo();
    const auto problem = session.problemOf (info);
    std::vector<DeviceSeen> present;
    session.upgrader.listDevicesPresent (present);
    // Reported before the device is judged, so that a refused command still shows what was found.
    session.report.setDeviceAndOthers (info, present);

    if (problem.is (Code::noDevice) && commandLine.device.isValid())
        return noDeviceAtPath();

    if (problem.is (Code::severalDevices))
        return refuseSeveralDevices (info, problem);

    if (! problem.is (Code::none))
        return problem;

    // Five commands are carried out here; the others end as a usage error. Three of the five have
    // a second form in RecoveryCommands, chosen by an option: --offline for upgrade, a version
    // from the cache for install, and a restore slot other than 0 for click.
    switch (commandLine.command)
    {
        case Command::check:    return check (info);
        case Command::upgrade:  return commandLine.offline ? RecoveryCommands (session).upgradeOffline (info) : upgrade (info);
        case Command::install:  return commandLine.fromCache.isNotEmpty() ? RecoveryCommands (session).installFromCache (info, FirmwareVersion (commandLine.fromCache))
                                                                          : install (info);
        case Command::click:    return commandLine.restoreSlot != 0 ? RecoveryCommands (session).restoreClick (info) : uploadClick (info);
        case Command::rollback: return RecoveryCommands (session).rollback (info);
        case Command::devices:
        case Command::doctor:
        case Command::history:
        case Command::clicks:
        case Command::help:
        case Command::version:
        case Command::none:
        default:                return { Code::usageError };
    }
}

// Adds to the general refusal where each device is plugged in and how to go on. The engine's own
// pick comes in `info` and the rest in its otherDevices, so both have to be listed.
ToolOutcome DeviceCommands::refuseSeveralDevices (const Upgrader::device_info& info, const ToolOutcome& problem) const
{
    juce::StringArray found;

    if (info.deviceID.isValid())
        found.add (ToolReport::portPathText (info.portPath) + " (" + info.deviceID.toStringPretty()
                   + (info.inBootloaderMode ? ", bootloader mode)" : ")"));

    // A device whose ID is not valid is described by its mode alone. One whose port is in use says
    // so as well, after the name or the mode.
    for (const auto& other : info.otherDevices)
        found.add (ToolReport::portPathText (other.portPath) + " ("
                   + (other.deviceID.isValid() ? other.deviceID.toStringPretty() + (other.inBootloaderMode ? ", bootloader mode" : "")
                                               : juce::String ("bootloader mode"))
                   + (other.portInUse ? ", " + ToolReport::getPortInUseText() : juce::String())
                   + ")");

    auto refusal = problem;
    const auto unplaced = ! info.portPath.isValid()
                          || std::any_of (info.otherDevices.begin(), info.otherDevices.end(),
                                          [] (const auto& other) { return ! other.portPath.isValid(); });

    // Without a socket, a device cannot be named with --device nor told
    // apart by --all: only unplugging the others tells which is which.
    if (unplaced)
        refusal.message.text << "\nDevices found at USB ports " << found.joinIntoString (", ") << ". " << ToolReport::getUnplacedText();
    else
        refusal.message.text << "\nDevices found at USB ports " << found.joinIntoString (", ")
                             << ": choose one with --device PATH, or take them all with --all.";

    return refusal;
}

// The refusal for --device PATH when nothing is at that socket. For --device 1-3 with a device at
// 1-2, the text says that none is connected at 1-3 and that devices were found at 1-2, with the
// description in brackets.
ToolOutcome DeviceCommands::noDeviceAtPath()
{
    // Where they are now: a device may have moved to another socket.
    juce::StringArray found;
    const auto devices = session.upgrader.findAllDevices();
    session.report.setDevices (devices);
    // The list may hold devices at other sockets, but the one asked for has none, so this entry is
    // emptied.
    session.report.set ("device", {});

    for (const auto& info : devices)
        found.add (ToolReport::portPathText (info.portPath) + " (" + ToolReport::describeDevice (info) + ")");

    const auto text = "No device is connected at USB port " + session.commandLine.device.toString() + "; "
                      + (found.isEmpty() ? juce::String ("no device was found at all.")
                                         : "devices were found at " + found.joinIntoString (", ") + ".");
    return { Code::noDevice, { "No device connected", text } };
}

ToolOutcome DeviceCommands::check (const Upgrader::device_info& info)
{
    juce::StringArray versions;
    ToolOutcome failure;

    // On false, `failure` holds the outcome to return and `versions` is not used.
    if (! session.readCatalogue (versions, failure))
        return failure;

    // The first entry is taken as the newest, so this relies on a catalogue that is sorted newest
    // first and is not empty once readCatalogue() has returned true.
    const FirmwareVersion latest (versions[0]);
    const auto verdict = UserMessages::judge (info.firmwareVersion, latest);

    session.report.sayOnTheWay (ToolReport::describeDevice (info) + "\nPublished firmware: " + versions.joinIntoString (", ") + "\n\n");
    return ToolOutcome::ofVerdict (verdict, UserMessages::verdict (verdict, info.deviceID.toStringPretty(), info.firmwareVersion, latest,
                                                                   UserMessages::Shown::onTerminal));
}

// Without a version on the command line the newest one is the target and the verdict decides
// whether there is anything to do. A version that was named only has to be in the catalogue: it is
// not compared with the device's firmware here.
ToolOutcome DeviceCommands::upgrade (const Upgrader::device_info& info)
{
    const auto& commandLine = session.commandLine;
    juce::StringArray versions;
    ToolOutcome failure;

    if (! session.readCatalogue (versions, failure))
        return failure;

    const auto deviceName = info.deviceID.toStringPretty();
    const FirmwareVersion latest (versions[0]);
    juce::String verdictText;

    if (commandLine.version.isEmpty())
    {
        const auto verdict = UserMessages::judge (info.firmwareVersion, latest);
        const auto message = UserMessages::verdict (verdict, deviceName, info.firmwareVersion, latest, UserMessages::Shown::onTerminal);

        // Only this verdict ends the command before the question; with any other the newest
        // version is offered.
        if (verdict == UserMessages::Verdict::upToDate)
            return ToolOutcome::ofVerdict (verdict, message);

        verdictText = message.title + "\n" + message.text + "\n";
        session.report.sayOnTheWay (verdictText);
    }
    else if (! versions.contains (commandLine.version))
    {
        // Betas and alphas are in the catalogue only when asked for.
        const FirmwareVersion named (commandLine.version);
        // A flag is suggested only if it was not given: a beta named without --beta leads to that
        // hint, while with --beta the pointer is null and the plain "not published" answer below
        // applies.
        const auto* flag = named.isAlphaVersion() && ! commandLine.alpha ? "--alpha"
                         : named.isBetaVersion() && ! commandLine.beta   ? "--beta" : nullptr;

        if (flag != nullptr)
            return { Code::notPublished,
                     { {}, "FW " + commandLine.version + " is " + (named.isAlphaVersion() ? "an alpha" : "a beta") + " version: add "
                               + flag + " to look for it among the " + (named.isAlphaVersion() ? "alphas" : "betas") + " published for your "
                               + deviceName + " (published releases: " + versions.joinIntoString (", ") + ")" } };

        return { Code::notPublished,
                 { {}, "FW " + commandLine.version + " is not published for your " + deviceName + " (published: "
                           + versions.joinIntoString (", ") + ")" } };
    }

    // The report, the question and the launch all use this one value, so the version agreed to is
    // the version installed.
    const FirmwareVersion target (commandLine.version.isEmpty() ? latest.toString() : commandLine.version);
    session.report.set ("target", target.toString());
    // The function passed in holds `target` by reference, so it must not be kept beyond this call.
    return session.installOnDevice (info, target, ToolSession::installQuestion (info, target), verdictText,
                                    [this, &target] { session.upgrader.launchUpgrade (target.toString()); });
}

ToolOutcome DeviceCommands::install (const Upgrader::device_info& info)
{
    const auto& commandLine = session.commandLine;
    FirmwareVersion versionInFile;

    // The file is prepared before the question, which names the version found in it. A file that
    // is refused therefore ends the command without asking anything.
    if (! session.upgrader.prepareInstallOfFirmwareFile (commandLine.file, commandLine.sha256, versionInFile))
        return { Code::fileInvalid, { {}, session.upgrader.getLastErrorMsg() } };

    session.report.set ("target", versionInFile.toString());
    return session.installPreparedImage (info, versionInFile, ToolSession::installQuestion (info, versionInFile, CommandLineArguments::nameAsGiven (commandLine.file)));
}

ToolOutcome DeviceCommands::uploadClick (const Upgrader::device_info& info)
{
    const auto& commandLine = session.commandLine;

    // The sound as it will be loaded is kept next to the source, for
    // listening: an earlier one there is replaced, so that is asked too.
    const auto processed = AudioClickProcessor::getProcessedFileFor (commandLine.file);
   #if JUCE_WINDOWS
    const auto replaces = processed.exists();
   #else
    // By the bytes it is saved under: the shown name may not be them.
    const auto replaces = ::access (CommandLineArguments::pathBeside (commandLine.file, "processed_", ".wav").c_str(), F_OK) == 0;
   #endif

    // Checked before the question, so that nobody agrees to an upload that is then refused for
    // want of access.
    if (const auto refused = session.refuseWithoutBootloaderAccess (info))
        return *refused;

    if (const auto refused = session.askConsent ("Upload the click sound '" + OutsideText::shown (CommandLineArguments::nameAsGiven (commandLine.file)) + "' into slot "
                                                 + juce::String (commandLine.slot) + " of your " + ToolReport::describeDevice (info)
                                                 + "?\nThe sound as loaded is saved as '" + OutsideText::shown (CommandLineArguments::nameAsGiven (processed)) + "'"
                                                 + (replaces ? ", replacing the file there." : ".")))
        return *refused;

    // Unlike an image in install(), the sound is prepared only after consent, because this step
    // may replace the file that the question names.
    if (! session.upgrader.prepareUploadOfCustomClick (commandLine.file, commandLine.fadeIn, commandLine.fadeOut,
                                                       commandLine.normalise, commandLine.resample))
        return { Code::audioInvalid, { {}, session.upgrader.getLastErrorMsg() } };

    // The sound can be ready for upload although its copy was not saved. The upload goes on then,
    // but the report names no processed file.
    const auto saved = session.upgrader.wasProcessedClickSaved();

    if (saved)
        session.report.set ("processedFile", CommandLineArguments::nameAsGiven (processed));

    // The slot number is cast to a click_id without a check, so it has to be a valid slot by the
    // time it gets here.
    const auto result = session.runToItsEnd (info.portPath, [this, &commandLine]
                                            { session.upgrader.uploadCustomClick (CustomAudioClick ((CustomAudioClick::click_id) commandLine.slot)); });
    auto ended = ToolSession::runEnded (result, UserMessages::clickUploadFinished (result.success, info.deviceID.toStringPretty(), result.error));

    // The note on the saved copy is added only to a success; whether it was saved and whether it
    // replaced a file decide its wording.
    if (result.success)
        ended.message.text << "\n\n" << UserMessages::processedClickSaved (processed, saved, replaces);

    return ended;
}

} // namespace Halvorin
