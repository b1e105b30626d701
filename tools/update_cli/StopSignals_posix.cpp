#include "StopSignals.h"

#include <array>
#include <csignal>
#include <ctime>

namespace Halvorin
{

struct StopSignals::Handlers
{
    static constexpr std::array<int, 4> signals { SIGINT, SIGTERM, SIGHUP, SIGQUIT };
    static inline std::array<struct sigaction, 4> previous {};
    static inline std::atomic<bool> installed { false };
    static inline std::atomic<bool> holding { false };
    static inline std::atomic<long long> holdingSinceMs { 0 };

    static long long monotonicMs()
    {
        // clock_gettime is one of the calls a signal handler may make.
        timespec now {};
        clock_gettime (CLOCK_MONOTONIC, &now);
        return (long long) now.tv_sec * 1000 + now.tv_nsec / 1000000;
    }

    static void handle (int number)
    {
        // Held for a few seconds only: a tool that cannot report by then
        // is ended as the user asks.
        if (holding && monotonicMs() - holdingSinceMs > heldForAtMostMs)
        {
            std::signal (number, SIG_DFL);
            std::raise (number);
        }

        count (number);
    }

    static void install()
    {
        struct sigaction action {};
        action.sa_handler = handle;
        action.sa_flags = SA_RESTART;
        sigemptyset (&action.sa_mask);

        for (size_t i = 0; i < signals.size(); ++i)
            sigaction (signals[i], &action, &previous[i]);

        installed = true;
    }

    static void restore()
    {
        for (size_t i = 0; i < signals.size(); ++i)
            sigaction (signals[i], &previous[i], nullptr);

        installed = false;
        holding = false;
    }
};

StopSignals::StopSignals()
{
    if (Handlers::installed)
    {
        // Still held from a run before: its stop still counts.
        Handlers::holding = false;
        return;
    }

    received = 0;
    first = 0;
    Handlers::install();
}

StopSignals::~StopSignals()
{
    if (received.load() == 0)
    {
        Handlers::restore();
        return;
    }

    // A stop is being handled: what the run came to is still to be read
    // back and reported, and a second Ctrl-C must not lose it.
    Handlers::holdingSinceMs = Handlers::monotonicMs();
    Handlers::holding = true;
}

int StopSignals::endProcess (int exitStatus)
{
    const int number = exitStatus - 128;

    if (number != SIGINT && number != SIGTERM && number != SIGHUP)
    {
        if (Handlers::installed)
            Handlers::restore();

        return exitStatus;
    }

    std::fflush (nullptr);
    std::signal (number, SIG_DFL);
    sigset_t unblocked;
    sigemptyset (&unblocked);
    sigaddset (&unblocked, number);
    sigprocmask (SIG_UNBLOCK, &unblocked, nullptr);
    std::raise (number);
    return exitStatus;   // not reached
}

} // namespace Halvorin
