#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace HalvorinTest
{

/** An HTTP server on 127.0.0.1 that writes each answer byte for byte as
    given (status line, headers in their order, body), for what a library
    server will not send: a Location as the first header, a redirect
    without one. One connection at a time, closed after its answer. */
class RawHttpServer
{
public:
    /** The whole answer to a request for this target (path and query). */
    using Responder = std::function<std::string (const std::string& target)>;

    explicit RawHttpServer (Responder responder);
    ~RawHttpServer();
    juce::String getRootAddress() const;
    std::vector<std::string> getRequestTargets();

private:
    Responder responder;
    juce::StreamingSocket listener;
    std::thread thread;
    std::atomic<bool> stop { false };
    std::mutex lock;
    std::vector<std::string> targets;
};

} // namespace HalvorinTest
