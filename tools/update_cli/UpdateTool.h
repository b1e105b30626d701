#pragma once

#include "TerminalProgress.h"
#include "UpdateCommandLine.h"

namespace Halvorin
{

/** halvorin-update: carries out one command line on the upgrade engine, as
    the window's update check and runs do, with the same texts. Call on the
    message thread; a run is waited for with the message loop running. */
class UpdateTool
{
public:
    enum ExitStatus
    {
        exitSuccess = 0,
        exitFailure = 1,
        exitUsage = 2,
        exitUpdateAvailable = 3
    };

    /** On this MIDI link (the engine's to delete; null: the system's MIDI
        ports) and, unless the command line names another, this server. */
    UpdateTool (MIDISysExComm* midiLink, juce::String defaultServerRootAddress);

    int run (const UpdateCommandLine& commandLine);

    /** Standard error carries the tool's own texts only: the framework's
        debug output (the module log's closing line at exit among it) goes
        nowhere. Call first in main(), before anything is logged. */
    static void keepFrameworkOutputOffStandardError();

private:
    struct RunOutcome
    {
        bool success = false;
        juce::String error;
    };

    int carryOut (const UpdateCommandLine& commandLine);
    int listDevices (const Upgrader::device_info& info, const UserMessages::Message& problem);
    int check (const Upgrader::device_info& info);
    int upgrade (const Upgrader::device_info& info);
    int install (const Upgrader::device_info& info);
    int uploadClick (const Upgrader::device_info& info);

    /** The window's stop on the way to an update: no device, a failed query,
        several devices, an old bootloader. Empty when there is none. */
    UserMessages::Message findProblem (const Upgrader::device_info& info) const;

    bool getCatalogue (juce::StringArray& versions);
    /** Asks on a terminal unless --yes was given; the exit status when not
        to go ahead. */
    std::optional<int> askConsent (const juce::String& question);

    /** Launches with `launch`, then runs the message loop until the run
        has ended; SIGINT, SIGTERM, SIGHUP and SIGQUIT ask it to stop meanwhile. */
    RunOutcome waitForRun (const std::function<void()>& launch);

    int report (const UserMessages::Message& message, int exitStatus);
    int fail (const juce::String& text, int exitStatus = exitFailure);

    static juce::String describe (const Upgrader::device_info& info);
    static juce::var toJson (const Upgrader::device_info& info);
    void printJson (const juce::var& value);

    MIDISysExComm* midiLink;
    const juce::String defaultServerRoot;
    const UpdateCommandLine* line = nullptr;
    TerminalProgress progress;
    std::unique_ptr<Upgrader> upgrader;
    std::optional<RunOutcome> outcome;
};

} // namespace Halvorin
