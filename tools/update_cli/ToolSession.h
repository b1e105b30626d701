#pragma once

#include "StopSignals.h"
#include "TerminalProgress.h"
#include "ToolReport.h"

namespace Halvorin
{

/** What every command of halvorin-update works with: its command line, the
    engine, the report and the progress line; and the steps they share on
    the way to a run (the refusals, the catalogue, the question) and the
    wait for a run. Call on the message thread. */
class ToolSession
{
public:
    /** On this MIDI link (the engine's to delete; null: the system's MIDI
        ports), this firmware server and this progress line. */
    ToolSession (const UpdateCommandLine& commandLine, ToolReport& report, TerminalProgress& progress,
                 MIDISysExComm* midiLink, const juce::String& serverRootAddress);

    const UpdateCommandLine& commandLine;
    ToolReport& report;
    TerminalProgress& progress;
    Upgrader upgrader;

    /** The MIDI link of each further engine of several runs at once (the
        engine's to delete); null, as by default: the system's MIDI ports. */
    std::function<MIDISysExComm*()> makeMidiLink = [] { return (MIDISysExComm*) nullptr; };

    /** Another engine beside `upgrader`, on the same firmware server, for a
        run of its own at once with others: its end is told to `ended`, its
        progress to `progress`. */
    std::unique_ptr<Upgrader> makeAnotherUpgrader (std::function<void (bool success, const juce::String& error)> ended,
                                                   RunProgress& progress);

    /** The window's stop on the way to an update; none when there is no problem. */
    ToolOutcome problemOf (const Upgrader::device_info& info) const;

    /** The versions published for the device the engine follows, newest
        first ("published", "latest"); false with the failure otherwise. */
    bool readCatalogue (juce::StringArray& versions, ToolOutcome& failure);
    /** readCatalogue() for a device a look found, without asking it again. */
    bool readCatalogueOf (const Upgrader::device_info& info, juce::StringArray& versions, ToolOutcome& failure);
    /** The catalogue's failure (its text `error`) for the device, with what is kept for it. */
    ToolOutcome catalogueFailure (const Upgrader::device_info& info, const juce::String& error);

    /** Asks on the terminal unless --yes was given; an outcome when not to go
        ahead. `plan`, said on standard output before, is shown with the
        question where that output is not the terminal (a file, a pipe, JSON). */
    std::optional<ToolOutcome> askConsent (const juce::String& question, const juce::String& plan = {});
    /** Refuses to install a version older than the device's without --allow-downgrade. */
    std::optional<ToolOutcome> refuseUnallowedDowngrade (const Upgrader::device_info& info, const FirmwareVersion& target) const;
    /** The version the device has already: installed again only with
        --allow-reinstall, or when the question names it a reinstall. */
    static bool isReinstall (const Upgrader::device_info& info, const FirmwareVersion& target);
    /** Refuses a reinstall with --yes but without --allow-reinstall. */
    std::optional<ToolOutcome> refuseUnaskedReinstall (const Upgrader::device_info& info, const FirmwareVersion& target) const;
    /** The question before `target` is installed on the device: its action
        (a reinstall named so), the version, the device and its firmware. */
    static juce::String installQuestion (const Upgrader::device_info& info, const FirmwareVersion& target, const juce::String& from = {});
    /** A device in normal mode that the run could not open once in its
        bootloader: refused when that is known, and without --yes when it
        cannot be known. Nothing is written to it. */
    std::optional<ToolOutcome> refuseWithoutBootloaderAccess (const Upgrader::device_info& info);
    /** What must hold before `target` is installed on the device, in this
        order: no unallowed downgrade, no unasked reinstall, the bootloader
        can be opened. The first refusal, or none. */
    std::optional<ToolOutcome> refuseInstalling (const Upgrader::device_info& info, const FirmwareVersion& target);

    /** `target` installed on the device by `launch` (the server's version,
        or the image the engine holds ready): the refusals, the question (with
        `plan` where it was not seen), the run and what the device holds
        after it; the run's outcome. */
    ToolOutcome installOnDevice (const Upgrader::device_info& info, const FirmwareVersion& target, const juce::String& question,
                                 const juce::String& plan, const std::function<void()>& launch);
    /** installOnDevice() of the image the engine holds ready (a file's, a kept one's). */
    ToolOutcome installPreparedImage (const Upgrader::device_info& info, const FirmwareVersion& versionInImage, const juce::String& question);

    /** How a run ended. */
    struct RunEnd
    {
        bool success = false;
        juce::String error;
        int stopSignal = 0;   // the first stop signal received during the run
        RunOutcome outcome;   // the engine's
    };

    /** Launches with `launch`, then runs the message loop until the run has
        ended; a stop signal meanwhile asks it to stop at its next safe point.
        The progress names the device at `device`. Runs within the caller's
        StopSignals, which counts; a run among several (--all) starts each
        progress line with the device. */
    RunEnd waitForRun (const UsbPortPath& device, const std::function<void()>& launch, bool oneOfSeveralRuns = false);

    /** The one run of a command: waitForRun(), then what the device holds
        reported (reportFirmwareAfter()), stop signals counted from the
        launch to the end of the report. A stop at any point of it is the
        outcome's stopSignal, also one that came too late to stop anything. */
    RunEnd runToItsEnd (const UsbPortPath& device, const std::function<void()>& launch);

    /** After a run that wrote to the device: what it holds now, asked again
        (given the time of a restart), and whether the device answered. */
    std::pair<FirmwareVersion, bool> readBackFirmware();
    /** readBackFirmware() as the document's "firmwareAfter". */
    void reportFirmwareAfter();

    /** The outcome of an ended run: the engine's code, or a stop by a
        signal. A stop that came too late to stop anything keeps the run's
        own code with the stop's exit status (ToolOutcome::ofRun()). */
    static ToolOutcome runEnded (const RunEnd& result, const UserMessages::Message& message);

private:
    const juce::String serverRoot;
    std::optional<RunEnd> ended;
};

} // namespace Halvorin
