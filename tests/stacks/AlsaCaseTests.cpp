// What only the emulated sequencer shows: the kernel's own clients and
// announcements, SysEx replies split at any place, a device that names no
// jack, the port-list watcher, the framework's input thread at rest, and
// the sound card in sysfs.

#include "../support/UpgradeEngineTest.h"

#include <Doctor.h>
#include <ToolReport.h>

#include "../umockdev/AnotherSequencerProgram.h"
#include "../umockdev/UmockdevSequencerBridge.h"
#include "../umockdev/UmockdevUsbBridge.h"

#include <umockdev.h>
#include <alsa/asoundlib.h>

using namespace HalvorinTest;

namespace
{
    class AlsaCase : public UpgradeEngineTest
    {
    protected:
        void SetUp() override
        {
            UpgradeEngineTest::SetUp();
            testbed = umockdev_testbed_new();
            sequencer = std::make_unique<UmockdevSequencerBridge> (testbed);
        }

        void TearDown() override
        {
            UpgradeEngineTest::TearDown();
            sequencer.reset();
            g_object_unref (testbed);
        }

        std::unique_ptr<Halvorin::MidiPortLayer> makePortLayer() override
        {
            return std::make_unique<Halvorin::JuceMidiPortLayer>();
        }

        std::unique_ptr<Halvorin::MIDISysExComm> makeLink()
        {
            return std::make_unique<Halvorin::MIDISysExComm> (makePortLayer());
        }

        /** What the doctor finds of the devices, as `halvorin-update doctor` tells it. */
        std::optional<Halvorin::Doctor::Finding> doctorsDevicesFinding (Halvorin::Upgrader& upgrader)
        {
            for (const auto& finding : Halvorin::Doctor (upgrader, firmware.getRootAddress()).examine())
                if (finding.name == "devices")
                    return finding;

            return std::nullopt;
        }

        UMockdevTestbed* testbed = nullptr;
        std::unique_ptr<UmockdevSequencerBridge> sequencer;
    };
}

TEST_F (AlsaCase, TheSystemsPortsAsTheFrameworkListsThem)
{
    bus.addDevice (16, 0x0200, Mode::normal);
    Halvorin::JuceMidiPortLayer ports;

    juce::StringArray inputs, outputs;
    for (const auto& port : ports.getAvailableInputs())
        inputs.add (port.name + " " + port.identifier);
    for (const auto& port : ports.getAvailableOutputs())
        outputs.add (port.name + " " + port.identifier);

    EXPECT_EQ (inputs.joinIntoString (", "), "Midi Through Port-0 14-0, Zinda II Commands 20-0");
    EXPECT_EQ (outputs.joinIntoString (", "), "Midi Through Port-0 14-0, Zinda II Commands 20-0");
    EXPECT_EQ (ports.getServiceProblem(), "");

    // Once it watches the lists, the layer reads them on its own client:
    // the same ports, named and identified as the framework does.
    const auto frameworkInputs = ports.getAvailableInputs();
    const auto frameworkOutputs = ports.getAvailableOutputs();
    const auto watching = ports.addDeviceListChangeCallback ([] {});
    EXPECT_TRUE (ports.getAvailableInputs() == frameworkInputs);
    EXPECT_TRUE (ports.getAvailableOutputs() == frameworkOutputs);
}

TEST_F (AlsaCase, TheProgramKeepsOneSequencerClient)
{
    // While the program waits for a device its port lists are read every
    // second, and each connection opens and closes ports: none of this may
    // make its sequencer client come and go (every MIDI program on the
    // system is told each time, and a new client means a new input thread).
    auto& device = bus.addDevice (16, 0x0200, Mode::normal);
    auto link = makeLink();
    runMessageLoopUntil ([] { return false; }, 2500);

    for (int i = 0; i < 3; ++i)
    {
        ASSERT_TRUE (link->isDeviceConnected());
        juce::uint16 version = 0;
        Halvorin::DeviceID id;
        EXPECT_TRUE (link->getVersionAndDeviceID (version, id));
    }

    bus.unplug (device);
    runMessageLoopUntil ([] { return false; }, 1500);
    link.reset();

    juce::StringArray userClients;
    for (const auto& event : sequencer->announcements())
        if (juce::String (event).startsWith ("CLIENT_") && juce::String (event).getTrailingIntValue() >= 128)
            userClients.add (event);

    // The framework's client and the one that hears the announcements.
    EXPECT_EQ (userClients.joinIntoString (", "), "CLIENT_START 128, CLIENT_START 129, CLIENT_EXIT 128, CLIENT_EXIT 129");
    EXPECT_EQ (sequencer->clientName (128), "Halvorin Firmware Update");
    EXPECT_EQ (sequencer->clientName (129), "Halvorin Firmware Update");
}

TEST_F (AlsaCase, SysExRepliesArriveInPiecesAndAreReassembled)
{
    // The kernel's encoder ends a SysEx event after 256 bytes, so the old
    // Cadentor's 300-byte dump arrives in two; other sizes split anywhere.
    // The device's clock and active sensing amid the dump are events of
    // their own, ahead of the SysEx bytes around them.
    struct Row { int split; bool oldFirmware; bool realTimeBytes = false; };

    for (const auto row : { Row { 256, false }, Row { 256, true }, Row { 1, false }, Row { 7, true }, Row { 100, true },
                            Row { 256, true, true }, Row { 7, true, true } })
    {
        const auto name = juce::String (row.split) + (row.oldFirmware ? " old" : "") + (row.realTimeBytes ? " with F8 and FE" : "");
        bus.reset();
        auto& device = bus.addDevice (1, 0x0181, Mode::normal);
        {
            const std::lock_guard<std::mutex> guard (bus.getLock());
            device.oldFirmwareFormat = row.oldFirmware;
            device.oldReplyLength = 300;
            device.realTimeBytesInReply = row.realTimeBytes;
        }
        sequencer->setSysExSplitSize (row.split);
        const auto eventsBefore = sequencer->sysExEventsFromDevices();

        auto link = makeLink();
        ASSERT_TRUE (link->isDeviceConnected()) << name;
        juce::uint16 version = 0;
        Halvorin::DeviceID id;
        EXPECT_TRUE (link->getVersionAndDeviceID (version, id)) << name;
        EXPECT_EQ (version, 0x0181) << name;

        const auto events = sequencer->sysExEventsFromDevices() - eventsBefore;
        EXPECT_TRUE (row.split == 256 && ! row.oldFirmware ? events == 1 : events >= 2) << name << ": " << events;
    }
}

TEST_F (AlsaCase, ADeviceComesAndGoesWithItsClientAndCard)
{
    auto link = makeLink();
    auto& device = bus.addDevice (16, 0x0200, Mode::normal);
    {
        const std::lock_guard<std::mutex> guard (bus.getLock());
        device.bootloaderEntryDelayMs = 50;
    }

    // The port list follows the sequencer's announcements, not only the
    // poll every second.
    const auto arrived = juce::Time::getMillisecondCounter();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return link->getMakerPortNames().contains ("Zinda II Commands"); }, 3000));
    EXPECT_LT (juce::Time::getMillisecondCounter() - arrived, (juce::uint32) Halvorin::JuceMidiPortLayer::portListPollIntervalMs / 2);

    // From the client to its card (alsa-lib) and to the USB device in sysfs,
    // as the kernel lays it out: the device's port path names it.
    const int client = sequencer->clientOf (device);
    snd_seq_t* seq = nullptr;
    ASSERT_GE (snd_seq_open (&seq, "default", SND_SEQ_OPEN_DUPLEX, 0), 0);
    snd_seq_client_info_t* info = nullptr;
    snd_seq_client_info_alloca (&info);
    ASSERT_EQ (snd_seq_get_any_client_info (seq, client, info), 0);
    const auto card = snd_seq_client_info_get_card (info);
    EXPECT_EQ (juce::String (snd_seq_client_info_get_name (info)), "Zinda II");
    snd_seq_close (seq);
    char target[PATH_MAX] = {};
    ASSERT_NE (realpath (("/sys/class/sound/card" + juce::String (card)).toRawUTF8(), target), nullptr);
    const auto cardPath = juce::String (target).fromFirstOccurrenceOf ("/sys/", true, false);
    EXPECT_EQ (cardPath, "/sys/devices/pci0000:00/0000:00:14.0/usb1/" + device.usbPortPath + "/" + device.usbPortPath
                             + ":1.0/sound/card" + juce::String (card));

    // Restarted into its bootloader, the device's client and ports leave.
    ASSERT_TRUE (link->isDeviceConnected());
    link->restartToBootloader();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return link->getMakerPortNames().isEmpty(); }));
    EXPECT_FALSE (link->isDeviceConnected());
    const auto announced = sequencer->announcements();
    for (const auto& event : { "PORT_EXIT " + std::to_string (client) + ":0", "CLIENT_EXIT " + std::to_string (client) })
        EXPECT_NE (std::find (announced.begin(), announced.end(), event), announced.end()) << event;
    EXPECT_FALSE (juce::File ("/sys/class/sound/card" + juce::String (card)).exists());

    // Back on its firmware it is a new client; the link connects and asks at once.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return bus.modeOf (device) == Mode::bootloader; }));
    bus.plugIn (device, Mode::normal);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return link->isDeviceConnected(); }, 3000));
    juce::uint16 version = 0;
    Halvorin::DeviceID id;
    EXPECT_TRUE (link->getVersionAndDeviceID (version, id));
}

TEST_F (AlsaCase, ADeviceThatNamesNoJackIsNotFound)
{
    // The USB-MIDI driver then names the port "<device> MIDI 1": the link
    // looks for "<device> Commands" and finds no device; the doctor says why.
    auto& device = bus.addDevice (16, 0x0200, Mode::normal);
    {
        const std::lock_guard<std::mutex> guard (bus.getLock());
        device.midiJackName = {};
    }
    sequencer->sync();

    auto link = makeLink();
    LogCapture log;
    EXPECT_FALSE (link->isDeviceConnected());
    EXPECT_EQ (log.messages().strings.getLast(), "MIDI Output not found for any device");
    EXPECT_EQ (link->getMakerPortNames(), juce::StringArray { "Zinda II MIDI 1" });
    link.reset();

    auto upgrader = makeUpgrader (nullptr);
    const auto devices = doctorsDevicesFinding (*upgrader);
    ASSERT_TRUE (devices.has_value());
    EXPECT_FALSE (devices->ok);
    EXPECT_TRUE (devices->found.endsWith ("none is named as this program looks for: Zinda II MIDI 1")) << devices->found;
    EXPECT_TRUE (devices->fix.contains ("does not name its MIDI ports")) << devices->fix;
}

TEST_F (AlsaCase, TheInputThreadRestsWhileNothingArrives)
{
    // umockdev's node never becomes readable and a kernel's node only with
    // events: the framework's input thread must sleep in poll, not spin
    // reading an empty queue.
    bus.addDevice (16, 0x0200, Mode::normal);
    auto link = makeLink();
    ASSERT_TRUE (link->isDeviceConnected());
    juce::uint16 version = 0;
    Halvorin::DeviceID id;
    ASSERT_TRUE (link->getVersionAndDeviceID (version, id));

    const auto readsBefore = [&] { const auto log = sequencer->requestLog(); return std::count (log.begin(), log.end(), "read"); }();
    juce::Thread::sleep (1000);
    const auto log = sequencer->requestLog();
    EXPECT_EQ (std::count (log.begin(), log.end(), "read"), readsBefore);
}

TEST_F (AlsaCase, APortAnotherProgramAddsIsKnownAtOnce)
{
    // Its client and its port are announced one at a time.
    auto link = makeLink();
    snd_seq_t* other = nullptr;
    ASSERT_GE (snd_seq_open (&other, "default", SND_SEQ_OPEN_DUPLEX, 0), 0);
    runMessageLoopUntil ([] { return false; }, 100);

    const auto added = juce::Time::getMillisecondCounter();
    ASSERT_GE (snd_seq_create_simple_port (other, "Zinda II Commands", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                           SND_SEQ_PORT_TYPE_MIDI_GENERIC), 0);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return link->getMakerPortNames().contains ("Zinda II Commands"); }, 3000));
    EXPECT_LT (juce::Time::getMillisecondCounter() - added, (juce::uint32) Halvorin::JuceMidiPortLayer::portListPollIntervalMs / 2);
    snd_seq_close (other);
}

TEST_F (AlsaCase, ALinkLeavesNoFileOpen)
{
    const auto openFiles = [] { return juce::File ("/proc/self/fd").getNumberOfChildFiles (juce::File::findFilesAndDirectories); };
    bus.addDevice (16, 0x0200, Mode::normal);

    // The first link starts what lives as long as the process (JUCE's and
    // umockdev's own); the ones after it must give back all they open.
    makeLink()->isDeviceConnected();
    const auto before = openFiles();

    for (int i = 0; i < 5; ++i)
    {
        auto link = makeLink();
        EXPECT_TRUE (link->isDeviceConnected());
        runMessageLoopUntil ([] { return false; }, 50);
    }

    // A poll in progress holds a file for a moment: one more or less is no
    // leak, one per link is.
    runMessageLoopUntil ([&] { return openFiles() <= before; }, 1000);
    EXPECT_LE (openFiles(), before + 1);
}

// A device whose raw MIDI another program holds keeps its port in the
// lists, with every capability; only the subscription fails, which the
// framework does not check. The device is said to be in use, not silent,
// and a second device's working port is taken instead of the held one.
TEST_F (AlsaCase, APortAnotherProgramHoldsIsInUse)
{
    using Messages = Halvorin::UserMessages;
    auto upgrader = makeUpgrader (&progress);

    for (const auto heldWay : { "output", "input" })
    {
        bus.reset();
        auto& held = bus.addDevice (16, FirmwareVersion ("2.0").getVersionBlob(), Mode::normal, "1-2");
        {
            const std::lock_guard<std::mutex> guard (bus.getLock());
            (juce::String (heldWay) == "output" ? held.outputOpenFails : held.inputOpenFails) = true;
        }
        sequencer->sync();
        processPendingMessages();

        const auto info = upgrader->getConnectedDeviceInfo();
        EXPECT_EQ (Messages::findProblem (info), Messages::Problem::midiPortInUse) << heldWay;
        EXPECT_EQ (Messages::describe (Messages::findProblem (info), upgrader->getLastErrorMsg()).text,
                   Messages::midiPortInUse ("Zinda II").text) << heldWay;
        const std::lock_guard<std::mutex> guard (bus.getLock());
        EXPECT_TRUE (held.receivedSysEx.empty()) << heldWay;
    }

    // Held first, a second Zinda II beside it: the one that answers is asked.
    bus.reset();
    auto& held = bus.addDevice (16, FirmwareVersion ("2.0").getVersionBlob(), Mode::normal, "1-2");
    {
        const std::lock_guard<std::mutex> guard (bus.getLock());
        held.outputOpenFails = true;
    }
    bus.addDevice (16, FirmwareVersion ("2.1").getVersionBlob(), Mode::normal, "1-3");
    sequencer->sync();
    processPendingMessages();
    const auto devices = upgrader->findAllDevices();
    ASSERT_EQ (devices.size(), 2u);
    EXPECT_EQ (devices[0].portPath.toString() + " " + devices[0].firmwareVersion.toString(), "1-2 Invalid firmware");
    EXPECT_EQ (devices[1].portPath.toString() + " " + devices[1].firmwareVersion.toString(), "1-3 2.1");

    // The tool lists it as in use; the window counts both devices, as they
    // are both connected; the doctor says which is held and what to do.
    EXPECT_EQ (Halvorin::ToolReport::describeDevice (devices[0]), "Zinda II, normal mode, MIDI port in use by another program");
    EXPECT_EQ (Halvorin::ToolReport::describeDevice (devices[1]), "Zinda II, normal mode, firmware 2.1");
    const auto info = upgrader->getConnectedDeviceInfo();
    EXPECT_EQ (Messages::findProblem (info), Messages::Problem::multipleDevices) << upgrader->getLastErrorMsg();
    ASSERT_EQ (info.otherDevices.size(), 1u);
    EXPECT_TRUE (info.otherDevices[0].portInUse);
    EXPECT_EQ (info.otherDevices[0].portPath.toString(), "1-2");

    const auto found = doctorsDevicesFinding (*upgrader);
    ASSERT_TRUE (found.has_value());
    EXPECT_FALSE (found->ok);
    EXPECT_TRUE (found->found.contains ("2 in normal mode (Zinda II, firmware 2.1; Zinda II, MIDI port in use by another program)")) << found->found;
    EXPECT_TRUE (found->fix.endsWith ("; to update the Zinda II whose MIDI port another program holds, close the other program "
                                      "that uses the Zinda II, then try again")) << found->fix;
}

namespace
{
    // What another program may send: the universal identity request.
    const std::vector<unsigned char> identityRequest { 0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7 };

    bool hasReceived (SimulatedDevice& device, const juce::uint8* data, size_t size)
    {
        const std::lock_guard<std::mutex> guard (Halvorin::Simulation::SimulatedBus::get().getLock());
        return std::any_of (device.receivedSysEx.begin(), device.receivedSysEx.end(),
                            [&] (const juce::MemoryBlock& block) { return block.matches (data, size); });
    }
}

// Another program on the device's port, subscribed both ways: its own
// request answered during the program's exchange is not the answer; a
// burst into the program's own input that overflows its queue loses the
// device's reply, which is asked for again; an exclusive subscription
// keeps the program out, and the device is said to be in use.
TEST_F (AlsaCase, AnotherProgramOnTheDevicesPort)
{
    using Messages = Halvorin::UserMessages;
    using MIDI = Halvorin::MIDISysExComm;
    enum class What { identityDuringTheExchange, burstBehindTheReply, readsAlone, writesAlone };
    struct Row { const char* name; What what; bool oldFirmware; };

    auto upgrader = makeUpgrader (&progress);

    for (const auto& row : { Row { "its identity request answered during the version exchange", What::identityDuringTheExchange, false },
                             Row { "its identity request answered during the old error-data exchange", What::identityDuringTheExchange, true },
                             Row { "a burst past the queue's 200 cells behind the reply", What::burstBehindTheReply, false },
                             Row { "it reads the port alone", What::readsAlone, false },
                             Row { "it writes to the port alone", What::writesAlone, false } })
    {
        bus.reset();
        auto& device = bus.addDevice (row.oldFirmware ? 1 : 16, FirmwareVersion ("2.0").getVersionBlob(), Mode::normal);
        {
            // The device's own answer comes late (but in time), the identity at once.
            const std::lock_guard<std::mutex> guard (bus.getLock());
            device.oldFirmwareFormat = row.oldFirmware;
            device.midiReplyFault = SimulatedDevice::MidiReplyFault::lateReply;
            device.lateReplyMs = 250;
        }
        sequencer->sync();
        processPendingMessages();

        AnotherSequencerProgram other;
        ASSERT_EQ (other.subscribeBothWays (sequencer->clientOf (device), 0, row.what == What::readsAlone, row.what == What::writesAlone), 0)
            << row.name;

        std::thread asker;

        if (row.what == What::identityDuringTheExchange)
        {
            // Once the program's request is with the device, the other asks too.
            const auto* request = row.oldFirmware ? MIDI::SYSEX_COMMAND_OLD_CADN_GET_ERROR_DATA : MIDI::SYSEX_COMMAND_GET_VERSION_AND_DEVICE_ID;
            const auto size = row.oldFirmware ? sizeof (MIDI::SYSEX_COMMAND_OLD_CADN_GET_ERROR_DATA) : sizeof (MIDI::SYSEX_COMMAND_GET_VERSION_AND_DEVICE_ID);
            asker = std::thread ([&, request, size]
            {
                for (int i = 0; i < 3000 && ! hasReceived (device, request, size); ++i)
                    juce::Thread::sleep (1);

                other.sendSysEx (identityRequest);
            });
        }

        int programsClient = -1;

        if (row.what == What::burstBehindTheReply)
        {
            // Programs that send to every port they see send to the program's own input too.
            const auto keepAlive = other.findPort (Halvorin::JuceMidiPortLayer::keepAliveInputName);
            ASSERT_GE (keepAlive.first, 0) << row.name;
            programsClient = keepAlive.first;
            ASSERT_EQ (other.connectTo (keepAlive.first, keepAlive.second), 0) << row.name;
            sequencer->floodBehindNextReply (other.client(), other.port(), 250);
        }

        LogCapture log;
        const auto info = upgrader->getConnectedDeviceInfo();

        if (asker.joinable())
            asker.join();

        if (row.what == What::readsAlone || row.what == What::writesAlone)
        {
            EXPECT_EQ (Messages::findProblem (info), Messages::Problem::midiPortInUse) << row.name;
            EXPECT_EQ (Messages::describe (Messages::findProblem (info), upgrader->getLastErrorMsg()).text,
                       Messages::midiPortInUse ("Zinda II").text) << row.name;
            const std::lock_guard<std::mutex> guard (bus.getLock());
            EXPECT_TRUE (device.receivedSysEx.empty()) << row.name;
            continue;
        }

        EXPECT_EQ (Messages::findProblem (info), row.oldFirmware ? Messages::Problem::oldBootloader : Messages::Problem::none)
            << row.name << ": " << upgrader->getLastErrorMsg();
        EXPECT_EQ (info.firmwareVersion.toString(), "2.0") << row.name;
        EXPECT_EQ (info.deviceID.toStringPretty(), row.oldFirmware ? "Cadentor" : "Zinda II") << row.name;

        if (row.what == What::identityDuringTheExchange)
        {
            EXPECT_TRUE (hasReceived (device, identityRequest.data() + 1, identityRequest.size() - 2)) << row.name;
            EXPECT_FALSE (log.contains ("MIDI Comm getVersionAndDeviceID() failed - 2 attempts left...")) << row.name;
        }
        else
        {
            // The reply was lost with the queue: asked again, as for any missing reply.
            EXPECT_GT (sequencer->eventsLostBy (programsClient), 0) << row.name;
            EXPECT_TRUE (log.contains ("MIDI Comm getVersionAndDeviceID() failed - 2 attempts left...")) << row.name;
        }
    }
}

// Nobody reads the device's port between two links, so a reply that came
// too late waits in the device and arrives as the next link subscribes:
// it is not the answer to that link's request.
TEST_F (AlsaCase, AReplyThatWaitedInTheDeviceIsNoAnswer)
{
    struct Row { const char* name; bool oldFirmware; bool answersAgain; };

    for (const auto& row : { Row { "silent since", false, false }, Row { "old dump with clock and active sensing, silent since", true, false },
                             Row { "answering again", false, true } })
    {
        bus.reset();
        auto& device = bus.addDevice (row.oldFirmware ? 1 : 16, 0x0200, Mode::normal);
        {
            const std::lock_guard<std::mutex> guard (bus.getLock());
            device.oldFirmwareFormat = row.oldFirmware;
            device.oldReplyLength = 300;
            device.realTimeBytesInReply = true;
            device.midiReplyFault = SimulatedDevice::MidiReplyFault::lateReply;
            device.lateReplyMs = 700;
            device.repliesBeforeSilence = row.answersAgain ? -1 : 1;
        }
        sequencer->sync();

        auto link = makeLink();
        ASSERT_TRUE (link->isDeviceConnected()) << row.name;
        juce::uint16 version = 0;
        Halvorin::DeviceID id;
        EXPECT_FALSE (link->getVersionAndDeviceID (version, id)) << row.name;
        link.reset();
        juce::Thread::sleep (row.oldFirmware ? 300 : 800);  // the late reply now waits in the device

        {
            const std::lock_guard<std::mutex> guard (bus.getLock());
            device.midiReplyFault = SimulatedDevice::MidiReplyFault::none;
        }

        link = makeLink();
        ASSERT_TRUE (link->isDeviceConnected()) << row.name;
        EXPECT_EQ (link->getVersionAndDeviceID (version, id), row.answersAgain) << row.name;

        if (row.answersAgain)
        {
            EXPECT_EQ (version, 0x0200) << row.name;
        }
    }
}

// A device's client and its port are announced one after the other, and
// the client comes a while after the device is on USB: a look between the
// two finds nothing, the port's arrival is known at once.
TEST_F (AlsaCase, APortThatArrivesAfterItsClient)
{
    auto link = makeLink();
    sequencer->setPortDelayMs (400);
    auto& device = bus.addDevice (16, 0x0200, Mode::normal);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return sequencer->clientOf (device) >= 0; }, 3000));
    runMessageLoopUntil ([] { return false; }, 100);

    EXPECT_TRUE (link->getMakerPortNames().isEmpty());
    EXPECT_FALSE (link->isDeviceConnected());
    const auto announced = sequencer->announcements();
    EXPECT_EQ (announced.back(), "CLIENT_START " + std::to_string (sequencer->clientOf (device)));

    ASSERT_TRUE (runMessageLoopUntil ([&] { return link->getMakerPortNames().contains ("Zinda II Commands"); }, 3000));
    ASSERT_TRUE (link->isDeviceConnected());
    juce::uint16 version = 0;
    Halvorin::DeviceID id;
    EXPECT_TRUE (link->getVersionAndDeviceID (version, id));
    EXPECT_EQ (version, 0x0200);
}

// Back on its firmware after an upgrade, the device's client arrives late:
// within the program's wait for it (30 polls of 200 ms) the run succeeds;
// later, the run says it could not reconnect.
TEST_F (AlsaCase, AClientThatArrivesLateAfterTheRestart)
{
    struct Row { int arrivalMs; bool succeeds; };
    UmockdevUsbBridge usb (testbed);  // the bootloader's face, through the real libusb

    for (const auto& row : { Row { 2000, true }, Row { 7500, false } })
    {
        auto& device = freshZindaOffered21 (firmware, Mode::normal);
        sequencer->setArrivalDelayMs (0);
        sequencer->sync();
        usb.sync();
        processPendingMessages();
        auto worker = makeWorker (&progress);
        ASSERT_TRUE (worker->checkIfDeviceConnected (false)) << row.arrivalMs;
        sequencer->setArrivalDelayMs (row.arrivalMs);

        EXPECT_EQ (checkAndUpgrade (*worker, "2.1"), row.succeeds) << row.arrivalMs << ": " << outcome.message;

        if (! row.succeeds)
        {
            EXPECT_EQ (outcome.message, "Update was successful, but failed to reconnect to the device after restarting") << row.arrivalMs;
        }

        EXPECT_TRUE (holdsImage (device, "2.1")) << row.arrivalMs;
        worker.reset();
        sequencer->setArrivalDelayMs (0);
    }
}

namespace
{
    /** The longest the message thread went without running its timers. */
    class MessageThreadGaps : private juce::Timer
    {
    public:
        MessageThreadGaps() { startTimer (10); }
        ~MessageThreadGaps() override { stopTimer(); }
        juce::uint32 longest() const { return longestGap; }

    private:
        void timerCallback() override
        {
            const auto now = juce::Time::getMillisecondCounter();
            longestGap = std::max (longestGap, now - last);
            last = now;
        }

        juce::uint32 last = juce::Time::getMillisecondCounter(), longestGap = 0;
    };
}

// A device that stops reading leaves the program's requests in the
// system's output buffer, and closing its port waits until the buffer
// drains, up to 10 s. It is no connected device, whether it stalls from
// the start or at the restart into its bootloader, and the port lists the
// message thread refreshes meanwhile (other ports come and go) do not wait
// behind the close.
TEST_F (AlsaCase, AStalledDeviceIsNotConnectedAndHoldsNothingUp)
{
    struct Row { const char* name; int readsBeforeStall; bool upgrade; const char* runFailure; };
    UmockdevUsbBridge usb (testbed);

    for (const auto& row : { Row { "stalled from the start", 0, false, "" },
                             Row { "stalls at the restart into its bootloader", 3, true,
                                   "Failed to connect to the device in bootloader mode, is your device showing 'rdy' or has a green light on?" } })
    {
        auto& device = freshZindaOffered21 (firmware, Mode::normal);
        {
            const std::lock_guard<std::mutex> guard (bus.getLock());
            device.midiReadsBeforeStall = row.readsBeforeStall;
        }
        sequencer->sync();
        usb.sync();
        processPendingMessages();
        auto worker = makeWorker (&progress);

        std::atomic<bool> done { false };
        std::thread otherPorts ([&]
        {
            for (int i = 0; ! done; ++i)
            {
                bus.addOtherMidiPort ("Other " + juce::String (i));
                juce::Thread::sleep (200);
            }
        });

        LogCapture log;
        MessageThreadGaps gaps;

        if (row.upgrade)
        {
            EXPECT_FALSE (checkAndUpgrade (*worker, "2.1")) << row.name;
            EXPECT_EQ (outcome.message, row.runFailure) << row.name;
            EXPECT_EQ (bus.modeOf (device), Mode::normal) << row.name;
        }

        // The presence check, twice: the second closes the port first.
        bool connected[2] = { true, true };
        std::atomic<bool> checked { false };
        std::thread checks ([&]
        {
            for (auto& each : connected)
                each = worker->checkIfDeviceConnected (false);

            checked = true;
        });

        const auto start = juce::Time::getMillisecondCounter();
        runMessageLoopUntil ([&] { return checked.load(); }, 60000);
        checks.join();
        done = true;
        otherPorts.join();

        EXPECT_FALSE (connected[0]) << row.name;
        EXPECT_FALSE (connected[1]) << row.name;
        EXPECT_EQ (worker->getLastErrorMsg(), "Failed to communicate with the device via USB-MIDI") << row.name;
        EXPECT_GE (juce::Time::getMillisecondCounter() - start, 10000u) << row.name << ": the close drained for 10 s";
        EXPECT_LT (gaps.longest(), 1000u) << row.name;
        EXPECT_GE (log.messages().strings.indexOf ("MIDI devices list updated"), 0) << row.name;
        worker.reset();
    }
}

// A device's port is named within a raw MIDI substream's 31 characters;
// when the device leaves, each program subscribed to its port is told at
// its own port, not through the Announce port.
TEST_F (AlsaCase, ADevicesPortItsNameAndItsDeparture)
{
    auto& device = bus.addDevice (16, 0x0200, Mode::normal);
    {
        const std::lock_guard<std::mutex> guard (bus.getLock());
        device.midiJackName = "Commands and a jack name too long";
    }
    sequencer->sync();
    Halvorin::JuceMidiPortLayer ports;
    const auto outputs = ports.getAvailableOutputs();
    ASSERT_EQ (outputs.size(), 2);
    EXPECT_EQ (outputs[1].name, "Zinda II Commands and a jack na");

    AnotherSequencerProgram other;
    ASSERT_EQ (other.subscribeBothWays (sequencer->clientOf (device), 0), 0);
    other.takeEventTypes();
    const auto client = sequencer->clientOf (device);
    bus.unplug (device);

    const auto types = other.takeEventTypes();
    EXPECT_EQ (std::count (types.begin(), types.end(), SND_SEQ_EVENT_PORT_UNSUBSCRIBED), 2);
    const auto announced = sequencer->announcements();
    EXPECT_EQ (std::count_if (announced.begin(), announced.end(), [] (const std::string& a) { return a.rfind ("PORT_UNSUBSCRIBED", 0) == 0; }), 0);
    EXPECT_EQ (announced.back(), "CLIENT_EXIT " + std::to_string (client));
}
