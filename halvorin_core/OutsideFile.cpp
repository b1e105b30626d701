/*
 * Reads a file in chunks of up to 16384 bytes into a local buffer, which reaches the caller only
 * when the whole file fits the bound.
 */
namespace Halvorin
{

OutsideFile::Read OutsideFile::read (const juce::File& file, size_t maxBytes, juce::MemoryBlock& contents)
{
    // Emptied first, so no earlier bytes remain when the read is refused.
    contents.reset();
    juce::FileInputStream stream (file);

    if (stream.failedToOpen())
        return Read::unreadable;

    juce::MemoryBlock buffer;
    char chunk[16384];

    while (buffer.getSize() <= maxBytes)
    {
        // With maxBytes 100 and 100 bytes held, one more is asked for: getting it makes 101 and
        // means too large, while end of file means an exact fit.
        const auto wanted = (int) juce::jmin (sizeof (chunk), maxBytes + 1 - buffer.getSize());
        const auto numRead = stream.read (chunk, wanted);

        // The stream reports a failed read as its end, with a status.
        if (numRead <= 0)
        {
            if (stream.getStatus().failed())
                return Read::unreadable;

            break;
        }

        buffer.append (chunk, (size_t) numRead);
    }

    if (buffer.getSize() > maxBytes)
        return Read::tooLarge;

    contents = std::move (buffer);
    return Read::complete;
}

} // namespace Halvorin
