// The USB cases run over both libusb versions: this file is built once with
// the simulated libusb and once with the real libusb-1.0 under umockdev
// (HALVORIN_REAL_LIBUSB), and the whole runs once more with the framework's
// ALSA code and alsa-lib against the emulated sequencer as well
// (HALVORIN_REAL_ALSA). Each case writes a transcript (its results and the
// program's log lines); a real build runs the same case in the simulated
// build as a child process and requires the same transcript.

#include "../support/UpgradeFixture.h"

#include <halvorin_bootloader/halvorin_bootloader.h>
#include <libusb.h>

#if HALVORIN_REAL_LIBUSB
 #include "UmockdevUsbBridge.h"
 #include <umockdev.h>
#endif

#if HALVORIN_REAL_ALSA
 #include "UmockdevSequencerBridge.h"
#endif

using namespace HalvorinTest;
using Halvorin::LowLevelUSB;

namespace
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
            come when the system's MIDI service tells them. A poll (one or
            two lines) that found the same as the one before is shown once:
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

                if (n >= 2 && lines[n - 1] == lines[n - 2])
                    lines.remove (n - 1);
                else if (n >= 4 && lines[n - 1] == lines[n - 3] && lines[n - 2] == lines[n - 4])
                    lines.removeRange (n - 2, 2);
            }

            // So is how often the wait for the bootloader after the restart
            // command found nothing yet: a failed look followed at once by
            // another look is part of that wait.
            for (int i = lines.size() - 3; i >= 0; --i)
                if (lines[i].endsWith ("Found 0 device(s) connected in bootloader mode")
                    && lines[i + 1].endsWith ("Trying to connect... Failed, device was not found")
                    && lines[i + 2].contains ("device(s) connected in bootloader mode"))
                    lines.removeRange (i, 2);

            transcript.addArray (lines);
        }

        /** A whole check and upgrade to 2.1 of a quick Cadentor at 2.0. */
        void upgrade (SimulatedDevice& device)
        {
            makeDevicesQuick (device);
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

    void LibusbCase::compareTranscripts()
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
}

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
        note ("receive: " + juce::String (first.LL_transfer (words, 1, LowLevelUSB::TRANSMIT_RECEIVE))
              + " 0x" + juce::String::toHexString ((juce::int64) words[0]));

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
        EXPECT_TRUE (transcript.contains ("log [LowLevelUSB]             Error in libusb_claim_interface: "
                                          "No such device (it may have been disconnected)"));
    }

    compareTranscripts();
}
