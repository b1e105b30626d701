#include "SimulatedMidiPortLayer.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

namespace Halvorin::Simulation
{

namespace
{
    // The program's own input, which nothing is sent to.
    constexpr const char* keepAliveIdentifier = "sim-in-own";

    // A full-speed device's next chance to send once the host reads again.
    constexpr int usbFrameMs = 1;

    // Identifiers name the device and its current stay in normal mode, so a
    // port of a device that has since restarted is dead, as on a real system.
    juce::String deviceIdentifier (bool input, const SimulatedDevice& device)
    {
        return juce::String (input ? "sim-in-" : "sim-out-") + juce::String (device.serial) + "-"
               + juce::String (device.normalSession);
    }

    struct PortAddress
    {
        bool valid = false;
        bool other = false;
        int serial = 0;
        int session = 0;
    };

    PortAddress parseIdentifier (bool input, const juce::String& identifier)
    {
        const juce::String prefix (input ? "sim-in-" : "sim-out-");

        if (input && identifier == keepAliveIdentifier)
            return { true, true, 0, 0 };

        if (identifier.startsWith (prefix + "other-"))
            return { true, true, 0, 0 };

        if (! identifier.startsWith (prefix))
            return {};

        const auto rest = identifier.substring (prefix.length());
        return { true, false, rest.upToFirstOccurrenceOf ("-", false, false).getIntValue(),
                 rest.fromFirstOccurrenceOf ("-", false, false).getIntValue() };
    }

    // The device behind a port, if it is still in the same stay in normal
    // mode. Call with the bus's lock held.
    SimulatedDevice* findDeviceOfPort (SimulatedBus& bus, const PortAddress& address)
    {
        auto* device = bus.findBySerial (address.serial);

        if (device == nullptr || device->mode != SimulatedDevice::Mode::normal || device->normalSession != address.session)
            return nullptr;

        return device;
    }
}

//==============================================================================
/** The open inputs and the one input thread that serves them, shared with the
    messages in flight to them. Modelled on JUCE's ALSA client: messages wait
    in the client's queue until its input thread reads them; the thread runs
    while any input is started; stopping the last input only asks it to end,
    which it notices at its next poll (every 100 ms, or when a message
    arrives); a start before then finds the thread still running and does
    nothing, so the thread ends and nothing is delivered; and a callback that
    is running is not waited for by stop(), only by closing the port. */
class SimulatedMidiPortLayer::Inputs
{
public:
    static constexpr int pollIntervalMs = 100;

    class Port : public MidiPortLayer::InputPort
    {
    public:
        Port (std::shared_ptr<Inputs> ownerToUse, PortAddress addressToUse, juce::MidiInputCallback* callbackToUse)
            : owner (std::move (ownerToUse)), address (addressToUse), callback (callbackToUse)
        {
            {
                std::lock_guard<std::mutex> guard (owner->callbackLock);
                owner->ports.push_back (this);
            }

            if (address.other)
                return;

            // Read again, the device sends what waited in it.
            auto& bus = SimulatedBus::get();
            std::vector<juce::MemoryBlock> waiting;
            {
                std::lock_guard<std::mutex> guard (bus.getLock());

                if (auto* device = findDeviceOfPort (bus, address))
                {
                    deviceLifetime = device->lifetime;

                    if (device->midiInputsOpen++ == 0)
                        std::swap (waiting, device->midiWaitingInDevice);
                }
            }

            if (! waiting.empty())
                bus.schedule (usbFrameMs, [weakOwner = std::weak_ptr<Inputs> (owner), a = address, waiting]
                {
                    if (auto target = weakOwner.lock())
                        for (const auto& bytes : waiting)
                            target->deliver (a.serial, a.session, juce::MidiMessage (bytes.getData(), (int) bytes.getSize()));
                });
        }

        ~Port() override
        {
            stop();
            {
                std::lock_guard<std::mutex> guard (owner->callbackLock);
                owner->ports.erase (std::find (owner->ports.begin(), owner->ports.end(), this));
            }

            if (address.other)
                return;

            auto& bus = SimulatedBus::get();
            std::lock_guard<std::mutex> guard (bus.getLock());

            if (auto* device = openedDevice(); device != nullptr && device->midiInputsOpen > 0)
                --device->midiInputsOpen;
        }

        /** The device it was opened on, if it is still in that stay in
            normal mode. Call with the bus's lock held. */
        SimulatedDevice* openedDevice()
        {
            auto* device = findDeviceOfPort (SimulatedBus::get(), address);
            return device != nullptr && ! deviceLifetime.expired() && device->lifetime == deviceLifetime.lock() ? device : nullptr;
        }

        void start() override
        {
            if (! callbackEnabled.exchange (true))
                owner->registerCallback();
        }

        void stop() override
        {
            if (callbackEnabled.exchange (false))
                owner->unregisterCallback();
        }

        bool isStillConnected() override
        {
            auto& bus = SimulatedBus::get();
            std::lock_guard<std::mutex> guard (bus.getLock());
            return address.other || openedDevice() != nullptr;
        }

        std::shared_ptr<Inputs> owner;
        PortAddress address;
        juce::MidiInputCallback* callback;
        std::atomic<bool> callbackEnabled { false };
        std::weak_ptr<char> deviceLifetime;
    };

    ~Inputs()
    {
        {
            std::lock_guard<std::mutex> guard (threadLock);
            threadShouldExit = true;
        }

        wake.notify_all();

        if (thread.joinable())
            thread.join();
    }

    /** A message arrives at the client (from the device, on the simulator's thread). */
    void deliver (int serial, int session, const juce::MidiMessage& message)
    {
        {
            std::lock_guard<std::mutex> guard (threadLock);
            queue.push_back ({ serial, session, message });
        }

        wake.notify_all();
    }

private:
    struct Event
    {
        int serial, session;
        juce::MidiMessage message;
    };

    void registerCallback()
    {
        std::lock_guard<std::mutex> guard (threadLock);

        if (++activeCallbacks != 1 || threadRunning)
            return; // a thread that is still running, even one told to end, is not restarted

        if (thread.joinable())
            thread.join();

        threadShouldExit = false;
        threadRunning = true;
        thread = std::thread ([this] { run(); });
    }

    void unregisterCallback()
    {
        std::lock_guard<std::mutex> guard (threadLock);

        if (--activeCallbacks == 0 && threadRunning)
            threadShouldExit = true; // noticed at the next poll
    }

    void run()
    {
        std::unique_lock<std::mutex> guard (threadLock);

        while (! threadShouldExit)
        {
            wake.wait_for (guard, std::chrono::milliseconds (pollIntervalMs), [this] { return ! queue.empty(); });

            if (threadShouldExit)
                break;

            while (! queue.empty())
            {
                auto event = std::move (queue.front());
                queue.pop_front();
                guard.unlock();
                dispatch (event);
                guard.lock();
            }
        }

        threadRunning = false;
    }

    void dispatch (const Event& event)
    {
        std::lock_guard<std::mutex> guard (callbackLock);

        for (auto* port : ports)
            if (port->callbackEnabled && ! port->address.other && port->address.serial == event.serial
                && port->address.session == event.session)
                port->callback->handleIncomingMidiMessage (nullptr, event.message);
    }

    std::mutex callbackLock;  // held while a callback runs and while a port is added or removed
    std::vector<Port*> ports;

    std::mutex threadLock;
    std::condition_variable wake;
    std::deque<Event> queue;
    std::thread thread;
    int activeCallbacks = 0;
    bool threadRunning = false;
    bool threadShouldExit = false;
};

//==============================================================================
namespace
{
    class DeviceOutput : public MidiPortLayer::OutputPort
    {
    public:
        DeviceOutput (SimulatedBus& busToUse, PortAddress addressToUse, std::weak_ptr<SimulatedMidiPortLayer::Inputs> inputsToUse)
            : bus (busToUse), address (addressToUse), inputs (std::move (inputsToUse)) {}

        void sendMessageNow (const juce::MidiMessage& message) override
        {
            if (address.other)
                return;

            const auto replies = bus.sendMidiToDevice (address.serial, address.session, message);

            for (auto& reply : replies)
            {
                bus.schedule (reply.delayMs, [&bus = bus, weakInputs = inputs, address = address, message = reply.message]
                {
                    {
                        // Nobody reads its input: the device keeps it.
                        std::lock_guard<std::mutex> guard (bus.getLock());

                        if (auto* device = findDeviceOfPort (bus, address); device != nullptr && device->midiInputsOpen == 0)
                        {
                            device->midiWaitingInDevice.emplace_back (message.getRawData(), (size_t) message.getRawDataSize());
                            return;
                        }
                    }

                    if (auto target = weakInputs.lock())
                        target->deliver (address.serial, address.session, message);
                });
            }
        }

    private:
        SimulatedBus& bus;
        PortAddress address;
        std::weak_ptr<SimulatedMidiPortLayer::Inputs> inputs;
    };
}

//==============================================================================
SimulatedMidiPortLayer::SimulatedMidiPortLayer()
    : bus (SimulatedBus::get()), inputs (std::make_shared<Inputs>())
{
}

SimulatedMidiPortLayer::~SimulatedMidiPortLayer() = default;

juce::Array<juce::MidiDeviceInfo> SimulatedMidiPortLayer::getPorts (bool wantInputs)
{
    juce::Array<juce::MidiDeviceInfo> ports;

    if (serviceProblem.isNotEmpty())
        return ports;

    const auto others = bus.getOtherMidiPorts();

    for (int i = 0; i < others.size(); ++i)
        ports.add ({ others[i], juce::String (wantInputs ? "sim-in-other-" : "sim-out-other-") + juce::String (i) });

    const auto devices = bus.devicesInNormalMode();
    std::lock_guard<std::mutex> guard (bus.getLock());

    for (auto* device : devices)
        if (device->mode == SimulatedDevice::Mode::normal)
            ports.add ({ wantInputs ? device->getMidiInputName() : device->getMidiOutputName(),
                         deviceIdentifier (wantInputs, *device) });

    return ports;
}

juce::Array<juce::MidiDeviceInfo> SimulatedMidiPortLayer::getAvailableInputs()    { return getPorts (true); }
juce::Array<juce::MidiDeviceInfo> SimulatedMidiPortLayer::getAvailableOutputs()   { return getPorts (false); }

std::unique_ptr<MidiPortLayer::OutputPort> SimulatedMidiPortLayer::openOutput (const juce::String& identifier)
{
    const auto address = parseIdentifier (false, identifier);
    std::lock_guard<std::mutex> guard (bus.getLock());

    if (! address.valid)
        return nullptr;

    if (! address.other)
    {
        auto* device = findDeviceOfPort (bus, address);

        if (device == nullptr || device->outputOpenFails)
            return nullptr;
    }

    return std::make_unique<DeviceOutput> (bus, address, inputs);
}

std::unique_ptr<MidiPortLayer::InputPort> SimulatedMidiPortLayer::openInput (const juce::String& identifier,
                                                                             juce::MidiInputCallback* callback)
{
    const auto address = parseIdentifier (true, identifier);
    {
        std::lock_guard<std::mutex> guard (bus.getLock());

        if (! address.valid || callback == nullptr)
            return nullptr;

        if (! address.other)
        {
            auto* device = findDeviceOfPort (bus, address);

            if (device == nullptr || device->inputOpenFails)
                return nullptr;
        }
    }

    return std::make_unique<Inputs::Port> (inputs, address, callback);
}

UsbPortPath SimulatedMidiPortLayer::getUsbPortPath (const juce::String& identifier)
{
    auto address = parseIdentifier (identifier.startsWith ("sim-in-"), identifier);

    if (! address.valid || address.other)
        return {};

    const std::lock_guard<std::mutex> guard (bus.getLock());
    const auto* device = findDeviceOfPort (bus, address);
    return device != nullptr && device->midiPortPlaced ? UsbPortPath::fromText (device->usbPortPath) : UsbPortPath();
}

std::unique_ptr<MidiPortLayer::InputPort> SimulatedMidiPortLayer::openKeepAliveInput (juce::MidiInputCallback* callback)
{
    return openInput (keepAliveIdentifier, callback);
}

MidiDeviceListConnection SimulatedMidiPortLayer::addDeviceListChangeCallback (std::function<void()> callback)
{
    // Changes are told on the message thread, as the system's MIDI service does.
    auto alive = std::make_shared<std::atomic<bool>> (true);
    const int id = bus.addPresenceListener ([alive, callback]
    {
        juce::MessageManager::callAsync ([alive, callback]
        {
            if (*alive)
                callback();
        });
    });

    return MidiDeviceListConnection ([this, alive, id]
    {
        *alive = false;
        bus.removePresenceListener (id);
    });
}

} // namespace Halvorin::Simulation
