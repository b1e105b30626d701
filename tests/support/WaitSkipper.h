#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <thread>

namespace HalvorinTest
{

/** Wakes a worker's waits (its restart polls) every few milliseconds, so that
    runs do not spend 200 ms per poll; the polls themselves stay as they are.
    The worker's wait for a restarting device then lasts far less than it
    does for a user, so it goes only with quick devices: a test of how long
    a device may take to come back lets the worker wait for real. */
class WaitSkipper
{
public:
    explicit WaitSkipper (juce::Thread& workerToWake);
    ~WaitSkipper();

private:
    juce::Thread& worker;
    std::atomic<bool> stop { false };
    std::thread thread;
};

} // namespace HalvorinTest
