#pragma once

// The fixture of the cases that run over both libusb versions (and both MIDI
// stacks): the simulated ones, or the real libraries under umockdev with
// the bridges to the device simulator.

#include "../support/UpgradeEngineTest.h"

#include <halvorin_bootloader/halvorin_bootloader.h>
#include <libusb.h>

#if HALVORIN_REAL_LIBUSB
 #include "../umockdev/UmockdevUsbBridge.h"
 #include <umockdev.h>
#endif

#if HALVORIN_REAL_ALSA
 #include "../umockdev/UmockdevSequencerBridge.h"
#endif

namespace HalvorinTest
{
    const juce::uint16 v20 = 0x0200;

    class LibusbCase : public UpgradeEngineTest
    {
    protected:
        void SetUp() override
        {
            UpgradeEngineTest::SetUp();
           #if HALVORIN_REAL_LIBUSB
            ASSERT_TRUE (UmockdevUsbBridge::isAvailable()) << "the umockdev preload library is not loaded";
            testbed = umockdev_testbed_new();
            bridge = std::make_unique<UmockdevUsbBridge> (testbed);
           #endif
           #if HALVORIN_REAL_ALSA
            sequencer = std::make_unique<UmockdevSequencerBridge> (testbed);
           #endif
            resetBus();
            firmware.publish (DeviceID::HWID_CADENTOR, "2.1", FirmwareServer::makeImage (DeviceID::HWID_CADENTOR, "2.1"));
        }

        void TearDown() override
        {
            UpgradeEngineTest::TearDown();
           #if HALVORIN_REAL_ALSA
            sequencer.reset();
           #endif
           #if HALVORIN_REAL_LIBUSB
            bridge.reset();
            g_object_unref (testbed);
           #endif
        }

       #if HALVORIN_REAL_ALSA
        std::unique_ptr<Halvorin::MidiPortLayer> makePortLayer() override
        {
            return std::make_unique<Halvorin::JuceMidiPortLayer>();
        }
       #endif

        /** An empty bus, with the MIDI port every sequencer has (the
            emulated one has it of its own). */
        void resetBus()
        {
            bus.reset();
           #if ! HALVORIN_REAL_ALSA
            bus.addOtherMidiPort ("Midi Through Port-0");
           #endif
        }

        /** After arranging the bus: the kernel and udev have seen it. */
        void busArranged()
        {
           #if HALVORIN_REAL_LIBUSB
            bridge->sync();
           #endif
        }

        void note (const juce::String& line) { transcript.add (line); }

        /** The log since `log` began, without time stamps, and with the
            server's address (a free port) as a name. Left out: the MIDI
            lines written asynchronously and the port-list refreshes, which
            come when the system's MIDI service tells them. A poll (up to
            four lines) that found the same as the one before is shown once:
            how often a wait polls is a matter of timing. */
        void noteLog (const LogCapture& log)
        {
            juce::StringArray lines;

            for (auto line : log.lines())
            {
                line = "log " + line.substring (20).replace (firmware.getRootAddress(), "<server>/");

                if (line.contains ("(log written async)") || line.endsWith ("MIDI devices list updated"))
                    continue;

                lines.add (line);
                const auto n = lines.size();

                for (int length = 1; length <= 4 && 2 * length <= n; ++length)
                {
                    bool repeated = true;

                    for (int i = 1; i <= length && repeated; ++i)
                        repeated = lines[n - i] == lines[n - length - i];

                    if (repeated)
                    {
                        lines.removeRange (n - length, length);
                        break;
                    }
                }
            }

            // So is how often the wait for the bootloader after the restart
            // command found nothing yet: a failed look followed at once by
            // another look is part of that wait.
            for (int i = lines.size() - 3; i >= 0; --i)
                if (lines[i].contains ("Found 0 device(s) connected in bootloader mode")
                    && lines[i + 1].endsWith ("Trying to connect... Failed, device was not found")
                    && lines[i + 2].contains ("device(s) connected in bootloader mode"))
                    lines.removeRange (i, 2);

            transcript.addArray (lines);
        }

        /** A whole check and upgrade to 2.1 of a quick Cadentor at 2.0;
            `change` (under the bus's lock) may make it slower again. */
        void upgrade (SimulatedDevice& device, const std::function<void (SimulatedDevice&)>& change = {})
        {
            makeDevicesQuick (device);

            if (change)
            {
                const std::lock_guard<std::mutex> guard (bus.getLock());
                change (device);
            }

            busArranged();
            auto worker = makeWorker (&progress);
            LogCapture log;
            const bool succeeded = checkAndUpgrade (*worker, "2.1");
            worker.reset();
            note ("run " + juce::String (succeeded ? "succeeded" : "failed") + ": " + outcome.message);
            note ("statuses " + progress.getStatuses().joinIntoString (" | "));
            note ("device holds 2.1: " + juce::String (holdsImage (device, "2.1") ? "yes" : "no"));
            noteLog (log);
        }

        /** Compares with the simulated build's transcript of the same case. */
        void compareTranscripts();

        juce::StringArray transcript;
       #if HALVORIN_REAL_LIBUSB
        UMockdevTestbed* testbed = nullptr;
        std::unique_ptr<UmockdevUsbBridge> bridge;
       #endif
       #if HALVORIN_REAL_ALSA
        std::unique_ptr<UmockdevSequencerBridge> sequencer;
       #endif
    };

    inline void LibusbCase::compareTranscripts()
    {
       #if HALVORIN_REAL_LIBUSB
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        const auto currentTestName = juce::String (info->test_suite_name()) + "." + info->name();
        ScratchFolder folder;
        const auto file = folder.getFile ("simulated.txt");
        juce::ChildProcess child;
        ASSERT_TRUE (child.start (juce::StringArray { "env", "-u", "UMOCKDEV_DIR", "HALVORIN_CASE_TRANSCRIPT=" + file.getFullPathName(),
                                                      HALVORIN_SIMULATED_CASES_PATH, "--gtest_filter=" + currentTestName }));
        const auto childOutput = child.readAllProcessOutput();
        ASSERT_EQ (child.getExitCode(), 0u) << childOutput;

        juce::StringArray simulated;
        simulated.addLines (file.loadFileAsString());
        simulated.removeEmptyStrings (false);
        EXPECT_EQ (transcript.joinIntoString ("\n"), simulated.joinIntoString ("\n"));
       #else
        if (const auto* path = std::getenv ("HALVORIN_CASE_TRANSCRIPT"))
        {
            ASSERT_TRUE (juce::File (path).replaceWithText (transcript.joinIntoString ("\n") + "\n", false, false, "\n"));
        }
       #endif
    }
} // namespace HalvorinTest
