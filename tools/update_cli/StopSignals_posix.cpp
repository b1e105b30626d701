#include "StopSignals.h"

#include <array>
#include <csignal>

namespace Halvorin
{

struct StopSignals::Handlers
{
    static constexpr std::array<int, 4> signals { SIGINT, SIGTERM, SIGHUP, SIGQUIT };
    std::array<struct sigaction, 4> previous {};

    static void handle (int number)   { count (number); }
};

StopSignals::StopSignals() : handlers (std::make_unique<Handlers>())
{
    received = 0;
    first = 0;
    struct sigaction action {};
    action.sa_handler = Handlers::handle;
    action.sa_flags = SA_RESTART;
    sigemptyset (&action.sa_mask);

    for (size_t i = 0; i < Handlers::signals.size(); ++i)
        sigaction (Handlers::signals[i], &action, &handlers->previous[i]);
}

StopSignals::~StopSignals()
{
    for (size_t i = 0; i < Handlers::signals.size(); ++i)
        sigaction (Handlers::signals[i], &handlers->previous[i], nullptr);
}

int StopSignals::endProcess (int exitStatus)
{
    const int number = exitStatus - 128;

    if (number != SIGINT && number != SIGTERM && number != SIGHUP)
        return exitStatus;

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
