/*
 * Writes firmware images in a flat little-endian layout and reads them back for a report. An image
 * is a 32-byte header, one 1032-byte record per page and a 4-byte global CRC. build lays these out
 * in order and leaves the last word to updateGlobalCrc; inspect walks the same offsets, then hands
 * the whole image to FirmwareDownloader::checkImage for the verdict. The offsets stand as plain
 * numbers in build, updateGlobalCrc and inspect, so a change of layout has to be made in all
 * three.
 */
#include "FirmwareImageBuilder.h"

namespace Halvorin
{

namespace
{
    void append32 (juce::MemoryOutputStream& out, juce::uint32 value)   { out.writeInt ((int) value); }
    void append16 (juce::MemoryOutputStream& out, juce::uint16 value)   { out.writeShort ((short) value); }

    // Does no bounds check: the caller keeps offset + 4 within the image.
    juce::uint32 wordAt (const juce::MemoryBlock& image, size_t offset)
    {
        return juce::ByteOrder::littleEndianInt (static_cast<const juce::uint8*> (image.getData()) + offset);
    }

    juce::String hex (juce::uint32 value) { return "0x" + juce::String::toHexString ((juce::int64) value); }
}

juce::MemoryBlock FirmwareImageBuilder::build (int hardwareId, juce::uint16 versionBlob,
                                               const std::array<juce::uint32, 4>& aesIV,
                                               const std::vector<Page>& pages, juce::uint16 formatVersion)
{
    juce::MemoryOutputStream out;  // writes little-endian
    out.write ("HvN FW", 6);
    append16 (out, formatVersion);
    append32 (out, (juce::uint32) pages.size());
    append16 (out, (juce::uint16) hardwareId);
    append16 (out, versionBlob);

    for (auto word : aesIV)
        append32 (out, word);

    // Records keep the caller's order. The encrypted flag is only recorded: words and CRC go out
    // as given, so encrypted data must arrive already encrypted.
    for (const auto& page : pages)
    {
        append32 (out, BootloaderComm::PageWord { page.number, page.encrypted }.encode());
        append32 (out, CRC32::calculate (page.words.data(), page.words.size()));

        for (auto word : page.words)
            append32 (out, word);
    }

    // Reserves the last four bytes. Without them updateGlobalCrc would overwrite the final word of
    // the last page.
    append32 (out, 0);
    auto image = out.getMemoryBlock();
    updateGlobalCrc (image);
    return image;
}

void FirmwareImageBuilder::updateGlobalCrc (juce::MemoryBlock& image)
{
    // 32 bytes of header plus the CRC itself, which is an image without pages.
    jassert (image.getSize() >= 36);
    juce::Array<juce::uint32> words;

    for (size_t i = 0; i < 8; ++i)
        words.add (wordAt (image, 4 * i));

    // Page data counts only through its record's own CRC, the second word of the record. With one
    // page the size is 1068: record 32 adds the word at 36, and record 1064 fails the test (1068 <
    // 1068), so the global CRC never includes itself.
    for (size_t record = 32; record + 4 < image.getSize(); record += 1032)
        words.add (wordAt (image, record + 4));

    const auto crc = CRC32::calculate (words);
    auto* last = static_cast<juce::uint8*> (image.getData()) + image.getSize() - 4;

    // Lowest byte first, to match the rest of the image: 0x11223344 is stored as 44 33 22 11.
    for (int i = 0; i < 4; ++i)
        last[i] = (juce::uint8) (crc >> (8 * i));
}

juce::String FirmwareImageBuilder::sha256 (const juce::MemoryBlock& image)
{
    return juce::SHA256 (image).toHexString();
}

juce::String FirmwareImageBuilder::catalogueEntry (const juce::String& versionText, const juce::MemoryBlock& image)
{
    return versionText + ":" + sha256 (image);
}

FirmwareImageBuilder::Inspection FirmwareImageBuilder::inspect (const juce::MemoryBlock& image, juce::String expectedVersion,
                                                                int expectedHardwareId, juce::String expectedSha256)
{
    Inspection inspection;
    juce::String& report = inspection.report;
    const auto size = image.getSize();
    const auto* bytes = static_cast<const juce::uint8*> (image.getData());

    report << "size:           " << (juce::int64) size << " bytes" << juce::newLine
           << "sha256:         " << sha256 (image) << juce::newLine;

    // These stay at their defaults when the image is too short for a header; the check below still
    // runs and gives the verdict.
    FirmwareVersion headerVersion;
    int headerHardwareId = 0;

    if (size >= 32)
    {
        const auto formatVersion = juce::ByteOrder::littleEndianShort (bytes + 6);
        headerHardwareId = juce::ByteOrder::littleEndianShort (bytes + 12);
        const auto blob = juce::ByteOrder::littleEndianShort (bytes + 14);
        headerVersion = FirmwareVersion (blob);

        report << "magic:          " << OutsideText::describe (bytes, 6).quoted() << juce::newLine
               << "format version: " << hex (formatVersion) << juce::newLine
               << "page count:     " << (juce::int64) wordAt (image, 8) << juce::newLine
               << "device:         " << DeviceID (headerHardwareId).toStringPretty() << " (" << hex ((juce::uint32) headerHardwareId) << ")" << juce::newLine
               << "version:        " << FirmwareVersion::versionBlobToString (blob) << " (" << hex (blob) << ")" << juce::newLine
               << "AES IV:         " << hex (wordAt (image, 16)) << " " << hex (wordAt (image, 20)) << " "
                                     << hex (wordAt (image, 24)) << " " << hex (wordAt (image, 28)) << juce::newLine;

        juce::Array<juce::uint32> numbers;

        // Lists whole records only, leaving out the trailing CRC. The size is at least 32 here, so
        // size - 4 cannot wrap around.
        for (size_t record = 32; record + 1032 <= size - 4; record += 1032)
        {
            const auto page = BootloaderComm::PageWord::decode (wordAt (image, record));
            numbers.add (page.number);
            report << "page " << juce::String ((juce::int64) page.number).paddedLeft (' ', 3)
                   << (page.encrypted ? "  encrypted" : "  plain    ")
                   << "  crc " << hex (wordAt (image, record + 4)) << juce::newLine;
        }

        juce::StringArray empty;

        for (auto page : FirmwareDownloader::getEmptyCodePageNumbers (headerVersion, numbers))
            empty.add (juce::String ((juce::int64) page));

        report << "empty code pages: " << (empty.isEmpty() ? juce::String ("none") : empty.joinIntoString (" ")) << juce::newLine;
    }

    FirmwareDownloader::FirmwareVersionWithSHA expected;
    // Whatever the caller left out is taken from the image itself, so that comparison is of the
    // image with its own value. A hardware ID of 0 counts as given; only a negative one means
    // none.
    expected.version = expectedVersion.isNotEmpty() ? FirmwareVersion (expectedVersion) : headerVersion;
    // Lower case because toHexString writes its digits that way, so a digest pasted in capitals
    // still matches.
    expected.sha256 = expectedSha256.isNotEmpty() ? expectedSha256.toLowerCase() : sha256 (image);
    const DeviceID expectedDevice (expectedHardwareId >= 0 ? expectedHardwareId : headerHardwareId);

    const auto check = FirmwareDownloader::checkImage (image, expected, expectedDevice, "image");
    inspection.valid = check.result == FirmwareDownloader::DOWNLOAD_OK;
    report << "verdict:        " << (inspection.valid ? juce::String ("valid") : "INVALID: " + check.problem) << juce::newLine;
    return inspection;
}

} // namespace Halvorin
