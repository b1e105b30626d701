#pragma once

#include "ScratchFolder.h"
#include "ToolRun.h"

#include <string>
#include <vector>

namespace HalvorinTest
{

/** The demo build of halvorin-update as a child process, on the simulated
    devices kept in the folder's state file ("devices.json") and the demo's
    loopback firmware server; its standard output and error go to files in
    the folder, standard input is the null device. On Windows there are no
    signals to send and no pipe is tested: those members do nothing there,
    and the tests that need them are skipped. */
class ToolProcess
{
public:
    ToolProcess (const ScratchFolder& folder, const juce::StringArray& arguments);

    /** Standard error into a pipe whose reading end the test holds. */
    struct ErrorsToPipe {};
    ToolProcess (const ScratchFolder& folder, ErrorsToPipe, const juce::StringArray& arguments);

    /** With the arguments' bytes as they are (UTF-8 on Windows). */
    struct RawBytes {};
    ToolProcess (const ScratchFolder& folder, RawBytes, const std::vector<std::string>& arguments, bool errorsToPipe = false);

    ~ToolProcess();

    /** Reads the piped standard error until `text` came (or it ended). */
    bool readErrorsUntil (const juce::String& text);

    /** The reader goes away, as `| head` or `| sed '/x/q'` does. */
    void closeErrorPipe();

    bool errorOutputContains (const juce::String& text) const { return errFile.loadFileAsString().contains (text); }
    void signal (int number) const;

    /** Waits for the tool to end. */
    ToolRun finish();

    /** A run with a terminal of its own: its standard input, and the
        controlling terminal that /dev/tty opens. Its standard output and
        error go to files, or to the terminal too. Once `prompt` has
        appeared on the terminal, `typed` is typed there. (Nothing runs on
        Windows, which has no pseudo-terminal to give it.) */
    struct TerminalRun
    {
        ToolRun run;
        juce::String screen;   // all the terminal showed
    };

    static TerminalRun runOnTerminal (const ScratchFolder& folder, const juce::StringArray& arguments, const juce::String& prompt,
                                      const std::string& typed, bool outputOnTerminal = false, const char* term = "xterm");

    /** bash running `script` as a terminal starts a job: a process group of
        its own (Ctrl-C goes to the group, bash and the tool alike), Ctrl-C's
        default action, no input, its output discarded, its errors into
        `errors`; TOOL (the demo tool), STATE (the folder's state file) and
        PIDS (the folder's "pids", made here) in its environment. Returns
        bash's process id; -1 on Windows, which has none of this. */
    static int startScriptAsATerminalJob (const ScratchFolder& folder, const juce::String& script, const juce::File& errors);

private:
    /** The demo tool, its state file, then the arguments. */
    static std::vector<std::string> commandLine (const ScratchFolder& folder, const std::vector<std::string>& arguments);
    static std::vector<std::string> toBytes (const juce::StringArray& arguments);

    juce::File outFile, errFile;
   #if JUCE_WINDOWS
    void* process = nullptr;   // the process's HANDLE
   #else
    int pid = -1;
    int errorReader = -1;
    juce::String pipedErrors;
   #endif
};

} // namespace HalvorinTest
