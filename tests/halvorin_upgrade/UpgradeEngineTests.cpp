// The upgrade engine end to end: the shipping code against the device
// simulator (both faces) and a firmware server on loopback.

#include "../support/UpgradeEngineTest.h"
#include <ProgressWindow.h>

#include <set>

using namespace HalvorinTest;
using BL = Halvorin::BootloaderComm;
using Halvorin::ProgressWindow;
using CommandFault = SimulatedDevice::CommandFault;

namespace
{
    // Version words as the simulated device holds them: 0x0100 is reported as "2.0", 0x0101 as
    // "2.1" and 0x0102 as "2.2".
    const juce::uint16 v20 = 0x0100, v21 = 0x0101, v22 = 0x0102;

    // 0x70 up to and including 0x81 makes 18 commands, the chunks in which one page is sent.
    std::vector<int> pageCommands()
    {
        std::vector<int> codes;
        for (int code = 0x70; code <= 0x81; ++code)
            codes.push_back (code);
        return codes;
    }

    void append (std::vector<int>& to, const std::vector<int>& codes) { to.insert (to.end(), codes.begin(), codes.end()); }

    /** The commands of a whole upgrade of a FirmwareServer image, from the
        bootloader's identification on. */
    std::vector<int> expectedUpgradeCommands (int emptyCodePages)
    {
        // For the two pages of a test image and 26 empty ones this gives 3 + 38 + 2 + 40 + 26 + 2
        // = 111 commands. The tests compare the whole list, so a repeated, missing or misplaced
        // command fails them.
        std::vector<int> codes { 0x10, 0x10, 0x11 }; // link probe, id, version
        // The first pass sends each page and has its CRC checked with 0x30, but programs nothing.
        // A bad image is thus found while the old firmware is still complete.
        for (int page = 0; page < 2; ++page) { append (codes, pageCommands()); codes.push_back (0x30); }
        // 0x38 sends the AES IV and 0x21 erases the stored version. From 0x21 on the device has no
        // valid version until 0x27 writes the new one, so a run that breaks off in between leaves
        // it in its bootloader.
        append (codes, { 0x38, 0x21 });
        // The second pass sends the same pages again, and 0x37 programs each one after its CRC was
        // found right.
        for (int page = 0; page < 2; ++page) { append (codes, pageCommands()); append (codes, { 0x30, 0x37 }); }
        // One 0x20 erases one code page that the image does not fill.
        for (int page = 0; page < emptyCodePages; ++page) codes.push_back (0x20);
        // The version is written only after the pages are in place, and the restart, 0x01, comes
        // last.
        append (codes, { 0x27, 0x01 });
        return codes;
    }

    /** Whether `run` stands in `values` as one contiguous stretch. */
    bool containsRun (const std::vector<double>& values, const std::vector<double>& run)
    {
        // The sum on the left avoids subtracting unsigned sizes: when `run` is longer than
        // `values`, the loop does not start and the answer is false. Values are compared with a
        // small tolerance because sums such as 0.1 + 0.45 are not exact.
        for (size_t start = 0; start + run.size() <= values.size(); ++start)
            if (std::equal (run.begin(), run.end(), values.begin() + (long) start,
                            [] (double a, double b) { return std::abs (a - b) < 1e-9; }))
                return true;

        return false;
    }
}

// Follows one run from the look at the device to the confirmed version and compares everything it
// leaves: the device's flash and commands, the statuses, the bar, the phase lines and the log. The
// bus, the firmware server, the progress recorder and the outcome belong to the fixture.
TEST_F (UpgradeEngineTest, AWholeUpgradeFromNormalMode)
{
    firmware.publish (DeviceID::HWID_ZINDA_II, "2.1", FirmwareServer::makeImage (DeviceID::HWID_ZINDA_II, "2.1"));
    firmware.publish (DeviceID::HWID_ZINDA_II, "2.2-beta", FirmwareServer::makeImage (DeviceID::HWID_ZINDA_II, "2.2-beta"));
    auto& device = bus.addDevice (16, v20, Mode::normal);
    auto upgrader = makeUpgrader (&progress);

    const auto info = upgrader->getConnectedDeviceInfo();
    EXPECT_TRUE (info.deviceID == DeviceID::HWID_ZINDA_II);
    EXPECT_EQ (info.firmwareVersion.getVersionString(), "2.0");
    EXPECT_FALSE (info.inBootloaderMode || info.multipleDevicesConnected || info.communicationError || info.oldCadentorConnected);

    juce::StringArray list;
    // With both flags false the published beta stays out of the list, so 2.1 is the only version
    // offered.
    ASSERT_TRUE (upgrader->getFWListOfConnectedDevice (list, false, false));
    EXPECT_EQ (list, juce::StringArray { "2.1" });

    // Has to exist before the launch, since the log lines checked at the end are written during
    // the run.
    LogCapture log;
    upgrader->launchUpgrade ("2.1");
    // launchUpgrade() returns while the run is still going on. Nothing below may be looked at
    // before the outcome has arrived.
    ASSERT_TRUE (waitForOutcome());
    EXPECT_TRUE (outcome.success) << outcome.message;
    EXPECT_FALSE (outcome.clickUpload);
    EXPECT_EQ (outcome.message, "");
    EXPECT_TRUE (holdsImage (device, "2.1"));
    EXPECT_EQ (bus.modeOf (device), Mode::normal);
    // The test image has two pages and leaves 26 code pages empty, each of which costs one erase
    // command.
    EXPECT_EQ (device.commandCodes(), expectedUpgradeCommands (26));

    EXPECT_EQ (progress.getStatuses(), (juce::StringArray { "Downloading firmware 2.1...", "Verifying firmware 2.1...",
                                                            "Updating device firmware to 2.1...", "Waiting for device to restart..." }));
    const auto values = progress.getValues();
    ASSERT_FALSE (values.empty());
    // The bar fills once for the download and goes back to 0 for the restart that follows.
    EXPECT_TRUE (containsRun (values, { 0.0, 1.0, 0.0 }));                               // download, then the restart
    // Verification starts at 0.1 and shares 0.9 among the pages: with two pages each adds 0.45, so
    // the bar goes 0.1, 0.55, 1.0.
    EXPECT_TRUE (containsRun (values, { 0.1, 0.1 + 0.45, 0.1 + 0.9, 1.0 }));             // verification of 2 pages
    // Programming shares 0.75 between the two pages, 0.375 each, reported in two halves of 0.1875.
    // From 0.1 this gives 0.2875, 0.475, 0.6625 and 0.85.
    std::vector<double> programming { 0.0, 0.05, 0.1, 0.1 + 0.1875, 0.1 + 0.375, 0.1 + 0.5625, 0.85 };
    // The bar is set to 0.9 once for each erased page, so it receives the value 26 times in a row.
    programming.insert (programming.end(), 26, 0.9);
    programming.push_back (1.0);
    programming.push_back (0.0);                                                         // the restart starts the bar again
    programming.push_back (0.1);
    EXPECT_TRUE (containsRun (values, programming));
    EXPECT_EQ (values.back(), 1.0);

    // What the user reads beside the status: every page, and the warning
    // exactly while the firmware is being replaced.
    EXPECT_EQ (progress.getPhaseLines(), (juce::StringArray { "Downloading the firmware", "Restarting into update mode",
                                                              "Checking the image: page 1 of 2", "Checking the image: page 2 of 2",
                                                              "! Writing page 1 of 2", "! Writing page 2 of 2", "! Finishing the firmware",
                                                              "Restarting with the new firmware", "Checking what was written" }));

    // The expected log lines are worked out from the pages the server builds its image of. Both
    // passes send the same words, so a page is logged with the same CRC under "Checking" and under
    // "Programming".
    const auto records = FirmwareServer::pagesOf ("2.1");
    for (const auto& [phase, page] : { std::pair { "Checking", 0 }, std::pair { "Programming", 0 }, std::pair { "Checking", 1 },
                                       std::pair { "Programming", 1 } })
    {
        const auto& record = records[(size_t) page];
        EXPECT_TRUE (log.contains ("-> " + juce::String (phase) + " page " + juce::String (record.number)
                                   + (record.encrypted ? " (encrypted)" : "") + " with CRC 0x"
                                   + juce::String::toHexString ((juce::int64) Halvorin::CRC32::calculate (record.words.data(), 256))))
            << phase << " " << record.number;
    }
    EXPECT_TRUE (log.contains ("-> Erasing page 31"));
    EXPECT_TRUE (log.contains ("-> Writing FW version..."));
    // This line belongs to the way back after a failure, so a run that went well must not log it.
    EXPECT_FALSE (log.contains ("Trying to restart to normal firmware..."));
    EXPECT_FALSE (log.contains ("taken as delivered")) << "an answered restart";
}

TEST_F (UpgradeEngineTest, FromBootloaderModeDowngradeAndWithoutAVersion)
{
    struct Row { const char* name; Mode mode; juce::uint16 version; const char* target; };

    // The rows differ in where the device starts and what it holds. A version word of 0xFFFF
    // stands for no valid version, and neither that nor a newer version on the device may stop the
    // chosen one from being installed.
    for (const auto& row : { Row { "in bootloader mode", Mode::bootloader, v20, "2.1" },
                             Row { "a downgrade", Mode::normal, v22, "2.1" },
                             Row { "no valid version", Mode::bootloader, 0xFFFF, "2.1" },
                             Row { "a beta over a release", Mode::normal, v21, "2.2-beta" } })
    {
        // Each row starts with an empty bus and a server of its own, so no device or published
        // version is left over from the row before.
        bus.reset();
        FirmwareServer server;
        server.publish (DeviceID::HWID_CADENTOR, "2.1", FirmwareServer::makeImage (DeviceID::HWID_CADENTOR, "2.1"));
        server.publish (DeviceID::HWID_CADENTOR, "2.2-beta", FirmwareServer::makeImage (DeviceID::HWID_CADENTOR, "2.2-beta"));
        auto& device = bus.addDevice (1, row.version, row.mode);
        makeDevicesQuick (device);

        auto worker = makeWorker (&progress, server.getRootAddress());
        WaitSkipper skipper (*worker);
        // Without this the last row could not choose "2.2-beta". The rows that install 2.1 still
        // find it with betas shown.
        worker->showBetaFirmware (true);

        EXPECT_TRUE (checkAndUpgrade (*worker, row.target)) << row.name << ": " << outcome.message;
        EXPECT_TRUE (holdsImage (device, row.target)) << row.name;
        EXPECT_EQ (bus.modeOf (device), Mode::normal) << row.name;

        // A device that starts in its bootloader gets no MIDI restart.
        const juce::MemoryBlock restart (Halvorin::MIDISysExComm::SYSEX_COMMAND_RESTART_TO_BOOTLOADER, 6);
        // Compares whole messages of six bytes. From normal mode the restart is sent exactly once,
        // so a second one would fail the row too.
        EXPECT_EQ (std::count (device.receivedSysEx.begin(), device.receivedSysEx.end(), restart),
                   row.mode == Mode::bootloader ? 0 : 1) << row.name;
    }
}

TEST_F (UpgradeEngineTest, AnImageWithoutPagesIsRefusedBeforeTheDeviceSeesIt)
{
    // The image is well formed and carries a version, but its list of pages is empty. The refusal
    // has to come from looking at the contents, not from a broken file.
    firmware.publish (DeviceID::HWID_ZINDA_II, "2.1",
                      Halvorin::FirmwareImageBuilder::build (16, v21, { 1, 2, 3, 4 }, {}));
    auto& device = bus.addDevice (16, v20, Mode::bootloader);
    makeDevicesQuick (device);
    auto worker = makeWorker (&progress);
    WaitSkipper skipper (*worker);

    EXPECT_FALSE (checkAndUpgrade (*worker, "2.1"));
    EXPECT_EQ (outcome.message, "The downloaded firmware '2.1' seems to be invalid, please try again and contact support");
    // Only the commands that identify the device and the restart back to its firmware are allowed.
    // A page chunk, an erase or a version write would mean that the run had started on the device.
    for (const auto code : device.commandCodes())
        EXPECT_TRUE (code == 0x10 || code == 0x11 || code == 0x01) << code;
    EXPECT_EQ (device.versionBlob, v20);
}

TEST_F (UpgradeEngineTest, DestroyingTheWorkerMidRunWaitsForItAndReleasesTheUsbLibrary)
{
    firmware.publish (DeviceID::HWID_ZINDA_II, "2.1", FirmwareServer::makeImage (DeviceID::HWID_ZINDA_II, "2.1"));
    // Starting in the bootloader, the run needs no MIDI restart first, so USB traffic begins soon
    // after the launch.
    auto& device = bus.addDevice (16, v20, Mode::bootloader);
    makeDevicesQuick (device);
    auto worker = makeWorker (&progress);
    // The order matters: the check finds the model, the list is fetched for that model, and the
    // target is taken from the list before the run is launched.
    ASSERT_TRUE (worker->checkIfDeviceConnected (false));
    juce::StringArray list;
    ASSERT_TRUE (worker->getFirmwareList (list));
    worker->setFirmwareTargetVersion (list[0]);
    worker->launchRun();

    // More than 30 records of traffic is well inside a run that sends over a hundred commands, so
    // the worker is destroyed in the middle of it. The lock is needed because the run adds to the
    // traffic at the same time.
    ASSERT_TRUE (runMessageLoopUntil ([&] { std::lock_guard<std::mutex> g (bus.getLock()); return device.traffic.size() > 30; }));
    // Returns only when the run has stopped. If it came back earlier, the counters read next would
    // still show an open device.
    worker.reset();

    const auto counters = simulatedLibusb().getCounters();
    // Every start of the library needs its own exit. Together with the two zeros below this shows
    // that a broken-off run gives back the interface, the handle and the library.
    EXPECT_EQ (counters.initCalls, counters.exitCalls);
    EXPECT_EQ (counters.openHandles, 0);
    EXPECT_EQ (counters.claimedInterfaces, 0);
    EXPECT_EQ (outcome.calls, 0); // no report after the worker has gone
}

//==============================================================================
// Every user-facing failure text of the presence checks, the programming
// sequence and the click upload, each reached through a simulated fault.
TEST_F (UpgradeEngineTest, FailureTexts)
{
    // One failure: how to bring it about, the text the user gets, whether the worker then sends
    // the device back to its firmware, and the mode in which the device is left. The outcome codes
    // stand in a second table further down, matched by position.
    struct Row
    {
        const char* name;
        juce::uint16 startVersion;
        Mode startMode;
        std::function<void (SimulatedDevice&, FirmwareServer&)> arrange;   // before the check
        // Only for changes between a check that went well and the launch, which the run has to
        // notice when it looks again.
        std::function<void (SimulatedDevice&)> betweenCheckAndRun;        // may be empty
        juce::String text;              // exact, or the start when it ends with "*"
        bool restartsAfterFailure;      // "Trying to restart to normal firmware..."
        Mode modeAfter;                 // where the failure leaves the device
        const char* target = "2.1";
    };

    const auto publish21 = [] (SimulatedDevice&, FirmwareServer& server)
    {
        server.publish (DeviceID::HWID_CADENTOR, "2.1", FirmwareServer::makeImage (DeviceID::HWID_CADENTOR, "2.1"));
    };
    // Publishes the image and then applies one change to the device. Both functions are captured
    // by value because the returned one lives on in a row after `change` has gone out of scope.
    const auto with = [publish21] (std::function<void (SimulatedDevice&)> change)
    {
        return [publish21, change] (SimulatedDevice& device, FirmwareServer& server) { publish21 (device, server); change (device); };
    };
    // Given when the device finds a wrong CRC. An image already refused on the computer says "The
    // downloaded firmware" instead.
    const juce::String verifyCrc = "The firmware '2.1' seems to be invalid, please try again and contact support";

    // CRC checks are counted over the run. A two-page image uses checks 1 and 2 for verification,
    // so failing check 1 hits the verification, and failing checks 3 and 4 hits the first
    // programmed page and its second try. A wrong answer's last number returns as R in the text:
    // 0xC1 gives "R=0xc1", and C is the command that failed.
    const Row rows[] = {
        { "unplugged before the run", v20, Mode::normal, publish21, [] (auto& d) { SimulatedBus::get().unplug (d); },
          "The device was disconnected", false, Mode::unplugged },
        { "another model before the run", v20, Mode::normal, publish21,
          [] (auto& d) { SimulatedBus::get().unplug (d); std::lock_guard<std::mutex> g (SimulatedBus::get().getLock()); d.hardwareId = 16; d.midiPortBaseName = "Zinda II"; SimulatedBus::get().getLock().unlock(); SimulatedBus::get().plugIn (d, Mode::normal); SimulatedBus::get().getLock().lock(); },
          "The device has changed - please start over", false, Mode::normal },
        { "another version before the run", v20, Mode::normal, publish21,
          [] (auto& d) { std::lock_guard<std::mutex> g (SimulatedBus::get().getLock()); d.versionBlob = v22; },
          "The device firmware version has changed - please start over", false, Mode::normal },
        { "restarted into the bootloader before the run", v20, Mode::normal, publish21,
          [] (auto& d) { SimulatedBus::get().unplug (d); SimulatedBus::get().plugIn (d, Mode::bootloader); },
          "The device was restarted unepxectedly - please start over", false, Mode::bootloader },
        { "a version not in the list", v20, Mode::bootloader, publish21, {},
          "This firmware version is invalid, please select a valid version", true, Mode::normal, "2.1-beta" },
        { "download broken off", v20, Mode::bootloader,
          [] (auto&, auto& server) { server.publish (DeviceID::HWID_CADENTOR, "2.1", FirmwareServer::makeImage (DeviceID::HWID_CADENTOR, "2.1"), std::string()); },
          {}, "Failed to download firmware '2.1', please check your internet connection", true, Mode::normal },
        { "image not as listed", v20, Mode::bootloader,
          [] (auto&, auto& server) { server.publish (DeviceID::HWID_CADENTOR, "2.1", FirmwareServer::makeImage (DeviceID::HWID_CADENTOR, "2.1"), std::string ("HvN FW nonsense")); },
          {}, "The downloaded firmware '2.1' seems to be invalid, please try again and contact support", true, Mode::normal },
        { "newer image format", v20, Mode::bootloader,
          [] (auto&, auto& server) { server.publish (DeviceID::HWID_CADENTOR, "2.1", Halvorin::FirmwareImageBuilder::build (1, v21, { 1, 2, 3, 4 }, FirmwareServer::pagesOf ("2.1"), 0x0200)); },
          {}, "The downloaded firmware '2.1' is using a newer file format - please make sure you are using the latest version of this software", true, Mode::normal },
        { "bootloader never appears", v20, Mode::normal, with ([] (auto& d) { d.bootloaderEntryDelayMs = 600000; }), {},
          "Failed to connect to the device in bootloader mode, is your device showing 'rdy' or has a green light on?", false, Mode::unplugged },
        { "bootloader of another model", v20, Mode::normal, with ([] (auto& d) { d.bootloaderReportedId = 16; }), {},
          "It seems the bootloader of your device is corrupt, please contact support", true, Mode::normal },
        { "bootloader of an unknown model", v20, Mode::normal, with ([] (auto& d) { d.bootloaderReportedId = 5; }), {},
          "Unknown device connected, please contact support", true, Mode::normal },
        { "bootloader cannot be opened", v20, Mode::normal, with ([] (auto&) { SimulatedLibusb::get().failNext (LibusbCall::open, -3, 100); }), {},
          Halvorin::UserMessages::usbAccessDenied().text, false, Mode::bootloader },
        { "CRC wrong in verification", v20, Mode::bootloader, with ([] (auto& d) { d.failCrcChecksFrom = 1; d.failCrcChecksCount = 1; }), {},
          verifyCrc, true, Mode::normal },
        { "CRC wrong twice in programming", v20, Mode::bootloader, with ([] (auto& d) { d.failCrcChecksFrom = 3; d.failCrcChecksCount = 2; }), {},
          "An error occured while writing the firmware (invalid CRC), please try again (support info:  C=0x30 R=0xd7)", true, Mode::bootloader },
        { "program page answered wrongly", v20, Mode::bootloader,
          with ([] (auto& d) { d.commandFaults = { { 0x37, CommandFault::Kind::wrongAnswer, 3, 0xC1 } }; }), {},
          "Unexpected response from the device (support info:  C=0x37 R=0xc1)", true, Mode::bootloader },
        { "AES IV never answered", v20, Mode::bootloader,
          with ([] (auto& d) { d.commandFaults = { { 0x38, CommandFault::Kind::noAnswer, 3 } }; }), {},
          "Timed out while communicating with device, please check your USB connection (support info:  E=Operation timed out C=0x38)", true, Mode::normal },
        { "unplugged while erasing the version", v20, Mode::bootloader,
          with ([] (auto& d) { d.commandFaults = { { 0x21, CommandFault::Kind::unplug } }; }), {},
          "The device disconnected during communication, please check your USB connection", false, Mode::unplugged },
        { "unplugged at the restart", v20, Mode::bootloader,
          with ([] (auto& d) { d.commandFaults = { { 0x01, CommandFault::Kind::unplug } }; }), {},
          "Upgrade was successful, but failed to restart the device: The device disconnected during communication, please check your USB connection", false, Mode::unplugged },
        { "restart answered wrongly", v20, Mode::bootloader,
          with ([] (auto& d) { d.commandFaults = { { 0x01, CommandFault::Kind::wrongAnswer, 3, 0xE3 } }; }), {},
          "Update was successful, but failed to reconnect to the device after restarting", true, Mode::normal },
        { "never back after the restart", v20, Mode::bootloader, with ([] (auto& d) { d.neverComesBackAfterRestart = true; }), {},
          "Update was successful, but failed to reconnect to the device after restarting", false, Mode::unplugged },
        { "back with another version", v20, Mode::bootloader, with ([] (auto& d) { d.storesVersionInstead = v22; }), {},
          "Update was successful, but the device did not restart with the correct firmware version", false, Mode::normal },
        { "silent after the restart", v20, Mode::bootloader,
          with ([] (auto& d) { d.repliesBeforeSilence = 0; }), {},
          "Failed to communicate with the device via USB-MIDI", false, Mode::normal },
    };

    // The outcome every surface renders, row by row: its code, what was
    // written, and what the device was when the run last saw it.
    using Written = Halvorin::RunOutcome::Written;
    using After = Halvorin::RunOutcome::DeviceAfter;
    // versionAfter is 0xFFFF where the run could not learn a version, be it that the device was
    // not seen or that its version had been erased.
    struct Expected { const char* code; Written written; After after; juce::uint16 versionAfter; };
    // What counts is whether 0x21, which erases the version, was reached. The missing answer to
    // 0x38 comes just before it: nothing is written and the device goes back to 2.0. A wrong CRC
    // in programming comes after it: a part is written and the device stays in its bootloader. In
    // the last row the device does run its firmware, but as it answers nothing the run has not
    // seen it.
    const Expected expected[] = {
        { "device-changed", Written::nothing, After::notSeen, 0xFFFF },
        { "device-changed", Written::nothing, After::onFirmware, v20 },
        { "device-changed", Written::nothing, After::onFirmware, v22 },
        { "device-changed", Written::nothing, After::inBootloader, v20 },
        { "not-published", Written::nothing, After::onFirmware, v20 },
        { "download-failed", Written::nothing, After::onFirmware, v20 },
        { "image-invalid", Written::nothing, After::onFirmware, v20 },
        { "image-invalid", Written::nothing, After::onFirmware, v20 },
        { "restart-into-update-mode-failed", Written::nothing, After::notSeen, 0xFFFF },
        { "restart-into-update-mode-failed", Written::nothing, After::onFirmware, v20 },
        { "restart-into-update-mode-failed", Written::nothing, After::onFirmware, v20 },
        { "usb-access-denied", Written::nothing, After::inBootloader, v20 },
        { "verify-failed", Written::nothing, After::onFirmware, v20 },
        { "write-failed", Written::part, After::inBootloader, 0xFFFF },
        { "write-failed", Written::part, After::inBootloader, 0xFFFF },
        { "write-failed", Written::nothing, After::onFirmware, v20 },
        { "write-failed", Written::part, After::notSeen, 0xFFFF },
        { "not-back-after-restart", Written::all, After::notSeen, 0xFFFF },
        { "not-back-after-restart", Written::all, After::onFirmware, 0xFFFF },
        { "not-back-after-restart", Written::all, After::notSeen, 0xFFFF },
        { "version-not-confirmed", Written::all, After::onFirmware, v22 },
        { "not-back-after-restart", Written::all, After::notSeen, 0xFFFF },
    };
    // Guards the number of rows, not their order: a new row needs its partner at the same position
    // in the other table.
    static_assert (std::size (expected) == std::size (rows));

    for (size_t index = 0; index < std::size (rows); ++index)
    {
        const auto& row = rows[index];
        bus.reset();
        FirmwareServer server;
        auto& device = bus.addDevice (1, row.startVersion, row.startMode);
        makeDevicesQuick (device);
        // Comes before the worker asks the server for its list, because this is also where the
        // row's image is published.
        row.arrange (device, server);

        // The outcome belongs to the fixture and would still hold the row before, which
        // waitForOutcome() must not take for this one.
        outcome = {};
        auto worker = makeWorker (&progress, server.getRootAddress());
        WaitSkipper skipper (*worker);

        // The check goes well in every row: the faults are placed where only the run itself meets
        // them.
        ASSERT_TRUE (worker->checkIfDeviceConnected (false)) << row.name << ": " << worker->getLastErrorMsg();
        juce::StringArray list;
        ASSERT_TRUE (worker->getFirmwareList (list)) << row.name;

        // An empty std::function may not be called, and most rows leave this one empty.
        if (row.betweenCheckAndRun)
        {
            row.betweenCheckAndRun (device);
            processPendingMessages(); // the MIDI link's port lists follow the change before the run
        }

        // Starts after the check, so only lines of the run itself are searched.
        LogCapture log;
        worker->setFirmwareTargetVersion (row.target);
        worker->launchRun();
        ASSERT_TRUE (waitForOutcome()) << row.name;
        EXPECT_FALSE (outcome.success) << row.name;

        if (row.text.endsWith ("*"))
            EXPECT_TRUE (outcome.message.startsWith (row.text.dropLastCharacters (1))) << row.name << ": " << outcome.message;
        else
            EXPECT_EQ (outcome.message, row.text) << row.name;

        // The four rows with a change in between are turned down when the run looks at the device
        // again. The upgrade has not begun by then, so the line about a failed upgrade must be
        // absent.
        const bool failedAtTheStart = row.betweenCheckAndRun != nullptr;
        EXPECT_EQ (log.contains ("!!!! Firmware upgrade failed: " + outcome.message), ! failedAtTheStart) << row.name;
        EXPECT_EQ (log.contains ("Trying to restart to normal firmware..."), row.restartsAfterFailure) << row.name;
        // The last words beside the status say what the wait after a failure is for.
        EXPECT_EQ (progress.getPhaseLines().strings.getLast() == "Sending the device back to its firmware", row.restartsAfterFailure) << row.name;
        // The outcome can arrive while the device is still restarting, so its mode is read only
        // once the bus has come to rest.
        bus.waitUntilIdle();
        EXPECT_EQ (bus.modeOf (device), row.modeAfter) << row.name;

        const auto& run = worker->getLastRunOutcome();
        // The code is compared as text, because the same name goes into the record, as checked at
        // the end of the row.
        EXPECT_STREQ (run.getCodeName(), expected[index].code) << row.name;
        EXPECT_EQ (run.text, outcome.message) << row.name;
        EXPECT_EQ (run.written, expected[index].written) << row.name;
        EXPECT_EQ (run.deviceAfter, expected[index].after) << row.name;
        EXPECT_EQ (run.versionAfter.getVersionBlob(), expected[index].versionAfter) << row.name;
        const auto entries = worker->getRecord().read().entries;
        // A run refused at its start is recorded as well, so an entry is expected in every row.
        ASSERT_FALSE (entries.empty()) << row.name;
        EXPECT_EQ (entries.back().result, expected[index].code) << row.name;
    }
}

// A device in its bootloader that answers badly is no absent device: the
// MIDI look, which finds nothing, does not overwrite the bootloader's problem.
TEST_F (UpgradeEngineTest, ABootloaderThatAnswersBadlyIsReportedAsSuch)
{
    using Halvorin::LookProblem;
    using Messages = Halvorin::UserMessages;
    using CommandFault = SimulatedDevice::CommandFault;

    // A device that is there and answers wrongly or not at all, and what the look has to say about
    // it.
    struct Row
    {
        const char* name;
        std::function<void (SimulatedDevice&)> arrange;
        LookProblem problem;
        juce::String text;   // the start of the look's text
    };

    // The faults hit the two questions of the look: 0x10 asks for the model and 0x11 for the
    // version. A missing answer is reported as not answering. A wrong one, or a model number that
    // is unknown such as 5, is reported as answered wrongly.
    const Row rows[] = {
        { "an unknown model", [] (auto& d) { d.bootloaderReportedId = 5; }, LookProblem::bootloaderAnsweredWrongly,
          "Unknown device connected, please contact support" },
        { "the model's request unanswered", [] (auto& d) { d.commandFaults = { { 0x10, CommandFault::Kind::noAnswer, 3 } }; },
          LookProblem::bootloaderNotAnswering, "Timed out while communicating with device, please check your USB connection (support info: " },
        { "the model's request answered wrongly", [] (auto& d) { d.commandFaults = { { 0x10, CommandFault::Kind::wrongAnswer, 3, 0xC1 } }; },
          LookProblem::bootloaderAnsweredWrongly, "An internal error happened (support info:  C=0x10 R=0xc1)" },
        { "the version's request unanswered", [] (auto& d) { d.commandFaults = { { 0x11, CommandFault::Kind::noAnswer, 3 } }; },
          LookProblem::bootloaderNotAnswering, "Timed out while communicating with device, please check your USB connection (support info: " },
    };

    for (const auto& row : rows)
    {
        bus.reset();
        auto& device = bus.addDevice (16, v20, Mode::bootloader);
        makeDevicesQuick (device);
        {
            // These rows change only the device, so the whole arrangement can be done under the
            // bus's lock.
            const std::lock_guard<std::mutex> guard (bus.getLock());
            row.arrange (device);
        }

        auto upgrader = makeUpgrader (&progress);
        const auto info = upgrader->getConnectedDeviceInfo();
        // True of the last row too: there the model was answered and only the version was not, yet
        // the look gives out no device.
        EXPECT_FALSE (info.deviceID.isValid()) << row.name;
        EXPECT_EQ (info.lookProblem, row.problem) << row.name;
        EXPECT_TRUE (info.communicationError) << row.name;
        EXPECT_TRUE (upgrader->getLastErrorMsg().startsWith (row.text)) << row.name << ": " << upgrader->getLastErrorMsg();

        // The window's box and line, and the tool's text, say so.
        const auto problem = Messages::findProblem (info);
        // The finer distinction ends here: silence and wrong answers lead to the same problem for
        // the user, and only the text tells them apart.
        EXPECT_EQ (problem, Messages::Problem::communicationFailed) << row.name;
        EXPECT_EQ (Messages::describe (problem, upgrader->getLastErrorMsg()).title, "Failed to communicate with device") << row.name;
        EXPECT_TRUE (Messages::describe (problem, upgrader->getLastErrorMsg()).text.contains (row.text)) << row.name;
        EXPECT_EQ (Messages::deviceLine (info, problem), "Failed to communicate with device") << row.name;
    }

    // With nothing there at all, it is no device.
    bus.reset();
    // A new upgrader, so that nothing an earlier look found can colour this one.
    auto upgrader = makeUpgrader (&progress);
    const auto none = upgrader->getConnectedDeviceInfo();
    EXPECT_EQ (none.lookProblem, LookProblem::nonePresent);
    EXPECT_EQ (Messages::findProblem (none), Messages::Problem::noDevice);
}

// Without the MIDI service the look cannot know whether a device is there
// in normal mode: it says so, with the service's own cause and fix.
TEST_F (UpgradeEngineTest, AMissingMidiServiceIsAProblemOfItsOwn)
{
    using Messages = Halvorin::UserMessages;
    // A made-up cause that must pass through unchanged into the error text and the message box.
    const juce::String cause = "The ALSA sequencer cannot be opened (No such file or directory): load its kernel module with 'sudo modprobe snd-seq'";
    auto layer = std::make_unique<Halvorin::Simulation::SimulatedMidiPortLayer>();
    // Has to be set before the layer is moved into the MIDISysExComm, after which this pointer is
    // empty.
    layer->setServiceProblem (cause);
    Upgrader upgrader ({}, {}, new Halvorin::MIDISysExComm (std::move (layer)), firmware.getRootAddress(), &progress);

    const auto info = upgrader.getConnectedDeviceInfo();
    EXPECT_EQ (info.lookProblem, Halvorin::LookProblem::midiServiceMissing);
    // Kept apart from a device that fails to answer: communicationError stays false, since no
    // device was spoken to.
    EXPECT_FALSE (info.communicationError);
    EXPECT_EQ (upgrader.getLastErrorMsg(), cause);

    const auto problem = Messages::findProblem (info);
    ASSERT_EQ (problem, Messages::Problem::midiServiceMissing);
    const auto box = Messages::describe (problem, upgrader.getLastErrorMsg());
    EXPECT_EQ (box.title, "MIDI service not available");
    EXPECT_TRUE (box.text.contains (cause)) << box.text;
    EXPECT_EQ (Messages::deviceLine (info, problem), "MIDI service not available");
    // In a terminal the text names the "doctor" command as well.
    EXPECT_TRUE (Messages::describe (problem, cause, Messages::Shown::onTerminal).text.contains ("doctor"));

    // A device in its bootloader is found all the same.
    bus.addDevice (16, v20, Mode::bootloader);
    // The same upgrader finds this device over USB, for which the MIDI service is not needed.
    EXPECT_TRUE (upgrader.getConnectedDeviceInfo().deviceID.isValid());
}

// Goes through the results of a look one by one: nothing there, a device that stays silent, one
// that is seen but cannot be used, and two at once. One upgrader serves them all, so each look
// also has to replace the result of the one before.
TEST_F (UpgradeEngineTest, TheCheckTellsAbsenceFromFailure)
{
    auto upgrader = makeUpgrader (&progress);
    auto info = upgrader->getConnectedDeviceInfo();
    EXPECT_FALSE (info.deviceID.isValid());
    EXPECT_FALSE (info.communicationError);
    EXPECT_EQ (upgrader->getLastErrorMsg(), "No device found");

    auto& device = bus.addDevice (16, v20, Mode::normal);
    // The device keeps its MIDI ports and gives no reply, which must read as a failure and not as
    // an absent device.
    device.midiReplyFault = SimulatedDevice::MidiReplyFault::noReply;
    processPendingMessages(); // the port lists are refreshed on the message thread
    LogCapture log;
    info = upgrader->getConnectedDeviceInfo();
    EXPECT_FALSE (info.deviceID.isValid());
    EXPECT_TRUE (info.communicationError);
    EXPECT_EQ (upgrader->getLastErrorMsg(), "Failed to communicate with the device via USB-MIDI");
    // Three attempts are made in all: the first two failures say how many are left, the last of
    // them in the singular, and the third gives up.
    EXPECT_TRUE (log.contains ("MIDI Comm getVersionAndDeviceID() failed - 2 attempts left..."));
    EXPECT_TRUE (log.contains ("MIDI Comm getVersionAndDeviceID() failed - 1 attempt left..."));
    EXPECT_TRUE (log.contains ("!!! MIDI Comm getVersionAndDeviceID() failed - aborting!"));

    // Seen but not usable: a port another program holds, a bootloader the
    // system will not open. Neither is "no device", and each says what to do.
    using Messages = Halvorin::UserMessages;
    const auto portHeld = Messages::midiPortInUse ("Zinda II").text;
    const auto accessDenied = Messages::usbAccessDenied().text;

    // For the refused bootloader, libusb's access error -3 is returned for the next 100 attempts
    // to open it, so trying again does not hide the refusal.
    struct Row { const char* name; Mode mode; std::function<void (SimulatedDevice&)> arrange; Messages::Problem problem; juce::String text; };

    // The device under the bus's lock; the library's faults without it (the
    // library takes the bus's lock while it holds its own).
    for (const auto& row : { Row { "output held", Mode::normal, [&] (auto& d) { const std::lock_guard<std::mutex> guard (bus.getLock()); d.outputOpenFails = true; },
                                   Messages::Problem::midiPortInUse, portHeld },
                             Row { "input held", Mode::normal, [&] (auto& d) { const std::lock_guard<std::mutex> guard (bus.getLock()); d.inputOpenFails = true; },
                                   Messages::Problem::midiPortInUse, portHeld },
                             Row { "bootloader refused", Mode::bootloader,
                                   [] (auto&) { SimulatedLibusb::get().failNext (LibusbCall::open, -3, 100); },
                                   Messages::Problem::usbAccessDenied, accessDenied } })
    {
        bus.reset();
        auto& held = bus.addDevice (16, v20, row.mode);
        row.arrange (held);
        processPendingMessages();
        info = upgrader->getConnectedDeviceInfo();
        EXPECT_FALSE (info.deviceID.isValid()) << row.name;
        EXPECT_EQ (Messages::findProblem (info), row.problem) << row.name;
        EXPECT_EQ (upgrader->getLastErrorMsg(), row.text) << row.name;
        // For these problems the box shows the look's text unchanged, with nothing put before or
        // after it.
        EXPECT_EQ (Messages::describe (Messages::findProblem (info), upgrader->getLastErrorMsg()).text, row.text) << row.name;
    }

    // Two devices, one in its bootloader: several.
    bus.reset();
    // The Zinda II is in its bootloader and the Cadentor on its firmware. The look reports the one
    // in the bootloader and only flags that there are more.
    bus.addDevice (16, v20, Mode::bootloader);
    bus.addDevice (1, v20, Mode::normal);
    processPendingMessages(); // port lists refreshed
    info = upgrader->getConnectedDeviceInfo();
    EXPECT_TRUE (info.inBootloaderMode);
    EXPECT_TRUE (info.deviceID == DeviceID::HWID_ZINDA_II);
    EXPECT_TRUE (info.multipleDevicesConnected);
}

//==============================================================================
namespace
{
    /** The title of the progress window (an alert window of this process). */
    juce::String progressWindowTitle()
    {
        // Takes the first alert window among the top-level windows and skips those of other kinds.
        // With none open the title is empty, which the tests read as no run in progress.
        for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
            if (auto* window = dynamic_cast<juce::AlertWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
                return window->getName();

        return {};
    }
}

// Through the facade and the window's progress window.
// What a preview converted (and showed) is uploaded as it was: the file is
// not read again, and may by then hold anything.
TEST_F (UpgradeEngineTest, AClickConvertedBeforeIsUploadedAsItWas)
{
    ScratchFolder folder;
    const auto source = writeClickSource (folder.getFile ("click.wav"));
    auto& device = bus.addDevice (16, v20, Mode::normal);
    ProgressWindow progressWindow ("Firmware update in progress");
    auto upgrader = makeUpgrader (&progressWindow);
    // A processor outside the upgrader, like that of a preview: only the samples copied from it
    // are handed over.
    Halvorin::AudioClickProcessor preview;
    ASSERT_TRUE (preview.convertFile (source, false, true, true, true));
    // From here on a second reading of the file would fail, so the upload can succeed only with
    // the samples it was given.
    ASSERT_TRUE (source.replaceWithText ("no longer a sound"));

    ASSERT_TRUE (upgrader->getConnectedDeviceInfo().deviceID.isValid());
    // Without samples there is nothing to upload. This is refused here, before any run, although
    // the file itself exists.
    EXPECT_FALSE (upgrader->prepareUploadOfConvertedClick ({}, source));
    EXPECT_EQ (upgrader->getLastErrorMsg(), "No click has been converted from the file '" + source.getFullPathName() + "'");
    ASSERT_TRUE (upgrader->prepareUploadOfConvertedClick (preview.copyClickSamples(), source));
    upgrader->uploadCustomClick (Halvorin::CustomAudioClick::CLICK_1);
    ASSERT_TRUE (waitForOutcome());
    EXPECT_TRUE (outcome.success) << outcome.message;

    // A click fills 8 pages of 256 words: 8192 bytes, or 4096 samples of 16 bits. The first slot
    // starts at page 96.
    for (int i = 0; i < 8; ++i)
    {
        juce::uint32 words[256];
        preview.getAudioDataAsFWPage (i, words);
        // The lock is held for one comparison at a time, because the simulated device's flash is
        // shared with the bus.
        std::lock_guard<std::mutex> guard (bus.getLock());
        EXPECT_TRUE (std::equal (std::begin (words), std::end (words), device.flash[(size_t) (96 + i)].begin())) << i;
    }
}

// Uploads into the third slot and then installs firmware with the same upgrader, which shows that
// being set for a click does not outlast its run.
TEST_F (UpgradeEngineTest, AClickUploadIntoASlot)
{
    ScratchFolder folder;
    const auto source = writeClickSource (folder.getFile ("click.wav"));
    auto& device = bus.addDevice (16, v20, Mode::normal);
    ProgressWindow progressWindow ("Firmware update in progress");
    auto upgrader = makeUpgrader (&progressWindow);

    ASSERT_TRUE (upgrader->getConnectedDeviceInfo().deviceID.isValid());
    ASSERT_TRUE (upgrader->prepareUploadOfCustomClick (source, true, true, true, true));
    EXPECT_EQ (progressWindowTitle(), ""); // the window exists only while a run lasts

    LogCapture log;
    upgrader->uploadCustomClick (Halvorin::CustomAudioClick::CLICK_3);
    // The call has returned while the run goes on, so the window is already open, under the title
    // for clicks.
    EXPECT_EQ (progressWindowTitle(), "Click upload in progress");
    ASSERT_TRUE (waitForOutcome());
    EXPECT_TRUE (outcome.success) << outcome.message;
    EXPECT_TRUE (outcome.clickUpload);
    EXPECT_EQ (progressWindowTitle(), "");

    // Slot 3 is pages 112 to 119, written in order, unencrypted.
    Halvorin::AudioClickProcessor expected;
    // Converts the source a second time on its own. The four flags must be the same as in
    // prepareUploadOfCustomClick() above, or the samples would differ.
    ASSERT_TRUE (expected.loadFile (source, true, true, true, true));
    juce::StringArray pagesLogged;
    for (int i = 0; i < 8; ++i)
    {
        // Eight pages a slot, starting at 96, put slot 3 at 96 + 2 * 8 = 112.
        juce::uint32 words[256];
        expected.getAudioDataAsFWPage (i, words);
        std::lock_guard<std::mutex> guard (bus.getLock());
        EXPECT_TRUE (std::equal (std::begin (words), std::end (words), device.flash[(size_t) (112 + i)].begin())) << i;
        EXPECT_FALSE (device.pageStoredEncrypted[(size_t) (112 + i)]);
        pagesLogged.add ("-> Programming for custom click - page " + juce::String (112 + i) + " with CRC 0x"
                         + juce::String::toHexString ((juce::int64) Halvorin::CRC32::calculate (words, 256)));
    }

    // Only the programming lines are picked out, in the order they were logged. Comparing whole
    // lists also catches a page written twice or out of order.
    juce::StringArray programmingLines;
    for (const auto& line : log.messages())
        if (line.startsWith ("-> Programming for custom click"))
            programmingLines.add (line);
    EXPECT_EQ (programmingLines, pagesLogged);
    EXPECT_EQ (bus.modeOf (device), Mode::normal);
    // A click upload leaves the firmware alone: the version is the one from before.
    EXPECT_EQ (device.versionBlob, v20);

    // The next launch is a firmware upgrade again.
    firmware.publish (DeviceID::HWID_ZINDA_II, "2.1", FirmwareServer::makeImage (DeviceID::HWID_ZINDA_II, "2.1"));
    // The device is looked at again, because it has restarted since the last look.
    ASSERT_TRUE (upgrader->getConnectedDeviceInfo().deviceID.isValid());
    juce::StringArray list;
    ASSERT_TRUE (upgrader->getFWListOfConnectedDevice (list, false, false));
    upgrader->launchUpgrade ("2.1");
    EXPECT_EQ (progressWindowTitle(), "Firmware update in progress");
    ASSERT_TRUE (waitForOutcome());
    EXPECT_TRUE (outcome.success && ! outcome.clickUpload) << outcome.message;
}

// The real window as a run drives it: the status, what the run does now
// with its time, the warning while the firmware is replaced; and a layout
// that never moves while the texts change.
TEST_F (UpgradeEngineTest, TheProgressWindowSaysWhatTheRunDoes)
{
    using Halvorin::RunPhase;
    ProgressWindow progressWindow ("Firmware update in progress");
    // Each look at the window adds its width and height. A set keeps one copy of equal sizes, so a
    // single element at the end means that the layout never moved.
    std::set<std::pair<int, int>> sizes;
    const auto shownAfterAMoment = [&]
    {
        // The window brings its texts up to date on the message thread, so the loop has to run for
        // a moment before they are read.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (250);
        for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
            if (auto* window = dynamic_cast<juce::AlertWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
                sizes.insert ({ window->getWidth(), window->getHeight() });
        return progressWindow.getShownLines();
    };

    // The status, the phase with its time (how long a slow machine took to
    // get here is not this test's business), the warning.
    const auto expectShown = [&] (const char* status, const char* phase, const char* warning) -> juce::String
    {
        // The time is the last word of the phase line, and its characters are checked but not its
        // value. It is returned so that two moments can be compared.
        const auto lines = shownAfterAMoment();
        EXPECT_EQ (lines.size(), 3) << lines.joinIntoString ("|");
        EXPECT_EQ (lines[0], status) << lines.joinIntoString ("|");
        EXPECT_TRUE (lines[1].startsWith (juce::String (phase) + " ") && lines[1].fromLastOccurrenceOf (" ", false, false).containsOnly ("0123456789:"))
            << lines.joinIntoString ("|");
        EXPECT_EQ (lines[2], warning) << lines.joinIntoString ("|");
        return lines[1].fromLastOccurrenceOf (" ", false, false);
    };

    progressWindow.runStarted();
    // A run that downloads its image has seven steps, which is where the "of 7" below comes from.
    progressWindow.setSteps (ProgressWindow::Steps::firmwareDownloaded);
    progressWindow.setStatusMessage ("Downloading firmware 2.1...");
    progressWindow.setPhase ({ RunPhase::Id::downloading });
    expectShown ("Downloading firmware 2.1...", "Step 1 of 7: Downloading the firmware", "");

    // The status names the next stage before the device has restarted into
    // it: the headline says what happens, and the warning is there already.
    progressWindow.setStatusMessage ("Verifying firmware 2.1...");
    // The status says "Verifying" already, but during a restart the headline asks the user to
    // wait. The status is kept all the same: the next phase shows it without its being set again.
    progressWindow.setPhase ({ RunPhase::Id::restartingIntoUpdateMode });
    expectShown ("Please wait while your device restarts...", "Step 2 of 7: Restarting into update mode", "Do not unplug your device");

    // The two numbers are the page being worked on and how many there are.
    progressWindow.setPhase ({ RunPhase::Id::checkingImage, 3, 124 });
    expectShown ("Verifying firmware 2.1...", "Step 3 of 7: Checking the image: page 3 of 124", "Do not unplug your device");

    progressWindow.setStatusMessage ("Updating device firmware to 2.1...");
    progressWindow.setPhase ({ RunPhase::Id::writing, 37, 124 });
    progressWindow.setProgress (0.4);
    // Keeps the time shown now, to be compared after the wait further down.
    const auto timeWhileWriting = expectShown ("Updating device firmware to 2.1...", "Step 4 of 7: Writing page 37 of 124", "Do not unplug your device");

    // HALVORIN_SCREENSHOTS=folder: the window as the user guide shows it.
    if (const auto folder = juce::SystemStats::getEnvironmentVariable ("HALVORIN_SCREENSHOTS", {}); folder.isNotEmpty())
        for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
            if (auto* window = dynamic_cast<juce::AlertWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
            {
                // JUCE opens an existing file at its end. Going back to the start and cutting the
                // file there lets a new picture replace the old one instead of following it.
                juce::FileOutputStream out (juce::File (folder).getChildFile ("progress-window.png"));
                if (out.openedOk() && out.setPosition (0) && out.truncate().wasOk())
                    juce::PNGImageFormat().writeImageToStream (window->createComponentSnapshot (window->getLocalBounds()), out);
            }

    // A wait with no progress of its own: the time moves on.
    progressWindow.setStatusMessage ("Waiting for device to restart...");
    progressWindow.setPhase ({ RunPhase::Id::restartingWithNewFirmware });
    // Longer than a second, so a time that counts in seconds must have moved on, although no
    // progress was reported meanwhile.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (1200);
    EXPECT_NE (expectShown ("Please wait while your device restarts...", "Step 6 of 7: Restarting with the new firmware", "Do not unplug your device"),
               timeWhileWriting);

    // Back on its firmware: the device may be unplugged again.
    progressWindow.setStatusMessage ("Checking the firmware version...");
    // The only phase after the restart into update mode that shows no warning.
    progressWindow.setPhase ({ RunPhase::Id::checkingWritten });
    expectShown ("Checking the firmware version...", "Step 7 of 7: Checking what was written", "");

    // A file's image has no download; a click has its own three steps; the
    // way back after a failure is no step of the run.
    progressWindow.setSteps (ProgressWindow::Steps::firmwareAtHand);
    // The same phase was step 4 of 7 above. Without the download each step moves up by one, so it
    // is step 3 of 6 here. The headline stays, as no new status was set.
    progressWindow.setPhase ({ RunPhase::Id::writing, 1, 124 });
    expectShown ("Checking the firmware version...", "Step 3 of 6: Writing page 1 of 124", "Do not unplug your device");
    progressWindow.setSteps (ProgressWindow::Steps::click);
    progressWindow.setPhase ({ RunPhase::Id::writingClick, 2, 8 });
    expectShown ("Checking the firmware version...", "Step 2 of 3: Writing click page 2 of 8", "Do not unplug your device");
    // Shown without a step number whatever kind of run was set before, but with the wait headline
    // and the warning, because the device is restarting.
    progressWindow.setPhase ({ RunPhase::Id::returningToFirmware });
    expectShown ("Please wait while your device restarts...", "Sending the device back to its firmware", "Do not unplug your device");

    // By now short and long texts, with and without the warning, have been shown, and not one may
    // have resized the window.
    EXPECT_EQ (sizes.size(), 1u) << "the window kept its size";
    progressWindow.runEnded();
}

// The progress window keeps input from the program's windows during a run,
// but not from one that asks for it (the demo's simulated device).
TEST_F (UpgradeEngineTest, TheProgressWindowLetsAWindowThatAsksTakeInput)
{
    ProgressWindow progressWindow ("Firmware update in progress");
    juce::DocumentWindow program ("Program", juce::Colours::darkgrey, 0), simulated ("Simulated device", juce::Colours::darkgrey, 0);
    // The window asks for input through this property, and the progress window finds it there
    // without knowing the class.
    simulated.getProperties().set (ProgressWindow::takesInputDuringRunsProperty, true);
    juce::TextButton inProgram ("Check"), inSimulated ("Plugged in");
    // The buttons live on the stack, so the windows must only show them and never delete them.
    program.setContentNonOwned (&inProgram, false);
    simulated.setContentNonOwned (&inSimulated, false);
    program.setSize (200, 100);
    simulated.setSize (200, 100);
    program.setVisible (true);
    simulated.setVisible (true);

    progressWindow.runStarted();
    // The buttons are asked, not the windows, since what counts is whether a control inside can be
    // used. The block has to be gone as soon as the run has ended.
    EXPECT_TRUE (inProgram.isCurrentlyBlockedByAnotherModalComponent());
    EXPECT_FALSE (inSimulated.isCurrentlyBlockedByAnotherModalComponent());
    progressWindow.runEnded();
    EXPECT_FALSE (inProgram.isCurrentlyBlockedByAnotherModalComponent());
    // The buttons were declared after the windows and are therefore destroyed before them, so the
    // windows let go of them first.
    program.clearContentComponent();
    simulated.clearContentComponent();
}

TEST_F (UpgradeEngineTest, ClickUploadFailureTexts)
{
    ScratchFolder folder;
    const auto source = writeClickSource (folder.getFile ("click.wav"));

    // Here an empty text means that the upload is expected to succeed in spite of the fault.
    struct Row
    {
        const char* name;
        Mode startMode;
        std::function<void (SimulatedDevice&)> arrange;
        juce::String text;
        bool restartsAfterFailure;
        Mode modeAfter;
        // How many of the slot's eight pages hold data afterwards; -1 leaves the flash unchecked.
        int pagesWritten = -1;   // of slot 1, when it matters
    };

    // CRC checks count one per page, so check 2 belongs to page 97. Failing it once is made good
    // by a second try, while failing it twice ends the run. The unplug is counted in transfers: a
    // page takes 18 chunks, a CRC check and a program command, 20 commands of two transfers each.
    // After 6 for the re-check and 5 * 40 for five pages, number 207 is the first of the sixth
    // page.
    const Row rows[] = {
        { "CRC wrong twice", Mode::bootloader, [] (auto& d) { d.failCrcChecksFrom = 2; d.failCrcChecksCount = 2; },
          "An error occured while sending the data to the device (invalid CRC), please try again (support info:  C=0x30 R=0xd7)", true, Mode::normal },
        { "CRC wrong once", Mode::bootloader, [] (auto& d) { d.failCrcChecksFrom = 2; d.failCrcChecksCount = 1; }, {}, false, Mode::normal },
        { "unplugged at the sixth page", Mode::bootloader,
          // 6 transfers of the re-check, then 40 a page (18 chunks, CRC, program)
          [] (auto& d) { d.usbFaults = { { UsbFault::Kind::unplug, 6 + 5 * 40 + 1 } }; },
          "The device disconnected during communication, please check your USB connection", false, Mode::unplugged, 5 },
        { "restart command fails", Mode::bootloader, [] (auto& d) { d.commandFaults = { { 0x01, CommandFault::Kind::unplug } }; },
          "Custom click upload was successful, but failed to restart the device: The device disconnected during communication, please check your USB connection", false, Mode::unplugged },
        { "never back", Mode::normal, [] (auto& d) { d.neverComesBackAfterRestart = true; },
          "Custom click upload was successful, but failed to reconnect to the device after restarting", false, Mode::unplugged },
        { "program page refused", Mode::bootloader,
          [] (auto& d) { d.commandFaults = { { 0x37, CommandFault::Kind::wrongAnswer, 3, 0xE3 } }; },
          "Unexpected response from the device (support info:  C=0x37 R=0xe3)", true, Mode::normal },
    };

    for (const auto& row : rows)
    {
        bus.reset();
        auto& device = bus.addDevice (1, v20, row.startMode);
        makeDevicesQuick (device);
        outcome = {};
        auto worker = makeWorker (&progress);
        WaitSkipper skipper (*worker);
        ASSERT_TRUE (worker->loadAudioClickFile (source, false, false, false, false));
        ASSERT_TRUE (worker->checkIfDeviceConnected (false)) << row.name;

        // The fault counts transfers from here.
        {
            std::lock_guard<std::mutex> guard (bus.getLock());
            row.arrange (device);
            // The check just made has used transfers of its own. Without the reset the unplug at
            // transfer 207 would come too early, within another page.
            device.transferCount = 0;
        }

        LogCapture log;
        // This is what makes the launch a click upload; no firmware target is set.
        worker->setAudioClickToUpload (Halvorin::CustomAudioClick::CLICK_1);
        worker->launchRun();
        ASSERT_TRUE (waitForOutcome()) << row.name;
        EXPECT_TRUE (outcome.clickUpload) << row.name;
        EXPECT_EQ (outcome.success, row.text.isEmpty()) << row.name;
        EXPECT_EQ (outcome.message, row.text) << row.name;
        EXPECT_EQ (log.contains ("Trying to restart to normal firmware..."), row.restartsAfterFailure) << row.name;
        // A failed restart at the end is logged with its text, for support.
        if (row.text.startsWith ("Custom click upload was successful, but"))
        {
            // Concerns the two rows whose click was written but whose device could not be
            // restarted or did not come back.
            EXPECT_TRUE (log.contains ("Error while restarting device (click upload): " + row.text)) << row.name;
        }
        bus.waitUntilIdle();
        EXPECT_EQ (bus.modeOf (device), row.modeAfter) << row.name;

        if (row.text.isEmpty())
        {
            // The upload succeeded, but the failed first try must still be in the log, with its
            // page: 96 + 1, the second of the slot.
            EXPECT_TRUE (log.messages().joinIntoString ("\n").contains ("CRC was invalid for page 97 (CRC: 0x")) << row.name;
        }

        if (row.pagesWritten >= 0)
        {
            std::lock_guard<std::mutex> guard (bus.getLock());
            // With five pages written, 96 to 100 must hold data and 101 to 103 must still be
            // erased. A page counts as written when either of its first two words differs from the
            // erased one.
            for (int page = 96; page < 104; ++page)
                EXPECT_EQ (device.flash[(size_t) page][0] != SimulatedDevice::erasedWord || device.flash[(size_t) page][1] != SimulatedDevice::erasedWord,
                           page < 96 + row.pagesWritten) << row.name << " page " << page;
        }
    }

    // A file that cannot be converted.
    auto worker = makeWorker (&progress);
    LogCapture log;
    // The file was never made, so converting fails before any device is needed. The worker keeps
    // the plain text as its last error and logs the same text behind a prefix.
    EXPECT_FALSE (worker->loadAudioClickFile (folder.getFile ("missing.wav"), false, false, false, false));
    EXPECT_EQ (worker->getLastErrorMsg(), "File '" + folder.getFile ("missing.wav").getFullPathName() + "' does not exist");
    EXPECT_TRUE (log.contains ("Error while loading audio click file: " + worker->getLastErrorMsg()));
}
