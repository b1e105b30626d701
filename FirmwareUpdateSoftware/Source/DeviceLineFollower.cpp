#include "DeviceLineFollower.h"

DeviceLineFollower::DeviceLineFollower (Halvorin::Upgrader& upgraderToUse, DeviceWorker& workerToUse,
                                        std::function<bool()> isCheckInProgress, std::function<void()> onButton)
    : upgrader (upgraderToUse), worker (workerToUse), checkInProgress (std::move (isCheckInProgress))
{
    addAndMakeVisible (line);
    addChildComponent (button);
    addChildComponent (chooser);
    line.setColour (juce::Label::textColourId, juce::Colours::white);
    line.setFont (juce::Font (13.0f));
    line.setMinimumHorizontalScale (1.0f);
    line.setJustificationType (juce::Justification::centredLeft);
    button.onClick = std::move (onButton);
    button.setMouseClickGrabsKeyboardFocus (false);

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

DeviceLineFollower::~DeviceLineFollower()
{
    stopTimer();
    upgrader.followDeviceChanges ({});
    cancelPendingUpdate();
}

void DeviceLineFollower::lookAgain()
{
    devicesListed.reset();
    devicesMayHaveChanged = true;
}

void DeviceLineFollower::giveWay()
{
    if (lookJob != 0)
    {
        worker.cancel (std::exchange (lookJob, 0));
        lookAgain();
    }
}

void DeviceLineFollower::runEnded (const juce::String& deviceLeftToFinish, const juce::String& clickNote)
{
    runGoing = false;
    deviceOfFailedRun = deviceLeftToFinish;
    clickUploadNote = clickNote;
    lookAgain();
}

void DeviceLineFollower::tell (const Halvorin::Upgrader::device_info& info, const Halvorin::FirmwareVersion& newest)
{
    if (followsDevices)
        show (info, Halvorin::UserMessages::findProblem (info), newest);
}

void DeviceLineFollower::handleAsyncUpdate()
{
    timerCallback();
}

void DeviceLineFollower::setFollowsDevices (bool shouldFollow)
{
    followsDevices = shouldFollow;
    line.setVisible (shouldFollow);
    button.setVisible (false);
    lookAgain();
}

void DeviceLineFollower::resized()
{
    auto bottom = getLocalBounds().reduced (8, 4);

    // Several devices: their list on a row of its own above the line.
    if (chooser.isVisible())
        chooser.setBounds (bottom.removeFromTop (DeviceChooser::rowHeight).withTrimmedBottom (4));

    if (button.isVisible())
        button.setBounds (bottom.removeFromRight (78).removeFromBottom (24).withSizeKeepingCentre (78, 22));

    line.setBounds (bottom.withTrimmedRight (4));
}

int DeviceLineFollower::measureExtraHeight (int width) const
{
    // The lines the text takes at the line's width, each as the label draws it.
    const auto textWidth = (float) (width - 16 - (button.isVisible() ? 82 : 0) - line.getBorderSize().getLeftAndRight());
    juce::AttributedString text (line.getText());
    text.setFont (line.getFont());
    juce::TextLayout layout;
    layout.createLayout (text, juce::jmax (10.0f, textWidth));
    const auto lineHeight = line.getFont().getHeight();
    return juce::jmax (0, (int) std::ceil (lineHeight * (float) juce::jmax (1, layout.getNumLines()) - lineHeight) + 2 * (layout.getNumLines() > 1))
           + (chooser.isVisible() ? DeviceChooser::rowHeight : 0);
}

void DeviceLineFollower::concernOnly (const Halvorin::UsbPortPath& socket)
{
    // Through the worker, after what it is doing with the upgrade module; a
    // run keeps to its own device (the chooser cannot be reached during one).
    worker.post ([&upgrader = upgrader, socket]
    {
        if (! upgrader.isRunInProgress())
            upgrader.restrictToDevice (socket);
    },
    [this] { lookAgain(); });
}

//==============================================================================
namespace
{
    bool sameDevicesListed (const std::vector<Halvorin::DeviceSeen>& a,
                            const std::vector<Halvorin::DeviceSeen>& b)
    {
        return std::equal (a.begin(), a.end(), b.begin(), b.end(), [] (const auto& x, const auto& y)
        {
            return x.deviceID == y.deviceID && x.inBootloaderMode == y.inBootloaderMode && x.portPath == y.portPath;
        });
    }
}

void DeviceLineFollower::timerCallback()
{
    // Only a list is read (no device opened, nothing sent), and only while
    // the module is free: never during a run or a check.
    if (! followsDevices || lookJob != 0 || checkInProgress() || runGoing || upgrader.isRunInProgress() || worker.isBusy())
        return;

    // After news the device is asked even when the list looks the same: a
    // device re-plugged between two ticks may hold another firmware, or be
    // another model at the same socket.
    const bool news = usbNewsComes && devicesMayHaveChanged.exchange (false);

    if (usbNewsComes && ! news)
        return;

    auto listed = std::make_shared<std::vector<Halvorin::DeviceSeen>>();
    auto ok = std::make_shared<bool> (false);

    lookJob = worker.post ([this, listed, ok] { *ok = ! runGoing && upgrader.listDevicesPresent (*listed); },
                           [this, listed, ok, news]
                           {
                               lookJob = 0;

                               if (! *ok)
                                   devicesMayHaveChanged = true;   // looked at again at the next tick

                               if (! *ok || (! news && devicesListed.has_value() && sameDevicesListed (*devicesListed, *listed)))
                                   return;

                               devicesListed = *listed;
                               chooser.showDevices (*listed);
                               lookAtArrivedDevice();
                           });
}

void DeviceLineFollower::lookAtArrivedDevice()
{
    using Messages = Halvorin::UserMessages;

    struct Looked
    {
        Halvorin::Upgrader::device_info info;
        Halvorin::FirmwareVersion newest;
        std::vector<Halvorin::DeviceSeen> listedAfter;
        bool listedAfterOk = false;
    };

    auto looked = std::make_shared<Looked>();

    const auto ask = [this] (Looked& looked)
    {
        looked.info = upgrader.getConnectedDeviceInfo();
        const auto& info = looked.info;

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

        show (looked->info, Messages::findProblem (looked->info), looked->newest);
    });
}

void DeviceLineFollower::show (const Halvorin::Upgrader::device_info& info, Halvorin::UserMessages::Problem problem,
                               const Halvorin::FirmwareVersion& newest)
{
    using Messages = Halvorin::UserMessages;
    const bool usable = problem == Messages::Problem::none;
    const bool backOnFirmware = usable && ! info.inBootloaderMode && info.firmwareVersion.isValid();

    if (backOnFirmware)
        deviceOfFailedRun.clear();

    juce::String text, buttonText;

    if (deviceOfFailedRun.isNotEmpty() && (problem == Messages::Problem::noDevice || (usable && info.inBootloaderMode)))
    {
        text = Messages::deviceLineAfterFailedRun (deviceOfFailedRun, usable, Halvorin::HvnFileLogger::getLogFileLocation());
        buttonText = usable ? Messages::updateButton : "";
    }
    else if (usable && ! info.firmwareVersion.isValid())
    {
        text = Messages::deviceLine (info, problem);
        buttonText = Messages::recoverButton;
    }
    else if (usable && newest.isValid() && Messages::judge (info.firmwareVersion, newest) == Messages::Verdict::upgradeAvailable)
    {
        text = Messages::deviceLineWithNewerVersion (info, newest);
        buttonText = Messages::updateButton;
    }
    else
    {
        text = Messages::deviceLine (info, problem);
    }

    if (! usable)
        clickUploadNote.clear();
    else if (clickUploadNote.isNotEmpty() && deviceOfFailedRun.isEmpty())
        text << "; " << clickUploadNote;

    line.setText (text, juce::dontSendNotification);
    button.setButtonText (buttonText);
    button.setVisible (buttonText.isNotEmpty());

    // A longer text makes the window taller (its window follows its content).
    const auto extra = measureExtraHeight (getWidth());

    if (extra != lineExtraHeight)
    {
        lineExtraHeight = extra;

        if (onExtraHeightChanged)
            onExtraHeightChanged();
    }

    resized();
}
