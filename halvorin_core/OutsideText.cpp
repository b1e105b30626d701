/*
 * Turns raw bytes into strings fit for logs and display. fromBytes() is the strict gate,
 * describe() falls back to hex where it refuses, and shown() takes text already decoded and
 * escapes its control characters.
 */
namespace Halvorin
{

std::optional<juce::String> OutsideText::fromBytes (const void* data, size_t size)
{
    if (size == 0)
        return juce::String();

    const auto* chars = static_cast<const char*> (data);

    // The order matters: null is ruled out before memchr reads, and the size is known to fit an
    // int before it is cast to one.
    if (data == nullptr || size > (size_t) std::numeric_limits<int>::max() || std::memchr (chars, 0, size) != nullptr
        || ! juce::CharPointer_UTF8::isValidString (chars, (int) size))
        return std::nullopt;

    return juce::String::fromUTF8 (chars, (int) size);
}

juce::String OutsideText::describe (const void* data, size_t size)
{
    if (const auto text = fromBytes (data, size))
        return *text;

    // Only the first 1024 bytes are written, without spaces, so at most 2048 digits.
    return juce::String::toHexString (data, (int) juce::jmin (size, (size_t) 1024), 0);
}

juce::String OutsideText::shown (const juce::String& text)
{
    bool anyControl = false;

    for (const auto character : text)
        anyControl = anyControl || character < 0x20 || (character >= 0x7F && character <= 0x9F);

    if (! anyControl)
        return text;

    juce::String result;
    result.preallocateBytes (text.getNumBytesAsUTF8());

    for (const auto character : text)
    {
        // Backslashes already present stay single, so the result is for reading, not for
        // converting back.
        if (character == '\n')
            result << "\\n";
        else if (character == '\r')
            result << "\\r";
        else if (character == '\t')
            result << "\\t";
        else if (character < 0x20 || character == 0x7F)
            result << "\\x" << juce::String::toHexString ((int) character).paddedLeft ('0', 2);
        else if (character >= 0x80 && character <= 0x9F)
            result << "\\u" << juce::String::toHexString ((int) character).paddedLeft ('0', 4);
        else
            result << juce::String::charToString (character);
    }

    return result;
}

} // namespace Halvorin
