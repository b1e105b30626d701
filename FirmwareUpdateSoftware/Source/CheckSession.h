#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <halvorin_upgrade/halvorin_upgrade.h>

#include "DeviceWorker.h"
#include "GuardedKeysLookAndFeel.h"

class DeviceLineFollower;

/** The window's questions to its device, shared by the update check, the
    files opened and the click upload: a job on the worker with what it waits
    for shown and Cancel offered, the boxes that end it, and the checks made
    again before a run is launched. One check at a time: the latest wins. */
class CheckSession
{
public:
    /** `showActivity` tells the window what a check waits for (empty: no check). */
    CheckSession (Halvorin::Upgrader& upgrader, DeviceWorker& worker, GuardedKeysLookAndFeel& lookAndFeel,
                  juce::Component& boxOwner, DeviceLineFollower& deviceLine,
                  std::function<void (const juce::String& activity)> showActivity);

    /** What a device query found, and its error text. */
    struct Found
    {
        Halvorin::Upgrader::device_info info;
        juce::String error;
    };

    /** The device query, on the worker. */
    Found queryDevice();
    /** queryDevice(): true with a device that can be updated, while the job goes on. */
    bool queryUsableDevice (Found& found);

    /** Runs `inBackground` on the worker with `activity` shown and Cancel
        offered, then `answer` unless the check was cancelled. */
    void startCheck (const juce::String& activity, std::function<void()> inBackground, std::function<void()> answer);
    /** From the check's job: what it waits for now. */
    void showActivity (const juce::String& text);

    /** Ends the check in progress at once: no box follows from it. */
    void cancelCheck();

    /** A check (or a file's device check) is waiting for the device or the server. */
    bool isCheckInProgress() const      { return checkJob != 0; }

    /** `returnChooses`: the button a fresh press of Return takes (-1: none);
        a box that writes to a device takes no key that began before it. */
    void showDialog (juce::MessageBoxIconType icon, const Halvorin::UserMessages::Message& message,
                     const juce::StringArray& buttons, std::function<void (int position)> onButton = {},
                     int returnChooses = 0);

    /** The dialog of a problem that stops a check: true when one was shown. */
    bool showProblem (const Found& found);

    /** The device query, then `whenUsable` with a device that can be updated. */
    void findUsableDevice (std::function<void (const Halvorin::Upgrader::device_info&)> whenUsable);

    /** Before a device in normal mode is sent into its bootloader: a refusal
        the system is known to give stops here with its fix; where it cannot
        be known, the user decides. A device in its bootloader goes on at once. */
    void whenBootloaderCanBeOpened (const Halvorin::Upgrader::device_info& device, std::function<void()> launch);

    /** A page of the maker's web site. */
    static juce::URL getWebPage (const juce::String& path);

    /** The 0-based position of the pressed button among `numButtons`, from
        what the framework's asynchronous message box reports. */
    static int getButtonPosition (int reportedResult, int numButtons);

    static constexpr const char* bootloaderInstructionsPath = "/pages/upgrade-the-cadentor-bootloader";
    static constexpr const char* changelogPath = "/pages/zinda-firmware-changelog";

private:
    void endCheck();
    void judgeBootloaderAccess (const Halvorin::Upgrader::device_info& device, std::function<void()> launch);

    Halvorin::Upgrader& upgrader;
    DeviceWorker& worker;
    GuardedKeysLookAndFeel& lookAndFeel;
    juce::Component& boxOwner;
    DeviceLineFollower& deviceLine;
    const std::function<void (const juce::String&)> showActivityInWindow;

    int checkJob = 0;   // the worker's job of the check in progress, 0: none

    JUCE_DECLARE_WEAK_REFERENCEABLE (CheckSession)
    JUCE_DECLARE_NON_COPYABLE (CheckSession)
};
