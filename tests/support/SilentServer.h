/*
 * Declares a loopback listener that keeps its clients waiting.
 */
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace HalvorinTest
{

/** Accepts connections on 127.0.0.1 and never answers them. */
class SilentServer
{
public:
    SilentServer();
    ~SilentServer();
    juce::String getRootAddress() const;

private:
    juce::StreamingSocket listener;
    // Owned here because destroying a socket closes it, and the client would see the connection
    // end.
    std::vector<std::unique_ptr<juce::StreamingSocket>> accepted;
    std::thread thread;
    std::atomic<bool> stop { false };
};

} // namespace HalvorinTest
