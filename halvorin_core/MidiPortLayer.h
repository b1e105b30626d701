#pragma once

namespace Halvorin
{

/** What the USB-MIDI link needs of the system's MIDI ports: the port lists,
    opening an output and an input, and news of port-list changes. The program
    uses JuceMidiPortLayer; tests and the demo use the simulator's. */
class MidiPortLayer
{
public:
    class OutputPort
    {
    public:
        virtual ~OutputPort() = default;
        virtual void sendMessageNow (const juce::MidiMessage& message) = 0;
    };

    /** Delivers incoming messages to its callback, on a thread of its own,
        while started, with the framework's own semantics: on Linux stop()
        only asks the input thread to end, so a callback may still run after
        it returns, and a start() soon after a stop() may deliver nothing.
        Users start an input once and decide themselves which messages count.
        Once the port is destroyed no callback runs. */
    class InputPort
    {
    public:
        virtual ~InputPort() = default;
        virtual void start() = 0;
        virtual void stop() = 0;

        /** Whether the port is known to be still connected to the device it
            was opened on (not to a port that has since taken its place);
            false where the system cannot tell. */
        virtual bool isStillConnected() { return false; }
    };

    virtual ~MidiPortLayer() = default;

    virtual juce::Array<juce::MidiDeviceInfo> getAvailableInputs() = 0;
    virtual juce::Array<juce::MidiDeviceInfo> getAvailableOutputs() = 0;

    /** Null when the port cannot be opened. */
    virtual std::unique_ptr<OutputPort> openOutput (const juce::String& identifier) = 0;
    virtual std::unique_ptr<InputPort> openInput (const juce::String& identifier, juce::MidiInputCallback* callback) = 0;

    /** Opens an input of the program's own that nothing is sent to, or
        returns null when there is none. Kept open and started, it keeps the
        framework's input thread and its connection to the service up, so
        that starting and stopping other inputs takes effect at once and
        listings do not connect and disconnect each time. */
    virtual std::unique_ptr<InputPort> openKeepAliveInput (juce::MidiInputCallback* callback) = 0;

    /** The USB socket of the device a port belongs to; empty for a port of
        no USB device (or one the system does not place). */
    virtual UsbPortPath getUsbPortPath (const juce::String& identifier) = 0;

    /** Empty when the system's MIDI service can be used; otherwise what is
        wrong with it and how to mend it, as "what is wrong: what to do". */
    virtual juce::String getServiceProblem() = 0;

    /** The callback runs on the message thread soon after the port lists
        have changed, until the returned connection is destroyed. Call on the
        message thread. */
    virtual MidiDeviceListConnection addDeviceListChangeCallback (std::function<void()> callback) = 0;
};

} // namespace Halvorin
