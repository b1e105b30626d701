// The MIDI link over the simulated port layer; built a second time with
// HALVORIN_REAL_ALSA, the same cases run through the framework's ALSA code
// and alsa-lib against the emulated kernel sequencer under umockdev.

#include "../support/SimulatorTest.h"

#include <SimulatedMidiPortLayer.h>

#if HALVORIN_REAL_ALSA
 #include "../umockdev/AnotherSequencerProgram.h"
 #include "../umockdev/UmockdevSequencerBridge.h"
 #include <umockdev.h>
#endif

using namespace HalvorinTest;
using Halvorin::DeviceID;
using Halvorin::MIDISysExComm;
using Halvorin::Simulation::SimulatedMidiPortLayer;
using ReplyFault = SimulatedDevice::MidiReplyFault;

namespace
{
    class MIDISysExCommTest : public SimulatorTest
    {
    protected:
        void SetUp() override
        {
            SimulatorTest::SetUp();
           #if HALVORIN_REAL_ALSA
            // The sequencer has its Midi Through port of its own.
            testbed = umockdev_testbed_new();
            sequencer = std::make_unique<UmockdevSequencerBridge> (testbed);
           #else
            bus.addOtherMidiPort ("Midi Through Port-0");
           #endif
        }

       #if HALVORIN_REAL_ALSA
        void TearDown() override
        {
            SimulatorTest::TearDown();
            sequencer.reset();
            g_object_unref (testbed);
        }

        UMockdevTestbed* testbed = nullptr;
        std::unique_ptr<UmockdevSequencerBridge> sequencer;
       #endif

        /** A device's names and faults are set: the system enumerates it
            with them (the sequencer reads them when a device arrives). */
        void arranged()
        {
           #if HALVORIN_REAL_ALSA
            sequencer->sync();
           #endif
        }

        std::unique_ptr<MIDISysExComm> makeLink()
        {
            arranged();
           #if HALVORIN_REAL_ALSA
            return std::make_unique<MIDISysExComm> (std::make_unique<Halvorin::JuceMidiPortLayer>());
           #else
            return std::make_unique<MIDISysExComm> (std::make_unique<SimulatedMidiPortLayer>());
           #endif
        }

        /** The SysEx the device has received (from the simulator's thread
            on the real ports). */
        std::vector<juce::MemoryBlock> receivedBy (const SimulatedDevice& device)
        {
            const std::lock_guard<std::mutex> guard (bus.getLock());
            return device.receivedSysEx;
        }

        struct Answer { bool ok; juce::uint16 version; DeviceID id; };

        Answer ask (MIDISysExComm& link)
        {
            Answer answer { false, 0x1234, DeviceID() };
            answer.ok = link.getVersionAndDeviceID (answer.version, answer.id);
            return answer;
        }

        // The asynchronous log lines need the message thread.
        void flushAsyncLog()
        {
            juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        }
    };
}

TEST_F (MIDISysExCommTest, MatchesOutputPortsByPrefixInAnyLetterCase)
{
    struct Row { const char* outputName; bool matches; };

    for (const auto& row : { Row { "cadentor commands 1", true }, Row { "CADENTOR COMMANDS", true },
                             Row { "Cadentor Commands 2", true }, Row { "My Cadentor Commands", false },
                             Row { "Cadentor Command 1", false }, Row { "Cadentor 1", false } })
    {
        bus.reset();
        auto& device = bus.addDevice (1, 0x0181, Mode::normal);
       #if HALVORIN_REAL_ALSA
        // Linux names a device's one port "<card> <jack>", both directions.
        device.midiPortBaseName = juce::String (row.outputName).upToFirstOccurrenceOf (" ", false, false);
        device.midiJackName = juce::String (row.outputName).fromFirstOccurrenceOf (" ", false, false);
       #else
        device.midiOutputName = row.outputName;
        device.midiInputName = "cadentor in";
       #endif

        auto link = makeLink();
        EXPECT_EQ (link->isDeviceConnected(), row.matches) << row.outputName;
    }
}

TEST_F (MIDISysExCommTest, ConnectsAndLogsTheSearch)
{
    bus.addDevice (16, 0x0200, Mode::normal);
    auto link = makeLink();
    LogCapture log;

    ASSERT_TRUE (link->isDeviceConnected());
    EXPECT_FALSE (link->areMultipleDevicesFound());
    EXPECT_EQ (log.messages(), (juce::StringArray { "--------------------",
                                                    "MIDI Output: Midi Through Port-0",
                                                    "MIDI Output: Zinda II Commands",
                                                    "--------------------",
                                                    "Found a first MIDI output: Zinda II Commands",
                                                    "USB-MIDI Device connected: out=Zinda II Commands, in=Zinda II Commands" }));
    EXPECT_TRUE (log.lines()[0].contains ("[MIDISysExComm]"));

    const auto answer = ask (*link);
    EXPECT_TRUE (answer.ok);
    EXPECT_EQ (answer.version, 0x0200);
    EXPECT_TRUE (answer.id == DeviceID::HWID_ZINDA_II);
    EXPECT_FALSE (link->isOldCadentorConnected());
}

TEST_F (MIDISysExCommTest, SeveralDevicesOrOutputs)
{
    // Models are tried in order: the Cadentor wins even when listed second.
    bus.addDevice (16, 0x0200, Mode::normal);
    bus.addDevice (1, 0x0181, Mode::normal);
    auto link = makeLink();
    LogCapture log;

    ASSERT_TRUE (link->isDeviceConnected());
    EXPECT_TRUE (link->areMultipleDevicesFound());
    EXPECT_TRUE (log.contains ("Found a first MIDI output: Cadentor Commands"));
    EXPECT_TRUE (log.contains ("Found another MIDI output: Zinda II Commands"));
    EXPECT_TRUE (ask (*link).id == DeviceID::HWID_CADENTOR);

    // Three Cadentors, their ports of one name: an output another program
    // holds is passed over for the next, and counted after the others as
    // a device whose port is in use.
    bus.reset();
    auto& first = bus.addDevice (1, 0x0181, Mode::normal);
    first.outputOpenFails = true;
    bus.addDevice (1, 0x0100, Mode::normal);
    bus.addDevice (1, 0x0101, Mode::normal);
    link = makeLink();
    LogCapture second;

    ASSERT_TRUE (link->isDeviceConnected());
    EXPECT_TRUE (link->areMultipleDevicesFound());
    EXPECT_TRUE (second.contains ("MIDI output listed but it could not be opened: Cadentor Commands"));
    EXPECT_TRUE (second.contains ("Found a first MIDI output: Cadentor Commands"));
    EXPECT_TRUE (second.contains ("Found another MIDI output: Cadentor Commands"));
    EXPECT_EQ (link->getModelsFound().size(), 3);
    EXPECT_EQ (link->getPortsInUseFound(), (std::vector<bool> { false, false, true }));
    EXPECT_EQ (link->getPortPathsFound().back(), Halvorin::UsbPortPath::fromText (first.usbPortPath));
    EXPECT_TRUE (receivedBy (first).empty());
}

// A port another program holds is listed as ever; only connecting to it
// fails (its raw MIDI open elsewhere, or another program's exclusive
// subscription). The link sends nothing and tells the device in use.
TEST_F (MIDISysExCommTest, APortAnotherProgramHoldsIsInUse)
{
    struct Row { const char* name; bool outputHeld, inputHeld, readAlone, writeAlone; const char* logged; };

    std::vector<Row> rows { { "output held", true, false, false, false, "MIDI output listed but it could not be opened: Zinda II Commands" },
                            { "input held", false, true, false, false, "MIDI Output found (Zinda II Commands) but associated input 'Zinda II*' was not!" } };
   #if HALVORIN_REAL_ALSA
    rows.push_back ({ "read exclusively by another program", false, false, true, false,
                      "MIDI Output found (Zinda II Commands) but associated input 'Zinda II*' was not!" });
    rows.push_back ({ "written exclusively by another program", false, false, false, true,
                      "MIDI output listed but it could not be opened: Zinda II Commands" });
   #endif

    for (const auto& row : rows)
    {
        bus.reset();
        auto& device = bus.addDevice (16, 0x0200, Mode::normal);
        device.outputOpenFails = row.outputHeld;
        device.inputOpenFails = row.inputHeld;
        auto link = makeLink();
       #if HALVORIN_REAL_ALSA
        AnotherSequencerProgram other;

        if (row.readAlone || row.writeAlone)
        {
            ASSERT_EQ (other.subscribeBothWays (sequencer->clientOf (device), 0, row.readAlone, row.writeAlone), 0) << row.name;
        }
       #endif
        LogCapture log;

        EXPECT_FALSE (link->isDeviceConnected()) << row.name;
        EXPECT_TRUE (link->getModelWithPortInUse() == DeviceID::HWID_ZINDA_II) << row.name;
        EXPECT_TRUE (log.contains (row.logged)) << row.name << ": " << log.messages().joinIntoString (" | ");
        EXPECT_FALSE (ask (*link).ok) << row.name;
        EXPECT_TRUE (receivedBy (device).empty()) << row.name;
    }
}

TEST_F (MIDISysExCommTest, MissingPorts)
{
    auto link = makeLink();
    LogCapture log;
    EXPECT_FALSE (link->isDeviceConnected());
    EXPECT_EQ (log.messages().strings.getLast(), "MIDI Output not found for any device");

    auto& device = bus.addDevice (1, 0x0181, Mode::normal);
    device.inputOpenFails = true;
    arranged();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return link->isDeviceConnected() || log.contains ("MIDI Output: Cadentor Commands"); }));
    EXPECT_EQ (log.messages().strings.getLast(), "MIDI Output found (Cadentor Commands) but associated input 'Cadentor*' was not!");

    // Calls made while not connected do nothing.
    LogCapture quiet;
    EXPECT_FALSE (ask (*link).ok);
    link->restartToBootloader();
    EXPECT_TRUE (receivedBy (device).empty());
    EXPECT_TRUE (quiet.lines().isEmpty());
}

TEST_F (MIDISysExCommTest, RequestsAndTheirDecoding)
{
    struct Row
    {
        const char* name;
        int hardwareId;
        juce::uint16 version;
        juce::String portBaseName;
        std::optional<int> reportedId;
        bool ok;
        int expectedId;
        juce::StringArray expectedLog;
    };

    const Row rows[] = {
        { "Cadentor 3.1", 1, 0x0181, {}, {}, true, 1, { "Version received: 0x181    (log written async)" } },
        { "Cadentor 3.1 named like a Zinda II", 1, 0x0181, "Zinda II", {}, true, 1,
          { "Cadentor FW v3.1 connected (with wrong MIDI Name)", "Version received: 0x181    (log written async)" } },
        { "Cadentor 3.2 named like a Zinda II", 1, 0x0182, "Zinda II", {}, false, 0,
          { "Device ID mismatch: expected 0x10 but received 0x1",
            "Timed out or wrong data while trying to get version from device!" } },
        { "Cadentor answering as a Zinda II", 1, 0x0200, {}, 16, false, 0,
          { "Device ID mismatch: expected 0x1 but received 0x10",
            "Failed to get version from 'normal' getVersion command, trying old 'get error data' command...",
            "Failed to get version from 'old' getVersion command" } },
        { "Zinda II answering an unknown id", 16, 0x0200, {}, 5, false, 0,
          { "Device ID mismatch: expected 0x10 but received 0x0",
            "Timed out or wrong data while trying to get version from device!" } },
    };

    for (const auto& row : rows)
    {
        bus.reset();
        auto& device = bus.addDevice (row.hardwareId, row.version, Mode::normal);
        device.midiPortBaseName = row.portBaseName;
        device.midiReportedId = row.reportedId;
        auto link = makeLink();
        ASSERT_TRUE (link->isDeviceConnected()) << row.name;

        LogCapture log;
        const auto answer = ask (*link);
        flushAsyncLog();

        EXPECT_EQ (answer.ok, row.ok) << row.name;
        EXPECT_EQ (answer.ok ? (int) answer.id.getHardwareId() : 0, row.expectedId) << row.name;
        EXPECT_EQ (answer.version, row.ok ? row.version : 0x1234) << row.name;
        juce::StringArray messages;
        for (const auto& message : log.messages())
            if (! message.startsWith ("MIDI Sysex data sent: ") && ! message.startsWith ("Received MIDI message: "))
                messages.add (message);
        EXPECT_EQ (messages, row.expectedLog) << row.name << ": " << messages.joinIntoString (" | ");
    }
}

TEST_F (MIDISysExCommTest, OldCadentorAnswersOnlyTheErrorDataRequest)
{
    for (const auto& [length, accepted] : { std::pair { 164, true }, std::pair { 224, true }, std::pair { 300, true },
                                            std::pair { 200, false }, std::pair { 223, false } })
    {
        bus.reset();
        // Version 3.37: the minor number needs both of its nibbles.
        auto& device = bus.addDevice (1, 0x01A5, Mode::normal);
        device.oldFirmwareFormat = true;
        device.oldReplyLength = length;
        auto link = makeLink();
        ASSERT_TRUE (link->isDeviceConnected());

        LogCapture log;
        const auto answer = ask (*link);
        flushAsyncLog();

        EXPECT_EQ (answer.ok, accepted) << length;
        EXPECT_EQ (link->isOldCadentorConnected(), accepted) << length;
        EXPECT_EQ (receivedBy (device).size(), 2u);

        if (accepted)
        {
            EXPECT_EQ (answer.version, 0x01A5);
            EXPECT_TRUE (log.contains ("Version received: 0x1a5 (converted from old format)    (log written async)"))
                << log.messages().joinIntoString (" | ");
        }
        else
        {
            EXPECT_TRUE (log.contains ("Failed to get version from 'old' getVersion command"));
        }
    }
}

TEST_F (MIDISysExCommTest, ReplyFaults)
{
    struct Row { ReplyFault fault; int hardwareId; bool ok; int minimumMs; int maximumMs; };

    for (const auto& row : { Row { ReplyFault::noReply, 16, false, 480, 900 },
                             Row { ReplyFault::noReply, 1, false, 980, 1500 },   // the old request too
                             Row { ReplyFault::lateReply, 16, false, 480, 900 },
                             Row { ReplyFault::shortReply, 16, false, 0, 400 },
                             Row { ReplyFault::otherMessagesFirst, 16, true, 0, 400 },
                             // Another program's traffic on the port is not the answer.
                             Row { ReplyFault::foreignSysExFirst, 16, true, 0, 400 },
                             Row { ReplyFault::foreignSysExFirst, 1, true, 0, 400 } })
    {
        bus.reset();
        auto& device = bus.addDevice (row.hardwareId, 0x0200, Mode::normal);
        device.midiReplyFault = row.fault;
        auto link = makeLink();
        ASSERT_TRUE (link->isDeviceConnected());

        LogCapture log;
        const auto start = juce::Time::getMillisecondCounter();
        const auto answer = ask (*link);
        const auto elapsed = (int) (juce::Time::getMillisecondCounter() - start);
        flushAsyncLog();

        EXPECT_EQ (answer.ok, row.ok) << (int) row.fault;

        if (row.ok)
        {
            EXPECT_EQ (answer.version, 0x0200) << (int) row.fault;
        }

        EXPECT_GE (elapsed, row.minimumMs) << (int) row.fault;
        EXPECT_LT (elapsed, row.maximumMs) << (int) row.fault;

        if (row.fault == ReplyFault::otherMessagesFirst)
        {
            EXPECT_TRUE (log.contains ("Received MIDI message: Note on C3 Velocity 100 Channel 1    (log written async)"))
                << log.messages().joinIntoString (" | ");
        }
    }
}

TEST_F (MIDISysExCommTest, RestartSendsTheDeviceIntoItsBootloader)
{
    auto& device = bus.addDevice (16, 0x0200, Mode::normal);
    device.bootloaderEntryDelayMs = 50;
    auto link = makeLink();
    ASSERT_TRUE (link->isDeviceConnected());
    LogCapture log;

    // The device has the command a moment later (at once on the simulated
    // ports, after the system's MIDI service and USB on the real ones).
    link->restartToBootloader();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! receivedBy (device).empty(); }));
    EXPECT_EQ (receivedBy (device), std::vector<juce::MemoryBlock> { juce::MemoryBlock (MIDISysExComm::SYSEX_COMMAND_RESTART_TO_BOOTLOADER, 6) });
    EXPECT_EQ (MIDISysExComm::SYSEX_COMMAND_RESTART_TO_BOOTLOADER[0], 0x00);

    // The ports go away (the lists are refreshed on the message thread) and
    // the device arrives on USB in bootloader mode.
    ASSERT_TRUE (runMessageLoopUntil ([&] { return bus.modeOf (device) == Mode::bootloader; }));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return log.messages().contains ("MIDI devices list updated"); }));
    EXPECT_FALSE (link->isDeviceConnected());
    EXPECT_EQ (device.usbSession, 1);
}

TEST_F (MIDISysExCommTest, PortListRefreshWhileAnotherThreadSearches)
{
    // The refresh runs on the message thread while the upgrade thread scans
    // and exchanges; run under ThreadSanitizer this shows any data race.
    auto& device = bus.addDevice (16, 0x0200, Mode::normal);
    auto link = makeLink();
    std::atomic<bool> done { false };
    std::atomic<int> answers { 0 };

    std::thread worker ([&]
    {
        for (int i = 0; i < 20; ++i)
        {
            juce::uint16 version = 0;
            DeviceID id;

            if (link->isDeviceConnected() && link->getVersionAndDeviceID (version, id))
                ++answers;
        }

        done = true;
    });

    while (! done)
    {
        bus.addOtherMidiPort ("Other " + juce::String (juce::Random::getSystemRandom().nextInt (100)));
        juce::MessageManager::getInstance()->runDispatchLoopUntil (2);
    }

    worker.join();
    EXPECT_EQ (answers.load(), 20);
    EXPECT_EQ (receivedBy (device).size(), 20u);
}

TEST_F (MIDISysExCommTest, ARepliesOfAnEarlierExchangeIsNeverTaken)
{
    // The first request is answered (late, after its wait), the second not at
    // all: the second exchange must fail rather than reuse the first reply.
    auto& device = bus.addDevice (16, 0x0200, Mode::normal);
    device.midiReplyFault = ReplyFault::lateReply;
    device.lateReplyMs = 600;
    device.repliesBeforeSilence = 1;
    auto link = makeLink();
    ASSERT_TRUE (link->isDeviceConnected());
    flushAsyncLog();  // what earlier tests still had on its way

    LogCapture log;
    EXPECT_FALSE (ask (*link).ok);
    juce::Thread::sleep (300); // the late reply arrives between the exchanges
    EXPECT_FALSE (ask (*link).ok);
    flushAsyncLog();
    EXPECT_EQ (receivedBy (device).size(), 2u);

    // Outside an exchange nothing is received, not even in the log.
    for (const auto& message : log.messages())
        EXPECT_FALSE (message.startsWith ("Received MIDI message: ")) << message;
}

// Nobody reads the device's port between two links (two programs, or one
// after the other), so a reply that came too late for the first waits in
// the device and arrives as the next link opens the port: it is not the
// answer to that link's request.
TEST_F (MIDISysExCommTest, AReplyThatWaitedInTheDeviceIsNoAnswer)
{
    for (const bool answersAgain : { false, true })
    {
        bus.reset();
        auto& device = bus.addDevice (16, 0x0200, Mode::normal);
        {
            const std::lock_guard<std::mutex> guard (bus.getLock());
            device.midiReplyFault = ReplyFault::lateReply;
            device.lateReplyMs = 900;
            device.repliesBeforeSilence = answersAgain ? -1 : 1;
        }
        auto link = makeLink();
        ASSERT_TRUE (link->isDeviceConnected()) << answersAgain;
        EXPECT_FALSE (ask (*link).ok) << answersAgain;
        link.reset();
        juce::Thread::sleep (700);  // the late reply now waits in the device
        {
            const std::lock_guard<std::mutex> guard (bus.getLock());
            device.midiReplyFault = ReplyFault::none;
            device.versionBlob = 0x0201;    // what it answers now
        }

        link = makeLink();
        ASSERT_TRUE (link->isDeviceConnected()) << answersAgain;
        const auto answer = ask (*link);
        EXPECT_EQ (answer.ok, answersAgain);

        if (answersAgain)
        {
            EXPECT_EQ (answer.version, 0x0201);
        }
    }
}

// A link that turns to another device opens that one's input anew, and
// what that device kept while the link listened to the first is no answer.
TEST_F (MIDISysExCommTest, ALinkThatTurnsToAnotherDeviceWaitsForWhatItKept)
{
    auto& first = bus.addDevice (16, 0x0200, Mode::normal);
    auto& second = bus.addDevice (16, 0x0300, Mode::normal);
    {
        const std::lock_guard<std::mutex> guard (bus.getLock());
        second.midiReplyFault = ReplyFault::lateReply;
        second.lateReplyMs = 900;
        second.repliesBeforeSilence = 1;
    }
    const auto socketOf = [] (const SimulatedDevice& device) { return Halvorin::UsbPortPath::fromText (device.usbPortPath); };
    auto link = makeLink();

    link->restrictToPortPath (socketOf (second));
    ASSERT_TRUE (link->isDeviceConnected());
    EXPECT_FALSE (ask (*link).ok);

    // The second's input is closed: its late reply waits in it.
    link->restrictToPortPath (socketOf (first));
    ASSERT_TRUE (link->isDeviceConnected());
    EXPECT_EQ (ask (*link).version, 0x0200);
    juce::Thread::sleep (700);

    link->restrictToPortPath (socketOf (second));
    ASSERT_TRUE (link->isDeviceConnected());
    EXPECT_FALSE (ask (*link).ok);
}

#if ! HALVORIN_REAL_ALSA
// A look that connects to no device holds none of its ports: another
// program may take them.
TEST_F (MIDISysExCommTest, ALookThatConnectsToNothingHoldsNoPort)
{
    auto& device = bus.addDevice (16, 0x0200, Mode::normal);
    auto link = makeLink();
    ASSERT_TRUE (link->isDeviceConnected());
    {
        const std::lock_guard<std::mutex> guard (bus.getLock());
        EXPECT_EQ (device.midiInputsOpen, 1);
        device.outputOpenFails = true;
    }

    EXPECT_FALSE (link->isDeviceConnected());
    const std::lock_guard<std::mutex> guard (bus.getLock());
    EXPECT_EQ (device.midiInputsOpen, 0);
}
#endif

// Answered once in time, then silent: the second exchange reports no answer,
// on the same connection and after connecting again.
TEST_F (MIDISysExCommTest, ADeviceThatFallsSilentIsNotAnswering)
{
    for (const bool reconnect : { false, true })
    {
        bus.reset();
        auto& device = bus.addDevice (16, 0x0200, Mode::normal);
        device.repliesBeforeSilence = 1;
        auto link = makeLink();
        ASSERT_TRUE (link->isDeviceConnected());

        const auto first = ask (*link);
        EXPECT_TRUE (first.ok && first.version == 0x0200) << reconnect;

        if (reconnect)
        {
            ASSERT_TRUE (link->isDeviceConnected());
        }

        EXPECT_FALSE (ask (*link).ok) << reconnect;
    }
}

TEST_F (MIDISysExCommTest, BackToBackExchangesAndReconnectionsOnOneInput)
{
    // The framework's input thread takes up to 100 ms to notice a stop; a
    // link that stopped and restarted its input per exchange, or reconnected
    // and asked at once, would hear nothing here.
    auto& device = bus.addDevice (16, 0x0200, Mode::normal);
    auto link = makeLink();

    for (int i = 0; i < 5; ++i)
    {
        ASSERT_TRUE (link->isDeviceConnected());
        EXPECT_TRUE (ask (*link).ok) << i;
        EXPECT_TRUE (ask (*link).ok) << i;
    }

    EXPECT_EQ (receivedBy (device).size(), 10u);
}
