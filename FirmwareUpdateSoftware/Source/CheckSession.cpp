#include "CheckSession.h"

#include "DeviceLineFollower.h"

CheckSession::CheckSession (Halvorin::Upgrader& upgraderToUse, DeviceWorker& workerToUse, GuardedKeysLookAndFeel& lookAndFeelToUse,
                            juce::Component& owner, DeviceLineFollower& line,
                            std::function<void (const juce::String&)> showActivity)
    : upgrader (upgraderToUse), worker (workerToUse), lookAndFeel (lookAndFeelToUse), boxOwner (owner), deviceLine (line),
      showActivityInWindow (std::move (showActivity))
{
    // Made here, on the message thread: the worker's jobs take references
    // to it later.
    juce::WeakReference<CheckSession> { this };
}

juce::URL CheckSession::getWebPage (const juce::String& path)
{
    juce::String site (HALVORIN_WEBSITE_URL);

    while (site.endsWithChar ('/'))
        site = site.dropLastCharacters (1);

    return juce::URL (site + path);
}

int CheckSession::getButtonPosition (int reportedResult, int numButtons)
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

void CheckSession::showDialog (juce::MessageBoxIconType icon, const Halvorin::UserMessages::Message& message,
                               const juce::StringArray& buttons, std::function<void (int)> onButton, int returnChooses)
{
    lookAndFeel.setReturnButtonOfNextBox (returnChooses);

    // Owned by the window: a box without an owner is not modal to it on
    // every system, and a second click could stack a second offer.
    auto options = juce::MessageBoxOptions().withIconType (icon).withTitle (message.title).withMessage (message.text)
                                           .withAssociatedComponent (&boxOwner);

    for (const auto& button : buttons)
        options = options.withButton (button);

    juce::NativeMessageBox::showAsync (options, [onButton, numButtons = buttons.size()] (int result)
    {
        if (onButton)
            onButton (getButtonPosition (result, numButtons));
    });
}

//==============================================================================
CheckSession::Found CheckSession::queryDevice()
{
    Found found;
    found.info = upgrader.getConnectedDeviceInfo();
    found.error = upgrader.getLastErrorMsg();
    return found;
}

bool CheckSession::queryUsableDevice (Found& found)
{
    found = queryDevice();
    return Halvorin::UserMessages::findProblem (found.info) == Halvorin::UserMessages::Problem::none
           && ! worker.isCurrentJobCancelled();
}

void CheckSession::startCheck (const juce::String& activity, std::function<void()> inBackground, std::function<void()> answer)
{
    // The latest request wins: a file opened during a check replaces it. A
    // look in the background gives way and is made again afterwards.
    cancelCheck();
    deviceLine.giveWay();
    showActivityInWindow (activity);

    checkJob = worker.post (std::move (inBackground), [this, answer = std::move (answer)]
    {
        endCheck();
        answer();
    });
}

void CheckSession::showActivity (const juce::String& text)
{
    juce::MessageManager::callAsync ([weakThis = juce::WeakReference<CheckSession> (this), text]
    {
        if (weakThis != nullptr && weakThis->checkJob != 0)
            weakThis->showActivityInWindow (text);
    });
}

void CheckSession::endCheck()
{
    checkJob = 0;
    showActivityInWindow ({});
}

void CheckSession::cancelCheck()
{
    if (checkJob == 0)
        return;

    worker.cancel (checkJob);
    endCheck();
    // The device was left in the middle of a question: asked again.
    deviceLine.lookAgain();
}

bool CheckSession::showProblem (const Found& found)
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

void CheckSession::findUsableDevice (std::function<void (const Halvorin::Upgrader::device_info&)> whenUsable)
{
    auto found = std::make_shared<Found>();

    startCheck (Halvorin::UserMessages::lookingForDevice, [this, found] { *found = queryDevice(); },
                [this, found, whenUsable]
                {
                    if (! showProblem (*found))
                        whenUsable (found->info);
                });
}

void CheckSession::whenBootloaderCanBeOpened (const Halvorin::Upgrader::device_info& device, std::function<void()> launch)
{
    // Judged in a job's answer: a look at the devices may be using the
    // bootloader link right now.
    worker.post ({}, [weakThis = juce::WeakReference<CheckSession> (this), device, launch]
    {
        if (weakThis != nullptr)
            weakThis->judgeBootloaderAccess (device, launch);
    });
}

void CheckSession::judgeBootloaderAccess (const Halvorin::Upgrader::device_info& device, std::function<void()> launch)
{
    using Expectation = Halvorin::BootloaderAccess;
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
                        [weakThis = juce::WeakReference<CheckSession> (this), launch] (int position)
                        {
                            // Through the worker: a look at the devices may be
                            // using the upgrade module right now.
                            if (position == 0 && weakThis != nullptr)
                                weakThis->worker.post ({}, [weakThis, launch]
                                {
                                    if (weakThis != nullptr)
                                        launch();
                                });
                        });
            return;
    }
}
