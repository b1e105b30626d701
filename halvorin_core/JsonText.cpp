namespace Halvorin
{

juce::String JsonText::write (const juce::var& value, bool oneLine)
{
    // The framework's output escapes each backslash, so an escape is always
    // a backslash and the byte after it. Byte by byte into one buffer: a
    // String grown a character at a time is scanned to its end each time.
    const auto written = juce::JSON::toString (value, oneLine);
    const auto* bytes = written.toRawUTF8();
    const auto size = written.getNumBytesAsUTF8();
    juce::MemoryOutputStream json (size + 64);
    bool inText = false;

    for (size_t i = 0; i < size; ++i)
    {
        if (bytes[i] == '\\' && i + 1 < size)
        {
            if (bytes[++i] == 'a')
                json.write ("\\u0007", 6);
            else
                json.write (bytes + i - 1, 2);

            continue;
        }

        if (bytes[i] == '"')
            inText = ! inText;

        // The framework writes a fraction with 15 to 17 digits (8.783 as
        // 8.782999999999999): the shortest text that reads back as the same number.
        if (! inText && (bytes[i] == '-' || juce::CharacterFunctions::isDigit ((char) bytes[i])))
        {
            size_t end = i;

            while (end < size && std::strchr ("+-.0123456789eE", bytes[end]) != nullptr)
                ++end;

            const std::string number (bytes + i, end - i);

            if (number.find_first_of (".eE") != std::string::npos)
            {
                double parsed = 0.0;
                char shortest[32];
                const auto read = std::from_chars (number.data(), number.data() + number.size(), parsed);
                const auto converted = std::to_chars (shortest, shortest + sizeof (shortest), parsed);

                if (read.ec == std::errc() && converted.ec == std::errc())
                {
                    json.write (shortest, (size_t) (converted.ptr - shortest));
                    i = end - 1;
                    continue;
                }
            }

            json.write (bytes + i, end - i);
            i = end - 1;
            continue;
        }

        json.writeByte (bytes[i]);
    }

    return json.toUTF8();
}

namespace
{
    bool isHighSurrogate (juce::juce_wchar c)   { return c >= 0xd800 && c <= 0xdbff; }
    bool isLowSurrogate (juce::juce_wchar c)    { return c >= 0xdc00 && c <= 0xdfff; }

    juce::var withSurrogatesJoined (const juce::var& value)
    {
        if (value.isString())
            return JsonText::joinSurrogates (value.toString());

        if (auto* array = value.getArray())
            for (auto& element : *array)
                element = withSurrogatesJoined (element);

        if (auto* object = value.getDynamicObject())
        {
            auto& properties = object->getProperties();

            for (int i = 0; i < properties.size(); ++i)
                *properties.getVarPointerAt (i) = withSurrogatesJoined (*properties.getVarPointerAt (i));
        }

        return value;
    }
}

juce::String JsonText::joinSurrogates (const juce::String& text)
{
    // A half is held in UTF-8 as three bytes from 0xED 0xA0: most texts have none.
    const auto* bytes = text.toRawUTF8();
    bool anyHalf = false;

    for (const auto* b = bytes; *b != 0 && ! anyHalf; ++b)
        anyHalf = (juce::uint8) b[0] == 0xed && (juce::uint8) b[1] >= 0xa0;

    if (! anyHalf)
        return text;

    std::vector<juce::juce_wchar> joined;
    joined.reserve ((size_t) text.length() + 1);

    for (auto character = text.getCharPointer(); ! character.isEmpty();)
    {
        const auto c = character.getAndAdvance();

        if (isHighSurrogate (c) && isLowSurrogate (*character))
            joined.push_back (0x10000 + ((c - 0xd800) << 10) + (character.getAndAdvance() - 0xdc00));
        else
            joined.push_back (isHighSurrogate (c) || isLowSurrogate (c) ? (juce::juce_wchar) 0xfffd : c);
    }

    joined.push_back (0);
    return juce::String (juce::CharPointer_UTF32 (reinterpret_cast<juce::CharPointer_UTF32::CharType*> (joined.data())));
}

juce::Result JsonText::parse (const juce::String& text, juce::var& value)
{
    const auto result = juce::JSON::parse (text, value);

    if (result.wasOk())
        value = withSurrogatesJoined (value);

    return result;
}

} // namespace Halvorin
