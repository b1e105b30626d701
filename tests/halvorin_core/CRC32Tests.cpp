/*
 * Checks the CRC32 of whole 32-bit words in two ways: against fixed values, and against a slow
 * bitwise calculation over pseudo-random input.
 */
#include "../support/TestSupport.h"

using Halvorin::CRC32;

namespace
{
    // The definition, bit by bit, to check the table-driven code against.
    juce::uint32 referenceJamCrc (const juce::Array<juce::uint32>& words)
    {
        juce::uint32 crc = 0xFFFFFFFF;

        for (auto word : words)
        {
            // The register is shifted right, so a word entering whole counts as its four bytes,
            // lowest first: 0x34333231 is the text "1234".
            crc ^= word;

            for (int bit = 0; bit < 32; ++bit)
                crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
        }

        // There is no final inversion, which is why empty input yields 0xFFFFFFFF.
        return crc;
    }
}

TEST (CRC32, ReferenceValues)
{
    EXPECT_EQ (CRC32::calculate (juce::Array<juce::uint32>()), 0xFFFFFFFFu);
    EXPECT_EQ (CRC32::calculate (juce::Array<juce::uint32> { 0x00000000 }), 0xDEBB20E3u);
    EXPECT_EQ (CRC32::calculate (juce::Array<juce::uint32> { 0x12345678 }), 0x5092782Du);
    EXPECT_EQ (CRC32::calculate (juce::Array<juce::uint32> { 0x34333231, 0x38373635 }), 0x651F2550u);
}

TEST (CRC32, MatchesTheBitwiseDefinitionOnPageSizedInput)
{
    // The fixed seed repeats the same words on every run.
    juce::Random random (42);

    for (int length : { 1, 63, 64, 65, 256, 258 * 3 })
    {
        juce::Array<juce::uint32> words;

        for (int i = 0; i < length; ++i)
            words.add ((juce::uint32) random.nextInt64());

        EXPECT_EQ (CRC32::calculate (words), referenceJamCrc (words)) << length;
    }
}
