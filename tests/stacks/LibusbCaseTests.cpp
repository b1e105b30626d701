// The USB cases run over both libusb versions: this file is built once with
// the simulated libusb and once with the real libusb-1.0 under umockdev
// (HALVORIN_REAL_LIBUSB), and the whole runs once more with the framework's
// ALSA code and alsa-lib against the emulated sequencer as well
// (HALVORIN_REAL_ALSA). Each case writes a transcript (its results and the
// program's log lines); a real build runs the same case in the simulated
// build as a child process and requires the same transcript.

#include "LibusbCase.h"
#include "../support/ScopedEnvironmentVariable.h"

using namespace HalvorinTest;
using Halvorin::LowLevelUSB;

// The USB library's own cases (the real-ALSA build runs only the whole runs).
#if ! HALVORIN_REAL_ALSA
TEST_F (LibusbCase, TheConnectionSequence)
{
    bus.addOtherUsbDevice (0x28E9, 0x1234);
    bus.addOtherUsbDevice (0x1234, 0xA1E4);
    auto& unconfigured = bus.addDevice (1, 0x0080, Mode::bootloader);
    auto& another = bus.addDevice (16, 0x0080, Mode::bootloader);
    {
        const std::lock_guard<std::mutex> guard (bus.getLock());
        unconfigured.activeConfiguration = 0;
        another.activeConfiguration = 0;
    }
    busArranged();
    LogCapture log;

    {
        LowLevelUSB first;
        note ("connect: " + juce::String (first.LL_connect()));
        note ("several found: " + juce::String (first.LL_areMultipleDevicesFound() ? "yes" : "no"));

        juce::uint32 words[1] = { 0xEF5A10A5 };
        note ("send: " + juce::String (first.LL_transfer (words, 1, LowLevelUSB::TRANSMIT_SEND)));
        const auto received = first.LL_transfer (words, 1, LowLevelUSB::TRANSMIT_RECEIVE);
        // Which of the two answers depends on the order of the system's list,
        // which differs between the stacks (and with the timing of hotplug news).
        const auto hwid = words[0] & 0xFFFF;
        const bool anIdentity = (words[0] >> 16) == (~hwid & 0xFFFF) && (hwid == 1 || hwid == 16);
        note ("receive: " + juce::String (received)
              + (anIdentity ? juce::String (" the identity of one of them") : " 0x" + juce::String::toHexString ((juce::int64) words[0])));

        // A second program finds the interface taken.
        LowLevelUSB second;
        note ("second connect: " + juce::String (second.LL_connect()));
        first.LL_disconnect();
        note ("second connect after the first let go: " + juce::String (second.LL_connect()));
    }

    // Which of the two is opened depends on the order of the system's list.
    note ("commands: " + juce::String ((int) (unconfigured.traffic.size() + another.traffic.size())));
    noteLog (log);

    EXPECT_TRUE (transcript.contains ("connect: 0"));
    EXPECT_TRUE (transcript.contains ("several found: yes"));
    EXPECT_TRUE (transcript.contains ("second connect: " + juce::String (LIBUSB_ERROR_BUSY)));
    EXPECT_TRUE (transcript.contains ("second connect after the first let go: 0"));
   #if HALVORIN_REAL_LIBUSB
    const auto requests = bridge->requestLog();
    for (const auto* request : { "SETCONFIGURATION", "CLAIMINTERFACE", "SUBMITURB", "RELEASEINTERFACE" })
        EXPECT_NE (std::find (requests.begin(), requests.end(), request), requests.end()) << request;
   #endif
    compareTranscripts();
}

TEST_F (LibusbCase, TheLibraryCallsOnTheirOwn)
{
    auto& device = bus.addDevice (1, 0x0080, Mode::bootloader);
    {
        const std::lock_guard<std::mutex> guard (bus.getLock());
        device.activeConfiguration = 0;
        device.usbFaults = { { UsbFault::Kind::timeout, 2, 0, 12 }, { UsbFault::Kind::shortTransfer, 3, 0, 8 },
                             { UsbFault::Kind::babble, 6, 0, 0 } };
    }
    busArranged();
    ASSERT_EQ (libusb_init (nullptr), 0);

    const auto openFirst = [&]
    {
        libusb_device** list = nullptr;
        const auto found = libusb_get_device_list (nullptr, &list);
        libusb_device_handle* handle = nullptr;
        note ("found " + juce::String ((int) found) + ", open: " + juce::String (found > 0 ? libusb_open (list[0], &handle) : -99));
        libusb_free_device_list (list, 1);
        return handle;
    };

    const auto transfer = [&] (libusb_device_handle* handle, unsigned char endpoint, int length, unsigned int timeout = 100)
    {
        unsigned char bytes[64] = { 0xA5, 0x10, 0x5A, 0xEF };
        int transferred = -1;
        const auto result = libusb_bulk_transfer (handle, endpoint, bytes, length, &transferred, timeout);
        note ("transfer 0x" + juce::String::toHexString (endpoint) + " of " + juce::String (length) + ": "
              + juce::String (result) + ", moved " + juce::String (transferred));
    };

    auto* first = openFirst();
    auto* second = openFirst();
    int configuration = -1;
    note ("claim unconfigured: " + juce::String (libusb_claim_interface (first, 0)));
    note ("set configuration: " + juce::String (libusb_set_configuration (first, 1)));
    const auto gotConfiguration = libusb_get_configuration (first, &configuration);
    note ("get configuration: " + juce::String (gotConfiguration) + " " + juce::String (configuration));
    note ("claim: " + juce::String (libusb_claim_interface (first, 0)));
    note ("claim by another: " + juce::String (libusb_claim_interface (second, 0)));
    note ("set configuration while claimed: " + juce::String (libusb_set_configuration (first, 1)));
    note ("release unclaimed: " + juce::String (libusb_release_interface (second, 0)));
    libusb_close (second);

    transfer (first, 0x01, 0);    // a zero-length packet (transfer 1)
    transfer (first, 0x01, 64);   // times out after 12 bytes
    transfer (first, 0x01, 64);   // moves 8 of 64 bytes
    transfer (first, 0x81, 64);   // the answer to the broken frame
    transfer (first, 0x81, 64);   // nothing to answer: times out
    transfer (first, 0x81, 64);   // babble

    // A list taken before the device left still names it.
    libusb_device** stale = nullptr;
    libusb_get_device_list (nullptr, &stale);
    bus.unplug (device);
    busArranged();
    libusb_device_descriptor descriptor {};
    libusb_device_handle* staleHandle = nullptr;
    const auto staleDescriptor = libusb_get_device_descriptor (stale[0], &descriptor);
    note ("stale descriptor: " + juce::String (staleDescriptor) + " " + juce::String::toHexString (descriptor.idProduct));
    note ("stale open: " + juce::String (libusb_open (stale[0], &staleHandle)));
    libusb_free_device_list (stale, 1);
    transfer (first, 0x01, 4);
    note ("release after unplug: " + juce::String (libusb_release_interface (first, 0)));
    libusb_close (first);

    // Back on the bus it is a new device, unclaimed.
    bus.plugIn (device, Mode::bootloader);
    busArranged();
    juce::Thread::sleep (50);  // the hotplug thread's turn
    auto* again = openFirst();
    note ("claim again: " + juce::String (again != nullptr ? libusb_claim_interface (again, 0) : -99));
    libusb_close (again);
    libusb_exit (nullptr);

    EXPECT_TRUE (transcript.contains ("transfer 0x1 of 64: " + juce::String (LIBUSB_ERROR_TIMEOUT) + ", moved 12"));
    compareTranscripts();
}

// The hotplug news the bootloader's watch relies on: only in the thread that
// handles the library's events, only of the devices asked for, a device
// listed by the time its arrival is told, and none once deregistered.
TEST_F (LibusbCase, HotplugNews)
{
    struct Heard
    {
        std::mutex lock;
        juce::StringArray events;
        std::atomic<int> count { 0 };
        std::thread::id thread;
    };

    auto& quiet = bus.addDevice (1, 0x0080, Mode::bootloader, "1-4");
    busArranged();
    ASSERT_EQ (libusb_init (nullptr), 0);
    note ("hotplug capability: " + juce::String (libusb_has_capability (LIBUSB_CAP_HAS_HOTPLUG)));

    Heard heard;
    const auto callback = [] (libusb_context*, libusb_device* device, libusb_hotplug_event event, void* user) -> int
    {
        auto& h = *static_cast<Heard*> (user);
        libusb_device_descriptor descriptor {};
        libusb_get_device_descriptor (device, &descriptor);

        // Listed by the time its arrival is told.
        int listed = 0;
        libusb_device** list = nullptr;
        const auto count = libusb_get_device_list (nullptr, &list);

        for (auto i = decltype (count) (0); i < count; ++i)
            listed += list[i] == device || Halvorin::LowLevelUSB::portPathOf (list[i]) == Halvorin::LowLevelUSB::portPathOf (device);

        libusb_free_device_list (list, 1);
        const std::lock_guard<std::mutex> guard (h.lock);
        h.events.add (juce::String (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? "arrived " : "left ")
                      + Halvorin::LowLevelUSB::portPathOf (device).toString() + " 0x" + juce::String::toHexString (descriptor.idProduct)
                      + (listed > 0 ? " listed" : " not listed"));
        h.thread = std::this_thread::get_id();
        ++h.count;
        return 0;
    };

    libusb_hotplug_callback_handle handle = 0;
    note ("register: " + juce::String (libusb_hotplug_register_callback (nullptr, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
                                                                         0, 0x28E9, 0xA1E4, LIBUSB_HOTPLUG_MATCH_ANY, callback, &heard, &handle)));
    note ("register with no events: " + juce::String (libusb_hotplug_register_callback (nullptr, 0, 0, 0x28E9, 0xA1E4,
                                                                                        LIBUSB_HOTPLUG_MATCH_ANY, callback, &heard, nullptr)));

    // Asked to, a registration tells of the devices already there, from within itself.
    libusb_hotplug_callback_handle enumerating = 0;
    note ("register enumerating: " + juce::String (libusb_hotplug_register_callback (nullptr, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED,
                                                                                     LIBUSB_HOTPLUG_ENUMERATE, 0x28E9, 0xA1E4, LIBUSB_HOTPLUG_MATCH_ANY,
                                                                                     callback, &heard, &enumerating)));
    libusb_hotplug_deregister_callback (nullptr, enumerating);
    {
        const std::lock_guard<std::mutex> guard (heard.lock);
        note ("enumerated: " + heard.events.joinIntoString (", "));
        heard.events.clear();
        heard.count = 0;
    }

    // Waits for news as the watch does, in a thread of its own, for up to a second.
    const auto handleEventsFor = [&] (int expectedCount)
    {
        std::thread handler ([&]
        {
            for (const auto end = juce::Time::getMillisecondCounter() + 1000; heard.count < expectedCount && juce::Time::getMillisecondCounter() < end;)
            {
                timeval wait { 0, 100 * 1000 };
                libusb_handle_events_timeout_completed (nullptr, &wait, nullptr);
            }
        });
        const auto handlerId = handler.get_id();
        handler.join();
        const std::lock_guard<std::mutex> guard (heard.lock);
        note ("heard: " + heard.events.joinIntoString (", ") + (heard.count > 0 && heard.thread != handlerId ? " (in another thread)" : ""));
        heard.events.clear();
        heard.count = 0;
    };

    // Nothing about a device already there, nor before someone handles events.
    bus.addOtherUsbDevice (0x28E9, 0x1234);
    auto& device = bus.addDevice (16, 0x0080, Mode::bootloader, "1-3");
    busArranged();
    juce::Thread::sleep (300);
    note ("before handling events: " + juce::String (heard.count.load()));
    handleEventsFor (1);

    bus.unplug (device);
    busArranged();
    handleEventsFor (1);

    // A restart: the device leaves and comes back in its other mode.
    bus.restartIntoNormalFirmware (quiet);
    bus.waitUntilIdle();
    busArranged();
    handleEventsFor (1);
    bus.restartIntoBootloader (quiet);
    bus.waitUntilIdle();
    busArranged();
    handleEventsFor (1);

    libusb_hotplug_deregister_callback (nullptr, handle);
    bus.plugIn (device, Mode::bootloader);
    busArranged();
    handleEventsFor (1);
    libusb_exit (nullptr);

    EXPECT_TRUE (transcript.contains ("enumerated: arrived 1-4 0xa1e4 listed")) << transcript.joinIntoString ("\n");
    EXPECT_TRUE (transcript.contains ("heard: arrived 1-3 0xa1e4 listed")) << transcript.joinIntoString ("\n");
    EXPECT_TRUE (transcript.contains ("heard: left 1-3 0xa1e4 not listed")) << transcript.joinIntoString ("\n");
    compareTranscripts();
}

// The window's watch: told of each arrival and departure of a device in its
// bootloader within a second, of nothing else, and of nothing once stopped.
TEST_F (LibusbCase, TheBootloadersWatch)
{
    // The library stays open meanwhile, as the bootloader link keeps it in
    // the program: a callback the watch leaves registered would be called.
    ASSERT_EQ (libusb_init (nullptr), 0);
    std::atomic<int> told { 0 };
    Halvorin::UsbHotplugWatch watch;
    ASSERT_TRUE (watch.start ([&] { ++told; }));

    const auto toldWithin = [&] (int expected)
    {
        busArranged();
        for (const auto end = juce::Time::getMillisecondCounter() + 1000; told < expected && juce::Time::getMillisecondCounter() < end;)
            juce::Thread::sleep (10);

        juce::Thread::sleep (300);  // and nothing more
        note ("told " + juce::String (told.exchange (0)));
    };

    auto& device = bus.addDevice (1, v20, Mode::bootloader, "1-7");
    toldWithin (1);
    bus.addOtherUsbDevice (0x1234, 0xA1E4);
    bus.addDevice (16, v20, Mode::normal, "1-4");
    toldWithin (0);
    bus.unplug (device);
    toldWithin (1);

    watch.stop();
    bus.plugIn (device, Mode::bootloader);
    toldWithin (0);

    // Started again, it is told again, also of the arrival while it was
    // stopped (the library kept that news); started while it runs, only the
    // new function is told.
    ASSERT_TRUE (watch.start ([&] { ++told; }));
    bus.unplug (device);
    toldWithin (2);
    std::atomic<int> toldTheNewOne { 0 };
    ASSERT_TRUE (watch.start ([&] { ++toldTheNewOne; }));
    bus.plugIn (device, Mode::bootloader);
    toldWithin (0);
    note ("the new one told " + juce::String (toldTheNewOne.load()));
    watch.stop();
    libusb_exit (nullptr);
    compareTranscripts();
    EXPECT_EQ (transcript.joinIntoString (" | "), "told 1 | told 0 | told 1 | told 0 | told 2 | told 0 | the new one told 1");
}

// A device in its bootloader that answers badly is reported with the
// bootloader's own problem, through the real library as through ours: never
// as an absent device.
TEST_F (LibusbCase, ABootloaderThatAnswersBadly)
{
    using CommandFault = SimulatedDevice::CommandFault;
    const std::pair<const char*, std::function<void (SimulatedDevice&)>> rows[] = {
        { "unknown model", [] (auto& d) { d.bootloaderReportedId = 5; } },
        { "model unanswered", [] (auto& d) { d.commandFaults = { { 0x10, CommandFault::Kind::noAnswer, 3 } }; } },
        { "model answered wrongly", [] (auto& d) { d.commandFaults = { { 0x10, CommandFault::Kind::wrongAnswer, 3, 0xC1 } }; } },
    };

    for (const auto& [name, arrange] : rows)
    {
        resetBus();
        auto& device = bus.addDevice (16, v20, Mode::bootloader);
        makeDevicesQuick (device);
        {
            const std::lock_guard<std::mutex> guard (bus.getLock());
            arrange (device);
        }
        busArranged();

        auto upgrader = makeUpgrader (&progress);
        const auto info = upgrader->getConnectedDeviceInfo();
        const auto problem = Halvorin::UserMessages::findProblem (info);
        note (juce::String (name) + ": " + Halvorin::UserMessages::describe (problem, upgrader->getLastErrorMsg()).title + " - "
              + upgrader->getLastErrorMsg());
        EXPECT_EQ (problem, Halvorin::UserMessages::Problem::communicationFailed) << name;
    }

    EXPECT_TRUE (transcript.contains ("unknown model: Failed to communicate with device - Unknown device connected, please contact support"))
        << transcript.joinIntoString ("\n");
    compareTranscripts();
}

#endif

TEST_F (LibusbCase, AWholeUpgrade)
{
    auto& device = bus.addDevice (1, v20, Mode::normal);
    upgrade (device);
    EXPECT_TRUE (transcript.contains ("run succeeded: "));
    EXPECT_TRUE (transcript.contains ("device holds 2.1: yes"));
    EXPECT_EQ (bus.modeOf (device), Mode::normal);
    compareTranscripts();
}

// A device that takes seconds to come back on the bus after each restart,
// waited for in real time: back within the program's wait (30 polls of
// 200 ms), and back only after it.
TEST_F (LibusbCase, ADeviceThatTakesSecondsToComeBack)
{
    struct Row { const char* name; Mode startMode; int bootloaderEntryMs, restartMs; const char* outcome; };

    for (const auto& row : { Row { "back after 5 s from each restart", Mode::normal, 5000, 5000, "run succeeded: " },
                             Row { "back after 8 s from the restart into its firmware", Mode::bootloader, 1000, 8000,
                                   "run failed: Update was successful, but failed to reconnect to the device after restarting" } })
    {
        resetBus();
        progress.clear();
        outcome = {};
        auto& device = bus.addDevice (1, v20, row.startMode);
        note (row.name);
        upgrade (device, [&row] (SimulatedDevice& d)
        {
            d.bootloaderEntryDelayMs = row.bootloaderEntryMs;
            d.restartDelayMs = row.restartMs;
        });
        EXPECT_TRUE (transcript.contains (row.outcome)) << row.name;
        EXPECT_TRUE (transcript.contains ("device holds 2.1: yes")) << row.name;
    }

    compareTranscripts();
}

TEST_F (LibusbCase, AClickUpload)
{
    auto& device = bus.addDevice (16, v20, Mode::normal);
    makeDevicesQuick (device);
    busArranged();
    ScratchFolder folder;
    auto worker = makeWorker (&progress);
    LogCapture log;
    ASSERT_TRUE (worker->loadAudioClickFile (writeClickSource (folder.getFile ("click.wav")), false, false, false, false));
    ASSERT_TRUE (worker->checkIfDeviceConnected (false));
    worker->setAudioClickToUpload (Halvorin::CustomAudioClick::CLICK_2);
    worker->launchRun();
    ASSERT_TRUE (waitForOutcome());
    worker.reset();

    note ("run " + juce::String (outcome.success ? "succeeded" : "failed") + ": " + outcome.message);
    note ("statuses " + progress.getStatuses().joinIntoString (" | "));
    const auto codes = [&] { const std::lock_guard<std::mutex> guard (bus.getLock()); return device.commandCodes(); }();
    note ("pages written: " + juce::String ((int) std::count (codes.begin(), codes.end(), 0x81)));
    noteLog (log);
    EXPECT_TRUE (outcome.success) << outcome.message;
    EXPECT_EQ (bus.modeOf (device), Mode::normal);
    compareTranscripts();
}

TEST_F (LibusbCase, ATimeOutWithPartOfTheBytesMoved)
{
    auto& device = bus.addDevice (1, v20, Mode::normal);
    {
        const std::lock_guard<std::mutex> guard (bus.getLock());
        device.usbFaults = { { UsbFault::Kind::timeout, 39, 0, 12 } };  // a chunk of the first page
    }
    upgrade (device);

    // The page is sent again, and the run goes on.
    EXPECT_TRUE (transcript.contains ("device holds 2.1: yes"));
    compareTranscripts();
}

TEST_F (LibusbCase, AnUnplugInTheMiddleOfAPage)
{
    // As libusb reports it when the host controller notices first, and when
    // the transfer fails on the wire first.
    for (const int errorCode : { (int) LIBUSB_ERROR_NO_DEVICE, (int) LIBUSB_ERROR_IO })
    {
        resetBus();
        progress.clear();
        auto& device = bus.addDevice (1, v20, Mode::normal);
        {
            const std::lock_guard<std::mutex> guard (bus.getLock());
            device.usbFaults = { { UsbFault::Kind::unplug, 39, errorCode } };  // a chunk of the first page
        }
        note ("unplug seen as " + juce::String (errorCode));
        upgrade (device);
        EXPECT_TRUE (transcript.contains ("device holds 2.1: no"));
        EXPECT_EQ (bus.modeOf (device), Mode::unplugged);

        // Looking again at once, the program still finds the device listed.
        EXPECT_TRUE (transcript.contains ("log [LowLevelUSB]             1-1: Error in libusb_claim_interface: "
                                          "No such device (it may have been disconnected)"));
    }

    compareTranscripts();
}

// A device that a failed update left in its bootloader without valid
// firmware, with the firmware server out of reach: the version it had
// before the failed run comes from the images the earlier runs kept,
// through every check a download gets, and each run leaves its entry.
TEST_F (LibusbCase, ARecoveryFromTheKeptImagesWithoutTheServer)
{
    ScratchFolder folders;
    const ScopedEnvironmentVariable data ("XDG_DATA_HOME", folders.getFile ("data").getFullPathName().toRawUTF8());
    const ScopedEnvironmentVariable cache ("XDG_CACHE_HOME", folders.getFile ("cache").getFullPathName().toRawUTF8());
    firmware.publish (DeviceID::HWID_CADENTOR, "2.0", FirmwareServer::makeImage (DeviceID::HWID_CADENTOR, "2.0"));

    auto& device = bus.addDevice (1, FirmwareVersion ("1.9").getVersionBlob(), Mode::normal);
    makeDevicesQuick (device);
    busArranged();

    const auto runTo = [this] (Upgrader& upgrader, const juce::String& version)
    {
        juce::StringArray list;
        const auto info = upgrader.getConnectedDeviceInfo();
        note ("offered " + juce::String (upgrader.getFWListOfConnectedDevice (list, false, false) ? list.joinIntoString (", ") : "nothing")
              + " to a device with " + info.firmwareVersion.toString());
        upgrader.launchUpgrade (version);
        waitForOutcome();
        note ("run to " + version + (outcome.success ? " succeeded" : " failed: " + outcome.message));
    };

    {
        auto online = makeUpgrader (&progress);
        runTo (*online, "2.0");

        // The first page programmed fails its CRC check twice, after the old version was erased.
        {
            const std::lock_guard<std::mutex> guard (bus.getLock());
            device.failCrcChecksFrom = device.crcChecks + (int) FirmwareServer::pagesOf ("2.1").size() + 1;
            device.failCrcChecksCount = 2;
        }

        runTo (*online, "2.1");
    }

    note ("left in bootloader mode: " + juce::String (bus.modeOf (device) == Mode::bootloader ? "yes" : "no"));
    note ("device holds 2.1: " + juce::String (holdsImage (device, "2.1") ? "yes" : "no"));

    auto offline = makeUpgrader (&progress, "http://127.0.0.1:1/");
    LogCapture log;
    juce::StringArray list;
    const auto info = offline->getConnectedDeviceInfo();
    note ("catalogue fetched: " + juce::String (offline->getFWListOfConnectedDevice (list, false, false) ? "yes" : "no"));
    juce::StringArray kept;

    for (const auto& image : offline->getKeptImages (info))
        kept.add (image.version.toString());

    const auto chosen = offline->chooseKeptImage (info);
    note ("kept " + kept.joinIntoString (", ") + "; chosen " + chosen.toString());
    FirmwareVersion inImage;
    ASSERT_TRUE (offline->prepareInstallFromCache (chosen, inImage)) << offline->getLastErrorMsg();
    offline->launchInstallOfFirmwareFile();
    ASSERT_TRUE (waitForOutcome());
    note ("recovery " + juce::String (outcome.success ? "succeeded" : "failed: " + outcome.message));
    note ("device holds 2.0: " + juce::String (holdsImage (device, "2.0") ? "yes" : "no"));
    noteLog (log);

    juce::StringArray entries;

    for (const auto& entry : offline->readRecord().entries)
        entries.add (entry.run + " " + entry.before.toString() + " -> " + entry.after.toString() + " " + entry.result
                     + (entry.fromCache ? " (kept image)" : ""));

    note ("record: " + entries.joinIntoString (" | "));
    offline.reset();

    EXPECT_EQ (kept.joinIntoString (", "), "2.1, 2.0");
    EXPECT_EQ (chosen.toString(), "2.0");
    EXPECT_TRUE (outcome.success) << outcome.message;
    EXPECT_TRUE (holdsImage (device, "2.0"));
    EXPECT_EQ (bus.modeOf (device), Mode::normal);
    EXPECT_EQ (entries.joinIntoString (" | "), "upgrade 1.9 -> 2.0 updated | upgrade 2.0 -> Invalid firmware write-failed | upgrade Invalid firmware -> 2.0 updated (kept image)");
    compareTranscripts();
}
