#pragma once

namespace Halvorin
{

/** One HTTP(S) GET whose body is read into memory with a bound on its size,
    time-outs on connecting and on a stalled transfer, and redirects followed
    here rather than by the network library, so that none may leave HTTPS. */
class HttpDownload
{
public:
    struct Options
    {
        /** Also the stall limit: under curl a transfer slower than 100 bytes/s
            for this long (rounded up to whole seconds) ends. */
        int connectionTimeoutMs;
        int maxRedirects;
        size_t maxBodyBytes;
    };

    enum class Outcome
    {
        complete,          // the whole body arrived (whatever the status code)
        noAnswer,          // no connection, no response, or too many redirects
        brokenOff,         // the transfer ended before the announced length or with an error
        tooLarge,          // announced or delivered more than maxBodyBytes
        redirectRefused    // a redirect to a scheme other than http(s), or from https to http
    };

    struct Result
    {
        Outcome outcome = Outcome::noAnswer;
        int statusCode = 0;       // of the last response, 0 when none arrived
        juce::MemoryBlock body;   // empty unless complete
    };

    static Result get (const juce::String& address, const Options& options);

    /** The address a Location header points to, seen from `base`. */
    static juce::String resolveLocation (const juce::String& base, const juce::String& location);

    /** A redirect may go from http to http(s) and from https to https only. */
    static bool isRedirectAllowed (const juce::String& from, const juce::String& to);
};

} // namespace Halvorin
