#pragma once

#include <halvorin_upgrade/halvorin_upgrade.h>

#include <cstdio>

namespace Halvorin
{

/** The terminal halvorin-update talks to: whether a stream is one, whether
    it can have a line rewritten in place, and the yes-or-no question. */
class Console
{
public:
    /** A console or terminal; not a file, a pipe or Windows' NUL. */
    static bool isTerminal (std::FILE* stream);

    /** A terminal that takes the carriage return and the erase sequence (not "dumb"). */
    static bool canRewriteLines (std::FILE* stream);

    enum class Answer { yes, no, noTerminal };

    /** Asks on the terminal itself (standard output may go to a file) and
        reads the answer from standard input: "y" or "yes" agree. Without a
        terminal on standard input nothing is asked. */
    static Answer ask (const juce::String& question);

private:
    /** The terminal itself, for a question when standard error goes
        elsewhere (null if there is none). */
    static std::FILE* openTerminal();
};

} // namespace Halvorin
