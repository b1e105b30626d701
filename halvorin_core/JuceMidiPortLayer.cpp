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
        explicit JuceInputPort (std::unique_ptr<juce::MidiInput> portToUse, std::function<void()> closedToUse = {},
                                std::function<bool()> stillConnectedToUse = {})
            : port (std::move (portToUse)), closed (std::move (closedToUse)), stillConnected (std::move (stillConnectedToUse)) {}

        ~JuceInputPort() override
        {
            const JuceMidiGuard guard (juceMidiLock());
            port.reset();

            if (closed)
                closed();
        }

        void start() override      { const JuceMidiGuard guard (juceMidiLock()); port->start(); }
        void stop() override       { const JuceMidiGuard guard (juceMidiLock()); port->stop(); }
        bool isStillConnected() override { return stillConnected && stillConnected(); }

    private:
        std::unique_ptr<juce::MidiInput> port;
        std::function<void()> closed;   // with the lock held
        std::function<bool()> stillConnected;
    };

    // The client part of the identifiers of the program's own inputs ("130-")
    // while any is open: the program's ports are no device's. Changed under
    // the MIDI lock, read also without it (the listings do not take it).
    struct OwnInputs
    {
        std::mutex lock;
        juce::String clientPrefix;
        int open = 0;
    };

    OwnInputs& ownInputs()
    {
        static OwnInputs inputs;
        return inputs;
    }

    juce::String ownClientPrefix()
    {
        const std::lock_guard<std::mutex> guard (ownInputs().lock);
        return ownInputs().clientPrefix;
    }

    juce::Array<juce::MidiDeviceInfo> withoutOwnPorts (juce::Array<juce::MidiDeviceInfo> ports)
    {
        if (const auto prefix = ownClientPrefix(); prefix.isNotEmpty())
            ports.removeIf ([&prefix] (const juce::MidiDeviceInfo& port) { return port.identifier.startsWith (prefix); });

        return ports;
    }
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

    void compareLists()
    {
        auto newInputs = owner.getAvailableInputs();
        auto newOutputs = owner.getAvailableOutputs();

        if (newInputs == inputs && newOutputs == outputs)
            return;

        inputs = std::move (newInputs);
        outputs = std::move (newOutputs);
        callback();
    }

private:
    void timerCallback() override { compareLists(); }

    JuceMidiPortLayer& owner;
    std::function<void()> callback;
    juce::Array<juce::MidiDeviceInfo> inputs, outputs;
};

#if JUCE_LINUX
/** The sequencer's Announce port (0:1) tells its subscribers of every client
    and port that starts or exits. A client of our own listens to it, as newer
    JUCE versions do for their port-list notification; JUCE 7.0.5 cannot open
    that port (its listings skip the system client). */
class JuceMidiPortLayer::Announcements : private juce::Thread
{
public:
    explicit Announcements (std::function<void()> changedToUse)
        : juce::Thread ("MIDI port announcements"), changed (std::move (changedToUse))
    {
        if (snd_seq_open (&sequencer, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0)
        {
            sequencer = nullptr;
            return;
        }

        // Named as the framework names its own client.
       #ifdef JUCE_ALSA_MIDI_NAME
        snd_seq_set_client_name (sequencer, JUCE_ALSA_MIDI_NAME);
       #else
        snd_seq_set_client_name (sequencer, juce::JUCEApplicationBase::getInstance() != nullptr
                                                ? juce::JUCEApplicationBase::getInstance()->getApplicationName().toRawUTF8()
                                                : "JUCE");
       #endif
        const auto port = snd_seq_create_simple_port (sequencer, "announcements",
                                                      SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
                                                      SND_SEQ_PORT_TYPE_APPLICATION);

        if (port < 0 || snd_seq_connect_from (sequencer, port, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE) < 0
            || (wake = eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC)) < 0)
            return;

        startThread();
    }

    ~Announcements() override
    {
        signalThreadShouldExit();

        if (wake >= 0)
        {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write (wake, &one, sizeof one);
        }

        stopThread (2000);

        if (wake >= 0)
            ::close (wake);

        if (sequencer != nullptr)
            snd_seq_close (sequencer);
    }

    /** The sound card a sequencer client belongs to; -1 for none. Asked on
        this client's own handle (an ioctl, which leaves its input alone), so
        that no client comes and goes for it. */
    int getCardOfClient (int client)
    {
        if (sequencer == nullptr)
            return -1;

        snd_seq_client_info_t* info = nullptr;
        snd_seq_client_info_alloca (&info);

        if (snd_seq_get_any_client_info (sequencer, client, info) < 0)
            return -1;

        return snd_seq_client_info_get_card (info);
    }

    /** The ports others may subscribe to, read from (inputs) or written to
        (outputs), named and identified as the framework lists them ("20-0"),
        the system client's left out; asked on this client's own handle, so
        that no lock of the framework's client is needed: closing a port of
        that client may wait seconds for a device's output to drain, and
        the kernel holds the client's other requests meanwhile. False when
        it cannot be asked. */
    bool listPorts (bool forInput, juce::Array<juce::MidiDeviceInfo>& ports)
    {
        if (sequencer == nullptr)
            return false;

        snd_seq_client_info_t* clientInfo = nullptr;
        snd_seq_port_info_t* portInfo = nullptr;
        snd_seq_client_info_alloca (&clientInfo);
        snd_seq_port_info_alloca (&portInfo);
        snd_seq_client_info_set_client (clientInfo, SND_SEQ_CLIENT_SYSTEM);
        const unsigned wanted = forInput ? SND_SEQ_PORT_CAP_SUBS_READ : SND_SEQ_PORT_CAP_SUBS_WRITE;

        while (snd_seq_query_next_client (sequencer, clientInfo) >= 0)
        {
            const auto client = snd_seq_client_info_get_client (clientInfo);
            snd_seq_port_info_set_client (portInfo, client);
            snd_seq_port_info_set_port (portInfo, -1);

            while (snd_seq_query_next_port (sequencer, portInfo) >= 0)
                if ((snd_seq_port_info_get_capability (portInfo) & wanted) != 0)
                    ports.add ({ juce::String (juce::CharPointer_UTF8 (snd_seq_port_info_get_name (portInfo))),
                                 juce::String (client) + "-" + juce::String (snd_seq_port_info_get_port (portInfo)) });
        }

        return true;
    }

    /** Whether the subscriber client has a subscription to the port,
        writing to it or reading from it; asked on this client's own handle
        as above. True where it cannot be asked. */
    bool isSubscribedBy (int client, int port, int subscriber, bool writing)
    {
        if (sequencer == nullptr)
            return true;

        snd_seq_query_subscribe_t* query = nullptr;
        snd_seq_query_subscribe_alloca (&query);
        const snd_seq_addr_t root { (unsigned char) client, (unsigned char) port };
        snd_seq_query_subscribe_set_root (query, &root);
        snd_seq_query_subscribe_set_type (query, writing ? SND_SEQ_QUERY_SUBS_WRITE : SND_SEQ_QUERY_SUBS_READ);

        for (int index = 0;; ++index)
        {
            snd_seq_query_subscribe_set_index (query, index);

            if (snd_seq_query_port_subscribers (sequencer, query) < 0)
                return false;

            if (snd_seq_query_subscribe_get_addr (query)->client == subscriber)
                return true;
        }
    }

private:
    void run() override
    {
        const auto count = snd_seq_poll_descriptors_count (sequencer, POLLIN);
        std::vector<pollfd> descriptors ((size_t) count + 1);
        snd_seq_poll_descriptors (sequencer, descriptors.data(), (unsigned int) count, POLLIN);
        descriptors.back() = { wake, POLLIN, 0 };

        while (! threadShouldExit())
        {
            if (::poll (descriptors.data(), (nfds_t) descriptors.size(), -1) <= 0 || threadShouldExit())
                continue;

            bool listsChanged = false;
            snd_seq_event_t* event = nullptr;
            int result = 0;

            while ((result = snd_seq_event_input (sequencer, &event)) >= 0)
                if (event != nullptr && event->type >= SND_SEQ_EVENT_CLIENT_START && event->type <= SND_SEQ_EVENT_PORT_CHANGE)
                    listsChanged = true;

            // Announcements lost to a full queue may have told of anything.
            if (listsChanged || result == -ENOSPC)
                changed();
        }
    }

    std::function<void()> changed;
    snd_seq_t* sequencer = nullptr;
    int wake = -1;
};
#else
class JuceMidiPortLayer::Announcements
{
public:
    explicit Announcements (std::function<void()>) {}
    int getCardOfClient (int) { return -1; }
    bool isSubscribedBy (int, int, int, bool) { return true; }
    bool listPorts (bool, juce::Array<juce::MidiDeviceInfo>&) { return false; }
};
#endif

JuceMidiPortLayer::JuceMidiPortLayer()
{
   #if JUCE_LINUX
    snd_lib_error_set_handler (&ignoreAlsaError);
   #endif
}

JuceMidiPortLayer::~JuceMidiPortLayer()
{
    announcements.reset();
    cancelPendingUpdate();
    watchers.clear();
}

void JuceMidiPortLayer::handleAsyncUpdate()
{
    for (auto& watcher : watchers)
        watcher.second->compareLists();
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

UsbPortPath JuceMidiPortLayer::findUsbPortPathAbove (const juce::File& soundCardDirectory)
{
   #if JUCE_LINUX
    // Every link on the way resolved: the class entry links into the device tree.
    char resolved[PATH_MAX] = {};

    if (::realpath (soundCardDirectory.getFullPathName().toRawUTF8(), resolved) == nullptr)
        return {};

    for (auto directory = juce::File (juce::CharPointer_UTF8 (resolved)); directory.getFileName().isNotEmpty();
         directory = directory.getParentDirectory())
    {
        const auto path = UsbPortPath::fromText (directory.getFileName());

        if (path.isValid())
            return path;
    }
   #else
    juce::ignoreUnused (soundCardDirectory);
   #endif

    return {};
}

UsbPortPath JuceMidiPortLayer::getUsbPortPath (const juce::String& identifier)
{
   #if JUCE_LINUX
    // The framework names an ALSA port "client-port"; the client of a USB
    // device's driver belongs to the device's sound card, whose directory
    // in sysfs lies below the USB device.
    const auto clientText = identifier.upToFirstOccurrenceOf ("-", false, false);

    if (announcements == nullptr || clientText.isEmpty() || ! clientText.containsOnly ("0123456789"))
        return {};

    const auto card = announcements->getCardOfClient (clientText.getIntValue());

    if (card < 0)
        return {};

    return findUsbPortPathAbove (juce::File ("/sys/class/sound/card" + juce::String (card)));
   #elif JUCE_WINDOWS
    return findUsbPortPathOfInterface (identifier);
   #else
    juce::ignoreUnused (identifier);
    return {};
   #endif
}

bool JuceMidiPortLayer::isFrameworkSubscribed (const juce::String& identifier, bool writing)
{
    // JUCE 7.0.5 does not check its connect call: a port whose raw MIDI
    // another program holds refuses the subscription, and the framework's
    // port would then send into nothing or wait for nothing. Its client is
    // the one of the program's own input ("130-").
    const auto framework = ownClientPrefix().upToFirstOccurrenceOf ("-", false, false);
    const auto client = identifier.upToFirstOccurrenceOf ("-", false, false);
    const auto port = identifier.fromFirstOccurrenceOf ("-", false, false);
    constexpr auto digits = "0123456789";

    if (announcements == nullptr || framework.isEmpty() || client.isEmpty() || port.isEmpty()
        || ! client.containsOnly (digits) || ! port.containsOnly (digits))
        return true;

    return announcements->isSubscribedBy (client.getIntValue(), port.getIntValue(), framework.getIntValue(), writing);
}

std::unique_ptr<MidiPortLayer::InputPort> JuceMidiPortLayer::openKeepAliveInput (juce::MidiInputCallback* callback)
{
   #if JUCE_LINUX
    // JUCE's ALSA client lives only while one of its ports is open (without
    // one every listing creates and destroys a sequencer client, which other
    // MIDI programs are told of), and its input thread only while an input
    // is started (a start soon after the last stop finds the thread ending
    // and delivers nothing). JUCE cannot open the sequencer's own ports, so
    // the program has an input of its own. Other programs see it and may
    // send to it; nothing sent is used, and the program's own lists leave it
    // out.
    const JuceMidiGuard guard (juceMidiLock());

    if (auto port = juce::MidiInput::createNewDevice (keepAliveInputName, callback))
    {
        {
            const std::lock_guard<std::mutex> own (ownInputs().lock);
            ownInputs().clientPrefix = port->getIdentifier().upToFirstOccurrenceOf ("-", true, false);
            ++ownInputs().open;
        }

        return std::make_unique<JuceInputPort> (std::move (port), []
        {
            const std::lock_guard<std::mutex> own (ownInputs().lock);

            if (--ownInputs().open == 0)
                ownInputs().clientPrefix.clear();
        });
    }
   #else
    juce::ignoreUnused (callback);
   #endif

    return nullptr;
}

juce::Array<juce::MidiDeviceInfo> JuceMidiPortLayer::getAvailableInputs()
{
    // Without the MIDI lock where the layer's own client can list: a port
    // being closed under the lock may take seconds.
    if (juce::Array<juce::MidiDeviceInfo> listed; announcements != nullptr && announcements->listPorts (true, listed))
        return withoutOwnPorts (std::move (listed));

    const JuceMidiGuard guard (juceMidiLock());
    return withoutOwnPorts (juce::MidiInput::getAvailableDevices());
}

juce::Array<juce::MidiDeviceInfo> JuceMidiPortLayer::getAvailableOutputs()
{
    if (juce::Array<juce::MidiDeviceInfo> listed; announcements != nullptr && announcements->listPorts (false, listed))
        return withoutOwnPorts (std::move (listed));

    const JuceMidiGuard guard (juceMidiLock());
    return withoutOwnPorts (juce::MidiOutput::getAvailableDevices());
}

std::unique_ptr<MidiPortLayer::OutputPort> JuceMidiPortLayer::openOutput (const juce::String& identifier)
{
    const JuceMidiGuard guard (juceMidiLock());

   #if JUCE_WINDOWS
    // The framework opens Windows' MIDI mapper (a synthesiser) for a port it
    // does not know, as one that went away since the list was read.
    const auto known = juce::MidiOutput::getAvailableDevices();

    if (std::none_of (known.begin(), known.end(), [&] (const auto& port) { return port.identifier == identifier; }))
        return nullptr;
   #endif

    if (auto port = juce::MidiOutput::openDevice (identifier); port != nullptr && isFrameworkSubscribed (identifier, true))
        return std::make_unique<JuceOutputPort> (std::move (port));

    return nullptr;
}

std::unique_ptr<MidiPortLayer::InputPort> JuceMidiPortLayer::openInput (const juce::String& identifier,
                                                                        juce::MidiInputCallback* callback)
{
    const JuceMidiGuard guard (juceMidiLock());

    if (auto port = juce::MidiInput::openDevice (identifier, callback); port != nullptr && isFrameworkSubscribed (identifier, false))
    {
        // The kernel ends a subscription when its port goes; a port that took
        // its place (a device plugged in again) may have its identifier.
        std::function<bool()> stillConnected;

        if (announcements != nullptr && ownClientPrefix().isNotEmpty())
            stillConnected = [this, identifier] { return isFrameworkSubscribed (identifier, false); };

        return std::make_unique<JuceInputPort> (std::move (port), std::function<void()>(), std::move (stillConnected));
    }

    return nullptr;
}

MidiDeviceListConnection JuceMidiPortLayer::addDeviceListChangeCallback (std::function<void()> callback)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const int id = nextWatcherId++;
    watchers[id] = std::make_unique<PortListWatcher> (*this, std::move (callback));

    if (announcements == nullptr)
        announcements = std::make_unique<Announcements> ([this] { triggerAsyncUpdate(); });

    return MidiDeviceListConnection ([this, id] { watchers.erase (id); });
}

} // namespace Halvorin
