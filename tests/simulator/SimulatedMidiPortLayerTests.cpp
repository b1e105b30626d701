#include "../support/SimulatorTest.h"

#include <SimulatedMidiPortLayer.h>

using namespace HalvorinTest;

// The simulated MIDI inputs behave as JUCE's on ALSA: a stop only asks the
// input thread to end, and a start before it has ended does nothing.
TEST_F (SimulatorTest, MidiInputsRestartLikeTheFrameworksOnLinux)
{
    auto& device = bus.addDevice (16, 0x0200, Mode::normal);
    device.replyDelayMs = 1;
    Halvorin::Simulation::SimulatedMidiPortLayer ports;

    struct Counter : juce::MidiInputCallback
    {
        void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& m) override { if (m.isSysEx()) ++replies; }
        std::atomic<int> replies { 0 };
    } counter, ignored;

    auto output = ports.openOutput (ports.getAvailableOutputs()[0].identifier);
    auto input = ports.openInput (ports.getAvailableInputs()[0].identifier, &counter);
    ASSERT_TRUE (output != nullptr && input != nullptr);
    const juce::uint8 request[] = { HALVORIN_SYSEX_MANUFACTURER_ID, 0x09, 0x36, 0x7A };
    const auto ask = [&]
    {
        const int before = counter.replies;
        output->sendMessageNow (juce::MidiMessage::createSysExMessage (request, (int) sizeof (request)));
        juce::Thread::sleep (150);
        return counter.replies > before;
    };

    input->start();
    EXPECT_TRUE (ask());
    input->stop();
    input->start();         // the thread is still ending
    EXPECT_FALSE (ask());
    input->stop();
    input->start();         // it has ended: started afresh
    EXPECT_TRUE (ask());

    // With the keep-alive input started the thread never ends.
    auto keepAlive = ports.openKeepAliveInput (&ignored);
    ASSERT_TRUE (keepAlive != nullptr);
    keepAlive->start();
    input->stop();
    input->start();
    EXPECT_TRUE (ask());
}
