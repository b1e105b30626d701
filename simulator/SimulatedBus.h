#pragma once

#include "SimulatedDevice.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace Halvorin::Simulation
{

/** The simulated world the product talks to: the devices plugged in and
    when, the USB bus (devices in bootloader mode and any other USB device)
    and its wire, and the MIDI ports of devices in normal mode. The libusb
    semantics live in the libusb versions on top of it. One per
    process, as the real bus is. Tests arrange devices and faults here and read
    the traffic back. */
class SimulatedBus
{
public:
    static SimulatedBus& get();

    /** Unplugs everything, cancels pending restarts and clears every fault
        and counter. */
    void reset();

    /** Plugs in a device; the reference stays valid until reset(). Without
        a port path the device gets "1-<serial>". */
    SimulatedDevice& addDevice (int hardwareId, juce::uint16 versionBlob, SimulatedDevice::Mode mode,
                                const juce::String& usbPortPath = {});

    /** The device is pulled out and plugged into the socket at this port
        path, in the mode it had. */
    void moveToSocket (SimulatedDevice& device, const juce::String& usbPortPath);

    /** Some other USB device (for example the right vendor with another product). */
    SimulatedDevice& addOtherUsbDevice (int vendorId, int productId);

    void unplug (SimulatedDevice& device);
    void plugIn (SimulatedDevice& device, SimulatedDevice::Mode mode);

    /** Restarts as the device's own firmware does on the commands: the device
        leaves its bus at once and arrives in the other mode after its delay. */
    void restartIntoBootloader (SimulatedDevice& device);
    void restartIntoNormalFirmware (SimulatedDevice& device);

    /** The device's mode, read under the lock (restarts change it on the
        simulator's thread). */
    SimulatedDevice::Mode modeOf (const SimulatedDevice& device);

    /** Waits until no restart is pending (or the time is up). */
    bool waitUntilIdle (int timeoutMs = 5000);

    /** Every access to device state from a test while the product may run
        goes under this lock. */
    std::mutex& getLock() { return lock; }

    //==============================================================================
    // The USB face, for both libusb versions (the simulated one and the real
    // one over a mock device node).

    /** Wall time a timed-out transfer really waits in the simulated libusb;
        by default the time-out asked for. Tests of many time-outs shorten it.
        (The real libusb always waits its own time-out.) */
    void setTimeoutWaitMs (int ms);
    int getTimeoutWaitMs();

    /** Wall time every bulk transfer takes, as on a real wire (the demo uses
        about 1 ms); 0 by default: an untimed wire, for the tests' speed,
        which carryOnWire() leaves alone. */
    void setTransferLatencyMs (int ms);
    int getTransferLatencyMs();

    /** A full-speed bus carries at most this many bulk packets (of at most
        bulkPacketBytes each) in a 1 ms frame, shared by every device on it. */
    static constexpr int bulkPacketsPerFrame = 19;
    static constexpr int bulkPacketBytes = 64;
    static constexpr int frameMicroseconds = 1000;

    /** The hub at this port path ("1-4") has a single transaction translator:
        it carries one transfer at a time to the full-speed devices behind it
        ("1-4.1", "1-4.2", ...), from its start until its answer. A hub not
        named here has one per port. Until reset(). */
    void addSingleTranslatorHub (const juce::String& hubPortPath);

    /** The wire's time for one transfer of `length` bytes to the device, on
        a timed wire (a transfer latency above 0): its turn at a single-TT
        hub, its packets in frames of its bus with room left, and the
        latency. Returns when the transfer is over; at once on an untimed wire. */
    void carryOnWire (const SimulatedDevice& device, int length);

    /** A device on the bootloader's bus, and the arrival it was seen in. */
    struct UsbPresence
    {
        SimulatedDevice* device;
        int session;
    };

    /** The devices in bootloader mode, in the order they were plugged in. */
    std::vector<UsbPresence> devicesOnUsb();

    /** Whether the device is still on the bus in that arrival (false for a
        device that reset() has removed). Call with the lock held. */
    bool isOnUsb (const SimulatedDevice* device, int session) const;
    bool stillOnUsb (const SimulatedDevice& device, int session);

    /** How long libusb still lists a device after a transfer found it gone.
        The removal reaches libusb after the failed transfer, through the
        kernel's hub thread, udev and libusb's hotplug thread; a program that
        looks again at once still finds the device (it opens, but nothing
        else works). Events keep their order: the next arrival or departure
        on the bus comes after the removal. */
    static constexpr int hotplugLagMs = 250;

    /** What libusb lists: the devices on the bus and one that left during a
        transfer within hotplugLagMs, with nothing plugged in or out since. */
    std::vector<UsbPresence> devicesListedOnUsb();

    /** Whether libusb still lists the device in that arrival. Call with the
        lock held. */
    bool isListedOnUsb (const SimulatedDevice* device, int session) const;

    /** One bulk transfer on the wire, with its consequences: a device that
        leaves, a restart it asked for. Nothing when the device is no longer
        there in that arrival. */
    std::optional<SimulatedDevice::WireOutcome> transferOnWire (SimulatedDevice& device, int session, bool in,
                                                               juce::uint8* data, int length);

    /** Waits until the device has left the bus in that arrival. */
    void waitWhileOnUsb (const SimulatedDevice& device, int session);

    /** Called by reset(), after the devices are gone: a libusb version
        forgets its faults and counters. */
    void addResetListener (std::function<void()> listener);

    //==============================================================================
    // Normal-mode presence, for the simulated MIDI ports.
    std::vector<SimulatedDevice*> devicesInNormalMode();

    /** A MIDI port pair (input and output of that name) of something else. */
    void addOtherMidiPort (const juce::String& name);
    juce::StringArray getOtherMidiPorts();

    /** A message the device's firmware sends back, after a delay. */
    struct MidiReply
    {
        int delayMs;
        juce::MidiMessage message;
    };

    /** A message reaches the firmware of the device with this serial in this
        stay in normal mode (nothing happens when it is no longer there): it
        is recorded, a restart command is carried out, and the replies the
        firmware (and its faults) give are returned for the caller to deliver
        to the device's input. Non-SysEx messages are ignored. */
    std::vector<MidiReply> sendMidiToDevice (int serial, int normalSession, const juce::MidiMessage& message);

    /** The device with this serial, or null. Call with the lock held. */
    SimulatedDevice* findBySerial (int serial);
    int addPresenceListener (std::function<void()> listener);
    void removePresenceListener (int id);

    /** Runs the function on the simulator's own thread after the delay. */
    void schedule (int delayMs, std::function<void()> function);

    ~SimulatedBus();

private:
    SimulatedBus() = default;

    SimulatedDevice& plugInNew (std::unique_ptr<SimulatedDevice> device);
    void changeMode (SimulatedDevice& device, SimulatedDevice::Mode mode);
    void forgetDeparture (UsbPresence departure);
    void notifyPresenceListeners();
    void runScheduler();

    std::mutex lock;
    std::condition_variable presenceChangedOnUsb;  // wakes transfers that wait without a time limit
    std::vector<std::unique_ptr<SimulatedDevice>> devices;
    juce::StringArray otherMidiPorts;
    int nextSerial = 1;
    int timeoutWaitMs = -1;
    int transferLatencyMs = 0;

    // The wire's schedule: per bus, the packets given to each frame (by the
    // frame's number); per single-TT hub, when its translator is free again.
    std::map<int, std::map<juce::int64, int>> packetsInFrame;
    std::map<juce::String, juce::int64> translatorFreeAtUs;
    std::vector<UsbPresence> departuresNotYetListed;  // left during a transfer; libusb still lists them
    std::vector<std::function<void()>> resetListeners;

    std::mutex listenerLock;
    std::map<int, std::function<void()>> presenceListeners;
    int nextListenerId = 1;

    std::mutex schedulerLock;
    std::condition_variable schedulerWake;
    std::multimap<juce::uint32, std::function<void()>> scheduled;
    int runningEvents = 0;
    bool stopScheduler = false;
    std::thread schedulerThread;
};

} // namespace Halvorin::Simulation
