/*
 * Terminal handling by POSIX calls: isatty() tells what is a terminal, /dev/tty reaches it past
 * redirections, and /dev/null fills the standard descriptors missing at the start.
 */
#include "Console.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace Halvorin
{

bool Console::isTerminal (std::FILE* stream)
{
    return isatty (fileno (stream)) != 0;
}

bool Console::canRewriteLines (std::FILE* stream)
{
    const auto* term = std::getenv ("TERM");
    return isTerminal (stream) && term != nullptr && *term != 0 && std::strcmp (term, "dumb") != 0;
}

void Console::takeClosedStandardStreams()
{
    for (int descriptor = 0; descriptor < (int) closedAtStart.size(); ++descriptor)
    {
        // Only EBADF means that the descriptor is not open.
        if (fcntl (descriptor, F_GETFD) != -1 || errno != EBADF)
            continue;

        closedAtStart[(size_t) descriptor] = true;

        // open() takes the lowest free descriptor: this one, as the lower ones are taken.
        const int opened = open ("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY);

        // If open() gave another number, dup2() puts the null device in place.
        if (opened != descriptor && opened >= 0)
        {
            dup2 (opened, descriptor);
            close (opened);
        }
    }
}

std::FILE* Console::openTerminal()
{
    return std::fopen ("/dev/tty", "w");
}

} // namespace Halvorin
