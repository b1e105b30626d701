/*
 * Converts a firmware version between its 16-bit blob and its text, and orders two blobs by age.
 * Both init methods convert the input to the other form and back, and call store() only when the
 * round trip gives the same value, so blob, text and flags stay in step. When an init method
 * returns false, the object keeps what it held before.
 */
namespace Halvorin
{

namespace
{
    // Leading white space, an optional sign, then decimal digits up to the
    // first non-digit; 0 without digits. Wide enough that no 32-bit overflow
    // can make an out-of-range number look valid.
    juce::int64 parseLeadingInteger (const juce::String& text)
    {
        auto p = text.getCharPointer();

        while (p.isWhitespace())
            ++p;

        bool negative = false;

        if (*p == '+' || *p == '-')
            negative = (p.getAndAdvance() == '-');

        juce::int64 value = 0;

        for (; p.isDigit(); ++p)
        {
            value = value * 10 + (*p - '0');

            // Stops long before a run of digits could overflow value; what is returned then is far
            // outside 0 to 127, so versionStringToBlob refuses it.
            if (value > 0xFFFFFFFFLL)
                break;
        }

        return negative ? -value : value;
    }
}

juce::String FirmwareVersion::versionBlobToString (juce::uint16 blob)
{
    if (blob == invalidBlob)
        return "Invalid firmware";

    const int kind = blob >> 14;
    juce::String text = juce::String ((blob >> 7) & 0x7F) + "." + juce::String (blob & 0x7F);

    if (kind == 1)
        text << "-beta";
    else if (kind == 2)
        text << "-alpha";

    return text;
}

juce::uint16 FirmwareVersion::versionStringToBlob (const juce::String& text)
{
    if (! text.containsChar ('.'))
        return invalidBlob;

    const auto major = parseLeadingInteger (text.upToFirstOccurrenceOf (".", false, false));
    auto rest = text.fromFirstOccurrenceOf (".", false, false);
    int kind = 0;

    if (rest.containsChar ('-'))
    {
        // Another suffix counts as a release here: "2.13-rc" gives the blob of 2.13. initFromStr
        // still refuses it, because that blob reads back as "2.13".
        kind = rest.contains ("beta") ? 1 : (rest.contains ("alpha") ? 2 : 0);
        rest = rest.upToFirstOccurrenceOf ("-", false, false);
    }

    const auto minor = parseLeadingInteger (rest);

    if (major < 0 || major > 127 || minor < 0 || minor > 127)
        return invalidBlob;

    // "2.13-beta" becomes 1 << 14 | 2 << 7 | 13 = 0x410D.
    return static_cast<juce::uint16> (kind << 14 | static_cast<int> (major) << 7 | static_cast<int> (minor));
}

// Negative when a is older, positive when it is newer. Fields are compared in place under their
// masks, the kind last, so 2.2 < 2.13-alpha < 2.13-beta < 2.13.
int FirmwareVersion::compareBlobs (juce::uint16 a, juce::uint16 b)
{
    if (a == b)
        return 0;

    const auto compareField = [a, b] (int mask)
    {
        return (a & mask) < (b & mask) ? -1 : ((a & mask) > (b & mask) ? 1 : 0);
    };

    if (const auto major = compareField (0x3F80))
        return major;

    if (const auto minor = compareField (0x7F))
        return minor;

    // Same number: the larger kind value (alpha > beta > release) is older.
    return (a & 0xC000) > (b & 0xC000) ? -1 : 1;
}

void FirmwareVersion::store (juce::uint16 blob, const juce::String& text)
{
    versionBlob = blob;
    versionString = text;
    betaFlag = text.contains ("-beta");
    alphaFlag = text.contains ("-alpha");
}

bool FirmwareVersion::initFromStr (const juce::String& text)
{
    const auto s = text.trim().toLowerCase();

    if (! s.containsChar ('.'))
        return false;

    const auto blob = versionStringToBlob (s);

    // Only canonical text passes: "2.013" reads back as "2.13" and is refused.
    if (versionBlobToString (blob) != s)
        return false;

    store (blob, s);
    return true;
}

bool FirmwareVersion::initFromBlob (juce::uint16 blob)
{
    const auto s = versionBlobToString (blob);

    // Kind 3 has no suffix, so its text gives kind 0 and the blob is refused. invalidBlob does
    // pass, as its text has no dot: true does not imply isValid().
    if (versionStringToBlob (s) != blob)
        return false;

    store (blob, s);
    return true;
}

} // namespace Halvorin
