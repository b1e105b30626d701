/*
 * Gives tests the means to wait for the message thread, start processes, read the module log and
 * undo changes to files and environment. Waiting keeps dispatching messages instead of blocking,
 * so it belongs on the message thread. The log is read from its file each time, and a LogCapture
 * remembers only how many lines there were when it was made.
 */
#include "TestSupport.h"

#include <cstdio>

namespace HalvorinTest
{

// The condition is tested before the first dispatch, so one that already holds succeeds even with
// a timeout of 0.
bool runMessageLoopUntil (std::function<bool()> condition, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;

        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
    }

    return true;
}

bool processPendingMessages (int timeoutMs)
{
    // The queue is handled in order: once a marker posted now has run, so
    // has everything before it.
    auto handled = std::make_shared<std::atomic<bool>> (false);
    // The flag is shared because after a time-out the posted message may still run, when this
    // function has long returned.
    juce::MessageManager::callAsync ([handled] { *handled = true; });
    return runMessageLoopUntil ([handled] { return handled->load(); }, timeoutMs);
}

bool startWithRetries (const std::function<bool (juce::String& error)>& start)
{
    for (int attempt = 1; attempt <= 3; ++attempt)
    {
        juce::String error;

        if (start (error))
            return true;

        std::fprintf (stderr, "could not start a process (attempt %d of 3): %s\n", attempt, error.toRawUTF8());
    }

    return false;
}

bool startProcess (juce::ChildProcess& process, const juce::StringArray& command, int streamFlags)
{
    return startWithRetries ([&] (juce::String& error)
    {
        // ChildProcess tells only whether it started, so the program's name serves as the error
        // text.
        error = command[0];
        return process.start (command, streamFlags);
    });
}

juce::StringArray readModuleLogLines()
{
    juce::StringArray lines;
    const auto text = Halvorin::HvnFileLogger::getInstance()->getLogFile().loadFileAsString();
    lines.addTokens (text, "\n", "");

    for (auto& line : lines)
        line = line.trimCharactersAtEnd ("\r");

    // A final newline leaves an empty last token. Counted as a line, it would make LogCapture skip
    // the first line written after it.
    if (lines.size() > 0 && lines[lines.size() - 1].isEmpty())
        lines.remove (lines.size() - 1);

    return lines;
}

LogCapture::LogCapture() : firstLine (readModuleLogLines().size()) {}

juce::StringArray LogCapture::lines() const
{
    auto all = readModuleLogLines();
    all.removeRange (0, firstLine);
    return all;
}

juce::StringArray LogCapture::messages() const
{
    juce::StringArray result;

    // "14 Dec 13:10:05:042 " is 20 characters, the tag at least 26 more.
    for (const auto& line : lines())
    {
        if (line.length() < 46 || line[20] != '[')
            continue;

        const auto tagEnd = line.indexOf (20, "] ") + 2;
        // A longer tag pushes the start beyond 46; if no "] " is found, tagEnd is 1 and 46 is
        // used.
        result.add (line.substring (juce::jmax (46, tagEnd)));
    }

    return result;
}

ScratchFolder::ScratchFolder()
    : folder (juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                  .getNonexistentChildFile ("scratch", "", false))
{
    folder.createDirectory();
}

ScratchFolder::~ScratchFolder()
{
    folder.deleteRecursively();
}

#if JUCE_WINDOWS
// Windows' C library: an empty value removes the variable.
static int setenv (const char* name, const char* value, int) { return _putenv_s (name, value); }
static int unsetenv (const char* name) { return _putenv_s (name, ""); }
#endif

ScopedEnvironmentVariable::ScopedEnvironmentVariable (const char* variable, const char* value) : name (variable)
{
    // An unset variable leaves oldValue empty, so the destructor removes it again instead of
    // setting it to "".
    if (const auto* old = std::getenv (variable))
        oldValue = juce::String::fromUTF8 (old);

    if (value != nullptr)
        setenv (variable, value, 1);
    else
        unsetenv (variable);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable()
{
    if (oldValue)
        setenv (name.toRawUTF8(), oldValue->toRawUTF8(), 1);
    else
        unsetenv (name.toRawUTF8());
}

} // namespace HalvorinTest
