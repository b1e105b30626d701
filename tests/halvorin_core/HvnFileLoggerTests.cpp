/*
 * Checks the log from the text of an entry to the bytes in the file. A type name as the compiler
 * spells it becomes a bracketed, padded tag; an entry is a time stamp, that tag, the device named
 * by the calling thread if there is one, and the escaped message. The formatting cases call static
 * functions with fixed times, so they need no logger. The last two cases go through the shared
 * instance, whose start trims and heads the file, and then read the file back.
 */
#include "../support/TestSupport.h"

using Halvorin::HvnFileLogger;
using HalvorinTest::ScopedEnvironmentVariable;

namespace Halvorin { struct LoggerTagProbe {}; }
// Outside any namespace, so its compiler-made name has a different shape from that of the
// namespaced probe.
struct GlobalTagProbe {};

TEST (HvnFileLogger, SourceTagFromTypeNames)
{
    struct Row { juce::String source; juce::String tag; };

    for (const auto& row : {
             // The first two rows take their names from the compiler that builds the test, the
             // others are fixed texts that pin single rules.
             Row { typeid (Halvorin::LoggerTagProbe).name(), "[LoggerTagProbe]" },
             Row { typeid (GlobalTagProbe).name(),           "[GlobalTagProbe]" },
             Row { "N8Halvorin13MIDISysExCommE",            "[MIDISysExComm]" },
             Row { "N8Halvorin9Engine2ME",                 "[EngineM]" },      // digits inside the name go
             Row { "N8Halvorin6StoreEE",                   "[StoreE]" },       // only one trailing E is dropped
             Row { "PlainText",                            "[PlainText]" },    // no trailing E: kept whole
             Row { "",                                     "[]" } })
    {
        EXPECT_EQ (HvnFileLogger::makeSourceTag (row.source), (row.tag + " ").paddedRight (' ', 26)) << row.source;
    }

    const juce::String longName ("N8Halvorin26AVeryLongClassNameForTagsE");
    // The bracketed tag is 27 characters, already past the column of 26: nothing is cut, and one
    // space still parts it from the message.
    EXPECT_EQ (HvnFileLogger::makeSourceTag (longName), "[AVeryLongClassNameForTags] ");
}

TEST (HvnFileLogger, EntryFormat)
{
    // Months count from 0, so 11 is December; the last argument reads the fields as local time,
    // which keeps the expected stamps the same in any zone.
    const auto at = [] (int millis) { return juce::Time (2026, 11, 14, 13, 10, 5, millis, true).toMilliseconds(); };
    // 16 characters and 10 spaces fill the column of 26.
    const auto tag = juce::String ("[MIDISysExComm] ") + juce::String::repeatedString (" ", 10);
    const juce::String source ("N8Halvorin13MIDISysExCommE");

    EXPECT_EQ (HvnFileLogger::formatEntry (source, "MIDI devices list updated", at (42)),
               "14 Dec 13:10:05:042 " + tag + "MIDI devices list updated");
    EXPECT_EQ (HvnFileLogger::formatEntry (source, "x", at (7)), "14 Dec 13:10:05:007 " + tag + "x");
    EXPECT_EQ (HvnFileLogger::formatEntry (source, "", at (0)), "14 Dec 13:10:05:000 " + tag);
    // A newline at the very start becomes a real line break before the stamp; the second one is
    // already message text and is escaped.
    EXPECT_EQ (HvnFileLogger::formatEntry (source, "\n\nnext", at (999)),
               "\r\n14 Dec 13:10:05:999 " + tag + "\\nnext");

    // One entry a line: what a message holds (a port name, a file name,
    // server bytes) cannot add a line, nor reach a terminal showing the log.
    EXPECT_EQ (HvnFileLogger::formatEntry (source, "a\nb", at (1)), "14 Dec 13:10:05:001 " + tag + "a\\nb");
    EXPECT_EQ (HvnFileLogger::formatEntry (source, "port\r\n14 Dec 13:10:05:001 [FirmwareUpgrader]  done\x1b[2J", at (1)),
               "14 Dec 13:10:05:001 " + tag + "port\\r\\n14 Dec 13:10:05:001 [FirmwareUpgrader]  done\\x1b[2J");
}

// A thread that works for one device of several names it in each entry it
// writes, as long as it says so; other threads' entries are as before.
TEST (HvnFileLogger, EntriesOfARunNameItsDevice)
{
    const juce::String source ("N8Halvorin16FirmwareUpgraderE");
    const auto tag = HvnFileLogger::makeSourceTag (source);
    juce::String elsewhere;
    {
        const HvnFileLogger::ScopedDeviceOnThisThread device ("1-2.3");
        EXPECT_TRUE (HvnFileLogger::formatEntry (source, "-> Writing FW version...", 0).endsWith (tag + "1-2.3: -> Writing FW version..."));
        // Formats while the device is still set on the first thread; the join comes before the
        // text is read.
        std::thread other ([&] { elsewhere = HvnFileLogger::formatEntry (source, "x", 0); });
        other.join();
    }

    EXPECT_TRUE (elsewhere.endsWith (tag + "x")) << elsewhere;
    EXPECT_TRUE (HvnFileLogger::formatEntry (source, "x", 0).endsWith (tag + "x"));
}

TEST (HvnFileLogger, TimeStampsAreInLocalTime)
{
    // A zone far from UTC (5:45 ahead), so that a UTC stamp cannot pass.
    juce::String entry;
    {
        // POSIX counts zones west of UTC as positive, so -5:45 lies east: 13:10 UTC becomes 18:55.
        const ScopedEnvironmentVariable zone ("TZ", "HVN-5:45");
        tzset();
        const auto utc = juce::Time (2026, 11, 14, 13, 10, 5, 42, false).toMilliseconds();
        entry = HvnFileLogger::formatEntry ("N8Halvorin13MIDISysExCommE", "x", utc);
    }
    // The C library keeps the zone it last read, so it must read the environment again once the
    // variable's scope has ended, or later tests would inherit this zone.
    tzset();

    EXPECT_TRUE (entry.startsWith ("14 Dec 18:55:05:042 ")) << entry;
}

TEST (HvnFileLogger, WritesSyncAtOnceAndAsyncOnTheMessageThread)
{
    auto* logger = HvnFileLogger::getInstance();
    const auto file = logger->getLogFile();
   #if JUCE_WINDOWS
    EXPECT_TRUE (file.getFullPathName().endsWith ("\\AppData\\Roaming\\Halvorin\\halvorin_modules.log")) << file.getFullPathName();
   #else
    EXPECT_EQ (file.getFullPathName(),
               juce::File ("~/.config/Halvorin/halvorin_modules.log").getFullPathName());
   #endif
    EXPECT_TRUE (file.loadFileAsString().contains ("-------- START OF LOG --------"));

    HalvorinTest::LogCapture capture;
    // Written first but expected second: it waits for the message loop, which does not run before
    // line two is checked.
    logger->writeLog ("N8Halvorin4TestE", "async line", true);
    logger->writeLog ("N8Halvorin4TestE", "sync line", false);

    auto lines = capture.lines();
    ASSERT_EQ (lines.size(), 1);
    EXPECT_TRUE (lines[0].endsWith ("[Test]" + juce::String::repeatedString (" ", 20) + "sync line"));

    ASSERT_TRUE (HalvorinTest::runMessageLoopUntil ([&] { return capture.lines().size() == 2; }));
    lines = capture.lines();
    EXPECT_TRUE (lines[1].endsWith ("async line    (log written async)"));
    EXPECT_TRUE (file.loadFileAsString().contains ("sync line\r\n"));
}

TEST (HvnFileLogger, TrimsAnOversizedLogToItsLast128KiBAtStart)
{
    // Runs in a process of its own: the logger must not exist yet.
    const auto file = HvnFileLogger::getLogFileLocation();
    file.getParentDirectory().createDirectory();

    juce::MemoryOutputStream oldText;
    for (int i = 0; oldText.getDataSize() < 300000; ++i)
        oldText << "old line " << i << "\r\n";
    const auto old = oldText.toString();

    // Without a line ending argument the text's own "\r\n" stay as they are, so the sizes below
    // hold.
    ASSERT_TRUE (file.replaceWithText (old, false, false, nullptr));
    const auto lastOldLine = old.trimEnd().fromLastOccurrenceOf ("\r\n", false, false);

    HvnFileLogger::getInstance()->writeLog ("Test", "after start", false);

    const auto text = file.loadFileAsString();
    const auto header = text.indexOf ("-------- START OF LOG --------");
    ASSERT_GT (header, 0);
    // Everything up to the last old line, plus 2 for its "\r\n".
    const auto keptOld = text.substring (0, text.lastIndexOf (lastOldLine) + lastOldLine.length() + 2);
    EXPECT_LE (keptOld.getNumBytesAsUTF8(), (size_t) 131072);
    // The lower bound catches a trim that throws away far more than it must.
    EXPECT_GT (keptOld.getNumBytesAsUTF8(), (size_t) 120000);
    EXPECT_TRUE (keptOld.trimStart().startsWith ("old line ")); // cut at a line end
    EXPECT_TRUE (text.trimEnd().endsWith ("after start"));
}
