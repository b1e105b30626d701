/*
 * Asks a yes-or-no question where the user can see it, and tells which of the three standard
 * descriptors were recorded as closed at the start.
 */
#include "Console.h"

namespace Halvorin
{

std::array<bool, 3> Console::closedAtStart {};

bool Console::wasClosedAtStart (int descriptor)
{
    return descriptor >= 0 && descriptor < (int) closedAtStart.size() && closedAtStart[(size_t) descriptor];
}

Console::Answer Console::ask (const juce::String& question)
{
    if (! isTerminal (stdin))
        return Answer::noTerminal;

    // If standard error goes elsewhere the terminal is opened for the question; if that fails,
    // standard error still gets it.
    auto* terminal = isTerminal (stderr) ? nullptr : openTerminal();
    auto* asking = terminal != nullptr ? terminal : stderr;
    std::fprintf (asking, "%s [y/N] ", question.toRawUTF8());
    std::fflush (asking);

    char answer[32] = {};
    const auto answered = std::fgets (answer, sizeof (answer), stdin) != nullptr;

    // Ctrl-D ends no line of its own: the answer that follows starts one.
    if (! answered)
    {
        std::fputc ('\n', asking);
        std::fflush (asking);
    }

    if (terminal != nullptr)
        std::fclose (terminal);

    const auto text = juce::String (answer).trim().toLowerCase();
    // An empty line, other words or the end of input count as no.
    return answered && (text == "y" || text == "yes") ? Answer::yes : Answer::no;
}

} // namespace Halvorin
