#pragma once

#include <halvorin_upgrade/halvorin_upgrade.h>

#include <array>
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

    /** The start of main(): descriptors 0, 1 and 2 that the tool was started
        without are opened onto the null device, so that no file or socket
        the tool opens later takes their place and gets its output. */
    static void takeClosedStandardStreams();

    /** Standard input, output or error (0, 1, 2) was closed when the tool
        started: what is written there reaches nobody. */
    static bool wasClosedAtStart (int descriptor);

private:
    static std::array<bool, 3> closedAtStart;

    /** The terminal itself, for a question when standard error goes
        elsewhere (null if there is none). */
    static std::FILE* openTerminal();
};

} // namespace Halvorin
