/*
 * Runs a GET as a loop of single requests on one curl handle, one pass for the address and one for
 * each redirect followed. The handle keeps its options between passes, while each pass gets a
 * fresh Transfer for the body and for the reason a callback had to end it. One deadline, fixed
 * before the first pass, covers them all. The callbacks run inside curl_easy_perform(), on the
 * thread that called get(), so Transfer needs no lock.
 */
namespace Halvorin
{

namespace
{
    // An address without "://" comes back whole, so a text such as "/path" matches neither http
    // nor https.
    juce::String schemeOf (const juce::String& address)
    {
        return address.upToFirstOccurrenceOf ("://", false, false).toLowerCase();
    }

    /** One easy handle, released on every path. */
    class CurlHandle
    {
    public:
        CurlHandle()
        {
            // Once per process, before the first handle; thread-safe as a local static.
            [[maybe_unused]] static const auto initialised = curl_global_init (CURL_GLOBAL_DEFAULT);
            handle = curl_easy_init();
        }

        ~CurlHandle()
        {
            if (handle != nullptr)
                curl_easy_cleanup (handle);
        }

        CURL* get() const { return handle; }

    private:
        CURL* handle = nullptr;
        JUCE_DECLARE_NON_COPYABLE (CurlHandle)
    };

    /** What the callbacks of one request share. */
    struct Transfer
    {
        const HttpDownload::Options& options;
        juce::MemoryBlock body;
        bool tooLarge = false;
        bool stopped = false;
    };

    size_t appendToBody (char* data, size_t size, size_t count, void* user)
    {
        auto& transfer = *static_cast<Transfer*> (user);
        const auto bytes = size * count;

        // Counts what has really arrived, which covers a response that announces no length. A body
        // of exactly maxBodyBytes still passes.
        if (transfer.body.getSize() + bytes > transfer.options.maxBodyBytes)
        {
            // libcurl reports a short return as a mere write error; the flag keeps the real reason
            // for get().
            transfer.tooLarge = true;
            return 0; // ends the transfer
        }

        transfer.body.append (data, bytes);
        return bytes;
    }

    int askWhetherToStop (void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        auto& transfer = *static_cast<Transfer*> (user);

        if (transfer.options.shouldStop && transfer.options.shouldStop())
        {
            transfer.stopped = true;
            return 1; // ends the transfer
        }

        return 0;
    }

    long secondsCeiling (int milliseconds)
    {
        // libcurl takes whole seconds here, and 0 would switch the stall check off: 1500 ms
        // becomes 2, 0 ms becomes 1.
        return (long) juce::jmax (1, (milliseconds + 999) / 1000);
    }
}

bool HttpDownload::isRedirectAllowed (const juce::String& from, const juce::String& to)
{
    const auto target = schemeOf (to);

    if (target != "http" && target != "https")
        return false;

    return schemeOf (from) != "https" || target == "https";
}

HttpDownload::Result HttpDownload::get (const juce::String& address, const Options& options)
{
    Result result;
    const CurlHandle curl;

    if (curl.get() == nullptr)
        return result;

    auto* const handle = curl.get();
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + options.deadlineMs;
    auto current = address;

    // Signals would act on the whole process, so libcurl must not use them for its time-outs while
    // other threads run.
    curl_easy_setopt (handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt (handle, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are judged hop by hop below; libcurl only reports them.
    curl_easy_setopt (handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt (handle, CURLOPT_CONNECTTIMEOUT_MS, (long) options.connectionTimeoutMs);
    curl_easy_setopt (handle, CURLOPT_LOW_SPEED_LIMIT, 100L);
    curl_easy_setopt (handle, CURLOPT_LOW_SPEED_TIME, secondsCeiling (options.stallTimeoutMs));
    // An announced length above the bound ends the transfer before its body.
    curl_easy_setopt (handle, CURLOPT_MAXFILESIZE_LARGE, (curl_off_t) options.maxBodyBytes);
    curl_easy_setopt (handle, CURLOPT_USERAGENT, "HalvorinFirmwareUpdate");
    curl_easy_setopt (handle, CURLOPT_WRITEFUNCTION, appendToBody);
    // Without this libcurl would not call the progress function, and shouldStop would not be
    // asked.
    curl_easy_setopt (handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt (handle, CURLOPT_XFERINFOFUNCTION, askWhetherToStop);

    for (int redirects = 0;; ++redirects)
    {
        const auto remainingMs = deadline - juce::Time::getMillisecondCounterHiRes();

        if (remainingMs <= 0)
        {
            result.outcome = Outcome::timedOut;
            return result;
        }

        Transfer transfer { options, {}, false, false };
        curl_easy_setopt (handle, CURLOPT_URL, current.toRawUTF8());
        // Only what is left of the deadline. Rounded up, since 0.4 ms cut to 0 would mean no limit
        // at all.
        curl_easy_setopt (handle, CURLOPT_TIMEOUT_MS, (long) std::ceil (remainingMs));
        // The Transfer is a new object on each pass, so both callback pointers must be set again.
        curl_easy_setopt (handle, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt (handle, CURLOPT_XFERINFODATA, &transfer);

        const auto code = curl_easy_perform (handle);
        long status = 0;
        curl_easy_getinfo (handle, CURLINFO_RESPONSE_CODE, &status);
        result.statusCode = (int) status;

        if (code != CURLE_OK)
        {
            result.failure = curl_easy_strerror (code);
            result.certificateRefused = code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE;

            // The flags come first: an end forced by a callback arrives here as a general error
            // code.
            if (transfer.stopped)
                result.outcome = Outcome::stopped;
            else if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
                result.outcome = Outcome::tooLarge;
            // libcurl says time-out for a stall and for the deadline alike; its
            // clock and ours may differ by a few milliseconds.
            else if (code == CURLE_OPERATION_TIMEDOUT && juce::Time::getMillisecondCounterHiRes() >= deadline - 100)
                result.outcome = Outcome::timedOut;
            else
                result.outcome = status == 0 ? Outcome::noAnswer : Outcome::brokenOff;

            return result;
        }

        // Statuses such as 404 or 500 also count as complete, so the caller has to look at
        // statusCode.
        if (status < 300 || status > 399)
        {
            result.outcome = Outcome::complete;
            result.body = std::move (transfer.body);
            return result;
        }

        // A redirect: without a Location there is nowhere to go.
        const char* location = nullptr;
        curl_easy_getinfo (handle, CURLINFO_REDIRECT_URL, &location);
        // The text belongs to the handle and may not outlast its next transfer, so it is copied.
        const auto next = location != nullptr ? juce::String::fromUTF8 (location) : juce::String();

        if (next.isEmpty() || ! isRedirectAllowed (current, next))
        {
            result.outcome = Outcome::redirectRefused;
            return result;
        }

        // With maxRedirects at 3, the fourth redirect ends here, after four requests.
        if (redirects >= options.maxRedirects)
        {
            result.outcome = Outcome::noAnswer;
            return result;
        }

        // The next redirect is judged from this address, so a chain that has reached https cannot
        // return to http.
        current = next;
    }
}

} // namespace Halvorin
