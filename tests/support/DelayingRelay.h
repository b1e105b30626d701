#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace HalvorinTest
{

/** A TCP front on 127.0.0.1 for another local server: it accepts each
    connection at once, then waits `delayMs` before it passes anything on,
    both ways. The client is connected at once and its first answer (a TLS
    handshake's, say) comes late, as over a slow or far link. */
class DelayingRelay
{
public:
    DelayingRelay (int targetPort, int delayMs);
    ~DelayingRelay();

    int getPort() const { return port; }

    /** How many connections were passed on after their wait. */
    int getConnectionsPassedOn() const { return passedOn.load(); }

private:
    void relay (juce::StreamingSocket& client);

    const int targetPort, delayMs;
    juce::StreamingSocket listener;
    int port = 0;
    std::atomic<bool> stopping { false };
    std::atomic<int> passedOn { 0 };
    juce::WaitableEvent stopped { true };
    std::thread acceptor;
    std::vector<std::thread> relays;
};

} // namespace HalvorinTest
