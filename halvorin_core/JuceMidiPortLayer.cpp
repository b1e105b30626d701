namespace Halvorin
{

namespace
{
   #if JUCE_LINUX
    // Without an ALSA sequencer every port query prints an error to stderr.
    // Ports that cannot be listed are simply no ports for us.
    void ignoreAlsaError (const char*, int, const char*, int, const char*, ...) {}
   #endif

    // JUCE's ALSA client is a process-wide object without a lock of its
    // own: every call into JUCE's MIDI classes (listing, opening, starting,
    // sending, closing) goes through this one lock, whichever thread makes it.
    std::mutex& juceMidiLock()
    {
        static std::mutex lock;
        return lock;
    }

    using JuceMidiGuard = std::lock_guard<std::mutex>;

    class JuceOutputPort : public MidiPortLayer::OutputPort
    {
    public:
        explicit JuceOutputPort (std::unique_ptr<juce::MidiOutput> portToUse) : port (std::move (portToUse)) {}
        ~JuceOutputPort() override { const JuceMidiGuard guard (juceMidiLock()); port.reset(); }

        void sendMessageNow (const juce::MidiMessage& message) override
        {
            const JuceMidiGuard guard (juceMidiLock());
            port->sendMessageNow (message);
        }

    private:
        std::unique_ptr<juce::MidiOutput> port;
    };

    class JuceInputPort : public MidiPortLayer::InputPort
    {
    public:
        explicit JuceInputPort (std::unique_ptr<juce::MidiInput> portToUse) : port (std::move (portToUse)) {}
        ~JuceInputPort() override  { const JuceMidiGuard guard (juceMidiLock()); port.reset(); }
        void start() override      { const JuceMidiGuard guard (juceMidiLock()); port->start(); }
        void stop() override       { const JuceMidiGuard guard (juceMidiLock()); port->stop(); }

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

juce::String JuceMidiPortLayer::getServiceProblem()
{
   #if JUCE_LINUX
    // Opening a client of our own is the one test that asks what the
    // framework will need: the device node, its kernel module, the right to it.
    snd_seq_t* sequencer = nullptr;
    const auto result = snd_seq_open (&sequencer, "default", SND_SEQ_OPEN_DUPLEX, 0);

    if (result >= 0)
    {
        snd_seq_close (sequencer);
        return {};
    }

    if (result == -EACCES || result == -EPERM)
        return "The ALSA sequencer (/dev/snd/seq) may not be opened by this user: add the user to the group 'audio' "
               "(sudo usermod -aG audio $USER), then log in again";

    return "The ALSA sequencer cannot be opened (" + juce::String (snd_strerror (result))
           + "): load its kernel module with 'sudo modprobe snd-seq'";
   #else
    return {};
   #endif
}

juce::String JuceMidiPortLayer::getKeepAliveInputIdentifier()
{
   #if JUCE_LINUX
    // JUCE's ALSA client lives only while one of its ports is open (without
    // one every listing creates and destroys a sequencer client, which other
    // MIDI programs see come and go), and its input thread only while an
    // input is started (a start soon after the last stop finds the thread
    // ending and delivers nothing). The sequencer's own timer port, "0-0",
    // is always there and sends nothing unless asked; our connection to it is
    // invisible to other programs.
    return "0-0";
   #else
    return {};
   #endif
}

juce::Array<juce::MidiDeviceInfo> JuceMidiPortLayer::getAvailableInputs()
{
    const JuceMidiGuard guard (juceMidiLock());
    return juce::MidiInput::getAvailableDevices();
}

juce::Array<juce::MidiDeviceInfo> JuceMidiPortLayer::getAvailableOutputs()
{
    const JuceMidiGuard guard (juceMidiLock());
    return juce::MidiOutput::getAvailableDevices();
}

std::unique_ptr<MidiPortLayer::OutputPort> JuceMidiPortLayer::openOutput (const juce::String& identifier)
{
    const JuceMidiGuard guard (juceMidiLock());

    if (auto port = juce::MidiOutput::openDevice (identifier))
        return std::make_unique<JuceOutputPort> (std::move (port));

    return nullptr;
}

std::unique_ptr<MidiPortLayer::InputPort> JuceMidiPortLayer::openInput (const juce::String& identifier,
                                                                        juce::MidiInputCallback* callback)
{
    const JuceMidiGuard guard (juceMidiLock());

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
