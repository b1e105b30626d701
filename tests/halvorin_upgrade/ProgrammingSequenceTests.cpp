// What a run leaves in every page of the device's flash, and how long it
// waits for a device to come back from a restart. The expected pages and
// waits are this file's own numbers, not the program's.

#include "../support/UpgradeEngineTest.h"

using namespace HalvorinTest;

namespace
{
    const juce::uint16 v20 = 0x0100;

    using PageWords = std::array<juce::uint32, SimulatedDevice::pageWords>;

    /** What the device held before the run: different in every page and
        word, and never an erased word. */
    PageWords oldContent (int page)
    {
        PageWords words {};
        for (size_t i = 0; i < words.size(); ++i)
            words[i] = 0x0DD00000u ^ ((juce::uint32) page << 12) ^ (juce::uint32) i;
        return words;
    }

    bool oldPageWasEncrypted (int page) { return page % 3 == 0; }

    Page imagePage (juce::uint32 number, bool encrypted)
    {
        Page page { number, encrypted, {} };
        for (size_t i = 0; i < page.words.size(); ++i)
            page.words[i] = 0xC0DE0000u ^ (number << 8) ^ (juce::uint32) i;
        return page;
    }

    /** What a page of the device must hold after the run. */
    struct ExpectedPage
    {
        enum class Kind { untouched, erased, written } kind = Kind::untouched;
        PageWords words {};
        bool encrypted = false;
    };

    using ExpectedFlash = std::array<ExpectedPage, SimulatedDevice::numPages>;

    const char* describe (ExpectedPage::Kind kind)
    {
        switch (kind)
        {
            case ExpectedPage::Kind::erased:    return "erased";
            case ExpectedPage::Kind::written:   return "written";
            case ExpectedPage::Kind::untouched:
            default:                            return "left as it was";
        }
    }

    /** What the page holds now, in the words of ExpectedPage. */
    juce::String describeFound (const PageWords& words, int page, const ExpectedPage& expected)
    {
        if (words == expected.words)
            return "the words it must hold";

        if (std::all_of (words.begin(), words.end(), [] (auto w) { return w == SimulatedDevice::erasedWord; }))
            return "erased words";

        for (int other = 0; other < SimulatedDevice::numPages; ++other)
            if (words == oldContent (other))
                return "the old content of page " + juce::String (other);

        return "other words (page " + juce::String (page) + ")";
    }

    /** Fills every page with its old content. */
    void fillWithOldContent (SimulatedDevice& device)
    {
        std::lock_guard<std::mutex> guard (SimulatedBus::get().getLock());

        for (int page = 0; page < SimulatedDevice::numPages; ++page)
        {
            device.flash[(size_t) page] = oldContent (page);
            device.pageStoredEncrypted[(size_t) page] = oldPageWasEncrypted (page);
        }
    }

    /** Every page that differs from what it must hold, one line each. */
    ::testing::AssertionResult holdsEveryPage (SimulatedDevice& device, const ExpectedFlash& expected)
    {
        std::lock_guard<std::mutex> guard (SimulatedBus::get().getLock());
        juce::StringArray wrong;

        for (int page = 0; page < SimulatedDevice::numPages; ++page)
        {
            const auto& want = expected[(size_t) page];
            const auto& words = device.flash[(size_t) page];
            const bool encrypted = device.pageStoredEncrypted[(size_t) page];

            if (words != want.words || encrypted != want.encrypted)
                wrong.add ("page " + juce::String (page) + " must be " + describe (want.kind) + ", but holds "
                           + describeFound (words, page, want) + (encrypted != want.encrypted ? " (encryption flag differs)" : ""));
        }

        if (wrong.isEmpty())
            return ::testing::AssertionSuccess();

        return ::testing::AssertionFailure() << wrong.joinIntoString ("\n");
    }

    ExpectedFlash allUntouched()
    {
        ExpectedFlash expected;
        for (int page = 0; page < SimulatedDevice::numPages; ++page)
            expected[(size_t) page] = { ExpectedPage::Kind::untouched, oldContent (page), oldPageWasEncrypted (page) };
        return expected;
    }

    bool startsWith (const std::vector<double>& values, const std::vector<double>& start)
    {
        return values.size() >= start.size()
               && std::equal (start.begin(), start.end(), values.begin(), [] (double a, double b) { return std::abs (a - b) < 1e-9; });
    }

    void expectWritten (ExpectedFlash& expected, juce::uint32 page, const PageWords& words, bool encrypted)
    {
        expected[page] = { ExpectedPage::Kind::written, words, encrypted };
    }
}

//==============================================================================
// Each page the run owns ends as it must: the image's pages written, the code
// pages the image leaves empty erased (firmware up to 4.0 has code pages 4 to
// 31, later firmware 4 to 47), and every other page (the bootloader's 0 to
// 3, pages past the code pages the image does not hold, the click slots) as
// it was. A click goes into its slot's eight pages (slot n: 96 + 8 (n - 1)
// on) and touches nothing else.
TEST_F (UpgradeEngineTest, EveryPageOfTheFlashEndsAsTheRunMustLeaveIt)
{
    ScratchFolder folder;
    const auto clickSource = writeClickSource (folder.getFile ("click.wav"));

    struct Row
    {
        const char* name;
        int model;
        const char* version;                 // firmware rows
        std::vector<juce::uint32> pages;     // in file order; the first is encrypted
        juce::uint32 codePagesEnd;           // the first page after the code pages
        int clickSlot = 0;                   // click rows: the slot, 1 to 4
        juce::uint32 clickFirstPage = 0;
    };

    const Row rows[] = {
        { "4.0 with gaps between and after its pages, and a page past the code pages", 1, "4.0",
          { 4, 6, 7, 9, 12, 30, 40 }, 32 },
        { "4.0-beta (older than 4.0) starting after the first code page", 16, "4.0-beta", { 5, 8, 31, 33 }, 32 },
        { "4.1 with its last code page empty and pages past the code pages", 16, "4.1", { 10, 4, 11, 46, 50, 127 }, 48 },
        { "4.1-alpha (newer than 4.0) ending on the last code page", 1, "4.1-alpha", { 47, 5 }, 48 },
        { "3.9 filling every code page", 1, "3.9",
          { 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31 }, 32 },
        { "a click into slot 1", 1, nullptr, {}, 0, 1, 96 },
        { "a click into slot 2", 16, nullptr, {}, 0, 2, 104 },
        { "a click into slot 3", 1, nullptr, {}, 0, 3, 112 },
        { "a click into slot 4", 16, nullptr, {}, 0, 4, 120 },
    };

    for (const auto& row : rows)
    {
        bus.reset();
        FirmwareServer server;
        auto& device = bus.addDevice (row.model, v20, Mode::bootloader);
        makeDevicesQuick (device);
        fillWithOldContent (device);
        auto expected = allUntouched();
        outcome = {};
        auto worker = makeWorker (&progress, server.getRootAddress());
        WaitSkipper skipper (*worker);

        if (row.clickSlot == 0)
        {
            const auto blob = FirmwareVersion (juce::String (row.version)).getVersionBlob();
            std::vector<Page> pages;
            for (const auto number : row.pages)
                pages.push_back (imagePage (number, pages.empty()));

            server.publish (DeviceID (row.model), row.version,
                            Halvorin::FirmwareImageBuilder::build (row.model, blob, { 1, 2, 3, 4 }, pages));

            ExpectedPage erased { ExpectedPage::Kind::erased, {}, false };
            erased.words.fill (SimulatedDevice::erasedWord);
            for (juce::uint32 page = 4; page < row.codePagesEnd; ++page)
                expected[page] = erased;
            for (const auto& page : pages)
                expectWritten (expected, page.number, page.words, page.encrypted);

            worker->showBetaFirmware (true);
            worker->showAlphaFirmware (true);
            EXPECT_TRUE (checkAndUpgrade (*worker, row.version)) << row.name << ": " << outcome.message;
            std::lock_guard<std::mutex> guard (bus.getLock());
            EXPECT_EQ (device.versionBlob, blob) << row.name;
        }
        else
        {
            Halvorin::AudioClickProcessor click;
            ASSERT_TRUE (click.loadFile (clickSource, false, false, false, false));
            for (int i = 0; i < 8; ++i)
            {
                PageWords words {};
                click.getAudioDataAsFWPage (i, words.data());
                expectWritten (expected, row.clickFirstPage + (juce::uint32) i, words, false);
            }

            ASSERT_TRUE (worker->loadAudioClickFile (clickSource, false, false, false, false));
            ASSERT_TRUE (worker->checkIfDeviceConnected (false)) << row.name;
            worker->setAudioClickToUpload ((Halvorin::CustomAudioClick::click_id) row.clickSlot);
            worker->launchRun();
            ASSERT_TRUE (waitForOutcome()) << row.name;
            EXPECT_TRUE (outcome.success && outcome.clickUpload) << row.name << ": " << outcome.message;
            std::lock_guard<std::mutex> guard (bus.getLock());
            EXPECT_EQ (device.versionBlob, v20) << row.name;
        }

        EXPECT_TRUE (holdsEveryPage (device, expected)) << row.name;
        bus.waitUntilIdle();
        EXPECT_EQ (bus.modeOf (device), Mode::normal) << row.name;
    }
}

//==============================================================================
// A device may take seconds to come back on the bus after a restart (USB
// re-enumeration, a hub, the system binding its MIDI driver): the program
// waits 30 polls of 200 ms for it, into its bootloader and back on its
// firmware. These runs wait for real (no skipped waits), so that the
// device's time counts against the program's real polls.
TEST_F (UpgradeEngineTest, ADeviceThatTakesSecondsToComeBackFromEachRestart)
{
    struct Row
    {
        const char* name;
        Mode startMode;
        int bootloaderEntryMs, restartMs;
        juce::String text;              // empty: success
    };

    const Row rows[] = {
        { "back after 5 s from each restart", Mode::normal, 5000, 5000, {} },
        { "in its bootloader only after 8 s", Mode::normal, 8000, 1000,
          "Failed to connect to the device in bootloader mode, is your device showing 'rdy' or has a green light on?" },
        { "back after 8 s from the restart into its firmware", Mode::bootloader, 1000, 8000,
          "Update was successful, but failed to reconnect to the device after restarting" },
    };

    for (const auto& row : rows)
    {
        FirmwareServer server;
        auto& device = freshZindaOffered21 (server, row.startMode);
        {
            std::lock_guard<std::mutex> guard (bus.getLock());
            device.bootloaderEntryDelayMs = row.bootloaderEntryMs;
            device.restartDelayMs = row.restartMs;
        }

        progress.clear();
        auto worker = makeWorker (&progress, server.getRootAddress());
        LogCapture log;
        const bool succeeded = checkAndUpgrade (*worker, "2.1");
        EXPECT_EQ (succeeded, row.text.isEmpty()) << row.name << ": " << outcome.message;
        EXPECT_EQ (outcome.message, row.text) << row.name;
        const bool reachedTheBootloader = row.bootloaderEntryMs < 6000;
        EXPECT_EQ ((bool) holdsImage (device, "2.1"), reachedTheBootloader) << row.name;

        // The wait for the bootloader: a look after each 200 ms, with the bar
        // at 0.02 per look up to 0.08, then 0.1 once it is there; exactly 30
        // looks for a device that does not arrive in time.
        const auto values = progress.getValues();

        if (row.startMode == Mode::normal)
        {
            // Between the restart command and the end of the wait.
            const auto messages = log.messages();
            const auto restartCommand = messages.indexOf ("MIDI Sysex data sent: f0 00 21 5b 4d 17 2a f7");
            ASSERT_GE (restartCommand, 0) << row.name;
            int failedLooks = 0;
            for (int i = restartCommand + 1; i < messages.size() && ! messages[i].startsWith ("!!!! Firmware upgrade failed"); ++i)
                failedLooks += messages[i] == "Trying to connect... Failed, device was not found" ? 1 : 0;

            // The download's 0 and 1, the restart's 0, then the looks.
            std::vector<double> expected { 0.0, 1.0, 0.0, 0.0, 0.02, 0.04, 0.06, 0.08 };

            if (! reachedTheBootloader)
            {
                EXPECT_EQ (failedLooks, 30) << row.name;
                EXPECT_TRUE (startsWith (values, expected) && values.size() == expected.size()) << row.name;
                continue;
            }

            expected.push_back (0.1);
            EXPECT_TRUE (startsWith (values, expected)) << row.name;
        }

        // The wait after the restart command: a value before each poll,
        // 0.1 + 0.89 i / 30; a device that does not come back in time is
        // polled exactly 30 times.
        const auto lastStart = std::find (values.rbegin(), values.rend(), 0.0);
        ASSERT_NE (lastStart, values.rend()) << row.name;
        const std::vector<double> waitValues (lastStart.base(), values.end());
        const size_t polls = row.text.isEmpty() ? waitValues.size() - 1 : waitValues.size();   // a success ends on 1

        if (row.text.isNotEmpty())
            EXPECT_EQ (polls, 30u) << row.name;
        else
            EXPECT_EQ (waitValues.back(), 1.0) << row.name;

        for (size_t i = 0; i < polls && i < waitValues.size(); ++i)
            EXPECT_NEAR (waitValues[i], 0.1 + 0.89 * (double) i / 30.0, 1e-9) << row.name << " poll " << i;
    }
}
