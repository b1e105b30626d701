#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace HalvorinTest
{

/** The USB devices' entries in a testbed's sysfs, as the kernel lays them
    out: each named by its port path below the host controller, under the
    entries of the hubs above it ("usb1/1-5/1-5.2"). A device shows two faces
    in one socket, its bootloader (the USB bridge's entry) and its normal
    firmware (the sequencer bridge's sound card), so both bridges add and
    remove their entries here, one owner per socket at a time.

    The kernel takes a device's entry away at once when it leaves; only
    udev's news of it comes late (the bus's hotplug lag), and the USB bridge
    keeps the entry that long. When the device's other face arrives in the
    socket before then, the old entry goes first, with its news. */
class UmockdevUsbTree
{
public:
    /** The one tree of this testbed, shared by everything that adds to it. */
    static std::shared_ptr<UmockdevUsbTree> forTestbed (UMockdevTestbed* testbed);

    explicit UmockdevUsbTree (UMockdevTestbed* testbed);
    ~UmockdevUsbTree();

    /** "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-5/1-5.2" for "1-5.2". */
    static std::string sysfsPathOf (const std::string& portPath);

    /** The bus number of a port path ("1-5.2": 1). */
    static int busOf (const std::string& portPath);

    /** Adds the device at this port path: `records` in umockdev's format,
        the device's own first, then any below it. The hubs above it are
        added when missing. `announced`: its removal is told to udev's
        listeners. `links` are removed with it (umockdev leaves the class
        links behind). Returns the entry's id for remove(); 0 on failure. */
    long add (const std::string& portPath, const std::vector<std::string>& records, bool announced,
              const std::vector<std::string>& links = {});

    /** Removes the entry if it is still the one of this id (another face
        may have taken the socket since). */
    void remove (long id);

private:
    struct Entry
    {
        long id = 0;
        bool announced = false;
        std::vector<std::string> links;
    };

    void removeEntry (const std::string& portPath, const Entry& entry);
    void addHubsAbove (const std::string& portPath);

    std::mutex lock;
    UMockdevTestbed* testbed;
    std::string rootDirectory;
    std::map<std::string, Entry> entries;   // by port path
    std::set<std::string> hubs;
    long nextId = 1;
    int nextHubNumber = 127;   // from the top: the devices' numbers count up from 2
};

} // namespace HalvorinTest
