// Linked instead of the real libusb-1.0 by the tests and the demo; compiled
// against the real <libusb.h> so that signatures and codes are libusb's own.

#include "SimulatedLibusb.h"
#include "LibusbErrorTexts.h"

#include <libusb.h>

#include <algorithm>
#include <cstring>
#include <thread>

// The simulated library's handles. libusb declares these types opaque.
struct libusb_device
{
    // Not owned. Device and session together name one stay on the bus, so an entry from before a
    // replug does not match the device's later session.
    Halvorin::Simulation::SimulatedDevice* device;
    int session;
    // One for the list or the news item that made the entry, and one more for each open handle. In
    // freeDeviceList and close, whoever takes it to 0 deletes the entry.
    int references;
    std::vector<uint8_t> location;  // bus, then the ports, as found when listed
    int vendorId;                   // the descriptor, which libusb reads once
    int productId;
};

// An open handle keeps a reference on its device entry, so the entry stays valid after the list it
// came from has been freed.
struct libusb_device_handle
{
    libusb_device* device;
    // This handle's own view of its claim. It can stay true after the device has left; claimHolder
    // decides whether the claim still counts.
    bool claimed;
};

namespace Halvorin::Simulation
{

// Created on first use, which also hooks the library up to the bus. All the C functions below
// except libusb_strerror go through this one object.
SimulatedLibusb& SimulatedLibusb::get()
{
    static SimulatedLibusb library;
    return library;
}

// One arrival or departure, waiting in pendingNews until handleEvents or bulkTransfer delivers it.
// There is no destructor, so code that drops an item must delete its device itself.
struct SimulatedLibusb::HotplugNews
{
    libusb_hotplug_event event;
    libusb_device* device;  // the library's own reference, dropped after the callbacks
};

// Held by shared pointer, so that a callback deregistered during a delivery stays alive in the
// copy that deliver is walking through.
struct SimulatedLibusb::HotplugCallback
{
    // The event must be in the registered mask, and each id must be equal or a wildcard. A
    // callback for arrivals only (mask 1) does not match a departure (2).
    bool matches (const HotplugNews& news) const
    {
        const auto fits = [] (int wanted, int value) { return wanted == LIBUSB_HOTPLUG_MATCH_ANY || wanted == value; };

        // Every simulated device is of the vendor's own class, as the bootloader is.
        return (events & news.event) != 0 && fits (vendorId, news.device->vendorId)
            && fits (productId, news.device->productId) && fits (deviceClass, LIBUSB_CLASS_VENDOR_SPEC);
    }

    int handle;
    int events;
    int vendorId;
    int productId;
    int deviceClass;
    libusb_hotplug_callback_fn function;
    void* userData;
};

// Both listeners capture this object. The presence listener's token is kept because the destructor
// needs it to unhook.
SimulatedLibusb::SimulatedLibusb() : bus (SimulatedBus::get())
{
    bus.addResetListener ([this] { reset(); });
    presenceListener = bus.addPresenceListener ([this] { noteBusChange(); });
}

// Unhooked first, so that no bus change can queue fresh news after the state has been dropped.
SimulatedLibusb::~SimulatedLibusb()
{
    bus.removePresenceListener (presenceListener);
    forgetHotplugState();
}

// Puts faults, counters, claims and news back to their start. Context references and registered
// callbacks stay, since the program under test may still hold them. The two locks are taken one
// after the other, not nested.
void SimulatedLibusb::reset()
{
    {
        std::lock_guard<std::mutex> guard (lock);
        faults.clear();
        counters = {};
        interfaceClaims.clear();
    }

    // The devices of the news are gone with the bus's.
    std::lock_guard<std::mutex> guard (hotplugLock);
    hotplugSupported = true;

    for (auto& news : pendingNews)
        delete news.device;

    pendingNews.clear();
    // With this list empty, the next bus change noted reports every device then listed as an
    // arrival.
    listedInNews.clear();
}

// Affects later registrations and capability queries; callbacks already registered stay and are
// still called.
void SimulatedLibusb::setHotplugSupported (bool supported)
{
    std::lock_guard<std::mutex> guard (hotplugLock);
    hotplugSupported = supported;
}

// Replaces a fault still pending for the same call. With times = 2 the next two calls that get as
// far as the fault check fail, and the third goes through.
void SimulatedLibusb::failNext (Call call, int errorCode, int times)
{
    std::lock_guard<std::mutex> guard (lock);
    faults[call] = { errorCode, times };
}

SimulatedLibusb::Counters SimulatedLibusb::getCounters()
{
    std::lock_guard<std::mutex> guard (lock);
    return counters;
}

// The caller must hold the lock. The stored pair is the error code and the number of failures
// left; 0 means no fault, so a fault set with code 0 has no effect on the caller.
int SimulatedLibusb::takeFault (Call call)
{
    auto found = faults.find (call);

    if (found == faults.end() || found->second.second <= 0)
        return 0;

    --found->second.second;
    return found->second.first;
}

// Stricter than isListed: the device must be on the wire in the same session. Claims, transfers
// and configuration changes need this, while open and getConfiguration make do with the listing,
// which lasts a little longer when a device leaves.
bool SimulatedLibusb::isPresent (const libusb_device* device)
{
    std::lock_guard<std::mutex> guard (bus.getLock());
    return bus.isOnUsb (device->device, device->session);
}

bool SimulatedLibusb::isListed (const libusb_device* device)
{
    std::lock_guard<std::mutex> guard (bus.getLock());
    return bus.isListedOnUsb (device->device, device->session);
}

//==============================================================================
int SimulatedLibusb::init()
{
    std::lock_guard<std::mutex> guard (lock);

    // A forced failure comes before the count and the reference, so a failed init needs no
    // matching exit.
    if (const auto fault = takeFault (Call::init))
        return fault;

    ++counters.initCalls;
    // Locks nest in one order throughout this class: the general lock, then the hotplug lock, then
    // the bus's own. Taking them the other way round could deadlock.
    std::lock_guard<std::mutex> hotplugGuard (hotplugLock);

    // From here on the library keeps news of every change, whether or not a
    // callback is registered yet: a callback registered later hears of what
    // happened before, once somebody handles events.
    if (contextReferences++ == 0)
        listedInNews = bus.devicesListedOnUsb();

    return LIBUSB_SUCCESS;
}

void SimulatedLibusb::exit()
{
    {
        std::lock_guard<std::mutex> guard (lock);
        ++counters.exitCalls;
    }

    // Carried out of the block because forgetHotplugState takes the hotplug lock itself, and a
    // std::mutex cannot be locked twice by one thread.
    bool lastReference = false;
    {
        std::lock_guard<std::mutex> guard (hotplugLock);
        // The test for > 0 keeps a surplus exit from driving the count negative, which would spoil
        // the "first reference" test in init.
        lastReference = contextReferences > 0 && --contextReferences == 0;
    }

    // The context goes, and its hotplug callbacks with it.
    if (lastReference)
        forgetHotplugState();
}

// Runs when the last context reference goes and when the library is destroyed. The caller must not
// hold the hotplug lock.
void SimulatedLibusb::forgetHotplugState()
{
    std::lock_guard<std::mutex> guard (hotplugLock);
    hotplugCallbacks.clear();

    for (auto& news : pendingNews)
        delete news.device;

    pendingNews.clear();
    listedInNews.clear();
    // The flag lasts until a handler sees it, so a handler that only starts waiting after this
    // point returns at once too.
    handlersToWake = true;
    hotplugWake.notify_all();
}

// Takes the bus's lock to read the path, so the caller must not hold it.
std::vector<uint8_t> SimulatedLibusb::locationOf (const SimulatedDevice& device)
{
    // The kernel's name of the device ("1-2.3"): bus, '-', ports joined by '.'.
    std::lock_guard<std::mutex> guard (bus.getLock());
    std::vector<uint8_t> location;

    // "1-2.3" becomes "1.2.3" and then the bytes 1, 2, 3. An empty path gives an empty location.
    for (const auto& number : juce::StringArray::fromTokens (device.usbPortPath.replaceCharacter ('-', '.'), ".", {}))
        location.push_back ((uint8_t) number.getIntValue());

    return location;
}

// Answers from the location recorded with the entry, so it also works once the device has left; an
// empty location reads as bus 0.
int SimulatedLibusb::getBusNumber (libusb_device* device)
{
    return device->location.empty() ? 0 : device->location.front();
}

int SimulatedLibusb::getPortNumbers (libusb_device* device, uint8_t* portNumbers, int length)
{
    // As libusb: the ports from the root hub on, or OVERFLOW when they do not fit.
    if (length <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;

    // The first byte is the bus and does not count. Location 1, 2, 3 has two ports, so a length of
    // 1 overflows and a length of 2 receives 2 and 3.
    const auto ports = device->location.size() > 1 ? (int) device->location.size() - 1 : 0;

    if (ports > length)
        return LIBUSB_ERROR_OVERFLOW;

    std::copy (device->location.begin() + (ports > 0 ? 1 : 0), device->location.end(), portNumbers);
    return ports;
}

// The caller owns the result, whose count starts at 1. The ids are copied so that the descriptor
// can still be read after the device has left.
libusb_device* SimulatedLibusb::makeDeviceEntry (const SimulatedBus::UsbPresence& presence)
{
    // Worked out before the bus's lock is taken, because locationOf locks it as well.
    auto location = locationOf (*presence.device);
    std::lock_guard<std::mutex> busGuard (bus.getLock());
    return new libusb_device { presence.device, presence.session, 1, std::move (location),
                               presence.device->vendorId, presence.device->productId };
}

juce::int64 SimulatedLibusb::getDeviceList (libusb_device*** list)
{
    std::lock_guard<std::mutex> guard (lock);

    // Counted before the fault check, unlike init, so forced failures show up in this counter too.
    ++counters.deviceListCalls;

    if (const auto fault = takeFault (Call::getDeviceList))
        return fault;

    // Each call builds new entries, so the same device has a different pointer in every list;
    // callers have to recognise it by location or ids.
    const auto present = bus.devicesListedOnUsb();

    // NULL-terminated, as libusb's own list.
    *list = new libusb_device*[present.size() + 1];

    for (size_t i = 0; i < present.size(); ++i)
    {
        (*list)[i] = makeDeviceEntry (present[i]);
        // Counts references from lists and open handles. Entries made for hotplug news are left
        // out, so a caller that frees everything sees this return to 0.
        ++counters.liveDeviceReferences;
    }

    (*list)[present.size()] = nullptr;
    return (juce::int64) present.size();
}

void SimulatedLibusb::freeDeviceList (libusb_device** list, int unrefDevices)
{
    if (list == nullptr)
        return;

    std::lock_guard<std::mutex> guard (lock);

    // Without this flag only the array goes, and the references stay counted as live.
    if (unrefDevices != 0)
    {
        for (auto** entry = list; *entry != nullptr; ++entry)
        {
            --counters.liveDeviceReferences;

            // An entry opened from this list goes from 2 to 1 here and is deleted later by close.
            if (--(*entry)->references == 0)
                delete *entry;
        }
    }

    delete[] list;
}

int SimulatedLibusb::getDeviceDescriptor (libusb_device* device, void* descriptorMemory)
{
    std::lock_guard<std::mutex> guard (lock);

    if (const auto fault = takeFault (Call::getDeviceDescriptor))
        return fault;

    // libusb keeps the descriptor of a device that has left, so this works for
    // a stale entry too.
    auto* descriptor = static_cast<libusb_device_descriptor*> (descriptorMemory);
    // Fields not set below, such as the device release and the string indexes, read as 0.
    std::memset (descriptor, 0, sizeof (*descriptor));
    descriptor->bLength = LIBUSB_DT_DEVICE_SIZE;
    descriptor->bDescriptorType = LIBUSB_DT_DEVICE;
    descriptor->bcdUSB = 0x0200;
    // HotplugCallback::matches compares against this same class, so the two must change together.
    descriptor->bDeviceClass = LIBUSB_CLASS_VENDOR_SPEC;
    descriptor->bMaxPacketSize0 = 64;
    descriptor->idVendor = (uint16_t) device->vendorId;
    descriptor->idProduct = (uint16_t) device->productId;
    descriptor->bNumConfigurations = 1;
    return LIBUSB_SUCCESS;
}

int SimulatedLibusb::open (libusb_device* device, libusb_device_handle** handle)
{
    std::lock_guard<std::mutex> guard (lock);

    // A device that has just left still has its device node.
    if (! isListed (device))
        return LIBUSB_ERROR_NO_DEVICE;

    // Checked after the listing, so trying to open a device that is gone does not use up a fault
    // meant for a later open.
    if (const auto fault = takeFault (Call::open))
        return fault;

    // The handle's own reference, given back in close. It is taken only once nothing can fail any
    // more, so an error leaves nothing to undo.
    ++device->references;
    ++counters.liveDeviceReferences;
    ++counters.openHandles;
    *handle = new libusb_device_handle { device, false };
    return LIBUSB_SUCCESS;
}

void SimulatedLibusb::close (libusb_device_handle* handle)
{
    if (handle == nullptr)
        return;

    std::lock_guard<std::mutex> guard (lock);
    // Has to come first: it reads the device entry through the handle, and it removes the handle
    // from the claims before the pointer dies.
    releaseClaim (handle);
    --counters.openHandles;
    --counters.liveDeviceReferences;

    if (--handle->device->references == 0)
        delete handle->device;

    delete handle;
}

int SimulatedLibusb::getConfiguration (libusb_device_handle* handle, int* configuration)
{
    std::lock_guard<std::mutex> guard (lock);

    // Read from sysfs, which keeps the entry until the removal is through.
    if (! isListed (handle->device))
        return LIBUSB_ERROR_NO_DEVICE;

    if (const auto fault = takeFault (Call::getConfiguration))
        return fault;

    // isListed has released the bus's lock by now, so it can be taken again for the read.
    std::lock_guard<std::mutex> busGuard (bus.getLock());
    *configuration = handle->device->device->activeConfiguration;
    return LIBUSB_SUCCESS;
}

// Checks in a fixed order: device present, forced fault, claims, then the value. The counter
// counts only calls that pass them all.
int SimulatedLibusb::setConfiguration (libusb_device_handle* handle, int configuration)
{
    std::lock_guard<std::mutex> guard (lock);

    if (! isPresent (handle->device))
        return LIBUSB_ERROR_NO_DEVICE;

    if (const auto fault = takeFault (Call::setConfiguration))
        return fault;

    // No configuration change while any interface of the device is claimed,
    // through this handle or another.
    auto* device = handle->device->device;

    if (claimHolder (*device) != nullptr)
        return LIBUSB_ERROR_BUSY;

    // The device has one configuration, number 1. Both 0 and -1 stand for unconfigured, and -1 is
    // turned into 0 below before it reaches the device.
    if (configuration != 1 && configuration != 0 && configuration != -1)
        return LIBUSB_ERROR_NOT_FOUND;

    ++counters.setConfigurationCalls;
    std::lock_guard<std::mutex> busGuard (bus.getLock());
    device->configure (configuration < 0 ? 0 : configuration);
    return LIBUSB_SUCCESS;
}

// Succeeds again for the handle that already holds the claim, without counting it twice; another
// handle gets BUSY as long as the holder's claim is current.
int SimulatedLibusb::claimInterface (libusb_device_handle* handle, int interfaceNumber)
{
    std::lock_guard<std::mutex> guard (lock);

    if (! isPresent (handle->device))
        return LIBUSB_ERROR_NO_DEVICE;

    if (const auto fault = takeFault (Call::claimInterface))
        return fault;

    auto* device = handle->device->device;

    {
        // Kept in its own block because claimHolder, called next, takes the bus's lock itself.
        std::lock_guard<std::mutex> busGuard (bus.getLock());

        // Interface 0 is the only one, and an unconfigured device has none, so a configuration has
        // to be set before claiming.
        if (interfaceNumber != 0 || device->activeConfiguration == 0)
            return LIBUSB_ERROR_NOT_FOUND;
    }

    if (auto* holder = claimHolder (*device); holder != nullptr && holder != handle)
        return LIBUSB_ERROR_BUSY;

    if (! handle->claimed)
    {
        handle->claimed = true;
        // May overwrite a claim from an earlier session, which claimHolder no longer reports. The
        // old handle's release then leaves this new entry alone.
        interfaceClaims[device] = handle;
        ++counters.claimedInterfaces;
    }

    return LIBUSB_SUCCESS;
}

// The caller holds the general lock but not the bus's. The pointer in the map stays valid because
// close removes a handle's claim before deleting the handle.
libusb_device_handle* SimulatedLibusb::claimHolder (const SimulatedDevice& device)
{
    const auto claim = interfaceClaims.find (&device);

    if (claim == interfaceClaims.end())
        return nullptr;

    // A claim made before the device last left the bus is gone with it.
    std::lock_guard<std::mutex> busGuard (bus.getLock());
    // A claim made in session 3 no longer counts once the device is in session 4, so a new handle
    // can claim after a replug although the old one was not closed.
    return claim->second->device->session == device.usbSession ? claim->second : nullptr;
}

// The caller must hold the general lock. Does nothing for a handle without a claim, so close can
// call it in every case.
void SimulatedLibusb::releaseClaim (libusb_device_handle* handle)
{
    if (! handle->claimed)
        return;

    handle->claimed = false;
    --counters.claimedInterfaces;
    const auto claim = interfaceClaims.find (handle->device->device);

    // The entry may be missing after a reset, or belong to a newer handle after a replug; only
    // this handle's own entry is erased.
    if (claim != interfaceClaims.end() && claim->second == handle)
        interfaceClaims.erase (claim);
}

int SimulatedLibusb::releaseInterface (libusb_device_handle* handle, int interfaceNumber)
{
    std::lock_guard<std::mutex> guard (lock);

    if (interfaceNumber != 0 || ! handle->claimed)
        return LIBUSB_ERROR_NOT_FOUND;

    releaseClaim (handle);
    // The claim is dropped even when the device has gone; the caller still learns of the departure
    // from the result.
    return isPresent (handle->device) ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}

// Delivers waiting hotplug news, checks the handle, then lets the bus decide the outcome and turns
// that into a libusb code. Forced faults from failNext are not consulted here.
int SimulatedLibusb::bulkTransfer (libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                                   int length, int* transferred, unsigned int timeout)
{
    // A synchronous transfer handles the library's events while it waits:
    // hotplug callbacks may run in the thread of any transfer.
    {
        std::vector<HotplugNews> news;
        {
            std::lock_guard<std::mutex> guard (hotplugLock);
            // Swapped out under the lock and delivered without it, so that callbacks can call back
            // into the library, and no two threads deliver the same item.
            news.swap (pendingNews);
        }
        deliver (news);
    }

    {
        // Held for the checks only. The transfer may wait a long time, and other threads must be
        // able to use the library meanwhile.
        std::lock_guard<std::mutex> guard (lock);

        if (! isPresent (handle->device))
            return LIBUSB_ERROR_NO_DEVICE;

        // Endpoint 1 is the only one, as 0x01 for output and 0x81 for input. The claim is checked
        // here as well, so an unclaimed handle gets the same error as a wrong endpoint.
        if (! handle->claimed || (endpoint != 0x01 && endpoint != 0x81))
            return LIBUSB_ERROR_NOT_FOUND;

        counters.lastBulkTimeoutMs = timeout;
    }

    auto* device = handle->device->device;
    const int session = handle->device->session;
    // The lock is free by now and the device may leave at any moment, so the session goes along to
    // name the stay this handle was opened for. For 0x81 the direction bit 0x80 is set, which
    // means input.
    const auto outcome = bus.transferOnWire (*device, session, (endpoint & LIBUSB_ENDPOINT_IN) != 0, data, length);

    // No outcome at all: the caller's transferred count is left untouched in this case.
    if (! outcome.has_value())
        return LIBUSB_ERROR_NO_DEVICE;

    using Status = SimulatedDevice::WireOutcome::Status;
    int result = LIBUSB_SUCCESS;

    switch (outcome->status)
    {
        case Status::completed: break;
        case Status::leftBus:   result = outcome->errorCode; break;
        // Babble is a device sending more than was asked for, which libusb reports as an overflow.
        case Status::babble:    result = LIBUSB_ERROR_OVERFLOW; break;

        case Status::nak:
            // A time-out of 0 is no time-out at all: such a transfer waits until
            // the device answers or leaves.
            if (timeout == 0)
            {
                // Blocks this thread until the device has left, which is why NO_DEVICE is the only
                // result that can follow.
                bus.waitWhileOnUsb (*device, session);
                result = LIBUSB_ERROR_NO_DEVICE;
            }
            else
            {
                // A bus setting of 0 or more replaces the real wait, and a negative one keeps it.
                // With a time-out of 1000 and a setting of 5 this sleeps 5 ms, while
                // lastBulkTimeoutMs still shows the 1000 asked for.
                const auto waitMs = bus.getTimeoutWaitMs();
                std::this_thread::sleep_for (std::chrono::milliseconds (waitMs >= 0 ? waitMs : (int) timeout));
                result = LIBUSB_ERROR_TIMEOUT;
            }

            break;
    }

    if (outcome->status != Status::nak)
        bus.carryOnWire (*device, length);

    // Written for errors as well, so the caller can see how much was moved before a time-out or a
    // departure.
    if (transferred != nullptr)
        *transferred = outcome->moved;

    return result;
}

//==============================================================================
int SimulatedLibusb::hasCapability (uint32_t capability)
{
    switch (capability)
    {
        case LIBUSB_CAP_HAS_CAPABILITY:                 return 1;
        // Answers from the same flag that registration checks, so the two cannot disagree unless
        // the setting changes in between.
        case LIBUSB_CAP_HAS_HOTPLUG:                    { std::lock_guard<std::mutex> guard (hotplugLock); return hotplugSupported ? 1 : 0; }
        case LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER:  return 1;
        default:                                        return 0;
    }
}

// Adds the callback for later news and, if asked to enumerate, calls it for the devices already
// listed before returning. The caller must hold none of the locks, since callbacks run from here.
int SimulatedLibusb::hotplugRegisterCallback (int events, int flags, int vendorId, int productId, int deviceClass,
                                              void* function, void* userData, int* handle)
{
    // libusb's own checks, in its order.
    constexpr int validEvents = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
    // The wildcard passes before the mask is tried. With mask 0xffff, 0x10000 is out of range
    // because a bit lies outside it.
    const auto outOfRange = [] (int value, int mask) { return value != LIBUSB_HOTPLUG_MATCH_ANY && (value & ~mask) != 0; };

    if (events == 0 || (events & ~validEvents) != 0 || (flags & ~LIBUSB_HOTPLUG_ENUMERATE) != 0
        || outOfRange (vendorId, 0xffff) || outOfRange (productId, 0xffff) || outOfRange (deviceClass, 0xff) || function == nullptr)
        return LIBUSB_ERROR_INVALID_PARAM;

    auto callback = std::make_shared<HotplugCallback>();
    {
        std::lock_guard<std::mutex> guard (hotplugLock);

        if (! hotplugSupported)
            return LIBUSB_ERROR_NOT_SUPPORTED;

        *callback = { nextHotplugHandle++, events, vendorId, productId, deviceClass,
                      reinterpret_cast<libusb_hotplug_callback_fn> (function), userData };

        // From here on another thread handling events can already call this callback, even before
        // the enumeration below has begun.
        hotplugCallbacks.push_back (callback);
    }

    // Stored before the enumeration, so a callback run from there can already find its handle.
    if (handle != nullptr)
        *handle = callback->handle;

    // The devices already there, from within the registration, to this callback only.
    if ((flags & LIBUSB_HOTPLUG_ENUMERATE) != 0 && (events & LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) != 0)
    {
        // Kept apart from pendingNews, from which every matching callback would hear of these
        // devices.
        std::vector<HotplugNews> news;

        for (const auto& presence : bus.devicesListedOnUsb())
            news.push_back ({ LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, makeDeviceEntry (presence) });

        for (auto& item : news)
        {
            // As in deliver, a return value of 1 asks for the callback to be removed. The call is
            // made without a lock, because removal takes the hotplug lock.
            if (callback->matches (item) && callback->function (nullptr, item.device, item.event, callback->userData) == 1)
                hotplugDeregisterCallback (callback->handle);

            delete item.device;
        }
    }

    return LIBUSB_SUCCESS;
}

// Can be called from inside a callback, as none of the callers of callbacks holds the hotplug lock
// then. An unknown handle changes nothing and wakes nobody.
void SimulatedLibusb::hotplugDeregisterCallback (int handle)
{
    std::lock_guard<std::mutex> guard (hotplugLock);
    const auto before = hotplugCallbacks.size();
    hotplugCallbacks.erase (std::remove_if (hotplugCallbacks.begin(), hotplugCallbacks.end(),
                                            [handle] (const auto& callback) { return callback->handle == handle; }),
                            hotplugCallbacks.end());

    // As libusb: an event handler waiting is woken, and returns.
    if (hotplugCallbacks.size() != before)
    {
        handlersToWake = true;
        hotplugWake.notify_all();
    }
}

// Finds out what changed by comparing the devices listed now with those listed at the last call.
// It must be called without the bus's lock, which makeDeviceEntry takes.
void SimulatedLibusb::noteBusChange()
{
    std::lock_guard<std::mutex> guard (hotplugLock);

    // News is kept only while a context exists; init takes a fresh listing when the first one is
    // made.
    if (contextReferences == 0)
        return;

    const auto listed = bus.devicesListedOnUsb();
    const auto contains = [] (const std::vector<SimulatedBus::UsbPresence>& list, const SimulatedBus::UsbPresence& presence)
    {
        // Compared by session as well as device: one replugged between two calls, from session 3
        // to 4, gives a departure for 3 and an arrival for 4.
        return std::any_of (list.begin(), list.end(), [&] (const auto& entry)
                            { return entry.device == presence.device && entry.session == presence.session; });
    };

    // The departures first, as the kernel orders them.
    const auto newsBefore = pendingNews.size();

    for (const auto& before : listedInNews)
        if (! contains (listed, before))
            pendingNews.push_back ({ LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, makeDeviceEntry (before) });

    for (const auto& now : listed)
        if (! contains (listedInNews, now))
            pendingNews.push_back ({ LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, makeDeviceEntry (now) });

    // The new basis for the next comparison; without it the same changes would be reported again.
    listedInNews = listed;

    if (pendingNews.size() != newsBefore)
        hotplugWake.notify_all();
}

// Runs the callbacks for items already taken out of pendingNews, in queue order. The caller must
// hold none of the locks, because callbacks may call the library.
void SimulatedLibusb::deliver (std::vector<HotplugNews>& news)
{
    for (auto& item : news)
    {
        std::vector<std::shared_ptr<HotplugCallback>> callbacks;
        {
            std::lock_guard<std::mutex> guard (hotplugLock);
            // A copy, since a callback may register or deregister others and so change the list
            // during the loop. It is taken anew for each item, so a callback registered during one
            // item hears of the next.
            callbacks = hotplugCallbacks;
        }

        for (const auto& callback : callbacks)
        {
            if (! callback->matches (item))
                continue;

            {
                // One deregistered meanwhile is not called.
                std::lock_guard<std::mutex> guard (hotplugLock);

                if (std::find (hotplugCallbacks.begin(), hotplugCallbacks.end(), callback) == hotplugCallbacks.end())
                    continue;
            }

            if (callback->function (nullptr, item.device, item.event, callback->userData) == 1)
                hotplugDeregisterCallback (callback->handle);
        }

        delete item.device;
    }

    // The devices have been deleted above, so the items must not stay behind with dead pointers.
    news.clear();
}

// Waits for news, a wake-up or the time-out, then delivers in the calling thread. A time-out
// without news is a success too, as in libusb.
int SimulatedLibusb::handleEvents (const timeval* timeout, int* completed)
{
    // A time-out of 1 s and 500000 µs gives 1500 ms; without one the wait is limited to a minute.
    const auto waitMs = timeout != nullptr ? (juce::int64) timeout->tv_sec * 1000 + timeout->tv_usec / 1000 : 60 * 1000;
    std::vector<HotplugNews> news;
    {
        std::unique_lock<std::mutex> guard (hotplugLock);
        hotplugWake.wait_for (guard, std::chrono::milliseconds (waitMs), [&]
        {
            // Tested before waiting as well, so news queued earlier is delivered without delay.
            // Setting the completed flag does not itself wake a waiting handler; it is looked at
            // whenever the wait wakes.
            return ! pendingNews.empty() || handlersToWake || (completed != nullptr && *completed != 0);
        });
        // Cleared under the lock, so that a wake-up request ends one wait and not every later one
        // too.
        handlersToWake = false;
        news.swap (pendingNews);
    }

    deliver (news);
    return LIBUSB_SUCCESS;
}

} // namespace Halvorin::Simulation

//==============================================================================
using Halvorin::Simulation::SimulatedLibusb;

// The C functions the program links against. They keep no state of their own, and pass their
// arguments to the one SimulatedLibusb object, ignoring the context.
extern "C"
{

// All callers share one reference count: two calls need two exits before the hotplug callbacks are
// dropped, whatever context pointers were passed.
int LIBUSB_CALL libusb_init (libusb_context** context)
{
    if (context != nullptr)
        *context = nullptr; // the default context is the only one simulated

    return SimulatedLibusb::get().init();
}

void LIBUSB_CALL libusb_exit (libusb_context*)
{
    SimulatedLibusb::get().exit();
}

// A negative result is a libusb error code, and the list pointer is then not written.
ssize_t LIBUSB_CALL libusb_get_device_list (libusb_context*, libusb_device*** list)
{
    return (ssize_t) SimulatedLibusb::get().getDeviceList (list);
}

void LIBUSB_CALL libusb_free_device_list (libusb_device** list, int unrefDevices)
{
    SimulatedLibusb::get().freeDeviceList (list, unrefDevices);
}

int LIBUSB_CALL libusb_get_device_descriptor (libusb_device* device, struct libusb_device_descriptor* descriptor)
{
    return SimulatedLibusb::get().getDeviceDescriptor (device, descriptor);
}

// The narrowing loses nothing, since the location holds the bus number as one byte already.
uint8_t LIBUSB_CALL libusb_get_bus_number (libusb_device* device)
{
    return (uint8_t) SimulatedLibusb::get().getBusNumber (device);
}

int LIBUSB_CALL libusb_get_port_numbers (libusb_device* device, uint8_t* portNumbers, int length)
{
    return SimulatedLibusb::get().getPortNumbers (device, portNumbers, length);
}

int LIBUSB_CALL libusb_open (libusb_device* device, libusb_device_handle** handle)
{
    return SimulatedLibusb::get().open (device, handle);
}

void LIBUSB_CALL libusb_close (libusb_device_handle* handle)
{
    SimulatedLibusb::get().close (handle);
}

int LIBUSB_CALL libusb_get_configuration (libusb_device_handle* handle, int* configuration)
{
    return SimulatedLibusb::get().getConfiguration (handle, configuration);
}

int LIBUSB_CALL libusb_set_configuration (libusb_device_handle* handle, int configuration)
{
    return SimulatedLibusb::get().setConfiguration (handle, configuration);
}

int LIBUSB_CALL libusb_claim_interface (libusb_device_handle* handle, int interfaceNumber)
{
    return SimulatedLibusb::get().claimInterface (handle, interfaceNumber);
}

int LIBUSB_CALL libusb_release_interface (libusb_device_handle* handle, int interfaceNumber)
{
    return SimulatedLibusb::get().releaseInterface (handle, interfaceNumber);
}

int LIBUSB_CALL libusb_bulk_transfer (libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                                      int length, int* transferred, unsigned int timeout)
{
    return SimulatedLibusb::get().bulkTransfer (handle, endpoint, data, length, transferred, timeout);
}

int LIBUSB_CALL libusb_has_capability (uint32_t capability)
{
    return SimulatedLibusb::get().hasCapability (capability);
}

// The function pointer travels as void* and is cast back to the same type in
// hotplugRegisterCallback before anything calls it.
int LIBUSB_CALL libusb_hotplug_register_callback (libusb_context*, int events, int flags, int vendorId, int productId,
                                                  int deviceClass, libusb_hotplug_callback_fn function, void* userData,
                                                  libusb_hotplug_callback_handle* handle)
{
    return SimulatedLibusb::get().hotplugRegisterCallback (events, flags, vendorId, productId, deviceClass,
                                                           reinterpret_cast<void*> (function), userData, handle);
}

void LIBUSB_CALL libusb_hotplug_deregister_callback (libusb_context*, libusb_hotplug_callback_handle handle)
{
    SimulatedLibusb::get().hotplugDeregisterCallback (handle);
}

int LIBUSB_CALL libusb_handle_events_timeout_completed (libusb_context*, struct timeval* timeout, int* completed)
{
    return SimulatedLibusb::get().handleEvents (timeout, completed);
}

// Needs neither the library object nor a lock, so it also works before libusb_init.
const char* LIBUSB_CALL libusb_strerror (int errorCode)
{
    return Halvorin::Simulation::libusbErrorText (errorCode);
}

} // extern "C"
