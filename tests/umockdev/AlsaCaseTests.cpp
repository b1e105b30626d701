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

TEST_F (AlsaCase, DebugRequests)
{
    bus.addDevice (16, 0x0200, Mode::normal);
    snd_seq_t* seq = nullptr;
    const auto r = snd_seq_open (&seq, "default", SND_SEQ_OPEN_DUPLEX, 0);
    std::cout << "open " << r << " " << snd_strerror (r) << std::endl;
    if (r >= 0) { std::cout << "id " << snd_seq_client_id (seq) << std::endl; snd_seq_close (seq); }
    Halvorin::JuceMidiPortLayer ports;
    std::cout << "inputs " << ports.getAvailableInputs().size() << std::endl;
    for (auto& q : sequencer->requestLog()) std::cout << q << " ";
    std::cout << std::endl;
}
