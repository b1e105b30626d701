#pragma once

#include "SimulatedBus.h"

struct libusb_device;
struct libusb_device_handle;

namespace Halvorin::Simulation
{

/** libusb-1.0 as Linux shows it, over the simulated bus: device lists and
    references, handles, the configuration, interface claims, time-outs and
    the library's own faults. The libusb_* functions the product calls are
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
        int liveDeviceReferences = 0;
        int openHandles = 0;
        int setConfigurationCalls = 0;
        int claimedInterfaces = 0;
        unsigned int lastBulkTimeoutMs = 0;  // as passed to libusb_bulk_transfer; 0 means no limit
    };

    Counters getCounters();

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

private:
    SimulatedLibusb();
    void reset();
    int takeFault (Call call);
    std::vector<uint8_t> locationOf (const SimulatedDevice& device);
    bool isPresent (const libusb_device* device);
    bool isListed (const libusb_device* device);
    libusb_device_handle* claimHolder (const SimulatedDevice& device);
    void releaseClaim (libusb_device_handle* handle);

    SimulatedBus& bus;
    std::mutex lock;  // taken before the bus's lock, never after it
    std::map<Call, std::pair<int, int>> faults;  // call -> (code, times)
    Counters counters;
    std::map<const SimulatedDevice*, libusb_device_handle*> interfaceClaims;  // of the device's current arrival
};

} // namespace Halvorin::Simulation
