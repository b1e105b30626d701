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

    const auto planned = (int) std::count_if (results.begin(), results.end(), [] (const auto& r) { return r.planned; });
    session.report.sayOnTheWay (plan);

    if (planned > 0)
    {
        if (const auto refused = session.askConsent (planned == 1 ? juce::String ("Install the firmware shown?")
                                                                  : "Install the firmware shown on " + theDevices ((size_t) planned)
                                                                        + (session.commandLine.jobs > 1 ? ", up to " + juce::String (session.commandLine.jobs) + " at a time?"
                                                                                                       : juce::String (", one after another?")), plan))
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

    if (session.commandLine.jobs > 1 && planned > 1)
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

    if (heldBack > 0)
        return { Code::downgradeNotAllowed,
                 { {}, "Only older firmware is published for " + someOfTheDevices ((size_t) heldBack, count)
                           + ": add --allow-downgrade to install it" } };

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
    result.outcome = outcomeOfRun (result, run, session.upgrader.getWayBackProblem());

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

ToolOutcome AllDevicesRun::outcomeOfRun (const DeviceResult& result, const ToolSession::RunEnd& run, const juce::String& wayBackProblem)
{
    const auto& info = result.before;

    if (run.outcome.code == RunOutcome::Code::deviceChanged && run.outcome.written == RunOutcome::Written::nothing)
        return { Code::deviceChanged,
                 { {}, "The device at USB port " + info.portPath.toString() + " is not the one listed any more: nothing was written to it" } };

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
    };

    std::vector<std::unique_ptr<Job>> jobsOfThePlan;

    for (auto& result : results)
        if (result.planned)
            jobsOfThePlan.push_back (std::make_unique<Job> (Job { &result, {}, {}, {}, {}, {} }));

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
        job.result->outcome = outcomeOfRun (*job.result, *job.ended, job.wayBackProblem);
    }
}

} // namespace Halvorin
