/*
 * Keeps the USB part of a testbed's sysfs: it derives paths from port paths, creates the hubs a
 * device hangs below, and adds and removes the devices' records. Bridges on the same testbed get
 * one shared tree from forTestbed(), so they agree on hubs and on who occupies a socket. add()
 * returns an id that remove() takes later; entries are kept by port path, one for each socket. One
 * lock covers both calls, and the private helpers for hubs and removal rely on it being held.
 */
#include "UmockdevUsbTree.h"

#include <umockdev.h>

#include <cstdio>
#include <unistd.h>

namespace HalvorinTest
{

namespace
{
    std::string nameOf (const std::string& sysfsPath)
    {
        // A text without a slash comes back whole, since npos + 1 is 0.
        return sysfsPath.substr (sysfsPath.rfind ('/') + 1);
    }

    /** "1-5" for "1-5.2"; empty for a device on the root hub. */
    std::string hubAbove (const std::string& portPath)
    {
        const auto dot = portPath.rfind ('.');
        return dot == std::string::npos ? std::string() : portPath.substr (0, dot);
    }
}

std::shared_ptr<UmockdevUsbTree> UmockdevUsbTree::forTestbed (UMockdevTestbed* testbed)
{
    static std::mutex treesLock;
    // Weak pointers, so the map does not keep a tree alive after its last bridge. A living tree
    // holds a reference to its testbed, so the address used as key cannot pass to another testbed
    // meanwhile.
    static std::map<UMockdevTestbed*, std::weak_ptr<UmockdevUsbTree>> trees;
    const std::lock_guard<std::mutex> guard (treesLock);

    if (auto tree = trees[testbed].lock())
        return tree;

    auto tree = std::make_shared<UmockdevUsbTree> (testbed);
    trees[testbed] = tree;
    return tree;
}

UmockdevUsbTree::UmockdevUsbTree (UMockdevTestbed* testbedToUse)
    : testbed (static_cast<UMockdevTestbed*> (g_object_ref (testbedToUse)))
{
    auto* root = umockdev_testbed_get_root_dir (testbed);
    rootDirectory = root;
    g_free (root);
}

UmockdevUsbTree::~UmockdevUsbTree()
{
    g_object_unref (testbed);
}

int UmockdevUsbTree::busOf (const std::string& portPath)
{
    // The bus is the number before the dash: "1-5.2" gives 1.
    return std::atoi (portPath.substr (0, portPath.find ('-')).c_str());
}

std::string UmockdevUsbTree::sysfsPathOf (const std::string& portPath)
{
    std::string path = "/sys/devices/pci0000:00/0000:00:14.0/usb" + std::to_string (busOf (portPath));
    std::vector<std::string> chain { portPath };

    // Each hub found goes to the front, so the chain runs from the root outwards: "1-5.2.3" gives
    // 1-5, 1-5.2, 1-5.2.3, and the path ends in "usb1/1-5/1-5.2/1-5.2.3".
    for (auto hub = hubAbove (portPath); ! hub.empty(); hub = hubAbove (hub))
        chain.insert (chain.begin(), hub);

    for (const auto& name : chain)
        path += "/" + name;

    return path;
}

void UmockdevUsbTree::addHubsAbove (const std::string& portPath)
{
    const auto hub = hubAbove (portPath);

    if (hub.empty() || hubs.count (hub) != 0)
        return;

    // The hub's own parent comes first, so for "1-5.2.3" the tree gets 1-5 before 1-5.2. The
    // recursion ends at the root hub or at a hub already added.
    addHubsAbove (hub);
    hubs.insert (hub);

    // A plain hub: libusb reads its descriptors from sysfs and takes the
    // port number of each device below it from the names.
    char number[8], padded[8];
    std::snprintf (number, sizeof number, "%d", nextHubNumber);
    std::snprintf (padded, sizeof padded, "%03d", nextHubNumber);
    char bus[8];
    std::snprintf (bus, sizeof bus, "%03d", busOf (hub));
    // Hub numbers count down while the USB bridge's device numbers count up from 2, which keeps
    // the two apart on a bus they share.
    --nextHubNumber;

    const std::string record = "P: " + sysfsPathOf (hub).substr (4) + "\n"
                               "N: bus/usb/" + bus + "/" + padded + "\n"
                               "E: DEVNAME=/dev/bus/usb/" + bus + "/" + padded + "\n"
                               "E: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\n"
                               "E: BUSNUM=" + bus + "\nE: DEVNUM=" + padded + "\n"
                               "A: busnum=" + std::to_string (busOf (hub)) + "\nA: devnum=" + number + "\n"
                               "A: idVendor=05e3\nA: idProduct=0608\nA: bDeviceClass=09\nA: speed=480\nA: bConfigurationValue=1\n"
                               "H: descriptors=1201000209000140E305080600010000000109021900010100E0000904000001090000000705810301000C\n";
    GError* error = nullptr;

    if (! umockdev_testbed_add_from_string (testbed, record.c_str(), &error))
    {
        g_printerr ("umockdev: cannot add the hub %s: %s\n", hub.c_str(), error->message);
        g_clear_error (&error);
    }
}

long UmockdevUsbTree::add (const std::string& portPath, const std::vector<std::string>& records, bool announced,
                           const std::vector<std::string>& links)
{
    const std::lock_guard<std::mutex> guard (lock);

    // A new device can take the socket while the entry of the old one is still there. The old
    // entry goes first, with its event, because both would use the same sysfs path and links.
    if (const auto lingering = entries.find (portPath); lingering != entries.end())
    {
        removeEntry (portPath, lingering->second);
        entries.erase (lingering);
    }

    addHubsAbove (portPath);

    for (const auto& record : records)
    {
        GError* error = nullptr;

        if (! umockdev_testbed_add_from_string (testbed, record.c_str(), &error))
        {
            g_printerr ("umockdev: cannot add %s: %s\n", portPath.c_str(), error->message);
            g_clear_error (&error);
            // 0 means that there is no entry; the USB bridge then gives up the node.
            return 0;
        }
    }

    const auto id = nextId++;
    entries[portPath] = { id, announced, links };
    return id;
}

void UmockdevUsbTree::remove (long id)
{
    const std::lock_guard<std::mutex> guard (lock);

    // Searched by id and not by port path: if add() has already replaced the entry, the late
    // removal finds nothing and leaves the newcomer alone.
    for (auto entry = entries.begin(); entry != entries.end(); ++entry)
    {
        if (entry->second.id == id)
        {
            removeEntry (entry->first, entry->second);
            entries.erase (entry);
            return;
        }
    }
}

void UmockdevUsbTree::removeEntry (const std::string& portPath, const Entry& entry)
{
    const auto path = sysfsPathOf (portPath);

    // The event goes out while the sysfs entry still exists. Entries added without announcement
    // leave silently.
    if (entry.announced)
        umockdev_testbed_uevent (testbed, path.c_str(), "remove");

    umockdev_testbed_remove_device (testbed, path.c_str());

    // umockdev leaves the links of the bus and the classes behind; a device
    // arriving in the socket again needs the names.
    const auto name = nameOf (path);
    // For "1-5.2" these are the links of the device and of its interface, "1-5.2:1.0". The
    // caller's own links follow, written like these as paths inside the testbed.
    std::vector<std::string> links { "/sys/bus/usb/devices/" + name, "/sys/bus/usb/devices/" + name + ":1.0" };
    links.insert (links.end(), entry.links.begin(), entry.links.end());

    // The root directory in front keeps this within the testbed's files. A link that does not
    // exist makes unlink fail, which is ignored.
    for (const auto& link : links)
        ::unlink ((rootDirectory + link).c_str());
}

} // namespace HalvorinTest
