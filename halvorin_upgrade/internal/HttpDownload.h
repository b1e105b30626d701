#pragma once

namespace Halvorin
{

/** One HTTP(S) GET whose body is read into memory, on libcurl directly:
    bounded in size, in time (connecting, a stalled transfer, and the whole
    request with its redirects) and stoppable from another thread within a
    second. Redirects are followed here, hop by hop, so that none may leave
    HTTPS; libcurl reads the headers and resolves each Location. */
class HttpDownload
{
public:
    struct Options
    {
        int connectionTimeoutMs;
        /** A transfer slower than 100 bytes/s for this long ends. */
        int stallTimeoutMs;
        /** The whole request, redirects included. */
        int deadlineMs;
        int maxRedirects;
        size_t maxBodyBytes;
        /** Asked at least once a second while the request lasts; true ends it. */
        std::function<bool()> shouldStop = {};
    };

    enum class Outcome
    {
        complete,          // the whole body arrived (whatever the status code, but a redirect's)
        noAnswer,          // no connection, no response, or too many redirects
        brokenOff,         // the transfer ended before the announced length, with an error, or stalled
        tooLarge,          // announced or delivered more than maxBodyBytes
        redirectRefused,   // a redirect to a scheme other than http(s), from https to http, or without a Location
        timedOut,          // the deadline passed
        stopped            // shouldStop said so
    };

    struct Result
    {
        Outcome outcome = Outcome::noAnswer;
        int statusCode = 0;       // of the last response, 0 when none arrived
        juce::MemoryBlock body;   // empty unless complete
        /** The transfer library's own words for a failed transfer (empty when none). */
        juce::String failure;
        /** The server's certificate was not one the system trusts (or did not name it). */
        bool certificateRefused = false;
    };

    static Result get (const juce::String& address, const Options& options);

    /** A redirect may go from http to http(s) and from https to https only. */
    static bool isRedirectAllowed (const juce::String& from, const juce::String& to);
};

} // namespace Halvorin
