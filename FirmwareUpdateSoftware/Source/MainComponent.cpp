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

void MainComponent::showDialog (juce::MessageBoxIconType icon, const juce::String& title, const juce::String& text,
                                const juce::StringArray& buttons, std::function<void (int)> onButton)
{
    auto options = juce::MessageBoxOptions().withIconType (icon).withTitle (title).withMessage (text);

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
    const auto info = upgrader.getConnectedDeviceInfo();

    if (! info.deviceID.isValid())
    {
        if (info.communicationError)
            showDialog (Icon::WarningIcon, "Failed to communicate with device",
                        "A Halvorin device was detected with errors:\n" + upgrader.getLastErrorMsg()
                            + "\n\nPlease try restarting this application.\n\nSee also the Zinda manual for more troubleshooting information.",
                        { "Close" });
        else
            showDialog (Icon::WarningIcon, "No device connected",
                        "No Halvorin device detected over USB. Please make sure your device is connected.\n\n"
                        "See the Zinda manual for more troubleshooting information.",
                        { "Close" });
        return;
    }

    if (info.multipleDevicesConnected)
    {
        showDialog (Icon::WarningIcon, "Multiple devices connected",
                    "Multiple Halvorin devices are connected, please connect one device only.", { "Close" });
        return;
    }

    if (info.oldCadentorConnected)
    {
        showDialog (Icon::InfoIcon, "Upgrade bootloader first",
                    "Your Cadentor has an old bootloader, please upgrade it first, then go back here to update the firmware.",
                    { "Bootloader Upgrade Instructions", "Close" },
                    [] (int position)
                    {
                        if (position == 0)
                            getWebPage (bootloaderInstructionsPath).launchInDefaultBrowser();
                    });
        return;
    }

    juce::StringArray list;

    if (! upgrader.getFWListOfConnectedDevice (list, false, false))
    {
        showDialog (Icon::WarningIcon, "Failed to download firmware list",
                    "The list of available firmwares for your device could not be retrieved:\n\n" + upgrader.getLastErrorMsg(),
                    { "Close" });
        return;
    }

    deviceName = info.deviceID.toStringPretty();
    currentVersion = info.firmwareVersion;
    latestVersion.initFromStr (list[0]);

    if (! currentVersion.isValid())
    {
        upgrader.launchUpgrade (latestVersion.toString());
        return;
    }

    const auto openChangelog = [] { getWebPage (changelogPath).launchInDefaultBrowser(); };

    if (currentVersion == latestVersion)
    {
        showDialog (Icon::InfoIcon, "Up to date",
                    "Your " + deviceName + " already has the latest firmware.\n\nCurrent firmware version: FW " + currentVersion.toString(),
                    { "See Changelog", "Close" },
                    [openChangelog] (int position)
                    {
                        if (position == 0)
                            openChangelog();
                    });
        return;
    }

    const bool downgrade = currentVersion > latestVersion;
    const auto title = downgrade ? "Different firmware available" : "New firmware available";
    const auto text = downgrade
        ? "The current firmware of your " + deviceName + " is FW " + currentVersion.toString()
              + ". The latest public firmware available is version " + latestVersion.toString()
              + ".\n\nDo you want to DOWNGRADE your device to FW " + latestVersion.toString() + "?"
        : "The current firmware of your " + deviceName + " is FW " + currentVersion.toString()
              + "\n\nNew firmware available: FW " + latestVersion.toString();

    showDialog (Icon::InfoIcon, title, text, { downgrade ? "Downgrade" : "Upgrade", "See Changelog", "Close" },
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

    if (isClickUpload)
        showDialog (icon, success ? "Custom click upload successful" : "Custom click upload failed",
                    success ? "The custom click has been successfully uploaded to your " + deviceName + "."
                            : "The upload of the custom click to your " + deviceName
                                  + " failed, please try again or contact support.\n\nError: " + message,
                    { "Close" });
    else
        showDialog (icon, success ? "Firmware update successful" : "Firmware update failed",
                    success ? "Your " + deviceName + " has been successfully updated to FW " + latestVersion.toString() + "."
                            : "The update of your " + deviceName + " to FW " + latestVersion.toString()
                                  + " failed, please try again or contact support.\n\nError: " + message,
                    { "Close" });
}
