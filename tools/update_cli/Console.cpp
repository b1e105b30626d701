#include "Console.h"

namespace Halvorin
{

Console::Answer Console::ask (const juce::String& question)
{
    if (! isTerminal (stdin))
        return Answer::noTerminal;

    auto* terminal = isTerminal (stderr) ? nullptr : openTerminal();
    auto* asking = terminal != nullptr ? terminal : stderr;
    std::fprintf (asking, "%s [y/N] ", question.toRawUTF8());

    // Closing flushes; standard error is unbuffered.
    if (terminal != nullptr)
        std::fclose (terminal);

    char answer[32] = {};

    if (std::fgets (answer, sizeof (answer), stdin) != nullptr)
    {
        const auto text = juce::String (answer).trim().toLowerCase();

        if (text == "y" || text == "yes")
            return Answer::yes;
    }

    return Answer::no;
}

} // namespace Halvorin
