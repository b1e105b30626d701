#pragma once

#include "TerminalProgress.h"
#include "UpdateCommandLine.h"

namespace Halvorin
{

/** halvorin-update: carries out one command line on the upgrade engine, as
    the window's update check and runs do, with the same texts. Every outcome
    has an exit status and a stable code; with --json it is one JSON document
    on standard output. Call on the message thread; a run is waited for with
    the message loop running. */
class UpdateTool
{
public:
    /** What the exit statuses mean is promised in the help text and README. */
    enum ExitStatus
    {
        exitSuccess = 0,
        exitFailure = 1,
        exitUsage = 2,
        exitUpdateAvailable = 3,
        exitOnlyOlderAvailable = 4,
        exitNotConfirmed = 5,
        exitStoppedBySignal = 128   // + the signal's number
    };

    /** The JSON document's layout; raised only when a field changes meaning or goes. */
    static constexpr int jsonSchemaVersion = 1;

    /** On this MIDI link (the engine's to delete; null: the system's MIDI
        ports) and, unless the command line names another, this server; its
        messages start with the program's name. */
    UpdateTool (MIDISysExComm* midiLink, juce::String defaultServerRootAddress, juce::String programName = "halvorin-update");
    ~UpdateTool();

    int run (const UpdateCommandLine& commandLine);

    /** Standard error carries the tool's own texts only: the framework's
        debug output (the module log's closing line at exit among it) goes
        nowhere. Call first in main(), before anything is logged. */
    static void keepFrameworkOutputOffStandardError();

    /** Reports a failure of the program's own set-up (the demo's devices)
        as every other failure is reported: a line, or the JSON document. */
    int reportSetUpFailure (const UpdateCommandLine& commandLine, const juce::String& code, const juce::String& text);

private:
    /** What a command came to. */
    struct Outcome
    {
        int exitStatus = exitSuccess;
        juce::String code;               // stable, for scripts
        UserMessages::Message message;   // for people; an empty title for a plain text
    };

    struct RunOutcome
    {
        bool success = false;
        juce::String error;
        int stopSignal = 0;   // the first stop signal received during the run
    };

    /** One device's part in a run over every device (--all). */
    struct DeviceResult
    {
        Upgrader::device_info before;
        FirmwareVersion target;
        FirmwareVersion after;
        bool afterKnown = false;
        Outcome outcome;
        bool planned = false;   // to be updated
    };

    void begin (const UpdateCommandLine& commandLine);
    Outcome carryOut (const UpdateCommandLine& commandLine);
    Outcome listDevices();
    Outcome checkAll();
    Outcome upgradeAll();
    /** The devices for --all; an outcome when there are none. */
    std::optional<Outcome> findAllDevices (std::vector<Upgrader::device_info>& devices);
    /** Follows this device by its socket: the window's stop on the way to an
        update, or the newest version published for it and the verdict; an
        outcome when it cannot go on. */
    std::optional<Outcome> prepareDevice (const Upgrader::device_info& info, FirmwareVersion& latest, UserMessages::Verdict& verdict);
    /** Writes the table of an --all command and puts its results in the document. */
    void reportResults (const std::vector<DeviceResult>& results, bool withTarget);
    /** The refusal without --device when several devices are connected, naming them. */
    Outcome refuseSeveralDevices (const Upgrader::device_info& info, const Outcome& problem) const;
    /** --device named a socket where no device is. */
    Outcome noDeviceAtPath();
    Outcome check (const Upgrader::device_info& info);
    Outcome upgrade (const Upgrader::device_info& info);
    Outcome install (const Upgrader::device_info& info);
    Outcome uploadClick (const Upgrader::device_info& info);
    Outcome examineSystem();

    /** The window's stop on the way to an update; none when the code is empty. */
    Outcome findProblem (const Upgrader::device_info& info) const;

    bool getCatalogue (juce::StringArray& versions, Outcome& failure);
    /** Asks on the terminal unless --yes was given; an outcome when not to go ahead. */
    std::optional<Outcome> askConsent (const juce::String& question);
    /** Refuses to install a version older than the device's without --allow-downgrade. */
    std::optional<Outcome> refuseUnallowedDowngrade (const Upgrader::device_info& info, const FirmwareVersion& target) const;
    /** A device in normal mode that the run could not open once in its
        bootloader: refused when that is known, and without --yes when it
        cannot be known. Nothing is written to it. */
    std::optional<Outcome> refuseWithoutBootloaderAccess (const Upgrader::device_info& info) const;

    /** Launches with `launch`, then runs the message loop until the run
        has ended; SIGINT, SIGTERM, SIGHUP and SIGQUIT ask it to stop meanwhile. */
    RunOutcome waitForRun (const std::function<void()>& launch);
    Outcome runEnded (const RunOutcome& result, const UserMessages::Message& message, const juce::String& successCode,
                      const juce::String& failureCode);

    /** Writes the outcome: the JSON document, or its texts (failures on
        standard error, each line after the program's name). */
    int finish (const Outcome& outcome);
    /** A report on standard output, left out of a JSON answer. */
    void say (const juce::String& text);

    static juce::String describe (const Upgrader::device_info& info);
    static juce::String pathText (const UsbPortPath& path);
    static juce::var toJson (const Upgrader::device_info& info);
    static juce::var devicesToJson (const Upgrader::device_info& info);

    MIDISysExComm* midiLink;
    const juce::String defaultServerRoot;
    const juce::String programName;
    const UpdateCommandLine* line = nullptr;
    TerminalProgress progress;
    std::unique_ptr<Upgrader> upgrader;
    std::optional<RunOutcome> outcome;
    bool stopSignalsCounted = false;   // by a caller around several runs
    juce::DynamicObject::Ptr document { new juce::DynamicObject() };
};

} // namespace Halvorin
