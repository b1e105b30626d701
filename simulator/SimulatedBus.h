#pragma once

#include "SimulatedDevice.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

struct libusb_device;
struct libusb_device_handle;

namespace Halvorin::Simulation
{

/** The simulated world the product talks to: the devices plugged in, the
    USB bus the simulated libusb shows (devices in bootloader mode and any
    other USB device), and the MIDI ports of devices in normal mode. One per
    process, as the real bus is. Tests arrange devices and faults here and read
    the traffic back. */
class SimulatedBus
{
public:
    static SimulatedBus& get();

    /** Unplugs everything, cancels pending restarts and clears every fault
        and counter. */
    void reset();

    /** Plugs in a device; the reference stays valid until reset(). */
    SimulatedDevice& addDevice (int hardwareId, juce::uint16 versionBlob, SimulatedDevice::Mode mode);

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
    // The simulated libusb's own state and faults.
    enum class LibusbCall { init, getDeviceList, getDeviceDescriptor, open, getConfiguration,
                            setConfiguration, claimInterface };

    /** The next `times` calls of `call` fail with `errorCode`. */
    void failNext (LibusbCall call, int errorCode, int times = 1);

    /** Wall time a timed-out transfer really waits; by default the time-out
        asked for. Tests of many time-outs shorten it. */
    void setTimeoutWaitMs (int ms);

    /** Wall time every bulk transfer takes, as on a real wire (the demo uses
        about 1 ms); 0 by default. */
    void setTransferLatencyMs (int ms);

    struct UsbCounters
    {
        int initCalls = 0;
        int exitCalls = 0;
        int liveDeviceReferences = 0;
        int openHandles = 0;
        int setConfigurationCalls = 0;
        int claimedInterfaces = 0;
        unsigned int lastBulkTimeoutMs = 0;  // as passed to libusb_bulk_transfer; 0 means no limit
    };

    UsbCounters getUsbCounters();

    //==============================================================================
    // Called by the simulated libusb.
    int usbInit();
    void usbExit();
    juce::int64 usbGetDeviceList (libusb_device*** list);
    void usbFreeDeviceList (libusb_device** list, int unrefDevices);
    int usbGetDeviceDescriptor (libusb_device* device, void* descriptor);
    int usbOpen (libusb_device* device, libusb_device_handle** handle);
    void usbClose (libusb_device_handle* handle);
    int usbGetConfiguration (libusb_device_handle* handle, int* configuration);
    int usbSetConfiguration (libusb_device_handle* handle, int configuration);
    int usbClaimInterface (libusb_device_handle* handle, int interfaceNumber);
    int usbReleaseInterface (libusb_device_handle* handle, int interfaceNumber);
    int usbBulkTransfer (libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                         int length, int* transferred, unsigned int timeout);

    //==============================================================================
    // Normal-mode presence, for the simulated MIDI ports.
    std::vector<SimulatedDevice*> devicesInNormalMode();

    /** A MIDI port pair (input and output of that name) of something else. */
    void addOtherMidiPort (const juce::String& name);
    juce::StringArray getOtherMidiPorts();

    /** The device with this serial, or null. Call with the lock held. */
    SimulatedDevice* findBySerial (int serial);
    int addPresenceListener (std::function<void()> listener);
    void removePresenceListener (int id);

    /** Runs the function on the simulator's own thread after the delay. */
    void schedule (int delayMs, std::function<void()> function);

    ~SimulatedBus();

private:
    SimulatedBus() = default;

    SimulatedDevice* findPresentOnUsb (const libusb_device* device);
    int takeFault (LibusbCall call);
    void releaseClaim (libusb_device_handle* handle);
    void changeMode (SimulatedDevice& device, SimulatedDevice::Mode mode);
    void notifyPresenceListeners();
    void runScheduler();

    std::mutex lock;
    std::condition_variable presenceChangedOnUsb;  // wakes transfers that wait without a time limit
    std::vector<std::unique_ptr<SimulatedDevice>> devices;
    juce::StringArray otherMidiPorts;
    int nextSerial = 1;
    std::map<LibusbCall, std::pair<int, int>> libusbFaults; // call -> (code, times)
    int timeoutWaitMs = -1;
    int transferLatencyMs = 0;
    UsbCounters counters;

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
