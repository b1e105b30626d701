#pragma once

namespace Halvorin
{

/** Where a firmware upgrade or click upload shows how far it has got: the
    modal progress window in the program, a line in a terminal elsewhere.
    The title and the start and end of a run are told on the message thread,
    status, progress and phase on the worker thread. */
class RunProgress
{
public:
    virtual ~RunProgress() = default;

    virtual void setTitle (const juce::String& title) = 0;
    virtual void runStarted() = 0;
    virtual void runEnded() = 0;
    /** How the run ended, told just before runEnded(). */
    virtual void runOutcome (const RunOutcome&) {}

    virtual void setStatusMessage (const juce::String& message) = 0;
    /** 0.0 to 1.0 (a value a little above 1 shows as full). */
    virtual void setProgress (double progress) = 0;
    /** What the run does now, told on the worker thread when it changes
        (a new page included): shown beside the status line, never instead. */
    virtual void setPhase (const RunPhase& phase) = 0;
};

} // namespace Halvorin
