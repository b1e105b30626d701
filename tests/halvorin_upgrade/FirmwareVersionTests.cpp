/*
 * Checks how FirmwareVersion turns text and 16-bit blobs into versions, which input it refuses,
 * and how versions are ordered. In a blob the low 7 bits are the minor number and the next 7 the
 * major one; 0x4000 marks a beta and 0x8000 an alpha. 0xFFFF stands for the invalid version.
 */
#include "../support/TestSupport.h"
#include <halvorin_upgrade/halvorin_upgrade_internal.h>

using Halvorin::FirmwareVersion;

TEST (FirmwareVersion, AcceptsCanonicalTextInAnyCaseAndSpacing)
{
    struct Row { const char* text; juce::uint16 blob; const char* canonical; bool beta; bool alpha; };

    // 2.13-beta is 2 * 128 + 13 = 0x010D with 0x4000 added: 0x410D. 127.127 fills all 14 number
    // bits, 0x3FFF.
    for (const auto& row : { Row { " 2.13-BETA ", 0x410D, "2.13-beta", true, false },
                             Row { "1.0", 0x0080, "1.0", false, false },
                             Row { "4.0", 0x0200, "4.0", false, false },
                             Row { "2.13-alpha", 0x810D, "2.13-alpha", false, true },
                             Row { "127.127", 0x3FFF, "127.127", false, false },
                             Row { "0.0", 0x0000, "0.0", false, false } })
    {
        FirmwareVersion version;
        EXPECT_TRUE (version.initFromStr (row.text)) << row.text;
        EXPECT_EQ (version.getVersionBlob(), row.blob) << row.text;
        EXPECT_EQ (version.getVersionString(), row.canonical);
        EXPECT_EQ (version.toString(), row.canonical);
        EXPECT_EQ (version.isBetaVersion(), row.beta);
        EXPECT_EQ (version.isAlphaVersion(), row.alpha);
        EXPECT_TRUE (version.isValid());
        EXPECT_TRUE (FirmwareVersion (juce::String (row.text)) == version);
    }
}

TEST (FirmwareVersion, RefusedTextLeavesTheObjectUnchanged)
{
    // 128.0 and 1.128 are one past what 7 bits hold. 4294967297 is 2^32 + 1 and would pass as 1 if
    // it wrapped in 32 bits.
    for (const char* text : { "1", "1.2.3", "01.2", "1.02", "1.2-rc", "1.2-beta2", "1.2 beta", "128.0",
                              "1.128", "-1.0", "", "Invalid firmware", "+1.0", "4294967297.0", "1.-0" })
    {
        // Starts as a valid beta, so a parse applied by half would show in the numbers or in the
        // flag.
        FirmwareVersion version (juce::String ("2.13-beta"));
        EXPECT_FALSE (version.initFromStr (text)) << text;
        EXPECT_EQ (version.getVersionBlob(), 0x410D) << text;
        EXPECT_EQ (version.getVersionString(), "2.13-beta");
        EXPECT_TRUE (version.isBetaVersion());

        EXPECT_FALSE (FirmwareVersion (juce::String (text)).isValid()) << text;
    }
}

TEST (FirmwareVersion, Blobs)
{
    // The conversion to text passes over the two kind bits, while the class refuses a blob that
    // has both.
    EXPECT_EQ (FirmwareVersion::versionBlobToString (0xC080), "1.0");
    EXPECT_FALSE (FirmwareVersion ((juce::uint16) 0xC080).isValid());

    for (int blob = 0; blob <= 0xFFFF; ++blob)
    {
        FirmwareVersion version;
        const bool accepted = version.initFromBlob ((juce::uint16) blob);
        // 0xFFFF is the one blob with both kind bits that is accepted, though the version it gives
        // is not valid.
        EXPECT_EQ (accepted, blob < 0xC000 || blob == 0xFFFF) << blob;
    }

    const FirmwareVersion invalid ((juce::uint16) 0xFFFF);
    EXPECT_FALSE (invalid.isValid());
    EXPECT_EQ (invalid.getVersionString(), "Invalid firmware");
    EXPECT_EQ (FirmwareVersion().getVersionString(), "Invalid firmware");

    FirmwareVersion assigned (juce::String ("3.1"));
    assigned = invalid;
    EXPECT_FALSE (assigned.isValid());
    EXPECT_FALSE (FirmwareVersion (invalid).isValid());
    EXPECT_TRUE (assigned == invalid);

    // Lenient parse, never kept by the class.
    EXPECT_EQ (FirmwareVersion::versionStringToBlob ("01.2x"), 0x0082);
    EXPECT_EQ (FirmwareVersion::versionStringToBlob ("1"), 0xFFFF);
}

TEST (FirmwareVersion, Order)
{
    // Minor numbers compare as numbers, so 2.9 comes before 2.10. Alpha precedes beta and beta the
    // release, so blobs cannot be compared as they stand: the alpha's 0x8000 would make it the
    // largest.
    const juce::StringArray oldestFirst { "2.9", "2.10-alpha", "2.10-beta", "2.10", "3.0-alpha", "3.0", "127.127-alpha" };

    for (int i = 0; i < oldestFirst.size(); ++i)
    {
        for (int j = 0; j < oldestFirst.size(); ++j)
        {
            const FirmwareVersion a (oldestFirst[i]), b (oldestFirst[j]);
            EXPECT_EQ (a > b, i > j) << oldestFirst[i] << " vs " << oldestFirst[j];
            EXPECT_EQ (FirmwareVersion::compareBlobs (a.getVersionBlob(), b.getVersionBlob()), i < j ? -1 : (i > j ? 1 : 0));
        }
    }

    for (int blob = 0; blob <= 0xFFFF; blob += 7)
        EXPECT_EQ (FirmwareVersion::compareBlobs ((juce::uint16) blob, (juce::uint16) blob), 0);

    // The invalid blob orders like a fourth kind of 127.127.
    EXPECT_EQ (FirmwareVersion::compareBlobs (0xFFFF, 0x3FFE), 1);
    // 0xBFFF is 127.127-alpha, so with equal numbers the invalid blob ranks below even the alpha.
    EXPECT_EQ (FirmwareVersion::compareBlobs (0xFFFF, 0xBFFF), -1);
}
