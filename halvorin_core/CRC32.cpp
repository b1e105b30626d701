namespace Halvorin
{

juce::uint32 CRC32::calculate (const juce::Array<juce::uint32>& words)
{
    return calculate (words.begin(), static_cast<size_t> (words.size()));
}

juce::uint32 CRC32::calculate (const juce::uint32* words, size_t numWords)
{
    // JAMCRC is the complement of the common CRC-32, so zlib's well-kept
    // table-driven code does the work. It wants the words' bytes, least
    // significant first.
    uLong crc = ::crc32 (0L, Z_NULL, 0);
    constexpr size_t wordsPerChunk = 64;
    juce::uint8 bytes[4 * wordsPerChunk];

    for (size_t done = 0; done < numWords;)
    {
        const auto chunk = juce::jmin (numWords - done, wordsPerChunk);

        for (size_t i = 0; i < chunk; ++i)
        {
            const auto word = words[done + i];
            bytes[4 * i]     = static_cast<juce::uint8> (word);
            bytes[4 * i + 1] = static_cast<juce::uint8> (word >> 8);
            bytes[4 * i + 2] = static_cast<juce::uint8> (word >> 16);
            bytes[4 * i + 3] = static_cast<juce::uint8> (word >> 24);
        }

        crc = ::crc32 (crc, bytes, static_cast<uInt> (4 * chunk));
        done += chunk;
    }

    return ~static_cast<juce::uint32> (crc);
}

} // namespace Halvorin
