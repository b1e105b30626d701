namespace Halvorin
{

namespace
{
    juce::String schemeOf (const juce::String& address)
    {
        return address.upToFirstOccurrenceOf ("://", false, false).toLowerCase();
    }

    bool isRedirectStatus (int status)
    {
        return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    }
}

bool HttpDownload::isRedirectAllowed (const juce::String& from, const juce::String& to)
{
    const auto target = schemeOf (to);

    if (target != "http" && target != "https")
        return false;

    return schemeOf (from) != "https" || target == "https";
}

juce::String HttpDownload::resolveLocation (const juce::String& base, const juce::String& location)
{
    const auto trimmed = location.trim();

    if (trimmed.contains ("://"))
        return trimmed;

    const auto scheme = schemeOf (base);
    const auto afterScheme = base.fromFirstOccurrenceOf ("://", false, false);
    const auto authority = afterScheme.upToFirstOccurrenceOf ("/", false, false)
                                      .upToFirstOccurrenceOf ("?", false, false);
    const auto origin = scheme + "://" + authority;

    if (trimmed.startsWith ("//"))
        return scheme + ":" + trimmed;

    if (trimmed.startsWith ("/"))
        return origin + trimmed;

    // Relative to the folder of the base address's path.
    auto path = afterScheme.substring (authority.length()).upToFirstOccurrenceOf ("?", false, false);
    path = path.upToLastOccurrenceOf ("/", true, false);

    if (path.isEmpty())
        path = "/";

    return origin + path + trimmed;
}

HttpDownload::Result HttpDownload::get (const juce::String& address, const Options& options)
{
    Result result;
    auto current = address;

    for (int redirects = 0;; ++redirects)
    {
        juce::StringPairArray headers;
        int status = 0;
        auto stream = juce::URL (current).createInputStream (juce::URL::InputStreamOptions (juce::URL::ParameterHandling::inAddress)
                                                                 .withConnectionTimeoutMs (options.connectionTimeoutMs)
                                                                 .withNumRedirectsToFollow (0)
                                                                 .withStatusCode (&status)
                                                                 .withResponseHeaders (&headers));
        result.statusCode = status;

        if (stream == nullptr)
        {
            result.outcome = Outcome::noAnswer;
            return result;
        }

        const auto location = headers["Location"];

        if (isRedirectStatus (status) && location.isNotEmpty())
        {
            if (redirects >= options.maxRedirects)
            {
                result.outcome = Outcome::noAnswer;
                return result;
            }

            const auto next = resolveLocation (current, location);

            if (! isRedirectAllowed (current, next))
            {
                result.outcome = Outcome::redirectRefused;
                return result;
            }

            current = next;
            continue;
        }

        // The framework would reserve an announced length up front; a body
        // larger than any we accept is refused before reading it.
        const auto announced = stream->getTotalLength();

        if (announced > (juce::int64) options.maxBodyBytes)
        {
            result.outcome = Outcome::tooLarge;
            return result;
        }

        juce::MemoryBlock body;
        char buffer[8192];

        for (;;)
        {
            const auto numRead = stream->read (buffer, (int) sizeof (buffer));

            if (numRead <= 0)
                break;

            if (body.getSize() + (size_t) numRead > options.maxBodyBytes)
            {
                result.outcome = Outcome::tooLarge;
                return result;
            }

            body.append (buffer, (size_t) numRead);
        }

        // A transfer that breaks off ends like a complete one; only the
        // stream's error state or a missing tail tells.
        const auto* web = dynamic_cast<juce::WebInputStream*> (stream.get());

        if ((web != nullptr && web->isError()) || (announced >= 0 && (juce::int64) body.getSize() < announced))
        {
            result.outcome = Outcome::brokenOff;
            return result;
        }

        result.outcome = Outcome::complete;
        result.body = std::move (body);
        return result;
    }
}

} // namespace Halvorin
