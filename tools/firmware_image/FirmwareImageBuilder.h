#pragma once

#include <halvorin_upgrade/halvorin_upgrade_internal.h>

#include <array>
#include <vector>

namespace Halvorin
{

/** Builds ".fw" firmware images (header, page records with their CRCs,
    global CRC) and their catalogue entries, and describes existing ones. */
class FirmwareImageBuilder
{
public:
    struct Page
    {
        juce::uint32 number;
        bool encrypted = false;
        std::array<juce::uint32, 256> words {};
    };

    static juce::MemoryBlock build (int hardwareId, juce::uint16 versionBlob, const std::array<juce::uint32, 4>& aesIV,
                                    const std::vector<Page>& pages, juce::uint16 formatVersion = 0x0100);

    /** Re-computes the global CRC after a test has changed header or page CRCs. */
    static void updateGlobalCrc (juce::MemoryBlock& image);

    static juce::String sha256 (const juce::MemoryBlock& image);

    /** The catalogue entry "version:sha256" of an image. */
    static juce::String catalogueEntry (const juce::String& versionText, const juce::MemoryBlock& image);

    /** A readable description of the image and the verdict of the program's
        own validation, against the given version and model (by default the
        header's own) and digest (by default the file's own). */
    struct Inspection
    {
        bool valid = false;
        juce::String report;
    };

    static Inspection inspect (const juce::MemoryBlock& image, juce::String expectedVersion = {},
                               int expectedHardwareId = -1, juce::String expectedSha256 = {});
};

} // namespace Halvorin
