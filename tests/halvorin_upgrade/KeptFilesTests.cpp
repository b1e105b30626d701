// What the program keeps for the user (the record, the kept images and
// clicks) against what a user's machine holds: links where folders or files
// are expected, files the user put there, other programs and other users,
// kills, and a disk that fills.

#include "../support/OtherUser.h"
#include "../support/ScopedEnvironmentVariable.h"
#include "../support/ScratchFolder.h"
#include "../support/TestSupport.h"

#include <FirmwareImageBuilder.h>
#include <halvorin_upgrade/halvorin_upgrade_internal.h>

#if ! JUCE_WINDOWS
 #include <csignal>
 #include <sys/file.h>
 #include <sys/mount.h>
 #include <sys/stat.h>
 #include <sys/wait.h>
 #include <fcntl.h>
 #include <unistd.h>
#endif

using namespace HalvorinTest;
using Halvorin::DeviceID;
using Halvorin::FirmwareVersion;
using Halvorin::ImageCache;
using Halvorin::KeptClicks;
using Halvorin::RunRecord;
using Halvorin::UsbPortPath;
using Halvorin::UserFolders;

namespace
{
    RunRecord::Entry makeEntry (const juce::String& after, const juce::String& result = "updated")
    {
        RunRecord::Entry entry;
        entry.time = juce::Time::getCurrentTime();
        entry.run = "upgrade";
        entry.model = DeviceID::HWID_ZINDA_II;
        entry.socket = UsbPortPath::fromText ("1-2");
        entry.before = FirmwareVersion ("2.0");
        entry.after = FirmwareVersion (after);
        entry.sha256 = juce::String::repeatedString ("ab", 32);
        entry.source = "https://example.invalid/firmware-zinda2-" + after + ".fw";
        entry.result = result;
        return entry;
    }

    juce::MemoryBlock makeImage (const juce::String& version)
    {
        Halvorin::FirmwareImageBuilder::Page page { 4, true, {} };
        page.words.fill (0x01010101u);
        return Halvorin::FirmwareImageBuilder::build (DeviceID::HWID_ZINDA_II, FirmwareVersion (version).getVersionBlob(), { 1, 2, 3, 4 }, { page });
    }

    ImageCache::Kept factsOf (const juce::MemoryBlock& image, const juce::String& version)
    {
        return { juce::SHA256 (image).toHexString(), DeviceID::HWID_ZINDA_II, FirmwareVersion (version),
                 "https://example.invalid/firmware-zinda2-" + version + ".fw", {}, {} };
    }

    juce::String versionsKept (ImageCache& cache)
    {
        juce::StringArray versions;

        for (const auto& kept : cache.list (DeviceID::HWID_ZINDA_II))
            versions.add (kept.version.toString());

        return versions.joinIntoString (", ");
    }

    juce::StringArray namesIn (const juce::File& folder)
    {
        juce::StringArray names;

        for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFilesAndDirectories))
            names.add (entry.getFile().getFileName());

        names.sort (false);
        return names;
    }

    std::vector<juce::int16> someClick()
    {
        return std::vector<juce::int16> ((size_t) Halvorin::AudioClickProcessor::clickLength, 1000);
    }

   #if ! JUCE_WINDOWS
    /** Waits for a forked child: its exit code, -1 when it died. */
    int waitFor (pid_t child)
    {
        int status = 0;
        waitpid (child, &status, 0);
        return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    }
   #endif
}

//==============================================================================
// The user's own files beside the kept images stay, whatever the cache
// stores or prunes; a folder that is a link is not used at all.
TEST (KeptFiles, TheUsersFilesStayWhereTheCacheKeepsImages)
{
    ScratchFolder scratch;
    const auto firmwareFolder = scratch.getFile ("firmware");
    const juce::StringArray ownFiles { "thesis.pdf", "notes.txt", "firmware-zinda2-2.0.fw", ".hidden",
                                       juce::String::repeatedString ("cd", 32) + ".fw" };   // named as a kept image, without facts

    const auto plant = [&ownFiles] (const juce::File& folder)
    {
        folder.createDirectory();

        for (const auto& name : ownFiles)
            folder.getChildFile (name).replaceWithText ("the user's own " + name);
    };

    // Linked to the user's folder: nothing kept, nothing removed.
    plant (firmwareFolder);
    if (! firmwareFolder.createSymbolicLink (scratch.getFile ("images"), false))
    {
        HALVORIN_SKIP_ON_WINDOWS ("Wine makes no symbolic link without the privilege Windows asks for one");
        FAIL() << "no symbolic link";
    }
    ImageCache linked (scratch.getFile ("images"));

    for (const auto* version : { "2.0", "2.1", "2.2" })
    {
        const auto image = makeImage (version);
        EXPECT_FALSE (linked.store (image, factsOf (image, version), {})) << version;
    }

    EXPECT_TRUE (linked.getProblem().contains ("link")) << linked.getProblem();
    EXPECT_EQ (versionsKept (linked), "");
    EXPECT_EQ (namesIn (firmwareFolder).joinIntoString (" "), [&] { auto sorted = ownFiles; sorted.sort (false); return sorted.joinIntoString (" "); }());

    // Copied by hand into the cache's own folder: they stay beside the kept
    // images, while what a kill left of the cache's own writing goes.
    const auto images = scratch.getFile ("own-images");
    ImageCache cache (images);
    plant (images);
    images.getChildFile ("." + juce::String::repeatedString ("ef", 32) + ".fw.partial-0123456789abcdef").replaceWithText ("half");

    for (const auto* version : { "2.0", "2.1", "2.2" })
    {
        const auto image = makeImage (version);
        ASSERT_TRUE (cache.store (image, factsOf (image, version), {})) << cache.getProblem();
    }

    EXPECT_EQ (versionsKept (cache), "2.2");

    for (const auto& name : ownFiles)
        EXPECT_EQ (images.getChildFile (name).loadFileAsString(), "the user's own " + name) << name;

    EXPECT_EQ (namesIn (images).size(), ownFiles.size() + 3) << namesIn (images).joinIntoString (" ");   // the pair and the lock

    // A kept image that is a link to a file of the user's: the link goes, the file stays.
    const auto kept = cache.list (DeviceID::HWID_ZINDA_II).front();
    const auto keptImage = images.getChildFile (kept.sha256 + ".fw");
    ASSERT_TRUE (keptImage.deleteFile());
    ASSERT_TRUE (firmwareFolder.getChildFile ("thesis.pdf").createSymbolicLink (keptImage, false));
    EXPECT_EQ (versionsKept (cache), "");
    EXPECT_EQ (firmwareFolder.getChildFile ("thesis.pdf").loadFileAsString(), "the user's own thesis.pdf");
}

// Every kept folder is the user's own and private: one the program made
// open to others is made private, a link or a file in its place is not used.
TEST (KeptFiles, AKeptFolderIsTheUsersOwnAndPrivate)
{
    ScratchFolder scratch;
    const auto click = someClick();

    const auto open = scratch.getFile ("open");
    ASSERT_TRUE (open.createDirectory());
   #if ! JUCE_WINDOWS
    ASSERT_EQ (::chmod (open.getFullPathName().toRawUTF8(), 0777), 0);
    EXPECT_EQ (UserFolders::prepareFolder (open), "");
    struct stat info {};
    ASSERT_EQ (::stat (open.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_EQ (info.st_mode & 077, 0u);
   #endif

    if (! open.createSymbolicLink (scratch.getFile ("clicks"), false))
    {
        HALVORIN_SKIP_ON_WINDOWS ("Wine makes no symbolic link without the privilege Windows asks for one");
        FAIL() << "no symbolic link";
    }
    KeptClicks linked (scratch.getFile ("clicks"));
    EXPECT_FALSE (linked.keep (DeviceID::HWID_ZINDA_II, UsbPortPath::fromText ("1-2"), 1, click.data()));
    EXPECT_TRUE (linked.getProblem().contains ("link")) << linked.getProblem();
    EXPECT_TRUE (linked.list().empty());

    scratch.getFile ("a-file").replaceWithText ("x");
    RunRecord onAFile (scratch.getFile ("a-file").getChildFile ("runs.jsonl"));
    EXPECT_FALSE (onAFile.append (makeEntry ("2.1")));
    EXPECT_NE (onAFile.getProblem(), "");

   #if ! JUCE_WINDOWS
    OtherUser other;

    if (other.getProblem().isNotEmpty())
        GTEST_SKIP() << other.getProblem();

    const auto theirs = scratch.getFile ("theirs");
    ASSERT_TRUE (theirs.createDirectory());
    ASSERT_TRUE (other.give (theirs));
    RunRecord inTheirs (theirs.getChildFile ("runs.jsonl"));
    EXPECT_FALSE (inTheirs.append (makeEntry ("2.1")));
    EXPECT_TRUE (inTheirs.getProblem().contains ("another user")) << inTheirs.getProblem();
    EXPECT_FALSE (theirs.getChildFile ("runs.jsonl").exists());
   #endif
}

#if ! JUCE_WINDOWS
// Runs on four devices ending together, ten times over: every image each
// stored is kept, whole.
TEST (KeptFiles, RunsEndingTogetherKeepEveryImage)
{
    ScratchFolder scratch;
    const auto folder = scratch.getFile ("images");
    std::vector<std::pair<DeviceID, FirmwareVersion>> named;

    for (int round = 0; round < 10; ++round)
    {
        juce::StringArray due;

        for (int run = 0; run < 4; ++run)
        {
            const auto version = juce::String (round + 1) + "." + juce::String (run);
            named.emplace_back (DeviceID::HWID_ZINDA_II, FirmwareVersion (version));
            due.add (version);
        }

        std::vector<pid_t> children;

        for (const auto& version : due)
        {
            const auto child = fork();
            ASSERT_GE (child, 0);

            if (child == 0)
            {
                ImageCache cache (folder);
                const auto image = makeImage (version);
                _exit (cache.store (image, factsOf (image, version), named) ? 0 : 1);
            }

            children.push_back (child);
        }

        for (const auto child : children)
            EXPECT_EQ (waitFor (child), 0) << "round " << round;

        ImageCache cache (folder);
        const auto kept = juce::StringArray::fromTokens (versionsKept (cache), ", ", {});

        for (const auto& version : due)
            EXPECT_TRUE (kept.contains (version)) << "round " << round << ": " << version << " not in " << kept.joinIntoString (", ");

        EXPECT_EQ (cache.getRemovedAsDamaged(), 0) << "round " << round;
    }
}

// The record's lock is the user's own, beside it: the framework's machine-wide
// lock file owned by another user changes nothing, and runs ending together
// keep every entry.
TEST (KeptFiles, TheRecordsLockIsTheUsersOwn)
{
    ScratchFolder scratch;
    const auto file = scratch.getFile ("data").getChildFile ("runs.jsonl");
    OtherUser other;
    const juce::File sharedLock ("/var/tmp/halvorin-firmware-update-record");
    const bool plantShared = other.getProblem().isEmpty() && ! sharedLock.exists();

    if (plantShared)
    {
        ASSERT_EQ (other.runAs ([&sharedLock] { return ::open (sharedLock.getFullPathName().toRawUTF8(), O_CREAT | O_WRONLY, 0600) >= 0 ? 0 : 1; }), 0);
    }

    constexpr int writers = 8, entriesEach = 40;
    std::vector<pid_t> children;

    for (int writer = 0; writer < writers; ++writer)
    {
        const auto child = fork();
        ASSERT_GE (child, 0);

        if (child == 0)
        {
            RunRecord record (file);
            int failed = 0;

            for (int i = 0; i < entriesEach; ++i)
                failed += record.append (makeEntry ("2." + juce::String (writer))) ? 0 : 1;

            _exit (failed);
        }

        children.push_back (child);
    }

    for (const auto child : children)
        EXPECT_EQ (waitFor (child), 0);

    const auto contents = RunRecord (file).read();
    EXPECT_EQ (contents.entries.size(), (size_t) (writers * entriesEach));
    EXPECT_EQ (contents.damagedLines, 0);

    if (plantShared)
        sharedLock.deleteFile();

    // Held by another program of the user's past the bound, or a lock file
    // that is not the user's: the entry is not written, and the reason is given.
    const int holder = ::open (file.getSiblingFile (UserFolders::Lock::fileName).getFullPathName().toRawUTF8(), O_RDWR);
    ASSERT_GE (holder, 0);
    ASSERT_EQ (::flock (holder, LOCK_EX), 0);
    RunRecord record (file);
    EXPECT_FALSE (record.append (makeEntry ("3.0")));
    EXPECT_TRUE (record.getProblem().contains ("held")) << record.getProblem();
    ::close (holder);
    EXPECT_TRUE (record.append (makeEntry ("3.0"))) << record.getProblem();

    if (other.getProblem().isEmpty())
    {
        ASSERT_TRUE (other.give (file.getSiblingFile (UserFolders::Lock::fileName)));
        EXPECT_FALSE (record.append (makeEntry ("3.1")));
        EXPECT_TRUE (record.getProblem().contains ("another user")) << record.getProblem();
    }

    EXPECT_EQ (RunRecord (file).read().entries.size(), (size_t) (writers * entriesEach + 1));
}

// A link in the record's place is never followed: the file it names stays as it was.
TEST (KeptFiles, ALinkAsTheRecordIsNotFollowed)
{
    ScratchFolder scratch;
    const auto bashrc = scratch.getFile (".bashrc");
    bashrc.replaceWithText ("export PATH");
    const auto file = scratch.getFile ("data").getChildFile ("runs.jsonl");
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    ASSERT_TRUE (bashrc.createSymbolicLink (file, false));

    RunRecord record (file);
    EXPECT_FALSE (record.append (makeEntry ("2.1")));
    EXPECT_NE (record.getProblem(), "");
    EXPECT_EQ (bashrc.loadFileAsString(), juce::String ("export PATH"));

    // A named pipe there holds nobody up.
    ASSERT_TRUE (file.deleteFile());
    ASSERT_EQ (::mkfifo (file.getFullPathName().toRawUTF8(), 0600), 0);
    EXPECT_FALSE (record.append (makeEntry ("2.1")));
}

// On a disk with room for part of a line, the entry is reported as not
// written and leaves no half line behind.
TEST (KeptFiles, ANearlyFullDiskLeavesNoHalfLine)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small file system needs root";

    ScratchFolder scratch;
    const auto disk = scratch.getFile ("disk");
    ASSERT_TRUE (disk.createDirectory());

    if (::mount ("tmpfs", disk.getFullPathName().toRawUTF8(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror (errno);

    const auto file = disk.getChildFile ("runs.jsonl");
    RunRecord record (file);
    ASSERT_TRUE (record.append (makeEntry ("2.1"))) << record.getProblem();

    // The record's last page with 148 bytes free, and nothing else left on the disk.
    const auto firstLine = record.getFile().loadFileAsString();
    juce::MemoryOutputStream content;
    content << firstLine;

    while (content.getDataSize() < 4096 - 148)
        content << juce::String::repeatedString (" ", juce::jmin (100, (int) (4096 - 148 - content.getDataSize()) - 1)) << "\n";

    ASSERT_EQ (content.getDataSize(), (size_t) (4096 - 148));
    ASSERT_TRUE (record.getFile().replaceWithData (content.getData(), content.getDataSize()));
    {
        const int filler = ::open (disk.getChildFile ("filler").getFullPathName().toRawUTF8(), O_CREAT | O_WRONLY, 0600);
        const std::vector<char> block (4096, 'x');

        while (::write (filler, block.data(), block.size()) > 0) {}

        ::close (filler);
    }

    const auto before = record.read();
    auto entry = makeEntry ("2.2", "update-failed");
    entry.text = juce::String::repeatedString ("why ", 40);
    EXPECT_FALSE (record.append (entry));
    EXPECT_NE (record.getProblem(), "");
    EXPECT_EQ (record.getFile().getSize(), 4096 - 148);
    EXPECT_EQ (record.read().damagedLines, before.damagedLines);

    ::umount2 (disk.getFullPathName().toRawUTF8(), MNT_DETACH);
}

// Killed while it trims the record, again and again: what the kills left
// goes with the next entry.
TEST (KeptFiles, KillsDuringTheTrimLeaveNothingBehind)
{
    ScratchFolder scratch;
    const auto folder = scratch.getFile ("data");
    const auto file = folder.getChildFile ("runs.jsonl");
    ASSERT_TRUE (folder.createDirectory());
    const auto filler = Halvorin::JsonText::write (makeEntry ("1.2").toVar()) + "\n";
    juce::MemoryOutputStream bytes;

    while (bytes.getDataSize() < (size_t) RunRecord::maxBytes + 1)
        bytes << filler;

    juce::Random random (20270104);

    for (int kill = 0; kill < 3; ++kill)
    {
        ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getDataSize()));
        const auto child = fork();
        ASSERT_GE (child, 0);

        if (child == 0)
        {
            RunRecord (file).append (makeEntry ("2.1"));   // passes the bound: trims
            _exit (0);
        }

        usleep ((useconds_t) random.nextInt ({ 1000, 30000 }));
        ::kill (child, SIGKILL);
        waitFor (child);
    }

    // A leftover of each kind, as a kill leaves them when the timing above missed.
    folder.getChildFile (".runs.jsonl.partial-00000000000000aa").replaceWithData (bytes.getData(), (size_t) RunRecord::trimmedBytes);
    ASSERT_TRUE (RunRecord (file).append (makeEntry ("2.2")));
    EXPECT_EQ (namesIn (folder).joinIntoString (" "), ".lock runs.jsonl");

    const auto clicks = scratch.getFile ("clicks");
    KeptClicks kept (clicks);
    ASSERT_TRUE (clicks.createDirectory());
    clicks.getChildFile (".Zinda-II_1-2_slot1.wav.partial-00000000000000bb").replaceWithText ("half");
    const auto click = someClick();
    ASSERT_TRUE (kept.keep (DeviceID::HWID_ZINDA_II, UsbPortPath::fromText ("1-2"), 1, click.data()));
    EXPECT_EQ (namesIn (clicks).size(), 2) << namesIn (clicks).joinIntoString (" ");
}
#endif

#if ! JUCE_WINDOWS
// The device's run lock takes the folder checks of every private folder,
// and a lock it cannot take refuses the run with the reason.
TEST (KeptFiles, ADeviceLockThatCannotBeTakenRefusesTheRun)
{
    using Halvorin::DeviceRunLock;
    ScratchFolder scratch;
    const auto socket = UsbPortPath::fromText ("1-2");
    OtherUser other;

    struct Row { const char* name; std::function<juce::File()> make; const char* reason; bool needsOtherUser; };
    const Row rows[] = {
        { "a runtime folder open to others", [&] { auto f = scratch.getFile ("open"); f.createDirectory(); ::chmod (f.getFullPathName().toRawUTF8(), 0755); return f; },
          "open to other users", false },
        { "a runtime folder that is a link", [&] { auto f = scratch.getFile ("real"); f.createDirectory(); ::chmod (f.getFullPathName().toRawUTF8(), 0700);
                                                   f.createSymbolicLink (scratch.getFile ("link"), false); return scratch.getFile ("link"); },
          "symbolic link", false },
        { "a lock file that is a link", [&] { auto f = scratch.getFile ("with-link"); f.getChildFile ("halvorin-firmware-update").createDirectory();
                                              ::chmod (f.getFullPathName().toRawUTF8(), 0700);
                                              scratch.getFile ("elsewhere").replaceWithText ("x");
                                              scratch.getFile ("elsewhere").createSymbolicLink (f.getChildFile ("halvorin-firmware-update").getChildFile (DeviceRunLock::nameFor (socket) + ".lock"), false);
                                              return f; },
          "cannot open", false },
        { "a lock folder another user made", [&] { auto f = scratch.getFile ("shared"); f.getChildFile ("halvorin-firmware-update").createDirectory();
                                                   ::chmod (f.getFullPathName().toRawUTF8(), 0700);
                                                   other.give (f.getChildFile ("halvorin-firmware-update")); return f; },
          "another user", true },
        { "a lock file another user made", [&] { auto f = scratch.getFile ("planted"); const auto lockFolder = f.getChildFile ("halvorin-firmware-update");
                                                 lockFolder.createDirectory(); ::chmod (f.getFullPathName().toRawUTF8(), 0700);
                                                 ::chmod (lockFolder.getFullPathName().toRawUTF8(), 0700);
                                                 const auto lock = lockFolder.getChildFile (DeviceRunLock::nameFor (socket) + ".lock");
                                                 lock.replaceWithText (""); other.give (lock); return f; },
          "not a file of yours", true },
    };

    for (const auto& row : rows)
    {
        if (row.needsOtherUser && other.getProblem().isNotEmpty())
        {
            std::cout << "[ SKIPPED ] " << row.name << ": " << other.getProblem() << "\n";
            continue;
        }

        const auto runtime = row.make();
        const ScopedEnvironmentVariable variable ("XDG_RUNTIME_DIR", runtime.getFullPathName().toRawUTF8());
        DeviceRunLock lock;
        juce::String holder;
        EXPECT_FALSE (lock.acquire (socket, holder)) << row.name;
        EXPECT_FALSE (lock.isHeld()) << row.name;
        EXPECT_TRUE (lock.getProblem().contains (row.reason)) << row.name << ": " << lock.getProblem();
    }

    // A runtime folder of the user's own where nothing can be made (mode 0500), as that user.
    if (other.getProblem().isNotEmpty())
        GTEST_SKIP() << other.getProblem();

    const auto theirRuntime = juce::File ("/tmp").getNonexistentChildFile ("hvn-runtime", "", false);
    ASSERT_TRUE (theirRuntime.createDirectory());
    ASSERT_TRUE (other.give (theirRuntime));
    ASSERT_EQ (::chmod (theirRuntime.getFullPathName().toRawUTF8(), 0500), 0);
    const ScopedEnvironmentVariable variable ("XDG_RUNTIME_DIR", theirRuntime.getFullPathName().toRawUTF8());
    EXPECT_EQ (other.runAs ([&socket]
                            {
                                DeviceRunLock lock;
                                juce::String holder;
                                return ! lock.acquire (socket, holder) && lock.getProblem().contains ("cannot make") ? 0 : 1;
                            }), 0);
    ::chmod (theirRuntime.getFullPathName().toRawUTF8(), 0700);
    theirRuntime.deleteRecursively();
}
#endif

// Texts of characters that JSON escapes (a path of emoji) are cut until the
// line fits the bound: the entry is read back, not skipped as damaged.
TEST (KeptFiles, AnEntryOfEscapedTextsFitsItsBound)
{
    ScratchFolder scratch;
    RunRecord record (scratch.getFile ("runs.jsonl"));
    const auto emoji = juce::String::repeatedString (juce::String::charToString ((juce::juce_wchar) 0x1F600), 900);
    const auto control = juce::String::repeatedString (juce::String::charToString ((juce::juce_wchar) 0x01), 2500);
    auto entry = makeEntry ("2.1", "update-failed");
    entry.run = "install";
    entry.source = "/home/user/" + emoji + "/firmware.fw";
    entry.text = "Cannot install /home/user/" + emoji + "/firmware.fw";
    entry.support = control;
    entry.log = "/home/user/" + emoji + "/log";

    ASSERT_TRUE (record.append (entry)) << record.getProblem();
    EXPECT_LE (record.getFile().getSize(), RunRecord::maxLineBytes);

    const auto contents = record.read();
    EXPECT_EQ (contents.damagedLines, 0);
    ASSERT_EQ (contents.entries.size(), 1u);
    EXPECT_TRUE (contents.entries[0].text.startsWith ("Cannot install /home/user/" + emoji.substring (0, 10))) << contents.entries[0].text.substring (0, 40).toRawUTF8() << " " << contents.entries[0].text.length();
    EXPECT_EQ (contents.entries[0].result, "update-failed");

    // An entry of usual texts is cut no shorter than before.
    auto usual = makeEntry ("2.2", "update-failed");
    usual.text = juce::String::repeatedString ("a", RunRecord::maxTextLength);
    ASSERT_TRUE (record.append (usual));
    EXPECT_EQ (record.read().entries.back().text, usual.text);
}

// A kept image that is not what its facts say (a 2.0 image kept as 2.5) is
// removed, and the genuine one is chosen.
TEST (KeptFiles, AMislabelledKeptImageIsRemoved)
{
    ScratchFolder scratch;
    ImageCache cache (scratch.getFile ("images"));
    const auto genuine = makeImage ("2.1"), mislabelled = makeImage ("2.0");
    ASSERT_TRUE (cache.store (genuine, factsOf (genuine, "2.1"), {}));
    ASSERT_TRUE (cache.store (mislabelled, factsOf (mislabelled, "2.5"), { { DeviceID::HWID_ZINDA_II, FirmwareVersion ("2.1") } }));

    EXPECT_EQ (versionsKept (cache), "2.1");
    EXPECT_EQ (cache.getRemovedAsDamaged(), 1);
    EXPECT_FALSE (cache.getFolder().getChildFile (juce::SHA256 (mislabelled).toHexString() + ".fw").exists());
    EXPECT_FALSE (cache.getFolder().getChildFile (juce::SHA256 (mislabelled).toHexString() + ".json").exists());

    juce::MemoryBlock taken;
    ASSERT_TRUE (cache.take (DeviceID::HWID_ZINDA_II, FirmwareVersion ("2.1"), taken).has_value());
    EXPECT_EQ (taken, genuine);

    // Of another model than its facts say: the same.
    auto otherModel = factsOf (genuine, "2.1");
    otherModel.model = DeviceID::HWID_CADENTOR;
    ImageCache second (scratch.getFile ("images-2"));
    ASSERT_TRUE (second.store (genuine, otherModel, {}));
    EXPECT_TRUE (second.list (DeviceID::HWID_CADENTOR).empty());
    EXPECT_EQ (second.getRemovedAsDamaged(), 1);
}

// JSON's two halves of a character are read as one, a lone half as U+FFFD:
// what the record gives back is text a terminal takes.
TEST (KeptFiles, RecordTextsAreWholeCharacters)
{
    ScratchFolder scratch;
    const auto file = scratch.getFile ("runs.jsonl");
    auto line = Halvorin::JsonText::write (makeEntry ("2.1", "update-failed").toVar());
    line = line.replace ("\"result\"", "\"text\":\"lone \\ud800, \\udc00 and whole \\ud83d\\ude00\",\"result\"");
    ASSERT_TRUE (file.replaceWithText (line + "\n", false, false, "\n"));

    const auto contents = RunRecord (file).read();
    ASSERT_EQ (contents.entries.size(), 1u) << line;
    const auto& text = contents.entries[0].text;
    const auto replacement = juce::String::charToString ((juce::juce_wchar) 0xfffd);
    EXPECT_EQ (text, "lone " + replacement + ", " + replacement + " and whole " + juce::String::charToString ((juce::juce_wchar) 0x1f600));
    EXPECT_TRUE (juce::CharPointer_UTF8::isValidString (text.toRawUTF8(), (int) text.getNumBytesAsUTF8()));
}
