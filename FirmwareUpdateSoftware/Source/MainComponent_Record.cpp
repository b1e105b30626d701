// MainComponent's use of what this computer kept of earlier runs: the kept
// image offered when the server cannot be reached, what the device had
// before a run, and the way back to it.

#include "MainComponent.h"

void MainComponent::showListFailureAndKeptOffer (const Halvorin::Upgrader::device_info& info)
{
    using Icon = juce::MessageBoxIconType;
    const auto failure = Halvorin::UserMessages::listDownloadFailed (upgrader.getLastErrorMsg());
    const auto kept = upgrader.chooseKeptImage (info);

    if (! kept.isValid())
    {
        showDialog (Icon::WarningIcon, failure, { "Close" });
        return;
    }

    // First what failed, as always; then what this computer can do without the server.
    showDialog (Icon::WarningIcon, failure, { "Close" },
                [safeThis = juce::Component::SafePointer<MainComponent> (this), info, kept] (int)
                {
                    if (safeThis == nullptr || safeThis->upgrader.isRunInProgress())
                        return;

                    const auto name = info.deviceID.toStringPretty();
                    safeThis->showDialog (Icon::QuestionIcon, Halvorin::RecordMessages::offlineOffer (name, info.firmwareVersion, kept),
                                          { "Install", "Cancel" },
                                          [safeThis, info, kept] (int position)
                                          {
                                              if (position == 0 && safeThis != nullptr && ! safeThis->upgrader.isRunInProgress())
                                                  safeThis->whenBootloaderCanBeOpened (info, [safeThis, info, kept]
                                                  {
                                                      if (safeThis != nullptr)
                                                          safeThis->installKeptImage (info, kept);
                                                  });
                                          });
                });
}

void MainComponent::installKeptImage (const Halvorin::Upgrader::device_info& asked, const Halvorin::FirmwareVersion& version)
{
    if (! isStillTheDeviceAsked (asked))
        return;

    // Checked again against its digest, and by every check of a download.
    Halvorin::FirmwareVersion inImage;

    if (! upgrader.prepareInstallFromCache (version, inImage))
    {
        showDialog (juce::MessageBoxIconType::WarningIcon, Halvorin::UserMessages::firmwareFileRefused (upgrader.getLastErrorMsg()), { "Close" });
        return;
    }

    if (upgrader.launchInstallOfFirmwareFile())
    {
        deviceName = asked.deviceID.toStringPretty();
        currentVersion = asked.firmwareVersion;
        latestVersion = inImage;
    }
}

void MainComponent::showFirmwareResult (bool success, const juce::String& message)
{
    auto result = Halvorin::UserMessages::upgradeFinished (success, deviceName, latestVersion, message);
    const auto& before = currentVersion;
    const bool canGoBack = success && before.isValid() && ! (before == latestVersion);
    const auto icon = success ? juce::MessageBoxIconType::InfoIcon : juce::MessageBoxIconType::WarningIcon;

    if (canGoBack)
        result.text << "\n\n" << Halvorin::RecordMessages::hadBefore (deviceName, before) << ".";

    if (! canGoBack)
    {
        showDialog (icon, result, { "Close" });
        return;
    }

    showDialog (icon, result, { "Close", Halvorin::RecordMessages::goBackButton (before) },
                [safeThis = juce::Component::SafePointer<MainComponent> (this)] (int position)
                {
                    if (position == 1 && safeThis != nullptr && ! safeThis->upgrader.isRunInProgress())
                        safeThis->goBackToEarlierVersion();
                });
}

void MainComponent::goBackToEarlierVersion()
{
    Halvorin::Upgrader::device_info info;

    if (! findUsableDevice (info))
        return;

    // What the record says it had before its present version: the rule the tool's rollback follows too.
    const auto before = upgrader.getVersionBeforeLastUpdate (info);

    if (! before.isValid())
    {
        showDialog (juce::MessageBoxIconType::WarningIcon,
                    Halvorin::RecordMessages::noEarlierVersion (info.deviceID.toStringPretty(), info.firmwareVersion), { "Close" });
        return;
    }

    whenBootloaderCanBeOpened (info, [safeThis = juce::Component::SafePointer<MainComponent> (this), info, before]
    {
        if (safeThis == nullptr || ! safeThis->isStillTheDeviceAsked (info))
            return;

        Halvorin::FirmwareVersion inImage;

        if (safeThis->upgrader.prepareInstallFromCache (before, inImage) && safeThis->upgrader.launchInstallOfFirmwareFile())
        {
            safeThis->deviceName = info.deviceID.toStringPretty();
            safeThis->currentVersion = info.firmwareVersion;
            safeThis->latestVersion = inImage;
            return;
        }

        // Not kept (any more): the server's, which the run looks up afresh.
        safeThis->launchUpgrade (info, before);
    });
}
