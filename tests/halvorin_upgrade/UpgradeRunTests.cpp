// What a run installs and what it reports when the world changes under it:
// a catalogue that changed since the dialog, another device answering after
// the restart, stop requests at every stage, a slow download.

#include "../support/UpgradeEngineTest.h"

#include <httplib.h>

using namespace HalvorinTest;
using BL = Halvorin::BootloaderComm;
using CommandFault = SimulatedDevice::CommandFault;

namespace
{
    const juce::uint16 v19 = 0x0093, v20 = 0x0100, v21 = 0x0101, v22 = 0x0102;
    const juce::String stoppedText = FirmwareUpgrader::stoppedText;
}

// The dialog offered 2.1; between the offer and the run the catalogue changed.
TEST_F (UpgradeEngineTest, TheRunInstallsTheVersionTheUserConfirmed)
{
    struct Row { const char* name; std::function<void (FirmwareServer&)> change; bool succeeds; };

    for (const auto& row : { Row { "a newer release published since", [] (FirmwareServer& server)
                                   { server.publish (DeviceID::HWID_ZINDA_II, "2.2", FirmwareServer::makeImage (DeviceID::HWID_ZINDA_II, "2.2")); },
                                   true },
                             Row { "the offered release withdrawn since", [] (FirmwareServer& server)
                                   { server.withdraw (DeviceID::HWID_ZINDA_II, "2.1"); },
                                   false } })
    {
        bus.reset();
        FirmwareServer server;
        server.publish (DeviceID::HWID_ZINDA_II, "2.1", FirmwareServer::makeImage (DeviceID::HWID_ZINDA_II, "2.1"));
        server.publish (DeviceID::HWID_ZINDA_II, "2.0", FirmwareServer::makeImage (DeviceID::HWID_ZINDA_II, "2.0"));
        auto& device = bus.addDevice (16, v19, Mode::bootloader);
        makeDevicesQuick (device);
        auto worker = makeWorker (&progress, server.getRootAddress());
        WaitSkipper skipper (*worker);

        ASSERT_TRUE (worker->checkIfDeviceConnected (false));
        juce::StringArray list;
        ASSERT_TRUE (worker->getFirmwareList (list));
        ASSERT_EQ (list, (juce::StringArray { "2.1", "2.0" }));

        row.change (server);
        worker->setFirmwareTargetVersion ("2.1");
        worker->launchRun();
        ASSERT_TRUE (waitForOutcome()) << row.name;
        EXPECT_EQ (outcome.success, row.succeeds) << row.name << ": " << outcome.message;

        if (row.succeeds)
        {
            EXPECT_TRUE (holdsImage (device, "2.1")) << row.name;
        }
        else
        {
            EXPECT_EQ (outcome.message, "This firmware version is invalid, please select a valid version") << row.name;
            std::lock_guard<std::mutex> guard (bus.getLock());
            EXPECT_EQ (device.versionBlob, v19) << row.name;
        }
    }
}

// After the restart only the upgraded device, back in normal mode and of its
// model, may confirm the version.
TEST_F (UpgradeEngineTest, OnlyTheDeviceBackOnItsFirmwareConfirmsTheVersion)
{
    struct Row
    {
        const char* name;
        std::function<void (SimulatedDevice&)> atRestart;   // when the run starts waiting for the restart
        juce::String text;
    };

    const auto notBackButAnother = [] (int model)
    {
        return [model] (SimulatedDevice& device)
        {
            {
                std::lock_guard<std::mutex> guard (SimulatedBus::get().getLock());
                device.neverComesBackAfterRestart = true;
            }
            SimulatedBus::get().addDevice (model, v21, Mode::normal);
        };
    };

    const Row rows[] = {
        { "a bootloader with the new version beside a device that came back with another",
          [] (SimulatedDevice& device)
          {
              SimulatedBus::get().addDevice (16, v21, Mode::bootloader);
              std::lock_guard<std::mutex> guard (SimulatedBus::get().getLock());
              device.versionBlob = v22; // what it runs after the restart
          },
          "Update was successful, but the device did not restart with the correct firmware version" },
        // The run follows its device's socket: another one that appears
        // meanwhile, even with the new version, is not taken for it.
        { "another model in normal mode with the new version, the device itself not back", notBackButAnother (1),
          "Update was successful, but failed to reconnect to the device after restarting" },
        { "the same model in normal mode with the new version, the device itself not back", notBackButAnother (16),
          "Update was successful, but failed to reconnect to the device after restarting" },
    };

    for (const auto& row : rows)
    {
        FirmwareServer server;
        auto& device = freshZindaOffered21 (server, Mode::bootloader);
        auto worker = makeWorker (&progress, server.getRootAddress());
        WaitSkipper skipper (*worker);
        progress.onStatus = [&device, &row] (const juce::String& status)
        {
            if (status == "Waiting for device to restart...")
                row.atRestart (device);
        };

        EXPECT_FALSE (checkAndUpgrade (*worker, "2.1")) << row.name;
        EXPECT_EQ (outcome.message, row.text) << row.name;
        EXPECT_EQ (outcome.calls, 1) << row.name;
        progress.onStatus = nullptr;
    }
}

// The confirmation after the restart is asked for twice (each time with the
// link's own three tries): a device silent for its first three requests
// still confirms; one silent for good fails, and the log says both.
TEST_F (UpgradeEngineTest, TheConfirmationIsAskedForTwice)
{
    struct Row { const char* name; int silentRequests; bool succeeds; const char* logged; };

    for (const auto& row : { Row { "silent for three requests", 3, true, "--> trying again..." },
                             Row { "silent for good", 1000, false,
                                   "    -> Failed again !!! Failed to communicate with the device via USB-MIDI" } })
    {
        FirmwareServer server;
        auto& device = freshZindaOffered21 (server, Mode::bootloader);
        auto worker = makeWorker (&progress, server.getRootAddress());
        WaitSkipper skipper (*worker);
        std::atomic<size_t> requestsBefore { 0 };
        std::atomic<bool> armed { false };
        progress.onStatus = [&device, &requestsBefore, &armed] (const juce::String& status)
        {
            if (status != "Waiting for device to restart...")
                return;

            std::lock_guard<std::mutex> guard (SimulatedBus::get().getLock());
            device.midiReplyFault = SimulatedDevice::MidiReplyFault::noReply;
            requestsBefore = device.receivedSysEx.size();
            armed = true;
        };

        // Answers again once the silent requests have come.
        std::atomic<bool> done { false };
        std::thread answerAgain ([&]
        {
            while (! done)
            {
                {
                    std::lock_guard<std::mutex> guard (bus.getLock());

                    if (armed && device.receivedSysEx.size() >= requestsBefore + (size_t) row.silentRequests)
                        device.midiReplyFault = SimulatedDevice::MidiReplyFault::none;
                }

                std::this_thread::sleep_for (std::chrono::milliseconds (2));
            }
        });

        LogCapture log;
        const bool succeeded = checkAndUpgrade (*worker, "2.1");
        done = true;
        answerAgain.join();
        progress.onStatus = nullptr;

        EXPECT_EQ (succeeded, row.succeeds) << row.name << ": " << outcome.message;
        EXPECT_TRUE (log.contains (row.logged)) << row.name;
        EXPECT_TRUE (log.contains ("Error while checking if device is connected after upgrade: "
                                   "Failed to communicate with the device via USB-MIDI")) << row.name;
        EXPECT_TRUE (log.contains ("--> trying again...")) << row.name;
    }
}

// A stop request ends a run at its next safe point, unless the device has
// already accepted the restart that ends the run; a failure that came first
// keeps its text; a stopped download ends within a second.
TEST_F (UpgradeEngineTest, StopRequestsAtEachStage)
{
    struct Row
    {
        const char* name;
        const char* stopAtStatus;
        std::function<void (SimulatedDevice&)> arrange;
        juce::String text;      // empty: success
        Mode modeAfter;
    };

    const Row rows[] = {
        { "during the verification", "Verifying firmware 2.1...", {}, stoppedText, Mode::normal },
        { "during the programming", "Updating device firmware to 2.1...", {}, stoppedText, Mode::normal },
        { "once the device restarts", "Waiting for device to restart...", {}, {}, Mode::normal },
        { "before a step that then fails", "Updating device firmware to 2.1...",
          [] (SimulatedDevice& d) { d.commandFaults = { { 0x38, CommandFault::Kind::noAnswer, 3 } }; },
          "Timed out while communicating with device, please check your USB connection (support info:  E=Operation timed out C=0x38)",
          Mode::normal },
    };

    for (const auto& row : rows)
    {
        FirmwareServer server;
        auto& device = freshZindaOffered21 (server, Mode::normal);

        if (row.arrange)
        {
            std::lock_guard<std::mutex> guard (bus.getLock());
            row.arrange (device);
        }

        auto worker = makeWorker (&progress, server.getRootAddress());
        WaitSkipper skipper (*worker);
        auto* const workerToStop = worker.get();
        progress.onStatus = [workerToStop, &row] (const juce::String& status)
        {
            if (status == row.stopAtStatus)
                workerToStop->requestStop();
        };

        checkAndUpgrade (*worker, "2.1");
        progress.onStatus = nullptr;
        EXPECT_EQ (outcome.calls, 1) << row.name;
        EXPECT_EQ (outcome.success, row.text.isEmpty()) << row.name;
        EXPECT_EQ (outcome.message, row.text) << row.name;
        EXPECT_TRUE (runMessageLoopUntil ([&] { return bus.modeOf (device) == row.modeAfter; })) << row.name;

        if (row.text.isEmpty())
        {
            EXPECT_TRUE (holdsImage (device, "2.1")) << row.name;
        }
    }
}

TEST_F (UpgradeEngineTest, AStopEndsASlowDownloadWithinASecond)
{
    // The image trickles in at 400 bytes/s: it would take minutes.
    const auto image = FirmwareServer::makeImage (DeviceID::HWID_ZINDA_II, "2.1");
    firmware.http.serveTrickle ("/firmware-zinda2-2.1.fw", image.getSize(), 10, 4);
    firmware.publish (DeviceID::HWID_ZINDA_II, "2.1", image);
    auto& device = bus.addDevice (16, v20, Mode::normal);
    makeDevicesQuick (device);
    auto worker = makeWorker (&progress);

    ASSERT_TRUE (worker->checkIfDeviceConnected (false));
    juce::StringArray list;
    ASSERT_TRUE (worker->getFirmwareList (list));
    worker->setFirmwareTargetVersion ("2.1");
    LogCapture log;
    worker->launchRun();

    const auto requested = [this]
    {
        const auto targets = firmware.http.getRequestTargets();
        return std::find (targets.begin(), targets.end(), "/firmware-zinda2-2.1.fw") != targets.end();
    };
    ASSERT_TRUE (runMessageLoopUntil (requested));
    runMessageLoopUntil ([] { return false; }, 300);

    const auto stopped = juce::Time::getMillisecondCounter();
    worker->requestStop();
    ASSERT_TRUE (waitForOutcome());
    EXPECT_LT (juce::Time::getMillisecondCounter() - stopped, 1500u);
    EXPECT_FALSE (outcome.success);
    EXPECT_EQ (outcome.message, stoppedText);
    EXPECT_TRUE (log.contains ("The request for '" + firmware.getRootAddress() + "firmware-zinda2-2.1.fw' was ended by a stop request"));
    {
        std::lock_guard<std::mutex> guard (bus.getLock());
        EXPECT_EQ (device.versionBlob, v20);
        EXPECT_TRUE (device.commandCodes().empty()) << "the device saw nothing of the run";
    }

    // Quitting the program destroys the worker: that too ends the download
    // within a second, with no report.
    const auto reports = outcome.calls;
    ASSERT_TRUE (worker->checkIfDeviceConnected (false));
    ASSERT_TRUE (worker->getFirmwareList (list));
    const auto requestsBefore = firmware.http.getRequestTargets().size();
    worker->launchRun();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return firmware.http.getRequestTargets().size() > requestsBefore + 1; }));
    runMessageLoopUntil ([] { return false; }, 300);
    const auto quit = juce::Time::getMillisecondCounter();
    worker.reset();
    EXPECT_LT (juce::Time::getMillisecondCounter() - quit, 1500u);
    runMessageLoopUntil ([] { return false; }, 100);
    EXPECT_EQ (outcome.calls, reports);
}

// A failed download leaves nothing of the image before it: no pages, no
// version, no page count.
TEST_F (UpgradeEngineTest, AFailedDownloadForgetsTheEarlierImage)
{
    using Halvorin::FirmwareDownloader;
    firmware.publish (DeviceID::HWID_ZINDA_II, "2.1", FirmwareServer::makeImage (DeviceID::HWID_ZINDA_II, "2.1"));
    firmware.publish (DeviceID::HWID_ZINDA_II, "2.2", FirmwareServer::makeImage (DeviceID::HWID_ZINDA_II, "2.2"), std::string());
    FirmwareDownloader downloader (firmware.getRootAddress());
    ASSERT_EQ (downloader.setDeviceIDAndUpdateList (DeviceID::HWID_ZINDA_II, false, false), "");

    ASSERT_EQ (downloader.downloadFirmware ("2.1"), FirmwareDownloader::DOWNLOAD_OK);
    ASSERT_EQ (downloader.getFWPageCount(), 2);
    downloader.nextFWPage();

    EXPECT_EQ (downloader.downloadFirmware ("2.2"), FirmwareDownloader::DOWNLOAD_FAILED);
    EXPECT_EQ (downloader.getDownloadedFirmwareVersionBlob(), FirmwareVersion::invalidBlob);
    EXPECT_EQ (downloader.getFWPageCount(), 0);
    EXPECT_FALSE (downloader.nextFWPage());

    // The same for a local file that fails.
    ASSERT_EQ (downloader.downloadFirmware ("2.1"), FirmwareDownloader::DOWNLOAD_OK);
    const auto check = downloader.useLocalImage (juce::MemoryBlock ("HvN", 3), "file", DeviceID::HWID_ZINDA_II, {});
    EXPECT_NE (check.result, FirmwareDownloader::DOWNLOAD_OK);
    EXPECT_EQ (downloader.getDownloadedFirmwareVersionBlob(), FirmwareVersion::invalidBlob);
    EXPECT_EQ (downloader.getFWPageCount(), 0);
}

// Each step is tried three times: a fault that hits twice is overcome, one
// that hits three times ends the run; each failed try is logged with the
// attempts left, and the run reports once.
TEST_F (UpgradeEngineTest, EveryStepIsTriedThreeTimes)
{
    for (const int times : { 2, 3 })
    {
        bus.reset();
        FirmwareServer server;
        server.publish (DeviceID::HWID_CADENTOR, "2.1", FirmwareServer::makeImage (DeviceID::HWID_CADENTOR, "2.1"));
        auto& device = bus.addDevice (1, v20, Mode::bootloader);
        makeDevicesQuick (device);
        {
            std::lock_guard<std::mutex> guard (bus.getLock());
            device.commandFaults = { { 0x21, CommandFault::Kind::noAnswer, times } };
        }

        outcome = {};
        auto worker = makeWorker (&progress, server.getRootAddress());
        WaitSkipper skipper (*worker);
        LogCapture log;
        const bool succeeded = checkAndUpgrade (*worker, "2.1");
        runMessageLoopUntil ([] { return false; }, 200); // a second report would come now

        EXPECT_EQ (outcome.calls, 1) << times;
        EXPECT_EQ (succeeded, times < 3) << times << ": " << outcome.message;
        juce::StringArray retries;

        for (const auto& message : log.messages())
            if (message.startsWith ("Failed to erase FW version, "))
                retries.add (message.upToFirstOccurrenceOf (" infoStr:", false, false));

        juce::StringArray expected { "Failed to erase FW version, 2 attempt(s) left.", "Failed to erase FW version, 1 attempt(s) left." };

        if (times == 3)
            expected.add ("Failed to erase FW version, 0 attempt(s) left.");

        EXPECT_EQ (retries, expected) << times;
        const auto codes = device.commandCodes();
        EXPECT_EQ (std::count (codes.begin(), codes.end(), 0x21), 3) << times;
    }
}

TEST_F (UpgradeEngineTest, AClickUploadShowsItsStepsAndProgress)
{
    ScratchFolder folder;
    const auto source = folder.getFile ("click.wav");
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (source), 48000.0, 1, 16, {}, 0));
        ASSERT_NE (writer, nullptr);
        juce::AudioBuffer<float> buffer (1, 4096);
        for (int i = 0; i < 4096; ++i)
            buffer.setSample (0, i, 0.5f * std::sin ((float) i * 0.2f));
        writer->writeFromAudioSampleBuffer (buffer, 0, 4096);
    }

    auto& device = bus.addDevice (16, v20, Mode::bootloader);
    makeDevicesQuick (device);
    auto worker = makeWorker (&progress);
    WaitSkipper skipper (*worker);
    ASSERT_TRUE (worker->loadAudioClickFile (source, false, false, false, false));
    ASSERT_TRUE (worker->checkIfDeviceConnected (false));
    worker->setAudioClickToUpload (Halvorin::CustomAudioClick::CLICK_2);
    worker->launchRun();
    ASSERT_TRUE (waitForOutcome());
    ASSERT_TRUE (outcome.success && outcome.clickUpload) << outcome.message;

    EXPECT_EQ (progress.getStatuses(), (juce::StringArray { "Uploading custom click to device...", "All done - restarting device..." }));
    juce::StringArray phases;
    for (int page = 1; page <= 8; ++page)
        phases.add ("! Writing click page " + juce::String (page) + " of 8");
    phases.add ("Restarting the device");
    EXPECT_EQ (progress.getPhaseLines(), phases);

    // 0 at the start, then per page: the data and its CRC, then the program command.
    std::vector<double> expected { 0.0 };
    for (int page = 0; page < 8; ++page)
    {
        expected.push_back (0.1 + 0.115 * page + 0.055);
        expected.push_back (0.1 + 0.115 * (page + 1));
    }
    expected.push_back (1.0);
    expected.push_back (0.0); // the restart starts the bar again

    const auto values = progress.getValues();
    ASSERT_GE (values.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR (values[i], expected[i], 1e-9) << i;
    EXPECT_EQ (values.back(), 1.0);
}

// The bootloader leaves the bus about 20 ms after it takes its restart
// command. A host that reads the answer later (a loaded machine, a sanitizer
// build, USB pass-through) finds the device gone: the restart was delivered
// all the same, and the run goes on as after an answered one, with success
// confirmed by the device back on its firmware, and a truthful text when it
// does not come back.
TEST_F (UpgradeEngineTest, ARestartWhoseAnswerLeftWithTheDeviceWasDelivered)
{
    ScratchFolder folder;
    const auto source = writeClickSource (folder.getFile ("click.wav"));
    const auto stayedText = juce::String ("Update was successful, but the device stayed in its bootloader after the restart command"
                                          " - if it does not start, unplug it and plug it in again");

    struct Row
    {
        const char* name;
        bool clickUpload;
        std::function<void (SimulatedDevice&)> arrange;
        juce::String text;           // empty: success
        Mode modeAfter;
    };

    const Row rows[] = {
        { "upgrade", false, {}, {}, Mode::normal },
        { "click upload", true, {}, {}, Mode::normal },
        { "failure epilogue", false, [] (auto& d) { d.failCrcChecksFrom = 1; d.failCrcChecksCount = 1; },
          "The firmware '2.1' seems to be invalid, please try again and contact support", Mode::normal },
        { "back in its bootloader", false, [] (auto& d) { d.storesVersionInstead = 0xFFFF; }, stayedText, Mode::bootloader },
        { "gone", false, [] (auto& d) { d.neverComesBackAfterRestart = true; },
          "Update was successful, but failed to reconnect to the device after restarting", Mode::unplugged },
    };

    for (const auto& row : rows)
    {
        for (const int seenAs : { -4 /* no device */, -1 /* I/O error */ })
        {
            const auto where = juce::String (row.name) + ", read as " + juce::String (seenAs);
            auto& device = freshZindaOffered21 (firmware, Mode::bootloader);
            {
                std::lock_guard<std::mutex> guard (bus.getLock());
                device.restartAnswerReadAfterDepartureAs = seenAs;

                if (row.arrange)
                    row.arrange (device);
            }

            auto worker = makeWorker (&progress);
            WaitSkipper skipper (*worker);
            LogCapture log;

            if (row.clickUpload)
            {
                ASSERT_TRUE (worker->loadAudioClickFile (source, false, false, false, false));
                ASSERT_TRUE (worker->checkIfDeviceConnected (false)) << where;
                worker->setAudioClickToUpload (Halvorin::CustomAudioClick::CLICK_1);
                worker->launchRun();
                ASSERT_TRUE (waitForOutcome()) << where;
            }
            else
            {
                checkAndUpgrade (*worker, "2.1");
            }

            EXPECT_EQ (outcome.success, row.text.isEmpty()) << where << ": " << outcome.message;
            EXPECT_EQ (outcome.message, row.text) << where;
            EXPECT_TRUE (log.contains ("The restart command went out whole and the device left the bus with its answer: taken as delivered"))
                << where;

            // Delivered once: never sent again into a device on its way out.
            for (const auto& message : log.messages())
                EXPECT_FALSE (message.startsWith ("Failed to restart to normal firmware")) << where << ": " << message;

            if (row.text.isEmpty() && ! row.clickUpload)
            {
                EXPECT_TRUE (holdsImage (device, "2.1")) << where;
            }

            bus.waitUntilIdle();
            EXPECT_EQ (bus.modeOf (device), row.modeAfter) << where;
        }
    }
}

// One run at a time: a launch during a run (a second box's button, a file
// handed over meanwhile) is refused, and so is every call that prepares
// what a run uses (a file that would pass every check included): each
// answers runInProgress and changes nothing of the run going on.
TEST_F (UpgradeEngineTest, ALaunchDuringARunIsRefused)
{
    using Answer = Halvorin::CallAnswer::Code;
    ScratchFolder folder;
    const auto source = writeClickSource (folder.getFile ("click.wav"));
    const auto imageFile = folder.getFile ("zinda-2.0.fw");
    ASSERT_TRUE (imageFile.replaceWithData (FirmwareServer::makeImage (DeviceID::HWID_ZINDA_II, "2.0").getData(),
                                            FirmwareServer::makeImage (DeviceID::HWID_ZINDA_II, "2.0").getSize()));
    auto& device = freshZindaOffered21 (firmware, Mode::bootloader);
    auto upgrader = makeUpgrader (&progress);
    const auto chosen = upgrader->getConnectedDeviceInfo();
    ASSERT_TRUE (chosen.deviceID.isValid());
    juce::StringArray list;
    ASSERT_TRUE (upgrader->getFWListOfConnectedDevice (list, false, false));
    ASSERT_EQ (upgrader->prepareUploadOfCustomClick (source, false, false, false, false), Answer::done);

    ASSERT_EQ (upgrader->launchUpgrade ("2.1"), Answer::done);
    EXPECT_TRUE (upgrader->isRunInProgress());
    FirmwareVersion inFile, inImage;

    struct Row { const char* call; std::function<Halvorin::CallAnswer()> make; };

    for (const auto& row : { Row { "launchUpgrade", [&] { return upgrader->launchUpgrade ("2.0"); } },
                             Row { "launchUpgradeOf", [&] { return upgrader->launchUpgradeOf (chosen, "2.0"); } },
                             Row { "uploadCustomClick", [&] { return upgrader->uploadCustomClick (Halvorin::CustomAudioClick::CLICK_2); } },
                             Row { "launchInstallOfFirmwareFile", [&] { return upgrader->launchInstallOfFirmwareFile(); } },
                             Row { "prepareInstallOfFirmwareFile", [&] { return upgrader->prepareInstallOfFirmwareFile (imageFile, {}, inFile); } },
                             Row { "prepareInstallFromCache", [&] { return upgrader->prepareInstallFromCache (FirmwareVersion (juce::String ("2.0")), inImage); } },
                             Row { "prepareUploadOfCustomClick", [&] { return upgrader->prepareUploadOfCustomClick (source, true, true, true, true); } },
                             Row { "prepareUploadOfConvertedClick", [&] { return upgrader->prepareUploadOfConvertedClick (std::vector<juce::int16> (4096), source); } },
                             Row { "prepareUploadOfKeptClick", [&] { return upgrader->prepareUploadOfKeptClick (source); } } })
    {
        const auto answer = row.make();
        EXPECT_EQ (answer, Answer::runInProgress) << row.call;
        EXPECT_FALSE (answer) << row.call;
    }

    EXPECT_FALSE (inFile.isValid()) << "the file was not even read";

    ASSERT_TRUE (waitForOutcome());
    runMessageLoopUntil ([] { return false; }, 300); // a second report would come now
    EXPECT_EQ (outcome.calls, 1);
    EXPECT_TRUE (outcome.success) << outcome.message;
    EXPECT_FALSE (outcome.clickUpload);
    EXPECT_STREQ (upgrader->getLastRunOutcome().getCodeName(), "updated");
    EXPECT_TRUE (holdsImage (device, "2.1"));
}

// A file's image and a kept one (the way back) are written after two
// requests to the device: the look the user decided on, and the run's own
// check that it is still that device. A look since that settled on another
// device refuses the launch before the device is asked anything.
TEST_F (UpgradeEngineTest, AFileOrAKeptImageAsksTheDeviceTwiceBeforeTheWrite)
{
    using Answer = Halvorin::CallAnswer::Code;
    ScratchFolder folder;
    auto& device = freshZindaOffered21 (firmware, Mode::normal);
    auto upgrader = makeUpgrader (&progress);
    const auto received = [&] { const std::lock_guard<std::mutex> guard (bus.getLock()); return device.receivedSysEx.size(); };
    const auto requestsBeforeTheWrite = [&] (size_t from)
    {
        const std::lock_guard<std::mutex> guard (bus.getLock());
        int count = 0;

        for (auto i = from; i < device.receivedSysEx.size(); ++i, ++count)
            if (SimulatedDevice::isRestartToBootloaderCommand (static_cast<const juce::uint8*> (device.receivedSysEx[i].getData()),
                                                               (int) device.receivedSysEx[i].getSize()))
                return count;

        return -1;
    };
    const auto writeImage = [&] (const char* version)
    {
        const auto file = folder.getFile (juce::String ("zinda-") + version + ".fw");
        const auto image = FirmwareServer::makeImage (DeviceID::HWID_ZINDA_II, version);
        EXPECT_TRUE (file.replaceWithData (image.getData(), image.getSize()));
        return file;
    };

    for (const char* version : { "2.1", "2.2" })
    {
        const auto from = received();
        const auto chosen = upgrader->getConnectedDeviceInfo();
        FirmwareVersion inFile;
        ASSERT_EQ (upgrader->prepareInstallOfFirmwareFile (writeImage (version), {}, inFile), Answer::done) << upgrader->getLastErrorMsg();
        ASSERT_EQ (upgrader->launchInstallOfFirmwareFileOf (chosen), Answer::done) << version;
        ASSERT_TRUE (waitForOutcome());
        EXPECT_TRUE (outcome.success) << outcome.message;
        EXPECT_EQ (requestsBeforeTheWrite (from), 2) << "file " << version;
        EXPECT_TRUE (holdsImage (device, version));
    }

    // Back to the 2.1 kept from the first run.
    auto from = received();
    const auto chosen = upgrader->getConnectedDeviceInfo();
    FirmwareVersion inImage;
    ASSERT_EQ (upgrader->prepareInstallFromCache (FirmwareVersion (juce::String ("2.1")), inImage), Answer::done) << upgrader->getLastErrorMsg();
    ASSERT_EQ (upgrader->launchInstallOfFirmwareFileOf (chosen), Answer::done);
    ASSERT_TRUE (waitForOutcome());
    EXPECT_TRUE (outcome.success) << outcome.message;
    EXPECT_EQ (requestsBeforeTheWrite (from), 2) << "kept image";
    EXPECT_TRUE (holdsImage (device, "2.1"));

    // The device chosen on 2.2 is not the one the last look found on 2.1.
    const auto callsBefore = outcome.calls;
    ASSERT_TRUE (upgrader->getConnectedDeviceInfo().firmwareVersion == FirmwareVersion (juce::String ("2.1")));
    ASSERT_EQ (upgrader->prepareInstallFromCache (FirmwareVersion (juce::String ("2.2")), inImage), Answer::done);
    from = received();
    EXPECT_EQ (upgrader->launchInstallOfFirmwareFileOf (chosen), Answer::failed);
    EXPECT_EQ (upgrader->getLastErrorMsg(), Halvorin::UserMessages::deviceChanged().text);
    EXPECT_FALSE (upgrader->isRunInProgress());
    runMessageLoopUntil ([] { return false; }, 100);
    EXPECT_EQ (outcome.calls, callsBefore);
    EXPECT_EQ (received(), from);
}

// Right after the device arrives in its bootloader, udev may still be
// applying its rule, or the system still holds the device: an open refused
// then is tried again within the restart's wait, not taken as final. A
// refusal that lasts says what the user can do about it.
TEST_F (UpgradeEngineTest, AnOpenRefusedRightAfterTheRestartIsTriedAgain)
{
    using Halvorin::Simulation::SimulatedLibusb;

    struct Row { const char* name; int code; int times; juce::String text; };

    for (const auto& row : { Row { "access, twice", -3, 2, {} }, Row { "busy, twice", -6, 2, {} }, Row { "I/O error, once", -1, 1, {} },
                             Row { "access, for good", -3, 1000, Halvorin::UserMessages::usbAccessDenied().text } })
    {
        auto& device = freshZindaOffered21 (firmware, Mode::normal);
        auto worker = makeWorker (&progress);
        WaitSkipper skipper (*worker);
        ASSERT_TRUE (worker->checkIfDeviceConnected (false)) << row.name;
        juce::StringArray list;
        ASSERT_TRUE (worker->getFirmwareList (list)) << row.name;

        SimulatedLibusb::get().failNext (SimulatedLibusb::Call::open, row.code, row.times);
        worker->setFirmwareTargetVersion ("2.1");
        worker->launchRun();
        ASSERT_TRUE (waitForOutcome()) << row.name;
        EXPECT_EQ (outcome.success, row.text.isEmpty()) << row.name << ": " << outcome.message;
        EXPECT_EQ (outcome.message, row.text) << row.name;

        if (row.text.isEmpty())
        {
            EXPECT_TRUE (holdsImage (device, "2.1")) << row.name;
        }
    }
}

// Two programs (the window and the command line, or two terminals) must not
// write to one device at once: the second refuses without a word to the
// device, names the holder, and may run once the first has ended.
TEST_F (UpgradeEngineTest, ASecondProgramDoesNotWriteToADeviceBeingUpdated)
{
    // In normal mode: a device in its bootloader is held open by the link
    // that checked it, and another could not even check it.
    auto& device = freshZindaOffered21 (firmware, Mode::normal);
    bus.setTransferLatencyMs (1); // the first run takes a while

    Outcome second;
    Upgrader other ([&second] (bool success, const juce::String& message) { second = { second.calls + 1, false, success, message }; },
                    {}, new Halvorin::MIDISysExComm (makePortLayer()), firmware.getRootAddress(), &progress);
    auto first = makeUpgrader (&progress);

    for (auto* upgrader : { first.get(), &other })
    {
        ASSERT_TRUE (upgrader->getConnectedDeviceInfo().deviceID.isValid());
        juce::StringArray list;
        ASSERT_TRUE (upgrader->getFWListOfConnectedDevice (list, false, false));
    }

    ASSERT_TRUE (first->launchUpgrade ("2.1"));

    // While it runs, the engine refuses what would change what the run uses.
    FirmwareVersion inImage;
    EXPECT_FALSE (first->launchUpgrade ("2.1"));
    EXPECT_FALSE (first->launchInstallOfFirmwareFile());
    EXPECT_FALSE (first->uploadCustomClick (Halvorin::CustomAudioClick::CLICK_1));
    EXPECT_FALSE (first->prepareInstallFromCache (FirmwareVersion (juce::String ("2.0")), inImage));
    EXPECT_FALSE (first->prepareUploadOfConvertedClick (std::vector<juce::int16> (4096), {}));
    EXPECT_FALSE (first->prepareUploadOfKeptClick (juce::File()));
    EXPECT_FALSE (first->prepareInstallOfFirmwareFile (juce::File(), {}, inImage));
    EXPECT_FALSE (first->prepareUploadOfCustomClick (juce::File(), false, false, false, false));

    const auto transfersBefore = [&] { std::lock_guard<std::mutex> g (bus.getLock()); return device.transferCount; }();
    ASSERT_TRUE (other.launchUpgrade ("2.1"));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return second.calls > 0; }, 5000));
    EXPECT_FALSE (second.success);
    EXPECT_EQ (second.message, "The device is being updated by another program (" + Halvorin::DeviceRunLock::describeThisProcess()
                                   + "): nothing was written to it. Please wait until that has finished, then try again");
    EXPECT_TRUE (first->isRunInProgress());

    // Its outcome is a refusal of its own kind, the device as it was, and so is its entry.
    const auto& refused = other.getLastRunOutcome();
    EXPECT_STREQ (refused.getCodeName(), "device-busy");
    EXPECT_EQ (refused.written, Halvorin::RunOutcome::Written::nothing);
    EXPECT_EQ (refused.deviceAfter, Halvorin::RunOutcome::DeviceAfter::onFirmware);
    EXPECT_EQ (refused.versionAfter, FirmwareVersion (juce::String ("2.0")));
    const auto entries = other.readRecord().entries;
    ASSERT_FALSE (entries.empty());
    EXPECT_EQ (entries.back().result, "device-busy");
    const auto line = Halvorin::RecordMessages::describe (entries.back());
    EXPECT_TRUE (line.contains ("upgrade FW 2.0 -> nothing written: device-busy - The device is being updated by another program")) << line;
    EXPECT_FALSE (line.contains ("not installed")) << line;

    ASSERT_TRUE (waitForOutcome());
    EXPECT_TRUE (outcome.success) << outcome.message;
    {
        std::lock_guard<std::mutex> guard (bus.getLock());
        EXPECT_GT (device.transferCount, transfersBefore); // the first run went on alone
    }

    // Once the first has ended, the other may run.
    bus.setTransferLatencyMs (0);
    bus.waitUntilIdle();
    runMessageLoopUntil ([] { return false; }, 300);
    ASSERT_TRUE (other.getConnectedDeviceInfo().deviceID.isValid());
    juce::StringArray list;
    ASSERT_TRUE (other.getFWListOfConnectedDevice (list, false, false));
    ASSERT_TRUE (other.launchUpgrade ("2.1"));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return second.calls > 1; }, 30000));
    EXPECT_TRUE (second.success) << second.message;
}

TEST (DeviceRunLock, NamesAreSafeAndHoldersAreShownInert)
{
    using Halvorin::DeviceRunLock;
    EXPECT_EQ (DeviceRunLock::nameFor (Halvorin::UsbPortPath::fromText ("1-2.3")), "device-1-2.3");
    EXPECT_EQ (DeviceRunLock::nameFor ({}), "device-unknown-socket");

    const std::string forged = "evil\n[ok] done\x1b]0;owned\x07 (process 1)";
    EXPECT_EQ (DeviceRunLock::describeHolder (juce::MemoryBlock (forged.data(), forged.size())),
               "evil\\n[ok] done\\x1b]0;owned\\x07 (process 1)");
    EXPECT_EQ (DeviceRunLock::describeHolder ({}), "another program");
    EXPECT_EQ (DeviceRunLock::describeHolder (juce::MemoryBlock ("\xff\xfe", 2)), "another program");
}

// Where the system does not place a device's MIDI ports (Windows), a run
// follows the socket its bootloader shows, and still finds the device back
// on its firmware by its ports.
TEST_F (UpgradeEngineTest, ARunFollowsADeviceWhoseMidiPortsAreNotPlaced)
{
    for (const bool clickUpload : { false, true })
    {
        ScratchFolder folder;
        const auto source = writeClickSource (folder.getFile ("click.wav"));
        auto& device = freshZindaOffered21 (firmware, Mode::normal);
        {
            std::lock_guard<std::mutex> guard (bus.getLock());
            device.midiPortPlaced = false;
        }

        auto worker = makeWorker (&progress);
        WaitSkipper skipper (*worker);

        if (clickUpload)
        {
            ASSERT_TRUE (worker->loadAudioClickFile (source, false, false, false, false));
            ASSERT_TRUE (worker->checkIfDeviceConnected (false));
            EXPECT_FALSE (worker->getCurrentPortPath().isValid());
            worker->setAudioClickToUpload (Halvorin::CustomAudioClick::CLICK_1);
            worker->launchRun();
            ASSERT_TRUE (waitForOutcome());
        }
        else
        {
            checkAndUpgrade (*worker, "2.1");
            EXPECT_TRUE (holdsImage (device, "2.1"));
        }

        EXPECT_TRUE (outcome.success) << clickUpload << ": " << outcome.message;
        EXPECT_FALSE (worker->getPortPathRestriction().isValid()) << clickUpload; // the run's following ends with it
    }
}

// Once the system has refused this program a device in its bootloader, a
// device in normal mode is not sent there (it would wait in its bootloader
// until the user mends the system): the run says why, with the fix, and
// nothing reaches the device. A device opened since proves the access again.
TEST_F (UpgradeEngineTest, ADeviceIsNotSentIntoABootloaderTheSystemRefused)
{
    using Halvorin::Simulation::SimulatedLibusb;
    using Expectation = Halvorin::UsbAccess::Expectation;
    auto upgrader = makeUpgrader (&progress);

    // A device in its bootloader that the system does not let us open.
    bus.reset();
    auto& refused = bus.addDevice (1, v20, Mode::bootloader, "1-5");
    SimulatedLibusb::get().failNext (SimulatedLibusb::Call::open, -3, 1000);
    EXPECT_EQ (Halvorin::UserMessages::findProblem (upgrader->getConnectedDeviceInfo()), Halvorin::UserMessages::Problem::usbAccessDenied);
    bus.unplug (refused);
    SimulatedLibusb::get().failNext (SimulatedLibusb::Call::open, 0, 0);

    auto& device = bus.addDevice (16, v20, Mode::normal);
    makeDevicesQuick (device);
    firmware.publish (DeviceID::HWID_ZINDA_II, "2.1", FirmwareServer::makeImage (DeviceID::HWID_ZINDA_II, "2.1"));
    processPendingMessages();
    const auto info = upgrader->getConnectedDeviceInfo();
    ASSERT_TRUE (info.deviceID.isValid());
    EXPECT_EQ (upgrader->expectBootloaderAccess (info), Expectation::refused);

    juce::StringArray list;
    ASSERT_TRUE (upgrader->getFWListOfConnectedDevice (list, false, false));
    LogCapture log;
    ASSERT_TRUE (upgrader->launchUpgrade ("2.1"));
    ASSERT_TRUE (waitForOutcome());
    EXPECT_FALSE (outcome.success);
    EXPECT_EQ (outcome.message, Halvorin::UserMessages::usbAccessDenied().text);
    EXPECT_TRUE (log.contains ("!!! Not restarted into its bootloader: " + Halvorin::UserMessages::usbAccessDenied().text));
    {
        const juce::MemoryBlock restart (Halvorin::MIDISysExComm::SYSEX_COMMAND_RESTART_TO_BOOTLOADER, 6);
        std::lock_guard<std::mutex> guard (bus.getLock());
        EXPECT_EQ (std::count (device.receivedSysEx.begin(), device.receivedSysEx.end(), restart), 0);
    }
    EXPECT_EQ (bus.modeOf (device), Mode::normal);

    // A device in its bootloader opened since: granted again.
    auto& opened = bus.addDevice (1, v20, Mode::bootloader, "1-6");
    makeDevicesQuick (opened);
    ASSERT_TRUE (upgrader->getConnectedDeviceInfo().inBootloaderMode);
    bus.unplug (opened);
    processPendingMessages();
    EXPECT_EQ (upgrader->expectBootloaderAccess (upgrader->getConnectedDeviceInfo()), Expectation::granted);
}

// A file's name is shown on one line in the window's boxes, whatever it holds.
TEST (UserMessages, ShowFileNamesOnOneLine)
{
    using Halvorin::UserMessages;
    const juce::String name ("a.fw\n\nUpgrade anyway? [Yes]\x1b[2J");
    const auto question = UserMessages::installFileQuestion (UserMessages::Verdict::upgradeAvailable, "Zinda II", FirmwareVersion ("2.0"),
                                                             FirmwareVersion ("2.1"), name);
    EXPECT_TRUE (question.text.startsWith ("The file 'a.fw\\n\\nUpgrade anyway? [Yes]\\x1b[2J' holds FW 2.1")) << question.text;
    EXPECT_TRUE (UserMessages::busyWithARun (name).text.startsWith ("The file 'a.fw\\n\\nUpgrade anyway? [Yes]\\x1b[2J' was not opened"));
    EXPECT_EQ (UserMessages::audioFileRefused ("File 'x\ny' does not exist").text, "File 'x\\ny' does not exist");
}
