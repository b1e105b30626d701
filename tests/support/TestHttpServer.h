#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace httplib { class Server; struct Request; struct Response; }

namespace HalvorinTest
{

/** A real HTTP (or HTTPS) server on 127.0.0.1 and a free port, serving what
    each test sets up, and recording every request's target. */
class TestHttpServer
{
public:
    using Handler = std::function<void (const httplib::Request&, httplib::Response&)>;

    TestHttpServer();
    /** HTTPS with this certificate and key (PEM files); only where the
        server library has TLS (canServeTls). */
    TestHttpServer (const juce::File& certificate, const juce::File& privateKey);
    static bool canServeTls();

    /** Writes a self-signed certificate for 127.0.0.1 and its key (PEM), as
        no system trusts it; false when it could not be made. */
    static bool writeSelfSignedCertificate (const juce::File& certificate, const juce::File& privateKey);
    ~TestHttpServer();

    /** http://127.0.0.1:PORT/ (https for a TLS server). */
    juce::String getRootAddress() const;
    int getPort() const { return port; }

    void handle (const std::string& path, Handler handler);
    void serve (const std::string& path, const std::string& body, int status = 200);
    void serve (const std::string& path, const juce::MemoryBlock& body);

    /** Redirects /hopN to /hop(N+1) ... and the last hop to `target`. */
    void redirectChain (const std::string& firstPath, int hops, const std::string& target);

    /** Announces `announcedLength` bytes, sends `sentBytes` of them, then breaks off. */
    void serveBrokenOff (const std::string& path, const std::string& body, size_t announcedLength);

    /** Sends the body without announcing its length (chunked). */
    void serveChunked (const std::string& path, const std::string& body);

    /** Announces `announcedLength` bytes and sends `bytesPerInterval` of them every `intervalMs`. */
    void serveTrickle (const std::string& path, size_t announcedLength, int intervalMs, size_t bytesPerInterval = 1);

    std::vector<std::string> getRequestTargets();

private:
    void start();

    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;
    bool secure = false;
    std::mutex lock;
    std::vector<std::string> targets;
    std::vector<std::pair<std::regex, Handler>> handlers;
    std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>> (false);
};

} // namespace HalvorinTest
