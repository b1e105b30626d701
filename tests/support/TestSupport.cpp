/*
 * Helpers that pump JUCE's message loop while a test waits, and that retry process starts. The
 * loop helpers must be called on the message thread.
 */
#include "TestSupport.h"

#include <cstdio>

namespace HalvorinTest
{

bool runMessageLoopUntil (std::function<bool()> condition, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (! condition())
    {
        // The condition is tested before the time, so one that already holds succeeds even with a
        // timeout of 0.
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
        // ChildProcess gives no reason for a failure, so the printed message names the program
        // instead.
        error = command[0];
        return process.start (command, streamFlags);
    });
}

} // namespace HalvorinTest
