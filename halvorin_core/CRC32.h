#pragma once

namespace Halvorin
{

/** CRC-32/JAMCRC over 32-bit words taken little-endian: the value the
    bootloader computes for every page it receives. */
class CRC32
{
public:
    static juce::uint32 calculate (const juce::Array<juce::uint32>& words);
    static juce::uint32 calculate (const juce::uint32* words, size_t numWords);
};

} // namespace Halvorin
