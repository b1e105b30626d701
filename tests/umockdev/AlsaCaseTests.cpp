// What only the emulated sequencer shows: the kernel's own clients and
// announcements, SysEx replies split at any place, a device that names no
// jack, the port-list watcher, the framework's input thread at rest, and
// the sound card in sysfs.

#include "../support/UpgradeFixture.h"

#include "UmockdevSequencerBridge.h"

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
