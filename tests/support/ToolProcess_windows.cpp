/*
 * Runs the tool as a Windows child process whose standard output and error go to two files in the
 * scratch folder. The constructor quotes the arguments into one command line and keeps the process
 * handle; finish() waits for the end, takes the exit status and only then reads the files. The
 * terminal, signal and pipe members do nothing here and return fixed values.
 */
#include "ToolProcess.h"
#include "TestSupport.h"

#include <cstdio>
#include <windows.h>

namespace HalvorinTest
{

namespace
{
    /** One argument as the C runtime splits a command line. */
    juce::String quoted (const juce::String& argument)
    {
        // The quotes go round even an empty argument, which would otherwise vanish from the
        // command line.
        juce::String result ("\"");
        int backslashes = 0;

        for (auto character : argument)
        {
            if (character == '\\')
            {
                ++backslashes;
                continue;
            }

            // Backslashes are special only in front of a quote, so a run of them is held back
            // until the next character is known: a\b stays as it is, while one backslash before a
            // quote becomes 1 * 2 + 1 = 3.
            result << juce::String::repeatedString ("\\", character == '"' ? backslashes * 2 + 1 : backslashes);
            result << juce::String::charToString (character);
            backslashes = 0;
        }

        return result + juce::String::repeatedString ("\\", backslashes * 2) + "\"";
    }
}

ToolProcess::ToolProcess (const ScratchFolder& folder, RawBytes, const std::vector<std::string>& arguments, bool)
    : outFile (folder.getFile ("stdout.txt")), errFile (folder.getFile ("stderr.txt"))
{
    juce::String commandText;

    for (const auto& argument : commandLine (folder, arguments))
        commandText << quoted (juce::String::fromUTF8 (argument.data(), (int) argument.size())) << " ";

    SECURITY_ATTRIBUTES inherited { sizeof (SECURITY_ATTRIBUTES), nullptr, TRUE };
    const auto openFile = [&inherited] (const juce::String& path, DWORD access, DWORD disposition)
    {
        return CreateFileW (path.toWideCharPointer(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            &inherited, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    };

    startWithRetries ([&] (juce::String& error)
    {
        STARTUPINFOW startup {};
        startup.cb = sizeof (startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = openFile ("NUL", GENERIC_READ, OPEN_EXISTING);
        startup.hStdOutput = openFile (outFile.getFullPathName(), GENERIC_WRITE, CREATE_ALWAYS);
        startup.hStdError = openFile (errFile.getFullPathName(), GENERIC_WRITE, CREATE_ALWAYS);

        PROCESS_INFORMATION created {};
        // CreateProcessW may write into its command line, so each attempt hands it a fresh,
        // writable copy.
        std::wstring line (commandText.toWideCharPointer());

        if (startup.hStdInput == INVALID_HANDLE_VALUE || startup.hStdOutput == INVALID_HANDLE_VALUE
            || startup.hStdError == INVALID_HANDLE_VALUE)
            error = "a standard file could not be opened (error " + juce::String ((int) GetLastError()) + ")";
        else if (! CreateProcessW (nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &created))
            error = "CreateProcessW failed with error " + juce::String ((int) GetLastError());

        // A started child has inherited its own copies, so these are closed whether or not the
        // start succeeded.
        for (auto handle : { startup.hStdInput, startup.hStdOutput, startup.hStdError })
            if (handle != INVALID_HANDLE_VALUE)
                CloseHandle (handle);

        if (error.isNotEmpty())
            return false;

        process = created.hProcess;
        CloseHandle (created.hThread);
        return true;
    });
}

ToolProcess::~ToolProcess()
{
    if (process != nullptr)
        CloseHandle (process);
}

bool ToolProcess::readErrorsUntil (const juce::String&)   { return false; }
void ToolProcess::closeErrorPipe()                         {}
void ToolProcess::signal (int) const                       {}

ToolRun ToolProcess::finish()
{
    ToolRun run;
    DWORD status = 0;

    // The wait comes first, since a running process has no final exit code yet. Without a process,
    // or when a call fails, exitStatus keeps its default of -1.
    if (process != nullptr && WaitForSingleObject (process, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess (process, &status))
        run.exitStatus = (int) status;
    else if (process != nullptr)
        std::fprintf (stderr, "the tool's exit status could not be read (error %d)\n", (int) GetLastError());

    run.out = ToolRun::readOutput (outFile);
    run.err = ToolRun::readOutput (errFile);
    return run;
}

ToolProcess::TerminalRun ToolProcess::runOnTerminal (const ScratchFolder&, const juce::StringArray&, const juce::String&,
                                                     const std::string&, bool, const char*)
{
    return {};
}

int ToolProcess::startScriptAsATerminalJob (const ScratchFolder&, const juce::String&, const juce::File&)
{
    return -1;
}

} // namespace HalvorinTest
