/*
 * Runs an httplib server on its own thread and answers from a table of path patterns that tests
 * may extend while it runs. A constructor picks the plain or TLS server, and start() installs one
 * catch-all route, binds a free port and waits until the server is running. Each GET then looks up
 * its handler in the table; the serve and redirect methods are shorthands that add entries through
 * handle(). One mutex guards the table and the recorded targets, as server threads and the test's
 * thread both use them.
 */
#include "TestHttpServer.h"

#include <httplib.h>

namespace HalvorinTest
{

TestHttpServer::TestHttpServer() : server (std::make_unique<httplib::Server>())
{
    start();
}

bool TestHttpServer::canServeTls()
{
   #ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    return true;
   #else
    return false;
   #endif
}

bool TestHttpServer::writeSelfSignedCertificate (const juce::File& certificate, const juce::File& privateKey)
{
    juce::ChildProcess openssl;

    // The key is left without a passphrase (-nodes) so the server can load it unattended. The
    // address is also given as subjectAltName, since clients that check an IP address look for it
    // there rather than in the CN.
    if (! openssl.start (juce::StringArray { "openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                                             "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                                             "-keyout", privateKey.getFullPathName(), "-out", certificate.getFullPathName() }))
        return false;

    // Reading to the end of the output waits for openssl to finish; the files are looked for only
    // after that.
    openssl.readAllProcessOutput();
    return certificate.existsAsFile() && privateKey.existsAsFile();
}

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
TestHttpServer::TestHttpServer (const juce::File& certificate, const juce::File& privateKey)
    : server (std::make_unique<httplib::SSLServer> (certificate.getFullPathName().toRawUTF8(),
                                                    privateKey.getFullPathName().toRawUTF8())),
      secure (true)
{
    start();
}
#else
// Without TLS this delegates to the plain constructor, so `secure` stays false and
// getRootAddress() gives an http address.
TestHttpServer::TestHttpServer (const juce::File&, const juce::File&) : TestHttpServer()
{
    jassertfalse; // no TLS here: ask canServeTls() first
}
#endif

void TestHttpServer::start()
{
    // Runs before routing, so targets that no handler serves are recorded too. Unhandled lets the
    // request go on to the route below.
    server->set_pre_routing_handler ([this] (const httplib::Request& request, httplib::Response&)
    {
        std::lock_guard<std::mutex> guard (lock);
        targets.push_back (request.target);
        return httplib::Server::HandlerResponse::Unhandled;
    });

    // One route, taken before the server starts: the handlers that tests add
    // while it serves are kept under the lock (the server's own routes may
    // not change while it runs). The first whose path matches answers, as
    // with the server's routes.
    server->Get (".*", [this] (const httplib::Request& request, httplib::Response& response)
    {
        // The handler is copied out and called after the lock is released, so it may itself call
        // handle() or getRequestTargets(), which take the same non-recursive mutex.
        Handler handler;
        {
            std::lock_guard<std::mutex> guard (lock);

            for (const auto& [pattern, candidate] : handlers)
            {
                // The pattern must match the whole path: "/a" does not match "/a/b". The query is
                // not part of request.path.
                if (std::regex_match (request.path, pattern))
                {
                    handler = candidate;
                    break;
                }
            }
        }

        if (handler)
            handler (request, response);
        else
            response.status = 404;
    });

    // Like a real web server, unknown paths get an error page.
    server->set_error_handler ([] (const httplib::Request&, httplib::Response& response)
    {
        // A handler that sets 404 with a body of its own keeps that body, and other error statuses
        // are left as they are.
        if (response.body.empty() && response.status == 404)
            response.set_content ("<html><body>404 Not Found</body></html>", "text/html");
    });

    // Binding comes before the thread starts, so the port is known here; the wait below means a
    // test can connect as soon as the constructor returns.
    port = server->bind_to_any_port ("127.0.0.1");
    thread = std::thread ([this] { server->listen_after_bind(); });
    while (! server->is_running())
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
}

TestHttpServer::~TestHttpServer()
{
    *stopping = true;
    // With `stopping` already set, a trickling response gives up at its next 10 ms check. stop()
    // makes listen_after_bind() return, which lets the join finish.
    server->stop();
    thread.join();
}

juce::String TestHttpServer::getRootAddress() const
{
    return juce::String (secure ? "https" : "http") + "://127.0.0.1:" + juce::String (port) + "/";
}

void TestHttpServer::handle (const std::string& path, Handler handler)
{
    std::lock_guard<std::mutex> guard (lock);
    // The path is a regular expression, so special characters need escaping. Entries are appended
    // and the first match wins: a second entry for the same path does not replace the first.
    handlers.emplace_back (std::regex (path), std::move (handler));
}

void TestHttpServer::serve (const std::string& path, const std::string& body, int status)
{
    // Captured by value, because the handler runs later on a server thread, when the caller's
    // strings may be gone.
    handle (path, [body, status] (const httplib::Request&, httplib::Response& response)
    {
        response.status = status;
        response.set_content (body, "text/plain");
    });
}

void TestHttpServer::serve (const std::string& path, const juce::MemoryBlock& body)
{
    // An empty block may have a null data pointer, which must not reach the string constructor.
    // Passing the size keeps zero bytes in the body.
    serve (path, body.getSize() == 0 ? std::string() : std::string (static_cast<const char*> (body.getData()), body.getSize()));
}

void TestHttpServer::redirectChain (const std::string& firstPath, int hops, const std::string& target)
{
    for (int i = 0; i < hops; ++i)
    {
        // With firstPath "/a" and three hops: /a leads to /a-hop1, that to /a-hop2, and that to
        // target. One hop goes straight to target; zero hops add nothing.
        const auto from = i == 0 ? firstPath : firstPath + "-hop" + std::to_string (i);
        const auto to = i == hops - 1 ? target : firstPath + "-hop" + std::to_string (i + 1);
        handle (from, [to] (const httplib::Request&, httplib::Response& response) { response.set_redirect (to); });
    }
}

void TestHttpServer::serveBrokenOff (const std::string& path, const std::string& body, size_t announcedLength)
{
    handle (path, [body, announcedLength] (const httplib::Request&, httplib::Response& response)
    {
        // The body must be shorter than the announced length. With 10 bytes of 100 announced, the
        // first call sends 10, the next comes with offset 10 and returns false, which ends the
        // response 90 bytes short.
        response.set_content_provider (announcedLength, "text/plain",
                                       [body] (size_t offset, size_t, httplib::DataSink& sink)
                                       {
                                           if (offset < body.size())
                                           {
                                               sink.write (body.data() + offset, body.size() - offset);
                                               return true;
                                           }

                                           return false; // the connection breaks off
                                       });
    });
}

void TestHttpServer::serveChunked (const std::string& path, const std::string& body)
{
    handle (path, [body] (const httplib::Request&, httplib::Response& response)
    {
        // Pieces are at most 16384 bytes: a body of 40000 goes out as 16384, 16384 and 7232, then
        // done() sends the closing chunk.
        response.set_chunked_content_provider ("application/octet-stream",
                                               [body] (size_t offset, httplib::DataSink& sink)
                                               {
                                                   if (offset < body.size())
                                                       sink.write (body.data() + offset, std::min<size_t> (body.size() - offset, 16384));
                                                   else
                                                       sink.done();

                                                   return true;
                                               });
    });
}

void TestHttpServer::serveTrickle (const std::string& path, size_t announcedLength, int intervalMs, size_t bytesPerInterval)
{
    // The handler holds its own share of the stop flag, so the flag outlives whichever of server
    // and handler goes first.
    handle (path, [announcedLength, intervalMs, bytesPerInterval, stop = stopping] (const httplib::Request&, httplib::Response& response)
    {
        response.set_content_provider (announcedLength, "application/octet-stream",
                                       [intervalMs, bytesPerInterval, stop] (size_t, size_t length, httplib::DataSink& sink)
                                       {
                                           // Sleeping in 10 ms steps lets a stop cut a long
                                           // interval short. It also rounds the interval up: 25 ms
                                           // becomes three steps, 30 ms.
                                           for (int waited = 0; waited < intervalMs && ! *stop; waited += 10)
                                               std::this_thread::sleep_for (std::chrono::milliseconds (10));

                                           // `length` is what remains of the announced size, so
                                           // the last piece is cut to fit.
                                           const std::string bytes (std::min (bytesPerInterval, length), 'x');
                                           return ! *stop && sink.write (bytes.data(), bytes.size());
                                       });
    });
}

std::vector<std::string> TestHttpServer::getRequestTargets()
{
    // Returns a copy made under the lock, as server threads may append at the same time.
    std::lock_guard<std::mutex> guard (lock);
    return targets;
}

} // namespace HalvorinTest
