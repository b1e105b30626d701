#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace HalvorinTest
{

/** One run of halvorin-update: its exit status and what it wrote to its
    standard output and standard error. */
struct ToolRun
{
    /** As a shell gives it: 128+N for a process that signal N ended. */
    int exitStatus = -1;
    /** The signal that ended the process; 0 when it exited. */
    int signal = 0;
    juce::String out, err;

    /** What a run wrote into a file (Windows' C library ends a line of text
        with CR LF: read as LF). */
    static juce::String readOutput (const juce::File& file);

    /** Calls `tool`, a run of the tool in this process (on the test's own
        ports and server), with standard output and error going to files,
        and returns its status and what it wrote. */
    static ToolRun inThisProcess (const std::function<int()>& tool);
};

} // namespace HalvorinTest
