namespace Halvorin
{

bool AudioFileChunks::fitInStream (juce::InputStream& stream)
{
    const auto fileSize = stream.getTotalLength();
    char form[4] = {}, type[4] = {};

    // The form's tag, its length (not needed: the file's size bounds the walk), its type.
    if (stream.read (form, 4) != 4 || ! stream.setPosition (8) || stream.read (type, 4) != 4)
        return true;

    const auto isTag = [] (const char* bytes, const char* tag) { return std::memcmp (bytes, tag, 4) == 0; };
    const bool littleEndian = isTag (form, "RIFF") || isTag (form, "RF64");
    const bool bigEndian = isTag (form, "FORM") || isTag (form, "RIFX");

    if (! littleEndian && ! bigEndian)
        return true;

    for (juce::int64 position = 12; position + 8 <= fileSize;)
    {
        char id[4] = {};

        if (! stream.setPosition (position) || stream.read (id, 4) != 4)
            return true;

        const auto length = (juce::int64) (juce::uint32) (littleEndian ? stream.readInt() : stream.readIntBigEndian());

        if (length > fileSize - position - 8)
        {
            // Sample data that claims more than the file holds (RF64's
            // placeholder, a recording cut short) is bounded by the readers
            // themselves; nothing after it can be found.
            return isTag (id, "data") || isTag (id, "SSND");
        }

        position += 8 + length + (length & 1);
    }

    return true;
}

} // namespace Halvorin
