// What the program costs beside the wire: an upgrade's work per USB transfer,
// the validation of an image, catalogue parsing, and the update check, all on
// the device simulator and the loopback firmware server.

#include <benchmark/benchmark.h>

#include <FirmwareImageBuilder.h>
#include <SimulatedBus.h>
#include <SimulatedFirmwareServer.h>
#include <SimulatedMidiPortLayer.h>
#include <halvorin_upgrade/halvorin_upgrade_internal.h>
#include <MainComponent.h>

#include <csignal>
#include <thread>

#include <WindowManagerAtoms.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Halvorin;
using Simulation::SimulatedBus;
using Simulation::SimulatedDevice;
using Simulation::SimulatedFirmwareServer;

namespace
{
    // Pages 4 to 127 make 127 - 4 + 1 = 124. Their words are computed from the page and word
    // numbers, so the page contents are the same on each call and timings can be compared.
    juce::MemoryBlock image124Pages()
    {
        std::vector<FirmwareImageBuilder::Page> pages;

        for (juce::uint32 number = 4; number <= 127; ++number)
        {
            FirmwareImageBuilder::Page page { number, number < 48, {} };

            // The unsigned sums wrap modulo 2^32. Word 0 of page 4 is 4 * 0x01000193 = 0x0400064C,
            // and each further word adds 0x9E3779B9.
            for (size_t i = 0; i < page.words.size(); ++i)
                page.words[i] = number * 0x01000193u + (juce::uint32) i * 0x9E3779B9u;

            pages.push_back (page);
        }

        return FirmwareImageBuilder::build (16, FirmwareVersion (juce::String ("2.1")).getVersionBlob(), { 1, 2, 3, 4 }, pages);
    }

    // Runs the message loop in turns of about 1 ms until the condition holds or the time is up. It
    // does not tell which of the two ended it, and a condition that already holds costs no turn.
    // Call it on the message thread.
    void runMessageLoopUntil (std::function<bool()> condition, int timeoutMs = 60000)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        while (! condition() && juce::Time::getMillisecondCounter() < end)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    }

    /** Notes when the run enters each phase. */
    struct PhaseClock : RunProgress
    {
        void setTitle (const juce::String&) override {}
        void runStarted() override {}
        void runEnded() override {}
        void setProgress (double) override {}
        void setPhase (const Halvorin::RunPhase&) override {}

        // Each status text is kept with its time in the order of arrival; secondsBetween() finds
        // the phases afterwards by how their texts begin.
        void setStatusMessage (const juce::String& message) override
        {
            const std::lock_guard<std::mutex> guard (lock);
            phases.push_back ({ message, juce::Time::getHighResolutionTicks() });
        }

        // The first text that starts with each prefix counts, so a status repeated later moves
        // neither end. A tick of 0 stands for not seen yet, so both prefixes have to match
        // something the run reported.
        double secondsBetween (const juce::String& fromStart, const juce::String& toStart)
        {
            const std::lock_guard<std::mutex> guard (lock);
            juce::int64 from = 0, to = 0;

            for (const auto& [name, ticks] : phases)
            {
                if (name.startsWith (fromStart) && from == 0) from = ticks;
                if (name.startsWith (toStart) && to == 0) to = ticks;
            }

            return juce::Time::highResolutionTicksToSeconds (to - from);
        }

        std::mutex lock;
        std::vector<std::pair<juce::String, juce::int64>> phases;
    };

    /** Verification and programming of the 124-page image on a device in
        its bootloader: seconds, and the number of bulk transfers. */
    std::pair<double, int> upgradeOnce (int latencyMs)
    {
        // The bus is one object shared by the benchmarks of this process, so it is reset before
        // this one sets its latency and adds its device.
        auto& bus = SimulatedBus::get();
        bus.reset();
        bus.setTransferLatencyMs (latencyMs);
        SimulatedFirmwareServer server;
        server.publish (16, "2.1", image124Pages());
        auto& device = bus.addDevice (16, 0x0100, SimulatedDevice::Mode::bootloader);
        // The restart comes after the span that is measured; a short one just lets the run end
        // sooner.
        device.restartDelayMs = 1;

        // The clock and the flag are declared before the worker, which keeps references to them,
        // so that they are destroyed after it.
        PhaseClock clock;
        bool done = false;
        FirmwareUpgrader worker ([&done] (bool, const juce::String&) { done = true; }, nullptr,
                                 new MIDISysExComm (std::make_unique<Simulation::SimulatedMidiPortLayer>()), server.getRootAddress(), &clock);

        // No device gives 0 seconds and 0 transfers; the caller's jmax (1, transfers) then keeps
        // the division defined.
        if (! worker.checkIfDeviceConnected (false))
            return { 0.0, 0 };

        juce::StringArray list;
        worker.getFirmwareList (list);
        worker.setFirmwareTargetVersion (list[0]);
        // Counted from here, so that the transfers of the look for the device above are left out.
        const auto transfersBefore = device.transferCount;
        worker.launchRun();
        runMessageLoopUntil ([&] { return done; });

        // Both prefixes are beginnings of the engine's status texts: if the wording changes there,
        // it has to change here too, or the span is lost.
        const auto seconds = clock.secondsBetween ("Verifying firmware", "Waiting for device to restart");
        std::lock_guard<std::mutex> guard (bus.getLock());
        return { seconds, device.transferCount - transfersBefore - 2 }; // without the restart command
    }
}

// The argument is the latency of one transfer in milliseconds. The time reported is the span
// upgradeOnce() measured, so building the image and setting up the server and the device do not
// count.
static void WholeUpgrade124Pages (benchmark::State& state)
{
    const int latencyMs = (int) state.range (0);
    double seconds = 0;
    int transfers = 0;

    for (auto _ : state)
    {
        std::tie (seconds, transfers) = upgradeOnce (latencyMs);
        state.SetIterationTime (seconds);
    }

    // Both counters describe the last iteration, not a mean. A span of 0.5 s with 1000 transfers
    // would show 500 us for each.
    state.counters["transfers"] = transfers;
    state.counters["us_per_transfer"] = seconds * 1e6 / juce::jmax (1, transfers);
}
// Three iterations are fixed, since each is a whole upgrade and the library would otherwise choose
// the number itself.
BENCHMARK (WholeUpgrade124Pages)->Arg (0)->Arg (1)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (3);

static void LogLine (benchmark::State& state)
{
    auto* logger = HvnFileLogger::getInstance();

    for (auto _ : state)
        logger->writeLog ("N8Halvorin16FirmwareUpgraderE", "-> Programming page 17 (encrypted) with CRC 0x1234abcd", false);
}
BENCHMARK (LogLine)->Unit (benchmark::kMicrosecond);

// The expected digest is computed from the image itself, so what is timed is the check of an image
// whose digest matches. The digest is made before the loop and adds nothing to the time.
static void ValidateImage124Pages (benchmark::State& state)
{
    const auto image = image124Pages();
    FirmwareDownloader::FirmwareVersionWithSHA entry;
    entry.version = FirmwareVersion (juce::String ("2.1"));
    entry.sha256 = FirmwareImageBuilder::sha256 (image);

    for (auto _ : state)
        benchmark::DoNotOptimize (FirmwareDownloader::checkImage (image, entry, DeviceID::HWID_ZINDA_II, "image").result);

    // Total bytes over all iterations, from which the library reports a throughput that can be set
    // beside that of Sha256sumOfTheSameFile.
    state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) image.getSize());
}
BENCHMARK (ValidateImage124Pages)->Unit (benchmark::kMicrosecond);

// A yardstick for ValidateImage124Pages: the system's tool hashes the same bytes, with the start
// of a process included in each iteration.
static void Sha256sumOfTheSameFile (benchmark::State& state)
{
    const auto image = image124Pages();
    juce::TemporaryFile file (".fw");
    file.getFile().replaceWithData (image.getData(), image.getSize());

    for (auto _ : state)
    {
        juce::ChildProcess process;
        process.start (juce::StringArray { "sha256sum", file.getFile().getFullPathName() });
        // Reading until the output ends makes the iteration last until the tool has written its
        // digest.
        benchmark::DoNotOptimize (process.readAllProcessOutput());
    }

    state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) image.getSize());
}
BENCHMARK (Sha256sumOfTheSameFile)->Unit (benchmark::kMicrosecond);

static void ParseCatalogue (benchmark::State& state)
{
    juce::StringArray entries;
    const juce::String digest ("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

    // Entry 0 is version 1.0, entry 250 is 3.50 and entry 9999 is 100.99, so no version occurs
    // twice. All share one digest of 64 hex digits.
    for (int i = 0; i < state.range (0); ++i)
        entries.add (juce::String (i / 100 + 1) + "." + juce::String (i % 100) + ":" + digest);

    const auto text = entries.joinIntoString (";");

    for (auto _ : state)
    {
        FirmwareDownloader::FirmwareList list;
        benchmark::DoNotOptimize (list.initFromStr (text));
    }

    // Gives the library the size of this run, so that Complexity() can fit a growth curve over the
    // 1, 100 and 10000 entries.
    state.SetComplexityN (state.range (0));
}
BENCHMARK (ParseCatalogue)->Arg (1)->Arg (100)->Arg (10000)->Unit (benchmark::kMicrosecond)->Complexity();

namespace
{
    /** The user's record of runs with this many entries (usual ones, of an
        upgrade each), or none. */
    RunRecord::Entry usualEntry()
    {
        RunRecord::Entry entry;
        entry.time = juce::Time::getCurrentTime();
        entry.run = "upgrade";
        entry.model = DeviceID::HWID_ZINDA_II;
        entry.socket = UsbPortPath::fromText ("1-2");
        entry.before = FirmwareVersion (juce::String ("2.0"));
        entry.after = FirmwareVersion (juce::String ("2.1"));
        // Two characters 32 times make 64, the length of a SHA-256 digest in hex.
        entry.sha256 = juce::String::repeatedString ("ab", 32);
        entry.source = "https://firmware.halvorin.com/firmware-zinda2-2.1.fw";
        entry.result = "updated";
        return entry;
    }

    // Replaces the default record file. The old one is deleted even when 0 entries are asked for,
    // so a benchmark does not inherit the record of the one before it.
    void fillRecord (int entries)
    {
        const auto file = RunRecord::getDefaultFile();
        file.deleteFile();

        if (entries == 0)
            return;

        // The entry is turned into text once and the line repeated, which keeps the setup short
        // for 10000 entries.
        const auto line = JsonText::write (usualEntry().toVar()) + "\n";
        juce::MemoryOutputStream bytes;

        for (int i = 0; i < entries; ++i)
            bytes << line;

        file.getParentDirectory().createDirectory();
        file.replaceWithData (bytes.getData(), bytes.getDataSize());
    }
}

// Reading the whole record (what `history`, a rollback and the offer
// without the server do), and adding an entry at the end of a run.
static void RecordRead (benchmark::State& state)
{
    fillRecord ((int) state.range (0));

    // A new RunRecord is made and read in each iteration, and the entry count goes to
    // DoNotOptimize so that the compiler cannot drop the work.
    for (auto _ : state)
        benchmark::DoNotOptimize (RunRecord().read().entries.size());

    state.counters["bytes"] = (double) RunRecord::getDefaultFile().getSize();
}
BENCHMARK (RecordRead)->Arg (100)->Arg (10000)->Unit (benchmark::kMillisecond);

// The argument is the number of entries there before the first append; comparing 0 with 10000
// shows whether the cost depends on the record's length.
static void RecordAppend (benchmark::State& state)
{
    fillRecord ((int) state.range (0));
    RunRecord record;
    const auto entry = usualEntry();

    for (auto _ : state)
        benchmark::DoNotOptimize (record.append (entry));
}
// The count is fixed because the appends go to the same file: left to the library, it could take
// the record far from the size the argument names.
BENCHMARK (RecordAppend)->Arg (0)->Arg (10000)->Unit (benchmark::kMicrosecond)->Iterations (200);

// The argument is the length of the run record, so that the two results show what a long record
// adds to a check.
static void UpdateCheck (benchmark::State& state)
{
    fillRecord ((int) state.range (0));

    auto& bus = SimulatedBus::get();
    bus.reset();
    SimulatedFirmwareServer server;
    server.publish (16, "2.1");
    bus.addDevice (16, 0x0100, SimulatedDevice::Mode::normal);
    Upgrader upgrader ({}, {}, new MIDISysExComm (std::make_unique<Simulation::SimulatedMidiPortLayer>()), server.getRootAddress(),
                       nullptr);
    // The condition never holds, so this simply runs the message loop for 50 ms and lets what the
    // new upgrader queued be handled before the timing.
    runMessageLoopUntil ([] { return false; }, 50);

    for (auto _ : state)
    {
        juce::StringArray list;
        const auto info = upgrader.getConnectedDeviceInfo();
        // The server is asked only when the device gave a valid ID, since && stops there
        // otherwise.
        benchmark::DoNotOptimize (info.deviceID.isValid() && upgrader.getFWListOfConnectedDevice (list, false, false));
    }
}
BENCHMARK (UpdateCheck)->Arg (0)->Arg (10000)->Unit (benchmark::kMillisecond)->Iterations (10);

// The first check of a program (the tool's `check`): the same on a link just
// made, whose input is opened for the first time.
static void UpdateCheckOnANewLink (benchmark::State& state)
{
    auto& bus = SimulatedBus::get();
    bus.reset();
    SimulatedFirmwareServer server;
    server.publish (16, "2.1");
    bus.addDevice (16, 0x0100, SimulatedDevice::Mode::normal);

    for (auto _ : state)
    {
        // Making the upgrader is setup and stays out of the time; the first question put to its
        // new link is what counts.
        state.PauseTiming();
        auto upgrader = std::make_unique<Upgrader> (Upgrader::CompletionCallback(), Upgrader::CompletionCallback(),
                                                    new MIDISysExComm (std::make_unique<Simulation::SimulatedMidiPortLayer>()),
                                                    server.getRootAddress(), nullptr);
        state.ResumeTiming();
        juce::StringArray list;
        const auto info = upgrader->getConnectedDeviceInfo();
        benchmark::DoNotOptimize (info.deviceID.isValid() && upgrader->getFWListOfConnectedDevice (list, false, false));
        state.PauseTiming();
        // Destroyed by hand while the clock is paused. Left to the end of the scope, the
        // destruction would run with the clock going.
        upgrader.reset();
        state.ResumeTiming();
    }
}
BENCHMARK (UpdateCheckOnANewLink)->Unit (benchmark::kMillisecond)->Iterations (10);

namespace
{
    /** When the run enters each phase, and when it ends. */
    struct PhaseTimes : RunProgress
    {
        void setTitle (const juce::String&) override {}
        void runStarted() override {}
        void runEnded() override {}
        void setProgress (double) override {}
        void setStatusMessage (const juce::String&) override {}

        // try_emplace keeps the time a phase was first entered, should the run report it again.
        void setPhase (const Halvorin::RunPhase& phase) override
        {
            const std::lock_guard<std::mutex> guard (lock);
            entered.try_emplace (phase.getId(), juce::Time::getMillisecondCounterHiRes());
        }

        // Milliseconds from the first entry into one phase to the first entry into the other:
        // 100.0 and 350.0 give 250.0. The answer is -1 when the run did not report both.
        double msFrom (RunPhase::Id from, RunPhase::Id to)
        {
            const std::lock_guard<std::mutex> guard (lock);
            return entered.count (from) != 0 && entered.count (to) != 0 ? entered[to] - entered[from] : -1.0;
        }

        std::mutex lock;
        std::map<RunPhase::Id, double> entered;
    };
}

// A run's restarts, with a device that leaves and comes back within 1 ms:
// the restart into the bootloader (to the first page checked), the restart
// back into the firmware (to the version asked for), and the version's
// confirmation over MIDI (to the run's end). What remains is the engine's
// own waits between its looks for the device.
static void RunRestartsAndConfirmation (benchmark::State& state)
{
    double intoBootloaderMs = 0, backToFirmwareMs = 0, confirmationMs = 0;

    for (auto _ : state)
    {
        auto& bus = SimulatedBus::get();
        bus.reset();
        SimulatedFirmwareServer server;
        server.publish (16, "2.1", image124Pages());
        // Added in normal mode, unlike the device of upgradeOnce(), so that the run has to restart
        // it into the bootloader first.
        auto& device = bus.addDevice (16, 0x0100, SimulatedDevice::Mode::normal);
        device.restartDelayMs = 1;
        device.bootloaderEntryDelayMs = 1;

        PhaseTimes phases;
        double endedAt = 0;
        bool done = false;
        // The end is noted inside the callback, before the flag is set, so the turns of the
        // waiting loop do not lengthen the confirmation.
        FirmwareUpgrader worker ([&] (bool, const juce::String&) { endedAt = juce::Time::getMillisecondCounterHiRes(); done = true; },
                                 nullptr, new MIDISysExComm (std::make_unique<Simulation::SimulatedMidiPortLayer>()),
                                 server.getRootAddress(), &phases);

        if (! worker.checkIfDeviceConnected (false))
        {
            state.SkipWithError ("no device");
            return;
        }

        juce::StringArray list;
        worker.getFirmwareList (list);
        worker.setFirmwareTargetVersion (list[0]);
        worker.launchRun();
        runMessageLoopUntil ([&] { return done; });

        using Id = RunPhase::Id;
        // Three separate spans are taken; the time between them, in which the image is checked and
        // the pages are written, belongs to none and is left out of the sum.
        intoBootloaderMs = phases.msFrom (Id::restartingIntoUpdateMode, Id::checkingImage);
        backToFirmwareMs = phases.msFrom (Id::restartingWithNewFirmware, Id::checkingWritten);
        {
            // The map is read directly here, so the lock is taken here. msFrom() locks the same
            // mutex, which is not recursive, and must therefore not be called inside this block.
            const std::lock_guard<std::mutex> guard (phases.lock);
            confirmationMs = endedAt - phases.entered[Id::checkingWritten];
        }
        state.SetIterationTime ((intoBootloaderMs + backToFirmwareMs + confirmationMs) / 1000.0);
    }

    state.counters["into_bootloader_ms"] = intoBootloaderMs;
    state.counters["back_to_firmware_ms"] = backToFirmwareMs;
    state.counters["confirmation_ms"] = confirmationMs;
}
BENCHMARK (RunRestartsAndConfirmation)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (3);

// The look of `upgrade --all` (and `devices`) at three Zinda IIs, each
// asked on its own socket.
static void LookAtEveryDevice (benchmark::State& state)
{
    auto& bus = SimulatedBus::get();
    bus.reset();
    SimulatedFirmwareServer server;
    server.publish (16, "2.1");

    for (int i = 0; i < 3; ++i)
        bus.addDevice (16, 0x0100, SimulatedDevice::Mode::normal);

    Upgrader upgrader ({}, {}, new MIDISysExComm (std::make_unique<Simulation::SimulatedMidiPortLayer>()), server.getRootAddress(),
                       nullptr);
    runMessageLoopUntil ([] { return false; }, 50);
    size_t found = 0;

    // The number found is reported as a counter, which shows whether the time stands for a look
    // that saw all three.
    for (auto _ : state)
        found = upgrader.findAllDevices().size();

    state.counters["devices"] = (double) found;
}
BENCHMARK (LookAtEveryDevice)->Unit (benchmark::kMillisecond)->Iterations (10);

// The window's check, pressed as a person presses it, to the box it ends in:
// the longest time the message thread was held by one piece of work
// meanwhile (each turn of the loop below lasts about 1 ms unless something
// it runs holds the thread), and the time to the box. The window follows the
// devices as it ships, so a device's arrival look takes place as well.
static void CheckInTheWindow (benchmark::State& state)
{
    // These values are the benchmark's arguments, and ArgName spells them out, so the enum, the
    // Arg list and that label have to stay in step.
    enum { silentCadentor, slowServer, normal };
    const auto which = state.range (0);
    auto& bus = SimulatedBus::get();
    bus.reset();
    SimulatedFirmwareServer server;
    // Both models get a version, because the case decides which of the two devices is attached.
    server.publish (1, "2.1");
    server.publish (16, "2.1");

    if (which == silentCadentor)
        bus.addDevice (1, 0x0100, SimulatedDevice::Mode::normal).midiReplyFault = SimulatedDevice::MidiReplyFault::noReply;
    else
        bus.addDevice (16, 0x0100, SimulatedDevice::Mode::normal);

    if (which == slowServer)
        server.setAnswerDelayMs (5000);

    juce::DocumentWindow window ("Benchmark", juce::Colours::darkgrey, 0);
    auto* main = new MainComponent (new MIDISysExComm (std::make_unique<Simulation::SimulatedMidiPortLayer>()), server.getRootAddress());
    // The window owns the component from here on; main is just a pointer to it and must not be
    // deleted.
    window.setContentOwned (main, true);
    window.setVisible (true);
    // Lets the window settle for 300 ms before the press, with a condition that never holds.
    runMessageLoopUntil ([] { return false; }, 300);

    const auto modalBox = [] { return juce::ModalComponentManager::getInstance()->getNumModalComponents() > 0; };
    double longestMs = 0, checkMs = 0;

    for (auto _ : state)
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();

        // The button is found by its text among the direct children. If the text changes, nothing
        // is pressed and the loop below runs its full 30 s. triggerClick() only posts the click,
        // so its handling falls into the measured turns.
        for (auto* child : main->getChildren())
            if (auto* button = dynamic_cast<juce::TextButton*> (child); button != nullptr && button->getButtonText() == "Check for updates...")
                button->triggerClick();

        while (! modalBox() && juce::Time::getMillisecondCounterHiRes() - start < 30000)
        {
            const auto before = juce::Time::getMillisecondCounterHiRes();
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
            // The 1 ms a turn lasts anyway is taken off: a turn of 41 ms counts as 40 ms of
            // blocking. Starting from 0, the maximum ignores turns that end early.
            longestMs = std::max (longestMs, juce::Time::getMillisecondCounterHiRes() - before - 1.0);
        }

        checkMs = juce::Time::getMillisecondCounterHiRes() - start;
        state.SetIterationTime (checkMs / 1000.0);

        // Dismisses the box as its user would; the message loop has to run before it is gone,
        // which the next wait allows up to 2 s.
        if (auto* box = juce::Component::getCurrentlyModalComponent())
            box->exitModalState (0);

        runMessageLoopUntil ([&] { return ! modalBox(); }, 2000);
    }

    state.counters["longest_block_ms"] = longestMs;
    state.counters["check_ms"] = checkMs;
    // Deletes the main component while the server it talks to still exists; main is not valid
    // after this.
    window.clearContentComponent();
}
BENCHMARK (CheckInTheWindow)->ArgName ("silentCadentor0_slowServer1_normal2")->Arg (0)->Arg (1)->Arg (2)
    ->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (1);

// The "Versions" window opened while the server takes 5 s to answer, and the
// "History" window opened on a record at its trimmed bound (3 MB): the
// longest time the message thread was held meanwhile, from the press to the
// view showing what it read (as CheckInTheWindow measures it).
static void ViewsInTheWindow (benchmark::State& state)
{
    enum { versionsSlowServer, historyFullRecord };
    const auto which = state.range (0);
    auto& bus = SimulatedBus::get();
    bus.reset();
    SimulatedFirmwareServer server;
    server.publish (16, "2.1");
    bus.addDevice (16, 0x0100, SimulatedDevice::Mode::normal);

    if (which == versionsSlowServer)
        server.setAnswerDelayMs (5000);

    if (which == historyFullRecord)
    {
        // The record is in place before the main component is made, so whatever reads it finds the
        // full one.
        const auto line = usualEntry().toLine();
        juce::MemoryOutputStream record;

        // Whole lines are added while the next still fits. With lines of 300 bytes and a bound of
        // 1000, three would go in (900), as a fourth would make 1200.
        while ((juce::int64) (record.getDataSize() + line.getNumBytesAsUTF8()) <= RunRecord::trimmedBytes)
            record << line;

        const auto file = RunRecord::getDefaultFile();
        file.getParentDirectory().createDirectory();
        file.replaceWithData (record.getData(), record.getDataSize());
    }

    juce::DocumentWindow window ("Benchmark", juce::Colours::darkgrey, 0);
    auto* main = new MainComponent (new MIDISysExComm (std::make_unique<Simulation::SimulatedMidiPortLayer>()), server.getRootAddress());
    window.setContentOwned (main, true);
    window.setVisible (true);
    runMessageLoopUntil ([] { return false; }, 300);
    double longestMs = 0, shownMs = 0;

    for (auto _ : state)
    {
        // Taken before the view is asked for, so the time shown includes building the window.
        const auto start = juce::Time::getMillisecondCounterHiRes();
        auto& views = main->getViews();
        which == versionsSlowServer ? views.showVersions() : views.showHistory();
        // The window is made inside the show call, so it can be fetched at once. It owns the
        // content, which stays valid while the window is open.
        auto* content = which == versionsSlowServer ? views.getVersionsWindow()->getContentComponent()
                                                    : views.getHistoryWindow()->getContentComponent();
        // Content that is not a VersionsView is taken for a HistoryView, the other kind opened
        // above.
        const auto loading = [content]
        {
            if (auto* versions = dynamic_cast<VersionsView*> (content))
                return versions->isLoading();

            return dynamic_cast<HistoryView*> (content)->isLoading();
        };

        while (loading() && juce::Time::getMillisecondCounterHiRes() - start < 30000)
        {
            const auto before = juce::Time::getMillisecondCounterHiRes();
            juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
            longestMs = std::max (longestMs, juce::Time::getMillisecondCounterHiRes() - before - 1.0);
        }

        // The text laid out and painted once.
        const auto before = juce::Time::getMillisecondCounterHiRes();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
        longestMs = std::max (longestMs, juce::Time::getMillisecondCounterHiRes() - before - 1.0);
        shownMs = juce::Time::getMillisecondCounterHiRes() - start;
        state.SetIterationTime (shownMs / 1000.0);
    }

    state.counters["longest_block_ms"] = longestMs;
    state.counters["shown_ms"] = shownMs;
    window.clearContentComponent();
}
// One iteration per case: WindowViews just raises a window that is already open, so a second pass
// would load nothing.
BENCHMARK (ViewsInTheWindow)->ArgName ("versionsSlowServer0_historyFullRecord1")->Arg (0)->Arg (1)
    ->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (1);

// The program from its start to a visible window, and its resident memory
// once idle (under the X server of DISPLAY; skipped without one).
static void AppLaunchToVisibleWindow (benchmark::State& state)
{
    if (getenv ("DISPLAY") == nullptr)
    {
        state.SkipWithError ("no DISPLAY");
        return;
    }

    double residentMegabytes = 0;

    for (auto _ : state)
    {
        const auto start = juce::Time::getHighResolutionTicks();
        juce::ChildProcess app;
        // With stream flags of 0 the program's output is not collected, so nothing has to read it
        // while the program runs.
        app.start (juce::StringArray { HALVORIN_APP_PATH }, 0);
        // Polled every few milliseconds (xdotool's own --sync waits half a
        // second between looks).
        int pid = 0;

        for (int attempt = 0; attempt < 2000 && pid == 0; ++attempt)
        {
            juce::ChildProcess search;
            search.start (juce::StringArray { "xdotool", "search", "--onlyvisible", "--name", "^Halvorin Firmware Update$",
                                              "getwindowpid" });
            // No match leaves the output empty, which reads as 0 and keeps the loop looking. The
            // time of these searches is part of the result.
            pid = search.readAllProcessOutput().trim().getIntValue();

            if (pid == 0)
                juce::Thread::sleep (5);
        }

        // Set before the pauses below, which therefore do not count as launch time.
        state.SetIterationTime (juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - start));

        juce::Thread::sleep (1000); // idle
        const auto status = juce::File ("/proc/" + juce::String (pid) + "/status").loadFileAsString();
        // The field is in kB and getIntValue() stops at the unit: "51200 kB" gives 51200 / 1024 =
        // 50.
        residentMegabytes = status.fromFirstOccurrenceOf ("VmRSS:", false, false).trim().getIntValue() / 1024.0;
        app.kill();
        // Gives the killed program's window time to go, or the next search could find the old one
        // and end too early.
        juce::Thread::sleep (300);
    }

    state.counters["resident_MB"] = residentMegabytes;
}
BENCHMARK (AppLaunchToVisibleWindow)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (5);

// The command-line tool's `devices` from start to exit, and its peak resident
// memory: the demo build with its simulated device (and its loopback server
// and state file), and the shipping build, which finds no device here.
static void CommandLineDevices (benchmark::State& state, const char* tool, bool simulated, int recordEntries)
{
    fillRecord (recordEntries);
    // One name serves the whole benchmark, so the simulated runs share a state file, which is
    // deleted at the end.
    const auto stateFile = juce::File::createTempFile (".json");
    double peakMegabytes = 0;

    for (auto _ : state)
    {
        const auto start = juce::Time::getHighResolutionTicks();
        // Started with fork and exec instead of juce::ChildProcess, because wait4() then gives the
        // resource use of this one child.
        const pid_t pid = fork();

        if (pid == 0)
        {
            // The tool's output is discarded so that it does not mix with the benchmark's report.
            const int quiet = open ("/dev/null", O_WRONLY);
            dup2 (quiet, 1);
            dup2 (quiet, 2);
            const auto statePath = stateFile.getFullPathName().toStdString();

            if (simulated)
                execl (tool, tool, "devices", "--sim-state", statePath.c_str(), (char*) nullptr);
            else
                execl (tool, tool, "devices", (char*) nullptr);

            // Reached only if execl() failed. _exit() skips the exit handlers copied from the
            // parent, and the status 127 is reported below as unexpected.
            _exit (127);
        }

        int status = 0;
        rusage usage {};
        wait4 (pid, &status, 0, &usage);
        state.SetIterationTime (juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - start));
        // Linux gives the peak in kB, so 20480 becomes 20 MB.
        peakMegabytes = usage.ru_maxrss / 1024.0;

        // The simulated device makes the tool end with 0, while the shipping build finds none and
        // ends with 1; another status or a signal marks the result as an error.
        if (! WIFEXITED (status) || WEXITSTATUS (status) != (simulated ? 0 : 1))
            state.SkipWithError ("unexpected exit status");
    }

    stateFile.deleteFile();
    state.counters["peak_resident_MB"] = peakMegabytes;
}
// Each build runs with an empty record and with 10000 entries, so the difference within a pair is
// what the record's length costs.
BENCHMARK_CAPTURE (CommandLineDevices, demo_simulated_device, HALVORIN_UPDATE_DEMO_PATH, true, 0)
    ->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (10);
BENCHMARK_CAPTURE (CommandLineDevices, demo_simulated_device_record_10000, HALVORIN_UPDATE_DEMO_PATH, true, 10000)
    ->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (10);
BENCHMARK_CAPTURE (CommandLineDevices, shipping_no_device, HALVORIN_UPDATE_PATH, false, 0)
    ->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (10);
BENCHMARK_CAPTURE (CommandLineDevices, shipping_no_device_record_10000, HALVORIN_UPDATE_PATH, false, 10000)
    ->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (10);


int main (int argc, char** argv)
{
    // As the program does: a fetch cancelled by a check leaves the slow
    // server writing to a closed connection.
    std::signal (SIGPIPE, SIG_IGN);
    auto* atomKeeper = HalvorinTest::internWindowManagerAtoms();

    // A private home: the module log goes there, not into the user's.
    char folderTemplate[] = "/tmp/halvorin-bench-home-XXXXXX";
    // mkdtemp() writes the final name into the array, which is why it is not a pointer to a
    // literal. HOME is set before JUCE starts and before a benchmark asks for a file; if no folder
    // can be made, it stays as it was.
    if (const char* home = mkdtemp (folderTemplate))
        setenv ("HOME", home, 1);

    // Makes this the message thread, on which the benchmarks run their message loops, and keeps
    // JUCE alive until main returns.
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Lets go of the last benchmark's device while JUCE is still running.
    SimulatedBus::get().reset();

    // The connection was held through all benchmarks; it is null when no display could be opened,
    // and is then not closed.
    if (atomKeeper != nullptr)
        XCloseDisplay (atomKeeper);

    return 0;
}
