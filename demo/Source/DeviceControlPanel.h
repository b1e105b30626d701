#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <SimulatedBus.h>

/** The demo's second window: drives the simulated device that the main
    window talks to (model, mode, firmware version, plugging, a second device,
    and the simulator's faults). */
class DeviceControlPanel : public juce::Component,
                           private juce::Timer
{
public:
    explicit DeviceControlPanel (Halvorin::Simulation::SimulatedDevice& device);
    ~DeviceControlPanel() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    enum Model { zindaII = 1, cadentor, oldCadentor };
    enum Fault { noFault = 1, unplugWhileProgramming, unplugAsIoError, timeOuts, crcErrors, noMidiAnswer, neverBack };

private:
    void apply();
    void applyFault();
    void timerCallback() override;

    Halvorin::Simulation::SimulatedBus& bus;
    Halvorin::Simulation::SimulatedDevice& device;
    Halvorin::Simulation::SimulatedDevice* secondDevice = nullptr;

    juce::Label modelLabel { {}, "Model" }, modeLabel { {}, "Mode" }, versionLabel { {}, "Firmware" }, faultLabel { {}, "Fault" };
    juce::ComboBox model, mode, fault;
    juce::TextEditor version;
    juce::TextButton applyButton { "Apply (re-plug)" };
    juce::ToggleButton pluggedIn { "Plugged in" }, second { "Second device" };
    juce::Label state;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceControlPanel)
};
