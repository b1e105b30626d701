/*
 * Mirrors a simulated USB bus into a umockdev testbed and answers the usbdevfs requests that
 * libusb then sends to the mirrored device nodes. A change on the bus wakes a follower thread,
 * which runs sync() to cut off, remove or add nodes; each node's ioctl handler leads to serve(),
 * and bulk transfers go on to submit(). A URB waits in a node's pending or completed list until
 * its client reaps it. Where locks nest, the order is testbedLock, then stateLock, then the bus's
 * lock. Nodes stay in the list until the bridge is destroyed, because signal handlers hold raw
 * pointers to them.
 */
#include "UmockdevUsbBridge.h"

#include <umockdev.h>

#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <dlfcn.h>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <fstream>

namespace HalvorinTest
{

using Halvorin::Simulation::SimulatedBus;
using Halvorin::Simulation::SimulatedDevice;

namespace
{
    // What usbdevfs reports of itself on a current kernel (no stream or
    // scatter-gather support asked for by libusb here).
    constexpr guint32 capabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION
                                   | USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

    // The top bit of an endpoint address gives the direction: 0x81 & 0x80 is non-zero, so it is
    // IN, while 0x01 is OUT. submit() relies on this and refuses other endpoints.
    constexpr unsigned char bulkOut = 0x01, bulkIn = 0x81;

    /** Device, configuration, interface and both endpoint descriptors, as
        sysfs shows them in "descriptors" (written with the device, so that
        libusb never reads the entry without them). */
    std::vector<guint8> descriptorsOf (int vendorId, int productId)
    {
        // Two-byte values go low byte first, so a vendor id of 0x1234 is stored as 0x34, 0x12. The
        // 32 in the configuration row is the total length of that row and those after it (9 + 9 +
        // 7 + 7) and must change if a descriptor is added or dropped.
        return { 18, 1, 0x00, 0x02, 0xFF, 0, 0, 64, (guint8) vendorId, (guint8) (vendorId >> 8),
                 (guint8) productId, (guint8) (productId >> 8), 0x00, 0x01, 0, 0, 0, 1,
                 9, 2, 32, 0, 1, 1, 0, 0x80, 50,
                 9, 4, 0, 0, 2, 0xFF, 0, 0, 0,
                 7, 5, bulkOut, 2, 64, 0, 0,
                 7, 5, bulkIn, 2, 64, 0, 0 };
    }

    // Formats one short value. The result is cut at 15 characters, and the arguments go through C
    // varargs, so their types must match the format: "%03d" with 7 gives "007".
    template <typename... Values>
    std::string printed (const char* format, Values... values)
    {
        char text[16];
        std::snprintf (text, sizeof text, format, values...);
        return text;
    }

    // Two upper-case digits per byte without separators, the form an "H:" line of a umockdev
    // record takes: { 18, 1 } becomes "1201".
    std::string hexOf (const std::vector<guint8>& bytes)
    {
        std::string text;

        for (auto byte : bytes)
            text += printed ("%02X", byte);

        return text;
    }

    /** How the host controller ends a transfer cut by a device that left,
        for the libusb code the fault asks the product to see. */
    int urbStatusForLeaving (int libusbCode)
    {
        // Codes without a case of their own are reported as -EPROTO.
        switch (libusbCode)
        {
            case -4:  return -ESHUTDOWN;  // LIBUSB_ERROR_NO_DEVICE
            case -9:  return -EPIPE;      // LIBUSB_ERROR_PIPE
            default:  return -EPROTO;     // LIBUSB_ERROR_IO
        }
    }

    // Names for the request log. The cases match those serve() handles, so a request logged as
    // "other" is one that was answered with ENOTTY, or with ENODEV if the device had left.
    const char* nameOf (gulong request)
    {
        switch (request)
        {
            case USBDEVFS_GET_CAPABILITIES: return "GET_CAPABILITIES";
            case USBDEVFS_CLAIMINTERFACE:   return "CLAIMINTERFACE";
            case USBDEVFS_RELEASEINTERFACE: return "RELEASEINTERFACE";
            case USBDEVFS_SETCONFIGURATION: return "SETCONFIGURATION";
            case USBDEVFS_SUBMITURB:        return "SUBMITURB";
            case USBDEVFS_DISCARDURB:       return "DISCARDURB";
            case USBDEVFS_REAPURB:          return "REAPURB";
            case USBDEVFS_REAPURBNDELAY:    return "REAPURBNDELAY";
            default:                        return "other";
        }
    }

    // Follows the ioctl convention: a result of -1 goes with an errno value, success is 0 with no
    // error.
    void complete (UMockdevIoctlClient* client, long result, int error = 0)
    {
        umockdev_ioctl_client_complete (client, result, error);
    }
}

bool UmockdevUsbBridge::isAvailable()
{
    // umockdev_in_mock_environment() looks at LD_PRELOAD only; the library
    // may as well be linked in. Look for one of its own symbols.
    return umockdev_in_mock_environment() || dlsym (RTLD_DEFAULT, "ioctl_tree_new_from_text") != nullptr;
}

UmockdevUsbBridge::UmockdevUsbBridge (UMockdevTestbed* sharedTestbed) : bus (SimulatedBus::get())
{
    // A shared testbed gets a reference of its own, so the destructor can drop one reference in
    // either case.
    testbed = sharedTestbed != nullptr ? static_cast<UMockdevTestbed*> (g_object_ref (sharedTestbed)) : umockdev_testbed_new();
    // The returned string belongs to the caller, so it is copied and then freed.
    auto* root = umockdev_testbed_get_root_dir (testbed);
    rootDirectory = root;
    g_free (root);
    tree = UmockdevUsbTree::forTestbed (testbed);

    // The listener only raises a flag, so whoever changes the bus does not run testbed work or
    // wait for testbedLock. Setting the flag under followLock means the follower cannot miss it
    // between testing its condition and going to sleep.
    listenerId = bus.addPresenceListener ([this]
    {
        const std::lock_guard<std::mutex> guard (followLock);
        busChanged = true;
        followWake.notify_all();
    });

    // Started once the testbed, the root directory and the tree are set, since sync() uses them
    // all.
    follower = std::thread ([this] { followTheBus(); });
    // Picks up devices that were on the bus before the listener was added. The follower may be
    // syncing at the same moment; testbedLock makes the two take turns.
    sync();
}

// The order matters: first no new wake-ups, then the follower is stopped and joined, and only then
// are the nodes it works on taken apart.
UmockdevUsbBridge::~UmockdevUsbBridge()
{
    bus.removePresenceListener (listenerId);

    {
        const std::lock_guard<std::mutex> guard (followLock);
        stopFollowing = true;
        followWake.notify_all();
    }

    follower.join();

    for (auto& node : nodes)
    {
        // Each listed URB holds the reference taken in submit(); those never reaped are released
        // here.
        for (auto& urb : node->pending)    g_object_unref (urb.data);
        for (auto& urb : node->completed)  g_object_unref (urb.data);
        g_object_unref (node->handler);
    }

    g_object_unref (testbed);
}

// Sleeps until the bus changes or the bridge ends. Several changes before a wake-up are served by
// a single sync().
void UmockdevUsbBridge::followTheBus()
{
    std::unique_lock<std::mutex> guard (followLock);

    while (! stopFollowing)
    {
        followWake.wait (guard, [this] { return busChanged || stopFollowing; });

        // The flag is cleared before syncing, so a change that arrives during sync() sets it again
        // and leads to another pass.
        if (std::exchange (busChanged, false) && ! stopFollowing)
        {
            // sync() runs without followLock, otherwise the bus's listener would block until the
            // testbed work was done.
            guard.unlock();
            sync();
            guard.lock();
        }
    }
}

// Returns a copy, since requests may still be added while the caller reads it.
std::vector<std::string> UmockdevUsbBridge::requestLog()
{
    const std::lock_guard<std::mutex> guard (stateLock);
    return requests;
}

//==============================================================================
void UmockdevUsbBridge::sync()
{
    // Held for the whole pass, so two passes cannot both find a device unknown and add it twice.
    const std::lock_guard<std::mutex> guard (testbedLock);
    const auto present = bus.devicesOnUsb();
    const auto listed = bus.devicesListedOnUsb();
    const auto contains = [] (const auto& entries, const Node& node)
    {
        // The device pointer alone does not identify an arrival; the session must match too. A
        // device plugged in again under a new session therefore matches no old node and gets a new
        // one with a new device number.
        return std::any_of (entries.begin(), entries.end(), [&] (const auto& p)
                            { return p.device == node.device && p.session == node.session; });
    };

    // Collected under stateLock but removed after it is released, so requests can still be served
    // while the tree is changed.
    std::vector<Node*> leaving;

    {
        const std::lock_guard<std::mutex> stateGuard (stateLock);

        for (auto& node : nodes)
        {
            // Leaving happens in two steps. A device missing from `present` has its transfers
            // ended at once, while its sysfs entry stays until the device is missing from `listed`
            // as well.
            if (! contains (present, *node))
                disconnect (*node);

            if (! node->removed && ! contains (listed, *node))
                leaving.push_back (node.get());
        }
    }

    // sysfs shows the configuration the device has now (a test may set it
    // after plugging the device in).
    for (const auto& p : present)
    {
        const std::lock_guard<std::mutex> stateGuard (stateLock);

        for (auto& node : nodes)
            if (! node->removed && node->device == p.device && node->session == p.session)
                writeConfigurationAttribute (*node);
    }

    // The entry and node go, and udev tells libusb, a moment after the
    // device has gone (see SimulatedBus::hotplugLagMs).
    for (auto* node : leaving)
    {
        // Set without stateLock: the flag is read and written only in sync(), where testbedLock
        // guards it.
        node->removed = true;
        tree->remove (node->entryId);
    }

    for (const auto& p : present)
    {
        bool known = false;
        {
            const std::lock_guard<std::mutex> stateGuard (stateLock);
            // (A removed node may name a device the bus has since freed and
            // allocated anew at the same address.)
            known = std::any_of (nodes.begin(), nodes.end(), [&] (const auto& node)
                                 { return ! node->removed && node->device == p.device && node->session == p.session; });
        }

        if (! known)
            addNode (*p.device, p.session);
    }
}

// Builds the sysfs record, attaches the ioctl handler, stores the node and announces it, in that
// order. Runs from sync() with testbedLock held, which also guards nextDeviceNumber.
void UmockdevUsbBridge::addNode (SimulatedDevice& device, int session)
{
    auto node = std::make_unique<Node>();
    node->bridge = this;
    node->device = &device;
    node->session = session;
    node->deviceNumber = nextDeviceNumber++;

    int vendorId = 0, productId = 0, configuration = 0;
    {
        // The device's fields are copied under the bus's lock, so the record below is built from
        // one consistent state.
        const std::lock_guard<std::mutex> guard (bus.getLock());
        vendorId = device.vendorId;
        productId = device.productId;
        configuration = device.activeConfiguration;
        node->portPath = device.usbPortPath.toStdString();
    }

    const auto number = std::to_string (node->deviceNumber);
    const auto padded = printed ("%03d", node->deviceNumber);
    const auto busNumber = UmockdevUsbTree::busOf (node->portPath);
    const auto busPadded = printed ("%03d", busNumber);
    node->sysPath = UmockdevUsbTree::sysfsPathOf (node->portPath);
    node->devicePath = "/dev/bus/usb/" + busPadded + "/" + padded;
    node->configurationAttribute = rootDirectory + node->sysPath + "/bConfigurationValue";

    // The "P:" path leaves out the leading "/sys" (4 characters). Device number 2 gives "002" in
    // names, "2" in devnum and minor number 1 in dev. Configuration 0 gives an empty attribute,
    // meaning unconfigured.
    const auto record = "P: " + node->sysPath.substr (4) + "\n"
                        "N: bus/usb/" + busPadded + "/" + padded + "\n"
                        "E: DEVNAME=" + node->devicePath + "\n"
                        "E: DEVTYPE=usb_device\n"
                        "E: SUBSYSTEM=usb\n"
                        "E: BUSNUM=" + busPadded + "\n"
                        "E: DEVNUM=" + padded + "\n"
                        "A: idVendor=" + printed ("%04x", vendorId & 0xFFFF) + "\n"
                        "A: idProduct=" + printed ("%04x", productId & 0xFFFF) + "\n"
                        "A: busnum=" + std::to_string (busNumber) + "\n"
                        "A: devnum=" + number + "\n"
                        "A: speed=12\n"
                        "A: bConfigurationValue=" + (configuration != 0 ? std::to_string (configuration) : std::string()) + "\n"
                        "A: dev=189:" + std::to_string (node->deviceNumber - 1) + "\n"
                        "H: descriptors=" + hexOf (descriptorsOf (vendorId, productId)) + "\n";

    node->entryId = tree->add (node->portPath, { record }, true);

    // The node is dropped without being stored, so the next sync() still finds the device unknown
    // and tries again under a new number.
    if (node->entryId == 0)
        return;

    GError* error = nullptr;
    node->handler = umockdev_ioctl_base_new();
    // The handlers get the Node's raw address. It stays valid when the unique_ptr moves into the
    // list and when the list grows.
    g_signal_connect (node->handler, "handle-ioctl", G_CALLBACK (handleIoctl), node.get());
    g_signal_connect (node->handler, "client-vanished", G_CALLBACK (clientVanished), node.get());

    if (! umockdev_testbed_attach_ioctl (testbed, node->devicePath.c_str(), node->handler, &error))
    {
        g_printerr ("umockdev: cannot serve %s: %s\n", node->devicePath.c_str(), error->message);
        g_clear_error (&error);
    }

    // The kernel announces the arrival; libusb's hotplug thread learns of it so.
    const auto sysPath = node->sysPath;
    {
        const std::lock_guard<std::mutex> guard (stateLock);
        nodes.push_back (std::move (node));
    }

    // Sent last, because a listener may open the device node as soon as it hears of it; by then
    // the handler is attached and the node is stored.
    umockdev_testbed_uevent (testbed, sysPath.c_str(), "add");
}

// Moves pending transfers to the completed list with -ESHUTDOWN and the bytes they had moved. They
// go behind URBs already completed, so these are reaped first. Their references move along with
// them, and a second call does nothing.
void UmockdevUsbBridge::disconnect (Node& node)
{
    // The kernel gives back every transfer in flight, then refuses the open
    // files everything but reaping.
    if (node.gone)
        return;

    node.gone = true;

    for (auto& urb : node.pending)
    {
        auto* raw = reinterpret_cast<usbdevfs_urb*> (urb.data->data);
        raw->status = -ESHUTDOWN;
        raw->actual_length = urb.moved;
        node.completed.push_back (urb);
    }

    node.pending.clear();
}

// Both callers hold stateLock, which keeps two writes to the file apart. The bus's lock is taken
// here, so a caller must not hold it already.
void UmockdevUsbBridge::writeConfigurationAttribute (Node& node)
{
    int configuration = 0;
    {
        const std::lock_guard<std::mutex> guard (bus.getLock());

        // Checked before the pointer is used, since the device may have left and been freed.
        if (! bus.isOnUsb (node.device, node.session))
            return;

        configuration = node.device->activeConfiguration;
    }

    // An unconfigured device's file is empty, as the kernel shows it.
    std::ofstream file (node.configurationAttribute, std::ios::trunc);

    if (configuration > 0)
        file << configuration << "\n";
}

//==============================================================================
int UmockdevUsbBridge::handleIoctl (UMockdevIoctlBase*, UMockdevIoctlClient* client, void* nodePointer)
{
    auto& node = *static_cast<Node*> (nodePointer);
    node.bridge->serve (node, client);
    // TRUE tells umockdev that the request was handled; the answer itself is given through
    // complete().
    return TRUE;
}

void UmockdevUsbBridge::clientVanished (UMockdevIoctlBase*, UMockdevIoctlClient* client, void* nodePointer)
{
    // Closing the file releases its claim and kills its transfers.
    auto& node = *static_cast<Node*> (nodePointer);
    const std::lock_guard<std::mutex> guard (node.bridge->stateLock);

    if (node.claimHolder == client)
        node.claimHolder = nullptr;

    // Releases the reference as a side effect of matching. This works because std::remove_if
    // applies the predicate exactly once to each element.
    const auto isTheClients = [client] (const Urb& urb)
    {
        if (urb.client != client)
            return false;

        g_object_unref (urb.data);
        return true;
    };

    node.pending.erase (std::remove_if (node.pending.begin(), node.pending.end(), isTheClients), node.pending.end());
    node.completed.erase (std::remove_if (node.completed.begin(), node.completed.end(), isTheClients), node.completed.end());
}

// Answers one request. stateLock is held throughout, except while submitting and while an empty
// reap waits.
void UmockdevUsbBridge::serve (Node& node, UMockdevIoctlClient* client)
{
    const auto request = umockdev_ioctl_client_get_request (client);
    auto* argument = umockdev_ioctl_client_get_arg (client);
    GError* error = nullptr;
    std::unique_lock<std::mutex> guard (stateLock);
    // Logged before any check, so refused requests appear in the log too.
    requests.push_back (nameOf (request));

    // Reaping still works after the device left; nothing else does.
    if (node.gone && request != USBDEVFS_REAPURB && request != USBDEVFS_REAPURBNDELAY)
        return complete (client, -1, ENODEV);

    switch (request)
    {
        case USBDEVFS_GET_CAPABILITIES:
        {
            auto* value = umockdev_ioctl_data_resolve (argument, 0, sizeof (guint32), &error);
            *reinterpret_cast<guint32*> (value->data) = capabilities;
            return complete (client, 0);
        }

        case USBDEVFS_CLAIMINTERFACE:
        {
            auto* value = umockdev_ioctl_data_resolve (argument, 0, sizeof (unsigned int), &error);
            const auto interfaceNumber = *reinterpret_cast<unsigned int*> (value->data);
            const std::lock_guard<std::mutex> busGuard (bus.getLock());

            // Needed although node.gone was checked above: the device can leave the bus before
            // sync() marks the node.
            if (! bus.isOnUsb (node.device, node.session))
                return complete (client, -1, ENODEV);

            if (interfaceNumber != 0 || node.device->activeConfiguration == 0)
                return complete (client, -1, ENOENT);

            // Only another client's claim is refused; claiming again from the same client
            // succeeds.
            if (node.claimHolder != nullptr && node.claimHolder != client)
                return complete (client, -1, EBUSY);

            node.claimHolder = client;
            return complete (client, 0);
        }

        case USBDEVFS_RELEASEINTERFACE:
        {
            auto* value = umockdev_ioctl_data_resolve (argument, 0, sizeof (unsigned int), &error);

            if (*reinterpret_cast<unsigned int*> (value->data) != 0 || node.claimHolder != client)
                return complete (client, -1, EINVAL);

            node.claimHolder = nullptr;
            return complete (client, 0);
        }

        case USBDEVFS_SETCONFIGURATION:
        {
            auto* value = umockdev_ioctl_data_resolve (argument, 0, sizeof (int), &error);
            const auto configuration = *reinterpret_cast<int*> (value->data);

            // Linux refuses while any interface is claimed, even by the caller.
            if (node.claimHolder != nullptr)
                return complete (client, -1, EBUSY);

            if (configuration != 1 && configuration != 0 && configuration != -1)
                return complete (client, -1, EINVAL);

            {
                // The bus's lock ends with this block, because writeConfigurationAttribute() takes
                // the same non-recursive mutex and would deadlock.
                const std::lock_guard<std::mutex> busGuard (bus.getLock());

                if (! bus.isOnUsb (node.device, node.session))
                    return complete (client, -1, ENODEV);

                // Both 0 and -1 leave the device unconfigured.
                node.device->configure (configuration < 0 ? 0 : configuration);
            }

            writeConfigurationAttribute (node);
            return complete (client, 0);
        }

        case USBDEVFS_SUBMITURB:
        {
            auto* urbData = umockdev_ioctl_data_resolve (argument, 0, sizeof (usbdevfs_urb), &error);
            // submit() takes stateLock itself, so holding it here would deadlock.
            guard.unlock();
            submit (node, client, urbData);
            return;
        }

        case USBDEVFS_DISCARDURB:
        {
            // The argument is the client's own URB address, compared as a number with the address
            // kept for each pending URB. A URB that has already completed is not found and gives
            // EINVAL.
            const auto address = *reinterpret_cast<gulong*> (argument->data);
            const auto found = std::find_if (node.pending.begin(), node.pending.end(), [&] (const Urb& urb)
                                             { return urb.client == client && urb.data->client_addr == address; });

            if (found == node.pending.end())
                return complete (client, -1, EINVAL);

            auto* raw = reinterpret_cast<usbdevfs_urb*> (found->data->data);
            // A discarded URB is not dropped. It completes with -ENOENT and its partial byte
            // count, and the client must still reap it.
            raw->status = -ENOENT;
            raw->actual_length = found->moved;
            node.completed.push_back (*found);
            node.pending.erase (found);
            return complete (client, 0);
        }

        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
        {
            // Takes the client's oldest completed URB; other clients' URBs stay in place.
            const auto found = std::find_if (node.completed.begin(), node.completed.end(),
                                             [client] (const Urb& urb) { return urb.client == client; });

            if (found == node.completed.end())
            {
                // Read before unlocking, as another thread may change it. ENODEV is returned only
                // when this client has nothing left to reap, so transfers ended by the disconnect
                // are still delivered first.
                const bool gone = node.gone;
                guard.unlock();

                // The real call blocks in poll() instead; umockdev's node is
                // always ready, so libusb asks again at once. Slow it down.
                if (! gone)
                    g_usleep (500);

                return complete (client, -1, gone ? ENODEV : EAGAIN);
            }

            auto* pointer = umockdev_ioctl_data_resolve (argument, 0, sizeof (void*), &error);
            // Gives the client back the address of its own URB, then ends the reference taken in
            // submit().
            umockdev_ioctl_data_set_ptr (pointer, 0, found->data);
            g_object_unref (found->data);
            node.completed.erase (found);
            return complete (client, 0);
        }

        default:
            return complete (client, -1, ENOTTY);
    }
}

// Runs a bulk transfer at once, then files the URB as completed or pending. stateLock is taken
// before and after the transfer but not during it, so reaping and sync() need not wait for the
// wire.
void UmockdevUsbBridge::submit (Node& node, UMockdevIoctlClient* client, UMockdevIoctlData* urbData)
{
    auto* urb = reinterpret_cast<usbdevfs_urb*> (urbData->data);
    GError* error = nullptr;

    if (urb->type != USBDEVFS_URB_TYPE_BULK || (urb->endpoint != bulkOut && urb->endpoint != bulkIn))
        return complete (client, -1, ENOENT);

    {
        const std::lock_guard<std::mutex> guard (stateLock);
        const std::lock_guard<std::mutex> busGuard (bus.getLock());

        if (! bus.isOnUsb (node.device, node.session))
            return complete (client, -1, ENODEV);

        if (node.device->activeConfiguration == 0)
            return complete (client, -1, ENOENT);

        // usbfs claims the interface for a file that did not.
        if (node.claimHolder != nullptr && node.claimHolder != client)
            return complete (client, -1, EBUSY);

        node.claimHolder = client;
    }

    // A zero-length buffer cannot be resolved (and carries nothing).
    guint8* buffer = nullptr;

    if (urb->buffer_length > 0)
        buffer = umockdev_ioctl_data_resolve (urbData, offsetof (usbdevfs_urb, buffer), (gsize) urb->buffer_length, &error)->data;

    const bool in = (urb->endpoint & 0x80) != 0;
    const auto outcome = bus.transferOnWire (*node.device, node.session, in, buffer, urb->buffer_length);

    bus.carryOnWire (*node.device, urb->buffer_length);

    const std::lock_guard<std::mutex> guard (stateLock);
    // The extra reference keeps the URB's data alive after this request ends, until it is reaped,
    // its client vanishes or the bridge is destroyed.
    Urb entry { static_cast<UMockdevIoctlData*> (g_object_ref (urbData)), client, 0 };
    using Status = SimulatedDevice::WireOutcome::Status;

    if (! outcome.has_value())
    {
        // No outcome is treated as a device that is no longer there: this URB completes with
        // nothing moved, and the node's pending ones follow.
        urb->status = -ESHUTDOWN;
        urb->actual_length = 0;
        node.completed.push_back (entry);
        disconnect (node);
    }
    else if (outcome->status == Status::nak)
    {
        // The device stopped answering, so the URB stays pending with its count. If 64 of 128
        // bytes had moved, a later discard reports -ENOENT with an actual length of 64.
        entry.moved = outcome->moved;
        node.pending.push_back (entry);
    }
    else
    {
        // Any status other than completed or babble takes its result from the error code: -9, for
        // example, becomes -EPIPE.
        urb->status = outcome->status == Status::completed ? 0
                    : outcome->status == Status::babble    ? -EOVERFLOW
                                                           : urbStatusForLeaving (outcome->errorCode);
        urb->actual_length = outcome->moved;
        node.completed.push_back (entry);

        // Runs after this URB was filed, so it keeps its own status and comes ahead of the pending
        // ones that disconnect() ends.
        if (outcome->status == Status::leftBus)
            disconnect (node);
    }

    // Success here means only that the URB was accepted; how the transfer ended is in the URB's
    // status, seen when it is reaped.
    complete (client, 0);
}

} // namespace HalvorinTest
