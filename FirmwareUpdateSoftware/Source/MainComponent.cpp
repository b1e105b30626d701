#include "MainComponent.h"

MainComponent::MainComponent()
    : MainComponent (nullptr, Halvorin::FirmwareDownloader::getDefaultServerRootAddress())
{
}

MainComponent::MainComponent (Halvorin::MIDISysExComm* midiLink, const juce::String& serverRootAddress)
    : upgrader ([this] (bool success, const juce::String& message) { upgradeFinishedCallback (success, message, false); },
                [this] (bool success, const juce::String& message) { upgradeFinishedCallback (success, message, true); },
                midiLink, serverRootAddress)
{
    addAndMakeVisible (checkForUpdatesButton);
    addAndMakeVisible (closeButton);

    checkForUpdatesButton.onClick = [this] { refreshDeviceAndFW(); };

    // The same path as the title bar's close button: quit at once.
    closeButton.onClick = []
    {
        if (auto* app = juce::JUCEApplicationBase::getInstance())
            app->systemRequestedQuit();
    };

    setSize (330, 170);
}

MainComponent::~MainComponent() = default;

void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::darkgrey);
}

void MainComponent::resized()
{
    const auto r = getLocalBounds().reduced (75, 65);
    checkForUpdatesButton.setBounds (r.translated (0, -30));
    closeButton.setBounds (r.translated (0, 30));
}

//==============================================================================
juce::URL MainComponent::getWebPage (const juce::String& path)
{
    juce::String site (HALVORIN_WEBSITE_URL);

    while (site.endsWithChar ('/'))
        site = site.dropLastCharacters (1);

    return juce::URL (site + path);
}

int MainComponent::getButtonPosition (int reportedResult, int numButtons)
{
   #if JUCE_LINUX
    // JUCE shows its own alert window here, which reports the first button as
    // 1 and the last as 0 (and the middle one of three as 2).
    if (numButtons == 2)
        return reportedResult == 1 ? 0 : 1;

    if (numButtons == 3)
        return reportedResult == 1 ? 0 : (reportedResult == 2 ? 1 : 2);
   #endif

    juce::ignoreUnused (numButtons);
    return reportedResult;
}

void MainComponent::showDialog (juce::MessageBoxIconType icon, const Halvorin::UserMessages::Message& message,
                                const juce::StringArray& buttons, std::function<void (int)> onButton)
{
    auto options = juce::MessageBoxOptions().withIconType (icon).withTitle (message.title).withMessage (message.text);

    for (const auto& button : buttons)
        options = options.withButton (button);

    juce::NativeMessageBox::showAsync (options, [onButton, numButtons = buttons.size()] (int result)
    {
        if (onButton)
            onButton (getButtonPosition (result, numButtons));
    });
}

void MainComponent::refreshDeviceAndFW()
{
    using Icon = juce::MessageBoxIconType;
    using Messages = Halvorin::UserMessages;
    const auto info = upgrader.getConnectedDeviceInfo();

    switch (const auto problem = Messages::findProblem (info))
    {
        case Messages::Problem::none:
            break;

        case Messages::Problem::oldBootloader:
            showDialog (Icon::InfoIcon, Messages::oldBootloader(), { "Bootloader Upgrade Instructions", "Close" },
                        [] (int position)
                        {
                            if (position == 0)
                                getWebPage (bootloaderInstructionsPath).launchInDefaultBrowser();
                        });
            return;

        case Messages::Problem::communicationFailed:
        case Messages::Problem::noDevice:
        case Messages::Problem::multipleDevices:
        default:
            showDialog (Icon::WarningIcon, Messages::describe (problem, upgrader.getLastErrorMsg()), { "Close" });
            return;
    }

    juce::StringArray list;

    if (! upgrader.getFWListOfConnectedDevice (list, false, false))
    {
        showDialog (Icon::WarningIcon, Messages::listDownloadFailed (upgrader.getLastErrorMsg()), { "Close" });
        return;
    }

    deviceName = info.deviceID.toStringPretty();
    currentVersion = info.firmwareVersion;
    latestVersion.initFromStr (list[0]);

    const auto verdict = Messages::judge (currentVersion, latestVersion);

    if (verdict == Messages::Verdict::noValidFirmware)
    {
        upgrader.launchUpgrade (latestVersion.toString());
        return;
    }

    const auto openChangelog = [] { getWebPage (changelogPath).launchInDefaultBrowser(); };
    const auto message = Messages::verdict (verdict, deviceName, currentVersion, latestVersion);

    if (verdict == Messages::Verdict::upToDate)
    {
        showDialog (Icon::InfoIcon, message, { "See Changelog", "Close" },
                    [openChangelog] (int position)
                    {
                        if (position == 0)
                            openChangelog();
                    });
        return;
    }

    const bool downgrade = verdict == Messages::Verdict::downgradeAvailable;

    showDialog (Icon::InfoIcon, message, { downgrade ? "Downgrade" : "Upgrade", "See Changelog", "Close" },
                [safeThis = juce::Component::SafePointer<MainComponent> (this), openChangelog] (int position)
                {
                    if (position == 0 && safeThis != nullptr)
                        safeThis->upgrader.launchUpgrade (safeThis->latestVersion.toString());
                    else if (position == 1)
                        openChangelog();
                });
}

void MainComponent::upgradeFinishedCallback (bool success, const juce::String& message, bool isClickUpload)
{
    const auto icon = success ? juce::MessageBoxIconType::InfoIcon : juce::MessageBoxIconType::WarningIcon;

    showDialog (icon,
                isClickUpload ? Halvorin::UserMessages::clickUploadFinished (success, deviceName, message)
                              : Halvorin::UserMessages::upgradeFinished (success, deviceName, latestVersion, message),
                { "Close" });
}
