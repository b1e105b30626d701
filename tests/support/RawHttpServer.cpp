/*
 * One thread does everything in turn: it accepts a connection, reads the request head, notes the
 * target, and writes the responder's string unchanged. The responder therefore runs on that
 * thread, not the test's.
 */
#include "RawHttpServer.h"

namespace HalvorinTest
{

RawHttpServer::RawHttpServer (Responder responderToUse) : responder (std::move (responderToUse))
{
    listener.createListener (0, "127.0.0.1");
    thread = std::thread ([this]
    {
        while (! stop)
        {
            if (listener.waitUntilReady (true, 50) != 1)
                continue;

            std::unique_ptr<juce::StreamingSocket> connection (listener.waitForNextConnection());

            if (connection == nullptr)
                continue;

            std::string request;
            char byte = 0;

            // Reading stops at the blank line, after two silent seconds or on a close; a request
            // body is not read.
            while (request.find ("\r\n\r\n") == std::string::npos && connection->waitUntilReady (true, 2000) == 1
                   && connection->read (&byte, 1, false) == 1)
                request += byte;

            // In "GET /a?b=1 HTTP/1.1" the target starts at 4 and the next space is at 10, giving
            // six characters.
            const auto lineStart = request.find (' ') + 1;
            const auto target = request.substr (lineStart, request.find (' ', lineStart) - lineStart);
            {
                // Noted before the answer goes out, so a client holding its answer finds its
                // target listed.
                const std::lock_guard<std::mutex> guard (lock);
                targets.push_back (target);
            }

            const auto answer = responder (target);
            connection->write (answer.data(), (int) answer.size());
        }
    });
}

RawHttpServer::~RawHttpServer()
{
    stop = true;
    thread.join();
    listener.close();
}

juce::String RawHttpServer::getRootAddress() const
{
    return "http://127.0.0.1:" + juce::String (listener.getBoundPort()) + "/";
}

std::vector<std::string> RawHttpServer::getRequestTargets()
{
    const std::lock_guard<std::mutex> guard (lock);
    return targets;
}

} // namespace HalvorinTest
