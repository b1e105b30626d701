#pragma once

#include <halvorin_upgrade/halvorin_upgrade.h>

#include <atomic>

namespace Halvorin
{

/** The requests to stop a run: Ctrl-C, a kill, a closed terminal (SIGHUP)
    and Ctrl-\ (SIGQUIT); on Windows the console's Ctrl-C, Ctrl-Break and its
    window being closed. While an object of this class lives they are
    counted instead of ending the process, so that a run can end at its next
    safe point. Once one has arrived they stay counted after the object has
    gone, until endProcess(), for at most heldForAtMostMs: what the run came
    to is read back and reported whole, however often Ctrl-C is pressed. */
class StopSignals
{
public:
    StopSignals();
    ~StopSignals();

    /** How many arrived since the counting began. */
    static int getCount()         { return received.load(); }
    /** The number of the first that arrived; 0 for none. */
    static int getFirstSignal()   { return first.load(); }

    /** The end of main(): a run that a stop signal N ended exits with 128+N,
        and a shell stops a script only for a child that the signal killed.
        So for such a status, once everything has been reported and saved,
        SIGINT, SIGTERM and SIGHUP are raised again with their default action
        (SIGQUIT's would dump core: it keeps the status). Otherwise, and on
        Windows, which has no signals to raise, returns the status. */
    static int endProcess (int exitStatus);

private:
    static constexpr int heldForAtMostMs = 10000;

    static void count (int signalNumber);

    static std::atomic<int> received;
    static std::atomic<int> first;

    struct Handlers;

    JUCE_DECLARE_NON_COPYABLE (StopSignals)
};

} // namespace Halvorin
