// The reliability sweep: a fault at every transfer of a whole firmware upgrade
// (and of a click upload), of every kind; then the device is plugged in again
// as a person would, and the check and the run are done again. No run may
// report success unless the device holds what was sent, the second run must
// always succeed, and every failure text must be one of the program's.

#include "../support/UpgradeEngineTest.h"

using namespace HalvorinTest;

namespace
{
    // A new kind of fault needs a name in nameOf, a case in the switch that sets it up in sweep,
    // and a decision on whether a run can overcome it (retried). crcMismatch is counted in CRC
    // checks, the others in transfers.
    enum class Fault { unplug, unplugAsIoError, timeout, shortTransfer, garbageAnswer, crcMismatch };

    const char* nameOf (Fault fault)
    {
        switch (fault)
        {
            case Fault::unplug:          return "unplug";
            case Fault::unplugAsIoError: return "unplug reported as an I/O error";
            case Fault::timeout:         return "time-out";
            case Fault::shortTransfer:   return "short transfer";
            case Fault::garbageAnswer:   return "garbage answer";
            case Fault::crcMismatch:     return "CRC mismatch";
        }

        return "";
    }

    // Accepts a text that matches whole, or one that matches by its lead and a closing bracket,
    // either of them optionally behind a "successful, but failed to restart" lead.
    bool isProgramText (const juce::String& text)
    {
        // Compared letter for letter and case for case, so a wording changed on one side only
        // makes the sweep fail. The '2.1' is the version the sweep publishes and installs.
        static const juce::StringArray exact {
            "No device found", "The device was disconnected", "The device has changed - please start over",
            "The device firmware version has changed - please start over",
            "The device was restarted unepxectedly - please start over",
            "Failed to communicate with the device via USB-MIDI", "Unknown device connected, please contact support",
            "Failed to connect to the device in bootloader mode, is your device showing 'rdy' or has a green light on?",
            "It seems the bootloader of your device is corrupt, please contact support",
            "The device disconnected during communication, please check your USB connection",
            "The firmware '2.1' seems to be invalid, please try again and contact support",
            "Update was successful, but failed to reconnect to the device after restarting",
            "Update was successful, but the device did not restart with the correct firmware version",
            "Custom click upload was successful, but failed to reconnect to the device after restarting",
        };
        static const juce::StringArray bootloaderTexts {
            "Timed out while communicating with device, please check your USB connection (support info: ",
            "An internal error happened (support info: ", "Unexpected response from the device (support info: ",
        };

        if (exact.contains (text))
            return true;

        // From here on only the part behind a restart lead is judged. "Upgrade was successful, but
        // failed to restart the device: No device found" is refused, since the list above is
        // compared with the whole text alone.
        auto rest = text;

        for (const auto& lead : { "Upgrade was successful, but failed to restart the device: ",
                                  "Custom click upload was successful, but failed to restart the device: " })
            if (rest.startsWith (lead))
                rest = rest.substring ((int) std::strlen (lead));

        if (rest == "The device disconnected during communication, please check your USB connection")
            return true;

        // The support info varies, so only the lead and the closing bracket are fixed.
        for (const auto& lead : { "An error occured while writing the firmware (invalid CRC), please try again (support info: ",
                                  "An error occured while sending the data to the device (invalid CRC), please try again (support info: " })
            if (rest.startsWith (lead) && rest.endsWith (")"))
                return true;

        for (const auto& lead : bootloaderTexts)
            if (rest.startsWith (lead) && rest.endsWith (")"))
                return true;

        return false;
    }

    class Sweep : public UpgradeEngineTest
    {
    protected:
        void SetUp() override
        {
            UpgradeEngineTest::SetUp();
            // Published before any worker asks for the list, as launch picks "2.1" and holdsImage
            // compares with it.
            firmware.publish (DeviceID::HWID_CADENTOR, "2.1", FirmwareServer::makeImage (DeviceID::HWID_CADENTOR, "2.1"));
            juce::WavAudioFormat wav;
            auto stream = std::make_unique<juce::FileOutputStream> (folder.getFile ("click.wav"));
            std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), 32000.0, 1, 16, {}, 0));
            // The writer owns the stream from here on and deletes it, so the unique_ptr must let
            // go or it would be deleted twice.
            stream.release();
            // 4096 samples of 16 bits are 8192 bytes, as much as the eight pages of 256 words that
            // holdsClick compares.
            juce::AudioBuffer<float> buffer (1, 4096);
            for (int i = 0; i < 4096; ++i)
                buffer.setSample (0, i, 0.5f * std::sin ((float) i * 0.1f));
            writer->writeFromAudioSampleBuffer (buffer, 0, 4096);
        }

        // Compares flash pages 96 to 103 with the pages expectedClick makes from the same file. It
        // takes the bus lock itself, so it is called without it.
        bool holdsClick (SimulatedDevice& device)
        {
            std::lock_guard<std::mutex> guard (bus.getLock());

            for (int i = 0; i < 8; ++i)
            {
                juce::uint32 words[256];
                expectedClick.getAudioDataAsFWPage (i, words);

                if (! std::equal (std::begin (words), std::end (words), device.flash[(size_t) (96 + i)].begin()))
                    return false;
            }

            // A click upload must leave the firmware version alone: 0x0100 is the value each
            // device in the sweep is added with.
            return device.versionBlob == 0x0100;
        }

        /** Check and run on the worker; true when the run was launched. */
        bool launch (FirmwareUpgrader& worker, bool clickUpload)
        {
            // The order counts: check, then choose what to send, then launchRun. When a step fails
            // nothing has been launched, so the caller must not wait for an outcome.
            if (! worker.checkIfDeviceConnected (false))
                return false;

            if (clickUpload)
            {
                worker.setAudioClickToUpload (Halvorin::CustomAudioClick::CLICK_1);
            }
            else
            {
                juce::StringArray list;

                if (! worker.getFirmwareList (list))
                    return false;

                worker.setFirmwareTargetVersion ("2.1");
            }

            worker.launchRun();
            return true;
        }

        /** Faults at the part-th of `parts` stretches of the run's transfers
            (each stretch a test of its own, so that the long sweeps run side
            by side). */
        void sweep (Fault fault, bool clickUpload, int part, int parts)
        {
            // Loaded with the same file and flags as the worker's click, but apart from the
            // worker, so the expected pages don't depend on the run under test. The ASSERT macros
            // return from sweep, which therefore has to be void; a failed one ends the whole
            // stretch, while a failed EXPECT lets the next position go on.
            ASSERT_TRUE (expectedClick.loadFile (folder.getFile ("click.wav"), false, false, false, false));
            // The cast gives both arms of the conditional the same type, a plain bool.
            const auto holdsWhatWasSent = [&] (SimulatedDevice& device)
            {
                return clickUpload ? holdsClick (device) : (bool) holdsImage (device, "2.1");
            };

            // How many transfers (or CRC checks) a whole run makes, and how
            // many of them identify the device (the only exchanges that are
            // not tried again: a single fault after them must be overcome).
            int positions = 0, firstRetriedPosition = 0;
            {
                // A run without a fault measures the length of the sweep. It is set up in the same
                // order as the runs below, so that position n there means the same transfer as
                // here.
                auto& device = bus.addDevice (1, 0x0100, Mode::normal);
                makeDevicesQuick (device);
                auto worker = makeWorker (&progress);
                WaitSkipper skipper (*worker);
                ASSERT_TRUE (worker->loadAudioClickFile (folder.getFile ("click.wav"), false, false, false, false));
                ASSERT_TRUE (launch (*worker, clickUpload));
                ASSERT_TRUE (waitForOutcome());
                ASSERT_TRUE (outcome.success) << outcome.message;
                // Declared after the worker, so the lock is released before the worker is
                // destroyed at the end of the block.
                std::lock_guard<std::mutex> guard (bus.getLock());
                positions = fault == Fault::crcMismatch ? device.crcChecks : device.transferCount;
                // Commands 0x10 and 0x11 are taken as the identifying ones; the first command with
                // another code marks where the work starts, and its atTransfer is the position
                // from which a single fault must be overcome.
                const auto firstWork = std::find_if (device.traffic.begin(), device.traffic.end(),
                                                     [] (const auto& command) { return command.code != 0x10 && command.code != 0x11; });
                ASSERT_NE (firstWork, device.traffic.end());
                // A CRC mismatch while verifying is an invalid image, not a
                // fault to try again: only programming's checks are retried.
                firstRetriedPosition = fault == Fault::crcMismatch ? (clickUpload ? 1 : FirmwareServer::pagesOf ("2.1").size() + 1)
                                                                   : firstWork->atTransfer;
            }

            // A pulled-out device stays away until the test plugs it in again, so no retry within
            // the run can help.
            const bool retried = fault != Fault::unplug && fault != Fault::unplugAsIoError;

            int firstRunSucceeded = 0;
            std::map<juce::String, int> texts;

            // Positions count from 1 and parts from 0. With 10 positions in 4 parts the stretches
            // are 1 to 2, 3 to 5, 6 to 7 and 8 to 10: the integer division leaves no gap and no
            // overlap. With fewer positions than parts some stretches are empty.
            const int firstPosition = 1 + positions * part / parts, lastPosition = positions * (part + 1) / parts;

            for (int position = firstPosition; position <= lastPosition; ++position)
            {
                // Each position starts from a new device, so no transfer count or flash content
                // carries over. The worker of the previous round is already gone, as it was local
                // to the loop body.
                bus.reset();
                auto& device = bus.addDevice (1, 0x0100, Mode::normal);
                makeDevicesQuick (device);
                auto worker = makeWorker (&progress);
                WaitSkipper skipper (*worker);
                ASSERT_TRUE (worker->loadAudioClickFile (folder.getFile ("click.wav"), false, false, false, false));
                {
                    // The fault is set before launch, so that even the first transfer can be hit,
                    // and under the lock, as the device is shared with the bus.
                    std::lock_guard<std::mutex> guard (bus.getLock());
                    using Kind = SimulatedDevice::UsbFault::Kind;

                    switch (fault)
                    {
                        // Both unplug cases lose the device at the same transfer and differ only
                        // in the last value, -4 or -1; the run has to cope with either.
                        case Fault::unplug:          device.usbFaults = { { Kind::unplug, position, -4 } }; break;
                        case Fault::unplugAsIoError: device.usbFaults = { { Kind::unplug, position, -1 } }; break;
                        case Fault::timeout:         device.usbFaults = { { Kind::timeout, position, 0, 2 } }; break;
                        case Fault::shortTransfer:   device.usbFaults = { { Kind::shortTransfer, position, 0, 2 } }; break;
                        case Fault::garbageAnswer:   device.usbFaults = { { Kind::wrongAnswer, position, 0, 0, 0x5A5AA5A5 } }; break;
                        // Here position counts CRC checks, matching how positions was measured,
                        // and exactly one check fails.
                        case Fault::crcMismatch:     device.failCrcChecksFrom = position; device.failCrcChecksCount = 1; break;
                    }
                }

                const auto where = juce::String (nameOf (fault)) + " at " + juce::String (position);
                // The check has to pass although the fault is already set; what the fault does is
                // judged by the run's outcome alone.
                ASSERT_TRUE (launch (*worker, clickUpload)) << where;
                ASSERT_TRUE (waitForOutcome()) << where;

                if (outcome.success)
                {
                    ++firstRunSucceeded;
                    EXPECT_TRUE (holdsWhatWasSent (device)) << where << ": success reported";
                }
                else
                {
                    // Cut before the support info, so that texts differing only there are counted
                    // together in the summary.
                    ++texts[outcome.message.upToFirstOccurrenceOf ("(support info:", false, false)];
                    EXPECT_TRUE (isProgramText (outcome.message)) << where << ": " << outcome.message;
                    // A failure is allowed only for an unplug or before firstRetriedPosition. If
                    // the image had 12 pages, a mismatch in checks 1 to 12 of an upgrade could end
                    // the run, but one in check 13 could not.
                    EXPECT_FALSE (retried && position >= firstRetriedPosition)
                        << where << ": a single fault the run tries again ended it: " << outcome.message;
                }

                // Where the run left the device: back on its firmware, or
                // (without a stored version) waiting in its bootloader, or
                // gone when it was pulled out.
                bus.waitUntilIdle();
                {
                    // Read in a lambda so that the lock is given back at once and isn't held
                    // during the wait below. 0xFFFF stands for no stored version.
                    const auto versionKept = [&] { std::lock_guard<std::mutex> g (bus.getLock()); return device.versionBlob != 0xFFFF; }();
                    const auto settled = versionKept ? Mode::normal : Mode::bootloader;
                    // After a time-out the device must be in its normal mode if the version is
                    // still stored and in its bootloader if not; after an unplug it must be gone
                    // in both cases.
                    const auto expected = [&] (Mode mode) { return retried ? mode == settled : mode == Mode::unplugged; };
                    EXPECT_TRUE (runMessageLoopUntil ([&] { return expected (bus.modeOf (device)); }, 2000))
                        << where << ": mode " << (int) bus.modeOf (device);
                }

                // Plugged in again as a person would: a device without a
                // stored version comes back in its bootloader.
                bus.waitUntilIdle();
                {
                    std::lock_guard<std::mutex> guard (bus.getLock());
                    // The second run must meet no fault, including one the first run ended too
                    // early to reach.
                    device.usbFaults.clear();
                    device.failCrcChecksFrom = 0;
                }
                // Done for each kind of fault, even when the device is already gone, so that the
                // second run always starts from a fresh connection.
                bus.unplug (device);
                const auto mode = [&] { std::lock_guard<std::mutex> g (bus.getLock()); return device.versionBlob == 0xFFFF ? Mode::bootloader : Mode::normal; }();
                bus.plugIn (device, mode);
                // The condition is never true, so the message loop runs for the whole time and
                // pending messages are delivered.
                runMessageLoopUntil ([] { return false; }, 10); // the port lists follow

                // The same worker is used again on purpose of the check: anything a failed run
                // left behind in it must not spoil the next one.
                ASSERT_TRUE (launch (*worker, clickUpload)) << where << ", second run: " << worker->getLastErrorMsg();
                ASSERT_TRUE (waitForOutcome()) << where;
                EXPECT_TRUE (outcome.success) << where << ", second run: " << outcome.message;
                EXPECT_TRUE (holdsWhatWasSent (device)) << where << ", second run";
            }

            std::cout << "[ SWEEP    ] " << (clickUpload ? "click upload" : "firmware upgrade") << ", " << nameOf (fault)
                      << ", transfers " << firstPosition << " to " << lastPosition << " of " << positions << ": "
                      << (lastPosition - firstPosition + 1) << " runs, " << firstRunSucceeded << " succeeded at once";
            for (const auto& [text, count] : texts)
                std::cout << "; " << count << " x " << text;
            std::cout << std::endl;
        }

        ScratchFolder folder;
        // Filled at the start of sweep and only read by holdsClick afterwards.
        Halvorin::AudioClickProcessor expectedClick;
    };
}

// Each sweep in stretches of its transfers, each a test of about the same
// length (most of it waiting on the device's time-outs and returns), so
// that they run side by side. The CRC checks fail at once.
#define HALVORIN_SWEEP_PART(name, fault, clickUpload, part, parts) \
    TEST_F (Sweep, name##_##part##of##parts) { sweep (fault, clickUpload, part - 1, parts); }
// UpgradeUnplug becomes the tests UpgradeUnplug_1of4 to UpgradeUnplug_4of4. Names count parts from
// 1 while sweep gets 0 to 3. The parts listed must be complete, or some positions are never tried.
#define HALVORIN_SWEEP_IN_4(name, fault, clickUpload) \
    HALVORIN_SWEEP_PART (name, fault, clickUpload, 1, 4) HALVORIN_SWEEP_PART (name, fault, clickUpload, 2, 4) \
    HALVORIN_SWEEP_PART (name, fault, clickUpload, 3, 4) HALVORIN_SWEEP_PART (name, fault, clickUpload, 4, 4)
#define HALVORIN_SWEEP_IN_6(name, fault, clickUpload) \
    HALVORIN_SWEEP_PART (name, fault, clickUpload, 1, 6) HALVORIN_SWEEP_PART (name, fault, clickUpload, 2, 6) \
    HALVORIN_SWEEP_PART (name, fault, clickUpload, 3, 6) HALVORIN_SWEEP_PART (name, fault, clickUpload, 4, 6) \
    HALVORIN_SWEEP_PART (name, fault, clickUpload, 5, 6) HALVORIN_SWEEP_PART (name, fault, clickUpload, 6, 6)

HALVORIN_SWEEP_IN_4 (UpgradeUnplug,              Fault::unplug,          false)
HALVORIN_SWEEP_IN_4 (UpgradeUnplugAsIoError,     Fault::unplugAsIoError, false)
HALVORIN_SWEEP_IN_4 (UpgradeTimeout,             Fault::timeout,         false)
HALVORIN_SWEEP_IN_4 (UpgradeShortTransfer,       Fault::shortTransfer,   false)
HALVORIN_SWEEP_IN_4 (UpgradeGarbageAnswer,       Fault::garbageAnswer,   false)
HALVORIN_SWEEP_PART (UpgradeCrcMismatch,         Fault::crcMismatch,     false, 1, 1)
HALVORIN_SWEEP_IN_6 (ClickUploadUnplug,          Fault::unplug,          true)
HALVORIN_SWEEP_IN_6 (ClickUploadUnplugAsIoError, Fault::unplugAsIoError, true)
HALVORIN_SWEEP_IN_4 (ClickUploadTimeout,         Fault::timeout,         true)
HALVORIN_SWEEP_IN_4 (ClickUploadShortTransfer,   Fault::shortTransfer,   true)
HALVORIN_SWEEP_IN_4 (ClickUploadGarbageAnswer,   Fault::garbageAnswer,   true)
HALVORIN_SWEEP_PART (ClickUploadCrcMismatch,     Fault::crcMismatch,     true, 1, 1)
