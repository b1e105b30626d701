/*
 * A background thread accepts loopback connections and keeps them open unanswered until the
 * destructor stops it.
 */
#include "SilentServer.h"

namespace HalvorinTest
{

SilentServer::SilentServer()
{
    listener.createListener (0, "127.0.0.1");
    thread = std::thread ([this]
    {
        // Each wait ends after 50 ms at the latest, so the destructor's join soon returns.
        while (! stop)
            if (listener.waitUntilReady (true, 50) == 1)
                if (auto* connection = listener.waitForNextConnection())
                    accepted.emplace_back (connection);
    });
}

SilentServer::~SilentServer()
{
    stop = true;
    thread.join();
    listener.close();
}

juce::String SilentServer::getRootAddress() const
{
    return "http://127.0.0.1:" + juce::String (listener.getBoundPort()) + "/";
}

} // namespace HalvorinTest
