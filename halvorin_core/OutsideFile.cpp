/*
 * Collects a file or stream in memory up to a byte limit. read() gets a checked stream from open()
 * and passes it to readAll(), which fills a local buffer, so the caller's block stays empty unless
 * the result is complete.
 */
namespace Halvorin
{

OutsideFile::Read OutsideFile::read (const juce::File& file, Accept accept, size_t maxBytes, juce::MemoryBlock& contents)
{
    contents.reset();
    auto problem = Read::unreadable;
    const auto stream = open (file, accept, problem);
    return stream != nullptr ? readAll (*stream, maxBytes, contents) : problem;
}

OutsideFile::Read OutsideFile::readAll (juce::InputStream& stream, size_t maxBytes, juce::MemoryBlock& contents)
{
    contents.reset();
    juce::MemoryBlock buffer;
    char chunk[16384];

    while (buffer.getSize() <= maxBytes)
    {
        // One byte past the limit is requested to tell a full file from a longer one: with
        // maxBytes 20000 the requests are at most 16384, then 3617 bytes.
        const auto wanted = (int) juce::jmin (sizeof (chunk), maxBytes + 1 - buffer.getSize());
        const auto numRead = stream.read (chunk, wanted);

        if (numRead < 0)
            return Read::unreadable;

        if (numRead == 0)
        {
            // The framework's file stream reports a failed read as its end, with a status.
            if (auto* fileStream = dynamic_cast<juce::FileInputStream*> (&stream); fileStream != nullptr && fileStream->getStatus().failed())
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
