#pragma once

#include "ToolSession.h"

namespace Halvorin
{

/** halvorin-update: carries out one command line on the upgrade engine, as
    the window's update check and runs do, with the same texts. Every outcome
    has an exit status and a stable code (ToolOutcome); with --json it is one
    JSON document on standard output (ToolReport). Call on the message
    thread; a run is waited for with the message loop running. */
class UpdateTool
{
public:
    /** On this MIDI link (the engine's to delete; null: the system's MIDI
        ports) and, unless the command line names another, this server; its
        messages start with the program's name, and its help ends with
        `helpAddition` (a build's own options). */
    UpdateTool (MIDISysExComm* midiLink, juce::String defaultServerRootAddress, juce::String programName = "halvorin-update",
                juce::String helpAddition = {});
    ~UpdateTool();

    /** How the MIDI link of each further engine is made when several
        devices are updated at once (--jobs); by default the system's MIDI ports. */
    void setMidiLinkMaker (std::function<MIDISysExComm*()> maker) { midiLinkMaker = std::move (maker); }

    /** Returns the exit status; a stop by signal N gives 128+N (see StopSignals::endProcess()). */
    int run (const UpdateCommandLine& commandLine);

    /** Standard error carries the tool's own texts only: the framework's
        debug output (the module log's closing line at exit among it) goes
        nowhere. Call first in main(), before anything is logged. */
    static void keepFrameworkOutputOffStandardError();

    /** Reports a failure of the program's own set-up (the demo's devices)
        as every other failure is reported: a line, or the JSON document. */
    int reportSetUpFailure (const UpdateCommandLine& commandLine, ToolOutcome::Code code, const juce::String& text);

private:
    ToolOutcome carryOut (const UpdateCommandLine& commandLine);
    /** What the command line asks, on the engine. */
    ToolOutcome carryOutOnDevices (ToolSession& session);

    MIDISysExComm* midiLink;
    std::function<MIDISysExComm*()> midiLinkMaker;
    const juce::String defaultServerRoot;
    const juce::String helpAddition;
    ToolReport report;
    TerminalProgress progress;
    std::unique_ptr<ToolSession> session;
    bool echoing = false;   // the log's entries are echoed as notes (--verbose)
};

} // namespace Halvorin
