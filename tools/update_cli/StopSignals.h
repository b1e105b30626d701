#pragma once

#include <halvorin_upgrade/halvorin_upgrade.h>

#include <atomic>

namespace Halvorin
{

/** The requests to stop a run: Ctrl-C, a kill, a closed terminal (SIGHUP)
    and Ctrl-\ (SIGQUIT); on Windows the console's Ctrl-C, Ctrl-Break and its
    window being closed. While an object of this class lives they are
    counted instead of ending the process, so that a run can end at its next
    safe point. */
class StopSignals
{
public:
    StopSignals();
    ~StopSignals();

    /** How many arrived since the counting began. */
    static int getCount()         { return received.load(); }
    /** The number of the first that arrived; 0 for none. */
    static int getFirstSignal()   { return first.load(); }

private:
    static void count (int signalNumber);

    static std::atomic<int> received;
    static std::atomic<int> first;

    struct Handlers;
    std::unique_ptr<Handlers> handlers;

    JUCE_DECLARE_NON_COPYABLE (StopSignals)
};

} // namespace Halvorin
