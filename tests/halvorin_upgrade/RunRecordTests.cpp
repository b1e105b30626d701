// The record of runs, the kept images and the kept clicks on their own: what
// they write, what they refuse to read, and their bounds.

#include "../support/ScratchFolder.h"
#include "../support/TestSupport.h"

#include <FirmwareImageBuilder.h>
#include <halvorin_upgrade/halvorin_upgrade_internal.h>

#include <atomic>
#include <thread>

#if ! JUCE_WINDOWS
 #include <csignal>
 #include <sys/wait.h>
 #include <unistd.h>
#endif

using namespace HalvorinTest;
using Halvorin::DeviceID;
using Halvorin::FirmwareVersion;
using Halvorin::ImageCache;
using Halvorin::KeptClicks;
using Halvorin::RunRecord;
using Halvorin::UsbPortPath;

namespace
{
    // Gives a complete, readable upgrade entry for a Zinda II on socket 1-2, so that a test
    // changes only the fields it is about. The target version also goes into the source address,
    // while slot, texts and log path keep the defaults of Entry.
    RunRecord::Entry makeEntry (const juce::String& before, const juce::String& after, const juce::String& result = "updated")
    {
        RunRecord::Entry entry;
        entry.time = juce::Time::getCurrentTime();
        entry.run = "upgrade";
        entry.model = DeviceID::HWID_ZINDA_II;
        entry.socket = UsbPortPath::fromText ("1-2");
        entry.before = FirmwareVersion (before);
        entry.after = FirmwareVersion (after);
        // 32 times two characters makes the 64 hex digits of a SHA-256.
        entry.sha256 = juce::String::repeatedString ("ab", 32);
        entry.source = "https://example.invalid/firmware-zinda2-" + after + ".fw";
        entry.result = result;
        return entry;
    }

    // The entry's JSON text without a line break, so callers can cut it at any character and add
    // the break themselves.
    juce::String lineOf (const RunRecord::Entry& entry)
    {
        return Halvorin::JsonText::write (entry.toVar());
    }

    // Builds an image whose page numbers start at 4 and of which only the first page has its flag
    // set. The same arguments give the same bytes, while another version or page count gives other
    // bytes and so another SHA-256, which is the name the cache files an image under.
    juce::MemoryBlock makeImage (const juce::String& version, int pages = 2)
    {
        std::vector<Halvorin::FirmwareImageBuilder::Page> list;

        for (int i = 0; i < pages; ++i)
        {
            Halvorin::FirmwareImageBuilder::Page page { (juce::uint32) (4 + i), i == 0, {} };
            // Page 0 is filled with 0x01010101, page 1 with 0x02020202 and so on. The 124 pages of
            // the size test end at 0x7c7c7c7c, so the product stays within 32 bits.
            page.words.fill (0x01010101u * (juce::uint32) (i + 1));
            list.push_back (page);
        }

        return Halvorin::FirmwareImageBuilder::build (DeviceID::HWID_ZINDA_II, FirmwareVersion (version).getVersionBlob(), { 1, 2, 3, 4 }, list);
    }

    // The hash is taken from the bytes themselves, so store() gets facts that fit the image, and a
    // test can find the files again as sha256 + ".fw" and sha256 + ".json".
    ImageCache::Kept factsOf (const juce::MemoryBlock& image, const juce::String& version)
    {
        return { juce::SHA256 (image).toHexString(), DeviceID::HWID_ZINDA_II, FirmwareVersion (version),
                 "https://example.invalid/firmware-zinda2-" + version + ".fw", "https://example.invalid/?deviceid=16", {} };
    }

    // Keeps the order list() gives, which the tests compare as highest version first. The cache is
    // not const here because listing also checks the images and removes damaged ones.
    juce::StringArray versionsKept (ImageCache& cache)
    {
        juce::StringArray versions;

        for (const auto& kept : cache.list (DeviceID::HWID_ZINDA_II))
            versions.add (kept.version.toString());

        return versions;
    }
}

//==============================================================================
TEST (RunRecord, KeepsEveryFieldAndReadsOnlyWholeEntries)
{
    ScratchFolder folder;
    RunRecord record (folder.getFile ("runs.jsonl"));

    auto failed = makeEntry ("2.0", "2.1", "update-failed");
    // The hex escape ends at '[', which is no hex digit, so the text holds one ESC character
    // followed by "[2J". That ESC must come back from read() unchanged, yet be absent from what
    // describe() shows.
    failed.text = "Timed out\x1b[2J while communicating";   // text from outside, kept as it came
    failed.support = " C=0x30 R=0xd7";
    failed.log = "/home/user/.config/Halvorin/halvorin_modules.log";
    auto click = makeEntry ("2.1", "2.1", "click-uploaded");
    click.run = "click";
    click.slot = 3;
    click.sha256.clear();
    // A real line feed inside the path. It has to be escaped in the file, or this one entry would
    // become two lines and upset both counts below.
    click.clickSource = "/music/kick\nline.wav";
    // Takes away the socket makeEntry() set. A missing socket is a valid entry that reads back as
    // not valid, unlike the damaged row below whose socket text is "usb1".
    click.socket = {};

    ASSERT_TRUE (record.append (makeEntry ("1.9", "2.0")));
    ASSERT_TRUE (record.append (failed));
    ASSERT_TRUE (record.append (click));

    // Lines no run of ours wrote, or one cut short: each skipped and counted.
    struct Row { const char* name; juce::String line; };
    // The readable line from which most rows are made, each with one thing changed. The
    // replacements rely on the writer's exact spelling, such as one space after the colon: a
    // replace that finds nothing leaves a good line, and then both counts below are wrong.
    const auto good = lineOf (makeEntry ("2.0", "2.1"));
    const Row damaged[] = {
        { "not JSON", "this is no entry" },
        { "cut short", good.substring (0, good.length() / 2) },
        { "a list", "[1, 2, 3]" },
        { "an unknown model", good.replace ("\"hwid\": 16", "\"hwid\": 99") },
        { "a version that is none", good.replace ("\"after\": \"2.1\"", "\"after\": \"two\"") },
        { "a number for a text", good.replace ("\"result\": \"updated\"", "\"result\": 7") },
        { "an unknown result", good.replace ("\"result\": \"updated\"", "\"result\": \"fine\"") },
        { "a newer format", good.replace ("\"format\": 1", "\"format\": 2") },
        { "a click without its slot", good.replace ("\"run\": \"upgrade\"", "\"run\": \"click\"") },
        { "a socket that is none", good.replace ("\"socket\": \"1-2\"", "\"socket\": \"usb1\"") },
        { "longer than any entry", good.replace ("\"result\"", "\"padding\": \"" + juce::String::repeatedString ("x", RunRecord::maxLineBytes) + "\", \"result\"") },
    };

    // Written past append(), straight into the file. The explicit "\n" replaces JUCE's default of
    // "\r\n", so the lines end as the record's own do.
    for (const auto& row : damaged)
        ASSERT_TRUE (record.getFile().appendText (row.line + "\n", false, false, "\n")) << row.name;

    // Bytes that are no UTF-8 text.
    const char invalid[] = "{\"format\": 1, \"text\": \"\xff\xfe\"}\n";
    // The size less one leaves out the literal's terminating zero, which would otherwise stand at
    // the start of the next entry's line. Raw bytes are appended because a juce::String could not
    // carry this invalid text.
    record.getFile().appendData (invalid, sizeof (invalid) - 1);
    ASSERT_TRUE (record.append (makeEntry ("2.1", "2.2")));

    const auto contents = record.read();
    // Eleven rows and the line that is not UTF-8 make 12 damaged lines.
    EXPECT_EQ (contents.damagedLines, (int) std::size (damaged) + 1);
    // Three entries from before the damage and one from after it, in the order of the file. The
    // test stops here on another count, because the lines below index into the list.
    ASSERT_EQ (contents.entries.size(), 4u);
    EXPECT_EQ (contents.entries[1].text, failed.text);
    EXPECT_EQ (contents.entries[1].support, failed.support);
    EXPECT_EQ (contents.entries[1].log, failed.log);
    // Looks at the raw first line: besides the number under "hwid", which one of the damaged rows
    // replaces, the model's name is written under "model".
    EXPECT_EQ (juce::JSON::parse (juce::StringArray::fromLines (record.getFile().loadFileAsString())[0])["model"].toString(), "Zinda II");
    EXPECT_EQ (contents.entries[2].slot, 3);
    EXPECT_EQ (contents.entries[2].clickSource, click.clickSource);
    EXPECT_FALSE (contents.entries[2].socket.isValid());
    EXPECT_EQ (contents.entries[3].after.toString(), "2.2");

    // Shown, the texts from outside stay on one line and inert.
    const auto shown = Halvorin::RecordMessages::describe (contents.entries[1]) + Halvorin::RecordMessages::describe (contents.entries[2]);
    // containsAnyOf looks for either character, so one line feed or one ESC left in the shown text
    // is enough to fail.
    EXPECT_FALSE (shown.containsAnyOf ("\n\x1b")) << shown;
    // The line feed is shown as a backslash and an n rather than dropped, so the path can still be
    // recognised.
    EXPECT_TRUE (shown.contains ("kick\\nline.wav")) << shown;
}

// A write cut short (a kill, a full disk) loses its own line only: the next
// entry starts on a line of its own.
TEST (RunRecord, AWriteCutShortLosesOnlyItsOwnLine)
{
    // Cut after its first character, half-way, and just before its line
    // break (then it is a whole entry all the same).
    const auto cut = lineOf (makeEntry ("2.0", "2.1"));

    // A length of 1 leaves just the opening brace, and the full length leaves a complete entry
    // that lacks only its line break.
    for (const int kept : { 1, cut.length() / 2, cut.length() })
    {
        const bool whole = kept == cut.length();
        ScratchFolder folder;
        RunRecord record (folder.getFile ("runs.jsonl"));
        ASSERT_TRUE (record.append (makeEntry ("1.9", "2.0")));
        ASSERT_TRUE (record.append (makeEntry ("2.0", "2.1")));
        // The break that separates a cut line from the next entry may be added only when the last
        // line lacks one. Added each time, it would leave an empty line between whole entries.
        EXPECT_FALSE (record.getFile().loadFileAsString().contains ("\n\n")) << "whole lines are written one after another";
        // A null line ending makes JUCE write the text as it is, so the file now ends in the
        // middle of a line, as after a broken write.
        ASSERT_TRUE (record.getFile().appendText (cut.substring (0, kept), false, false, nullptr));
        ASSERT_TRUE (record.append (makeEntry ("2.0", "2.2")));

        const auto contents = record.read();
        EXPECT_EQ (contents.damagedLines, whole ? 0 : 1) << kept;
        // Two entries before the cut and one after it make 3. A cut that kept the whole text is an
        // entry too and makes it 4.
        ASSERT_EQ (contents.entries.size(), whole ? 4u : 3u) << kept;
        EXPECT_EQ (contents.entries.back().after.toString(), "2.2") << kept;
    }
}

// Runs that end at once (several devices updated together, two programs)
// each keep their entry, also the first runs of a new user, whose folders
// they make at the same time.
TEST (RunRecord, RunsEndingAtOnceInANewHomeKeepEveryEntry)
{
    constexpr int runs = 8;

    // A clash shows only in some interleavings, so it is tried ten times. Each round has a scratch
    // folder of its own, because the folders can be missing only once.
    for (int round = 0; round < 10; ++round)
    {
        ScratchFolder folder;
        // None of the four folders above the file exists yet, so the threads compete in making
        // them as well as in writing.
        const auto file = folder.getFile ("home/.local/share/halvorin-firmware-update/runs.jsonl");
        std::vector<std::thread> threads;
        std::atomic<int> appended { 0 };

        for (int i = 0; i < runs; ++i)
            threads.emplace_back ([&file, &appended, i]
            {
                // Each thread has a RunRecord of its own on the same file, as separate programs
                // would. Nothing kept inside one object could put these writers in order.
                RunRecord record (file);

                if (record.append (makeEntry ("2.0", "2." + juce::String (i + 1))))
                    ++appended;
            });

        // The threads hold references to file and appended, so they must have ended before these
        // go out of scope and before the results are read.
        for (auto& thread : threads)
            thread.join();

        // The two counts catch different losses: this one an append that was refused, the next one
        // an entry reported as written that another writer then overwrote.
        EXPECT_EQ (appended.load(), runs) << round;
        EXPECT_EQ (RunRecord (file).read().entries.size(), (size_t) runs) << round;
    }
}

#if ! JUCE_WINDOWS
// A link to a device that takes nothing: the entry is not reported as written.
TEST (RunRecord, AFullDiskWritesNoEntry)
{
    ScratchFolder folder;
    const auto file = folder.getFile ("runs.jsonl");
    // The new link is `file` and its target /dev/full, a device that can be opened but fails each
    // write for want of space.
    ASSERT_TRUE (juce::File ("/dev/full").createSymbolicLink (file, false));
    EXPECT_FALSE (RunRecord (file).append (makeEntry ("2.0", "2.1")));
}
#endif

#if ! JUCE_WINDOWS
// Killed at any moment while it writes, again and again: the file stays
// readable, each kill costs at most the line being written, and the next
// writer's entry is whole.
TEST (RunRecord, AKillAtAnyMomentLosesAtMostTheLineBeingWritten)
{
    ScratchFolder folder;
    const auto file = folder.getFile ("runs.jsonl");
    // The fixed seed repeats the same waits in every run, though where a kill lands within a write
    // still depends on the machine.
    juce::Random random (20270102);
    constexpr int kills = 40;

    for (int i = 0; i < kills; ++i)
    {
        // The child must never leave its block below, or two processes would go on through the
        // remaining tests. Its loop has no end, so only the kill stops it.
        const auto child = fork();
        ASSERT_GE (child, 0);

        if (child == 0)
        {
            // Writing without end, with entries long enough to take a while
            // and the bound reached now and then (a trim rewrites the file).
            RunRecord writer (file);
            auto entry = makeEntry ("2.0", "2.1", "update-failed");
            entry.text = juce::String::repeatedString ("why ", 450);

            for (;;)
                writer.append (entry);
        }

        // Between 0.2 and just under 60 milliseconds, so kills fall into the early writes of a
        // child as well as later ones.
        usleep ((useconds_t) random.nextInt ({ 200, 60000 }));
        kill (child, SIGKILL);
        int status = 0;
        // SIGKILL leaves the child no chance to finish or tidy up. Waiting for it makes sure that
        // its last write is over before the file is read, and leaves no dead process behind.
        waitpid (child, &status, 0);

        const auto contents = RunRecord (file).read();
        // Cut lines add up over the rounds, one per kill at most: after the first kill (i is 0)
        // one is allowed, after the second two. There may be fewer, since a trim can drop them.
        ASSERT_LE (contents.damagedLines, i + 1) << "after kill " << i;
        ASSERT_FALSE (contents.entries.empty()) << "after kill " << i;
    }

    RunRecord record (file);
    const auto before = record.read();
    // Whatever state the last killed child left, a new writer must get its entry in, on a line of
    // its own.
    ASSERT_TRUE (record.append (makeEntry ("2.1", "2.2")));
    const auto after = record.read();
    EXPECT_LE (after.damagedLines, kills);
    ASSERT_FALSE (after.entries.empty());
    EXPECT_EQ (after.entries.back().after.toString(), "2.2");
    EXPECT_LE (after.bytes, RunRecord::maxBytes);
    // With only a few entries the children would hardly have written between the kills, and the
    // test would show little.
    EXPECT_GT (before.entries.size(), 10u);
    std::cout << "[ KILLS ] " << kills << " kills, " << after.damagedLines << " line(s) cut, " << after.entries.size() << " entries\n";
}
#endif

// Past its bound, the record drops its oldest entries and keeps the newest.
TEST (RunRecord, DropsTheOldestEntriesPastItsBound)
{
    ScratchFolder folder;
    RunRecord record (folder.getFile ("runs.jsonl"));
    // The only line with 1.1 as its new version. Once it has been dropped, the first entry is a
    // filler, recognised below by its 1.2.
    const auto oldest = lineOf (makeEntry ("1.0", "1.1")) + "\n";
    const auto filler = lineOf (makeEntry ("1.1", "1.2")) + "\n";
    juce::MemoryOutputStream bytes;
    bytes << oldest;

    // Stops with the file at the bound or past it by less than one filler line, so the single
    // append below has to trim.
    while (bytes.getDataSize() < (size_t) RunRecord::maxBytes)
        bytes << filler;

    ASSERT_TRUE (record.getFile().replaceWithData (bytes.getData(), bytes.getDataSize()));
    ASSERT_TRUE (record.append (makeEntry ("2.0", "2.1")));

    const auto contents = record.read();
    EXPECT_LE (record.getFile().getSize(), RunRecord::trimmedBytes);
    // The trim must not throw away more than needed: the file ends less than two filler lines
    // below trimmedBytes. Nor may it cut inside a line, which would show as a damaged one.
    EXPECT_GT (record.getFile().getSize(), RunRecord::trimmedBytes - 2 * filler.length());
    EXPECT_EQ (contents.damagedLines, 0);
    ASSERT_FALSE (contents.entries.empty());
    EXPECT_EQ (contents.entries.front().after.toString(), "1.2");   // the oldest went
    EXPECT_EQ (contents.entries.back().after.toString(), "2.1");
}

TEST (RunRecord, TellsWhatADeviceHadBefore)
{
    struct Row { const char* name; std::vector<RunRecord::Entry> newestFirst; juce::String current, lastKnown, before; };
    // Takes the entry by value and returns the changed copy. If ofDevice() let this one through,
    // the last known version of that row would be 2.2 instead of 2.1.
    const auto otherSocket = [] (RunRecord::Entry entry) { entry.socket = UsbPortPath::fromText ("1-3"); return entry; };
    const auto click = [] (RunRecord::Entry entry) { entry.run = "click"; entry.slot = 1; return entry; };

    const Row rows[] = {
        { "an update", { makeEntry ("2.0", "2.1") }, "2.1", "2.1", "2.0" },
        { "a failed update after it", { makeEntry ("2.1", "2.2", "update-failed"), makeEntry ("2.0", "2.1") }, "", "2.1", "" },
        { "a click after it", { click (makeEntry ("2.1", "2.1", "click-uploaded")), makeEntry ("2.0", "2.1") }, "2.1", "2.1", "2.0" },
        { "another device's update", { otherSocket (makeEntry ("2.1", "2.2")), makeEntry ("2.0", "2.1") }, "2.1", "2.1", "2.0" },
        { "the device changed since", { makeEntry ("2.0", "2.1") }, "2.2", "2.1", "" },
        { "nothing recorded", {}, "2.1", "", "" },
    };

    for (const auto& row : rows)
    {
        const auto entries = [&row]
        {
            // The rows list the newest entry first, but the file holds the oldest first, so the
            // order is turned round before ofDevice() gets it.
            std::vector<RunRecord::Entry> oldestFirst (row.newestFirst.rbegin(), row.newestFirst.rend());
            return RunRecord::ofDevice (oldestFirst, DeviceID::HWID_ZINDA_II, UsbPortPath::fromText ("1-2"));
        }();
        const auto lastKnown = RunRecord::lastKnownFirmware (entries);
        // An empty current text makes a version that is not valid, as for a device whose firmware
        // is unknown after a failed update. No update matches it.
        const auto update = RunRecord::lastUpdateTo (entries, FirmwareVersion (row.current));
        EXPECT_EQ (lastKnown.isValid() ? lastKnown.toString() : juce::String(), row.lastKnown) << row.name;
        EXPECT_EQ (update.has_value() ? update->before.toString() : juce::String(), row.before) << row.name;
    }
}

//==============================================================================
// A kept image is checked against its SHA-256 whenever it is listed or
// taken; a damaged one is removed and never offered again.
TEST (ImageCache, RefusesAndRemovesADamagedImage)
{
    struct Row { const char* name; std::function<void (const juce::File&)> damage; };
    const Row rows[] = {
        { "a byte changed", [] (const juce::File& file)
          {
              juce::MemoryBlock bytes;
              file.loadFileAsData (bytes);
              // Flips a single bit and leaves the length alone, so only comparing the hash can
              // tell.
              static_cast<char*> (bytes.getData())[100] ^= 0x20;
              file.replaceWithData (bytes.getData(), bytes.getSize());
          } },
        { "truncated", [] (const juce::File& file)
          {
              juce::MemoryBlock bytes;
              file.loadFileAsData (bytes);
              file.replaceWithData (bytes.getData(), bytes.getSize() - 1032);
          } },
        { "emptied", [] (const juce::File& file) { file.replaceWithData (nullptr, 0); } },
        { "a folder in its place", [] (const juce::File& file) { file.deleteFile(); file.createDirectory(); } },
    };

    for (const auto& row : rows)
    {
        ScratchFolder folder;
        ImageCache cache (folder.getFile ("images"));
        const auto image = makeImage ("2.1");
        const auto facts = factsOf (image, "2.1");
        ASSERT_TRUE (cache.store (image, facts, {})) << row.name;
        ASSERT_EQ (versionsKept (cache), juce::StringArray ("2.1")) << row.name;

        row.damage (cache.getFolder().getChildFile (facts.sha256 + ".fw"));
        juce::MemoryBlock taken;
        // take() comes before any listing of the damaged file, so it has to notice the damage by
        // itself. The buffer must stay empty, or a caller could go on with the bad bytes.
        EXPECT_FALSE (cache.take (DeviceID::HWID_ZINDA_II, FirmwareVersion ("2.1"), taken).has_value()) << row.name;
        EXPECT_EQ (taken.getSize(), 0u) << row.name;
        EXPECT_EQ (cache.getRemovedAsDamaged(), 1) << row.name;
        EXPECT_FALSE (cache.getFolder().getChildFile (facts.sha256 + ".json").exists()) << row.name;
        EXPECT_TRUE (versionsKept (cache).isEmpty()) << row.name;
    }
}

// Kept: the versions the record names and the newest of each model; the
// rest goes as soon as another image is stored.
TEST (ImageCache, KeepsTheNamedVersionsAndTheNewest)
{
    ScratchFolder folder;
    ImageCache cache (folder.getFile ("images"));
    const std::vector<std::pair<DeviceID, FirmwareVersion>> named { { DeviceID::HWID_ZINDA_II, FirmwareVersion ("1.1") } };

    // 1.3 comes after 1.4 so that the image just stored and the newest are two different ones. On
    // the way, 1.0 goes when 1.1 is stored, and 1.2 goes when 1.4 is.
    for (const auto* version : { "1.0", "1.1", "1.2", "1.4", "1.3" })
    {
        const auto image = makeImage (version);
        ASSERT_TRUE (cache.store (image, factsOf (image, version), named)) << version;
    }

    // 1.3 was just stored (its run is about to name it), 1.4 is the newest, 1.1 named.
    EXPECT_EQ (versionsKept (cache).joinIntoString (", "), "1.4, 1.3, 1.1");
    const auto newest = cache.list (DeviceID::HWID_ZINDA_II).front();
    EXPECT_EQ (newest.source, "https://example.invalid/firmware-zinda2-1.4.fw");
    EXPECT_EQ (newest.catalogue, "https://example.invalid/?deviceid=16");
    // JsonText::write puts a string in quotes, which is why the expected text has them.
    EXPECT_EQ (Halvorin::JsonText::write (juce::JSON::parse (cache.getFolder().getChildFile (newest.sha256 + ".json").loadFileAsString())["model"]), "\"Zinda II\"");

    const auto image = makeImage ("1.5");
    ASSERT_TRUE (cache.store (image, factsOf (image, "1.5"), named));
    // 1.5 is both the newest and the one just stored, so nothing keeps 1.4 or 1.3 any longer. 1.1
    // stays because it is named.
    EXPECT_EQ (versionsKept (cache).joinIntoString (", "), "1.5, 1.1");

    // Of the cache's own files only the kept pairs and the lock stay.
    EXPECT_EQ (cache.getFolder().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 5);
}

// The same version stored again with other bytes (a server that changed its
// image): the one stored last is kept, whichever came first.
TEST (ImageCache, KeepsTheImageOfAVersionStoredLast)
{
    const auto small = makeImage ("2.1"), large = makeImage ("2.1", 3);

    // Trying both orders shows that the time of storing decides, and not the size or the hash in
    // the file name.
    for (const bool smallFirst : { true, false })
    {
        ScratchFolder folder;
        ImageCache cache (folder.getFile ("images"));
        const auto& older = smallFirst ? small : large;
        const auto& newer = smallFirst ? large : small;
        ASSERT_TRUE (cache.store (older, factsOf (older, "2.1"), {}));
        juce::Thread::sleep (5);   // stored at another millisecond
        ASSERT_TRUE (cache.store (newer, factsOf (newer, "2.1"), {}));

        juce::MemoryBlock taken;
        ASSERT_TRUE (cache.take (DeviceID::HWID_ZINDA_II, FirmwareVersion ("2.1"), taken).has_value()) << smallFirst;
        EXPECT_EQ (taken, newer) << smallFirst;
        EXPECT_EQ (cache.list (DeviceID::HWID_ZINDA_II).size(), 1u) << smallFirst;
    }
}

// However many versions the record names, the images together stay within maxBytes.
TEST (ImageCache, StaysWithinItsSize)
{
    ScratchFolder folder;
    ImageCache cache (folder.getFile ("images"));
    const auto imageBytes = (juce::int64) makeImage ("1.0", 124).getSize();
    // Three more images than fit within maxBytes, so some have to go even though each one is named
    // below.
    const auto count = (int) (ImageCache::maxBytes / imageBytes) + 3;
    std::vector<std::pair<DeviceID, FirmwareVersion>> named;

    for (int i = 0; i < count; ++i)
        named.emplace_back (DeviceID::HWID_ZINDA_II, FirmwareVersion ("1." + juce::String (i)));

    for (int i = 0; i < count; ++i)
    {
        const auto version = "1." + juce::String (i);
        const auto image = makeImage (version, 124);
        ASSERT_TRUE (cache.store (image, factsOf (image, version), named)) << version;
    }

    juce::int64 total = 0;

    for (const auto& entry : juce::RangedDirectoryIterator (cache.getFolder(), false, "*.fw"))
        total += entry.getFileSize();

    EXPECT_LE (total, ImageCache::maxBytes);
    const auto kept = versionsKept (cache);
    EXPECT_TRUE (kept.contains ("1." + juce::String (count - 1))) << kept.joinIntoString (", ");   // the newest, just stored
    EXPECT_FALSE (kept.contains ("1.0"));   // the oldest stored went first
}

//==============================================================================
TEST (KeptClicks, GivesBackTheSamplesExactlyByDeviceAndSlot)
{
    ScratchFolder folder;
    KeptClicks clicks (folder.getFile ("clicks"));
    std::vector<juce::int16> samples ((size_t) Halvorin::AudioClickProcessor::clickLength);

    // Steps through the 16-bit range and wraps round: sample 0 is -32768, and sample 9 is 71271 -
    // 65536 - 32768 = -27033. As 7919 is odd, no value comes twice within the click.
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = (juce::int16) ((int) (i * 7919 % 65536) - 32768);   // every bit pattern matters

    ASSERT_TRUE (clicks.keep (DeviceID::HWID_ZINDA_II, UsbPortPath::fromText ("1-2"), 2, samples.data()));
    // Puts the first click an hour back, so the one kept next is clearly the newest without any
    // waiting.
    ASSERT_TRUE (clicks.list().front().file.setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::hours (1)));
    // The second click gets other contents than the first. From here on `samples` holds the
    // reversed form, which is what reading socket 1-3 must give back.
    std::reverse (samples.begin(), samples.end());
    ASSERT_TRUE (clicks.keep (DeviceID::HWID_ZINDA_II, UsbPortPath::fromText ("1-3"), 2, samples.data()));
    ASSERT_TRUE (clicks.keep (DeviceID::HWID_CADENTOR, {}, 1, samples.data()));
    folder.getFile ("clicks").getChildFile ("not-a-click.wav").replaceWithText ("x");

    EXPECT_EQ (clicks.list().size(), 3u);

    // Only the device's four slots, of a known model.
    for (const int slot : { 0, 5 })
        EXPECT_FALSE (clicks.keep (DeviceID::HWID_ZINDA_II, UsbPortPath::fromText ("1-2"), slot, samples.data())) << slot;
    EXPECT_FALSE (clicks.keep (DeviceID(), UsbPortPath::fromText ("1-2"), 1, samples.data()));
    EXPECT_EQ (clicks.list().size(), 3u);

    // In keptAt, nullptr means that no click is found, and "" that one is found which was kept
    // without a socket.
    struct Row { const char* name; DeviceID model; const char* socket; int slot; const char* keptAt; };
    const Row rows[] = {
        { "its own", DeviceID::HWID_ZINDA_II, "1-2", 2, "1-2" },
        { "another of the model, the newest", DeviceID::HWID_ZINDA_II, "1-4", 2, "1-3" },
        { "none in that slot", DeviceID::HWID_ZINDA_II, "1-2", 1, nullptr },
        { "a socket the system did not say", DeviceID::HWID_CADENTOR, "", 1, "" },
    };

    for (const auto& row : rows)
    {
        // A click of the very socket wins. Otherwise the newest of the same model and slot is
        // taken: nothing was kept for 1-4, so it gets the click of 1-3, as the one of 1-2 is an
        // hour older.
        const auto found = clicks.find (row.model, UsbPortPath::fromText (row.socket), row.slot);
        ASSERT_EQ (found.has_value(), row.keptAt != nullptr) << row.name;

        if (found.has_value())
        {
            EXPECT_EQ (found->socket.isValid() ? found->socket.toString() : juce::String(), row.keptAt) << row.name;
        }
    }

    std::vector<juce::int16> read;
    ASSERT_TRUE (KeptClicks::read (clicks.find (DeviceID::HWID_ZINDA_II, UsbPortPath::fromText ("1-3"), 2)->file, read));
    EXPECT_EQ (read, samples);
    EXPECT_FALSE (KeptClicks::read (folder.getFile ("clicks").getChildFile ("not-a-click.wav"), read));
}

// Only the names the class gives (a known model, a socket as the system
// writes it or "unplaced", slots 1 to 4) are kept clicks: a file of another
// name in the folder is never listed nor uploaded, whatever it holds.
TEST (KeptClicks, ListsOnlyTheNamesItGives)
{
    ScratchFolder folder;
    KeptClicks clicks (folder.getFile ("clicks"));
    std::vector<juce::int16> samples ((size_t) Halvorin::AudioClickProcessor::clickLength, (juce::int16) 1000);
    ASSERT_TRUE (clicks.keep (DeviceID::HWID_ZINDA_II, UsbPortPath::fromText ("1-2"), 2, samples.data()));
    ASSERT_TRUE (clicks.keep (DeviceID::HWID_CADENTOR, {}, 4, samples.data()));
    const auto kept = clicks.list();
    ASSERT_EQ (kept.size(), 2u);
    // The list does not follow the order of keeping: the Cadentor's click was kept second and
    // comes first.
    EXPECT_EQ (kept[1].file.getFileName(), "zinda2_1-2_slot2.wav");
    EXPECT_EQ (kept[0].file.getFileName(), "cadentor_unplaced_slot4.wav");

    // Each name misses a valid one narrowly. "slot01" and "1-02" would pass if only their numbers
    // were read, so a name has to match exactly as the class writes it.
    const char* const notKept[] = {
        "zinda2_1-2_slot5.wav", "zinda2_1-2_slot0.wav", "zinda2_1-2_slot-1.wav", "zinda2_1-2_slot.wav",
        "zinda2_1-2_slot1x.wav", "zinda2_1-2_slot01.wav", "zinda2_1-2_slot1 (copy).wav", "zinda2_1-2_slot1.wav.wav",
        "zinda2_1-2.wav", "zinda2_1-2_slot1_old.wav", "zinda2__slot1.wav",
        "zinda2_1-02_slot1.wav", "zinda2_nowhere_slot1.wav", "zinda2_unplacedx_slot1.wav",
        "zinda3_1-2_slot1.wav", "Zinda2_1-2_slot1.wav", "cadentorx_unplaced_slot1.wav",
    };

    // Copies of a valid click, so their contents give no reason to refuse them and only the names
    // can.
    for (const auto* name : notKept)
        ASSERT_TRUE (kept[1].file.copyFileTo (folder.getFile ("clicks").getChildFile (name))) << name;

    const auto listed = clicks.list();
    ASSERT_EQ (listed.size(), 2u);
    EXPECT_EQ (listed[0].file, kept[0].file);
    EXPECT_EQ (listed[1].file, kept[1].file);

    for (const int slot : { 1, 5 })
        EXPECT_FALSE (clicks.find (DeviceID::HWID_ZINDA_II, UsbPortPath::fromText ("1-2"), slot).has_value()) << slot;

    EXPECT_FALSE (clicks.find (DeviceID::HWID_CADENTOR, {}, 1).has_value());

    // Nor is a sound of another shape read back as one, under a kept click's name.
    struct Shape { const char* name; int channels, bits, length; };

    // Each shape differs in one property from the mono, 16-bit sound of 4096 samples that a kept
    // click is.
    for (const auto& shape : { Shape { "shorter", 1, 16, 4095 }, Shape { "longer", 1, 16, 4097 }, Shape { "stereo", 2, 16, 4096 },
                               Shape { "24-bit", 1, 24, 4096 } })
    {
        const auto file = folder.getFile ("clicks").getChildFile ("zinda2_1-2_slot3.wav");
        // A juce::FileOutputStream appends to a file that exists, so the shape before this one
        // would otherwise stay at the front.
        file.deleteFile();
        {
            // The writer has to be destroyed, at the end of this block, before the file is read:
            // only then are its header and data complete.
            juce::WavAudioFormat wav;
            std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), 32000.0,
                                                                                  (unsigned int) shape.channels, shape.bits, {}, 0));
            ASSERT_NE (writer, nullptr) << shape.name;
            juce::AudioBuffer<float> buffer (shape.channels, shape.length);
            buffer.clear();
            ASSERT_TRUE (writer->writeFromAudioSampleBuffer (buffer, 0, shape.length)) << shape.name;
        }

        std::vector<juce::int16> read;
        EXPECT_FALSE (KeptClicks::read (file, read)) << shape.name;
    }
}
