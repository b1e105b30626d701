#pragma once

#include "SimulatedBus.h"

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;
struct timeval;

namespace Halvorin::Simulation
{

/** libusb-1.0 as Linux shows it, over the simulated bus: device lists and
    references, handles, the configuration, interface claims, time-outs,
    hotplug events and the library's own faults. The libusb_* functions the product calls are
    defined on it; tests read its counters and arrange its faults. */
class SimulatedLibusb
{
public:
    static SimulatedLibusb& get();

    enum class Call { init, getDeviceList, getDeviceDescriptor, open, getConfiguration,
                      setConfiguration, claimInterface };

    /** The next `times` calls of `call` fail with `errorCode`. */
    void failNext (Call call, int errorCode, int times = 1);

    struct Counters
    {
        int initCalls = 0;
        int exitCalls = 0;
        int deviceListCalls = 0;
        int liveDeviceReferences = 0;
        int openHandles = 0;
        int setConfigurationCalls = 0;
        int claimedInterfaces = 0;
        unsigned int lastBulkTimeoutMs = 0;  // as passed to libusb_bulk_transfer; 0 means no limit
    };

    Counters getCounters();

    /** Whether the library tells arrivals and departures (libusb does on
        Linux, not on Windows); on until a bus reset. */
    void setHotplugSupported (bool supported);

    //==============================================================================
    // The library's functions.
    int init();
    void exit();
    juce::int64 getDeviceList (libusb_device*** list);
    void freeDeviceList (libusb_device** list, int unrefDevices);
    int getDeviceDescriptor (libusb_device* device, void* descriptor);
    int getBusNumber (libusb_device* device);
    int getPortNumbers (libusb_device* device, uint8_t* portNumbers, int length);
    int open (libusb_device* device, libusb_device_handle** handle);
    void close (libusb_device_handle* handle);
    int getConfiguration (libusb_device_handle* handle, int* configuration);
    int setConfiguration (libusb_device_handle* handle, int configuration);
    int claimInterface (libusb_device_handle* handle, int interfaceNumber);
    int releaseInterface (libusb_device_handle* handle, int interfaceNumber);
    int bulkTransfer (libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                      int length, int* transferred, unsigned int timeout);
    int hasCapability (uint32_t capability);
    int hotplugRegisterCallback (int events, int flags, int vendorId, int productId, int deviceClass,
                                 void* function, void* userData, int* handle);
    void hotplugDeregisterCallback (int handle);
    int handleEvents (const timeval* timeout, int* completed);

    ~SimulatedLibusb();

private:
    SimulatedLibusb();
    void reset();
    int takeFault (Call call);
    std::vector<uint8_t> locationOf (const SimulatedDevice& device);
    bool isPresent (const libusb_device* device);
    bool isListed (const libusb_device* device);
    libusb_device_handle* claimHolder (const SimulatedDevice& device);
    void releaseClaim (libusb_device_handle* handle);
    libusb_device* makeDeviceEntry (const SimulatedBus::UsbPresence& presence);

    struct HotplugCallback;
    struct HotplugNews;
    /** After a change on the bus: news of what libusb lists now and did not
        before, and of what it no longer lists, for the event handlers. */
    void noteBusChange();
    /** Runs the callbacks of the news taken, as libusb does in whichever
        thread handles its events; none of the library's locks is held. */
    void deliver (std::vector<HotplugNews>& news);
    void forgetHotplugState();

    SimulatedBus& bus;
    std::mutex lock;  // taken before the bus's lock, never after it
    std::map<Call, std::pair<int, int>> faults;  // call -> (code, times)
    Counters counters;
    std::map<const SimulatedDevice*, libusb_device_handle*> interfaceClaims;  // of the device's current arrival

    std::mutex hotplugLock;  // taken before the bus's lock; never while a callback runs
    std::condition_variable hotplugWake;
    int presenceListener = 0;
    int contextReferences = 0;  // libusb_init calls not yet ended by libusb_exit
    bool hotplugSupported = true;
    bool handlersToWake = false;
    int nextHotplugHandle = 1;
    std::vector<std::shared_ptr<HotplugCallback>> hotplugCallbacks;
    std::vector<HotplugNews> pendingNews;
    std::vector<SimulatedBus::UsbPresence> listedInNews;  // what the news told so far
};

} // namespace Halvorin::Simulation
