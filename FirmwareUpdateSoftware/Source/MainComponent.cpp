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
    setLookAndFeel (&lookAndFeel);
    addAndMakeVisible (checkForUpdatesButton);
    addAndMakeVisible (closeButton);
    addChildComponent (activityLabel);
    addChildComponent (cancelButton);
    addAndMakeVisible (deviceLine);
    addChildComponent (deviceButton);
    addChildComponent (deviceChooser);
    addAndMakeVisible (versionsButton);
    addAndMakeVisible (historyButton);
    versionsButton.onClick = [this] { showVersions(); };
    historyButton.onClick = [this] { showHistory(); };

    for (auto* label : { &activityLabel, &deviceLine })
    {
        label->setColour (juce::Label::textColourId, juce::Colours::white);
        label->setFont (juce::Font (13.0f));
        label->setMinimumHorizontalScale (1.0f);
        label->setJustificationType (juce::Justification::centredLeft);
    }

    checkForUpdatesButton.onClick = [this] { refreshDeviceAndFW(); };
    cancelButton.onClick = [this] { cancelCheck(); };
    deviceButton.onClick = [this] { refreshDeviceAndFW(); };

    // A check the user cancels ends at its next stop check (within 50 ms of
    // a wait for the device, a second of a fetch); its answer is dropped.
    upgrader.setCheckStop ([this] { return worker.isCurrentJobCancelled(); });

    // The same path as the title bar's close button: quit at once.
    closeButton.onClick = []
    {
        if (auto* app = juce::JUCEApplicationBase::getInstance())
            app->systemRequestedQuit();
    };

    setSize (330, 170);

    // Where the system tells USB arrivals and departures, the devices are
    // listed only after news of one (or of a change in the MIDI ports);
    // elsewhere at every tick.
    usbNewsComes = upgrader.followDeviceChanges ([this]
    {
        devicesMayHaveChanged = true;
        triggerAsyncUpdate();
    });
    startTimer (deviceLookIntervalMs);
}

MainComponent::~MainComponent()
{
    stopTimer();
    // Its jobs use the members declared after it.
    worker.stop();
    upgrader.followDeviceChanges ({});
    cancelPendingUpdate();
    setLookAndFeel (nullptr);
}

void MainComponent::lookAgain()
{
    devicesListed.reset();
    devicesMayHaveChanged = true;
}

void MainComponent::handleAsyncUpdate()
{
    timerCallback();
}

void MainComponent::setFollowsDevices (bool shouldFollow)
{
    followsDevices = shouldFollow;
    deviceLine.setVisible (shouldFollow);
    deviceButton.setVisible (false);
    lookAgain();
}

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
    // The device line's extra lines are below the window's usual area.
    const auto r = getLocalBounds().withTrimmedBottom (lineExtraHeight).reduced (75, 65);
    checkForUpdatesButton.setBounds (r.translated (0, -30));
    closeButton.setBounds (r.translated (0, 30));

    // Above and below the buttons: what a check waits for, and the device.
    auto top = getLocalBounds().removeFromTop (34).reduced (8, 5);
    cancelButton.setBounds (top.removeFromRight (70));
    activityLabel.setBounds (top.withTrimmedRight (4));
    layOutViewButtons (getLocalBounds().removeFromTop (34).reduced (8, 5));
    layOutDeviceLine();
}

void MainComponent::layOutDeviceLine()
{
    auto bottom = getLocalBounds().removeFromBottom (32 + lineExtraHeight).reduced (8, 4);

    if (deviceButton.isVisible())
        deviceButton.setBounds (bottom.removeFromRight (78).removeFromBottom (24).withSizeKeepingCentre (78, 22));

    // Several devices: their list on a row of its own above the line.
    if (deviceChooser.isVisible())
        deviceChooser.setBounds (bottom.removeFromTop (DeviceChooser::rowHeight).withTrimmedBottom (4));

    deviceLine.setBounds (bottom.withTrimmedRight (4));
}

int MainComponent::getDeviceLineExtraHeight() const
{
    // The lines the text takes at the line's width, each as the label draws it.
    const auto width = (float) (getWidth() - 16 - (deviceButton.isVisible() ? 82 : 0) - deviceLine.getBorderSize().getLeftAndRight());
    juce::AttributedString text (deviceLine.getText());
    text.setFont (deviceLine.getFont());
    juce::TextLayout layout;
    layout.createLayout (text, juce::jmax (10.0f, width));
    const auto lineHeight = deviceLine.getFont().getHeight();
    return juce::jmax (0, (int) std::ceil (lineHeight * (float) juce::jmax (1, layout.getNumLines()) - lineHeight) + 2 * (layout.getNumLines() > 1))
           + (deviceChooser.isVisible() ? DeviceChooser::rowHeight : 0);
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
                                const juce::StringArray& buttons, std::function<void (int)> onButton, int returnChooses)
{
    lookAndFeel.setReturnButtonOfNextBox (returnChooses);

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

//==============================================================================
MainComponent::Found MainComponent::queryDevice()
{
    Found found;
    found.info = upgrader.getConnectedDeviceInfo();
    found.error = upgrader.getLastErrorMsg();
    return found;
}

bool MainComponent::queryUsableDevice (Found& found)
{
    found = queryDevice();
    return Halvorin::UserMessages::findProblem (found.info) == Halvorin::UserMessages::Problem::none
           && ! worker.isCurrentJobCancelled();
}

void MainComponent::startCheck (const juce::String& activity, std::function<void()> inBackground, std::function<void()> answer)
{
    // The latest request wins: a file opened during a check replaces it. A
    // look in the background gives way and is made again afterwards.
    cancelCheck();

    if (lookJob != 0)
    {
        worker.cancel (std::exchange (lookJob, 0));
        lookAgain();
    }

    checkForUpdatesButton.setEnabled (false);
    activityLabel.setText (activity, juce::dontSendNotification);
    activityLabel.setVisible (true);
    cancelButton.setVisible (true);
    showViewButtons (false);

    checkJob = worker.post (std::move (inBackground), [this, answer = std::move (answer)]
    {
        endCheck();
        answer();
    });
}

void MainComponent::showActivity (const juce::String& text)
{
    juce::MessageManager::callAsync ([safeThis = juce::Component::SafePointer<MainComponent> (this), text]
    {
        if (safeThis != nullptr && safeThis->checkJob != 0)
            safeThis->activityLabel.setText (text, juce::dontSendNotification);
    });
}

void MainComponent::endCheck()
{
    checkJob = 0;
    activityLabel.setText ({}, juce::dontSendNotification);
    activityLabel.setVisible (false);
    cancelButton.setVisible (false);
    showViewButtons (true);
    checkForUpdatesButton.setEnabled (true);
}

void MainComponent::cancelCheck()
{
    if (checkJob == 0)
        return;

    worker.cancel (checkJob);
    endCheck();
    // The device was left in the middle of a question: asked again.
    lookAgain();
}

bool MainComponent::showProblem (const Found& found)
{
    using Icon = juce::MessageBoxIconType;
    using Messages = Halvorin::UserMessages;

    switch (const auto problem = Messages::findProblem (found.info))
    {
        case Messages::Problem::none:
            return false;

        case Messages::Problem::oldBootloader:
            showDialog (Icon::InfoIcon, Messages::oldBootloader(), { "Bootloader Upgrade Instructions", "Close" },
                        [] (int position)
                        {
                            if (position == 0)
                                getWebPage (bootloaderInstructionsPath).launchInDefaultBrowser();
                        });
            return true;

        case Messages::Problem::communicationFailed:
        case Messages::Problem::noDevice:
        case Messages::Problem::multipleDevices:
        default:
            showDialog (Icon::WarningIcon, Messages::describe (problem, found.error), { "Close" });
            return true;
    }
}

void MainComponent::findUsableDevice (std::function<void (const Halvorin::Upgrader::device_info&)> whenUsable)
{
    auto found = std::make_shared<Found>();

    startCheck (Halvorin::UserMessages::lookingForDevice, [this, found] { *found = queryDevice(); },
                [this, found, whenUsable]
                {
                    if (! showProblem (*found))
                        whenUsable (found->info);
                });
}

void MainComponent::refreshDeviceAndFW()
{
    using Messages = Halvorin::UserMessages;

    if (upgrader.isRunInProgress() || isCheckInProgress())
        return;

    struct Checked
    {
        Found found;
        bool listed = false;
        juce::StringArray list;
        juce::String listError;
    };

    auto checked = std::make_shared<Checked>();

    startCheck (Messages::lookingForDevice, [this, checked]
    {
        if (! queryUsableDevice (checked->found))
            return;

        showActivity (Messages::askingServer);
        // Asked a moment ago in this job: the catalogue without asking it again.
        checked->listed = upgrader.getCatalogueOf (checked->found.info.deviceID, false, false, checked->list);
        checked->listError = upgrader.getLastErrorMsg();
    },
    [this, checked] { showVerdict (checked->found, checked->listed, checked->list, checked->listError); });
}

void MainComponent::showVerdict (const Found& found, bool listed, const juce::StringArray& list, const juce::String& listError)
{
    using Icon = juce::MessageBoxIconType;
    using Messages = Halvorin::UserMessages;
    const auto& info = found.info;

    if (showProblem (found))
        return;

    if (! listed)
    {
        showListFailureAndKeptOffer (info, listError);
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
                        // The run checks itself that the device is still the one offered.
                        safeThis->whenBootloaderCanBeOpened (info, [safeThis, info, offered]
                        {
                            if (safeThis != nullptr)
                                safeThis->launchUpgrade (info, offered);
                        });
                    else if (position == 1)
                        openChangelog();
                },
                // Return never takes a downgrade.
                downgrade ? -1 : 0);
}

void MainComponent::whenBootloaderCanBeOpened (const Halvorin::Upgrader::device_info& device, std::function<void()> launch)
{
    // Judged in a job's answer: a look at the devices may be using the
    // bootloader link right now.
    worker.post ({}, [safeThis = juce::Component::SafePointer<MainComponent> (this), device, launch]
    {
        if (safeThis != nullptr)
            safeThis->judgeBootloaderAccess (device, launch);
    });
}

void MainComponent::judgeBootloaderAccess (const Halvorin::Upgrader::device_info& device, std::function<void()> launch)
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
                            // Through the worker: a look at the devices may be
                            // using the upgrade module right now.
                            if (position == 0 && safeThis != nullptr)
                                safeThis->worker.post ({}, [safeThis, launch]
                                {
                                    if (safeThis != nullptr)
                                        launch();
                                });
                        });
            return;
    }
}

void MainComponent::whenStillTheDeviceAsked (const Halvorin::Upgrader::device_info& asked, std::function<void()> then)
{
    // A second box pressed during a run: that run's window is showing.
    if (upgrader.isRunInProgress() || isCheckInProgress())
        return;

    auto found = std::make_shared<Found>();

    startCheck (Halvorin::UserMessages::lookingForDevice, [this, found] { *found = queryDevice(); },
                [this, found, asked, then]
                {
                    if (upgrader.isRunInProgress() || showProblem (*found))
                        return;

                    if (Halvorin::Upgrader::isSameDevice (asked, found->info))
                        then();
                    else
                        showDialog (juce::MessageBoxIconType::WarningIcon, Halvorin::UserMessages::deviceChanged(), { "Close" });
                });
}

void MainComponent::launchUpgrade (const Halvorin::Upgrader::device_info& device, const Halvorin::FirmwareVersion& target)
{
    // A second box pressed during a run: that run's window is showing.
    if (isCheckInProgress() || ! upgrader.launchUpgradeOf (device, target.toString()))
        return;

    runGoing = true;
    deviceName = device.deviceID.toStringPretty();
    currentVersion = device.firmwareVersion;
    latestVersion = target;
}

void MainComponent::upgradeFinishedCallback (bool success, const juce::String& message, bool isClickUpload)
{
    using Outcome = Halvorin::RunOutcome;
    const auto& outcome = upgrader.getLastRunOutcome();

    // The run's own check found the device gone, or another than the one the
    // box named: nothing was done, as the boxes of a check say.
    if (outcome.code == Outcome::Code::deviceChanged && outcome.written == Outcome::Written::nothing)
        showDialog (juce::MessageBoxIconType::WarningIcon,
                    outcome.deviceAfter == Outcome::DeviceAfter::notSeen ? Halvorin::UserMessages::noDevice() : Halvorin::UserMessages::deviceChanged(),
                    { "Close" });
    // A firmware result also says what the device had before, with the way back.
    else if (isClickUpload)
        showDialog (success ? juce::MessageBoxIconType::InfoIcon : juce::MessageBoxIconType::WarningIcon,
                    Halvorin::UserMessages::clickUploadFinished (success, deviceName, message), { "Close" });
    else
        showFirmwareResult (success, message);

    // The device line tells what the box cannot: how to finish, where the
    // log is, and which slot a click went to.
    runGoing = false;

    // Only a run that left the device half-written (or in its bootloader) has
    // something to finish; after any other, the line follows the device.
    const bool leftToFinish = ! success && (outcome.written == Outcome::Written::part
                                            || outcome.deviceAfter == Outcome::DeviceAfter::inBootloader);
    deviceOfFailedRun = leftToFinish ? deviceName : juce::String();
    clickUploadNote = isClickUpload && clickSlotLaunched > 0 ? Halvorin::UserMessages::clickUploadedTo (clickSlotLaunched, success)
                                                             : juce::String();
    lookAgain();
}

//==============================================================================
namespace
{
    bool sameDevicesListed (const std::vector<Halvorin::FirmwareUpgrader::DeviceSeen>& a,
                            const std::vector<Halvorin::FirmwareUpgrader::DeviceSeen>& b)
    {
        return std::equal (a.begin(), a.end(), b.begin(), b.end(), [] (const auto& x, const auto& y)
        {
            return x.deviceID == y.deviceID && x.inBootloaderMode == y.inBootloaderMode && x.portPath == y.portPath;
        });
    }
}

void MainComponent::timerCallback()
{
    // Only a list is read (no device opened, nothing sent), and only while
    // the module is free: never during a run or a check.
    if (! followsDevices || lookJob != 0 || isCheckInProgress() || runGoing || upgrader.isRunInProgress() || worker.isBusy())
        return;

    if (usbNewsComes && ! devicesMayHaveChanged.exchange (false))
        return;

    auto listed = std::make_shared<std::vector<Halvorin::FirmwareUpgrader::DeviceSeen>>();
    auto ok = std::make_shared<bool> (false);

    lookJob = worker.post ([this, listed, ok] { *ok = ! runGoing && upgrader.listDevicesPresent (*listed); },
                           [this, listed, ok]
                           {
                               lookJob = 0;

                               if (! *ok)
                                   devicesMayHaveChanged = true;   // looked at again at the next tick

                               if (! *ok || (devicesListed.has_value() && sameDevicesListed (*devicesListed, *listed)))
                                   return;

                               devicesListed = *listed;
                               deviceChooser.showDevices (*listed);
                               lookAtArrivedDevice();
                           });
}

void MainComponent::lookAtArrivedDevice()
{
    using Messages = Halvorin::UserMessages;

    struct Looked
    {
        Found found;
        Halvorin::FirmwareVersion newest;
        std::vector<Halvorin::FirmwareUpgrader::DeviceSeen> listedAfter;
        bool listedAfterOk = false;
    };

    auto looked = std::make_shared<Looked>();

    const auto ask = [this] (Looked& looked)
    {
        looked.found = queryDevice();
        const auto& info = looked.found.info;

        if (Messages::findProblem (info) != Messages::Problem::none || ! info.firmwareVersion.isValid())
            return;

        // At most once an hour for each model, whatever comes and goes; a
        // fetch counts from its start, also when a check cancels it.
        const auto model = (int) info.deviceID.getHardwareId();
        const auto now = juce::Time::getMillisecondCounter();
        {
            const std::lock_guard<std::mutex> guard (catalogueLock);
            const auto known = backgroundCatalogues.find (model);

            if (known != backgroundCatalogues.end() && now - known->second.fetchedAtMs < (juce::uint32) backgroundCatalogueLifetimeMs.load())
            {
                looked.newest = known->second.newest;
                return;
            }

            backgroundCatalogues[model] = { now, {} };
        }

        juce::StringArray list;

        if (upgrader.getFWListOfDeviceFound (list))
            looked.newest.initFromStr (list[0]);

        const std::lock_guard<std::mutex> guard (catalogueLock);
        backgroundCatalogues[model].newest = looked.newest;
    };

    lookJob = worker.post ([this, looked, ask]
    {
        if (runGoing)
            return;

        ask (*looked);
        // Listed again: what the device said may be newer than the list.
        looked->listedAfterOk = upgrader.listDevicesPresent (looked->listedAfter);
    },
    [this, looked]
    {
        lookJob = 0;

        if (runGoing)
        {
            lookAgain();
            return;
        }

        // Something came or went while the device was asked: the line may
        // tell a later state than the list, so the next look asks again even
        // if its list is the same as the one before.
        if (! looked->listedAfterOk || ! devicesListed.has_value() || ! sameDevicesListed (*devicesListed, looked->listedAfter)
            || (usbNewsComes && devicesMayHaveChanged))
            lookAgain();

        showDeviceLine (looked->found.info, Messages::findProblem (looked->found.info), looked->newest);
    });
}

void MainComponent::showDeviceLine (const Halvorin::Upgrader::device_info& info, Halvorin::UserMessages::Problem problem,
                                    const Halvorin::FirmwareVersion& newest)
{
    using Messages = Halvorin::UserMessages;
    const bool usable = problem == Messages::Problem::none;
    const bool backOnFirmware = usable && ! info.inBootloaderMode && info.firmwareVersion.isValid();

    if (backOnFirmware)
        deviceOfFailedRun.clear();

    juce::String text, button;

    if (deviceOfFailedRun.isNotEmpty() && (problem == Messages::Problem::noDevice || (usable && info.inBootloaderMode)))
    {
        text = Messages::deviceLineAfterFailedRun (deviceOfFailedRun, usable, Halvorin::HvnFileLogger::getLogFileLocation());
        button = usable ? Messages::updateButton : "";
    }
    else if (usable && ! info.firmwareVersion.isValid())
    {
        text = Messages::deviceLine (info, problem);
        button = Messages::recoverButton;
    }
    else if (usable && newest.isValid() && Messages::judge (info.firmwareVersion, newest) == Messages::Verdict::upgradeAvailable)
    {
        text = Messages::deviceLineWithNewerVersion (info, newest);
        button = Messages::updateButton;
    }
    else
    {
        text = Messages::deviceLine (info, problem);
    }

    if (! usable)
        clickUploadNote.clear();
    else if (clickUploadNote.isNotEmpty() && deviceOfFailedRun.isEmpty())
        text << "; " << clickUploadNote;

    deviceLine.setText (text, juce::dontSendNotification);
    deviceButton.setButtonText (button);
    deviceButton.setVisible (button.isNotEmpty());

    // A longer text makes the window taller (its window follows its content).
    const auto extra = getDeviceLineExtraHeight();

    if (extra != lineExtraHeight)
    {
        const auto height = getHeight() - lineExtraHeight + extra;
        lineExtraHeight = extra;
        setSize (getWidth(), height);
    }

    resized();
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

    // Not from inside the drop: the drag source waits for our answer.
    juce::MessageManager::callAsync ([safeThis = juce::Component::SafePointer<MainComponent> (this), files]
    {
        if (safeThis != nullptr)
            safeThis->openFiles (files);
    });
}

void MainComponent::installFirmwareFile (const juce::File& file)
{
    using Messages = Halvorin::UserMessages;

    struct Checked
    {
        Found found;
        bool prepared = false;
        Halvorin::FirmwareVersion inFile;
        juce::String refusal;
    };

    auto checked = std::make_shared<Checked>();

    startCheck (Messages::lookingForDevice, [this, checked, file]
    {
        if (! queryUsableDevice (checked->found))
            return;

        checked->prepared = upgrader.prepareInstallOfFirmwareFile (file, {}, checked->inFile);
        checked->refusal = upgrader.getLastErrorMsg();
    },
    [this, checked, file]
    {
        if (showProblem (checked->found))
            return;

        if (! checked->prepared)
        {
            showDialog (juce::MessageBoxIconType::WarningIcon, Messages::firmwareFileRefused (checked->refusal), { "Close" });
            return;
        }

        const auto& info = checked->found.info;
        const auto inFile = checked->inFile;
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
                    },
                    // Return never takes a downgrade.
                    verdict == Messages::Verdict::downgradeAvailable ? -1 : 0);
    });
}

void MainComponent::installAskedFile (const juce::File& file, const Halvorin::Upgrader::device_info& info,
                                      const Halvorin::FirmwareVersion& inFile, const juce::String& name)
{
    if (refuseWhileRunning (file))
        return;

    whenStillTheDeviceAsked (info, [this, file, info, inFile, name]
    {
        // Checked again: another file or check may have come in meanwhile,
        // and the file may have changed on disk. Read here, in the answer,
        // so that nothing else uses the module between the check and the launch.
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
            runGoing = true;
            deviceName = name;
            currentVersion = info.firmwareVersion;
            latestVersion = inFile;
        }
    });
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

    findUsableDevice ([this, file, slot, shownClick] (const Halvorin::Upgrader::device_info& info)
    {
        whenBootloaderCanBeOpened (info, [safeThis = juce::Component::SafePointer<MainComponent> (this), file, slot, shownClick, info]
        {
            if (safeThis != nullptr && ! safeThis->refuseWhileRunning (file))
                safeThis->startClickUpload (file, slot, shownClick, info);
        });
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
    {
        runGoing = true;
        clickSlotLaunched = slot;
        deviceName = info.deviceID.toStringPretty();
    }
}
