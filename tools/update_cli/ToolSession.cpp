/*
 * Carries out a command's work on a device through an Upgrader: reads the published versions,
 * refuses or asks before an install, starts the run and waits for its end. installOnDevice() joins
 * the steps: refuseInstalling(), askConsent(), runToItsEnd() and runEnded(). The upgrader's
 * callbacks store the end of a run in `ended`, while waitForRun() keeps the message loop turning
 * until it is there. Checks hand back an optional outcome, where nullopt means go ahead, and facts
 * for the JSON document go to `report` on the way.
 */
#include "ToolSession.h"

#include "Console.h"

namespace Halvorin
{

// Both callbacks capture `this` and read `upgrader`, so the session has to stay where it is while
// a run can still end. They leave the stop signal at 0; waitForRun() fills it in.
ToolSession::ToolSession (const UpdateCommandLine& line, ToolReport& reportToUse, TerminalProgress& progressToUse,
                          MIDISysExComm* midiLink, const juce::String& serverRootAddress)
    : commandLine (line), report (reportToUse), progress (progressToUse),
      upgrader ([this] (bool success, const juce::String& error) { ended = RunEnd { success, error, 0, upgrader.getLastRunOutcome() }; },
                [this] (bool success, const juce::String& error) { ended = RunEnd { success, error, 0, upgrader.getLastRunOutcome() }; },
                midiLink, serverRootAddress, &progressToUse),
      serverRoot (serverRootAddress)
{
    // A command line names pipes too (`install <(curl ...)`), and waits for them.
    upgrader.setAcceptedFiles (OutsideFile::Accept::streamsToo);
}

// Gives the new upgrader its own MIDI link and the caller's callback for both kinds of end, so its
// runs do not touch this session's `ended`.
std::unique_ptr<Upgrader> ToolSession::makeAnotherUpgrader (std::function<void (bool, const juce::String&)> runEnded,
                                                          RunProgress& runProgress)
{
    auto another = std::make_unique<Upgrader> (runEnded, runEnded, makeMidiLink(), serverRoot, &runProgress);
    another->setAcceptedFiles (OutsideFile::Accept::streamsToo);
    return another;
}

ToolOutcome ToolSession::problemOf (const Upgrader::device_info& info) const
{
    return ToolOutcome::ofProblem (UserMessages::findProblem (info), upgrader.getLastErrorMsg());
}

// An empty list counts as a failure even if the download succeeded, so versions[0], reported as
// the latest, exists. `failure` is set only when false is returned.
bool ToolSession::readCatalogue (juce::StringArray& versions, ToolOutcome& failure)
{
    if (upgrader.getFWListOfConnectedDevice (versions, commandLine.beta, commandLine.alpha) && ! versions.isEmpty())
    {
        report.set ("published", versions);
        report.set ("latest", versions[0]);
        return true;
    }

    // Copied first, so that no later call on the upgrader can change the text being reported.
    const auto error = upgrader.getLastErrorMsg();
    failure = catalogueFailure (upgrader.getConnectedDeviceInfo(), error);
    return false;
}

// Like readCatalogue(), but for the device given, which also decides the kept image offered on
// failure.
bool ToolSession::readCatalogueOf (const Upgrader::device_info& info, juce::StringArray& versions, ToolOutcome& failure)
{
    if (upgrader.getCatalogueOf (info.deviceID, commandLine.beta, commandLine.alpha, versions) && ! versions.isEmpty())
    {
        report.set ("published", versions);
        report.set ("latest", versions[0]);
        return true;
    }

    failure = catalogueFailure (info, upgrader.getLastErrorMsg());
    return false;
}

// Adds up to two lines to the message, the transfer's reason and an offer to install a kept image,
// and records each in the document under its own field. An unknown model gets no offer.
ToolOutcome ToolSession::catalogueFailure (const Upgrader::device_info& info, const juce::String& error)
{
    ToolOutcome failure { ToolOutcome::Code::catalogueFailed, UserMessages::listDownloadFailed (error) };

    // The window's text only guesses at the internet connection; the
    // transfer library says what went wrong.
    if (const auto reason = OutsideText::shown (upgrader.getLastServerFailure()); reason.isNotEmpty())
    {
        failure.message.text << "\nReason: " << reason;
        report.set ("serverFailure", reason);
    }

    // Without the server, what is kept here can still be installed.
    const auto kept = info.deviceID.isValid() ? upgrader.chooseKeptImage (info) : FirmwareVersion();

    if (kept.isValid())
    {
        failure.message.text << "\nFW " << kept.toString() << " for your " << info.deviceID.toStringPretty()
                             << " is kept on this computer from an earlier update: 'upgrade --offline' installs it without the server.";
        report.set ("keptOffer", kept.toString());
    }

    return failure;
}

std::optional<ToolOutcome> ToolSession::askConsent (const juce::String& question, const juce::String& plan)
{
    if (commandLine.yes)
        return std::nullopt;

    // The plan counts as seen only if it was printed and standard output is a terminal. With
    // output sent to a file, say, the plan is put before the question, so nobody agrees to
    // something they were not shown.
    const bool planSeen = ! commandLine.json && ! commandLine.quiet && Console::isTerminal (stdout);

    switch (Console::ask (planSeen ? question : plan + question))
    {
        case Console::Answer::yes:
            return std::nullopt;
        case Console::Answer::noTerminal:
            return ToolOutcome { ToolOutcome::Code::notConfirmed,
                                 { {}, "Not confirmed: there is no terminal to ask on; add --yes to go ahead" } };
        // Anything but a clear yes ends here, before a run is launched.
        case Console::Answer::no:
        default:
            return ToolOutcome { ToolOutcome::Code::notConfirmed, { {}, "Nothing was changed" } };
    }
}

// A device without valid firmware has nothing to compare and passes. With FW 2.0 on the device,
// target 1.9 is refused, while 2.0 passes here and is left to refuseUnaskedReinstall().
std::optional<ToolOutcome> ToolSession::refuseUnallowedDowngrade (const Upgrader::device_info& info,
                                                                  const FirmwareVersion& target) const
{
    if (commandLine.allowDowngrade || ! info.firmwareVersion.isValid() || ! (info.firmwareVersion > target))
        return std::nullopt;

    return ToolOutcome { ToolOutcome::Code::downgradeNotAllowed,
                         { {}, "FW " + target.toString() + " is older than the FW " + info.firmwareVersion.toString() + " of your "
                                   + info.deviceID.toStringPretty() + ": add --allow-downgrade to install it" } };
}

// Shared by the refusal and the question, so that both mean the same by a reinstall.
bool ToolSession::isReinstall (const Upgrader::device_info& info, const FirmwareVersion& target)
{
    return info.firmwareVersion.isValid() && info.firmwareVersion == target;
}

// Refuses only with --yes. Without it, the question itself says "Reinstall", and the user's answer
// decides.
std::optional<ToolOutcome> ToolSession::refuseUnaskedReinstall (const Upgrader::device_info& info, const FirmwareVersion& target) const
{
    if (commandLine.allowReinstall || ! commandLine.yes || ! isReinstall (info, target))
        return std::nullopt;

    return ToolOutcome { ToolOutcome::Code::reinstallNotAllowed,
                         { {}, "Your " + info.deviceID.toStringPretty() + " has FW " + target.toString()
                                   + " already: add --allow-reinstall to install it again" } };
}

juce::String ToolSession::installQuestion (const Upgrader::device_info& info, const FirmwareVersion& target, const juce::String& from)
{
    return (isReinstall (info, target) ? "Reinstall FW " : "Install FW ") + target.toString()
           + (from.isNotEmpty() ? " from '" + OutsideText::shown (from) + "'" : juce::String())
           + " on your " + ToolReport::describeDevice (info) + "?";
}

// The second value tells whether a device came back at all; true with an invalid version means
// that it returned without valid firmware.
std::pair<FirmwareVersion, bool> ToolSession::readBackFirmware()
{
    const auto after = upgrader.waitForDeviceToReturn();
    return { after.firmwareVersion, after.deviceID.isValid() };
}

void ToolSession::reportFirmwareAfter()
{
    const auto [firmware, known] = readBackFirmware();
    report.set ("firmwareAfter", ToolReport::versionOrNull (firmware, known));
}

std::optional<ToolOutcome> ToolSession::refuseWithoutBootloaderAccess (const Upgrader::device_info& info)
{
    switch (upgrader.expectBootloaderAccess (info))
    {
        case BootloaderAccess::refused:
            return ToolOutcome { ToolOutcome::Code::usbAccessDenied, UserMessages::usbAccessDenied() };

        case BootloaderAccess::unknown:
        {
            // Here --yes accepts the uncertainty; without it the command ends with advice, not
            // with a question.
            if (commandLine.yes)
                return std::nullopt;

            auto message = UserMessages::usbAccessUnknown (info.deviceID.toStringPretty());
            message.text << " Add --yes to go ahead all the same.";
            return ToolOutcome { ToolOutcome::Code::usbAccessUnknown, message };
        }

        case BootloaderAccess::granted:
        default:
            return std::nullopt;
    }
}

// Has to run on the message thread, since it turns the dispatch loop itself. It returns only once
// a callback has set `ended`: a stop signal asks the run to end but never leaves the loop.
ToolSession::RunEnd ToolSession::waitForRun (const UsbPortPath& device, const std::function<void()>& launch, bool oneOfSeveralRuns)
{
    progress.setDevice (device, oneOfSeveralRuns);
    int signalsSeen = 0;
    // Has to come before launch(): a run that ended within that call would otherwise have its
    // result wiped, and the loop would wait for ever.
    ended.reset();
    launch();

    while (! ended.has_value())
    {
        // Works in slices of 20 ms, so messages are delivered and stop signals are still looked at
        // between them.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        const int received = StopSignals::getCount();

        if (received == signalsSeen)
            continue;

        // The first signal asks for the stop; later ones only repeat that it is under way. Several
        // signals within one slice count as one step here.
        if (signalsSeen == 0)
        {
            upgrader.requestStop();
            progress.note (progress.getPhase().isPastTheWrite()
                               ? "The device is already written, so the run is carried to its end. Please wait..."
                               : "Stopping at the next safe point; the device is left as after a failed run. Please wait...");
        }
        else
        {
            progress.note ("Still stopping, please wait: breaking off now could leave the device unusable.");
        }

        signalsSeen = received;
    }

    auto result = *ended;
    // 0 stands for a run that nobody stopped.
    result.stopSignal = signalsSeen > 0 ? StopSignals::getFirstSignal() : 0;
    return result;
}

ToolSession::RunEnd ToolSession::runToItsEnd (const UsbPortPath& device, const std::function<void()>& launch)
{
    // Kept in scope beyond the run, so that it also covers the read-back below.
    const StopSignals stopSignals;
    auto result = waitForRun (device, launch);
    reportFirmwareAfter();

    // Looks again, because a stop may have come during the read-back, after waitForRun() took its
    // last count.
    if (StopSignals::getCount() > 0)
        result.stopSignal = StopSignals::getFirstSignal();

    return result;
}

ToolOutcome ToolSession::runEnded (const RunEnd& result, const UserMessages::Message& message)
{
    return ToolOutcome::ofRun (result.outcome, result.stopSignal, message);
}

// Refusals come before the question, so nobody is asked to confirm an install that would be turned
// down. `info` is the state before the run and still supplies the model's name afterwards.
ToolOutcome ToolSession::installOnDevice (const Upgrader::device_info& info, const FirmwareVersion& target, const juce::String& question,
                                          const juce::String& plan, const std::function<void()>& launch)
{
    if (const auto refused = refuseInstalling (info, target))
        return *refused;

    if (const auto refused = askConsent (question, plan))
        return *refused;

    const auto result = runToItsEnd (info.portPath, launch);
    return runEnded (result, UserMessages::upgradeFinished (result.success, info.deviceID.toStringPretty(), target, result.error,
                                                            upgrader.getWayBackProblem()));
}

// The launch takes no version, so the upgrader must already hold the image and versionInImage must
// be that image's version; the checks and messages rely on it. The plan is empty because the
// question says it all.
ToolOutcome ToolSession::installPreparedImage (const Upgrader::device_info& info, const FirmwareVersion& versionInImage,
                                               const juce::String& question)
{
    return installOnDevice (info, versionInImage, question, {}, [this] { upgrader.launchInstallOfFirmwareFile(); });
}

// The first refusal wins. The version checks only compare what is already known, so they come
// before the bootloader check, which has to ask the upgrader.
std::optional<ToolOutcome> ToolSession::refuseInstalling (const Upgrader::device_info& info, const FirmwareVersion& target)
{
    if (auto refused = refuseUnallowedDowngrade (info, target))
        return refused;

    if (auto refused = refuseUnaskedReinstall (info, target))
        return refused;

    return refuseWithoutBootloaderAccess (info);
}

} // namespace Halvorin
