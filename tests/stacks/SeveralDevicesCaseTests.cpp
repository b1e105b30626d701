// Several devices, told apart by their USB sockets, over the simulated stacks
// and (built again) over the real libusb and the real ALSA stack under
// umockdev, where a socket is read from sysfs: in the bootloader through
// libusb, in normal mode from the sound card's place below the USB device.

#include "SeveralDevicesCase.h"

#include <thread>

using namespace HalvorinTest;
using Halvorin::UsbPortPath;

// Two Zinda IIs answer on ports of one name; only their sockets tell them
// apart. Listed, each is asked at its own socket, those in their bootloader
// first.
TEST_F (SeveralDevices, EachIsFoundAndAskedAtItsSocket)
{
    plugIn (1, fw20, Mode::bootloader, "1-4.1");
    plugIn (16, fw20, Mode::normal, "1-2");
    auto& moving = plugIn (16, fw21, Mode::normal, "1-3");
    busArranged();
    auto upgrader = makeUpgrader (&progress);

    EXPECT_EQ (describe (upgrader->findAllDevices()), "1-4.1 Cadentor bootloader 2.0, 1-2 Zinda II normal 2.0, 1-3 Zinda II normal 2.1");

    // One socket: only that device counts, none beside it.
    upgrader->restrictToDevice (UsbPortPath::fromText ("1-3"));
    auto info = upgrader->getConnectedDeviceInfo();
    EXPECT_EQ (info.firmwareVersion.toString(), "2.1");
    EXPECT_EQ (info.portPath.toString(), "1-3");
    EXPECT_FALSE (info.multipleDevicesConnected);
    upgrader->restrictToDevice (UsbPortPath::fromText ("1-4.1"));
    EXPECT_TRUE (upgrader->getConnectedDeviceInfo().inBootloaderMode);

    // A socket with nothing in it has no device, and that is no fault.
    upgrader->restrictToDevice (UsbPortPath::fromText ("1-7"));
    info = upgrader->getConnectedDeviceInfo();
    EXPECT_FALSE (info.deviceID.isValid());
    EXPECT_FALSE (info.communicationError);

    // Moved to another socket after the listing: gone from the old one,
    // found at the new one.
    bus.moveToSocket (moving, "1-5");
    busArranged();
    upgrader->restrictToDevice (UsbPortPath::fromText ("1-5"));
    EXPECT_TRUE (runMessageLoopUntil ([&] { return upgrader->getConnectedDeviceInfo().firmwareVersion.toString() == "2.1"; }));
    upgrader->restrictToDevice (UsbPortPath::fromText ("1-3"));
    EXPECT_FALSE (upgrader->getConnectedDeviceInfo().deviceID.isValid());

    // Without a socket, the window's rule: several devices are refused.
    upgrader->restrictToDevice ({});
    EXPECT_TRUE (upgrader->getConnectedDeviceInfo().multipleDevicesConnected);
}

// Every device, one after another: a failure on the second leaves it
// recoverable and stops none of the others, and a later run finishes it first.
TEST_F (SeveralDevices, AllOfThemWithAFaultOnTheSecond)
{
    auto& waiting = plugIn (1, 0xFFFF, Mode::bootloader, "1-4");
    auto& failing = plugIn (16, fw20, Mode::normal, "1-2");
    auto& last = plugIn (16, fw20, Mode::normal, "1-3");
    {
        const std::lock_guard<std::mutex> guard (bus.getLock());
        failing.failCrcChecksFrom = 3;   // the checks of its pages pass, their programming fails
        failing.failCrcChecksCount = 1000;
    }
    busArranged();

    const auto run = runTool ({ "upgrade", "--all", "--yes", "--json" });
    const auto document = juce::JSON::parse (run.out);
    EXPECT_EQ (run.exitStatus, 1) << run.out << run.err;
    EXPECT_EQ (document["code"].toString(), "devices-failed");
    ASSERT_EQ (document["results"].size(), 3) << run.out;

    const char* expected[][3] = { { "1-4", "updated", "2.1" }, { "1-2", "write-failed", "" }, { "1-3", "updated", "2.1" } };

    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ (document["results"][i]["portPath"].toString(), expected[i][0]);
        EXPECT_EQ (document["results"][i]["code"].toString(), expected[i][1]) << expected[i][0];
        EXPECT_EQ (document["results"][i]["firmwareAfter"].toString(), expected[i][2]) << expected[i][0];
    }

    EXPECT_TRUE (holdsImage (waiting, "2.1"));
    EXPECT_TRUE (holdsImage (last, "2.1"));
    EXPECT_TRUE (run.err.contains ("1-2: Updating device firmware to 2.1...\n")) << run.err;

    // Each device in normal mode was sent into its bootloader once, by its own run.
    EXPECT_EQ (restartRequests (failing), 1);
    EXPECT_EQ (restartRequests (last), 1);

    // The failed device waits in its bootloader without firmware; the next
    // run takes it first and leaves the others as they are.
    ASSERT_TRUE (bus.waitUntilIdle());
    EXPECT_EQ (bus.modeOf (failing), Mode::bootloader);
    {
        const std::lock_guard<std::mutex> guard (bus.getLock());
        failing.failCrcChecksCount = 0;
    }
    busArranged();

    const auto again = runTool ({ "upgrade", "--all", "--yes" });
    EXPECT_EQ (again.exitStatus, 0) << again.out << again.err;
    EXPECT_TRUE (again.out.contains ("PATH  MODEL     BEFORE  AFTER  RESULT\n"
                                     "1-2   Zinda II  none    2.1    updated\n"
                                     "1-3   Zinda II  2.1     2.1    up-to-date\n"
                                     "1-4   Cadentor  2.1     2.1    up-to-date\n")) << again.out;
    EXPECT_TRUE (holdsImage (failing, "2.1"));
    EXPECT_EQ (restartRequests (last), 1);
}

// Followed by its socket, the device must come back in its bootloader there:
// another device appearing in its bootloader elsewhere meanwhile is never
// written to in its place, and the run stops.
TEST_F (SeveralDevices, ABootloaderAtAnotherSocketStopsTheRun)
{
    auto& device = plugIn (16, fw20, Mode::normal, "1-2");
    auto& other = plugIn (1, fw20, Mode::bootloader, "1-5");
    {
        const std::lock_guard<std::mutex> guard (bus.getLock());
        device.bootloaderEntryDelayMs = 1500;
    }
    bus.unplug (other);
    busArranged();

    auto upgrader = makeUpgrader (&progress);
    upgrader->restrictToDevice (UsbPortPath::fromText ("1-2"));
    ASSERT_TRUE (upgrader->getConnectedDeviceInfo().deviceID.isValid());
    juce::StringArray versions;
    ASSERT_TRUE (upgrader->getFWListOfConnectedDevice (versions, false, false));

    LogCapture log;
    upgrader->launchUpgrade ("2.1");
    ASSERT_TRUE (runMessageLoopUntil ([&] { return bus.modeOf (device) == Mode::unplugged; }));
    bus.plugIn (other, Mode::bootloader);
    busArranged();

    ASSERT_TRUE (waitForOutcome());
    EXPECT_FALSE (outcome.success);
    EXPECT_EQ (outcome.message, "A device in bootloader mode appeared at USB port 1-5 instead of 1-2, where your Zinda II was: "
                                "the update was stopped before anything was written to either. Please run it again");
    EXPECT_TRUE (log.contains ("!!! " + outcome.message));
    {
        const std::lock_guard<std::mutex> guard (bus.getLock());
        EXPECT_TRUE (other.traffic.empty());
    }

    // The device arrives in its bootloader with its firmware whole: a later run finds it there.
    ASSERT_TRUE (bus.waitUntilIdle());
    {
        const std::lock_guard<std::mutex> guard (bus.getLock());
        EXPECT_EQ (device.versionBlob, fw20);
    }
    upgrader->restrictToDevice (UsbPortPath::fromText ("1-2"));
    EXPECT_TRUE (runMessageLoopUntil ([&] { return upgrader->getConnectedDeviceInfo().deviceID.isValid(); }));
}

// A device swapped for another in its socket while the devices before it are
// updated is not written to: the plan was made for the one that was there.
TEST_F (SeveralDevices, ADeviceSwappedBeforeItsRunIsLeftAlone)
{
    auto& first = plugIn (16, fw20, Mode::normal, "1-2");
    auto& swapped = plugIn (16, fw20, Mode::normal, "1-3");
    auto& newcomer = plugIn (1, fw20, Mode::normal, "1-9");
    bus.unplug (newcomer);
    busArranged();

    // While the first device is in its bootloader, the second is swapped.
    std::thread swapper ([&]
    {
        for (int waited = 0; waited < 30000 && bus.modeOf (first) != Mode::bootloader; waited += 2)
            juce::Thread::sleep (2);

        bus.unplug (swapped);
        {
            const std::lock_guard<std::mutex> guard (bus.getLock());
            newcomer.usbPortPath = "1-3";
        }
        bus.plugIn (newcomer, Mode::normal);
    });

    const auto run = runTool ({ "upgrade", "--all", "--yes", "--json" });
    swapper.join();
    const auto document = juce::JSON::parse (run.out);
    EXPECT_EQ (run.exitStatus, 1) << run.out << run.err;
    EXPECT_EQ (document["results"][0]["code"].toString(), "updated");
    EXPECT_EQ (document["results"][1]["code"].toString(), "device-changed");
    EXPECT_EQ (document["results"][1]["message"]["text"].toString(),
               "The device at USB port 1-3 is not the one listed any more: nothing was written to it");
    EXPECT_EQ (restartRequests (newcomer), 0);
    const std::lock_guard<std::mutex> guard (bus.getLock());
    EXPECT_EQ (newcomer.versionBlob, fw20);
}

#if ! HALVORIN_REAL_LIBUSB
// While the device restarts into its new firmware, another model takes its
// place: at its socket (a swap), or anywhere where the system does not place
// MIDI ports (Windows). It answers with the version the run wrote, yet the
// run is never confirmed: it fails with the changed device's text.
TEST_F (SeveralDevices, AnotherModelAfterTheRestartIsNoConfirmation)
{
    struct Row { const char* name; bool portsPlaced; const char* newcomersSocket; };

    for (const auto& row : { Row { "a swap at its socket", true, "1-2" }, Row { "ports not placed", false, "1-5" } })
    {
        bus.reset();
        auto& device = plugIn (16, fw20, Mode::normal, "1-2");
        auto& newcomer = plugIn (1, fw21, Mode::normal, "1-9");
        bus.unplug (newcomer);
        {
            const std::lock_guard<std::mutex> guard (bus.getLock());
            device.neverComesBackAfterRestart = true;
            device.midiPortPlaced = newcomer.midiPortPlaced = row.portsPlaced;
            newcomer.usbPortPath = row.newcomersSocket;
        }
        busArranged();

        std::thread swapper ([&]
        {
            const auto restartedToFirmware = [&]
            {
                const std::lock_guard<std::mutex> guard (bus.getLock());
                return std::any_of (device.traffic.begin(), device.traffic.end(), [] (const auto& c) { return c.code == 0x01; });
            };

            for (int waited = 0; waited < 60000 && ! (restartedToFirmware() && bus.modeOf (device) == Mode::unplugged); waited += 2)
                juce::Thread::sleep (2);

            bus.plugIn (newcomer, Mode::normal);
        });

        const auto run = runTool ({ "upgrade", "--yes" });
        swapper.join();
        EXPECT_NE (run.exitStatus, 0) << row.name << ": " << run.out << run.err;
        EXPECT_TRUE (run.err.contains ("The device has changed - please start over")) << row.name << ": " << run.out << run.err;
        EXPECT_FALSE (run.out.contains ("successful")) << row.name << ": " << run.out;
    }
}

// A device seen but not answering at its socket (its port held by another
// program, or the system refusing to open it) is listed as seen, and the
// others are still asked.
TEST_F (SeveralDevices, ADeviceThatCannotBeAskedIsListedAsSeen)
{
    plugIn (16, fw20, Mode::normal, "1-2");
    auto& held = plugIn (1, fw21, Mode::normal, "1-3");
    plugIn (16, fw21, Mode::bootloader, "1-4");
    {
        const std::lock_guard<std::mutex> guard (bus.getLock());
        held.outputOpenFails = true;
    }
    busArranged();
    auto upgrader = makeUpgrader (&progress);

    EXPECT_EQ (describe (upgrader->findAllDevices()), "1-4 Zinda II bootloader 2.1, 1-2 Zinda II normal 2.0, 1-3 Cadentor normal none not answering");

    Halvorin::Simulation::SimulatedLibusb::get().failNext (Halvorin::Simulation::SimulatedLibusb::Call::open, LIBUSB_ERROR_ACCESS, 100);
    EXPECT_EQ (describe (upgrader->findAllDevices()), "1-4 Invalid bootloader none not answering, 1-2 Zinda II normal 2.0, 1-3 Cadentor normal none not answering");
}
#endif

// A device that another program's run holds is listed as being updated by
// that program and asked nothing, in either mode: its exchanges would
// interleave with that run's. The devices beside it are asked as ever.
TEST_F (SeveralDevices, ADeviceBeingUpdatedElsewhereIsListedAndSentNothing)
{
    HALVORIN_SKIP_ON_WINDOWS ("the other program holds its lock with flock(1)");
   #if ! JUCE_WINDOWS
    auto& normal = plugIn (16, fw20, Mode::normal, "1-2");
    auto& inBootloader = plugIn (1, fw21, Mode::bootloader, "1-4");
    plugIn (16, fw21, Mode::normal, "1-3");
    busArranged();

    // The lock files where a run of this user makes them.
    juce::StringArray lockFiles;

    for (const auto* socket : { "1-2", "1-4" })
    {
        Halvorin::DeviceRunLock lock;
        juce::String holder;
        ASSERT_TRUE (lock.acquire (UsbPortPath::fromText (socket), holder)) << lock.getProblem();
        lock.release();
        const auto name = Halvorin::DeviceRunLock::nameFor (UsbPortPath::fromText (socket)) + ".lock";

        for (const auto& folder : { juce::File (juce::SystemStats::getEnvironmentVariable ("XDG_RUNTIME_DIR", "/nonexistent")),
                                    juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getChildFile ("Halvorin") })
            if (folder.getChildFile ("halvorin-firmware-update").getChildFile (name).existsAsFile())
                lockFiles.add (folder.getChildFile ("halvorin-firmware-update").getChildFile (name).getFullPathName());
    }

    ASSERT_EQ (lockFiles.size(), 2);
    juce::String script;

    for (int i = 0; i < lockFiles.size(); ++i)
        script << "exec " << (8 + i) << ">>'" << lockFiles[i] << "' && flock -x " << (8 + i) << " && printf 'other-updater (process %s)' $$ > '"
               << lockFiles[i] << "' && ";

    juce::ChildProcess other;
    ASSERT_TRUE (other.start (juce::StringArray { "sh", "-c", script + "exec sleep 60" }, 0));
    const auto heldBy = [] (const char* socket) { return Halvorin::DeviceRunLock::findHolder (UsbPortPath::fromText (socket)); };
    ASSERT_TRUE (runMessageLoopUntil ([&] { return heldBy ("1-2").isNotEmpty() && heldBy ("1-4").isNotEmpty(); }));
    const auto holder = heldBy ("1-2");
    EXPECT_TRUE (holder.startsWith ("other-updater (process ")) << holder;
    EXPECT_EQ (heldBy ("1-3"), "");

    // A look, made again and again by a window's device line, keeps no file open.
    const auto openFiles = [] { return juce::File ("/proc/self/fd").getNumberOfChildFiles (juce::File::findFilesAndDirectories); };
    const auto openBefore = openFiles();

    for (int i = 0; i < 20; ++i)
        heldBy ("1-2");

    EXPECT_EQ (openFiles(), openBefore);

    {
        const std::lock_guard<std::mutex> guard (bus.getLock());
        normal.receivedSysEx.clear();
        inBootloader.traffic.clear();
    }

    auto upgrader = makeUpgrader (&progress);
    const auto found = upgrader->findAllDevices();
    ASSERT_EQ (found.size(), 3u);
    EXPECT_EQ (found[0].beingUpdatedBy, holder);
    EXPECT_EQ (found[1].beingUpdatedBy, holder);
    EXPECT_EQ (found[1].deviceID.toStringPretty(), "Zinda II");
    EXPECT_EQ (found[2].firmwareVersion.toString(), "2.1");

    const auto check = runTool ({ "check", "--device", "1-2", "--json" });
    const auto document = juce::JSON::parse (check.out);
    EXPECT_EQ (document["code"].toString(), "device-busy") << check.out;
    EXPECT_TRUE (document["message"]["text"].toString().contains ("The device at USB port 1-2 is being updated by " + holder)) << check.out;

    const auto listed = runTool ({ "devices" });
    EXPECT_TRUE (listed.out.contains ("1-2: Zinda II, normal mode, being updated by " + holder + "\n")) << listed.out;
    EXPECT_TRUE (listed.out.contains ("1-4: Unknown model, bootloader mode, being updated by " + holder + "\n")) << listed.out;
    EXPECT_TRUE (listed.out.contains ("1-3: Zinda II, normal mode, firmware 2.1\n")) << listed.out;

    {
        const std::lock_guard<std::mutex> guard (bus.getLock());
        EXPECT_EQ (normal.receivedSysEx.size(), 0u);
        EXPECT_EQ (inBootloader.traffic.size(), 0u);
    }

    other.kill();
   #endif
}

#if ! HALVORIN_REAL_LIBUSB && ! HALVORIN_REAL_ALSA
// Each device is asked once per decision: by the listing the plan is made
// from, and by its run's own check right before it is written; each model's
// catalogue once for the plan and once more by each run.
TEST_F (SeveralDevices, EachDeviceIsAskedOncePerDecision)
{
    auto& first = plugIn (16, fw20, Mode::normal, "1-2");
    auto& second = plugIn (16, fw20, Mode::normal, "1-3");
    busArranged();
    const auto catalogueRequests = [this]
    {
        const auto targets = firmware.http.getRequestTargets();
        return (int) std::count_if (targets.begin(), targets.end(), [] (const auto& target) { return target.rfind ("/?deviceid=", 0) == 0; });
    };
    const auto cataloguesBefore = catalogueRequests();

    const auto run = runTool ({ "upgrade", "--all", "--yes", "--json" });
    EXPECT_EQ (juce::JSON::parse (run.out)["code"].toString(), "updated") << run.out << run.err;

    // What a device in normal mode is sent before the restart into its
    // bootloader, the first step of a write, is its version requests.
    const auto requestsBeforeItsRun = [] (SimulatedDevice& device)
    {
        const std::lock_guard<std::mutex> guard (SimulatedBus::get().getLock());
        int count = 0;

        for (const auto& data : device.receivedSysEx)
        {
            if (SimulatedDevice::isRestartToBootloaderCommand (static_cast<const juce::uint8*> (data.getData()), (int) data.getSize()))
                return count;

            ++count;
        }

        return -1;
    };

    EXPECT_EQ (requestsBeforeItsRun (first), 2);
    EXPECT_EQ (requestsBeforeItsRun (second), 2);
    EXPECT_EQ (catalogueRequests() - cataloguesBefore, 3);
    EXPECT_TRUE (holdsImage (first, "2.1"));
    EXPECT_TRUE (holdsImage (second, "2.1"));
}

// Each kind of ending has its code, and every surface of the tool says the
// same one: the JSON document, the run-end event and the record's entry. A
// refusal because another program holds the device is one of its own: the
// look finds it held, so no run starts and the device is asked nothing.
TEST_F (SeveralDevices, EachKindOfFailureHasItsCodeEverywhere)
{
    struct Row
    {
        const char* code;
        std::function<void (SimulatedDevice&)> arrange;
    };

    const Row rows[] = {
        { "verify-failed", [] (auto& d) { d.failCrcChecksFrom = 1; d.failCrcChecksCount = 1; } },
        { "write-failed", [] (auto& d) { d.failCrcChecksFrom = 3; d.failCrcChecksCount = 2; } },
        { "restart-into-update-mode-failed", [] (auto& d) { d.bootloaderReportedId = 1; } },
        { "not-back-after-restart", [] (auto& d) { d.neverComesBackAfterRestart = true; } },
        { "version-not-confirmed", [] (auto& d) { d.storesVersionInstead = fw20; } },
        { "device-busy", {} },
        { "updated", [] (auto&) {} },
    };

    for (const auto& row : rows)
    {
        resetBus();
        auto& device = plugIn (16, fw20, Mode::normal, "1-2");

        if (row.arrange)
        {
            const std::lock_guard<std::mutex> guard (bus.getLock());
            row.arrange (device);
        }

        busArranged();
        Halvorin::DeviceRunLock otherProgram;
        juce::String holder;

        if (! row.arrange)
        {
            ASSERT_TRUE (otherProgram.acquire (UsbPortPath::fromText ("1-2"), holder));
        }

        const auto run = runTool ({ "upgrade", "--yes", "--json", "--json-progress", "--device", "1-2" });
        otherProgram.release();
        const auto document = juce::JSON::parse (run.out);
        const bool success = juce::String (row.code) == "updated";
        EXPECT_EQ (document["code"].toString(), row.code) << run.out;
        EXPECT_EQ (run.exitStatus, success ? 0 : 1) << row.code;

        juce::String runEnd;

        for (const auto& line : juce::StringArray::fromLines (run.err))
            if (const auto event = juce::JSON::parse (line); event["event"] == "run-end")
                runEnd = event["code"].toString();

        const auto entries = Halvorin::RunRecord().read().entries;
        ASSERT_FALSE (entries.empty()) << row.code;

        if (! row.arrange)
        {
            EXPECT_EQ (runEnd, "") << run.err;
            EXPECT_NE (entries.back().result, row.code);
            bus.waitUntilIdle();
            continue;
        }

        EXPECT_EQ (runEnd, row.code) << run.err;
        EXPECT_EQ (entries.back().result, row.code);
        EXPECT_FALSE (Halvorin::RecordMessages::describe (entries.back()).contains ("update-failed"));
        bus.waitUntilIdle();
    }
}
#endif
