#pragma once

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <halvorin_core/halvorin_core.h>

#include "LogCapture.h"
#include "ScopedEnvironmentVariable.h"
#include "ScratchFolder.h"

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

} // namespace HalvorinTest
