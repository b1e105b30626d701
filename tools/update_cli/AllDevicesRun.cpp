#include "AllDevicesRun.h"

#include <future>

namespace Halvorin
{

using Code = ToolOutcome::Code;

namespace
{
    /** The one rule before a device of the plan is asked further or written
        to: it is still there, and still the device listed. */
    bool isUnchangedSinceListed (const Upgrader::device_info& listed, const Upgrader::device_info& now)
    {
        return now.deviceID.isValid() && Upgrader::isSameDevice (listed, now);
    }

    /** Counted devices as English has them: "the device", "both devices", "the 3 devices". */
    juce::String theDevices (size_t count)
    {
        return count == 1 ? "the device" : count == 2 ? "both devices" : "the " + juce::String ((int) count) + " devices";
    }

    /** "The device has" / "Both devices have" / "All 3 devices have". */
    juce::String everyDeviceHas (size_t count)
    {
        return count == 1 ? "The device has" : count == 2 ? "Both devices have" : "All " + juce::String ((int) count) + " devices have";
    }

    ToolOutcome notStartedAfterAStop()
    {
        return ToolOutcome::stoppedBySignal (Code::notStarted, StopSignals::getFirstSignal(), { {}, "Not started: the run was stopped before" });
    }

    /** A device of the plan found changed right before it was to be written. */
    ToolOutcome notTheOneListed (const Upgrader::device_info& listed)
    {
        return { Code::deviceChanged,
                 { {}, "The device at USB port " + listed.portPath.toString() + " is not the one listed any more: nothing was written to it" } };
    }

    /** "the device" when it is the only one, else "1 of the 2 devices". */
    juce::String someOfTheDevices (size_t some, size_t count)
    {
        return count == 1 ? theDevices (1) : juce::String ((int) some) + " of the " + juce::String ((int) count) + " devices";
    }
}

std::optional<ToolOutcome> AllDevicesRun::listDevices (std::vector<Upgrader::device_info>& devices)
{
    devices = session.upgrader.findAllDevices();
    session.report.setDevices (devices);

    if (! devices.empty())
        return std::nullopt;

    return session.problemOf (session.upgrader.getConnectedDeviceInfo());
}

std::optional<ToolOutcome> AllDevicesRun::planDevice (const Upgrader::device_info& info, FirmwareVersion& latest,
                                                      UserMessages::Verdict& verdict)
{
    if (! info.portPath.isValid())
        return ToolOutcome { Code::communicationFailed, { {}, ToolReport::getUnplacedText() } };

    // The listing asked it: only a problem is asked about again, for its
    // own text (the listing asked the others after it).
    if (UserMessages::findProblem (info) != UserMessages::Problem::none)
    {
        const auto now = session.upgrader.getConnectedDeviceInfo();

        if (const auto problem = session.problemOf (now); ! problem.is (Code::none))
            return problem;

        if (! isUnchangedSinceListed (info, now))
            return ToolOutcome { Code::deviceChanged, { {}, "The device at USB port " + info.portPath.toString()
                                                               + " changed while the devices were looked at: nothing was done to it" } };
    }

    // Each model's catalogue once for the whole plan.
    const auto model = (int) info.deviceID.getHardwareId();
    auto known = catalogues.find (model);

    if (known == catalogues.end())
    {
        juce::StringArray versions;
        ToolOutcome failure;

        if (! session.readCatalogueOf (info, versions, failure))
            return failure;

        known = catalogues.emplace (model, versions).first;
    }

    const auto& versions = known->second;
    session.report.set ("published", versions);
    session.report.set ("latest", versions[0]);

    latest = FirmwareVersion (versions[0]);
    verdict = UserMessages::judge (info.firmwareVersion, latest);
    return std::nullopt;
}

ToolOutcome AllDevicesRun::checkAll()
{
    std::vector<Upgrader::device_info> devices;

    if (const auto none = listDevices (devices))
        return *none;

    std::vector<DeviceResult> results;
    auto worst = ToolOutcome::exitSuccess;

    for (const auto& info : devices)
    {
        const Upgrader::ScopedDeviceRestriction restriction (session.upgrader, info.portPath);
        DeviceResult result { info, {}, {}, false, {}, false };
        auto verdict = UserMessages::Verdict::upToDate;

        if (const auto refused = planDevice (info, result.target, verdict))
            result.outcome = *refused;
        else
            result.outcome = ToolOutcome::ofVerdict (verdict, UserMessages::verdict (verdict, info.deviceID.toStringPretty(),
                                                                                     info.firmwareVersion, result.target,
                                                                                     UserMessages::Shown::onTerminal));

        // A failure outweighs an update, which outweighs an older version only.
        const auto rank = [] (int status)
        {
            return status == ToolOutcome::exitFailure ? 3 : status == ToolOutcome::exitUpdateAvailable ? 2
                 : status == ToolOutcome::exitOnlyOlderAvailable ? 1 : 0;
        };

        if (rank (result.outcome.getExitStatus()) > rank (worst))
            worst = (ToolOutcome::ExitStatus) result.outcome.getExitStatus();

        results.push_back (result);
    }

    session.report.writeResults (results, false);
    const auto count = devices.size();

    switch (worst)
    {
        case ToolOutcome::exitSuccess:             return { Code::upToDate, { {}, everyDeviceHas (count) + " the latest firmware." } };
        case ToolOutcome::exitUpdateAvailable:     return { Code::updateAvailable, { {}, "An update is available: " + seeTheResults() + "." } };
        case ToolOutcome::exitOnlyOlderAvailable:  return { Code::downgradeAvailable, { {}, "Only older firmware than a device's own is published: "
                                                                                                  + seeTheResults() + "." } };
        default:                                   return { Code::devicesFailed, { {}, juce::String (count == 1 ? "The device could not be checked: "
                                                                                                                : "Not every device could be checked: ")
                                                                                                   + (session.commandLine.json ? seeTheResults() : "see above") + "." } };
    }
}

ToolOutcome AllDevicesRun::upgradeAll()
{
    std::vector<Upgrader::device_info> devices;

    if (const auto none = listDevices (devices))
        return *none;

    // The plan first, from what every device holds and what is published
    // for it; the question covers all of it.
    std::vector<DeviceResult> results;
    juce::String plan;

    for (const auto& info : devices)
    {
        const Upgrader::ScopedDeviceRestriction restriction (session.upgrader, info.portPath);
        DeviceResult result { info, {}, info.firmwareVersion, ! info.communicationError, {}, false };
        auto verdict = UserMessages::Verdict::upToDate;

        if (const auto refused = planDevice (info, result.target, verdict))
        {
            result.outcome = *refused;
        }
        else
        {
            if (verdict == UserMessages::Verdict::upToDate)
                result.outcome = ToolOutcome::ofVerdict (verdict, UserMessages::verdict (verdict, info.deviceID.toStringPretty(),
                                                                                         info.firmwareVersion, result.target,
                                                                                         UserMessages::Shown::onTerminal));
            else if (const auto refused = session.refuseInstalling (info, result.target))
                result.outcome = *refused;
            else
                result.planned = true;
        }

        plan << ToolReport::portPathText (info.portPath) << ": " << ToolReport::describeDevice (info) << ": "
             << (result.planned ? "install FW " + result.target.toString() : result.outcome.getCodeName()) << "\n";
        results.push_back (result);
    }

    return carryOutPlan (results, plan, "Install the firmware shown", {});
}

ToolOutcome AllDevicesRun::putOnEachNamed()
{
    const auto& line = session.commandLine;
    kind = line.command == UpdateCommandLine::Command::click ? Kind::click : Kind::install;

    std::vector<DeviceResult> results;
    std::vector<Upgrader::device_info> found;
    juce::String plan;
    FirmwareVersion versionInFile;

    for (const auto& socket : line.devices)
    {
        const Upgrader::ScopedDeviceRestriction restriction (session.upgrader, socket);
        const auto info = session.upgrader.getConnectedDeviceInfo();
        DeviceResult result { info, {}, info.firmwareVersion, ! info.communicationError, {}, false };
        const auto problem = session.problemOf (info);

        if (problem.is (Code::noDevice))
        {
            result.before.portPath = socket;
            result.outcome = { Code::noDevice, { "No device connected", "No device is connected at USB port " + socket.toString() } };
        }
        else if (! problem.is (Code::none))
        {
            result.outcome = problem;
        }
        else if (const auto refused = refuseOnDevice (info, result.target))
        {
            result.outcome = *refused;
        }
        else
        {
            result.planned = true;
            versionInFile = result.target;
        }

        if (info.deviceID.isValid())
            found.push_back (info);

        plan << ToolReport::portPathText (socket) << ": "
             << (info.deviceID.isValid() ? ToolReport::describeDevice (info) : juce::String ("no device")) << ": "
             << (! result.planned ? result.outcome.getCodeName()
                 : kind == Kind::click ? "click into slot " + juce::String (line.slot)
                                       : "install FW " + result.target.toString())
             << "\n";
        results.push_back (result);
    }

    session.report.setDevices (found);
    const auto given = OutsideText::shown (CommandLineArguments::nameAsGiven (line.file));

    if (kind == Kind::install)
        return carryOutPlan (results, plan, "Install FW " + versionInFile.toString() + " from '" + given + "'", {});

    const auto processed = AudioClickProcessor::getProcessedFileFor (line.file);

    if (session.upgrader.wasProcessedClickSaved())
        session.report.set ("processedFile", CommandLineArguments::nameAsGiven (processed));

    return carryOutPlan (results, plan, "Upload the click sound '" + given + "' into slot " + juce::String (line.slot),
                         "\nThe sound as loaded is saved as '" + OutsideText::shown (CommandLineArguments::nameAsGiven (processed)) + "'.");
}

std::optional<ToolOutcome> AllDevicesRun::prepareOn (Upgrader& upgrader, FirmwareVersion& versionInFile) const
{
    const auto& line = session.commandLine;

    if (kind == Kind::click)
    {
        if (! upgrader.prepareUploadOfCustomClick (line.file, line.fadeIn, line.fadeOut, line.normalise, line.resample))
            return ToolOutcome { Code::audioInvalid, { {}, upgrader.getLastErrorMsg() } };

        return std::nullopt;
    }

    // The engine judges the image for the device it asked last: its model, and every check a download gets.
    if (! upgrader.prepareInstallOfFirmwareFile (line.file, line.sha256, versionInFile))
        return ToolOutcome { Code::fileInvalid, { {}, upgrader.getLastErrorMsg() } };

    return std::nullopt;
}

std::optional<ToolOutcome> AllDevicesRun::refuseOnDevice (const Upgrader::device_info& info, FirmwareVersion& target)
{
    if (kind == Kind::click)
    {
        if (auto refused = session.refuseWithoutBootloaderAccess (info))
            return refused;

        return prepareOn (session.upgrader, target);
    }

    if (auto refused = prepareOn (session.upgrader, target))
        return refused;

    return session.refuseInstalling (info, target);
}

ToolOutcome AllDevicesRun::carryOutPlan (std::vector<DeviceResult>& results, const juce::String& plan, const juce::String& action,
                                         const juce::String& questionNote)
{
    const auto planned = (int) std::count_if (results.begin(), results.end(), [] (const auto& r) { return r.planned; });
    session.report.sayOnTheWay (plan);

    if (planned > 0)
    {
        const auto question = planned == 1 ? action + (kind == Kind::upgrade ? "?" : " on the device shown?")
                                           : action + " on " + theDevices ((size_t) planned)
                                                 + (session.commandLine.jobs > 1 ? ", up to " + juce::String (session.commandLine.jobs) + " at a time?"
                                                                                 : juce::String (", one after another?"));

        if (const auto refused = session.askConsent (question + questionNote, plan))
        {
            // Each planned device says why nothing was written to it; the
            // question's answer is the run's own message.
            for (auto& result : results)
                if (result.planned)
                    result.outcome = { refused->getCode() };

            session.report.writeResults (results, true);
            return *refused;
        }
    }

    // One count of stop signals for the whole sequence: a stop ends the
    // device being updated at its next safe point and touches no other.
    const StopSignals stopSignals;
    int firstStop = 0;

    // Each device of an image or a sound is run by an engine of its own, which prepares it for its device.
    if (kind != Kind::upgrade || (session.commandLine.jobs > 1 && planned > 1))
    {
        upgradeAtOnce (results, session.commandLine.jobs);
    }
    else
    {
        for (auto& result : results)
        {
            if (! result.planned)
                continue;

            if (StopSignals::getCount() > 0)
            {
                result.outcome = notStartedAfterAStop();
                continue;
            }

            upgradeDevice (result, firstStop);
        }
    }

    session.report.writeResults (results, true);

    const auto failed = std::count_if (results.begin(), results.end(), [] (const auto& r) { return r.outcome.getExitStatus() == ToolOutcome::exitFailure; });
    const auto heldBack = std::count_if (results.begin(), results.end(), [] (const auto& r) { return r.outcome.getExitStatus() == ToolOutcome::exitNotConfirmed; });
    const auto count = results.size();

    if (firstStop == 0 && StopSignals::getCount() > 0)
        firstStop = StopSignals::getFirstSignal();

    // Said only where it applies: a JSON answer has no table, and only a
    // device read back in its bootloader is finished first next time.
    const auto seeResults = seeTheResults();
    const bool leftInBootloader = std::any_of (results.begin(), results.end(), [] (const auto& r) { return r.afterInBootloader; });
    const juce::String finishedFirst (leftInBootloader ? " A device left in bootloader mode is finished first by the next 'upgrade --all'." : "");

    if (firstStop != 0)
        return ToolOutcome::stoppedBySignal (Code::stopped, firstStop,
                                             { {}, "The updates were stopped on request: " + seeResults + "." + finishedFirst });

    if (failed > 0)
    {
        const auto which = someOfTheDevices ((size_t) failed, count);
        return { Code::devicesFailed,
                 { {}, which.substring (0, 1).toUpperCase() + which.substring (1) + " could not be updated: " + seeResults + "." + finishedFirst } };
    }

    if (heldBack > 0 && kind != Kind::upgrade)
    {
        const auto first = std::find_if (results.begin(), results.end(), [] (const auto& r) { return r.outcome.getExitStatus() == ToolOutcome::exitNotConfirmed; });
        return { first->outcome.getCode(),
                 { {}, "Nothing was written to " + someOfTheDevices ((size_t) heldBack, count) + " without its consent: " + seeResults + "." } };
    }

    if (heldBack > 0)
        return { Code::downgradeNotAllowed,
                 { {}, "Only older firmware is published for " + someOfTheDevices ((size_t) heldBack, count)
                           + ": add --allow-downgrade to install it" } };

    if (kind == Kind::click)
        return { Code::clickUploaded, { {}, "The click was uploaded into slot " + juce::String (session.commandLine.slot) + " of "
                                                + theDevices (count) + "." } };

    if (kind == Kind::install)
        return { Code::updated, { {}, "FW " + results.front().target.toString() + " was installed on " + theDevices (count) + "." } };

    // Overall from the rows: nothing installed is no update.
    const bool anyUpdated = std::any_of (results.begin(), results.end(), [] (const auto& r) { return r.outcome.is (Code::updated); });
    return { anyUpdated ? Code::updated : Code::upToDate, { {}, everyDeviceHas (count) + " the latest firmware." } };
}

void AllDevicesRun::upgradeDevice (DeviceResult& result, int& firstStop)
{
    const auto& info = result.before;
    const Upgrader::ScopedDeviceRestriction restriction (session.upgrader, info.portPath);

    // The run checks first that the device is still the one listed (it may
    // have gone, moved or changed since the plan), then fetches the catalogue again.
    const auto run = session.waitForRun (info.portPath, [this, &result, &info] { session.upgrader.launchUpgradeOf (info, result.target.toString()); }, true);
    result.outcome = outcomeOfRun (result, run, session.upgrader.getWayBackProblem(), kind);

    if (run.stopSignal != 0 && firstStop == 0)
        firstStop = run.stopSignal;

    session.progress.setDevice ({}, false);
    readBack (result, session.upgrader);
}

void AllDevicesRun::readBack (DeviceResult& result, Upgrader& upgrader)
{
    // What the device holds now: a failed run leaves it recoverable, in its
    // bootloader or back on its firmware, which it may just be restarting into.
    takeReadBack (result, upgrader.waitForDeviceToReturn());
}

void AllDevicesRun::takeReadBack (DeviceResult& result, const Upgrader::device_info& after)
{
    result.after = after.firmwareVersion;
    result.afterKnown = after.deviceID.isValid();
    result.afterInBootloader = after.deviceID.isValid() && after.inBootloaderMode;
}

juce::String AllDevicesRun::seeTheResults() const
{
    return session.commandLine.json ? "see each device's entry in \"results\"" : "see the table above";
}

ToolOutcome AllDevicesRun::outcomeOfRun (const DeviceResult& result, const ToolSession::RunEnd& run, const juce::String& wayBackProblem,
                                         Kind kind)
{
    const auto& info = result.before;

    if (run.outcome.code == RunOutcome::Code::deviceChanged && run.outcome.written == RunOutcome::Written::nothing)
        return notTheOneListed (info);

    if (kind == Kind::click)
        return ToolSession::runEnded (run, UserMessages::clickUploadFinished (run.success, info.deviceID.toStringPretty(), run.error));

    return ToolSession::runEnded (run, UserMessages::upgradeFinished (run.success, info.deviceID.toStringPretty(), result.target,
                                                                     run.error, wayBackProblem));
}

void AllDevicesRun::upgradeAtOnce (std::vector<DeviceResult>& results, int jobs)
{
    // One engine, one progress and one end for each device's run.
    struct Job
    {
        DeviceResult* result = nullptr;
        std::unique_ptr<RunProgress> progress;
        std::unique_ptr<Upgrader> upgrader;
        std::optional<ToolSession::RunEnd> ended;
        /** The device asked again once its run has ended, on a thread of its
            own while the others run: its engine is idle by then. */
        std::future<Upgrader::device_info> askedAgain;
        juce::String wayBackProblem;
        /** Nothing written: the engine's own checks before the run refused the device. */
        std::optional<ToolOutcome> refused;
    };

    std::vector<std::unique_ptr<Job>> jobsOfThePlan;

    for (auto& result : results)
        if (result.planned)
            jobsOfThePlan.push_back (std::make_unique<Job> (Job { &result, {}, {}, {}, {}, {}, {} }));

    size_t next = 0;
    int running = 0, signalsSeen = 0;

    // Once its run has ended, a device is asked again on a thread while the
    // others run (its engine is idle by then), again while it is not back;
    // once it answers, the engine goes, its MIDI ports closed while the
    // others still run. One not back at the end is waited for there, as
    // after a run alone.
    const auto finishWhenDone = [] (Job& job, bool atTheEnd)
    {
        if (job.upgrader == nullptr || ! job.ended.has_value())
            return;

        if (! job.askedAgain.valid())
            job.askedAgain = std::async (std::launch::async, [upgrader = job.upgrader.get()] { return upgrader->getConnectedDeviceInfo(); });

        if (! atTheEnd && job.askedAgain.wait_for (std::chrono::seconds (0)) != std::future_status::ready)
            return;

        if (const auto asked = job.askedAgain.get(); asked.deviceID.isValid())
            takeReadBack (*job.result, asked);
        else if (atTheEnd)
            readBack (*job.result, *job.upgrader);
        else
            return;

        job.wayBackProblem = job.upgrader->getWayBackProblem();
        job.progress.reset();
        job.upgrader.reset();
    };

    const auto start = [this] (Job& job)
    {
        const auto& info = job.result->before;
        job.progress = session.progress.forOneOfSeveralRuns (info.portPath, ToolReport::portPathText (info.portPath) + " "
                                                                                 + info.deviceID.toStringPretty());
        auto* forJob = &job;
        // A stop counts for the runs it came during, not for those that had ended.
        job.upgrader = session.makeAnotherUpgrader ([forJob] (bool success, const juce::String& error)
                                                    { forJob->ended = ToolSession::RunEnd { success, error, StopSignals::getFirstSignal(),
                                                                                            forJob->upgrader->getLastRunOutcome() }; },
                                                    *job.progress);
        job.upgrader->restrictToDevice (info.portPath);

        if (kind != Kind::upgrade)
        {
            // The engine asks its device, prepares the image or sound for it
            // (the image's checks, its model's among them, made again), and
            // writes only the device listed.
            const auto now = job.upgrader->getConnectedDeviceInfo();
            FirmwareVersion versionInFile;
            job.refused = prepareOn (*job.upgrader, versionInFile);

            if (! job.refused.has_value() && kind == Kind::install && ! (versionInFile == job.result->target))
                job.refused = ToolOutcome { Code::fileInvalid, { {}, "The firmware file changed while the devices were asked: nothing was written to the device at USB port "
                                                                         + info.portPath.toString() } };

            const bool launched = ! job.refused.has_value()
                                  && (kind == Kind::install ? (bool) job.upgrader->launchInstallOfFirmwareFileOf (info)
                                                            : isUnchangedSinceListed (info, now)
                                                                  && (bool) job.upgrader->uploadCustomClick (CustomAudioClick ((CustomAudioClick::click_id) session.commandLine.slot)));

            if (! launched && ! job.refused.has_value())
                job.refused = notTheOneListed (info);

            if (! launched)
                job.ended = ToolSession::RunEnd { false, {}, 0, {} };

            return;
        }

        // The run checks first that the device is still the one listed,
        // then fetches the catalogue again, as one after another.
        if (! job.upgrader->launchUpgradeOf (info, job.result->target.toString()))
            job.ended = ToolSession::RunEnd { false, job.upgrader->getLastErrorMsg(), StopSignals::getFirstSignal(),
                                              job.upgrader->getLastRunOutcome() };
    };

    while (true)
    {
        // Starting stops with the first stop request.
        while (signalsSeen == 0 && running < jobs && next < jobsOfThePlan.size())
        {
            start (*jobsOfThePlan[next++]);
            ++running;
        }

        running = (int) std::count_if (jobsOfThePlan.begin(), jobsOfThePlan.begin() + (std::ptrdiff_t) next,
                                       [] (const auto& job) { return ! job->ended.has_value(); });

        if (running == 0 && (signalsSeen > 0 || next == jobsOfThePlan.size()))
            break;

        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);

        for (size_t i = 0; i < next; ++i)
            finishWhenDone (*jobsOfThePlan[i], false);

        if (const int received = StopSignals::getCount(); received != signalsSeen)
        {
            if (signalsSeen == 0)
            {
                for (size_t i = 0; i < next; ++i)
                    if (! jobsOfThePlan[i]->ended.has_value())
                        jobsOfThePlan[i]->upgrader->requestStop();

                session.progress.note ("Stopping every device at its next safe point; each is left as after a failed run. Please wait...");
            }
            else
            {
                session.progress.note ("Still stopping, please wait: breaking off now could leave a device unusable.");
            }

            signalsSeen = received;
        }
    }

    for (size_t i = 0; i < jobsOfThePlan.size(); ++i)
    {
        auto& job = *jobsOfThePlan[i];

        if (i >= next)
        {
            job.result->outcome = notStartedAfterAStop();
            continue;
        }

        finishWhenDone (job, true);
        job.result->outcome = job.refused.has_value() ? *job.refused : outcomeOfRun (*job.result, *job.ended, job.wayBackProblem, kind);
    }
}

} // namespace Halvorin
