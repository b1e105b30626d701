#pragma once

#include "SimulatedBus.h"

#include <halvorin_core/halvorin_core.h>

namespace Halvorin::Simulation
{

/** The MIDI ports of the simulated bus: an output and an input for each
    device in normal mode (and any other ports added to the bus). Messages sent
    to a device's output are answered as the device's firmware does, on the
    simulator's thread, to its inputs that are started. */
class SimulatedMidiPortLayer : public MidiPortLayer
{
public:
    SimulatedMidiPortLayer();
    ~SimulatedMidiPortLayer() override;

    juce::Array<juce::MidiDeviceInfo> getAvailableInputs() override;
    juce::Array<juce::MidiDeviceInfo> getAvailableOutputs() override;
    std::unique_ptr<OutputPort> openOutput (const juce::String& identifier) override;
    std::unique_ptr<InputPort> openInput (const juce::String& identifier, juce::MidiInputCallback* callback) override;
    std::unique_ptr<InputPort> openKeepAliveInput (juce::MidiInputCallback* callback) override;
    juce::String getServiceProblem() override { return serviceProblem; }
    /** A system whose MIDI service cannot be used (no sequencer): it lists
        no port, and says why as the real layer does. Empty: a working one. */
    void setServiceProblem (const juce::String& problem)   { serviceProblem = problem; }
    /** The device's socket while the port's device is in that stay in
        normal mode (a port of a client that has gone has none). */
    UsbPortPath getUsbPortPath (const juce::String& identifier) override;
    MidiDeviceListConnection addDeviceListChangeCallback (std::function<void()> callback) override;

    class Inputs;

private:
    juce::Array<juce::MidiDeviceInfo> getPorts (bool inputs);

    SimulatedBus& bus;
    std::shared_ptr<Inputs> inputs;
    juce::String serviceProblem;
};

} // namespace Halvorin::Simulation
