#pragma once

#include "UmockdevUsbTree.h"

#include <SimulatedBus.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace HalvorinTest
{

/** Shows the simulated bus to the real libusb-1.0: every device in
    bootloader mode becomes a USB device in a umockdev testbed (sysfs entry,
    named by the device's port path below its hubs, descriptors, device
    node), and the node's usbdevfs requests are served from the device
    simulator by the rules of the Linux kernel. Each arrival on the bus is a
    new device number, as on a real bus.

    Needs the umockdev preload library in the process. */
class UmockdevUsbBridge
{
public:
    /** In a testbed of its own, or in one it shares (with the sequencer's bridge). */
    explicit UmockdevUsbBridge (UMockdevTestbed* sharedTestbed = nullptr);
    ~UmockdevUsbBridge();

    /** Whether this process runs with the umockdev preload library. */
    static bool isAvailable();

    /** Brings the testbed in line with the bus now. (Changes of the bus are
        also followed on a thread of the bridge, a moment later, as the
        kernel and udev follow a real bus.) */
    void sync();

    /** The usbdevfs requests served so far, by name. */
    std::vector<std::string> requestLog();

private:
    struct Urb
    {
        UMockdevIoctlData* data;     // the client's usbdevfs_urb, resolved
        UMockdevIoctlClient* client;
        int moved;                   // bytes moved before the device stopped answering
    };

    struct Node
    {
        UmockdevUsbBridge* bridge;
        Halvorin::Simulation::SimulatedDevice* device;
        int session;
        int deviceNumber;
        std::string portPath, sysPath, devicePath, configurationAttribute;
        long entryId = 0;            // in the testbed's USB tree
        UMockdevIoctlBase* handler = nullptr;
        bool gone = false;           // disconnected: requests fail with ENODEV
        bool removed = false;        // its sysfs entry and node are gone, and udev said so
        UMockdevIoctlClient* claimHolder = nullptr;
        std::vector<Urb> pending;    // submitted, not completed
        std::deque<Urb> completed;   // waiting to be reaped
    };

    static int handleIoctl (UMockdevIoctlBase*, UMockdevIoctlClient*, void* node);
    static void clientVanished (UMockdevIoctlBase*, UMockdevIoctlClient*, void* node);
    void serve (Node& node, UMockdevIoctlClient* client);
    void submit (Node& node, UMockdevIoctlClient* client, UMockdevIoctlData* urbData);
    void addNode (Halvorin::Simulation::SimulatedDevice& device, int session);
    void disconnect (Node& node);  // with stateLock held
    void writeConfigurationAttribute (Node& node);
    void followTheBus();

    Halvorin::Simulation::SimulatedBus& bus;
    UMockdevTestbed* testbed = nullptr;
    std::string rootDirectory;
    std::shared_ptr<UmockdevUsbTree> tree;
    int nextDeviceNumber = 2;

    std::mutex testbedLock;      // sync(); never taken while serving a request
    std::mutex stateLock;        // the nodes' requests and URBs
    std::vector<std::unique_ptr<Node>> nodes;
    std::vector<std::string> requests;

    std::mutex followLock;
    std::condition_variable followWake;
    bool busChanged = false, stopFollowing = false;
    int listenerId = 0;
    std::thread follower;
};

} // namespace HalvorinTest
