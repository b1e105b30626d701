/*
 * Brings a device back to firmware or a click this computer has kept, with the server as a
 * fallback only for a rollback. upgradeOffline() and rollback() first settle on a version, then
 * meet in installFromCache(), which has the engine prepare the kept image before the session
 * installs it. restoreClick() follows the same pattern for a click: find it, check access, ask,
 * prepare, upload. Each step that fails ends the command with an outcome of its own, before
 * anything is sent to the device.
 */
#include "RecoveryCommands.h"

namespace Halvorin
{

using Code = ToolOutcome::Code;

// Writes the versions kept for this device into the report and also returns them, so callers can
// test for one and name them in refusals. They are compared as text, so both sides must come from
// FirmwareVersion::toString().
juce::StringArray RecoveryCommands::reportKeptVersions (const Upgrader::device_info& info)
{
    juce::StringArray versions;

    for (const auto& kept : session.upgrader.getKeptImages (info))
        versions.add (kept.version.toString());

    session.report.set ("kept", versions);
    return versions;
}

ToolOutcome RecoveryCommands::upgradeOffline (const Upgrader::device_info& info)
{
    const auto deviceName = info.deviceID.toStringPretty();
    const auto kept = reportKeptVersions (info);
    const auto target = session.commandLine.version.isNotEmpty() ? FirmwareVersion (session.commandLine.version)
                                                                 : session.upgrader.chooseKeptImage (info);

    // Refuses in two cases: no valid target (nothing kept to choose, or a version that cannot be
    // read), and a named version that is not among those kept. The list of kept versions is added
    // so the user can pick another.
    if (! target.isValid() || (session.commandLine.version.isNotEmpty() && ! kept.contains (target.toString())))
        return { Code::notKept, { {}, (session.commandLine.version.isNotEmpty() ? "No checked image of FW " + target.toString()
                                                                                : juce::String ("No checked firmware image"))
                                          + " is kept on this computer for your " + deviceName
                                          + (kept.isEmpty() ? juce::String (": an update needs the firmware server")
                                                            : " (kept: " + kept.joinIntoString (", ") + ")") } };

    // Without a version named, the newest kept is what an upgrade offers:
    // nothing to do for a device that has it or a newer one.
    if (session.commandLine.version.isEmpty() && info.firmwareVersion.isValid() && ! (target > info.firmwareVersion))
        return { Code::upToDate, { "Up to date", "Your " + deviceName + " has FW " + info.firmwareVersion.toString()
                                                     + ", and no newer image is kept on this computer (kept: " + kept.joinIntoString (", ") + ")." } };

    // A version named on the command line gets here without being compared with the installed one,
    // so an older or equal one can be installed on purpose: with 2.1 installed, naming 2.0 goes
    // ahead if it is kept.
    return installFromCache (info, target);
}

ToolOutcome RecoveryCommands::installFromCache (const Upgrader::device_info& info, const FirmwareVersion& version)
{
    FirmwareVersion versionInImage;
    reportKeptVersions (info);

    // Has to succeed before installPreparedImage(), which installs what was prepared here. It also
    // fills in versionInImage, and the report and the question use that version rather than the
    // one asked for.
    if (! session.upgrader.prepareInstallFromCache (version, versionInImage))
        return { Code::notKept, { {}, session.upgrader.getLastErrorMsg() } };

    session.report.set ("target", versionInImage.toString());
    session.report.set ("fromCache", true);
    return session.installPreparedImage (info, versionInImage,
                                         ToolSession::installQuestion (info, versionInImage) + "\n" + RecordMessages::keptImageLine());
}

// Goes back to the version recorded before the last update. A kept image comes first, as it needs
// no network; the server is asked only when there is none.
ToolOutcome RecoveryCommands::rollback (const Upgrader::device_info& info)
{
    const auto deviceName = info.deviceID.toStringPretty();
    const auto before = session.upgrader.getVersionBeforeLastUpdate (info);

    if (! before.isValid())
        return { Code::noEarlierVersion, { {}, RecordMessages::noEarlierVersion (deviceName, info.firmwareVersion).text } };

    // Set before it is known whether an image can be had, so a refusal below still reports which
    // version was wanted. "target" follows only once there is an image to install.
    session.report.set ("rollbackTo", before.toString());
    session.report.sayOnTheWay (RecordMessages::hadBeforeVersion (deviceName, before, info.firmwareVersion) + "\n");

    if (reportKeptVersions (info).contains (before.toString()))
        return installFromCache (info, before);

    // Not kept (any more): the server's image, if it still publishes it.
    juce::StringArray versions;
    ToolOutcome failure;

    // On false the reason is in failure, already a complete outcome to hand on.
    if (! session.readCatalogue (versions, failure))
        return failure;

    if (! versions.contains (before.toString()))
        return { Code::notPublished, { {}, "FW " + before.toString() + " is neither kept on this computer nor published for your " + deviceName
                                               + " any more (published: " + versions.joinIntoString (", ") + ")" } };

    session.report.set ("target", before.toString());
    // The lambda holds before by reference, a local of this method, so it must be called before
    // this method returns and must not be stored for later.
    return session.installOnDevice (info, before, ToolSession::installQuestion (info, before), {},
                                    [this, &before] { session.upgrader.launchUpgrade (before.toString()); });
}

ToolOutcome RecoveryCommands::restoreClick (const Upgrader::device_info& info)
{
    const auto slot = session.commandLine.restoreSlot;
    const auto kept = session.upgrader.findKeptClick (info.deviceID, info.portPath, slot);

    if (! kept.has_value())
        return { Code::notKept, { {}, "No click is kept from slot " + juce::String (slot) + " of a " + info.deviceID.toStringPretty()
                                          + " (see 'clicks')" } };

    const auto keptFile = OutsideText::shown (kept->file.getFullPathName());
    session.report.set ("restoredFrom", kept->file.getFullPathName());

    // A value here means refused, and it ends the command. Checked before the question, so the
    // user is not asked to agree to an upload that cannot start.
    if (const auto refused = session.refuseWithoutBootloaderAccess (info))
        return *refused;

    // The question names where the click came from as well as the device it goes to, so the user
    // can see if the two differ.
    if (const auto refused = session.askConsent ("Upload the click kept from slot " + juce::String (slot) + " of the "
                                                 + kept->model.toStringPretty() + " at " + ToolReport::portPathText (kept->socket)
                                                 + " ('" + keptFile + "') into slot " + juce::String (slot) + " of your "
                                                 + ToolReport::describeDevice (info) + "?"))
        return *refused;

    // Prepared only after consent, and before the run, whose upload call passes just the slot and
    // no file.
    if (! session.upgrader.prepareUploadOfKeptClick (kept->file))
        return { Code::notKept, { {}, session.upgrader.getLastErrorMsg() } };

    // The slot is captured by value, and by now it has matched a kept click.
    const auto result = session.runToItsEnd (info.portPath, [this, slot] { session.upgrader.uploadCustomClick (CustomAudioClick ((CustomAudioClick::click_id) slot)); });
    return ToolSession::runEnded (result, UserMessages::clickUploadFinished (result.success, info.deviceID.toStringPretty(), result.error));
}

} // namespace Halvorin
