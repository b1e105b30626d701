namespace Halvorin
{

namespace
{
   #if JUCE_LINUX
    // Without an ALSA sequencer every port query prints an error to stderr.
    // Ports that cannot be listed are simply no ports for us.
    void ignoreAlsaError (const char*, int, const char*, int, const char*, ...) {}
   #endif

    class JuceOutputPort : public MidiPortLayer::OutputPort
    {
    public:
        explicit JuceOutputPort (std::unique_ptr<juce::MidiOutput> portToUse) : port (std::move (portToUse)) {}
        void sendMessageNow (const juce::MidiMessage& message) override { port->sendMessageNow (message); }

    private:
        std::unique_ptr<juce::MidiOutput> port;
    };

    class JuceInputPort : public MidiPortLayer::InputPort
    {
    public:
        explicit JuceInputPort (std::unique_ptr<juce::MidiInput> portToUse) : port (std::move (portToUse)) {}
        void start() override   { port->start(); }
        void stop() override    { port->stop(); }

    private:
        std::unique_ptr<juce::MidiInput> port;
    };
}

class JuceMidiPortLayer::PortListWatcher : private juce::Timer
{
public:
    PortListWatcher (JuceMidiPortLayer& ownerToUse, std::function<void()> callbackToUse)
        : owner (ownerToUse), callback (std::move (callbackToUse)),
          inputs (owner.getAvailableInputs()), outputs (owner.getAvailableOutputs())
    {
        startTimer (portListPollIntervalMs);
    }

    ~PortListWatcher() override { stopTimer(); }

private:
    void timerCallback() override
    {
        auto newInputs = owner.getAvailableInputs();
        auto newOutputs = owner.getAvailableOutputs();

        if (newInputs == inputs && newOutputs == outputs)
            return;

        inputs = std::move (newInputs);
        outputs = std::move (newOutputs);
        callback();
    }

    JuceMidiPortLayer& owner;
    std::function<void()> callback;
    juce::Array<juce::MidiDeviceInfo> inputs, outputs;
};

JuceMidiPortLayer::JuceMidiPortLayer()
{
   #if JUCE_LINUX
    snd_lib_error_set_handler (&ignoreAlsaError);
   #endif
}

JuceMidiPortLayer::~JuceMidiPortLayer()
{
    watchers.clear();
}

juce::Array<juce::MidiDeviceInfo> JuceMidiPortLayer::getAvailableInputs()     { return juce::MidiInput::getAvailableDevices(); }
juce::Array<juce::MidiDeviceInfo> JuceMidiPortLayer::getAvailableOutputs()    { return juce::MidiOutput::getAvailableDevices(); }

std::unique_ptr<MidiPortLayer::OutputPort> JuceMidiPortLayer::openOutput (const juce::String& identifier)
{
    if (auto port = juce::MidiOutput::openDevice (identifier))
        return std::make_unique<JuceOutputPort> (std::move (port));

    return nullptr;
}

std::unique_ptr<MidiPortLayer::InputPort> JuceMidiPortLayer::openInput (const juce::String& identifier,
                                                                        juce::MidiInputCallback* callback)
{
    if (auto port = juce::MidiInput::openDevice (identifier, callback))
        return std::make_unique<JuceInputPort> (std::move (port));

    return nullptr;
}

MidiDeviceListConnection JuceMidiPortLayer::addDeviceListChangeCallback (std::function<void()> callback)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const int id = nextWatcherId++;
    watchers[id] = std::make_unique<PortListWatcher> (*this, std::move (callback));
    return MidiDeviceListConnection ([this, id] { watchers.erase (id); });
}

} // namespace Halvorin
