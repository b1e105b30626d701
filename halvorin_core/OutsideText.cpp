/*
 * Turns outside bytes into text only after checking them, and shows them as hexadecimal digits
 * when the check fails.
 */
namespace Halvorin
{

std::optional<juce::String> OutsideText::fromBytes (const void* data, size_t size)
{
    // Comes before the null test, so null data of size 0 gives empty text rather than nothing.
    if (size == 0)
        return juce::String();

    const auto* chars = static_cast<const char*> (data);

    if (data == nullptr || size > (size_t) std::numeric_limits<int>::max() || std::memchr (chars, 0, size) != nullptr
        || ! juce::CharPointer_UTF8::isValidString (chars, (int) size))
        return std::nullopt;

    return juce::String::fromUTF8 (chars, (int) size);
}

juce::String OutsideText::describe (const void* data, size_t size)
{
    if (const auto text = fromBytes (data, size))
        return *text;

    // Bounds a log line to 1024 bytes, which is 2048 digits without spaces.
    return juce::String::toHexString (data, (int) juce::jmin (size, (size_t) 1024), 0);
}

} // namespace Halvorin
