#include "StopSignals.h"

#include <csignal>
#include <windows.h>

namespace Halvorin
{

struct StopSignals::Handlers
{
    static inline std::atomic<bool> counting { false };

    static BOOL WINAPI handle (DWORD event)
    {
        switch (event)
        {
            case CTRL_C_EVENT:      count (SIGINT);   return TRUE;
            case CTRL_BREAK_EVENT:  count (SIGBREAK); return TRUE;
            case CTRL_CLOSE_EVENT:
                // Windows ends the process when this returns, and after 5 s
                // at the latest: the time goes to the run's safe point.
                count (SIGTERM);

                for (int waited = 0; waited < 4500 && counting; waited += 50)
                    Sleep (50);

                return TRUE;
            default:
                return FALSE;
        }
    }
};

StopSignals::StopSignals()
{
    if (Handlers::counting)
        return;   // still held from a run before: its stop still counts

    received = 0;
    first = 0;
    Handlers::counting = true;
    SetConsoleCtrlHandler (Handlers::handle, TRUE);
}

StopSignals::~StopSignals()
{
    // A stop being handled keeps the handler until the process ends, so
    // that what the run came to is reported whole.
    if (received.load() > 0)
        return;

    SetConsoleCtrlHandler (Handlers::handle, FALSE);
    Handlers::counting = false;
}

int StopSignals::endProcess (int exitStatus)
{
    // A console program on Windows ends with its status only.
    return exitStatus;
}

} // namespace Halvorin
