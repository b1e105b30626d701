#include "Console.h"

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

std::FILE* Console::openTerminal()
{
    return std::fopen ("/dev/tty", "w");
}

} // namespace Halvorin
