#pragma once

#include "CheckSession.h"
#include "LaunchedRun.h"

#include <optional>

/** The update check as the user sees it: from "Check for updates..." to the
    box of its verdict, the launch of what that box offered, and the result
    box of the run launched (by any path: a check, a file, a click, the way
    back), with what the run left for the device line to tell. When the
    server cannot be reached, the image this computer kept is offered. */
class UpdateDialogFlow
{
public:
    UpdateDialogFlow (Halvorin::Upgrader& upgrader, CheckSession& session, DeviceLineFollower& deviceLine);

    /** The update check, from the device query to the dialog that ends it;
        the device and the server are asked on the worker thread while the
        window says what it waits for and offers Cancel. */
    void refreshDeviceAndFW();

    /** The firmware `target` from the server on `device`. */
    void launchUpgrade (const Halvorin::Upgrader::device_info& device, const Halvorin::FirmwareVersion& target);
    /** No run going and no check waiting: a box pressed now may prepare
        and launch what it offered (a second box pressed during a run: that
        run's window is showing). */
    bool mayLaunchNow() const;
    /** The image prepared (a file, a kept one), which holds `inImage`, on
        `device`, without asking it again: the run checks once that it is
        still that device. Called in a job's answer, never beside a look on the worker. */
    void launchPreparedImage (const Halvorin::Upgrader::device_info& device, const Halvorin::FirmwareVersion& inImage);
    /** The click prepared into `slot` of `device`. */
    void launchClickUpload (const Halvorin::Upgrader::device_info& device, int slot);

    /** Called when the user has closed a run's result box. */
    std::function<void()> onResultBoxClosed;

    /** Told of each run launched, as it starts. */
    std::function<void (const LaunchedRun&)> onRunLaunched;

    /** A version chosen in the "Versions" window (UpdateDialogFlow_Versions.cpp):
        the question every install asks (a downgrade and a reinstall named
        so), then the run, from the kept image or from the server. */
    void offerVersion (const Halvorin::Upgrader::device_info& device, const Halvorin::FirmwareVersion& version, bool fromKeptImage);

    /** Puts back the version the device had before its last update (the
        record tells): the kept image, or else the server's. */
    void goBackToEarlierVersion();

    /** The upgrade module's report of the end of the run launched. */
    void runFinished (bool success, const juce::String& message);

    /** With a run going: asks it to stop at its next safe point, and calls
        `afterRun` instead of its result box once it has ended (its record
        entry written). False, and nothing done, when no run is going. */
    bool stopRunAndThen (std::function<void()> afterRun);

    /** The result box of `run`, and what the device line tells after it. */
    void showRunResult (const LaunchedRun& run, bool success, const juce::String& message);

private:
    /** The check's answer: a problem, the catalogue's failure, or the verdict's box. */
    void showVerdict (const CheckSession::Found& found, bool listed, const juce::StringArray& list, const juce::String& listError);

    /** A launch the module took becomes the run the result box tells of. */
    void launched (LaunchedRun run);

    /** A catalogue that could not be read: said as before, then the image
        kept for the device, offered with the line saying it is a kept one. */
    void showListFailureAndKeptOffer (const Halvorin::Upgrader::device_info& info, const juce::String& listError);
    /** The offer's answer: the device asked again, the kept image checked
        again, then installed. */
    void installKeptImage (const Halvorin::Upgrader::device_info& asked, const Halvorin::FirmwareVersion& version);
    /** A firmware run's result box: what the device had before the run and,
        after a success, the button that puts that version back. */
    void showFirmwareResult (const LaunchedRun& run, bool success, const juce::String& message, std::function<void()> closed);

    Halvorin::Upgrader& upgrader;
    CheckSession& session;
    DeviceLineFollower& deviceLine;

    /** The run launched and not yet reported. */
    std::optional<LaunchedRun> running;
    /** What follows the run's end instead of its box (empty: the box). */
    std::function<void()> afterStoppedRun;

    JUCE_DECLARE_WEAK_REFERENCEABLE (UpdateDialogFlow)
    JUCE_DECLARE_NON_COPYABLE (UpdateDialogFlow)
};
