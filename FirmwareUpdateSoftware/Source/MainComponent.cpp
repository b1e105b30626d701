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

    // Where a dragged file would go.
    if (fileDragIsOver)
    {
        g.setColour (juce::Colours::lightskyblue);
        g.drawRect (getLocalBounds(), 3);
    }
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
    // Owned by the window: a box without an owner is not modal to it on
    // every system, and a second click could stack a second offer.
    auto options = juce::MessageBoxOptions().withIconType (icon).withTitle (message.title).withMessage (message.text)
                                           .withAssociatedComponent (this);

    for (const auto& button : buttons)
        options = options.withButton (button);

    juce::NativeMessageBox::showAsync (options, [onButton, numButtons = buttons.size()] (int result)
    {
        if (onButton)
            onButton (getButtonPosition (result, numButtons));
    });
}

bool MainComponent::findUsableDevice (Halvorin::Upgrader::device_info& info)
{
    using Icon = juce::MessageBoxIconType;
    using Messages = Halvorin::UserMessages;
    info = upgrader.getConnectedDeviceInfo();

    switch (const auto problem = Messages::findProblem (info))
    {
        case Messages::Problem::none:
            return true;

        case Messages::Problem::oldBootloader:
            showDialog (Icon::InfoIcon, Messages::oldBootloader(), { "Bootloader Upgrade Instructions", "Close" },
                        [] (int position)
                        {
                            if (position == 0)
                                getWebPage (bootloaderInstructionsPath).launchInDefaultBrowser();
                        });
            return false;

        case Messages::Problem::communicationFailed:
        case Messages::Problem::noDevice:
        case Messages::Problem::multipleDevices:
        default:
            showDialog (Icon::WarningIcon, Messages::describe (problem, upgrader.getLastErrorMsg()), { "Close" });
            return false;
    }
}

void MainComponent::refreshDeviceAndFW()
{
    using Icon = juce::MessageBoxIconType;
    using Messages = Halvorin::UserMessages;
    Halvorin::Upgrader::device_info info;

    if (upgrader.isRunInProgress() || ! findUsableDevice (info))
        return;

    juce::StringArray list;

    if (! upgrader.getFWListOfConnectedDevice (list, false, false))
    {
        showListFailureAndKeptOffer (info);
        return;
    }

    deviceName = info.deviceID.toStringPretty();
    currentVersion = info.firmwareVersion;
    latestVersion.initFromStr (list[0]);
    const auto verdict = Messages::judge (currentVersion, latestVersion);
    // The boxes below launch what they showed, whatever a later check or
    // file question leaves in the members meanwhile.
    const auto offered = latestVersion;

    if (verdict == Messages::Verdict::noValidFirmware)
    {
        whenBootloaderCanBeOpened (info, [this, info, offered] { launchUpgrade (info, offered); });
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
                [safeThis = juce::Component::SafePointer<MainComponent> (this), openChangelog, info, offered] (int position)
                {
                    // The box's own device and target: another check or file
                    // may have come and gone while it was open.
                    if (position == 0 && safeThis != nullptr && ! safeThis->upgrader.isRunInProgress())
                        safeThis->whenBootloaderCanBeOpened (info, [safeThis, info, offered]
                        {
                            if (safeThis != nullptr && safeThis->isStillTheDeviceAsked (info))
                                safeThis->launchUpgrade (info, offered);
                        });
                    else if (position == 1)
                        openChangelog();
                });
}

void MainComponent::whenBootloaderCanBeOpened (const Halvorin::Upgrader::device_info& device, std::function<void()> launch)
{
    using Expectation = Halvorin::UsbAccess::Expectation;
    using Messages = Halvorin::UserMessages;

    switch (upgrader.expectBootloaderAccess (device))
    {
        case Expectation::granted:
            launch();
            return;

        case Expectation::refused:
            showDialog (juce::MessageBoxIconType::WarningIcon, Messages::usbAccessDenied(), { "Close" });
            return;

        case Expectation::unknown:
        default:
            showDialog (juce::MessageBoxIconType::WarningIcon, Messages::usbAccessUnknown (device.deviceID.toStringPretty()),
                        { "Continue", "Cancel" },
                        [safeThis = juce::Component::SafePointer<MainComponent> (this), launch] (int position)
                        {
                            if (position == 0 && safeThis != nullptr)
                                launch();
                        });
            return;
    }
}

bool MainComponent::isStillTheDeviceAsked (const Halvorin::Upgrader::device_info& asked)
{
    // A second box pressed during a run: that run's window is showing.
    if (upgrader.isRunInProgress())
        return false;

    Halvorin::Upgrader::device_info now;

    if (! findUsableDevice (now))
        return false;

    if (Halvorin::Upgrader::isSameDevice (asked, now))
        return true;

    showDialog (juce::MessageBoxIconType::WarningIcon, Halvorin::UserMessages::deviceChanged(), { "Close" });
    return false;
}

void MainComponent::launchUpgrade (const Halvorin::Upgrader::device_info& device, const Halvorin::FirmwareVersion& target)
{
    if (! upgrader.launchUpgrade (target.toString()))
        return;

    deviceName = device.deviceID.toStringPretty();
    currentVersion = device.firmwareVersion;
    latestVersion = target;
}

void MainComponent::upgradeFinishedCallback (bool success, const juce::String& message, bool isClickUpload)
{
    if (! isClickUpload)
    {
        showFirmwareResult (success, message);
        return;
    }

    const auto icon = success ? juce::MessageBoxIconType::InfoIcon : juce::MessageBoxIconType::WarningIcon;
    showDialog (icon, Halvorin::UserMessages::clickUploadFinished (success, deviceName, message), { "Close" });
}

//==============================================================================
bool MainComponent::isAudioFile (const juce::File& file)
{
    // The formats the click processor reads; a sound whose name says nothing
    // (a descriptor's, /proc/self/fd/N, or a name without extension) by what
    // it holds. Neither reads a named pipe or a device.
    Halvorin::AudioClickProcessor reader;
    Halvorin::AudioClickProcessor::SourceFacts facts;
    return file.hasFileExtension ("wav;wave;bwf;aif;aiff;aifc;flac;ogg;oga") || reader.describeFile (file, facts);
}

void MainComponent::openFiles (const juce::StringArray& paths)
{
    if (paths.isEmpty())
        return;

    for (int i = 1; i < paths.size(); ++i)
        Halvorin::HvnFileLogger::log (*this, "One file is opened at a time; not opened: " + paths[i]);

    if (auto* window = getTopLevelComponent())
        window->toFront (true);

    openFile (juce::File (paths[0]));
}

void MainComponent::openFilesFrom (OpenFileChannel* channel, const juce::StringArray& commandLineFiles)
{
    if (channel != nullptr)
        channel->startReceiving ([safeThis = juce::Component::SafePointer<MainComponent> (this)] (const juce::StringArray& paths)
        {
            if (safeThis != nullptr)
                safeThis->openFiles (paths);
        });

    openFiles (commandLineFiles);
}

void MainComponent::openFile (const juce::File& file)
{
    if (refuseWhileRunning (file))
        return;

    if (isAudioFile (file))
        openCustomClick (file);
    else
        installFirmwareFile (file);
}

bool MainComponent::refuseWhileRunning (const juce::File& file)
{
    if (! upgrader.isRunInProgress())
        return false;

    showDialog (juce::MessageBoxIconType::WarningIcon, Halvorin::UserMessages::busyWithARun (file.getFileName()), { "Close" });
    return true;
}

bool MainComponent::isInterestedInFileDrag (const juce::StringArray& files)
{
    return ! files.isEmpty();
}

void MainComponent::fileDragEnter (const juce::StringArray&, int, int)
{
    fileDragIsOver = true;
    repaint();
}

void MainComponent::fileDragExit (const juce::StringArray&)
{
    fileDragIsOver = false;
    repaint();
}

void MainComponent::filesDropped (const juce::StringArray& files, int, int)
{
    fileDragIsOver = false;
    repaint();

    // Not from inside the drop: the drag source waits for our answer, and
    // the device check below blocks for as long as the device takes.
    juce::MessageManager::callAsync ([safeThis = juce::Component::SafePointer<MainComponent> (this), files]
    {
        if (safeThis != nullptr)
            safeThis->openFiles (files);
    });
}

void MainComponent::installFirmwareFile (const juce::File& file)
{
    using Messages = Halvorin::UserMessages;
    Halvorin::Upgrader::device_info info;

    if (! findUsableDevice (info))
        return;

    Halvorin::FirmwareVersion inFile;

    if (! upgrader.prepareInstallOfFirmwareFile (file, {}, inFile))
    {
        showDialog (juce::MessageBoxIconType::WarningIcon, Messages::firmwareFileRefused (upgrader.getLastErrorMsg()), { "Close" });
        return;
    }

    const auto verdict = Messages::judge (info.firmwareVersion, inFile);
    const auto name = info.deviceID.toStringPretty();

    showDialog (juce::MessageBoxIconType::InfoIcon,
                Messages::installFileQuestion (verdict, name, info.firmwareVersion, inFile, file.getFileName()),
                { Messages::installFileAction (verdict), "Cancel" },
                [safeThis = juce::Component::SafePointer<MainComponent> (this), file, info, inFile, name] (int position)
                {
                    if (position == 0 && safeThis != nullptr && ! safeThis->refuseWhileRunning (file))
                        safeThis->whenBootloaderCanBeOpened (info, [safeThis, file, info, inFile, name]
                        {
                            if (safeThis != nullptr)
                                safeThis->installAskedFile (file, info, inFile, name);
                        });
                });
}

void MainComponent::installAskedFile (const juce::File& file, const Halvorin::Upgrader::device_info& info,
                                      const Halvorin::FirmwareVersion& inFile, const juce::String& name)
{
    if (refuseWhileRunning (file) || ! isStillTheDeviceAsked (info))
        return;

    // Checked again: another file or check may have come in meanwhile, and
    // the file may have changed on disk.
    Halvorin::FirmwareVersion again;

    if (! upgrader.prepareInstallOfFirmwareFile (file, {}, again) || ! (again == inFile))
    {
        const auto reason = again.isValid() && ! (again == inFile)
                                ? "The firmware file '" + Halvorin::OutsideText::shown (file.getFullPathName()) + "' changed after it was opened: please open it again"
                                : upgrader.getLastErrorMsg();
        showDialog (juce::MessageBoxIconType::WarningIcon, Halvorin::UserMessages::firmwareFileRefused (reason), { "Close" });
        return;
    }

    if (upgrader.launchInstallOfFirmwareFile())
    {
        deviceName = name;
        currentVersion = info.firmwareVersion;
        latestVersion = inFile;
    }
}

void MainComponent::openCustomClick (const juce::File& file)
{
    Halvorin::AudioClickProcessor reader;
    Halvorin::AudioClickProcessor::SourceFacts facts;

    if (! reader.describeFile (file, facts))
    {
        showDialog (juce::MessageBoxIconType::WarningIcon, Halvorin::UserMessages::audioFileRefused (reader.getLastErrorMsg()), { "Close" });
        return;
    }

    const auto close = [safeThis = juce::Component::SafePointer<MainComponent> (this), opened = ++clickWindowsOpened]
    {
        // Later: this is called from inside the window.
        juce::MessageManager::callAsync ([safeThis, opened]
        {
            if (safeThis != nullptr && safeThis->clickWindowsOpened == opened)
                safeThis->clickWindow = nullptr;
        });
    };

    clickWindow = nullptr;
    clickWindow = std::make_unique<CustomClickWindow> (new CustomClickComponent (file, facts,
                                                                                 [this] (const juce::File& f, int slot, const std::vector<juce::int16>& shownClick)
                                                                                 { uploadCustomClick (f, slot, shownClick); },
                                                                                 close),
                                                       close);
}

void MainComponent::uploadCustomClick (const juce::File& file, int slot, const std::vector<juce::int16>& shownClick)
{
    if (refuseWhileRunning (file))
        return;

    Halvorin::Upgrader::device_info info;

    if (! findUsableDevice (info))
        return;

    whenBootloaderCanBeOpened (info, [safeThis = juce::Component::SafePointer<MainComponent> (this), file, slot, shownClick, info]
    {
        if (safeThis != nullptr && ! safeThis->refuseWhileRunning (file))
            safeThis->startClickUpload (file, slot, shownClick, info);
    });
}

void MainComponent::startClickUpload (const juce::File& file, int slot, const std::vector<juce::int16>& shownClick,
                                      const Halvorin::Upgrader::device_info& info)
{
    if (! upgrader.prepareUploadOfConvertedClick (shownClick, file))
    {
        showDialog (juce::MessageBoxIconType::WarningIcon, Halvorin::UserMessages::audioFileRefused (upgrader.getLastErrorMsg()), { "Close" });
        return;
    }

    if (upgrader.uploadCustomClick (Halvorin::CustomAudioClick ((Halvorin::CustomAudioClick::click_id) slot)))
        deviceName = info.deviceID.toStringPretty();
}
