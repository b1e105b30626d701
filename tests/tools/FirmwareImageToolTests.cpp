/*
 * Runs the firmware image program as a child process and checks its exit codes, its text and the
 * files it writes. The images it builds are read back at fixed offsets: a 32-byte header, a record
 * of 1032 bytes for each page (number, CRC, 1024 bytes of data) and a closing CRC of 4 bytes.
 * Tests that need a bad image change these bytes in a good one and have the program inspect the
 * file again.
 */
#include "../support/TestSupport.h"

#include <juce_cryptography/juce_cryptography.h>

using namespace HalvorinTest;

namespace
{
    struct Run { juce::String output; juce::uint32 exitCode; };

    Run runTool (const juce::StringArray& arguments)
    {
        juce::StringArray command { juce::File (HALVORIN_FWIMAGE_PATH).getFullPathName() };
        command.addArray (arguments);
        juce::ChildProcess tool;

        // 255 stands for a program that did not start, so a test that expects 0, 1 or 2 fails.
        if (! startProcess (tool, command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
            return { {}, 255 };

        // Windows' C library ends a line of text with CR LF.
        const auto output = tool.readAllProcessOutput().replace ("\r\n", "\n");
        // The output is read to its end before this wait: a program blocked on a full pipe would
        // not exit, and the time would run out.
        tool.waitForProcessToFinish (10000);
        return { output, tool.getExitCode() };
    }
}

TEST (FirmwareImageTool, BuildsAndInspects)
{
    ScratchFolder folder;
    const auto image = folder.getFile ("firmware-zinda2-4.1.fw");
    const auto pageData = folder.getFile ("page.bin");
    ASSERT_TRUE (pageData.replaceWithText ("page data"));

    // The e after 4 asks for an encrypted page; page 40 is plain, and its fill: form needs no
    // file.
    const auto built = runTool ({ "build", "--device", "zinda2", "--version", "4.1", "--iv", "1,2,3,0xffffffff",
                                  "--page", "4e=" + pageData.getFullPathName(), "--page", "40=fill:0xdeadbeef",
                                  "-o", image.getFullPathName() });
    ASSERT_EQ (built.exitCode, 0u) << built.output;
    juce::MemoryBlock bytes;
    ASSERT_TRUE (image.loadFileAsData (bytes));
    // 32 bytes of header, 4 of global CRC and two records of 1032 make 2100 bytes.
    EXPECT_EQ (bytes.getSize(), 36u + 2 * 1032);
    EXPECT_EQ (built.output.trim(), "4.1:" + juce::SHA256 (bytes).toHexString());

    const auto valid = runTool ({ "inspect", image.getFullPathName() });
    EXPECT_EQ (valid.exitCode, 0u) << valid.output;
    EXPECT_TRUE (valid.output.contains ("device:         Zinda II (0x10)"));
    // Each page with the CRC its record stores (the 32-bit word after its number).
    const auto storedCrc = [&bytes] (size_t record)
    {
        juce::uint32 crc = 0;
        std::memcpy (&crc, static_cast<const char*> (bytes.getData()) + record + 4, 4);
        return "0x" + juce::String::toHexString ((juce::int64) juce::ByteOrder::swapIfBigEndian (crc));
    };
    // Records follow each other without gaps, so page 4's starts at 32 and page 40's at 32 + 1032
    // = 1064.
    EXPECT_TRUE (valid.output.contains ("page   4  encrypted  crc " + storedCrc (32))) << valid.output;
    EXPECT_TRUE (valid.output.contains ("page  40  plain      crc " + storedCrc (32 + 1032))) << valid.output;
    EXPECT_TRUE (valid.output.contains ("empty code pages: 5 6 7"));
    // For 4.1 the code pages reach to 47, so the list must go on after page 40 and end there.
    EXPECT_TRUE (valid.output.contains ("41 42 43 44 45 46 47\n") || valid.output.contains ("41 42 43 44 45 46 47\r\n"));
    EXPECT_TRUE (valid.output.contains ("verdict:        valid"));

    EXPECT_EQ (runTool ({ "entry", image.getFullPathName() }).output.trim(), built.output.trim());

    // Checked against what the catalogue would say.
    const auto wrongModel = runTool ({ "inspect", image.getFullPathName(), "--device", "cadentor" });
    EXPECT_EQ (wrongModel.exitCode, 1u);
    EXPECT_TRUE (wrongModel.output.contains ("INVALID: Firmware 'image' has an invalid device ID: 0x10"));

    // Byte 40 is the first data byte of page 4, after 32 bytes of header, 4 of page number and 4
    // of CRC. One flipped bit changes the data but not the stored CRC, so the two no longer agree.
    bytes[40] = (char) (bytes[40] ^ 1);
    ASSERT_TRUE (image.replaceWithData (bytes.getData(), bytes.getSize()));
    const auto damaged = runTool ({ "inspect", image.getFullPathName() });
    EXPECT_EQ (damaged.exitCode, 1u);
    EXPECT_TRUE (damaged.output.contains ("has an invalid CRC for page 4")) << damaged.output;

    // The command names neither a version nor an output file: a usage error, told apart from an
    // invalid image by its 2.
    EXPECT_EQ (runTool ({ "build", "--device", "zinda2" }).exitCode, 2u);

    // A path with no size to trust is read up to the bound, not for ever.
   #if ! JUCE_WINDOWS
    for (const auto& arguments : { juce::StringArray { "inspect", "/dev/zero" }, juce::StringArray { "entry", "/dev/zero" } })
    {
        const auto endless = runTool (arguments);
        EXPECT_NE (endless.exitCode, 0u);
        EXPECT_TRUE (endless.output.contains ("the file is larger than any firmware image can be")) << endless.output;
    }

    // A page holds at most 1024 bytes, so page data has a bound of its own, smaller than an
    // image's.
    const auto endlessPage = runTool ({ "build", "--device", "zinda2", "--version", "2.1", "--page", "4=/dev/zero", "-o", "x.fw" });
    EXPECT_NE (endlessPage.exitCode, 0u);
    EXPECT_TRUE (endlessPage.output.contains ("cannot read up to 1024 bytes of page data from /dev/zero")) << endlessPage.output;
   #endif
}

// Names beyond ASCII (on Windows, beyond the ANSI code page) reach the
// program whole.
TEST (FirmwareImageTool, TakesNamesBeyondAscii)
{
    ScratchFolder folder;
    // The bytes are spelled out as UTF-8, so the name does not depend on the encoding the compiler
    // assumes for this source.
    const auto image = folder.getFile (juce::CharPointer_UTF8 ("Zinda \xce\xb1\xce\xb2 \xe2\x80\x94 \xe6\x97\xa5\xe6\x9c\xac.fw"));
    // No --page is given: an image without pages can be built, and passes the inspection below.
    const auto built = runTool ({ "build", "--device", "zinda2", "--version", "2.1", "-o", image.getFullPathName() });
    ASSERT_EQ (built.exitCode, 0u) << built.output;
    EXPECT_TRUE (image.existsAsFile());

    const auto inspected = runTool ({ "inspect", image.getFullPathName() });
    EXPECT_EQ (inspected.exitCode, 0u) << inspected.output;
    EXPECT_TRUE (inspected.output.contains ("version:        2.1 (0x101)")) << inspected.output;
}

// Without a catalogue to compare with, a header's own model and version are
// still checked: the program never accepts an image that names neither.
TEST (FirmwareImageTool, RefusesHeadersThatNameNoModelOrVersion)
{
    ScratchFolder folder;
    const auto image = folder.getFile ("odd.fw");
    ASSERT_EQ (runTool ({ "build", "--device", "cadentor", "--version", "2.1", "--page", "4=fill:0x1",
                          "-o", image.getFullPathName() }).exitCode, 0u);
    juce::MemoryBlock valid;
    ASSERT_TRUE (image.loadFileAsData (valid));
    // One page gives 32 + 1032 + 4 bytes; the fixed offsets below rest on this size.
    ASSERT_EQ (valid.getSize(), 1068u);

    struct Row { int offset; juce::uint16 value; juce::String problem; };

    for (const auto& row : { Row { 12, 7, "has an invalid device ID: 0x0" },
                             Row { 12, 0, "has an invalid device ID: 0x0" },
                             Row { 12, 257, "has an invalid device ID: 0x0" },
                             Row { 14, 0xFFFF, "has an invalid version blob: 0xffff" } })
    {
        // The header changed, the global CRC made to match it again.
        auto bytes = valid;
        auto* data = static_cast<juce::uint8*> (bytes.getData());
        // The field is little-endian, low byte first: 257 is stored as 1 and 1, so only its high
        // byte sets it apart from 1.
        data[row.offset] = (juce::uint8) (row.value & 0xFF);
        data[row.offset + 1] = (juce::uint8) (row.value >> 8);
        // The global CRC runs over the eight header words and the page's stored CRC, at 32 + 4 =
        // 36, but not over the page data. If it were left stale, the refusal could come from the
        // checksum instead of the field under test.
        juce::uint32 globalWords[9];
        for (int w = 0; w < 8; ++w)
            globalWords[w] = juce::ByteOrder::littleEndianInt (data + 4 * w);
        globalWords[8] = juce::ByteOrder::littleEndianInt (data + 36);
        const auto globalCrc = juce::ByteOrder::swapIfBigEndian (Halvorin::CRC32::calculate (globalWords, 9));
        std::memcpy (data + 1064, &globalCrc, 4);
        ASSERT_TRUE (image.replaceWithData (bytes.getData(), bytes.getSize()));

        const auto inspected = runTool ({ "inspect", image.getFullPathName() });
        EXPECT_EQ (inspected.exitCode, 1u) << row.value;
        EXPECT_TRUE (inspected.output.contains ("INVALID: Firmware 'image' " + row.problem)) << inspected.output;
    }
}

TEST (FirmwareImageTool, NamesItselfInItsErrors)
{
    const auto unknown = runTool ({ "flash" });
    EXPECT_EQ (unknown.exitCode, 2u);
    EXPECT_EQ (unknown.output, "halvorin-fwimage: unknown command 'flash'\nRun 'halvorin-fwimage --help' for the commands and options.\n");

    const auto unreadable = runTool ({ "inspect", "/nonexistent/a.fw" });
    // A file that cannot be read gives 2, like an unknown command, while an image that was read
    // and found invalid gives 1.
    EXPECT_EQ (unreadable.exitCode, 2u);
    EXPECT_TRUE (unreadable.output.startsWith ("halvorin-fwimage: ")) << unreadable.output;

    // Only the start is compared, so another 1.x version needs no change here.
    EXPECT_TRUE (runTool ({ "--version" }).output.startsWith ("halvorin-fwimage 1."));
    for (const auto* option : { "-h", "--help" })
    {
        const auto help = runTool ({ option });
        EXPECT_EQ (help.exitCode, 0u) << option;
        EXPECT_TRUE (help.output.startsWith ("usage:\n")) << option;
    }
}
