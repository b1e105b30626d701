#pragma once

namespace Halvorin
{

/** The system's MIDI ports through JUCE's MIDI classes. JUCE 7.0.5 has no
    port-change notification, so a timer on the message thread compares the
    port lists and calls back when they differ. Subclasses may feed other port
    lists (the watcher asks the virtual listings). */
class JuceMidiPortLayer : public MidiPortLayer
{
public:
    static constexpr int portListPollIntervalMs = 1000;

    JuceMidiPortLayer();
    ~JuceMidiPortLayer() override;

    juce::Array<juce::MidiDeviceInfo> getAvailableInputs() override;
    juce::Array<juce::MidiDeviceInfo> getAvailableOutputs() override;
    std::unique_ptr<OutputPort> openOutput (const juce::String& identifier) override;
    std::unique_ptr<InputPort> openInput (const juce::String& identifier, juce::MidiInputCallback* callback) override;
    juce::String getKeepAliveInputIdentifier() override;
    juce::String getServiceProblem() override;
    MidiDeviceListConnection addDeviceListChangeCallback (std::function<void()> callback) override;

private:
    class PortListWatcher;

    std::map<int, std::unique_ptr<PortListWatcher>> watchers;
    int nextWatcherId = 1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (JuceMidiPortLayer)
};

} // namespace Halvorin
