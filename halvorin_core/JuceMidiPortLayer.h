#pragma once

namespace Halvorin
{

/** The system's MIDI ports through JUCE's MIDI classes. JUCE 7.0.5 has no
    port-change notification: on Linux the layer listens to the ALSA
    sequencer's announcements of clients and ports itself, and a timer on the
    message thread compares the port lists as well; either calls back when
    they differ. Subclasses may feed other port lists (the watcher asks the
    virtual listings). */
class JuceMidiPortLayer : public MidiPortLayer,
                          private juce::AsyncUpdater
{
public:
    static constexpr int portListPollIntervalMs = 1000;

    /** The name of the program's own input that keeps the framework's MIDI
        connection up. */
    static constexpr const char* keepAliveInputName = "Halvorin Firmware Update";

    JuceMidiPortLayer();
    ~JuceMidiPortLayer() override;

    juce::Array<juce::MidiDeviceInfo> getAvailableInputs() override;
    juce::Array<juce::MidiDeviceInfo> getAvailableOutputs() override;
    std::unique_ptr<OutputPort> openOutput (const juce::String& identifier) override;
    std::unique_ptr<InputPort> openInput (const juce::String& identifier, juce::MidiInputCallback* callback) override;
    std::unique_ptr<InputPort> openKeepAliveInput (juce::MidiInputCallback* callback) override;
    juce::String getServiceProblem() override;
    UsbPortPath getUsbPortPath (const juce::String& identifier) override;

    /** The USB device above a sound card's sysfs directory
        (/sys/class/sound/cardN): the first directory up the chain named as
        a port path. */
    static UsbPortPath findUsbPortPathAbove (const juce::File& soundCardDirectory);

   #if JUCE_WINDOWS
    /** The USB device of a Windows MIDI port, whose identifier the framework
        takes from the port's device interface ("\\?\usb#vid_...\global"):
        the interface's device node, or the first node above it, that lies
        below a root hub, named as libusb names it (SetupAPI's location paths). */
    static UsbPortPath findUsbPortPathOfInterface (const juce::String& interfacePath);
   #endif
    MidiDeviceListConnection addDeviceListChangeCallback (std::function<void()> callback) override;

private:
    class PortListWatcher;
    class Announcements;

    void handleAsyncUpdate() override;
    /** Whether the port the framework opened for this identifier is
        connected to it (writing to it for an output). Under the MIDI lock. */
    bool isFrameworkSubscribed (const juce::String& identifier, bool writing);

    std::map<int, std::unique_ptr<PortListWatcher>> watchers;
    int nextWatcherId = 1;
    std::unique_ptr<Announcements> announcements;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (JuceMidiPortLayer)
};

} // namespace Halvorin
