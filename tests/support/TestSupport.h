#pragma once

#include <optional>

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <halvorin_core/halvorin_core.h>

/** Ends a test that cannot run in the Windows build there, saying why. */
#if JUCE_WINDOWS
 #define HALVORIN_SKIP_ON_WINDOWS(reason) GTEST_SKIP() << reason
#else
 #define HALVORIN_SKIP_ON_WINDOWS(reason) (void) 0
#endif

namespace HalvorinTest
{

/** Runs the message loop until the condition holds or the time is up. */
bool runMessageLoopUntil (std::function<bool()> condition, int timeoutMs = 5000);

/** Runs the message loop until everything posted to it before this call
    has been handled (port-list changes of the MIDI link among them). */
bool processPendingMessages (int timeoutMs = 5000);

/** Calls start until it succeeds, three times at most, printing each
    failure. Wine now and then fails to start a process before the program
    runs at all (its loader could not place it in memory); a start that
    failed has had no effect, so it is simply tried again. */
bool startWithRetries (const std::function<bool (juce::String& error)>& start);

/** juce::ChildProcess::start, tried as startWithRetries does. */
bool startProcess (juce::ChildProcess& process, const juce::StringArray& command, int streamFlags);

/** The lines of the module log file, without their CR LF endings. */
juce::StringArray readModuleLogLines();

/** The module log's lines written after this object was made. */
class LogCapture
{
public:
    LogCapture();
    juce::StringArray lines() const;
    /** The messages alone: each line with its time stamp and tag removed. */
    juce::StringArray messages() const;
    bool contains (const juce::String& message) const { return messages().contains (message); }

private:
    int firstLine;
};

/** A scratch folder below the test's home, deleted afterwards. */
class ScratchFolder
{
public:
    ScratchFolder();
    ~ScratchFolder();
    juce::File getFile (const juce::String& name) const { return folder.getChildFile (name); }
    const juce::File folder;
};

/** Sets (or, with a null value, removes) an environment variable for the
    life of the object; the old value comes back after it. */
class ScopedEnvironmentVariable
{
public:
    ScopedEnvironmentVariable (const char* name, const char* value);
    ~ScopedEnvironmentVariable();

private:
    const juce::String name;
    std::optional<juce::String> oldValue;
};

} // namespace HalvorinTest
