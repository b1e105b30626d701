#include "UpdateDialogFlow.h"

#include "DeviceLineFollower.h"

UpdateDialogFlow::UpdateDialogFlow (Halvorin::Upgrader& upgraderToUse, CheckSession& sessionToUse, DeviceLineFollower& line)
    : upgrader (upgraderToUse), session (sessionToUse), deviceLine (line)
{
}

void UpdateDialogFlow::refreshDeviceAndFW()
{
    using Messages = Halvorin::UserMessages;

    if (upgrader.isRunInProgress() || session.isCheckInProgress())
        return;

    struct Checked
    {
        CheckSession::Found found;
        bool listed = false;
        juce::StringArray list;
        juce::String listError;
    };

    auto checked = std::make_shared<Checked>();

    session.startCheck (Messages::lookingForDevice, [this, checked]
    {
        if (! session.queryUsableDevice (checked->found))
            return;

        session.showActivity (Messages::askingServer);
        // Asked a moment ago in this job: the catalogue without asking it again.
        checked->listed = upgrader.getCatalogueOf (checked->found.info.deviceID, false, false, checked->list);
        checked->listError = upgrader.getLastErrorMsg();
    },
    [this, checked] { showVerdict (checked->found, checked->listed, checked->list, checked->listError); });
}

void UpdateDialogFlow::showVerdict (const CheckSession::Found& found, bool listed, const juce::StringArray& list, const juce::String& listError)
{
    using Icon = juce::MessageBoxIconType;
    using Messages = Halvorin::UserMessages;
    const auto& info = found.info;
    Halvorin::FirmwareVersion offered;

    if (listed)
        offered.initFromStr (list[0]);

    // The line says what the box says.
    deviceLine.tell (info, offered);

    if (session.showProblem (found))
        return;

    if (! listed)
    {
        showListFailureAndKeptOffer (info, listError);
        return;
    }

    const auto deviceName = info.deviceID.toStringPretty();
    const auto current = info.firmwareVersion;
    const auto verdict = Messages::judge (current, offered);

    if (verdict == Messages::Verdict::noValidFirmware)
    {
        session.whenBootloaderCanBeOpened (info, [this, info, offered] { launchUpgrade (info, offered); });
        return;
    }

    const auto openChangelog = [] { CheckSession::getWebPage (CheckSession::changelogPath).launchInDefaultBrowser(); };
    const auto message = Messages::verdict (verdict, deviceName, current, offered);

    if (verdict == Messages::Verdict::upToDate)
    {
        session.showDialog (Icon::InfoIcon, message, { "See Changelog", "Close" },
                            [openChangelog] (int position)
                            {
                                if (position == 0)
                                    openChangelog();
                            });
        return;
    }

    const bool downgrade = verdict == Messages::Verdict::downgradeAvailable;

    session.showDialog (Icon::InfoIcon, message, { downgrade ? "Downgrade" : "Upgrade", "See Changelog", "Close" },
                        [weakThis = juce::WeakReference<UpdateDialogFlow> (this), openChangelog, info, offered] (int position)
                        {
                            // The box's own device and target: another check or file
                            // may have come and gone while it was open.
                            if (position == 0 && weakThis != nullptr && ! weakThis->upgrader.isRunInProgress())
                                // The run checks itself that the device is still the one offered.
                                weakThis->session.whenBootloaderCanBeOpened (info, [weakThis, info, offered]
                                {
                                    if (weakThis != nullptr)
                                        weakThis->launchUpgrade (info, offered);
                                });
                            else if (position == 1)
                                openChangelog();
                        },
                        // Return never takes a downgrade.
                        downgrade ? -1 : 0);
}

//==============================================================================
void UpdateDialogFlow::launched (LaunchedRun run)
{
    running = std::move (run);
    deviceLine.runStarted();

    if (onRunLaunched)
        onRunLaunched (*running);
}

void UpdateDialogFlow::launchUpgrade (const Halvorin::Upgrader::device_info& device, const Halvorin::FirmwareVersion& target)
{
    // A second box pressed during a run: that run's window is showing.
    if (session.isCheckInProgress() || ! upgrader.launchUpgradeOf (device, target.toString()))
        return;

    launched ({ LaunchedRun::Kind::firmware, device.deviceID.toStringPretty(), device.firmwareVersion, target, 0, true });
}

bool UpdateDialogFlow::mayLaunchNow() const
{
    return ! upgrader.isRunInProgress() && ! session.isCheckInProgress();
}

void UpdateDialogFlow::launchPreparedImage (const Halvorin::Upgrader::device_info& device, const Halvorin::FirmwareVersion& inImage)
{
    if (! mayLaunchNow())
        return;

    const auto answer = upgrader.launchInstallOfFirmwareFileOf (device);

    // A look since the question settled on another device: nothing starts,
    // as when the run's own check finds it changed.
    if (answer == Halvorin::CallAnswer::Code::failed)
        session.showDialog (juce::MessageBoxIconType::WarningIcon, Halvorin::UserMessages::deviceChanged(), { "Close" });
    else if (answer)
        launched ({ LaunchedRun::Kind::firmware, device.deviceID.toStringPretty(), device.firmwareVersion, inImage, 0, false });
}

void UpdateDialogFlow::launchClickUpload (const Halvorin::Upgrader::device_info& device, int slot)
{
    if (upgrader.uploadCustomClick (Halvorin::CustomAudioClick ((Halvorin::CustomAudioClick::click_id) slot)))
        launched ({ LaunchedRun::Kind::click, device.deviceID.toStringPretty(), {}, {}, slot, false });
}

bool UpdateDialogFlow::stopRunAndThen (std::function<void()> afterRun)
{
    if (! upgrader.isRunInProgress())
        return false;

    // A second request while the first is being met changes nothing.
    if (afterStoppedRun == nullptr)
    {
        afterStoppedRun = std::move (afterRun);
        upgrader.requestStop();
    }

    return true;
}

void UpdateDialogFlow::runFinished (bool success, const juce::String& message)
{
    const auto run = running.value_or (LaunchedRun {});
    running.reset();

    if (auto then = std::exchange (afterStoppedRun, nullptr))
    {
        then();
        return;
    }
    showRunResult (run, success, message);
}

void UpdateDialogFlow::showRunResult (const LaunchedRun& run, bool success, const juce::String& message)
{
    using Outcome = Halvorin::RunOutcome;
    const auto& outcome = upgrader.getLastRunOutcome();
    const bool isClickUpload = run.kind == LaunchedRun::Kind::click;
    const auto closed = [weakThis = juce::WeakReference<UpdateDialogFlow> (this)]
    {
        if (weakThis != nullptr && weakThis->onResultBoxClosed)
            weakThis->onResultBoxClosed();
    };

    // The run's own check found the device gone, or another than the one the
    // box named: nothing was done, as the boxes of a check say.
    if (outcome.code == Outcome::Code::deviceChanged && outcome.written == Outcome::Written::nothing)
        session.showDialog (juce::MessageBoxIconType::WarningIcon,
                            outcome.deviceAfter == Outcome::DeviceAfter::notSeen ? Halvorin::UserMessages::noDevice()
                                                                                 : Halvorin::UserMessages::deviceChanged(),
                            { "Close" }, [closed] (int) { closed(); });
    // A firmware result also says what the device had before, with the way back.
    else if (isClickUpload)
        session.showDialog (success ? juce::MessageBoxIconType::InfoIcon : juce::MessageBoxIconType::WarningIcon,
                            Halvorin::UserMessages::clickUploadFinished (success, run.deviceName, message), { "Close" },
                            [closed] (int) { closed(); });
    else
        showFirmwareResult (run, success, message, closed);

    // The device line tells what the box cannot: how to finish, where the
    // log is, and which slot a click went to. Only a run that left the device
    // half-written (or in its bootloader) has something to finish; after any
    // other, the line follows the device.
    const bool leftToFinish = ! success && (outcome.written == Outcome::Written::part
                                            || outcome.deviceAfter == Outcome::DeviceAfter::inBootloader);
    deviceLine.runEnded (leftToFinish ? run.deviceName : juce::String(),
                         isClickUpload && run.clickSlot > 0 ? Halvorin::UserMessages::clickUploadedTo (run.clickSlot, success)
                                                            : juce::String());
}

//==============================================================================
// What this computer kept of earlier runs: the kept image offered when the
// server cannot be reached, what the device had before a run, and the way
// back to it.

void UpdateDialogFlow::showListFailureAndKeptOffer (const Halvorin::Upgrader::device_info& info, const juce::String& listError)
{
    using Icon = juce::MessageBoxIconType;
    const auto failure = Halvorin::UserMessages::listDownloadFailed (listError);
    const auto kept = upgrader.chooseKeptImage (info);

    if (! kept.isValid())
    {
        session.showDialog (Icon::WarningIcon, failure, { "Close" });
        return;
    }

    // First what failed, as always; then what this computer can do without the server.
    session.showDialog (Icon::WarningIcon, failure, { "Close" },
                        [weakThis = juce::WeakReference<UpdateDialogFlow> (this), info, kept] (int)
                        {
                            if (weakThis == nullptr || weakThis->upgrader.isRunInProgress())
                                return;

                            const auto name = info.deviceID.toStringPretty();
                            weakThis->session.showDialog (Icon::QuestionIcon, Halvorin::RecordMessages::offlineOffer (name, info.firmwareVersion, kept),
                                                          { "Install", "Cancel" },
                                                          [weakThis, info, kept] (int position)
                                                          {
                                                              if (position == 0 && weakThis != nullptr && ! weakThis->upgrader.isRunInProgress())
                                                                  weakThis->session.whenBootloaderCanBeOpened (info, [weakThis, info, kept]
                                                                  {
                                                                      if (weakThis != nullptr)
                                                                          weakThis->installKeptImage (info, kept);
                                                                  });
                                                          });
                        });
}

void UpdateDialogFlow::installKeptImage (const Halvorin::Upgrader::device_info& asked, const Halvorin::FirmwareVersion& version)
{
    if (! mayLaunchNow())
        return;

    // Checked again against its digest, and by every check of a download;
    // the run itself checks that the device is still the one offered.
    Halvorin::FirmwareVersion inImage;

    if (! upgrader.prepareInstallFromCache (version, inImage))
    {
        session.showDialog (juce::MessageBoxIconType::WarningIcon, Halvorin::UserMessages::firmwareFileRefused (upgrader.getLastErrorMsg()),
                            { "Close" });
        return;
    }

    launchPreparedImage (asked, inImage);
}

void UpdateDialogFlow::showFirmwareResult (const LaunchedRun& run, bool success, const juce::String& message, std::function<void()> closed)
{
    auto result = Halvorin::UserMessages::upgradeEnded (upgrader.getLastRunOutcome(), run.deviceName, run.target, message,
                                                        upgrader.getWayBackProblem());
    const auto& before = run.before;
    const bool hadAnother = success && before.isValid() && ! (before == run.target);
    // The way back only where it leads: an image of it kept or published.
    const bool canGoBack = hadAnother && upgrader.canGoBackTo (upgrader.getLastRunOutcome().model, before, run.target);
    const auto icon = success ? juce::MessageBoxIconType::InfoIcon : juce::MessageBoxIconType::WarningIcon;

    if (hadAnother)
        result.text << "\n\n" << Halvorin::RecordMessages::hadBefore (run.deviceName, before) << ".";

    if (! canGoBack)
    {
        session.showDialog (icon, result, { "Close" }, [closed] (int) { closed(); });
        return;
    }

    session.showDialog (icon, result, { "Close", Halvorin::RecordMessages::goBackButton (before) },
                        [weakThis = juce::WeakReference<UpdateDialogFlow> (this), closed] (int position)
                        {
                            if (position == 1 && weakThis != nullptr && ! weakThis->upgrader.isRunInProgress())
                                weakThis->goBackToEarlierVersion();
                            else
                                closed();
                        });
}

void UpdateDialogFlow::goBackToEarlierVersion()
{
    session.findUsableDevice ([this] (const Halvorin::Upgrader::device_info& info)
    {
        // What the record says it had before its present version: the rule the tool's rollback follows too.
        const auto before = upgrader.getVersionBeforeLastUpdate (info);

        if (! before.isValid())
        {
            session.showDialog (juce::MessageBoxIconType::WarningIcon,
                                Halvorin::RecordMessages::noEarlierVersion (info.deviceID.toStringPretty(), info.firmwareVersion), { "Close" });
            return;
        }

        session.whenBootloaderCanBeOpened (info, [weakThis = juce::WeakReference<UpdateDialogFlow> (this), info, before]
        {
            if (weakThis == nullptr || ! weakThis->mayLaunchNow())
                return;

            // The run itself checks that the device is still the one just found.
            Halvorin::FirmwareVersion inImage;

            if (weakThis->upgrader.prepareInstallFromCache (before, inImage))
                weakThis->launchPreparedImage (info, inImage);
            else
                // Not kept (any more): the server's, which the run looks up afresh.
                weakThis->launchUpgrade (info, before);
        });
    });
}
