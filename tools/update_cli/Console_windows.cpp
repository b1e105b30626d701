#include "Console.h"

#include <io.h>
#include <windows.h>

namespace Halvorin
{

bool Console::isTerminal (std::FILE* stream)
{
    // _isatty is true of any character device, NUL among them: only a
    // console has a console mode.
    DWORD mode = 0;
    return GetConsoleMode ((HANDLE) _get_osfhandle (_fileno (stream)), &mode) != 0;
}

bool Console::canRewriteLines (std::FILE* stream)
{
    // Windows' console has no TERM, and takes the carriage return and the
    // erase sequence (virtual terminal processing) since Windows 10.
    const auto* term = std::getenv ("TERM");
    DWORD mode = 0;
    const auto console = (HANDLE) _get_osfhandle (_fileno (stream));

    return GetConsoleMode (console, &mode) != 0
           && SetConsoleMode (console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0
           && (term == nullptr || std::strcmp (term, "dumb") != 0);
}

void Console::takeClosedStandardStreams()
{
    // A Windows process started without a standard handle has no descriptor
    // that a later file could take in its place.
}

std::FILE* Console::openTerminal()
{
    return std::fopen ("CONOUT$", "w");
}

} // namespace Halvorin
