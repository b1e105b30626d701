// halvorin-update through its own entry point: the demo build, on simulated
// devices kept in a state file and the demo's loopback firmware server.

#include "../support/TestHttpServer.h"
#include "../support/TestSupport.h"
#include "../support/ToolFixtures.h"
#include "../support/ToolProcess.h"

#include <Doctor.h>
#include <FirmwareImageBuilder.h>
#include <TerminalProgress.h>
#include <ToolOutcome.h>
#include <UpdateCommandLine.h>
#include <httplib.h>

#include <csignal>
#include <thread>

#if ! JUCE_WINDOWS
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <sys/wait.h>
 #include <unistd.h>
#endif

using namespace HalvorinTest;
using Halvorin::UpdateCommandLine;

namespace
{
    ToolRun runTool (const ScratchFolder& folder, const juce::StringArray& arguments)
    {
        return ToolProcess (folder, arguments).finish();
    }

    /** The flash of the first simulated device, as the state file keeps it. */
    juce::MemoryBlock storedFlash (const ScratchFolder& folder)
    {
        const auto state = juce::JSON::parse (folder.getFile ("devices.json").loadFileAsString());
        juce::MemoryBlock flash;
        // The text is in MemoryBlock's own base64 form, which puts the size first, so an ordinary
        // base64 decoder would not read it.
        flash.fromBase64Encoding (state["devices"][0]["flash"].toString());
        return flash;
    }

    bool pageIsErased (const juce::MemoryBlock& flash, int page)
    {
        // Pages are 1024 bytes, counted from 0 at the start of the flash: page 5 begins at byte
        // 5120. The caller keeps page within the flash; it is not checked here.
        const auto* bytes = static_cast<const juce::uint8*> (flash.getData()) + page * 1024;
        return std::all_of (bytes, bytes + 1024, [] (juce::uint8 b) { return b == 0xFF; });
    }

    /** The module log's messages written by the runs since the last call. */
    juce::String takeModuleLog()
    {
        const auto file = Halvorin::HvnFileLogger::getInstance()->getLogFile();
        const auto text = file.loadFileAsString();
        // Emptying the file makes the next call return just what came after this one, so a test
        // calls this once before a run to drop older messages.
        file.replaceWithText ({});
        return text;
    }

    /** The text as the demo tool reports a failure: each line after its name. */
    juce::String prefixed (const juce::String& text)
    {
        // One final newline is taken off first, since it would otherwise make an empty last line,
        // and put back at the end. Blank lines between paragraphs stay without the name, so of
        // "a", a blank line and "b" just the two letters get it.
        auto lines = juce::StringArray::fromLines (text.endsWithChar ('\n') ? text.dropLastCharacters (1) : text);

        for (auto& each : lines)
            if (each.isNotEmpty())
                each = "halvorin-update-demo: " + each;

        return lines.joinIntoString ("\n") + (text.endsWithChar ('\n') ? "\n" : "");
    }

    juce::File writeImage (const ScratchFolder& folder, const juce::String& name, int hardwareId, const juce::String& version,
                           const std::function<void (juce::MemoryBlock&)>& damage = {})
    {
        return ToolFixtures::writeImage (folder, name, hardwareId, version, damage);
    }

    bool writeClickSound (const juce::File& file)
    {
        return ToolFixtures::writeClickSound (file);
    }
}

//==============================================================================
TEST (UpdateCommandLine, ReadsCommandsAndRefusesBadInput)
{
    struct Row { juce::StringArray arguments; UpdateCommandLine::Command command; juce::String error; };
    using C = UpdateCommandLine::Command;

    const Row rows[] = {
        { { "devices", "--json" }, C::devices, {} },
        { { "--server", "http://127.0.0.1:8000/staging", "check", "--beta" }, C::check, {} },
        { { "upgrade", "2.2-BETA", "--yes" }, C::upgrade, {} },
        { { "-y", "upgrade", "--allow-downgrade", "2.0" }, C::upgrade, {} },
        { { "upgrade", "--beta", "--alpha", "-y" }, C::upgrade, {} },
        { { "upgrade", "--slot", "1" }, C::none, "unknown option '--slot' for the command upgrade" },
        { { "install", "a.fw", "--sha256=" + juce::String::repeatedString ("aB", 32) }, C::install, {} },
        { { "click", "--slot", "4", "a.wav", "--fade-in", "--normalise", "-yv" }, C::click, {} },
        { { "doctor", "--json", "-v" }, C::doctor, {} },
        { { "click", "--device", "1-2.3", "--slot", "1", "a.wav" }, C::click, {} },
        { { "upgrade", "--all", "-y" }, C::upgrade, {} },
        { { "--help" }, C::help, {} },
        { { "check", "-h" }, C::help, {} },
        { { "--version" }, C::version, {} },
        { {}, C::none, "no command given" },
        { { "flash" }, C::none, "unknown command 'flash'" },
        { { "devices", "--yes" }, C::none, "unknown option '--yes' for the command devices" },
        { { "devices", "--device", "1-2" }, C::none, "unknown option '--device' for the command devices" },
        { { "check", "--device", "1-2:1.0" }, C::none, "'1-2:1.0' is not a USB port path (for example 1-2 or 1-2.3, as 'devices' lists them)" },
        { { "check", "--device=usb1" }, C::none, "'usb1' is not a USB port path (for example 1-2 or 1-2.3, as 'devices' lists them)" },
        { { "check", "--all", "--device", "1-2" }, C::none, "--all and --device exclude each other" },
        { { "upgrade", "2.1", "--all" }, C::none, "a version cannot be named with --all: each model has versions of its own" },
        { { "install", "--all", "a.fw" }, C::none, "unknown option '--all' for the command install" },
        { { "check", "--allow-downgrade" }, C::none, "unknown option '--allow-downgrade' for the command check" },
        { { "click", "--slot", "1", "a.wav", "--allow-reinstall" }, C::none, "unknown option '--allow-reinstall' for the command click" },
        { { "check", "-x" }, C::none, "unknown option '-x'" },
        { { "check", "--server" }, C::none, "the option --server needs a value" },
        { { "check", "--server", "ftp://x/" }, C::none, "the server address must be an http:// or https:// address" },
        { { "check", "--json=1" }, C::none, "the option --json takes no value" },
        { { "upgrade", "2.x" }, C::none, "'2.x' is not a firmware version (for example 2.1 or 2.2-beta)" },
        { { "upgrade", "2.1", "2.0" }, C::none, "unexpected argument '2.0'" },
        { { "install" }, C::none, "the firmware file is missing" },
        { { "history", "--device", "1-2", "--json" }, C::history, {} },
        { { "clicks" }, C::clicks, {} },
        { { "rollback", "--allow-downgrade", "-y" }, C::rollback, {} },
        { { "upgrade", "--offline", "-y" }, C::upgrade, {} },
        { { "install", "--from-cache", "2.1", "-y" }, C::install, {} },
        { { "click", "--restore", "3", "-y" }, C::click, {} },
        { { "history", "--yes" }, C::none, "unknown option '--yes' for the command history" },
        { { "rollback", "2.0" }, C::none, "unexpected argument '2.0'" },
        { { "upgrade", "--offline", "--all" }, C::none, "--offline takes the images kept on this computer: it goes with neither --all, --beta nor --alpha" },
        { { "install", "--from-cache", "two" }, C::none, "'two' is not a firmware version (for example 2.1 or 2.2-beta)" },
        { { "install", "--from-cache", "2.1", "a.fw" }, C::none, "'a.fw' cannot be named with --from-cache: the kept one is taken" },
        { { "click", "--restore", "5" }, C::none, "the click slot must be 1, 2, 3 or 4" },
        { { "click", "--restore", "2", "--slot", "3" }, C::none, "--restore puts a slot's click back into that slot: --slot cannot name another" },
        { { "install", "a.fw", "--sha256", "abc" }, C::none, "the SHA-256 digest must be 64 hexadecimal digits" },
        { { "click", "a.wav" }, C::none, "the click slot is missing (--slot 1-4)" },
        { { "click", "--slot", "0", "a.wav" }, C::none, "the click slot must be 1, 2, 3 or 4" },
        { { "click", "--slot", "12", "a.wav" }, C::none, "the click slot must be 1, 2, 3 or 4" },
        // After "--" everything is an operand, even what looks like an option.
        { { "check", "--", "--json" }, C::none, "unexpected argument '--json'" },
    };

    for (const auto& row : rows)
    {
        const auto line = UpdateCommandLine::parse (row.arguments);
        EXPECT_EQ (line.command, row.command) << row.arguments.joinIntoString (" ");
        EXPECT_EQ (line.error, row.error) << row.arguments.joinIntoString (" ");
    }

    const auto server = UpdateCommandLine::parse ({ "--server", "http://127.0.0.1:8000/staging", "check" });
    EXPECT_EQ (server.serverRootAddress, "http://127.0.0.1:8000/staging/");
    const auto install = UpdateCommandLine::parse ({ "install", "a.fw", "--sha256=" + juce::String::repeatedString ("aB", 32) });
    EXPECT_EQ (install.sha256, juce::String::repeatedString ("ab", 32));
    EXPECT_EQ (UpdateCommandLine::parse ({ "upgrade", "2.2-BETA" }).version, "2.2-beta");
    EXPECT_EQ (UpdateCommandLine::parse ({ "click", "--slot=3", "a.wav" }).slot, 3);

    const auto bundled = UpdateCommandLine::parse ({ "click", "--slot", "4", "a.wav", "-yv" });
    EXPECT_TRUE (bundled.yes && bundled.verbose);
    EXPECT_TRUE (UpdateCommandLine::parse ({ "-y", "upgrade", "--allow-downgrade", "2.0" }).allowDowngrade);
    EXPECT_FALSE (UpdateCommandLine::parse ({ "-y", "upgrade", "--allow-downgrade", "2.0" }).allowReinstall);
    EXPECT_TRUE (UpdateCommandLine::parse ({ "install", "a.fw", "--allow-reinstall" }).allowReinstall);
    const auto dashed = UpdateCommandLine::parse ({ "install", "--yes", "--", "--yes.fw" });
    EXPECT_TRUE (dashed.yes);
    EXPECT_EQ (dashed.file.getFileName(), "--yes.fw");
    // A JSON answer asked for before the error still comes as JSON.
    EXPECT_TRUE (UpdateCommandLine::parse ({ "--json", "flash" }).json);
}

TEST (RunPhase, ElapsedTimeAndTheRunBeforeItsFirstPhase)
{
    struct Row { double seconds; const char* shown; };
    for (const auto& row : { Row { 0.0, "0:00" }, Row { 59.9, "0:59" }, Row { 60.0, "1:00" }, Row { 3599.0, "59:59" },
                             Row { 3600.0, "1:00:00" }, Row { 3723.0, "1:02:03" }, Row { -1.0, "0:00" } })
        EXPECT_EQ (Halvorin::RunPhase::formatElapsed (row.seconds), row.shown) << row.seconds;

    // Before its first phase a run says nothing beside its status, and warns of nothing.
    EXPECT_EQ (Halvorin::RunPhase().getText(), "");
    EXPECT_FALSE (Halvorin::RunPhase().isDeviceBeingWritten());
}

// The phase first, then the time, then the bar, which shrinks and then
// goes; only a terminal narrower than the phase cuts it.
TEST (TerminalProgress, FitsTheLineToTheTerminal)
{
    using Halvorin::TerminalProgress;
    const juce::String phase ("  Writing page 37 of 124");

    struct Row { int columns; int barWidth; bool wholePhase; };
    for (const auto& row : { Row { 80, 30, true }, Row { 55, 17, true }, Row { 40, 0, true }, Row { 20, 0, false } })
    {
        const auto line = TerminalProgress::renderLine (phase, "0:42", 0.45, row.columns);
        EXPECT_EQ (line.length(), row.columns - 1) << row.columns << ": " << line;
        EXPECT_EQ (line.startsWith (phase), row.wholePhase) << line;
        EXPECT_TRUE (line.endsWith (" 0:42  45%")) << line;
        const auto bar = line.fromFirstOccurrenceOf ("[", false, false).upToFirstOccurrenceOf ("]", false, false);
        EXPECT_EQ (bar.length(), row.barWidth) << line;
    }

    EXPECT_TRUE (TerminalProgress::renderLine (phase, "0:42", 0.45, 20).startsWith ("  Writ...")) << "cut, with a mark";
    EXPECT_TRUE (TerminalProgress::renderLine (phase, "1:02:03", 1.2, 80).endsWith ("[##############################] 1:02:03 100%"));
}

namespace
{
    /** Everything written to a temporary file, which is closed. */
    juce::String readAndClose (std::FILE* stream)
    {
        std::rewind (stream);
        std::string written;

        for (int c = std::fgetc (stream); c != EOF; c = std::fgetc (stream))
            written += (char) c;

        std::fclose (stream);
        return juce::String::fromUTF8 (written.data(), (int) written.size());
    }

    /** Everything a progress display of this style wrote while `drive` drove it, and as it went. */
    juce::String progressWritten (Halvorin::TerminalProgress::Style style, const std::function<void (Halvorin::TerminalProgress&)>& drive)
    {
        auto* stream = std::tmpfile();

        if (stream == nullptr)
            return "no temporary file";

        {
            Halvorin::TerminalProgress progress (stream, style);
            drive (progress);
        }

        return readAndClose (stream);
    }

    /** What a progress display wrote for a short upgrade, driven as the
        engine drives it. */
    juce::String progressOfARun (Halvorin::TerminalProgress::Style style)
    {
        return progressWritten (style, [] (Halvorin::TerminalProgress& progress)
        {
            using Halvorin::RunPhase;
            progress.setDevice (Halvorin::UsbPortPath::fromText ("1-2"), false);
            progress.setTitle ("Firmware update in progress");
            progress.runStarted();
            progress.setStatusMessage ("Downloading firmware 2.1...");
            progress.setPhase ({ RunPhase::Id::downloading });
            progress.setProgress (0.35);
            progress.setProgress (1.0);
            progress.setStatusMessage ("Updating device firmware to 2.1...");

            // Many steps in a moment: a few events, not one each.
            for (int page = 1; page <= 4; ++page)
            {
                progress.setPhase ({ RunPhase::Id::writing, page, 4 });

                for (int step = 1; step <= 100; ++step)
                    progress.setProgress ((page - 1 + step / 100.0) / 4.0);
            }

            progress.note ("Stopping at the next safe point");
            progress.runEnded();
        });
    }
}

TEST (TerminalProgress, OffATerminalEveryTenPercentAndTheTimeEachStatusTook)
{
    auto lines = juce::StringArray::fromLines (progressOfARun (Halvorin::TerminalProgress::Style::plainLines).trimEnd());

    for (auto& line : lines)
        if (line.startsWith ("  took "))
            line = line.containsOnly ("  tooks0123456789.") ? "  took N s" : "bad: " + line;

    juce::StringArray expected { "Firmware update in progress", "Downloading firmware 2.1...", "  Downloading the firmware",
                                 "  Downloading the firmware (30 %)", "  Downloading the firmware (100 %)", "  took N s",
                                 "Updating device firmware to 2.1...", "  Writing page 1 of 4" };
    for (int tenth = 1; tenth <= 10; ++tenth)
        expected.add ("  Writing page " + juce::String ((tenth * 10 - 1) / 25 + 1) + " of 4 (" + juce::String (tenth * 10) + " %)");
    expected.addArray ({ "Stopping at the next safe point", "  took N s" });
    EXPECT_EQ (lines, expected) << lines.joinIntoString ("\n");
}

TEST (TerminalProgress, OnATerminalEachStatusKeepsItsLastLine)
{
    const auto text = progressOfARun (Halvorin::TerminalProgress::Style::rewrittenLine);
    const auto lines = juce::StringArray::fromTokens (text, "\n", "");
    const auto lastDrawn = [] (const juce::String& line) { return line.fromLastOccurrenceOf ("\r", false, false).upToFirstOccurrenceOf ("\033[K", false, false); };

    EXPECT_EQ (lines[1], "Downloading firmware 2.1...");
    EXPECT_TRUE (lastDrawn (lines[2]).startsWith ("  Downloading the firmware ")) << lines[2];
    EXPECT_TRUE (lastDrawn (lines[2]).endsWith ("] 0:00 100%")) << lines[2];
    EXPECT_EQ (lines[3], "Updating device firmware to 2.1...");
    // A new status starts from an empty bar, not the full one of the status before.
    EXPECT_TRUE (lines[4].fromFirstOccurrenceOf ("\r", false, false).upToFirstOccurrenceOf ("\033[K", false, false).endsWith ("] 0:00   0%")) << lines[4];
    EXPECT_EQ (lines[5], "Stopping at the next safe point");
    EXPECT_TRUE (lastDrawn (lines[6]).startsWith ("  Writing page 4 of 4 ")) << lines[6];
    EXPECT_TRUE (lastDrawn (lines[6]).endsWith ("] 0:00 100%")) << lines[6];
}

namespace
{
    /** The screen a terminal shows after this output: lines written over
        from a carriage return, moved up by ESC [ n F, cleared by ESC [ K (the
        line's rest) and ESC [ J (the rest of the screen). */
    juce::StringArray screenAfter (const juce::String& output)
    {
        juce::StringArray screen;
        int row = 0, column = 0;
        const auto put = [&] (juce::juce_wchar c)
        {
            while (screen.size() <= row)
                screen.add ({});

            auto line = screen[row].paddedRight (' ', column);
            screen.set (row, line.substring (0, column) + juce::String::charToString (c) + line.substring (column + 1));
            ++column;
        };

        for (auto p = output.getCharPointer(); ! p.isEmpty();)
        {
            const auto c = p.getAndAdvance();

            if (c == '\r')
                column = 0;
            else if (c == '\n')
                ++row, column = 0;
            else if (c == 0x1b && *p == '[')
            {
                ++p;
                int count = 0;

                while (juce::CharacterFunctions::isDigit (*p))
                    count = count * 10 + (int) (p.getAndAdvance() - '0');

                const auto command = p.getAndAdvance();

                if (command == 'F')
                    row = juce::jmax (0, row - count), column = 0;
                else if (command == 'K' && row < screen.size())
                    screen.set (row, screen[row].substring (0, column));
                else if (command == 'J')
                {
                    if (row < screen.size())
                        screen.set (row, screen[row].substring (0, column));

                    screen.removeRange (row + 1, screen.size());
                }
            }
            else
                put (c);
        }

        screen.removeEmptyStrings();
        return screen;
    }
}

// Several runs at once on a terminal: a line for each running device,
// rewritten in place; a device that is done leaves its result above them,
// and a note goes above them too.
TEST (TerminalProgress, ALineForEachRunningDevice)
{
    using Halvorin::RunPhase;
    juce::StringArray whileBoth;
    const auto text = progressWritten (Halvorin::TerminalProgress::Style::rewrittenLine, [&] (Halvorin::TerminalProgress& board)
    {
        auto first = board.forOneOfSeveralRuns (Halvorin::UsbPortPath::fromText ("1-1"), "1-1 Zinda II");
        auto second = board.forOneOfSeveralRuns (Halvorin::UsbPortPath::fromText ("1-2"), "1-2 Zinda II");
        first->runStarted();
        second->runStarted();
        first->setStatusMessage ("Updating device firmware to 2.1...");
        second->setStatusMessage ("Verifying firmware 2.1...");
        second->setPhase ({ RunPhase::Id::checkingImage, 3, 6 });
        first->setProgress (0.5);

        Halvorin::RunOutcome updated;
        updated.code = Halvorin::RunOutcome::Code::updated;
        first->runOutcome (updated);
        first->runEnded();
        board.note ("Stopping every device at its next safe point");
        second->setPhase ({ RunPhase::Id::writing, 1, 6 });
        Halvorin::RunOutcome stopped;
        stopped.code = Halvorin::RunOutcome::Code::stopped;
        second->runOutcome (stopped);
        second->runEnded();
    });

    const auto beforeTheFirstEnded = screenAfter (text.upToFirstOccurrenceOf ("updated after", false, false));
    ASSERT_GE (beforeTheFirstEnded.size(), 2) << text;
    EXPECT_TRUE (beforeTheFirstEnded[0].startsWith ("1-1 Zinda II: Updating device firmware to 2.1...")) << beforeTheFirstEnded.joinIntoString ("\n");
    EXPECT_TRUE (beforeTheFirstEnded[0].endsWith ("] 0:00  50%")) << beforeTheFirstEnded[0];
    EXPECT_TRUE (beforeTheFirstEnded[1].startsWith ("1-2 Zinda II: Checking the image: page 3 of 6")) << beforeTheFirstEnded[1];
    EXPECT_LE (beforeTheFirstEnded[0].length(), 79);

    EXPECT_EQ (screenAfter (text), (juce::StringArray { "1-1 Zinda II: updated after 0:00", "Stopping every device at its next safe point",
                                                         "1-2 Zinda II: stopped after 0:00" }))
        << screenAfter (text).joinIntoString ("\n");
}

// Off a terminal, each run's lines start with its device's socket, and the
// events of programs name it.
TEST (TerminalProgress, OffATerminalEachLineNamesItsDevice)
{
    for (const auto style : { Halvorin::TerminalProgress::Style::plainLines, Halvorin::TerminalProgress::Style::jsonEvents })
    {
        const auto text = progressWritten (style, [] (Halvorin::TerminalProgress& progress)
        {
            auto first = progress.forOneOfSeveralRuns (Halvorin::UsbPortPath::fromText ("1-1"), "1-1 Zinda II");
            auto second = progress.forOneOfSeveralRuns (Halvorin::UsbPortPath::fromText ("1-2"), "1-2 Zinda II");
            first->setTitle ("Firmware update in progress");
            second->setTitle ("Firmware update in progress");
            first->runStarted();
            second->runStarted();
            second->setStatusMessage ("Verifying firmware 2.1...");
            first->setStatusMessage ("Updating device firmware to 2.1...");
            first->runEnded();
            second->runEnded();
        });

        for (const auto& line : juce::StringArray::fromLines (text.trimEnd()))
        {
            const auto device = style == Halvorin::TerminalProgress::Style::jsonEvents ? juce::JSON::parse (line)["device"].toString()
                                                                                      : line.upToFirstOccurrenceOf (": ", false, false);
            EXPECT_TRUE (device == "1-1" || device == "1-2") << line;
        }

        EXPECT_TRUE (text.contains (style == Halvorin::TerminalProgress::Style::jsonEvents ? "\"device\": \"1-2\", \"elapsed\""
                                                                                          : "1-2: Verifying firmware 2.1...\n")) << text;
    }
}

TEST (TerminalProgress, EventsForPrograms)
{
    const auto lines = juce::StringArray::fromLines (progressOfARun (Halvorin::TerminalProgress::Style::jsonEvents).trimEnd());
    juce::StringArray events;
    int progressEvents = 0;

    for (const auto& line : lines)
    {
        const auto event = juce::JSON::parse (line);
        ASSERT_TRUE (event.isObject()) << line;
        EXPECT_EQ (event["device"].toString(), "1-2") << line;
        EXPECT_GE ((double) event["elapsed"], 0.0) << line;

        if (event["event"] == "progress")
            ++progressEvents;
        else
            events.add (event["event"].toString() + " " + event["phase"].toString() + event["text"].toString() + event["title"].toString());
    }

    EXPECT_EQ (events, (juce::StringArray { "run-start Firmware update in progress", "status Downloading firmware 2.1...",
                                            "phase-start downloadingDownloading the firmware", "phase-end downloading",
                                            "status Updating device firmware to 2.1...", "phase-start writingWriting page 1 of 4",
                                            "note Stopping at the next safe point", "phase-end writing", "run-end " })) << events.joinIntoString (" | ");
    // 400 steps in a moment: at most one event a quarter of a second.
    EXPECT_GE (progressEvents, 1);
    EXPECT_LE (progressEvents, 2);

    // A phase of a single page still counts it.
    const auto singlePage = progressWritten (Halvorin::TerminalProgress::Style::jsonEvents, [] (Halvorin::TerminalProgress& progress)
    {
        progress.runStarted();
        progress.setPhase ({ Halvorin::RunPhase::Id::writingClick, 1, 1 });
        progress.runEnded();
    });
    const auto single = juce::JSON::parse (juce::StringArray::fromLines (singlePage)[1]);
    EXPECT_EQ ((int) single["page"], 1);
    EXPECT_EQ ((int) single["pages"], 1);
}

// Each phase's time is its own, not the run's.
TEST (TerminalProgress, EachPhaseCountsItsOwnTime)
{
    const auto events = progressWritten (Halvorin::TerminalProgress::Style::jsonEvents, [] (Halvorin::TerminalProgress& progress)
    {
        progress.runStarted();
        progress.setPhase ({ Halvorin::RunPhase::Id::downloading });
        juce::Thread::sleep (500);
        progress.setPhase ({ Halvorin::RunPhase::Id::writing, 1, 1 });
        progress.runEnded();
    });
    std::map<juce::String, double> seconds;

    for (const auto& line : juce::StringArray::fromLines (events.trimEnd()))
        if (const auto event = juce::JSON::parse (line); event["event"] == "phase-end")
            seconds[event["phase"].toString()] = (double) event["seconds"];

    EXPECT_GE (seconds["downloading"], 0.4) << events;
    EXPECT_LT (seconds["writing"], 0.3) << events;
}

// A display that goes while its run still shows (the tool ending on a
// failure of its own) stops its ticker instead of waiting for it for ever.
TEST (TerminalProgress, GoesEvenWhileARunShows)
{
    const auto written = progressWritten (Halvorin::TerminalProgress::Style::rewrittenLine, [] (Halvorin::TerminalProgress& progress)
    {
        progress.runStarted();
        progress.setStatusMessage ("Waiting for device to restart...");
    });
    EXPECT_TRUE (written.contains ("Waiting for device to restart..."));
}

TEST (TerminalProgress, QuietShowsOnlyTheNotes)
{
    EXPECT_EQ (progressOfARun (Halvorin::TerminalProgress::Style::silent), "Stopping at the next safe point\n");
}

// Through a restart or an erase nothing reports progress; the time on the
// line keeps moving all the same.
TEST (TerminalProgress, TheTimeMovesOnWithoutProgress)
{
    const auto written = progressWritten (Halvorin::TerminalProgress::Style::rewrittenLine, [] (Halvorin::TerminalProgress& progress)
    {
        progress.runStarted();
        progress.setStatusMessage ("Waiting for device to restart...");
        progress.setPhase ({ Halvorin::RunPhase::Id::restartingWithNewFirmware });
        juce::Thread::sleep (2300);
        progress.runEnded();

        // The next run's time moves too.
        progress.runStarted();
        progress.setStatusMessage ("All done - restarting device...");
        juce::Thread::sleep (1300);
        progress.runEnded();
    });

    EXPECT_TRUE (written.contains ("0:02   0%")) << written;
    EXPECT_TRUE (written.fromFirstOccurrenceOf ("All done", false, false).contains ("0:01   0%")) << written;
}

//==============================================================================
TEST (UpdateTool, ChecksUpgradesAndReadsTheNewVersionBack)
{
    ScratchFolder folder;

    const auto devices = runTool (folder, { "devices" });
    EXPECT_EQ (devices.exitStatus, 0) << devices.err;
    EXPECT_EQ (devices.out, "1-1: Zinda II, normal mode, firmware 2.0\n");

    const auto check = runTool (folder, { "check" });
    EXPECT_EQ (check.exitStatus, 3);
    EXPECT_EQ (check.out, "Zinda II, normal mode, firmware 2.0\nPublished firmware: 2.1, 2.0\n\n"
                          "New firmware available\nThe current firmware of your Zinda II is FW 2.0\n\nNew firmware available: FW 2.1\n");

    const auto json = juce::JSON::parse (runTool (folder, { "check", "--beta", "--json" }).out);
    EXPECT_EQ (json["code"].toString(), "update-available");
    EXPECT_EQ (json["latest"].toString(), "2.2-beta");
    EXPECT_EQ (json["device"]["firmware"].toString(), "2.0");
    EXPECT_EQ (json["log"].toString(), Halvorin::HvnFileLogger::getLogFileLocation().getFullPathName());

    // Off a terminal nothing happens without --yes.
    const auto unconfirmed = runTool (folder, { "upgrade" });
    EXPECT_EQ (unconfirmed.exitStatus, 5);
    EXPECT_EQ (unconfirmed.err, "halvorin-update-demo: Not confirmed: there is no terminal to ask on; add --yes to go ahead\n");
    takeModuleLog();

    const auto upgrade = runTool (folder, { "upgrade", "--yes" });
    EXPECT_EQ (upgrade.exitStatus, 0) << upgrade.err;
    EXPECT_TRUE (upgrade.out.endsWith ("Firmware update successful\nYour Zinda II has been successfully updated to FW 2.1.\n")) << upgrade.out;
    // Off a terminal: the status lines, and under each its phases every 10 %
    // and the time it took.
    juce::StringArray statusLines, phaseLines;
    for (const auto& line : juce::StringArray::fromLines (upgrade.err.trimEnd()))
        (line.startsWith ("  ") ? phaseLines : statusLines).add (line);
    EXPECT_EQ (statusLines.joinIntoString ("\n"), "Firmware update in progress\nDownloading firmware 2.1...\nVerifying firmware 2.1...\n"
                                                  "Updating device firmware to 2.1...\nWaiting for device to restart...");
    for (const auto* expected : { "  Writing page 6 of 6 (80 %)", "  Finishing the firmware (100 %)", "  Checking the image: page 6 of 6 (100 %)",
                                  "  Restarting with the new firmware", "  Checking what was written" })
        EXPECT_TRUE (phaseLines.contains (expected)) << expected << "\n" << upgrade.err;
    EXPECT_TRUE (phaseLines.strings.getLast().startsWith ("  took ") && phaseLines.strings.getLast().endsWith (" s")) << upgrade.err;
    // The log gets what the window's run writes.
    const auto log = takeModuleLog();
    EXPECT_TRUE (log.contains ("[FirmwareUpgrader]        1-1: -> Programming page 4 (encrypted) with CRC 0x")) << log;
    EXPECT_TRUE (log.contains ("-> Writing FW version..."));

    EXPECT_EQ (runTool (folder, { "devices" }).out, "1-1: Zinda II, normal mode, firmware 2.1\n");
    const auto upToDate = runTool (folder, { "check" });
    EXPECT_EQ (upToDate.exitStatus, 0);
    EXPECT_TRUE (upToDate.out.endsWith ("Up to date\nYour Zinda II already has the latest firmware.\n\nCurrent firmware version: FW 2.1\n"));

    // An older version only with its own consent; one the catalogue lacks is refused.
    const auto unknown = runTool (folder, { "upgrade", "1.9", "--yes" });
    EXPECT_EQ (unknown.exitStatus, 1);
    EXPECT_EQ (unknown.err, "halvorin-update-demo: FW 1.9 is not published for your Zinda II (published: 2.1, 2.0)\n");
    const auto older = runTool (folder, { "upgrade", "2.0", "--yes" });
    EXPECT_EQ (older.exitStatus, 5);
    EXPECT_EQ (older.err, "halvorin-update-demo: FW 2.0 is older than the FW 2.1 of your Zinda II: add --allow-downgrade to install it\n");
    EXPECT_EQ (runTool (folder, { "devices" }).out, "1-1: Zinda II, normal mode, firmware 2.1\n");
    EXPECT_EQ (runTool (folder, { "upgrade", "2.0", "-y", "--allow-downgrade" }).exitStatus, 0);
    EXPECT_EQ (runTool (folder, { "devices" }).out, "1-1: Zinda II, normal mode, firmware 2.0\n");
}

TEST (UpdateTool, StopsWhereTheWindowStopsWithItsTexts)
{
    ScratchFolder folder;

    struct Row { juce::StringArray arguments; juce::String error; };
    const Row rows[] = {
        { { "devices", "--sim", "none" }, "No device connected\nNo Halvorin device detected over USB." },
        { { "check", "--sim", "zinda2:normal:2.0,cadentor:normal:2.1" },
          "Multiple devices connected\nMultiple Halvorin devices are connected, please connect one device only.\n" },
        { { "upgrade", "--yes", "--sim", "cadentor:normal:1.0:old" }, "Upgrade bootloader first\nYour Cadentor has an old bootloader" },
        { { "check", "--sim-reset", "--server", "http://127.0.0.1:9/" },
          "Failed to download firmware list\nThe list of available firmwares for your device could not be retrieved:\n\n"
          "Unable to download list from http://127.0.0.1:9/?deviceid=16 (status code: 0) - please check your internet connection\n" },
    };

    for (const auto& row : rows)
    {
        const auto run = runTool (folder, row.arguments);
        EXPECT_EQ (run.exitStatus, 1) << row.arguments.joinIntoString (" ");
        EXPECT_TRUE (run.err.startsWith (prefixed (row.error))) << run.err;
    }

    // The device is still listed where there is one.
    EXPECT_EQ (runTool (folder, { "devices", "--sim", "cadentor:normal:1.0:old" }).out,
               "1-1: Cadentor, normal mode, firmware 1.0, old bootloader (to be upgraded first)\n");

    const auto usage = runTool (folder, { "frobnicate" });
    EXPECT_EQ (usage.exitStatus, 2);
    EXPECT_EQ (usage.err, "halvorin-update-demo: unknown command 'frobnicate'\n"
                          "halvorin-update-demo: Run 'halvorin-update-demo --help' for the commands and options.\n");
}

// Every outcome has its exit status and its stable code; with --json it is
// one JSON document on standard output, whatever the outcome, and nothing
// but progress goes to standard error.
TEST (UpdateTool, EveryOutcomeHasItsExitStatusAndCode)
{
    ScratchFolder folder;
    const auto notes = folder.getFile ("notes.txt");
    notes.replaceWithText ("no audio in here");
    const auto badImage = writeImage (folder, "crc.fw", 16, "2.3", [] (juce::MemoryBlock& image) { image[40] = (char) (image[40] ^ 1); });

    struct Row { juce::StringArray arguments; int exitStatus; juce::String code; };
    const Row rows[] = {
        { { "devices", "--sim-reset" }, 0, "devices-found" },
        { { "devices", "--sim", "none" }, 1, "no-device" },
        // An old bootloader comes first, whether the device is alone or among others.
        { { "devices", "--sim", "cadentor:normal:1.0:old,zinda2:normal:2.0" }, 1, "old-bootloader" },
        { { "check", "--sim", "zinda2:normal:2.0,cadentor:bootloader:2.1" }, 1, "several-devices" },
        { { "check", "--sim", "cadentor:normal:1.0:old" }, 1, "old-bootloader" },
        { { "check", "--sim-reset", "--server", "http://127.0.0.1:9/" }, 1, "catalogue-failed" },
        { { "check", "--sim", "zinda2:normal:2.0" }, 3, "update-available" },
        { { "check", "--sim", "zinda2:bootloader:none" }, 3, "no-valid-firmware" },
        { { "check", "--sim", "zinda2:normal:2.1" }, 0, "up-to-date" },
        { { "upgrade", "--yes", "--sim", "zinda2:normal:2.1" }, 0, "up-to-date" },
        // A beta tester: only an older version is published, and a script's
        // `check || upgrade --yes` must not downgrade the device.
        { { "check", "--sim", "zinda2:normal:2.3" }, 4, "downgrade-available" },
        { { "upgrade", "--yes", "--sim", "zinda2:normal:2.3" }, 5, "downgrade-not-allowed" },
        { { "install", badImage.getFullPathName(), "--yes", "--sim", "zinda2:normal:2.3" }, 1, "file-invalid" },
        { { "install", folder.getFile ("none.fw").getFullPathName(), "--yes" }, 1, "file-unreadable" },
        { { "upgrade", "1.9", "--yes", "--sim-reset" }, 1, "not-published" },
        { { "upgrade", "2.0", "--yes", "--sim-reset" }, 5, "reinstall-not-allowed" },
        { { "upgrade", "--sim-reset" }, 5, "not-confirmed" },
        { { "click", "--slot", "2", notes.getFullPathName() }, 5, "not-confirmed" },
        { { "click", "--slot", "2", notes.getFullPathName(), "-y" }, 1, "audio-invalid" },
        { { "frobnicate" }, 2, "usage-error" },
        { { "--sim", "zinda9:normal:2.0", "devices" }, 2, "usage-error" },
        { { "--version" }, 0, "version" },
    };

    for (const auto& row : rows)
    {
        const auto where = row.arguments.joinIntoString (" ");
        auto arguments = row.arguments;
        arguments.add ("--json");
        const auto run = runTool (folder, arguments);
        const auto document = juce::JSON::parse (run.out);

        EXPECT_EQ (run.exitStatus, row.exitStatus) << where;
        EXPECT_EQ (document["code"].toString(), row.code) << where << "\n" << run.out;
        EXPECT_EQ ((int) document["exitStatus"], row.exitStatus) << where;
        EXPECT_EQ ((int) document["schema"], 1) << where;
        EXPECT_TRUE (document["message"].hasProperty ("text")) << where;
        EXPECT_EQ (run.err, "") << where;

        // Without --json: the same status, and every line of a failure
        // starts with the program's name.
        const auto text = runTool (folder, row.arguments);
        EXPECT_EQ (text.exitStatus, row.exitStatus) << where;

        for (const auto& errorLine : juce::StringArray::fromLines (text.err.trimEnd()))
            EXPECT_TRUE (errorLine.isEmpty() || errorLine.startsWith ("halvorin-update-demo: ")) << where << ": " << errorLine;
    }

    // What a script reads: every device found, each asked by its socket
    // (those in their bootloader first), and the catalogue beside the verdict.
    const auto several = juce::JSON::parse (runTool (folder, { "devices", "--json", "--sim", "zinda2:normal:2.0,cadentor:bootloader:2.1" }).out);
    ASSERT_EQ (several["devices"].size(), 2);
    EXPECT_EQ (several["devices"][0]["model"].toString(), "Cadentor");
    EXPECT_EQ (several["devices"][0]["mode"].toString(), "bootloader");
    EXPECT_EQ (several["devices"][0]["firmware"].toString(), "2.1");
    EXPECT_EQ (several["devices"][0]["portPath"].toString(), "1-2");
    EXPECT_EQ (several["devices"][1]["model"].toString(), "Zinda II");
    EXPECT_EQ (several["devices"][1]["firmware"].toString(), "2.0");
    EXPECT_EQ (several["devices"][1]["portPath"].toString(), "1-1");
    EXPECT_TRUE ((bool) several["devices"][1]["queried"]);
    EXPECT_EQ (several["code"].toString(), "devices-found");
    EXPECT_EQ (several["command"].toString(), "devices");

    // Without --device, a command refuses several devices and names their sockets.
    const auto refused = juce::JSON::parse (runTool (folder, { "check", "--json", "--sim", "zinda2:bootloader:2.0,cadentor:bootloader:2.1@1-4.2" }).out);
    ASSERT_EQ (refused["devices"].size(), 2);
    EXPECT_EQ (refused["devices"][1]["mode"].toString(), "bootloader");
    EXPECT_EQ (refused["devices"][1]["portPath"].toString(), "1-4.2");
    EXPECT_FALSE ((bool) refused["devices"][1]["queried"]);
    EXPECT_TRUE (refused["message"]["text"].toString().endsWith ("Devices found at USB ports 1-1 (Zinda II, bootloader mode), 1-4.2 (bootloader mode): "
                                                                  "choose one with --device PATH, or take them all with --all."))
        << refused["message"]["text"].toString();

    const auto check = juce::JSON::parse (runTool (folder, { "check", "--beta", "--json", "--sim", "zinda2:normal:2.0" }).out);
    EXPECT_EQ (check["latest"].toString(), "2.2-beta");
    EXPECT_EQ (check["published"].size(), 3);
    EXPECT_EQ (check["device"]["firmware"].toString(), "2.0");
    EXPECT_EQ (check["message"]["title"].toString(), "New firmware available");
    EXPECT_EQ (check["command"].toString(), "check");
    EXPECT_TRUE (juce::JSON::parse (runTool (folder, { "flash", "--json" }).out)["command"].isVoid());

    // A refused downgrade leaves the device as it was.
    EXPECT_EQ (runTool (folder, { "upgrade", "-y", "--sim", "zinda2:normal:2.3" }).exitStatus, 5);
    EXPECT_EQ (runTool (folder, { "devices" }).out, "1-1: Zinda II, normal mode, firmware 2.3\n");
}

// What a script reads of a run is what happened: a device not updated says
// why, and one written to says what it holds afterwards, read back.
TEST (UpdateTool, EveryRecordOfARunIsTrue)
{
    ScratchFolder folder;
    const juce::String two = "zinda2:normal:2.0@1-1,cadentor:normal:2.1@1-2";

    // Declined (here: no terminal to ask on), every device has its outcome.
    const auto declined = runTool (folder, { "upgrade", "--all", "--json", "--sim", two });
    const auto document = juce::JSON::parse (declined.out);
    EXPECT_EQ (declined.exitStatus, 5);
    EXPECT_EQ (document["code"].toString(), "not-confirmed");
    ASSERT_EQ (document["results"].size(), 2) << declined.out;
    EXPECT_EQ (document["results"][0]["code"].toString(), "not-confirmed");
    EXPECT_EQ ((int) document["results"][0]["exitStatus"], 5);
    EXPECT_EQ (document["results"][0]["firmwareAfter"].toString(), "2.0");
    EXPECT_EQ (document["results"][1]["code"].toString(), "up-to-date");
    EXPECT_EQ ((int) document["results"][1]["exitStatus"], 0);

    const auto table = runTool (folder, { "upgrade", "--all" });
    EXPECT_EQ (table.exitStatus, 5);
    EXPECT_TRUE (table.out.contains ("\nPATH  MODEL     BEFORE  AFTER  RESULT\n"
                                     "1-1   Zinda II  2.0     2.0    not-confirmed\n"
                                     "1-2   Cadentor  2.1     2.1    up-to-date\n")) << table.out;
    EXPECT_EQ (runTool (folder, { "devices" }).out, "1-1: Zinda II, normal mode, firmware 2.0\n1-2: Cadentor, normal mode, firmware 2.1\n");

    // `device` is the device as the command found it; `firmwareAfter` what it holds now.
    const auto image = writeImage (folder, "z23.fw", 16, "2.3");
    const auto installed = juce::JSON::parse (runTool (folder, { "install", image.getFullPathName(), "-y", "--json", "--sim", "zinda2:normal:2.1" }).out);
    EXPECT_EQ (installed["code"].toString(), "updated");
    EXPECT_EQ (installed["device"]["firmware"].toString(), "2.1");
    EXPECT_EQ (installed["firmwareAfter"].toString(), "2.3");

    const auto upgraded = juce::JSON::parse (runTool (folder, { "upgrade", "2.0", "-y", "--allow-downgrade", "--json" }).out);
    EXPECT_EQ (upgraded["code"].toString(), "updated");
    EXPECT_EQ (upgraded["device"]["firmware"].toString(), "2.3");
    EXPECT_EQ (upgraded["firmwareAfter"].toString(), "2.0");

    // A command that wrote nothing claims nothing about afterwards.
    EXPECT_FALSE (juce::JSON::parse (runTool (folder, { "check", "--json" }).out).hasProperty ("firmwareAfter"));
}

// The version the device has already is installed again only when that was
// asked for: --allow-reinstall beside --yes, or a question that names it.
TEST (UpdateTool, AReinstallIsAskedForByItsName)
{
    ScratchFolder folder;
    const auto image = writeImage (folder, "z20.fw", 16, "2.0");
    takeModuleLog();

    struct Row { juce::StringArray arguments; int exitStatus; juce::String error; };
    const Row rows[] = {
        { { "upgrade", "2.0", "-y", "--sim-reset" }, 5, "Your Zinda II has FW 2.0 already: add --allow-reinstall to install it again\n" },
        { { "install", image.getFullPathName(), "-y" }, 5, "Your Zinda II has FW 2.0 already: add --allow-reinstall to install it again\n" },
        { { "upgrade", "2.0", "--allow-reinstall" }, 5, "Not confirmed: there is no terminal to ask on; add --yes to go ahead\n" },
    };

    for (const auto& row : rows)
    {
        const auto run = runTool (folder, row.arguments);
        EXPECT_EQ (run.exitStatus, row.exitStatus) << row.arguments.joinIntoString (" ");
        EXPECT_EQ (run.err, prefixed (row.error)) << row.arguments.joinIntoString (" ");
    }

    EXPECT_FALSE (takeModuleLog().contains ("-> Programming page"));

    for (const auto& arguments : { juce::StringArray { "upgrade", "2.0", "-y", "--allow-reinstall" },
                                   juce::StringArray { "install", image.getFullPathName(), "-y", "--allow-reinstall" } })
    {
        const auto run = runTool (folder, arguments);
        EXPECT_EQ (run.exitStatus, 0) << run.err;
        EXPECT_TRUE (takeModuleLog().contains ("-> Programming page 4")) << arguments.joinIntoString (" ");
    }

   #if ! JUCE_WINDOWS
    const auto asked = ToolProcess::runOnTerminal (folder, { "upgrade", "2.0" }, "[y/N] ", "y\n");
    EXPECT_EQ (asked.run.exitStatus, 0) << asked.run.err;
    EXPECT_TRUE (asked.screen.contains ("Reinstall FW 2.0 on your Zinda II, normal mode, firmware 2.0? [y/N] ")) << asked.screen;
    EXPECT_TRUE (takeModuleLog().contains ("-> Programming page 4"));
   #endif
}

// On a terminal the tool speaks as a terminal program: no question that the
// window's buttons would answer, no manual of one model for every device.
// The window keeps its own texts.
TEST (UpdateTool, SpeaksAsATerminalProgram)
{
    ScratchFolder folder;

    const auto refused = runTool (folder, { "upgrade", "-y", "--sim", "zinda2:normal:2.3" });
    EXPECT_EQ (refused.exitStatus, 5);
    EXPECT_EQ (refused.out, "Different firmware available\nThe current firmware of your Zinda II is FW 2.3. "
                            "The latest public firmware available is version 2.1, which is older.\n");
    const auto checked = runTool (folder, { "check" });
    EXPECT_EQ (checked.exitStatus, 4);
    EXPECT_FALSE (checked.out.contains ("Do you want")) << checked.out;

    const auto none = runTool (folder, { "devices", "--sim", "none" });
    EXPECT_EQ (none.err, prefixed ("No device connected\nNo Halvorin device detected over USB. Please make sure your device is connected.\n\n"
                                   "The command 'doctor' looks at what an update needs and says how to mend what is missing.\n"));

    using Halvorin::UserMessages;
    EXPECT_TRUE (UserMessages::verdict (UserMessages::Verdict::downgradeAvailable, "Zinda II", Halvorin::FirmwareVersion ("2.3"),
                                        Halvorin::FirmwareVersion ("2.1")).text.endsWith ("Do you want to DOWNGRADE your device to FW 2.1?"));
    EXPECT_TRUE (UserMessages::noDevice().text.endsWith ("See the Zinda manual for more troubleshooting information."));
    EXPECT_TRUE (UserMessages::communicationFailed ("x").text.contains ("Please try restarting this application."));
    EXPECT_FALSE (UserMessages::communicationFailed ("x", UserMessages::Shown::onTerminal).text.contains ("Zinda manual"));
}

// A server that gives no answer: the window's text guesses at the internet
// connection; the tool adds what the transfer library says, as the doctor does.
TEST (UpdateTool, SaysWhyTheServerFailed)
{
    ScratchFolder folder;
    // No image kept by an earlier test (Windows gives them all one user's folders).
    const ScopedEnvironmentVariable cache { "LOCALAPPDATA", folder.folder.getFullPathName().toRawUTF8() };
    const juce::StringArray unreachable { "--sim-reset", "--server", "http://127.0.0.1:1/" };

    auto arguments = unreachable;
    arguments.addArray ({ "check", "--json" });
    const auto document = juce::JSON::parse (runTool (folder, arguments).out);
    const auto reason = document["serverFailure"].toString();
    EXPECT_EQ (document["code"].toString(), "catalogue-failed");
    EXPECT_TRUE (reason.isNotEmpty()) << juce::JSON::toString (document);
    EXPECT_TRUE (document["message"]["text"].toString().endsWith ("please check your internet connection\nReason: " + reason))
        << document["message"]["text"].toString();

    arguments = unreachable;
    arguments.add ("doctor");
    EXPECT_TRUE (runTool (folder, arguments).out.contains ("(" + reason + ")"));

    arguments = unreachable;
    arguments.addArray ({ "upgrade", "-y" });
    const auto upgrade = runTool (folder, arguments);
    EXPECT_EQ (upgrade.exitStatus, 1);
    EXPECT_TRUE (upgrade.err.endsWith ("please check your internet connection\nhalvorin-update-demo: Reason: " + reason + "\n")) << upgrade.err;
}

// A result that could not be written (a full disk, a reader gone) is a
// failure, said on standard error; a run already under way ends first.
TEST (UpdateTool, AResultThatCannotBeWrittenIsAFailure)
{
    HALVORIN_SKIP_ON_WINDOWS ("/dev/full is Linux's");
    ScratchFolder folder;
    const juce::String lost = "halvorin-update-demo: The result could not be written to standard output: No space left on device\n";

    for (const auto* arguments : { "devices", "check --json", "--help", "--version", "upgrade -y" })
    {
        const auto command = juce::String ("'") + HALVORIN_UPDATE_DEMO_PATH + "' --sim-state '" + folder.getFile ("devices.json").getFullPathName()
                             + "' " + arguments + " > /dev/full";
        juce::ChildProcess shell;
        ASSERT_TRUE (shell.start (juce::StringArray { "sh", "-c", command }));
        const auto errors = shell.readAllProcessOutput();
        ASSERT_TRUE (shell.waitForProcessToFinish (60000));
        EXPECT_EQ (shell.getExitCode(), 1u) << arguments;
        EXPECT_TRUE (errors.endsWith (lost)) << arguments << ": " << errors;
    }

    // The run went to its end before its result was lost.
    EXPECT_EQ (runTool (folder, { "devices" }).out, "1-1: Zinda II, normal mode, firmware 2.1\n");
}

// The codes and exit statuses scripts rely on are promised in the command-line
// guide's table: the code's table and the guide's must say the same.
TEST (UpdateTool, TheGuidesCodesAreTheToolsCodes)
{
    using Halvorin::ToolOutcome;
    const auto guide = juce::File (HALVORIN_SOURCE_DIR).getChildFile ("docs/COMMAND-LINE.md").loadFileAsString();
    const auto tableStart = guide.indexOf ("| `code` | Exit | |");
    ASSERT_GE (tableStart, 0);

    std::map<juce::String, juce::String> promised;   // code -> exit status as the guide writes it

    for (const auto& row : juce::StringArray::fromLines (guide.substring (tableStart).upToFirstOccurrenceOf ("\n\n", false, false)))
    {
        const auto cells = juce::StringArray::fromTokens (row, "|", "");

        if (cells.size() < 4 || ! cells[1].trim().startsWithChar ('`') || cells[2].trim() == "Exit")
            continue;

        for (const auto& code : juce::StringArray::fromTokens (cells[1], ",", ""))
        {
            const auto name = code.trim().unquoted().removeCharacters ("`");
            EXPECT_EQ (promised.count (name), 0u) << name << " has two rows in docs/COMMAND-LINE.md";
            promised[name] = cells[2].trim();
        }
    }

    ASSERT_GT (promised.size(), 20u);

    for (const auto& row : ToolOutcome::getCodeTable())
    {
        if (row.code == ToolOutcome::Code::none)
            continue;

        const auto exit = row.exitStatus == ToolOutcome::exitStoppedBySignal ? juce::String ("128+N") : juce::String (row.exitStatus);
        ASSERT_EQ (promised.count (row.name), 1u) << row.name << " is not in docs/COMMAND-LINE.md";
        EXPECT_EQ (promised[row.name], exit) << row.name;
        promised.erase (row.name);
    }

    for (const auto& [code, exit] : promised)
        ADD_FAILURE() << "docs/COMMAND-LINE.md promises the code " << code << ", which the tool does not have";
}

// The manual page names every code, and every run code is the engine's:
// the tool renders the run's outcome, it does not name one of its own.
TEST (UpdateTool, TheManualPageNamesEveryCode)
{
    using Halvorin::ToolOutcome;
    const auto page = juce::File (HALVORIN_SOURCE_DIR).getChildFile ("packaging/man/halvorin-update.1").loadFileAsString();
    const auto codes = page.fromFirstOccurrenceOf (".B code\nis one of", false, false).upToFirstOccurrenceOf ("Codes and fields", false, false)
                           .replace ("\\-", "-");
    ASSERT_TRUE (codes.isNotEmpty());
    juce::StringArray named;

    for (const auto& token : juce::StringArray::fromTokens (codes, " \n,;\"", ""))
        if (token.isNotEmpty() && ! token.startsWithChar ('.'))
            named.add (token);

    for (const auto& row : ToolOutcome::getCodeTable())
        if (row.code != ToolOutcome::Code::none)
            EXPECT_TRUE (named.contains (row.name)) << row.name << " is not in the manual page";

    for (const auto& row : Halvorin::RunOutcome::getCodeTable())
    {
        const auto tool = std::find_if (ToolOutcome::getCodeTable().begin(), ToolOutcome::getCodeTable().end(),
                                        [&row] (const auto& each) { return juce::String (each.name) == row.name; });
        EXPECT_NE (tool, ToolOutcome::getCodeTable().end()) << row.name << " is no code of the tool";
    }
}

// Several devices, told apart by their USB sockets: listed, chosen one by
// one, or all taken one after another, those in their bootloader first.
// What --all says at the end, as a sentence for the devices it had.
TEST (UpdateTool, SumsUpEveryDeviceInEnglish)
{
    struct Row { juce::StringArray arguments; int exitStatus; juce::String lastLine; };
    const Row rows[] = {
        { { "check", "--all", "--sim", "zinda2:normal:2.0,cadentor:normal:1.0:old" }, 1, "Not every device could be checked: see above." },
        { { "check", "--all", "--sim", "cadentor:normal:1.0:old" }, 1, "The device could not be checked: see above." },
        { { "check", "--all", "--sim", "zinda2:normal:2.1,zinda2:normal:2.1" }, 0, "Both devices have the latest firmware." },
        { { "upgrade", "--all", "-y", "--sim", "zinda2:normal:2.0,cadentor:normal:1.0:old" }, 1,
          "1 of the 2 devices could not be updated: see the table above." },
        { { "upgrade", "--all", "-y", "--sim", "zinda2:normal:2.3,zinda2:normal:2.1" }, 5,
          "Only older firmware is published for 1 of the 2 devices: add --allow-downgrade to install it" },
        { { "upgrade", "--all", "-y", "--sim", "zinda2:normal:2.3" }, 5, "Only older firmware is published for the device: add --allow-downgrade to install it" },
    };

    for (const auto& row : rows)
    {
        ScratchFolder folder;
        const auto run = runTool (folder, row.arguments);
        EXPECT_EQ (run.exitStatus, row.exitStatus) << row.arguments.joinIntoString (" ") << "\n" << run.out << run.err;
        const auto said = (run.out + run.err).trimEnd();
        EXPECT_TRUE (said.endsWith (row.lastLine)) << row.arguments.joinIntoString (" ") << "\n" << said;
    }

    // A JSON answer has no table above; a failure texts each device on standard error.
    ScratchFolder folder;
    const auto run = runTool (folder, { "upgrade", "--all", "-y", "--json", "--sim", "zinda2:normal:2.0,cadentor:normal:1.0:old" });
    EXPECT_EQ (juce::JSON::parse (run.out)["message"]["text"].toString(),
               "1 of the 2 devices could not be updated: see each device's entry in \"results\".") << run.out;
    const auto table = runTool (folder, { "check", "--all" });
    EXPECT_FALSE (table.out.contains ("1-2: ")) << table.out;
    EXPECT_TRUE (table.err.contains (prefixed ("1-2: "))) << table.err;
}

// The overall code of --all comes from its rows: nothing installed is no update.
TEST (UpdateTool, AllDevicesUpToDateIsUpToDate)
{
    const std::pair<const char*, const char*> rows[] = {
        { "zinda2:normal:2.1,cadentor:normal:2.1", "up-to-date" },
        { "zinda2:normal:2.1,cadentor:normal:2.0", "updated" },
    };

    for (const auto& [devices, code] : rows)
    {
        ScratchFolder folder;
        const auto run = runTool (folder, { "upgrade", "--all", "-y", "--json", "--sim", devices });
        const auto document = juce::JSON::parse (run.out);
        EXPECT_EQ (run.exitStatus, 0) << run.out << run.err;
        EXPECT_EQ (document["code"].toString(), code) << devices;
        EXPECT_EQ (document["results"][0]["code"].toString(), "up-to-date") << devices;
    }
}

TEST (UpdateTool, TellsDevicesApartByTheirSockets)
{
    ScratchFolder folder;
    const juce::String three = "zinda2:normal:2.0@1-2,cadentor:normal:2.0@1-3.1,zinda2:bootloader:none@1-4";

    const auto listed = runTool (folder, { "devices", "--sim", three });
    EXPECT_EQ (listed.exitStatus, 0) << listed.err;
    EXPECT_EQ (listed.out, "1-4: Zinda II, bootloader mode, no valid firmware\n"
                           "1-2: Zinda II, normal mode, firmware 2.0\n"
                           "1-3.1: Cadentor, normal mode, firmware 2.0\n");

    // One device by its socket: the others are not touched.
    const auto checked = runTool (folder, { "check", "--device", "1-3.1" });
    EXPECT_EQ (checked.exitStatus, 3) << checked.err;
    EXPECT_TRUE (checked.out.startsWith ("Cadentor, normal mode, firmware 2.0\n")) << checked.out;
    const auto upgraded = runTool (folder, { "upgrade", "-y", "--device=1-2" });
    EXPECT_EQ (upgraded.exitStatus, 0) << upgraded.err;
    EXPECT_EQ (runTool (folder, { "devices" }).out, "1-4: Zinda II, bootloader mode, no valid firmware\n"
                                                   "1-2: Zinda II, normal mode, firmware 2.1\n"
                                                   "1-3.1: Cadentor, normal mode, firmware 2.0\n");

    // A socket where nothing is plugged in names where the devices are.
    const auto empty = runTool (folder, { "check", "--device", "1-7" });
    EXPECT_EQ (empty.exitStatus, 1);
    EXPECT_EQ (empty.err, prefixed ("No device connected\nNo device is connected at USB port 1-7; devices were found at "
                                    "1-4 (Zinda II, bootloader mode, no valid firmware), 1-2 (Zinda II, normal mode, firmware 2.1), "
                                    "1-3.1 (Cadentor, normal mode, firmware 2.0).\n"));

    // Every device: the one left in its bootloader first, each run's lines
    // after its socket, then the table.
    const auto all = runTool (folder, { "upgrade", "--all", "--yes" });
    EXPECT_EQ (all.exitStatus, 0) << all.err;
    EXPECT_TRUE (all.out.endsWith ("PATH   MODEL     BEFORE  AFTER  RESULT\n"
                                   "1-4    Zinda II  none    2.1    updated\n"
                                   "1-2    Zinda II  2.1     2.1    up-to-date\n"
                                   "1-3.1  Cadentor  2.0     2.1    updated\n"
                                   "All 3 devices have the latest firmware.\n")) << all.out;
    EXPECT_TRUE (all.err.startsWith ("1-4: Firmware update in progress\n1-4: Downloading firmware 2.1...\n")) << all.err;
    EXPECT_TRUE (all.err.contains ("\n1-3.1: Waiting for device to restart...\n")) << all.err;
    EXPECT_FALSE (all.err.contains ("1-2:")) << all.err;

    const auto json = juce::JSON::parse (runTool (folder, { "check", "--all", "--json" }).out);
    EXPECT_EQ (json["code"].toString(), "up-to-date");
    // The table is the first thing said; one device is "the device".
    ScratchFolder oneDevice;
    const auto alone = runTool (oneDevice, { "check", "--all", "--sim", "zinda2:normal:2.1" });
    EXPECT_EQ (alone.out, "PATH  MODEL     FIRMWARE  LATEST  RESULT\n1-1   Zinda II  2.1       2.1     up-to-date\n"
                          "The device has the latest firmware.\n");
    EXPECT_EQ (runTool (oneDevice, { "check", "-q" }).out, "Up to date\nYour Zinda II already has the latest firmware.\n\nCurrent firmware version: FW 2.1\n");
    ASSERT_EQ (json["results"].size(), 3);
    EXPECT_EQ (json["results"][0]["portPath"].toString(), "1-2");
    EXPECT_EQ (json["results"][2]["portPath"].toString(), "1-4");
    EXPECT_EQ (json["results"][2]["code"].toString(), "up-to-date");
    EXPECT_EQ (json["results"][2]["target"].toString(), "2.1");
    EXPECT_TRUE ((bool) json["results"][2]["queried"]) << "each device of the table was asked";

    // A device moved to another socket since it was listed is not found
    // where it was; the refusal says where it is now.
    auto state = juce::JSON::parse (folder.getFile ("devices.json").loadFileAsString());
    state["devices"][0].getDynamicObject()->setProperty ("portPath", "1-5");
    folder.getFile ("devices.json").replaceWithText (juce::JSON::toString (state));
    const auto moved = runTool (folder, { "upgrade", "-y", "--allow-downgrade", "--device", "1-2" });
    EXPECT_EQ (moved.exitStatus, 1);
    EXPECT_TRUE (moved.err.contains ("No device is connected at USB port 1-2; devices were found at 1-3.1 (Cadentor, normal mode, firmware 2.1), "
                                     "1-4 (Zinda II, normal mode, firmware 2.1), 1-5 (Zinda II, normal mode, firmware 2.1).")) << moved.err;

    // A beta tester's device among them is held back without --allow-downgrade.
    const auto held = runTool (folder, { "upgrade", "--all", "--yes", "--json", "--sim", "zinda2:normal:2.3,cadentor:normal:2.0" });
    const auto heldJson = juce::JSON::parse (held.out);
    EXPECT_EQ (held.exitStatus, 5);
    EXPECT_EQ (heldJson["code"].toString(), "downgrade-not-allowed");
    EXPECT_EQ (heldJson["results"][0]["code"].toString(), "downgrade-not-allowed");
    EXPECT_EQ (heldJson["results"][0]["firmwareAfter"].toString(), "2.3");
    EXPECT_EQ (heldJson["results"][1]["code"].toString(), "updated");

    // One that the plan already refuses keeps its reason; the others go on.
    const auto old = juce::JSON::parse (runTool (folder, { "upgrade", "--all", "--yes", "--json", "--sim", "zinda2:normal:2.0,cadentor:normal:1.0:old" }).out);
    EXPECT_EQ (old["results"][0]["code"].toString(), "updated");
    EXPECT_EQ (old["results"][1]["code"].toString(), "old-bootloader");
}

// The server answers the plan of an --all run, then fails when the device's
// turn comes: nothing is written, and the device's result says it failed.
TEST (UpdateTool, AServerFailingAfterThePlanLeavesTheDeviceAsItWas)
{
    ScratchFolder folder;
    TestHttpServer server;
    std::atomic<int> listRequests { 0 };
    server.handle ("/", [&listRequests] (const httplib::Request&, httplib::Response& response)
    {
        if (listRequests++ == 0)
            response.set_content ("FWLIST:2.1:" + std::string (64, '0'), "text/plain");
        else
            response.status = 503;
    });

    const auto run = runTool (folder, { "upgrade", "--all", "--yes", "--json", "--sim", "zinda2:normal:2.0", "--server", server.getRootAddress() });
    const auto document = juce::JSON::parse (run.out);
    EXPECT_EQ (run.exitStatus, 1) << run.out;
    EXPECT_EQ (document["results"][0]["code"].toString(), "download-failed") << run.out;
    EXPECT_EQ (listRequests.load(), 2);
    EXPECT_EQ (runTool (folder, { "devices" }).out, "1-1: Zinda II, normal mode, firmware 2.0\n");
}

// A file name is any bytes on Linux: one that is no UTF-8 is still a path,
// opened as given; the texts, the JSON and the record name it as given (its
// other bytes as "\xNN"), never as the descriptor it is read through, and a
// sound's processed copy is saved beside it, in its own folder.
TEST (UpdateTool, TakesFileNamesThatAreNotText)
{
    HALVORIN_SKIP_ON_WINDOWS ("Windows file names are UTF-16 text; names beyond the code page are FirmwareImageTool.TakesNamesBeyondAscii's");
   #if ! JUCE_WINDOWS
    ScratchFolder folder;
    const auto base = folder.folder.getFullPathName().toStdString();
    const auto writeRaw = [] (const std::string& name, const juce::MemoryBlock& bytes)
    {
        const int fd = open (name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const auto written = fd >= 0 && write (fd, bytes.getData(), bytes.getSize()) == (ssize_t) bytes.getSize();
        close (fd);
        return written;
    };

    const auto name = base + "/image\xff.fw", cadentorName = base + "/c\xe9.fw";
    ASSERT_TRUE (writeRaw (name, ToolFixtures::makeImage (16, "2.3")));
    ASSERT_TRUE (writeRaw (cadentorName, ToolFixtures::makeImage (1, "2.3")));
    const auto shown = folder.folder.getFullPathName() + "/image\\xff.fw";

    const auto missing = ToolProcess (folder, ToolProcess::RawBytes {}, { "install", "--yes", "gone\xff.fw" }).finish();
    EXPECT_EQ (missing.exitStatus, 1);
    EXPECT_TRUE (missing.err.contains ("gone\\xff.fw' does not exist or cannot be read")) << missing.err;

    const auto otherModel = ToolProcess (folder, ToolProcess::RawBytes {}, { "install", "--yes", cadentorName }).finish();
    EXPECT_EQ (otherModel.exitStatus, 1);
    EXPECT_TRUE (otherModel.err.contains ("The firmware file '" + folder.folder.getFullPathName() + "/c\\xe9.fw' is for the Cadentor"))
        << otherModel.err;

    const auto installed = ToolProcess (folder, ToolProcess::RawBytes {}, { "install", "--yes", name }).finish();
    EXPECT_EQ (installed.exitStatus, 0) << installed.err;
    EXPECT_EQ (runTool (folder, { "devices" }).out, "1-1: Zinda II, normal mode, firmware 2.3\n");

    // A sound is told by what it holds: its name, an open file's, has no
    // extension. Its folder's name is not text either.
    const auto sound = folder.getFile ("click.wav");
    ASSERT_TRUE (ToolFixtures::writeClickSound (sound));
    const auto soundFolder = base + "/d\xe9";
    ASSERT_EQ (::mkdir (soundFolder.c_str(), 0755), 0);
    const auto soundName = soundFolder + "/cl\xef" "ck.wav";
    ASSERT_EQ (::rename (sound.getFullPathName().toRawUTF8(), soundName.c_str()), 0);

    const auto uploaded = ToolProcess (folder, ToolProcess::RawBytes {}, { "click", "--slot", "2", "--yes", "--json", soundName }).finish();
    EXPECT_EQ (uploaded.exitStatus, 0) << uploaded.err;
    const auto slotPage = (int) Halvorin::CustomAudioClick (Halvorin::CustomAudioClick::CLICK_2).getFirstFirmwarePageNumber();
    EXPECT_FALSE (pageIsErased (storedFlash (folder), slotPage));

    const auto processedShown = folder.folder.getFullPathName() + "/d\\xe9/processed_cl\\xefck.wav.wav";
    const auto document = juce::JSON::parse (uploaded.out);
    EXPECT_EQ (document["processedFile"].toString(), processedShown) << uploaded.out;
    EXPECT_TRUE (document["message"]["text"].toString().contains ("was saved as '" + processedShown + "'")) << uploaded.out;
    // On disk the copy carries the name's own bytes; only what is shown is escaped.
    struct stat processed {};
    EXPECT_NE (::stat ((soundFolder + "/processed_cl\\xefck.wav.wav").c_str(), &processed), 0) << "the copy is named by the shown text";
    const int copy = ::open ((soundFolder + "/processed_cl\xef" "ck.wav.wav").c_str(), O_RDONLY);
    char header[4] {};
    EXPECT_EQ (copy >= 0 ? ::read (copy, header, sizeof (header)) : -1, 4) << "no processed copy beside the sound";
    EXPECT_EQ (std::string (header, 4), "RIFF");
    ::close (copy);

    // The record keeps the names as given.
    const auto history = juce::JSON::parse (runTool (folder, { "history", "--json" }).out)["entries"];
    ASSERT_GE (history.size(), 2);
    const auto last = history[history.size() - 1], beforeLast = history[history.size() - 2];
    EXPECT_EQ (beforeLast["source"].toString(), shown);
    EXPECT_EQ (last["clickSource"].toString(), folder.folder.getFullPathName() + "/d\\xe9/cl\\xefck.wav");

    for (const auto& run : { otherModel, installed, uploaded })
        EXPECT_FALSE ((run.out + run.err).contains ("/proc/self/fd")) << run.out << run.err;
   #endif
}

// Port names (any program with sequencer access names its ports, a USB
// device its jacks), file names and server bytes reach the terminal, the
// JSON and the log as inert text: a control character never arrives as it
// is, and the JSON stays JSON.
TEST (UpdateTool, ShowsTextFromOutsideInert)
{
    HALVORIN_SKIP_ON_WINDOWS ("the JSON is read by jq, and names hold characters Windows refuses in file names");
    std::string controls;

    for (int c = 1; c < 0x20; ++c)
        controls += (char) c;

    controls += "\x7f\xc2\x85\xc2\x9b";   // DEL, NEL and CSI (C1)
    const auto hostile = std::string ("\x1b]0;owned\x07\x1b[2J\x1b]52;c;b3duZWQ=\x07\n[ok]   Devices: fine\r") + controls;

    // What must not arrive as it is; the program's own line ends may.
    const auto holdsControls = [] (const juce::String& text, bool ownLineEnds)
    {
        for (const auto character : text)
            if ((character < 0x20 && ! (ownLineEnds && (character == '\n' || character == '\r')))
                || (character >= 0x7F && character <= 0x9F))
                return true;

        return false;
    };
    const auto isJson = [] (const ScratchFolder& folder, const juce::String& text)
    {
        const auto file = folder.getFile ("answer.json");
        file.replaceWithText (text);
        juce::ChildProcess jq;
        return startProcess (jq, { "jq", "-e", ".", file.getFullPathName() }, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr)
               && jq.waitForProcessToFinish (10000) && jq.getExitCode() == 0;
    };

    ScratchFolder folder;
    ASSERT_EQ (runTool (folder, { "devices", "--sim-reset" }).exitStatus, 0);
    takeModuleLog();

    // A file name holding every control character, installed and refused.
    const auto name = folder.folder.getFullPathName().toStdString() + "/image" + controls + ".fw";
    juce::MemoryBlock image;
    ASSERT_TRUE (writeImage (folder, "good.fw", 16, "2.3").loadFileAsData (image));
    {
        const int fd = open (name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE (fd, 0);
        ASSERT_EQ (write (fd, image.getData(), image.getSize()), (ssize_t) image.getSize());
        close (fd);
    }

    for (const auto* format : { "--json", "--verbose" })
    {
        const auto refused = ToolProcess (folder, ToolProcess::RawBytes {}, { "install", name + "x", "-y", format }).finish();
        EXPECT_EQ (refused.exitStatus, 1) << format;
        EXPECT_FALSE (holdsControls (refused.err, true)) << format << ": " << refused.err;

        if (juce::String (format) == "--json")
        {
            EXPECT_TRUE (isJson (folder, refused.out)) << refused.out;
            EXPECT_TRUE (juce::JSON::parse (refused.out)["message"]["text"].toString().contains ("image\\x01\\x02")) << refused.out;
        }
        else
        {
            EXPECT_FALSE (holdsControls (refused.out, true)) << refused.out;
            EXPECT_TRUE (refused.err.contains ("image\\x01\\x02")) << refused.err;
        }
    }

    const auto installed = ToolProcess (folder, ToolProcess::RawBytes {}, { "install", name, "-y", "--json" }).finish();
    EXPECT_EQ (installed.exitStatus, 0) << installed.err;
    EXPECT_TRUE (isJson (folder, installed.out)) << installed.out;

    // A click named so: the JSON names the copy saved beside it as it is.
    const auto sound = folder.folder.getChildFile ("click" + juce::String::fromUTF8 (controls.c_str()) + ".wav");
    ASSERT_TRUE (writeClickSound (sound));
    const auto uploaded = runTool (folder, { "click", "--slot", "2", sound.getFullPathName(), "-y", "--json" });
    EXPECT_EQ (uploaded.exitStatus, 0) << uploaded.err;
    EXPECT_TRUE (isJson (folder, uploaded.out)) << uploaded.out;
    EXPECT_EQ (juce::JSON::parse (uploaded.out)["processedFile"].toString(),
               Halvorin::AudioClickProcessor::getProcessedFileFor (sound).getFullPathName());
    EXPECT_FALSE (holdsControls (uploaded.err, true)) << uploaded.err;

    // A server that answers with escapes instead of a catalogue.
    TestHttpServer server;
    server.serve ("/", hostile);
    const auto check = runTool (folder, { "check", "-v", "--server", server.getRootAddress() });
    EXPECT_EQ (check.exitStatus, 1);
    EXPECT_TRUE (check.err.contains ("does not start with FWLIST: (but with '\\x1b]0;owne')")) << check.err;
    EXPECT_FALSE (holdsControls (check.err, true)) << check.err;

    // A device whose firmware names its jack with escapes: the doctor lists
    // its port among the maker's.
    const auto stateFile = folder.getFile ("devices.json");
    auto state = juce::JSON::parse (stateFile.loadFileAsString());
    state["devices"][0].getDynamicObject()->setProperty ("midiJackName", juce::String::fromUTF8 (hostile.c_str()));
    ASSERT_TRUE (stateFile.replaceWithText (juce::JSON::toString (state)));

    const auto doctor = runTool (folder, { "doctor", "-v" });
    EXPECT_TRUE (doctor.out.contains ("Zinda II \\x1b]0;owned\\x07\\x1b[2J\\x1b]52;c;b3duZWQ=\\x07\\n[ok]   Devices: fine\\r\\x01\\x02"))
        << doctor.out;
    EXPECT_TRUE (doctor.out.contains ("\\x1f\\x7f\\u0085\\u009b")) << doctor.out;
    EXPECT_FALSE (holdsControls (doctor.out, true)) << doctor.out;
    EXPECT_FALSE (holdsControls (doctor.err, true)) << doctor.err;
    EXPECT_FALSE (doctor.out.contains ("\n[ok]   Devices: fine"));
    const auto doctorJson = runTool (folder, { "doctor", "--json" });
    EXPECT_TRUE (isJson (folder, doctorJson.out)) << doctorJson.out;


    // Every entry of the log is one line, CR LF at its end only.
    for (auto line : juce::StringArray::fromTokens (takeModuleLog(), "\n", ""))
        EXPECT_FALSE (holdsControls (line.trimCharactersAtEnd ("\r"), false)) << line;
}

TEST (UpdateTool, InstallsAnImageFileAndRefusesBadOnesBeforeTheDeviceSeesAnything)
{
    ScratchFolder folder;
    // This first run creates the state file, from which storedFlash reads the flash for
    // comparison.
    ASSERT_EQ (runTool (folder, { "devices" }).exitStatus, 0);
    const auto flashBefore = storedFlash (folder);
    const auto good = writeImage (folder, "good.fw", 16, "2.3");

    struct Row { juce::File file; juce::StringArray options; juce::String error; };
    // The written images differ from a good one in one thing each: the model, a page CRC, the
    // length (2100 - 1 = 2099 bytes) or byte 7 of the header. The good one is refused for the
    // digest given beside it. The messages name the file, so a row passes only with its own error.
    const Row rows[] = {
        { writeImage (folder, "cadentor.fw", 1, "2.3"), {},
          "The firmware file '" + folder.getFile ("cadentor.fw").getFullPathName() + "' is for the Cadentor, but the connected device is a Zinda II\n" },
        { writeImage (folder, "crc.fw", 16, "2.3", [] (juce::MemoryBlock& image) { image[40] = (char) (image[40] ^ 1); }), {},
          "The firmware file '" + folder.getFile ("crc.fw").getFullPathName() + "' has an invalid CRC for page 4: 0x" },
        { writeImage (folder, "short.fw", 16, "2.3", [] (juce::MemoryBlock& image) { image.setSize (image.getSize() - 1); }), {},
          "The firmware file '" + folder.getFile ("short.fw").getFullPathName() + "' with 2 pages has an invalid size: 2099\n" },
        { writeImage (folder, "newer.fw", 16, "2.3", [] (juce::MemoryBlock& image) { image[7] = 2; }), {},
          "The firmware file '" + folder.getFile ("newer.fw").getFullPathName() + "' is using a newer file format" },
        { good, { "--sha256", juce::String::repeatedString ("0", 64) },
          "The firmware file '" + good.getFullPathName() + "' has an invalid SHA256 hash: " },
        { folder.getFile ("missing.fw"), {}, "The file '" + folder.getFile ("missing.fw").getFullPathName() + "' does not exist or cannot be read\n" },
       #if ! JUCE_WINDOWS
        // A file with no size to trust: read up to the bound, not for ever.
        { juce::File ("/dev/zero"), {}, "The firmware file '/dev/zero' is too large to be a firmware image\n" },
       #endif
    };

    takeModuleLog();

    for (const auto& row : rows)
    {
        // --yes is given, so a refusal comes from the file and not from a missing confirmation.
        juce::StringArray arguments { "install", row.file.getFullPathName(), "--yes" };
        arguments.addArray (row.options);
        const auto run = runTool (folder, arguments);
        EXPECT_EQ (run.exitStatus, 1) << row.file.getFileName();
        EXPECT_TRUE (run.err.startsWith (prefixed (row.error))) << run.err;
    }

    // Only the device queries went out: no restart, no page, no change.
    const auto log = takeModuleLog();
    EXPECT_FALSE (log.contains ("f0 00 21 5b 4d 17 2a f7")) << log;
    // The logs of the rows are checked together; had one of them gone on to write, its page
    // messages would be here.
    EXPECT_FALSE (log.contains ("-> Checking page") || log.contains ("-> Programming page"));
    EXPECT_EQ (storedFlash (folder), flashBefore);

    const auto digest = Halvorin::FirmwareImageBuilder::sha256 ([&good] { juce::MemoryBlock b; good.loadFileAsData (b); return b; }());
    const auto installed = runTool (folder, { "install", good.getFullPathName(), "--sha256", digest, "--yes" });
    EXPECT_EQ (installed.exitStatus, 0) << installed.err;
    EXPECT_TRUE (installed.out.endsWith ("Your Zinda II has been successfully updated to FW 2.3.\n"));
    EXPECT_FALSE (installed.err.contains ("Downloading"));
    EXPECT_EQ (runTool (folder, { "devices" }).out, "1-1: Zinda II, normal mode, firmware 2.3\n");

    const auto flash = storedFlash (folder);
    // Page 5 begins at byte 5 * 1024 = 5120. It was stored plain, so its first word is the
    // 0x22222222 that writeImage filled it with.
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (static_cast<const char*> (flash.getData()) + 5 * 1024), 0x22222222u);
}

// A pipe is a file like any other, read to its end (`install <(curl ...)`).
TEST (UpdateTool, InstallsFromAPipe)
{
    HALVORIN_SKIP_ON_WINDOWS ("Windows has no named pipes in its file system");
   #if ! JUCE_WINDOWS
    ScratchFolder folder;
    juce::MemoryBlock image;
    ASSERT_TRUE (writeImage (folder, "good.fw", 16, "2.3").loadFileAsData (image));
    const auto fifo = folder.getFile ("image.fifo");
    ASSERT_EQ (mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);

    // Writes from a thread of its own because runTool returns only when the tool has ended, and
    // the tool waits for the data.
    std::thread writer ([&]
    {
        // Waits (at most 30 s) for the tool to open the reading end.
        for (int attempt = 0; attempt < 3000; ++attempt)
        {
            // Opening for writing with O_NONBLOCK fails as long as no reader has the pipe open. A
            // plain open would block instead, and the join below would hang if the tool ended
            // without opening the file.
            const int fd = open (fifo.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK);

            if (fd >= 0)
            {
                // Back to blocking writes, so that write waits for room in the pipe rather than
                // returning early.
                fcntl (fd, F_SETFL, 0);
                [[maybe_unused]] const auto written = write (fd, image.getData(), image.getSize());
                // The tool reads to the end of the file, which comes when the last writer closes.
                close (fd);
                return;
            }

            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }
    });

    const auto installed = runTool (folder, { "install", fifo.getFullPathName(), "--yes" });
    writer.join();
    EXPECT_EQ (installed.exitStatus, 0) << installed.err;
    EXPECT_EQ (runTool (folder, { "devices" }).out, "1-1: Zinda II, normal mode, firmware 2.3\n");
   #endif
}

TEST (UpdateTool, UploadsAClickIntoItsSlot)
{
    ScratchFolder folder;
    const auto audio = folder.getFile ("click.wav");
    ASSERT_TRUE (writeClickSound (audio));

    EXPECT_EQ (runTool (folder, { "click", "--slot", "5", audio.getFullPathName() }).exitStatus, 2);
    const auto notes = folder.getFile ("notes.txt");
    notes.replaceWithText ("no audio in here");
    const auto notAudio = runTool (folder, { "click", "--slot", "3", notes.getFullPathName(), "--yes" });
    EXPECT_EQ (notAudio.exitStatus, 1);
    EXPECT_EQ (notAudio.err, "halvorin-update-demo: Failed to open the audio file - unsupported format\n");

    // Unconfirmed, nothing is written: neither the device nor the processed
    // sound beside the source.
    const auto processed = folder.getFile ("processed_click.wav.wav");
    EXPECT_EQ (runTool (folder, { "click", "--slot", "3", audio.getFullPathName() }).exitStatus, 5);
    EXPECT_FALSE (processed.exists());

    const auto upload = runTool (folder, { "click", "--slot", "3", audio.getFullPathName(), "--normalise", "-y" });
    EXPECT_EQ (upload.exitStatus, 0) << upload.err;
    EXPECT_EQ (upload.out, "Custom click upload successful\nThe custom click has been successfully uploaded to your Zinda II.\n\n"
                           "The sound as loaded was saved as '" + processed.getFullPathName() + "'.\n");
    EXPECT_TRUE (upload.err.startsWith ("Click upload in progress\nUploading custom click to device...\n")) << upload.err;
    EXPECT_TRUE (processed.existsAsFile());

    // A second upload replaces the processed sound, and says so.
    const auto again = juce::JSON::parse (runTool (folder, { "click", "--slot", "3", audio.getFullPathName(), "-y", "--json" }).out);
    EXPECT_EQ (again["code"].toString(), "click-uploaded");
    EXPECT_EQ (again["processedFile"].toString(), processed.getFullPathName());
    EXPECT_TRUE (again["message"]["text"].toString().endsWith ("(the earlier file there was replaced).")) << again["message"]["text"].toString();
    EXPECT_EQ (again["firmwareAfter"].toString(), "2.0");

    // Slot 3 is pages 112 to 119; its neighbours stay erased.
    const auto flash = storedFlash (folder);
    const auto slotPage = (int) Halvorin::CustomAudioClick (Halvorin::CustomAudioClick::CLICK_3).getFirstFirmwarePageNumber();

    for (int page = slotPage - 1; page <= slotPage + 8; ++page)
        EXPECT_EQ (pageIsErased (flash, page), page < slotPage || page >= slotPage + 8) << page;

    EXPECT_EQ (runTool (folder, { "devices" }).out, "1-1: Zinda II, normal mode, firmware 2.0\n");
}

// Each option of `click` sets its own step of the conversion and no other;
// given none, the click gets none of them.
TEST (UpdateTool, EachClickOptionSetsItsOwnStep)
{
    // Longer than a click, below full scale and loud to its end: each step shows.
    ScratchFolder folder;
    const auto audio = folder.getFile ("tone.wav");
    {
        juce::AudioBuffer<float> tone (1, 6000);

        for (int i = 0; i < tone.getNumSamples(); ++i)
            tone.setSample (0, i, 0.5f * std::sin ((float) i * 0.3f + 1.0f));

        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (audio), 44100.0, 1, 16, {}, 0));
        ASSERT_TRUE (writer != nullptr && writer->writeFromAudioSampleBuffer (tone, 0, tone.getNumSamples()));
    }

    struct Row { const char* option; bool fadeIn, fadeOut, normalise, resample; };
    const Row rows[] = {
        { nullptr, false, false, false, false },
        { "--fade-in", true, false, false, false },
        { "--fade-out", false, true, false, false },
        { "--normalise", false, false, true, false },
        { "--resample", false, false, false, true },
    };

    for (const auto& row : rows)
    {
        const auto name = juce::String (row.option != nullptr ? row.option : "no option");
        juce::StringArray arguments { "click", "--slot", "1", audio.getFullPathName(), "-y" };

        if (row.option != nullptr)
            arguments.add (row.option);

        ASSERT_EQ (runTool (folder, arguments).exitStatus, 0) << name;

        Halvorin::AudioClickProcessor expected;
        ASSERT_TRUE (expected.convertFile (audio, row.fadeIn, row.fadeOut, row.normalise, row.resample)) << name;
        const auto flash = storedFlash (folder);
        const auto slotPage = (int) Halvorin::CustomAudioClick (Halvorin::CustomAudioClick::CLICK_1).getFirstFirmwarePageNumber();
        int differing = 0;

        for (int page = 0; page < Halvorin::AudioClickProcessor::pageCount; ++page)
        {
            juce::uint32 words[256];
            expected.getAudioDataAsFWPage (page, words);
            const auto* stored = static_cast<const juce::uint8*> (flash.getData()) + (slotPage + page) * 1024;

            for (int i = 0; i < 256; ++i)
                differing += juce::ByteOrder::littleEndianInt (stored + 4 * i) != words[i] ? 1 : 0;
        }

        EXPECT_EQ (differing, 0) << name;
    }
}

// Ctrl-C cannot break a run half-way: the first asks the engine to stop at
// its next stop check, a second only gets a notice, and the device is left
// as a failed run leaves it, from where an upgrade recovers it.
TEST (UpdateTool, AStopSignalEndsTheRunAtASafePoint)
{
    HALVORIN_SKIP_ON_WINDOWS ("Windows has no signals that one process can send another");
    ScratchFolder folder;
    ToolProcess tool (folder, { "upgrade", "--yes", "--sim-latency", "20" });
    ASSERT_TRUE (runMessageLoopUntil ([&tool] { return tool.errorOutputContains ("Updating device firmware"); }, 30000));
    tool.signal (SIGINT);
    ASSERT_TRUE (runMessageLoopUntil ([&tool] { return tool.errorOutputContains ("Stopping at the next safe point"); }));
    tool.signal (SIGTERM);
    const auto stopped = tool.finish();

    // Ended by Ctrl-C: killed by SIGINT once it has reported, as a shell expects.
    EXPECT_EQ (stopped.exitStatus, 130);
    EXPECT_EQ (stopped.signal, SIGINT);
    EXPECT_TRUE (stopped.err.endsWith (prefixed ("Firmware update failed\nThe update of your Zinda II to FW 2.1 failed, please try again or "
                                                 "contact support.\n\nError: The run was stopped on request before it could finish\n"
                                                 "The log for support: "
                                                 + Halvorin::HvnFileLogger::getLogFileLocation().getFullPathName() + "\n")))
        << stopped.err;
    EXPECT_TRUE (takeModuleLog().contains ("Trying to restart to normal firmware..."));

    // Stopped before its version was erased, the device went back to its
    // firmware; after, it waits in its bootloader.
    const auto devices = runTool (folder, { "devices" });
    EXPECT_EQ (devices.exitStatus, 0);
    EXPECT_TRUE (devices.out == "1-1: Zinda II, normal mode, firmware 2.0\n"
                 || devices.out == "1-1: Zinda II, bootloader mode, no valid firmware\n") << devices.out;

    EXPECT_EQ (runTool (folder, { "upgrade", "--yes" }).exitStatus, 0);
    EXPECT_EQ (runTool (folder, { "devices" }).out, "1-1: Zinda II, normal mode, firmware 2.1\n");
}

// Ctrl-C during `upgrade --all` ends the device being updated at its next
// safe point and starts no further device.
TEST (UpdateTool, AStopDuringAllTouchesNoFurtherDevice)
{
    HALVORIN_SKIP_ON_WINDOWS ("Windows has no signals that one process can send another");
    ScratchFolder folder;
    ToolProcess tool (folder, { "upgrade", "--all", "--yes", "--sim-latency", "20", "--sim", "zinda2:normal:2.0,cadentor:normal:2.0" });
    ASSERT_TRUE (runMessageLoopUntil ([&tool] { return tool.errorOutputContains ("1-1: Updating device firmware"); }, 30000));
    tool.signal (SIGINT);
    const auto stopped = tool.finish();

    EXPECT_EQ (stopped.exitStatus, 130);
    EXPECT_EQ (stopped.signal, SIGINT);
    // Stopped before or after its version was erased: back on its firmware, or waiting in its bootloader.
    EXPECT_TRUE (stopped.out.contains ("1-1   Zinda II  2.0     2.0    stopped\n") || stopped.out.contains ("1-1   Zinda II  2.0     none   stopped\n"))
        << stopped.out;
    EXPECT_TRUE (stopped.out.contains ("\n1-2   Cadentor  2.0     2.0    not-started\n")) << stopped.out;
    EXPECT_FALSE (stopped.err.contains ("1-2: Firmware update")) << stopped.err;
    // The failures after the table on standard error, where failures go.
    EXPECT_TRUE (stopped.err.contains (prefixed ("1-2: Not started: the run was stopped before\n"))) << stopped.err;
    const auto leftInBootloader = stopped.out.contains ("1-1   Zinda II  2.0     none   stopped\n");
    EXPECT_TRUE (stopped.err.endsWith (prefixed (juce::String ("The updates were stopped on request: see the table above.")
                                                 + (leftInBootloader ? " A device left in bootloader mode is finished first by the next 'upgrade --all'." : "")
                                                 + "\n"))) << stopped.err;
    EXPECT_TRUE (runTool (folder, { "devices" }).out.endsWith ("1-2: Cadentor, normal mode, firmware 2.0\n"));

    // The next run finishes the stopped device first.
    EXPECT_EQ (runTool (folder, { "upgrade", "--all", "--yes" }).exitStatus, 0);
    EXPECT_EQ (runTool (folder, { "devices" }).out, "1-1: Zinda II, normal mode, firmware 2.1\n1-2: Cadentor, normal mode, firmware 2.1\n");
}

// Several devices at once: a stop while all four write brings each to its
// next safe point (each recoverable, each with its record entry), the fifth
// is not started, and the tool ends by the signal.
TEST (UpdateTool, AStopDuringSeveralRunsStopsEachAtItsSafePoint)
{
    HALVORIN_SKIP_ON_WINDOWS ("Windows has no signals that one process can send another");
    ScratchFolder folder;
    ToolProcess tool (folder, { "upgrade", "--all", "--jobs", "4", "--yes", "--json", "--sim-latency", "20", "--sim",
                                "zinda2:normal:2.0,zinda2:normal:2.0,zinda2:normal:2.0,zinda2:normal:2.0,cadentor:normal:2.0" });
    ASSERT_TRUE (runMessageLoopUntil ([&tool]
    {
        for (const auto* socket : { "1-1", "1-2", "1-3", "1-4" })
            if (! tool.errorOutputContains (juce::String (socket) + ":   Writing page"))
                return false;

        return true;
    }, 60000));
    tool.signal (SIGTERM);
    const auto stopped = tool.finish();

    EXPECT_EQ (stopped.exitStatus, 128 + SIGTERM);
    EXPECT_EQ (stopped.signal, SIGTERM);
    const auto document = juce::JSON::parse (stopped.out);
    EXPECT_EQ (document["code"].toString(), "stopped") << stopped.out;
    ASSERT_EQ (document["results"].size(), 5) << stopped.out;

    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (document["results"][i]["code"].toString(), "stopped") << i;

    EXPECT_EQ (document["results"][4]["code"].toString(), "not-started");
    EXPECT_FALSE (stopped.err.contains ("1-5: Firmware update")) << stopped.err;

    // Each stopped run has its own entry; the device not started has none.
    const auto history = juce::JSON::parse (runTool (folder, { "history", "--json" }).out);
    juce::StringArray recorded;

    for (int i = 0; i < history["entries"].size(); ++i)
        recorded.add (history["entries"][i]["socket"].toString() + " " + history["entries"][i]["result"].toString());

    recorded.sort (false);
    EXPECT_EQ (recorded.joinIntoString (", "), "1-1 stopped, 1-2 stopped, 1-3 stopped, 1-4 stopped") << runTool (folder, { "history", "--json" }).out;

    // Each is recoverable: the next run finishes all of them.
    EXPECT_EQ (runTool (folder, { "upgrade", "--all", "--jobs", "4", "--yes", "--sim-latency", "0" }).exitStatus, 0);
    EXPECT_EQ (runTool (folder, { "devices" }).out, "1-1: Zinda II, normal mode, firmware 2.1\n1-2: Zinda II, normal mode, firmware 2.1\n"
                                                     "1-3: Zinda II, normal mode, firmware 2.1\n1-4: Zinda II, normal mode, firmware 2.1\n"
                                                     "1-5: Cadentor, normal mode, firmware 2.1\n");
}

// A script's loop over devices ends with Ctrl-C during one of them. Ctrl-C
// reaches the terminal's foreground process group, bash and the tool alike;
// bash waits for the tool, and goes on with the loop unless the tool died of
// SIGINT. So the tool, once stopped at its safe point and reported, ends by
// the signal, and the next device in the loop is never touched.
TEST (UpdateTool, CtrlCStopsTheScriptAroundTheTool)
{
    HALVORIN_SKIP_ON_WINDOWS ("Windows has no signals that one process can send another");
   #if ! JUCE_WINDOWS
    ScratchFolder folder;
    ASSERT_EQ (runTool (folder, { "devices", "--sim", "zinda2:normal:2.0@1-1,cadentor:normal:2.0@1-2" }).exitStatus, 0);

    // Each tool's pid is written by the sh that then becomes the tool:
    // bash's foreground child.
    const juce::String script = "for dev in 1-1 1-2; do\n"
                                "  sh -c 'echo $$ > \"$0\"; exec \"$@\"' \"$PIDS/$dev\" \"$TOOL\" --sim-state \"$STATE\" \\\n"
                                "     upgrade --device \"$dev\" -y --sim-latency 20\n"
                                "done\n"
                                "echo the loop went on > \"$PIDS/after\"\n";
    const auto pids = folder.getFile ("pids");
    const auto errors = folder.getFile ("loop-errors.txt");
    const auto shell = ToolProcess::startScriptAsATerminalJob (folder, script, errors);
    ASSERT_GT (shell, 0);

    const auto firstPid = pids.getChildFile ("1-1");
    EXPECT_TRUE (runMessageLoopUntil ([&] { return firstPid.loadFileAsString().trim().getIntValue() > 0
                                                   && errors.loadFileAsString().contains ("Updating device firmware"); }, 30000))
        << errors.loadFileAsString();
    // What the terminal does for Ctrl-C: the tool and bash get SIGINT.
    kill (-shell, SIGINT);

    int status = 0;
    ASSERT_EQ (waitpid (shell, &status, 0), shell);

    // The shell stopped where the tool did: killed by SIGINT itself, or
    // ending with its status.
    EXPECT_TRUE ((WIFSIGNALED (status) && WTERMSIG (status) == SIGINT) || (WIFEXITED (status) && WEXITSTATUS (status) == 130))
        << "bash's status " << status;
    EXPECT_FALSE (pids.getChildFile ("after").exists());
    EXPECT_FALSE (pids.getChildFile ("1-2").exists());
    // The stopped tool reported before it ended.
    EXPECT_TRUE (errors.loadFileAsString().contains ("Error: The run was stopped on request before it could finish\n")) << errors.loadFileAsString();
    EXPECT_TRUE (runTool (folder, { "devices" }).out.endsWith ("1-2: Cadentor, normal mode, firmware 2.0\n"));
   #endif
}

// A closed terminal (SIGHUP) or Ctrl-\\ stops a run as Ctrl-C does; a reader
// of the progress that goes away (SIGPIPE) changes nothing: the run goes on
// to its end.
TEST (UpdateTool, AClosedTerminalOrAGoneReaderNeverBreaksARun)
{
    HALVORIN_SKIP_ON_WINDOWS ("Windows has no signals that one process can send another");
   #if ! JUCE_WINDOWS
    for (const auto number : { SIGHUP, SIGQUIT, SIGTERM })
    {
        ScratchFolder folder;
        ToolProcess tool (folder, { "upgrade", "--yes", "--sim-latency", "20" });
        ASSERT_TRUE (runMessageLoopUntil ([&tool] { return tool.errorOutputContains ("Updating device firmware"); }, 30000));
        tool.signal (number);
        const auto stopped = tool.finish();
        EXPECT_EQ (stopped.exitStatus, 128 + number) << number;
        // Raised again once reported, but for Ctrl-\\, whose default action dumps core.
        EXPECT_EQ (stopped.signal, number == SIGQUIT ? 0 : number) << number;
        EXPECT_TRUE (stopped.err.contains ("Error: The run was stopped on request before it could finish\n")) << number << stopped.err;

        EXPECT_EQ (runTool (folder, { "upgrade", "--yes" }).exitStatus, 0) << number;
        EXPECT_EQ (runTool (folder, { "devices" }).out, "1-1: Zinda II, normal mode, firmware 2.1\n") << number;
    }

    ScratchFolder folder;
    ToolProcess tool (folder, ToolProcess::ErrorsToPipe {}, { "upgrade", "--yes", "--sim-latency", "5" });
    ASSERT_TRUE (tool.readErrorsUntil ("Updating device firmware"));
    tool.closeErrorPipe();
    const auto finished = tool.finish();
    EXPECT_EQ (finished.exitStatus, 0);
    EXPECT_TRUE (finished.out.endsWith ("Your Zinda II has been successfully updated to FW 2.1.\n")) << finished.out;
    EXPECT_EQ (runTool (folder, { "devices" }).out, "1-1: Zinda II, normal mode, firmware 2.1\n");
   #endif
}

// The demo's stored devices: only a run that was carried out changes them,
// and a file that cannot be what the demo wrote is refused whole.
TEST (UpdateTool, TheDemoKeepsItsDevicesSafe)
{
    ScratchFolder folder;
    const auto state = folder.getFile ("devices.json");
    // Sets up a device that differs from the demo's usual one in model and mode, so a state
    // written anew by mistake could not look the same.
    ASSERT_EQ (runTool (folder, { "devices", "--sim", "cadentor:bootloader:2.0" }).exitStatus, 0);
    const auto stored = state.loadFileAsString();

    // A command line refused for its usage writes nothing.
    EXPECT_EQ (runTool (folder, { "devices", "--sim", "zinda2:normal:2.0", "--frobnicate" }).exitStatus, 2);
    // The refused line also carried a valid --sim, which would have replaced the device had it
    // been carried out first.
    EXPECT_EQ (state.loadFileAsString(), stored);

    const juce::String unreadable = "halvorin-update-demo: The simulated devices in " + state.getFullPathName()
                                    + " cannot be read; start afresh with --sim-reset\n";
    // Real flash contents go into the rows below, so the one bad number in each is the reason for
    // its refusal.
    const auto flash = juce::JSON::parse (stored)["devices"][0]["flash"].toString();

    // The first text nests 100000 arrays, deep enough to exhaust the stack of a parser that
    // recurses without a limit. The others hold numbers no int can take, 1e300 and -1e300, or a
    // hardware ID that is not whole, 16.5, which a plain conversion would cut to 16.
    for (const auto& text : { juce::String::repeatedString ("[", 100000) + juce::String::repeatedString ("]", 100000),
                              "{\"devices\": [{\"hardwareId\": 1e300, \"mode\": \"normal\", \"versionBlob\": 256, \"flash\": \"" + flash + "\"}]}",
                              "{\"devices\": [{\"hardwareId\": 1, \"mode\": \"normal\", \"versionBlob\": -1e300, \"flash\": \"" + flash + "\"}]}",
                              "{\"devices\": [{\"hardwareId\": 16.5, \"mode\": \"normal\", \"versionBlob\": 256, \"flash\": \"" + flash + "\"}]}" })
    {
        ASSERT_TRUE (state.replaceWithText (text));
        const auto run = runTool (folder, { "devices" });
        EXPECT_EQ (run.exitStatus, 1) << text.substring (0, 60);
        EXPECT_EQ (run.err, unreadable) << text.substring (0, 60);
    }

    // A state that cannot be saved is found out before the run, not after it.
    const auto blocked = folder.getFile ("not-a-folder");
    // A file stands where the state's folder would have to be, so the path cannot be created, not
    // even by root.
    ASSERT_TRUE (blocked.replaceWithText ("x"));
    // ToolProcess puts its own --sim-state first; this second one comes later on the line and
    // takes its place, as the message below shows.
    const auto run = ToolProcess (folder, ToolProcess::RawBytes {},
                                  { "--sim-state", blocked.getChildFile ("devices.json").getFullPathName().toStdString(),
                                    "upgrade", "--yes" }).finish();
    EXPECT_EQ (run.exitStatus, 1);
    // No verdict was printed either, so the run stopped before it reported anything about the
    // device.
    EXPECT_EQ (run.out, "");
    EXPECT_EQ (run.err, "halvorin-update-demo: Cannot write the simulated devices to "
                            + blocked.getChildFile ("devices.json").getFullPathName() + "\n");
}

// The base-directory rules: a relative XDG_CACHE_HOME is ignored.
TEST (UpdateTool, TheDemoIgnoresARelativeCacheHome)
{
    HALVORIN_SKIP_ON_WINDOWS ("the XDG base directories are Linux's");
    ScratchFolder folder;
    // A relative path would be resolved against the current folder, so the test moves there to be
    // able to look for what must not appear.
    folder.folder.setAsCurrentWorkingDirectory();
    {
        // The child inherits the variable; the block's end restores the old value before the
        // checks.
        const ScopedEnvironmentVariable relative ("XDG_CACHE_HOME", "relative-cache");
        juce::ChildProcess demo;
        // Started without --sim-state, so the demo has to choose the place of its state file.
        ASSERT_TRUE (demo.start (juce::StringArray { HALVORIN_UPDATE_DEMO_PATH, "devices" }));
        demo.readAllProcessOutput();
    }

    EXPECT_FALSE (folder.getFile ("relative-cache").exists());
    EXPECT_TRUE (juce::File ("~/.cache/halvorin-update-demo/devices.json").existsAsFile());
}

// The question goes to the terminal, not into standard output (which may be
// a file); only "y" or "yes" goes ahead; an input that ends is a "no".
TEST (UpdateTool, AsksOnTheTerminalItself)
{
    HALVORIN_SKIP_ON_WINDOWS ("no pseudo-terminal can be given to a program under Wine");
    ScratchFolder folder;
    const juce::String question = "Install FW 2.1 on your Zinda II, normal mode, firmware 2.0? [y/N] ";

    struct Row { std::string typed; int exitStatus; juce::String firmware; };
    const Row rows[] = {
        { "n\n", 5, "2.0" },
        { "\x04", 5, "2.0" },   // Ctrl-D: the input ends
        { "yes please\n", 5, "2.0" },
        { "Y\n", 0, "2.1" },
    };

    for (const auto& row : rows)
    {
        const auto asked = ToolProcess::runOnTerminal (folder, { "upgrade" }, question, row.typed);
        EXPECT_EQ (asked.run.exitStatus, row.exitStatus) << row.typed;
        EXPECT_TRUE (asked.screen.contains (question)) << asked.screen;
        EXPECT_FALSE (asked.run.out.contains ("[y/N]")) << asked.run.out;
        EXPECT_EQ (runTool (folder, { "devices" }).out, "1-1: Zinda II, normal mode, firmware " + row.firmware + "\n") << row.typed;

        if (row.exitStatus == 5)
        {
            EXPECT_EQ (asked.run.err, "halvorin-update-demo: Nothing was changed\n") << row.typed;
        }
    }

    // With standard error on the terminal, the question goes there.
    const auto onTerminal = ToolProcess::runOnTerminal (folder, { "upgrade", "2.0", "--allow-downgrade" }, "[y/N] ", "n\n", true);
    EXPECT_EQ (onTerminal.run.exitStatus, 5);
    EXPECT_TRUE (onTerminal.screen.contains ("Install FW 2.0 on your Zinda II, normal mode, firmware 2.1? [y/N] n\r\n"
                                             "halvorin-update-demo: Nothing was changed\r\n")) << onTerminal.screen;

    // Ctrl-D ends the input, not the line: the answer stands on a line of its own.
    const auto ended = ToolProcess::runOnTerminal (folder, { "upgrade", "2.0", "--allow-downgrade" }, "[y/N] ", "\x04", true);
    EXPECT_EQ (ended.run.exitStatus, 5);
    EXPECT_TRUE (ended.screen.contains ("firmware 2.1? [y/N] \r\nhalvorin-update-demo: Nothing was changed\r\n")) << ended.screen;

    // Standard output taken by JSON: what is asked about is shown on the
    // terminal that asks.
    const auto plan = ToolProcess::runOnTerminal (folder, { "upgrade", "--all", "--json", "--sim", "zinda2:normal:2.0,cadentor:normal:2.0" },
                                                  "[y/N] ", "n\n");
    EXPECT_EQ (plan.run.exitStatus, 5);
    EXPECT_TRUE (plan.screen.contains ("1-1: Zinda II, normal mode, firmware 2.0: install FW 2.1\r\n"
                                       "1-2: Cadentor, normal mode, firmware 2.0: install FW 2.1\r\n"
                                       "Install the firmware shown on both devices, one after another? [y/N] ")) << plan.screen;
    EXPECT_EQ (juce::JSON::parse (plan.run.out)["results"][1]["code"].toString(), "not-confirmed") << plan.run.out;

    const auto one = ToolProcess::runOnTerminal (folder, { "upgrade", "--json", "--sim-reset" }, "[y/N] ", "n\n");
    EXPECT_EQ (one.run.exitStatus, 5);
    EXPECT_TRUE (one.screen.contains ("New firmware available\r\nThe current firmware of your Zinda II is FW 2.0\r\n\r\n"
                                      "New firmware available: FW 2.1\r\n"
                                      "Install FW 2.1 on your Zinda II, normal mode, firmware 2.0? [y/N] ")) << one.screen;
}

// A terminal that can rewrite a line gets one rewritten line; TERM=dumb gets
// plain lines without escape codes or carriage returns of the tool's own.
TEST (UpdateTool, DrawsProgressOnlyWhereTheTerminalCan)
{
    HALVORIN_SKIP_ON_WINDOWS ("no pseudo-terminal can be given to a program under Wine");
    for (const auto* term : { "xterm", "dumb" })
    {
        ScratchFolder folder;
        const auto shown = ToolProcess::runOnTerminal (folder, { "upgrade", "-y" }, {}, {}, true, term).screen;
        const bool dumb = juce::String (term) == "dumb";
        EXPECT_TRUE (shown.contains ("Your Zinda II has been successfully updated to FW 2.1.")) << term;
        EXPECT_EQ (shown.contains ("\033["), ! dumb) << term;
        // The terminal itself ends each line with "\r\n".
        EXPECT_EQ (shown.replace ("\r\n", "\n").containsChar ('\r'), ! dumb) << term;

        if (dumb)
        {
            EXPECT_TRUE (shown.contains ("Verifying firmware 2.1...\r\n  Restarting into update mode\r\n")) << shown;
        }
    }
}

// The help in every form a user or a script asks for it: each line within
// 80 columns, a command's own help, one JSON document, a slip of the finger.
TEST (UpdateTool, HelpsEachWayItIsAskedFor)
{
    ScratchFolder folder;
    const auto all = runTool (folder, { "--help" });
    const auto check = runTool (folder, { "help", "check" });
    EXPECT_EQ (runTool (folder, { "check", "--help" }).out, check.out);
    const auto click = runTool (folder, { "click", "--help" });

    for (const auto* run : { &all, &check, &click })
    {
        EXPECT_EQ (run->exitStatus, 0);
        for (const auto& line : juce::StringArray::fromLines (run->out))
            EXPECT_TRUE (line.length() <= 79 || line.contains (Halvorin::HvnFileLogger::getLogFileLocation().getFullPathName())) << line;
    }

    EXPECT_TRUE (check.out.startsWith ("usage: halvorin-update-demo check [--device PATH | --all] [--beta] [--alpha]\n")) << check.out;
    EXPECT_TRUE (check.out.contains ("      --beta            also offer the beta firmware")) << check.out;
    EXPECT_FALSE (check.out.contains ("--slot")) << check.out;
    EXPECT_TRUE (click.out.contains ("      --resample        ")) << click.out;
    // A synopsis too long for a line goes on under the command, four columns in.
    EXPECT_TRUE (click.out.startsWith ("usage: halvorin-update-demo click --slot 1-4 AUDIOFILE | --restore 1-4\n    [--device PATH] [--jobs N] [-y] ")) << click.out;
    EXPECT_TRUE (all.out.contains ("      --fade-out        ")) << all.out;

    const auto json = runTool (folder, { "--help", "--json" });
    const auto document = juce::JSON::parse (json.out);
    EXPECT_EQ (document["code"].toString(), "help");
    EXPECT_EQ (document["usage"].toString(), all.out);
    EXPECT_EQ (json.out.trimEnd().indexOfChar ('\n'), -1) << "one line, one document";

    struct Row { juce::StringArray arguments; juce::String error; };
    for (const auto& row : { Row { { "upgarde" }, "unknown command 'upgarde' (did you mean 'upgrade'?)" },
                             Row { { "help", "chek" }, "unknown command 'chek' (did you mean 'check'?)" },
                             Row { { "frobnicate" }, "unknown command 'frobnicate'" } })
    {
        const auto refused = runTool (folder, row.arguments);
        EXPECT_EQ (refused.exitStatus, 2);
        EXPECT_TRUE (refused.err.startsWith ("halvorin-update-demo: " + row.error + "\n")) << refused.err;
    }
}

TEST (UpdateTool, ShowsItsLogWhenAskedAndSaysWhereItIs)
{
    ScratchFolder folder;
    const auto logPath = Halvorin::HvnFileLogger::getLogFileLocation().getFullPathName();
    EXPECT_EQ (logPath, Halvorin::HvnFileLogger::getInstance()->getLogFile().getFullPathName());

    const auto quiet = runTool (folder, { "devices" });
    EXPECT_EQ (quiet.err, "");
    const auto verbose = runTool (folder, { "-v", "devices" });
    EXPECT_EQ (verbose.out, quiet.out);
    EXPECT_TRUE (verbose.err.contains ("[MIDISysExComm]") && verbose.err.contains ("USB-MIDI Device connected")) << verbose.err;
    EXPECT_TRUE (verbose.err.contains ("device(s) connected in bootloader mode")) << verbose.err;

    const auto help = runTool (folder, { "--help" });
    EXPECT_EQ (help.exitStatus, 0);
    EXPECT_TRUE (help.out.startsWith ("usage: halvorin-update-demo ")) << help.out;
    EXPECT_TRUE (help.out.contains ("The log for support:\n  " + logPath + "\n"));
    EXPECT_TRUE (help.out.contains ("  5    not confirmed"));
    EXPECT_TRUE (help.out.endsWith ("  --sim-no-usb-access     the system refuses to open devices in bootloader\n"
                                    "                          mode, as without the udev rule\n")) << help.out;

    const auto version = runTool (folder, { "--version" });
    EXPECT_EQ (version.exitStatus, 0);
    EXPECT_TRUE (version.out.startsWith ("halvorin-update-demo 1.")) << version.out;
}

//==============================================================================
TEST (Doctor, FindsTheUdevRuleForTheBootloader)
{
    ScratchFolder folder;
    const auto rules = folder.getFile ("rules.d");
    ASSERT_TRUE (rules.createDirectory());
    // The rule file as packaged, read from the source tree, so a change to it that the search no
    // longer recognises fails here.
    const auto shipped = juce::File (HALVORIN_SOURCE_DIR).getChildFile ("packaging/70-halvorin-bootloader.rules");

    struct Row { juce::String name, text; bool found; };
    // The second rule spells the attribute and the hexadecimal digits differently and still
    // counts. The last three fail for one reason each: a comment, another product number, a file
    // name that does not end in .rules.
    const Row rows[] = {
        { "70-halvorin-bootloader.rules", shipped.loadFileAsString(), true },
        { "99-mine.rules", "SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"28E9\", ATTRS{idProduct}==\"A1E4\", MODE=\"0666\"", true },
        { "70-commented.rules", "# ATTR{idVendor}==\"28e9\", ATTR{idProduct}==\"a1e4\", TAG+=\"uaccess\"", false },
        { "70-other.rules", "ATTR{idVendor}==\"28e9\", ATTR{idProduct}==\"a1e5\", TAG+=\"uaccess\"", false },
        { "70-halvorin.rules.disabled", shipped.loadFileAsString(), false },
    };

    for (const auto& row : rows)
    {
        // The folder is emptied for each row; a matching rule left by an earlier row would be
        // found again.
        rules.deleteRecursively();
        ASSERT_TRUE (rules.createDirectory());
        ASSERT_TRUE (rules.getChildFile (row.name).replaceWithText (row.text));
        // A folder that does not exist stands first in the list, so the search has to go on past
        // it.
        EXPECT_EQ (Halvorin::UsbAccess::findUdevRule ({ folder.getFile ("missing"), rules }).existsAsFile(), row.found) << row.name;
    }

    // Without our rule, a device opened proves the access all the same; a
    // refusal since the last one opened is known for sure.
    using Halvorin::UsbAccess;
    using E = UsbAccess::Expectation;
    // In the last case everything else speaks for access and the refusal still wins; without a
    // refusal any single proof is enough, and with none the answer is unknown.
    struct Case { bool refused, opened, rule, root; E expected; };

    for (const auto& c : { Case { false, false, false, false, E::unknown }, Case { false, false, true, false, E::granted },
                           Case { false, true, false, false, E::granted }, Case { false, false, false, true, E::granted },
                           Case { true, true, true, true, E::refused } })
        EXPECT_EQ (UsbAccess::judge (c.refused, c.opened, c.rule, c.root), c.expected) << c.refused << c.opened << c.rule << c.root;
}

// Each check says what it found and, when it failed, the fix; the exit
// status says whether an update can go ahead.
TEST (Doctor, ChecksWhatAnUpdateNeeds)
{
    ScratchFolder folder;
    const auto names = [] (const juce::var& document)
    {
        juce::StringArray found;

        for (const auto& check : *document["checks"].getArray())
            found.add (check["name"].toString());

        return found.joinIntoString (",");
    };
    const auto checkNamed = [] (const juce::var& document, const juce::String& name)
    {
        for (const auto& check : *document["checks"].getArray())
            if (check["name"].toString() == name)
                return check;

        return juce::var();
    };

    const auto run = runTool (folder, { "doctor", "--json", "--sim-reset" });
    const auto healthy = juce::JSON::parse (run.out);
    EXPECT_EQ (names (healthy), "usb-access,midi-service,devices,firmware-server,log,record,kept-images");
    EXPECT_TRUE ((bool) checkNamed (healthy, "midi-service")["ok"]);
    EXPECT_TRUE (checkNamed (healthy, "midi-service")["found"].toString().contains ("Zinda II Commands"));
    EXPECT_TRUE ((bool) checkNamed (healthy, "devices")["ok"]);
    EXPECT_EQ (checkNamed (healthy, "devices")["found"].toString(), "1 in normal mode (Zinda II, firmware 2.0), none in bootloader mode");
    EXPECT_TRUE (checkNamed (healthy, "firmware-server")["found"].toString().startsWith ("answers over plain HTTP in "));
    // Plain HTTP (the demo's server, a mirror) works, and is said to be unprotected.
    EXPECT_TRUE ((bool) checkNamed (healthy, "firmware-server")["ok"]);
    EXPECT_TRUE (checkNamed (healthy, "firmware-server")["warning"].toString().startsWith ("images from this server come without transport security"));
    EXPECT_TRUE (runTool (folder, { "doctor" }).out.contains ("\n       Warning: images from this server come without transport security: "));
    EXPECT_FALSE ((bool) checkNamed (healthy, "log")["neededForUpdate"]);
    EXPECT_TRUE ((bool) checkNamed (healthy, "devices")["neededForUpdate"]);
   #if JUCE_WINDOWS
    // Windows needs no rule; only a refusal to open the device tells.
    EXPECT_TRUE ((bool) checkNamed (healthy, "usb-access")["ok"]);
    EXPECT_EQ (checkNamed (healthy, "usb-access")["found"].toString(), "no device in bootloader mode to try");
    EXPECT_EQ (run.exitStatus, 0);
   #else
    // Access needs the rule, unless it is proven otherwise (as root, here in CI).
    // As the engine judges before a restart: tests start as on a computer
    // where a device in its bootloader was opened before, and that proves it.
    EXPECT_TRUE ((bool) checkNamed (healthy, "usb-access")["ok"]);
    EXPECT_TRUE (checkNamed (healthy, "usb-access")["found"].toString().contains ("; a device in bootloader mode was opened on this computer before"));
    EXPECT_EQ (checkNamed (healthy, "usb-access")["found"].toString().endsWith ("; running as root"), geteuid() == 0);
    EXPECT_EQ (run.exitStatus, 0);
    EXPECT_EQ (healthy["code"].toString(), "ready");

    // Without that proof: the rule, or root.
    ASSERT_TRUE (Halvorin::UsbAccess::getOpenedMarker().deleteFile());
    const auto unproven = juce::JSON::parse (runTool (folder, { "doctor", "--json" }).out);
    ASSERT_TRUE (Halvorin::UsbAccess::getOpenedMarker().create());
    const bool access = Halvorin::UsbAccess::findUdevRule (Halvorin::UsbAccess::getSystemUdevRuleFolders()).existsAsFile() || geteuid() == 0;
    EXPECT_EQ ((bool) checkNamed (unproven, "usb-access")["ok"], access);
    EXPECT_FALSE (checkNamed (unproven, "usb-access")["found"].toString().contains ("opened on this computer before"));
    EXPECT_EQ ((int) unproven["exitStatus"], access ? 0 : 1);
   #endif

    // The system refuses to open the device in its bootloader: the rule (on
    // Windows, the driver) is missing.
    const auto refused = runTool (folder, { "doctor", "--sim-no-usb-access", "--sim", "zinda2:bootloader:2.0" });
    EXPECT_EQ (refused.exitStatus, 1);
    EXPECT_TRUE (refused.out.startsWith ("[FAIL] USB access in bootloader mode: ")) << refused.out;
   #if JUCE_WINDOWS
    EXPECT_TRUE (refused.out.contains ("Windows refused to open it\n       Fix: install the WinUSB driver")) << refused.out;
   #else
    EXPECT_TRUE (refused.out.contains ("the system refused to open it\n       Fix: ")) << refused.out;
    EXPECT_TRUE (refused.out.contains ("70-halvorin-bootloader.rules")) << refused.out;
   #endif
    EXPECT_TRUE (refused.out.contains ("; a device in bootloader mode could not be opened\n       Fix: see USB access above\n")) << refused.out;
    EXPECT_EQ (refused.err, "halvorin-update-demo: Not everything an update needs is in order: see the fixes above.\n");

    const auto none = juce::JSON::parse (runTool (folder, { "doctor", "--json", "--sim", "none" }).out);
    EXPECT_FALSE ((bool) checkNamed (none, "devices")["ok"]);
    EXPECT_TRUE (checkNamed (none, "devices")["fix"].toString().startsWith ("connect the device")) << juce::JSON::toString (none);
    EXPECT_EQ ((int) none["exitStatus"], 1);

    // A server whose certificate the system does not trust, and one away.
    if (TestHttpServer::canServeTls())
    {
        const auto certificate = folder.getFile ("cert.pem"), key = folder.getFile ("key.pem");
        ASSERT_TRUE (TestHttpServer::writeSelfSignedCertificate (certificate, key));
        TestHttpServer server (certificate, key);
        const auto untrusted = juce::JSON::parse (runTool (folder, { "doctor", "--json", "--server", server.getRootAddress() }).out);
        EXPECT_FALSE ((bool) checkNamed (untrusted, "firmware-server")["ok"]);
        EXPECT_TRUE (checkNamed (untrusted, "firmware-server")["found"].toString().contains ("certificate this system does not trust"));
        EXPECT_TRUE (checkNamed (untrusted, "firmware-server")["fix"].toString().contains ("ca-certificates"));
        EXPECT_TRUE (checkNamed (untrusted, "firmware-server")["warning"].isVoid());
        EXPECT_EQ ((int) untrusted["exitStatus"], 1);
    }

    TestHttpServer refusing;
    refusing.serve ("/", "no such page", 404);
    const auto notFound = juce::JSON::parse (runTool (folder, { "doctor", "--json", "--server", refusing.getRootAddress() }).out);
    EXPECT_TRUE (checkNamed (notFound, "firmware-server")["found"].toString().startsWith (refusing.getRootAddress() + " answers with status 404 after "));
    EXPECT_EQ (checkNamed (notFound, "firmware-server")["fix"].toString(), "try again later; if it stays so, contact support");

    const auto away = juce::JSON::parse (runTool (folder, { "doctor", "--json", "--server", "https://127.0.0.1:9/" }).out);
    EXPECT_TRUE (checkNamed (away, "firmware-server")["found"].toString().startsWith ("no answer from https://127.0.0.1:9/ after "));
}

// Results and progress sent to one file (`> log 2>&1`) come in the order
// they happened: the verdict before the run's progress.
// Another program drives the tool: every line on standard error is an
// event it can read, naming the device, and the result stays the one
// document on standard output. --quiet leaves the result alone.
TEST (UpdateTool, GivesItsProgressToProgramsOrNothing)
{
    ScratchFolder folder;
    const auto run = runTool (folder, { "upgrade", "-y", "--json", "--json-progress" });
    EXPECT_EQ (run.exitStatus, 0) << run.err;
    EXPECT_EQ (juce::JSON::parse (run.out)["code"].toString(), "updated") << run.out;

    juce::StringArray phasesStarted;
    for (const auto& line : juce::StringArray::fromLines (run.err.trimEnd()))
    {
        const auto event = juce::JSON::parse (line);
        ASSERT_TRUE (event.isObject()) << line;
        EXPECT_EQ (event["device"].toString(), "1-1") << line;
        if (event["event"] == "phase-start")
            phasesStarted.add (event["phase"].toString());
        if (event["event"] == "progress" && event["phase"] == "writing")
        {
            EXPECT_EQ ((int) event["pages"], 6) << line;
        }
    }
    EXPECT_EQ (phasesStarted, (juce::StringArray { "downloading", "restarting-into-update-mode", "checking-image", "writing",
                                                   "finishing-write", "restarting-with-new-firmware", "checking-written" }));
    EXPECT_EQ (juce::JSON::parse (run.err.upToFirstOccurrenceOf ("\n", false, false))["event"].toString(), "run-start");
    EXPECT_EQ (juce::JSON::parse (run.err.trimEnd().fromLastOccurrenceOf ("\n", false, false))["event"].toString(), "run-end");

    const auto quiet = runTool (folder, { "upgrade", "2.0", "-yq", "--allow-downgrade" });
    EXPECT_EQ (quiet.exitStatus, 0) << quiet.err;
    EXPECT_EQ (quiet.err, "");
    EXPECT_EQ (quiet.out, "Firmware update successful\nYour Zinda II has been successfully updated to FW 2.0.\n");
}

TEST (UpdateTool, KeepsResultsAndProgressInOrderInOneFile)
{
    HALVORIN_SKIP_ON_WINDOWS ("the redirection is a POSIX shell's");
    ScratchFolder folder;
    const auto both = folder.getFile ("both.txt");
    const auto command = juce::String ("'") + HALVORIN_UPDATE_DEMO_PATH + "' --sim-state '" + folder.getFile ("devices.json").getFullPathName()
                         + "' upgrade -y > '" + both.getFullPathName() + "' 2>&1";
    juce::ChildProcess shell;
    ASSERT_TRUE (shell.start (juce::StringArray { "sh", "-c", command }));
    shell.readAllProcessOutput();
    ASSERT_TRUE (shell.waitForProcessToFinish (60000));
    EXPECT_EQ (shell.getExitCode(), 0u);
    EXPECT_TRUE (both.loadFileAsString().startsWith ("New firmware available\nThe current firmware of your Zinda II is FW 2.0\n\n"
                                                     "New firmware available: FW 2.1\nFirmware update in progress\n"))
        << both.loadFileAsString();
}

// The shipping tool on this machine's own stack (the real libusb, JUCE's
// ALSA code): without a sequencer, the doctor names the kernel module.
#if ! JUCE_WINDOWS
// A folder name from the environment reaches the terminal escaped, in every
// check that names a folder.
TEST (Doctor, NamesFoldersFromTheEnvironmentEscaped)
{
    ScratchFolder folder;
    const auto configName = juce::String ("conf") + juce::String::charToString (0x1b) + "]0;x" + juce::String::charToString (0x07) + "ig";
    const auto oddConfig = folder.folder.getChildFile (configName);
    ASSERT_TRUE (oddConfig.createDirectory().wasOk());
    const ScopedEnvironmentVariable variable { "XDG_CONFIG_HOME", oddConfig.getFullPathName().toRawUTF8() };

    const auto run = runTool (folder, { "doctor" });
    EXPECT_FALSE (run.out.containsChar (0x1b)) << run.out;
    EXPECT_FALSE (run.out.containsChar (0x07)) << run.out;
    EXPECT_TRUE (run.out.contains ("Log for support: ")) << run.out;
}
#endif

TEST (Doctor, NamesTheMissingSequencer)
{
   #if JUCE_WINDOWS
    // On Windows (here under Wine) the system's MIDI service is always there.
    juce::ChildProcess tool;
    ASSERT_TRUE (startProcess (tool, { juce::File (HALVORIN_UPDATE_PATH).getFullPathName(), "doctor", "--json", "--server", "http://127.0.0.1:9/" },
                               juce::ChildProcess::wantStdOut));
    const auto document = juce::JSON::parse (tool.readAllProcessOutput());
    ASSERT_TRUE (tool.waitForProcessToFinish (30000));
    EXPECT_EQ (tool.getExitCode(), 1u); // no device, no server
    EXPECT_EQ (document["program"].toString(), "halvorin-update");
    EXPECT_EQ (document["checks"][0]["found"].toString(), "no device in bootloader mode to try");
    EXPECT_EQ (document["checks"][1]["found"].toString(), "available; the device's ports: none");
    EXPECT_EQ (document["checks"][2]["fix"].toString().substring (0, 18), "connect the device");
   #else
    if (juce::File ("/dev/snd/seq").exists())
        GTEST_SKIP() << "this machine has an ALSA sequencer";

    juce::ChildProcess tool;
    ASSERT_TRUE (tool.start (juce::StringArray { HALVORIN_UPDATE_PATH, "doctor", "--json", "--server", "http://127.0.0.1:9/" },
                             juce::ChildProcess::wantStdOut));
    const auto document = juce::JSON::parse (tool.readAllProcessOutput());
    ASSERT_TRUE (tool.waitForProcessToFinish (30000));
    EXPECT_EQ (tool.getExitCode(), 1u);

    const auto midi = document["checks"][1];
    EXPECT_EQ (midi["name"].toString(), "midi-service");
    EXPECT_FALSE ((bool) midi["ok"]);
    EXPECT_EQ (midi["found"].toString(), "The ALSA sequencer cannot be opened (No such file or directory)");
    EXPECT_EQ (midi["fix"].toString(), "load its kernel module with 'sudo modprobe snd-seq'");
    EXPECT_EQ (document["program"].toString(), "halvorin-update");
   #endif
}

#if ! JUCE_WINDOWS
// A user without the udev rule (not root, no rule found, no device opened in
// its bootloader before): a device in normal mode would be restarted into a
// bootloader this program may not be allowed to open, and left there. The
// tool does not send it there without --yes, and names the fix.
TEST (UpdateTool, ADeviceIsNotSentIntoABootloaderThatMayNotOpenWithoutYes)
{
    using Halvorin::UsbAccess;

    if (UsbAccess::findUdevRule (UsbAccess::getSystemUdevRuleFolders()).existsAsFile())
        GTEST_SKIP() << "this computer has the udev rule for the bootloader: access is granted here";

    // A folder of the ordinary user's own, private as a runtime folder is.
    char folderTemplate[] = "/tmp/halvorin-ordinary-user-XXXXXX";
    ASSERT_NE (mkdtemp (folderTemplate), nullptr);
    const juce::File folder (folderTemplate);
    ASSERT_EQ (chmod (folderTemplate, 0700), 0);
    // The program from there too: the build folder may be one only its owner can enter.
    const auto program = folder.getChildFile ("halvorin-update-demo");
    ASSERT_TRUE (juce::File (HALVORIN_UPDATE_DEMO_PATH).copyFileTo (program));
    ASSERT_EQ (chmod (program.getFullPathName().toRawUTF8(), 0755), 0);

    if (geteuid() == 0)
        ASSERT_EQ (chown (folderTemplate, 65534, 65534), 0);

    const auto run = [&folder, &program] (juce::StringArray arguments)
    {
        juce::StringArray command;

        // As root (CI), as an ordinary user; as one, as oneself.
        if (geteuid() == 0)
            command.addArray ({ "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--" });

        command.addArray ({ "env", "HOME=" + folder.getFullPathName(), "XDG_RUNTIME_DIR=" + folder.getFullPathName() });

        // A sanitizer build's options name suppression files there too.
        for (const char* variable : { "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS" })
        {
            juce::StringArray options;
            options.addTokens (juce::SystemStats::getEnvironmentVariable (variable, {}), ":", {});

            for (auto& option : options)
            {
                if (option.startsWith ("suppressions="))
                {
                    const juce::File original (option.fromFirstOccurrenceOf ("=", false, false));
                    const auto copy = folder.getChildFile (original.getFileName());
                    EXPECT_TRUE (original.copyFileTo (copy)) << original.getFullPathName();
                    chmod (copy.getFullPathName().toRawUTF8(), 0644);
                    option = "suppressions=" + copy.getFullPathName();
                }
            }

            if (! options.isEmpty())
                command.add (juce::String (variable) + "=" + options.joinIntoString (":"));
        }

        command.addArray ({ program.getFullPathName(),
                            "--sim-state", folder.getChildFile ("devices.json").getFullPathName() });
        command.addArray (arguments);
        juce::ChildProcess process;
        EXPECT_TRUE (startProcess (process, command, juce::ChildProcess::wantStdOut));
        const auto out = process.readAllProcessOutput();
        process.waitForProcessToFinish (60000);
        return std::pair { (int) process.getExitCode(), juce::JSON::parse (out) };
    };

    const auto [refusedStatus, refused] = run ({ "upgrade", "--json", "--sim", "zinda2:normal:2.0" });
    EXPECT_EQ (refusedStatus, 5) << juce::JSON::toString (refused);
    EXPECT_EQ (refused["code"].toString(), "usb-access-unknown");
    EXPECT_TRUE (refused["message"]["text"].toString().contains ("70-halvorin-bootloader.rules")) << juce::JSON::toString (refused);
    EXPECT_TRUE (refused["message"]["text"].toString().endsWith ("Add --yes to go ahead all the same."));

    // Nothing was written: the device is still in normal mode, on 2.0.
    const auto [listedStatus, listed] = run ({ "devices", "--json" });
    EXPECT_EQ (listed["devices"][0]["mode"].toString(), "normal") << juce::JSON::toString (listed);
    EXPECT_EQ (listed["devices"][0]["firmware"].toString(), "2.0");

    const auto [yesStatus, yes] = run ({ "upgrade", "--json", "--yes" });
    EXPECT_EQ (yesStatus, 0) << juce::JSON::toString (yes);
    EXPECT_EQ (yes["code"].toString(), "updated");

    // Opened once, the access is proven for the next time: the usual
    // question comes (and, with no terminal to ask on, is not answered).
    const auto [againStatus, again] = run ({ "upgrade", "--json", "--sim", "zinda2:normal:2.0" });
    EXPECT_EQ (again["code"].toString(), "not-confirmed") << juce::JSON::toString (again);

    folder.deleteRecursively();
}
#endif

// Where the system does not say which USB port a device in normal mode uses
// (Windows), the tool says so, and neither offers --device nor lets --all
// take a device it cannot tell from the others. Alone, it is updated.
TEST (UpdateTool, ADeviceWithoutAKnownSocketIsNeverChosenByOne)
{
    ScratchFolder folder;
    // The socket ? stands for a device whose port the system does not tell; the second device has
    // a known one.
    const juce::String two = "zinda2:normal:2.0@?,cadentor:normal:2.0@1-3";
    const juce::String unplaced = "The system does not say which USB port a device in normal mode uses, so --device and --all "
                                  "cannot tell it from the others: unplug all devices but the one to update, then run the command again.";

    const auto listed = runTool (folder, { "devices", "--sim", two });
    EXPECT_EQ (listed.exitStatus, 0) << listed.err;
    // The device without a socket is not asked, so no version is shown for it, and the reason
    // follows on a line of its own.
    EXPECT_EQ (listed.out, "?: Zinda II, normal mode, not asked\n1-3: Cadentor, normal mode, firmware 2.0\n?: " + unplaced + "\n");

    const auto several = runTool (folder, { "upgrade", "--yes" });
    EXPECT_EQ (several.exitStatus, 1);
    EXPECT_TRUE (several.err.contains ("? (Zinda II)") && several.err.contains ("1-3 (Cadentor)")) << several.err;
    // The reason replaces the usual hint to choose with --device or --all, which would not help
    // here.
    EXPECT_TRUE (several.err.contains ("). " + unplaced)) << several.err;
    EXPECT_FALSE (several.err.contains ("--device PATH")) << several.err;

    const auto all = juce::JSON::parse (runTool (folder, { "upgrade", "--all", "--yes", "--json" }).out);
    ASSERT_EQ (all["results"].size(), 2) << juce::JSON::toString (all);
    // The refused device comes first in the results, and it does not keep the second, whose socket
    // is known, from being updated.
    EXPECT_EQ (all["results"][0]["message"]["text"].toString(), unplaced) << juce::JSON::toString (all);
    EXPECT_EQ (all["results"][1]["code"].toString(), "updated");

    // Alone, it is the one device, and the run follows it through its restart.
    const auto alone = runTool (folder, { "upgrade", "--yes", "--sim", "zinda2:normal:2.0@?" });
    EXPECT_EQ (alone.exitStatus, 0) << alone.err;
    EXPECT_EQ (runTool (folder, { "devices" }).out, "?: Zinda II, normal mode, firmware 2.1\n");
}

// The test processes start as on a computer where a device in bootloader mode
// was opened before (tests/support/TestMain.cpp): they must not depend on
// whether root or an ordinary user runs them.
TEST (UsbAccess, TestsStartWithTheProofOfAnOpenedBootloader)
{
    // The path of the marker is printed on failure, so one can see where it was looked for.
    EXPECT_TRUE (Halvorin::UsbAccess::wasOpenedBefore()) << Halvorin::UsbAccess::getOpenedMarker().getFullPathName();
}

//==============================================================================
namespace
{
    /** The record's entries as `history --json` gives them. */
    juce::var historyOf (const ScratchFolder& folder, const juce::StringArray& more = {})
    {
        auto arguments = juce::StringArray { "history", "--json" };
        arguments.addArray (more);
        return juce::JSON::parse (runTool (folder, arguments).out);
    }

    const juce::StringArray serverUnreachable { "--server", "http://127.0.0.1:1/" };

    juce::StringArray withServerUnreachable (juce::StringArray arguments)
    {
        arguments.addArray (serverUnreachable);
        return arguments;
    }
}

// Each run leaves its entry, whatever its end: an upgrade, a click upload
// (whose samples are kept as the device holds them), and a run that failed,
// with what support needs first.
// What the run could not keep for the way back is said at its end, after
// its outcome: here the kept images' folder is a link to the user's own.
TEST (UpdateTool, SaysWhenTheWayBackCouldNotBeKept)
{
    ScratchFolder folder;
    const auto own = folder.getFile ("firmware");
    ASSERT_TRUE (own.createDirectory());
    own.getChildFile ("notes.txt").replaceWithText ("mine");
    const auto images = Halvorin::ImageCache::getDefaultFolder();
    ASSERT_TRUE (images.getParentDirectory().createDirectory());
    if (! own.createSymbolicLink (images, true))
    {
        HALVORIN_SKIP_ON_WINDOWS ("Wine makes no symbolic link without the privilege Windows asks for one");
        FAIL() << "no symbolic link";
    }

    const auto upgrade = runTool (folder, { "upgrade", "--yes" });
    EXPECT_EQ (upgrade.exitStatus, 0) << upgrade.err;
    EXPECT_TRUE (upgrade.out.endsWith ("Your Zinda II has been successfully updated to FW 2.1.\n"
                                       "the way back could not be kept: the image was not kept (" + images.getFullPathName()
                                       + " is a symbolic link, not a folder of its own)\n")) << upgrade.out;
    EXPECT_EQ (own.getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);
    EXPECT_EQ (own.getChildFile ("notes.txt").loadFileAsString(), "mine");
    images.deleteFile();
}

TEST (UpdateTool, EveryRunLeavesItsEntryInTheRecord)
{
    ScratchFolder folder;
    const auto recordFile = Halvorin::RunRecord::getDefaultFile();
    const auto empty = runTool (folder, { "history" });
    EXPECT_EQ (empty.exitStatus, 0);
    EXPECT_EQ (empty.out, "No run is recorded.\nThe record: " + recordFile.getFullPathName() + "\n");

    ASSERT_EQ (runTool (folder, { "upgrade", "--yes" }).exitStatus, 0);
    auto entries = historyOf (folder)["entries"];
    ASSERT_EQ (entries.size(), 1);
    const auto upgrade = entries[0];
    EXPECT_EQ (upgrade["run"].toString(), "upgrade");
    EXPECT_EQ (upgrade["model"].toString(), "Zinda II");
    EXPECT_EQ (upgrade["socket"].toString(), "1-1");
    EXPECT_EQ (upgrade["before"].toString(), "2.0");
    EXPECT_EQ (upgrade["after"].toString(), "2.1");
    EXPECT_EQ (upgrade["result"].toString(), "updated");
    EXPECT_TRUE (upgrade["source"].toString().endsWith ("/firmware-zinda2-2.1.fw")) << upgrade["source"].toString();
    EXPECT_FALSE ((bool) upgrade["fromCache"]);
    EXPECT_FALSE (upgrade.hasProperty ("text"));
    // The image is kept under the digest the entry names.
    EXPECT_TRUE (Halvorin::ImageCache::getDefaultFolder().getChildFile (upgrade["sha256"].toString() + ".fw").existsAsFile());

    const auto audio = folder.getFile ("click.wav");
    ASSERT_TRUE (writeClickSound (audio));
    ASSERT_EQ (runTool (folder, { "click", "--slot", "2", audio.getFullPathName(), "--fade-in", "-y" }).exitStatus, 0);
    entries = historyOf (folder)["entries"];
    ASSERT_EQ (entries.size(), 2);
    EXPECT_EQ (entries[1]["run"].toString(), "click");
    EXPECT_EQ ((int) entries[1]["slot"], 2);
    EXPECT_EQ (entries[1]["clickSource"].toString(), audio.getFullPathName());
    EXPECT_EQ (entries[1]["before"].toString(), "2.1");
    EXPECT_EQ (entries[1]["after"].toString(), "2.1");
    EXPECT_EQ (entries[1]["result"].toString(), "click-uploaded");

    // The click kept is what the device holds in slot 2, sample for sample.
    const auto clicks = juce::JSON::parse (runTool (folder, { "clicks", "--json" }).out);
    EXPECT_EQ (clicks["code"].toString(), "clicks");
    ASSERT_EQ (clicks["clicks"].size(), 1);
    EXPECT_EQ (clicks["clicks"][0]["socket"].toString(), "1-1");
    std::vector<juce::int16> kept;
    ASSERT_TRUE (Halvorin::KeptClicks::read (juce::File (clicks["clicks"][0]["file"].toString()), kept));
    Halvorin::AudioClickProcessor asKept;
    ASSERT_TRUE (asKept.loadSamples (kept));
    const auto flash = storedFlash (folder);
    const auto slotPage = (int) Halvorin::CustomAudioClick (Halvorin::CustomAudioClick::CLICK_2).getFirstFirmwarePageNumber();

    for (int page = 0; page < Halvorin::AudioClickProcessor::pageCount; ++page)
    {
        juce::uint32 words[256];
        asKept.getAudioDataAsFWPage (page, words);
        const auto* stored = static_cast<const juce::uint8*> (flash.getData()) + (slotPage + page) * 1024;

        for (int i = 0; i < 256; ++i)
            ASSERT_EQ (juce::ByteOrder::littleEndianInt (stored + 4 * i), words[i]) << "page " << page << ", word " << i;
    }

   #if ! JUCE_WINDOWS
    // A run that failed (here: stopped) says why, with the support text and the log.
    {
        ToolProcess tool (folder, { "upgrade", "2.0", "--allow-downgrade", "--yes", "--sim-latency", "20" });
        ASSERT_TRUE (runMessageLoopUntil ([&tool] { return tool.errorOutputContains ("Updating device firmware"); }, 30000));
        tool.signal (SIGINT);
        EXPECT_EQ (tool.finish().exitStatus, 130);
    }

    entries = historyOf (folder)["entries"];
    ASSERT_EQ (entries.size(), 3);
    const auto failed = entries[2];
    EXPECT_EQ (failed["run"].toString(), "downgrade");
    EXPECT_EQ (failed["result"].toString(), "stopped");
    EXPECT_EQ (failed["before"].toString(), "2.1");
    // The stop may come before the first erase or after: the entry says which.
    const bool wroteNothing = failed["written"].toString() == "nothing";
    EXPECT_TRUE (wroteNothing || failed["written"].toString() == "part") << failed["written"].toString();
    EXPECT_EQ (failed["after"].toString(), wroteNothing ? "2.1" : "") << "only a run that wrote nothing keeps its version";
    EXPECT_EQ (failed["text"].toString(), Halvorin::FirmwareUpgrader::stoppedText);
    EXPECT_TRUE (failed["support"].toString().contains ("C=0x")) << failed["support"].toString();
    EXPECT_EQ (failed["log"].toString(), Halvorin::HvnFileLogger::getLogFileLocation().getFullPathName());

    const auto shown = runTool (folder, { "history" }).out;
    EXPECT_TRUE (shown.contains (wroteNothing ? "Zinda II at 1-1: downgrade FW 2.1 -> nothing written from '"
                                              : "Zinda II at 1-1: downgrade FW 2.1 -> FW 2.0 (not installed) from '")) << shown;
    EXPECT_TRUE (shown.contains (": stopped - The run was stopped on request before it could finish (log: ")) << shown;
   #endif

    // --device picks one socket's entries; the doctor says where the record is.
    EXPECT_EQ (historyOf (folder, { "--device", "1-2" })["entries"].size(), 0);
    EXPECT_EQ (historyOf (folder, { "--device", "1-1" })["entries"].size(), entries.size());
    const auto doctor = runTool (folder, { "doctor" }).out;
    EXPECT_TRUE (doctor.contains ("[ok]   Record of runs: " + recordFile.getFullPathName() + ", " + juce::String (entries.size()) + " entries"))
        << doctor;

    // A damaged line is skipped, and the doctor counts it; the entries stay.
    ASSERT_TRUE (recordFile.appendText ("{\"format\": 1, \"run\": \"upg\n", false, false, nullptr));
    const auto damaged = runTool (folder, { "doctor" }).out;
    EXPECT_TRUE (damaged.contains ("[warn] Record of runs: " + recordFile.getFullPathName() + ", " + juce::String (entries.size())
                                   + " entries (at most 4 MB, the oldest dropped), 1 damaged line(s) skipped\n")) << damaged;
    EXPECT_EQ ((int) historyOf (folder)["damagedLines"], 1);
    EXPECT_EQ (historyOf (folder)["entries"].size(), entries.size());
}

// Killed at random moments near the end of its runs, when the entry is
// written, the tool never leaves an unreadable record: at most the line
// being written is lost, and the next run's entry is whole.
TEST (UpdateTool, AKilledRunLeavesTheRecordReadable)
{
   #if JUCE_WINDOWS
    GTEST_SKIP() << "Windows has no signals that one process can send another";
   #else
    ScratchFolder folder;
    const auto recordFile = Halvorin::RunRecord::getDefaultFile();

    // Near its bound, so that some of these writes trim it too.
    {
        Halvorin::RunRecord record;
        ASSERT_TRUE (record.append ({ juce::Time::getCurrentTime(), "upgrade", Halvorin::DeviceID::HWID_ZINDA_II, {}, {},
                                      Halvorin::FirmwareVersion ("2.0"), {}, {}, false, 0, {}, "updated", {}, {}, {} }));
        const auto line = recordFile.loadFileAsString();
        juce::MemoryOutputStream bytes;

        while (bytes.getDataSize() + (size_t) line.length() < (size_t) Halvorin::RunRecord::maxBytes)
            bytes << line;

        ASSERT_TRUE (recordFile.replaceWithData (bytes.getData(), bytes.getDataSize()));
    }

    juce::Random random (36);
    constexpr int kills = 8;

    for (int i = 0; i < kills; ++i)
    {
        ToolProcess tool (folder, { "upgrade", i % 2 == 0 ? "2.1" : "2.0", "--allow-downgrade", "--allow-reinstall", "--yes" });
        ASSERT_TRUE (runMessageLoopUntil ([&tool] { return tool.errorOutputContains ("Waiting for device to restart"); }, 30000));
        juce::Thread::sleep (random.nextInt (400));
        tool.signal (SIGKILL);
        tool.finish();

        const auto contents = Halvorin::RunRecord().read();
        ASSERT_LE (contents.damagedLines, i + 1) << "after kill " << i;
        ASSERT_GT (contents.entries.size(), 1000u) << "after kill " << i;
    }

    ASSERT_EQ (runTool (folder, { "upgrade", "2.1", "--allow-downgrade", "--allow-reinstall", "--yes" }).exitStatus, 0);
    const auto contents = Halvorin::RunRecord().read();
    EXPECT_LE (contents.damagedLines, kills);
    ASSERT_FALSE (contents.entries.empty());
    EXPECT_EQ (contents.entries.back().after.toString(), "2.1");
    EXPECT_EQ (contents.entries.back().result, "updated");
    EXPECT_LE (recordFile.getSize(), Halvorin::RunRecord::maxBytes);
   #endif
}

// Without the server: what the runs kept is offered and installed through
// every check a download gets; a damaged image is refused and removed; and
// "go back" follows the record, with the downgrade's consent.
TEST (UpdateTool, RecoversAndGoesBackWithoutTheServer)
{
    ScratchFolder folder;

    // Nothing kept yet: the tool says so.
    const auto nothing = runTool (folder, { "upgrade", "--offline", "--yes" });
    EXPECT_EQ (nothing.exitStatus, 1);
    EXPECT_EQ (nothing.err, "halvorin-update-demo: No checked firmware image is kept on this computer for your Zinda II: "
                            "an update needs the firmware server\n");
    const auto noEarlier = juce::JSON::parse (runTool (folder, { "rollback", "--yes", "--json" }).out);
    EXPECT_EQ (noEarlier["code"].toString(), "no-earlier-version");
    EXPECT_EQ ((int) noEarlier["exitStatus"], 1);

    ASSERT_EQ (runTool (folder, { "upgrade", "--yes" }).exitStatus, 0);

    // Back to 2.0: a downgrade, so only with its consent; 2.0 was never kept, the server has it.
    const auto unallowed = runTool (folder, { "rollback", "--yes" });
    EXPECT_EQ (unallowed.exitStatus, 5);
    EXPECT_EQ (unallowed.err, "halvorin-update-demo: FW 2.0 is older than the FW 2.1 of your Zinda II: add --allow-downgrade to install it\n");
    const auto asJson = juce::JSON::parse (runTool (folder, { "rollback", "--yes", "--json" }).out);
    EXPECT_EQ (asJson["rollbackTo"].toString(), "2.0");
    EXPECT_EQ (asJson["code"].toString(), "downgrade-not-allowed");
    const auto back = runTool (folder, { "rollback", "--yes", "--allow-downgrade" });
    EXPECT_EQ (back.exitStatus, 0) << back.err;
    EXPECT_TRUE (back.out.startsWith ("Your Zinda II had FW 2.0 before FW 2.1.\n")) << back.out;
    EXPECT_EQ (runTool (folder, { "devices" }).out, "1-1: Zinda II, normal mode, firmware 2.0\n");

    // The server gone: the check says so as before, then what is kept.
    const auto check = juce::JSON::parse (runTool (folder, withServerUnreachable ({ "check", "--json" })).out);
    EXPECT_EQ (check["code"].toString(), "catalogue-failed");
    EXPECT_EQ (check["keptOffer"].toString(), "2.1");
    EXPECT_TRUE (check["message"]["text"].toString().endsWith (
                     "FW 2.1 for your Zinda II is kept on this computer from an earlier update: 'upgrade --offline' installs it without the server."))
        << check["message"]["text"].toString();

    const auto offline = juce::JSON::parse (runTool (folder, { "upgrade", "--offline", "--yes", "--json" }).out);
    EXPECT_EQ (offline["code"].toString(), "updated") << offline["message"]["text"].toString();
    EXPECT_EQ (offline["kept"].size(), 2);
    EXPECT_TRUE ((bool) offline["fromCache"]);
    EXPECT_EQ (offline["firmwareAfter"].toString(), "2.1");
    const auto entries = historyOf (folder)["entries"];
    ASSERT_EQ (entries.size(), 3);
    EXPECT_TRUE ((bool) entries[2]["fromCache"]);
    EXPECT_EQ (entries[2]["run"].toString(), "upgrade");
    EXPECT_EQ (entries[2]["sha256"].toString(), entries[0]["sha256"].toString());
    EXPECT_EQ (runTool (folder, { "upgrade", "--offline", "--yes" }).out,
               "Up to date\nYour Zinda II has FW 2.1, and no newer image is kept on this computer (kept: 2.1, 2.0).\n");

    // Back again, from the kept image this time, the server still gone.
    const auto keptBack = runTool (folder, withServerUnreachable ({ "rollback", "--yes", "--allow-downgrade" }));
    EXPECT_EQ (keptBack.exitStatus, 0) << keptBack.err;
    EXPECT_EQ (runTool (folder, { "devices" }).out, "1-1: Zinda II, normal mode, firmware 2.0\n");

    // A kept image damaged since: refused, removed, and never offered again.
    const auto image21 = Halvorin::ImageCache::getDefaultFolder().getChildFile (entries[0]["sha256"].toString() + ".fw");
    ASSERT_TRUE (image21.existsAsFile());
    const auto facts21 = juce::JSON::parse (image21.withFileExtension ("json").loadFileAsString());
    EXPECT_TRUE (facts21["catalogue"].toString().endsWith ("/?deviceid=16")) << facts21["catalogue"].toString();
    EXPECT_EQ (facts21["source"].toString(), entries[0]["source"].toString());
    juce::MemoryBlock bytes;
    ASSERT_TRUE (image21.loadFileAsData (bytes));
    ASSERT_TRUE (image21.replaceWithData (bytes.getData(), bytes.getSize() / 2));
    const auto damaged = runTool (folder, { "install", "--from-cache", "2.1", "--yes" });
    EXPECT_EQ (damaged.exitStatus, 1);
    EXPECT_EQ (damaged.err, "halvorin-update-demo: No checked image of FW 2.1 is kept for your Zinda II\n");
    EXPECT_FALSE (image21.exists());
    EXPECT_TRUE (takeModuleLog().contains ("does not match its SHA-256 any more: removed"));
    EXPECT_EQ (juce::JSON::parse (runTool (folder, withServerUnreachable ({ "check", "--json" })).out)["keptOffer"].toString(), "2.0");
    EXPECT_EQ (runTool (folder, { "devices" }).out, "1-1: Zinda II, normal mode, firmware 2.0\n");

    // Planted where the images are kept, under its own digest: an image that
    // fails a check of the download's, and one whose facts name another
    // version. Neither is offered or installed, each is removed, and the log says why.
    struct Planted { const char* name; const char* versionInImage; const char* versionNamed; bool badCrc; const char* logged; };

    for (const auto& row : { Planted { "a page's CRC wrong", "2.3", "2.3", true, "has an invalid CRC for page 4: 0x" },
                             Planted { "another version inside", "2.3", "2.4", false, "has an invalid version blob" } })
    {
        const auto image = writeImage (folder, "planted.fw", 16, row.versionInImage, [&row] (juce::MemoryBlock& bytes)
        {
            if (row.badCrc)
                static_cast<char*> (bytes.getData())[32 + 8] ^= 1;
        });
        juce::MemoryBlock plantedBytes;
        ASSERT_TRUE (image.loadFileAsData (plantedBytes));
        const auto digest = juce::SHA256 (plantedBytes).toHexString();
        const auto kept = Halvorin::ImageCache::getDefaultFolder();
        ASSERT_TRUE (image.copyFileTo (kept.getChildFile (digest + ".fw")));
        ASSERT_TRUE (kept.getChildFile (digest + ".json").replaceWithText ("{\"format\": 1, \"hwid\": 16, \"version\": \"" + juce::String (row.versionNamed)
                                                                          + "\", \"source\": \"planted\", \"stored\": \"2027-01-01T00:00:00Z\"}"));
        const auto refused = runTool (folder, { "install", "--from-cache", row.versionNamed, "--yes", "--allow-downgrade" });
        EXPECT_EQ (refused.exitStatus, 1) << row.name;
        EXPECT_EQ (refused.err, "halvorin-update-demo: No checked image of FW " + juce::String (row.versionNamed) + " is kept for your Zinda II\n") << row.name;
        const auto log = takeModuleLog();
        EXPECT_TRUE (log.contains ("is not what its facts say: ") && log.contains (row.logged)) << row.name << ": " << log;
        EXPECT_EQ (runTool (folder, { "devices" }).out, "1-1: Zinda II, normal mode, firmware 2.0\n") << row.name;
        EXPECT_FALSE (kept.getChildFile (digest + ".fw").exists()) << row.name;
        EXPECT_FALSE (kept.getChildFile (digest + ".json").exists()) << row.name;
    }

    // A device its bootloader holds without valid firmware gets what it had before.
    ASSERT_EQ (runTool (folder, { "devices", "--sim", "zinda2:bootloader:none@1-1" }).exitStatus, 0);
    const auto recovered = runTool (folder, withServerUnreachable ({ "upgrade", "--offline", "--yes" }));
    EXPECT_EQ (recovered.exitStatus, 0) << recovered.err;
    EXPECT_EQ (runTool (folder, { "devices" }).out, "1-1: Zinda II, normal mode, firmware 2.0\n");
}

// A click kept from an upload goes into the slot again, on this device or
// another of the model; a slot with none kept is refused before anything is written.
TEST (UpdateTool, RestoresAKeptClick)
{
    ScratchFolder folder;
    const auto audio = folder.getFile ("click.wav");
    ASSERT_TRUE (writeClickSound (audio));
    ASSERT_EQ (runTool (folder, { "devices", "--sim", "zinda2:normal:2.0@1-1,zinda2:normal:2.0@1-2" }).exitStatus, 0);

    const auto none = runTool (folder, { "click", "--restore", "1", "--device", "1-1", "--yes" });
    EXPECT_EQ (none.exitStatus, 1);
    EXPECT_EQ (none.err, "halvorin-update-demo: No click is kept from slot 1 of a Zinda II (see 'clicks')\n");

    ASSERT_EQ (runTool (folder, { "click", "--slot", "1", audio.getFullPathName(), "--normalise", "--device", "1-1", "-y" }).exitStatus, 0);
    const auto slot1 = [&folder] (int device)
    {
        const auto state = juce::JSON::parse (folder.getFile ("devices.json").loadFileAsString());
        juce::MemoryBlock flash;
        flash.fromBase64Encoding (state["devices"][device]["flash"].toString());
        const auto first = (int) Halvorin::CustomAudioClick (Halvorin::CustomAudioClick::CLICK_1).getFirstFirmwarePageNumber();
        return juce::MemoryBlock (static_cast<const char*> (flash.getData()) + first * 1024, 8 * 1024);
    };

    const auto restored = juce::JSON::parse (runTool (folder, { "click", "--restore", "1", "--device", "1-2", "--yes", "--json" }).out);
    EXPECT_EQ (restored["code"].toString(), "click-uploaded") << restored["message"]["text"].toString();
    EXPECT_TRUE (restored["restoredFrom"].toString().endsWith ("zinda2_1-1_slot1.wav")) << restored["restoredFrom"].toString();
    EXPECT_TRUE (slot1 (0) == slot1 (1));
    EXPECT_TRUE (runTool (folder, { "clicks" }).out.contains ("Zinda II at 1-1, slot 1: '"));
    EXPECT_EQ (runTool (folder, { "click", "--restore", "1", "a.wav" }).exitStatus, 2);
}

// A version the record names only as what the device had before a run (the
// run that installed it was recorded as failed at its final restart, or its
// entry was trimmed out of the record) stays kept: it is the way back.
TEST (UpdateTool, AVersionNamedOnlyAsTheOneBeforeStaysKept)
{
    const auto recordFile = Halvorin::RunRecord::getDefaultFile();

    // Each line of the record, changed as `change` says (false: left out).
    const auto rewriteRecord = [&recordFile] (const std::function<bool (juce::DynamicObject&)>& change)
    {
        juce::StringArray kept;

        for (const auto& line : juce::StringArray::fromLines (recordFile.loadFileAsString()))
        {
            auto entry = juce::JSON::parse (line);

            if (auto* object = entry.getDynamicObject(); object != nullptr && change (*object))
                kept.add (juce::JSON::toString (entry, true));
        }

        return recordFile.replaceWithText (kept.joinIntoString ("\n") + "\n");
    };

    const auto keptVersions = []
    {
        juce::StringArray versions;

        for (const auto& kept : Halvorin::ImageCache().list (Halvorin::DeviceID::HWID_ZINDA_II))
            versions.add (kept.version.toString());

        return versions.joinIntoString (", ");
    };

    for (const bool trimmed : { false, true })
    {
        const auto name = trimmed ? "its entry trimmed out" : "its run failed at the final restart";
        ScratchFolder folder;
        recordFile.deleteFile();
        Halvorin::ImageCache::getDefaultFolder().deleteRecursively();
        ASSERT_EQ (runTool (folder, { "devices", "--sim", "zinda2:normal:2.1" }).exitStatus, 0) << name;

        // FW 2.0 is installed, and its image kept.
        ASSERT_EQ (runTool (folder, { "upgrade", "2.0", "--allow-downgrade", "--yes" }).exitStatus, 0) << name;

        if (! trimmed)
            ASSERT_TRUE (rewriteRecord ([] (juce::DynamicObject& entry)
            {
                entry.setProperty ("result", "update-failed");
                entry.setProperty ("text", "Update was successful, but failed to reconnect to the device after restarting");
                entry.removeProperty ("after");
                return true;
            })) << name;

        // From it to FW 2.1 (its run names 2.0 as the one before).
        ASSERT_EQ (runTool (folder, { "upgrade", "--yes" }).exitStatus, 0) << name;

        if (trimmed)
        {
            ASSERT_TRUE (rewriteRecord ([] (juce::DynamicObject& entry) { return entry.getProperty ("before").toString() != "2.1"; })) << name;
            ASSERT_EQ (historyOf (folder)["entries"].size(), 1) << name;
            ASSERT_EQ (runTool (folder, { "upgrade", "2.2-beta", "--beta", "--yes" }).exitStatus, 0) << name;
            EXPECT_EQ (keptVersions(), "2.2-beta, 2.1, 2.0") << name;
            continue;
        }

        EXPECT_EQ (keptVersions(), "2.1, 2.0") << name;

        // The way back, without the server.
        const auto back = runTool (folder, withServerUnreachable ({ "rollback", "--yes", "--allow-downgrade" }));
        EXPECT_EQ (back.exitStatus, 0) << name << ": " << back.err;
        EXPECT_EQ (runTool (folder, { "devices" }).out, "1-1: Zinda II, normal mode, firmware 2.0\n") << name;
    }
}
