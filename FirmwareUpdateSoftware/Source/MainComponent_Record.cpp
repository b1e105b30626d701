// MainComponent's use of what this computer kept of earlier runs: the kept
// image offered when the server cannot be reached, what the device had
// before a run, and the way back to it.

#include "MainComponent.h"

void MainComponent::showListFailureAndKeptOffer (const Halvorin::Upgrader::device_info& info, const juce::String& listError)
{
    using Icon = juce::MessageBoxIconType;
    const auto failure = Halvorin::UserMessages::listDownloadFailed (listError);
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
    whenStillTheDeviceAsked (asked, [this, asked, version]
    {
        // Checked again against its digest, and by every check of a download.
        Halvorin::FirmwareVersion inImage;

        if (! upgrader.prepareInstallFromCache (version, inImage))
        {
            showDialog (juce::MessageBoxIconType::WarningIcon, Halvorin::UserMessages::firmwareFileRefused (upgrader.getLastErrorMsg()),
                        { "Close" });
            return;
        }

        launchInstalledImage (asked, inImage);
    });
}

void MainComponent::launchInstalledImage (const Halvorin::Upgrader::device_info& device, const Halvorin::FirmwareVersion& inImage)
{
    if (! upgrader.launchInstallOfFirmwareFile())
        return;

    runGoing = true;
    deviceName = device.deviceID.toStringPretty();
    currentVersion = device.firmwareVersion;
    latestVersion = inImage;
}

void MainComponent::showFirmwareResult (bool success, const juce::String& message)
{
    auto result = Halvorin::UserMessages::upgradeFinished (success, deviceName, latestVersion, message, upgrader.getWayBackProblem());
    const auto& before = currentVersion;
    const bool hadAnother = success && before.isValid() && ! (before == latestVersion);
    // The way back only where it leads: an image of it kept or published.
    const bool canGoBack = hadAnother && upgrader.canGoBackTo (upgrader.getLastRunOutcome().model, before, latestVersion);
    const auto icon = success ? juce::MessageBoxIconType::InfoIcon : juce::MessageBoxIconType::WarningIcon;

    if (hadAnother)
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
    findUsableDevice ([this] (const Halvorin::Upgrader::device_info& info)
    {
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
            if (safeThis == nullptr)
                return;

            safeThis->whenStillTheDeviceAsked (info, [safeThis, info, before]
            {
                if (safeThis == nullptr)
                    return;

                Halvorin::FirmwareVersion inImage;

                if (safeThis->upgrader.prepareInstallFromCache (before, inImage))
                    safeThis->launchInstalledImage (info, inImage);
                else
                    // Not kept (any more): the server's, which the run looks up afresh.
                    safeThis->launchUpgrade (info, before);
            });
        });
    });
}
