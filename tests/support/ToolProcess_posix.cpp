/*
 * Starts the demo tool or a bash script with fork and exec, and turns the wait status into a
 * ToolRun. A ToolProcess redirects its child's output to files, or its errors to a pipe, and is
 * collected by finish(). runOnTerminal() does the whole run itself on a pseudo-terminal, while
 * startScriptAsATerminalJob() returns at once with bash's process id.
 */
#include "ToolProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace HalvorinTest
{

namespace
{
    // The pointers refer to the strings' own storage, so argv must outlive them and stay
    // unchanged. execv needs the null at the end.
    std::vector<char*> pointersTo (std::vector<std::string>& argv)
    {
        std::vector<char*> pointers;

        for (auto& argument : argv)
            pointers.push_back (argument.data());

        pointers.push_back (nullptr);
        return pointers;
    }
}

ToolProcess::ToolProcess (const ScratchFolder& folder, RawBytes, const std::vector<std::string>& arguments, bool errorsToPipe)
    : outFile (folder.getFile ("stdout.txt")), errFile (folder.getFile ("stderr.txt"))
{
    int errorPipe[2] = { -1, -1 };

    if (errorsToPipe && pipe (errorPipe) != 0)
        return;

    // Prepared before the fork: in the child only the forking thread exists, and an allocation
    // could wait forever on a lock another thread held.
    auto argv = commandLine (folder, arguments);
    const auto pointers = pointersTo (argv);
    const auto out = outFile.getFullPathName().toStdString();
    const auto err = errFile.getFullPathName().toStdString();
    pid = fork();

    if (pid == 0)
    {
        const int in = open ("/dev/null", O_RDONLY);
        dup2 (in, 0);
        dup2 (open (out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        // O_TRUNC clears what an earlier run in the same folder left behind.
        dup2 (errorsToPipe ? errorPipe[1] : open (err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);

        // If the tool kept a reading end itself, closing the test's end would not give it a broken
        // pipe.
        if (errorsToPipe)
            close (errorPipe[0]);

        execv (pointers[0], pointers.data());
        // Reached only when execv failed; 127 is the shell's status for a command not found. _exit
        // skips the exit handlers and buffered output copied from the test process.
        _exit (127);
    }

    if (errorsToPipe)
    {
        // While the parent held a writing end, read() would never report the end of the tool's
        // errors.
        close (errorPipe[1]);
        errorReader = errorPipe[0];
    }
}

ToolProcess::~ToolProcess()
{
    closeErrorPipe();
}

bool ToolProcess::readErrorsUntil (const juce::String& text)
{
    char buffer[256];

    // The text gathered by earlier calls counts too, so something that already arrived is found
    // without another read.
    while (! pipedErrors.contains (text))
    {
        const auto numRead = read (errorReader, buffer, sizeof (buffer));

        if (numRead <= 0)
            return false;

        pipedErrors += juce::String::fromUTF8 (buffer, (int) numRead);
    }

    return true;
}

void ToolProcess::closeErrorPipe()
{
    if (errorReader >= 0)
        close (errorReader);

    // Makes a second call harmless, as the destructor calls this again after a test has closed the
    // pipe.
    errorReader = -1;
}

void ToolProcess::signal (int number) const
{
    // Only for use before finish(): once the process has been waited for, its number may be given
    // to another.
    kill (pid, number);
}

ToolRun ToolProcess::finish()
{
    int status = 0;
    ToolRun run;

    if (waitpid (pid, &status, 0) == pid)
    {
        run.signal = WIFSIGNALED (status) ? WTERMSIG (status) : 0;
        // Follows the shell's convention: a tool ended by SIGINT (2) gives signal 2 and exit
        // status 130, one that exits with 3 gives signal 0 and status 3.
        run.exitStatus = WIFEXITED (status) ? WEXITSTATUS (status) : WIFSIGNALED (status) ? 128 + run.signal : -1;
    }

    // Read after the wait, when the tool can no longer be writing.
    run.out = ToolRun::readOutput (outFile);
    run.err = ToolRun::readOutput (errFile);
    return run;
}

ToolProcess::TerminalRun ToolProcess::runOnTerminal (const ScratchFolder& folder, const juce::StringArray& arguments,
                                                     const juce::String& prompt, const std::string& typed, bool outputOnTerminal,
                                                     const char* term)
{
    auto argv = commandLine (folder, toBytes (arguments));
    const auto pointers = pointersTo (argv);
    const auto out = folder.getFile ("stdout.txt").getFullPathName().toStdString();
    const auto err = folder.getFile ("stderr.txt").getFullPathName().toStdString();
    int terminal = -1;
    // The child gets the terminal as its controlling terminal and as descriptors 0 to 2; the
    // parent gets the other side in `terminal`.
    const auto pid = forkpty (&terminal, nullptr, nullptr, nullptr);

    if (pid == 0)
    {
        setenv ("TERM", term, 1);

        if (! outputOnTerminal)
        {
            // Only output and errors are moved to files; standard input and /dev/tty stay on the
            // terminal.
            dup2 (open (out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            dup2 (open (err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        }

        execv (pointers[0], pointers.data());
        _exit (127);
    }

    TerminalRun result;
    bool typedYet = false;
    std::string screen;

    // Until the terminal closes (the tool ended), at most a minute.
    for (int waited = 0; waited < 60000;)
    {
        pollfd readable { terminal, POLLIN, 0 };

        // Only silent polls add to `waited`, 100 ms each, so 600 of them end the loop; time spent
        // reading output is not counted.
        if (poll (&readable, 1, 100) == 0)
        {
            waited += 100;
            continue;
        }

        char buffer[512];
        const auto numRead = read (terminal, buffer, sizeof (buffer));

        // On Linux, reading fails with EIO once the tool's side is closed, so an error here is the
        // usual end of a run.
        if (numRead <= 0)
            break;

        screen.append (buffer, (size_t) numRead);

        // Searches all output so far, so a prompt split over two reads is still found. The flag
        // keeps a repeated prompt from being answered twice.
        if (! typedYet && juce::String (screen).contains (prompt))
        {
            typedYet = true;
            [[maybe_unused]] const auto written = write (terminal, typed.data(), typed.size());
        }
    }

    // The tool is collected before the terminal is closed, since closing it first would hang up on
    // a tool still running and could change how it ends.
    int status = 0;
    waitpid (pid, &status, 0);
    close (terminal);
    result.run.signal = WIFSIGNALED (status) ? WTERMSIG (status) : 0;
    result.run.exitStatus = WIFEXITED (status) ? WEXITSTATUS (status) : WIFSIGNALED (status) ? 128 + result.run.signal : -1;
    result.screen = juce::String (screen);

    // With output on the terminal, run.out and run.err stay empty and the text is in `screen`.
    if (! outputOnTerminal)
    {
        result.run.out = juce::File (out).loadFileAsString();
        result.run.err = juce::File (err).loadFileAsString();
    }

    return result;
}

int ToolProcess::startScriptAsATerminalJob (const ScratchFolder& folder, const juce::String& script, const juce::File& errors)
{
    const auto pids = folder.getFile ("pids");

    if (! pids.createDirectory().wasOk())
        return -1;

    const auto scriptText = script.toStdString();
    const auto state = folder.getFile ("devices.json").getFullPathName().toStdString();
    const auto pidFolder = pids.getFullPathName().toStdString();
    const auto errorPath = errors.getFullPathName().toStdString();
    const auto shell = fork();

    if (shell == 0)
    {
        // The new group's id is bash's process id, so a signal sent to the group leaves the test
        // process alone.
        setpgid (0, 0);
        // Even where this test was started in the background, with SIGINT ignored.
        ::signal (SIGINT, SIG_DFL);
        ::signal (SIGQUIT, SIG_DFL);
        setenv ("TOOL", HALVORIN_UPDATE_DEMO_PATH, 1);
        setenv ("STATE", state.c_str(), 1);
        setenv ("PIDS", pidFolder.c_str(), 1);
        dup2 (open ("/dev/null", O_RDONLY), 0);
        dup2 (open ("/dev/null", O_WRONLY), 1);
        dup2 (open (errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        // exec keeps the process id, so the one returned below is bash's own.
        execl ("/bin/bash", "bash", "-c", scriptText.c_str(), (char*) nullptr);
        _exit (127);
    }

    // Also -1 when the fork failed. Nothing here waits for bash; that is left to the caller.
    return shell;
}

} // namespace HalvorinTest
