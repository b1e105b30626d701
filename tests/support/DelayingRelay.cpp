/*
 * An accept thread polls the listener and gives each connection a relay thread of its own, which
 * waits out the delay, then dials the target and copies bytes. `stopping` and `stopped` end both
 * kinds of thread. The destructor joins them before the members they use go away.
 */
#include "DelayingRelay.h"

namespace HalvorinTest
{

DelayingRelay::DelayingRelay (int target, int delay) : targetPort (target), delayMs (delay)
{
    if (! listener.createListener (0, "127.0.0.1"))
        return;

    port = listener.getBoundPort();
    acceptor = std::thread ([this]
    {
        while (! stopping)
        {
            if (listener.waitUntilReady (true, 100) != 1)
                continue;

            std::shared_ptr<juce::StreamingSocket> client (listener.waitForNextConnection());

            if (client != nullptr && ! stopping)
                relays.emplace_back ([this, client] { relay (*client); });
        }
    });
}

DelayingRelay::~DelayingRelay()
{
    stopping = true;
    stopped.signal();

    if (acceptor.joinable())
        acceptor.join();

    // The acceptor has been joined, so nothing can add to `relays` during this loop.
    for (auto& each : relays)
        each.join();

    listener.close();
}

void DelayingRelay::relay (juce::StreamingSocket& client)
{
    // True means the destructor signalled, so a long delay never holds up its joins.
    if (stopped.wait (delayMs))
        return;

    juce::StreamingSocket server;

    if (! server.connect ("127.0.0.1", targetPort, 5000))
        return;

    ++passedOn;
    char buffer[16384];

    // Both ways, until either side closes.
    for (;;)
    {
        if (stopping)
            return;

        for (auto* from : { &client, &server })
        {
            auto* to = from == &client ? &server : &client;
            const auto ready = from->waitUntilReady (true, 10);

            if (ready < 0)
                return;

            if (ready == 0)
                continue;

            const auto got = from->read (buffer, (int) sizeof (buffer), false);

            if (got <= 0)
                return;

            // A write may take only part: with 1000 bytes read and 600 sent, the next pass sends
            // 400 from offset 600.
            for (int written = 0; written < got;)
            {
                const auto sent = to->write (buffer + written, got - written);

                if (sent <= 0)
                    return;

                written += sent;
            }
        }
    }
}

} // namespace HalvorinTest
