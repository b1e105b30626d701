#include "SimulatedBus.h"

#include <libusb.h>

#include <algorithm>
#include <cstring>
#include <utility>

// The simulated library's handles. libusb declares these types opaque.
struct libusb_device
{
    Halvorin::Simulation::SimulatedDevice* device;
    int session;
    int references;
};

struct libusb_device_handle
{
    libusb_device* device;
    bool claimed;
};

namespace Halvorin::Simulation
{

using Mode = SimulatedDevice::Mode;

SimulatedBus& SimulatedBus::get()
{
    static SimulatedBus bus;
    return bus;
}

SimulatedBus::~SimulatedBus()
{
    {
        std::lock_guard<std::mutex> guard (schedulerLock);
        stopScheduler = true;
    }

    schedulerWake.notify_all();

    if (schedulerThread.joinable())
        schedulerThread.join();
}

void SimulatedBus::reset()
{
    {
        std::lock_guard<std::mutex> guard (schedulerLock);
        scheduled.clear();
    }

    waitUntilIdle();

    {
        std::lock_guard<std::mutex> guard (lock);
        devices.clear();
        otherMidiPorts.clear();
        nextSerial = 1;
        libusbFaults.clear();
        timeoutWaitMs = -1;
        transferLatencyMs = 0;
        counters = {};
    }

    presenceChangedOnUsb.notify_all();

    notifyPresenceListeners();
}

SimulatedDevice& SimulatedBus::addDevice (int hardwareId, juce::uint16 versionBlob, Mode mode)
{
    SimulatedDevice* device = nullptr;
    {
        std::lock_guard<std::mutex> guard (lock);
        devices.push_back (std::make_unique<SimulatedDevice> (hardwareId, versionBlob, mode));
        device = devices.back().get();
        device->serial = nextSerial++;
    }

    notifyPresenceListeners();
    return *device;
}

SimulatedDevice& SimulatedBus::addOtherUsbDevice (int vendorId, int productId)
{
    auto& device = addDevice (0, 0xFFFF, Mode::bootloader);
    std::lock_guard<std::mutex> guard (lock);
    device.vendorId = vendorId;
    device.productId = productId;
    return device;
}

void SimulatedBus::changeMode (SimulatedDevice& device, Mode mode)
{
    {
        std::lock_guard<std::mutex> guard (lock);

        if (mode == Mode::bootloader)
            device.enterBootloader();
        else if (mode == Mode::normal && device.mode != Mode::normal)
            ++device.normalSession;

        device.mode = mode;
    }

    presenceChangedOnUsb.notify_all();
    notifyPresenceListeners();
}

SimulatedDevice::Mode SimulatedBus::modeOf (const SimulatedDevice& device)
{
    std::lock_guard<std::mutex> guard (lock);
    return device.mode;
}

void SimulatedBus::unplug (SimulatedDevice& device)               { changeMode (device, Mode::unplugged); }
void SimulatedBus::plugIn (SimulatedDevice& device, Mode mode)    { changeMode (device, mode); }

void SimulatedBus::restartIntoBootloader (SimulatedDevice& device)
{
    unplug (device);
    schedule (device.bootloaderEntryDelayMs, [this, &device] { plugIn (device, Mode::bootloader); });
}

void SimulatedBus::restartIntoNormalFirmware (SimulatedDevice& device)
{
    unplug (device);

    if (device.neverComesBackAfterRestart)
        return;

    // Without a stored firmware version the bootloader does not start the
    // firmware: the device comes back in bootloader mode.
    const auto mode = device.versionBlob == 0xFFFF ? Mode::bootloader : Mode::normal;
    schedule (device.restartDelayMs, [this, &device, mode] { plugIn (device, mode); });
}

//==============================================================================
void SimulatedBus::schedule (int delayMs, std::function<void()> function)
{
    std::lock_guard<std::mutex> guard (schedulerLock);

    if (! schedulerThread.joinable())
        schedulerThread = std::thread ([this] { runScheduler(); });

    scheduled.emplace (juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, delayMs), std::move (function));
    schedulerWake.notify_all();
}

void SimulatedBus::runScheduler()
{
    std::unique_lock<std::mutex> guard (schedulerLock);

    while (! stopScheduler)
    {
        if (scheduled.empty())
        {
            schedulerWake.wait (guard);
            continue;
        }

        const auto now = juce::Time::getMillisecondCounter();
        const auto next = scheduled.begin()->first;

        if (next > now)
        {
            schedulerWake.wait_for (guard, std::chrono::milliseconds (next - now));
            continue;
        }

        auto function = std::move (scheduled.begin()->second);
        scheduled.erase (scheduled.begin());
        ++runningEvents;
        guard.unlock();
        function();
        guard.lock();
        --runningEvents;
        schedulerWake.notify_all();
    }
}

bool SimulatedBus::waitUntilIdle (int timeoutMs)
{
    std::unique_lock<std::mutex> guard (schedulerLock);
    return schedulerWake.wait_for (guard, std::chrono::milliseconds (timeoutMs),
                                   [this] { return scheduled.empty() && runningEvents == 0; });
}

//==============================================================================
std::vector<SimulatedDevice*> SimulatedBus::devicesInNormalMode()
{
    std::lock_guard<std::mutex> guard (lock);
    std::vector<SimulatedDevice*> result;

    for (auto& device : devices)
        if (device->mode == Mode::normal)
            result.push_back (device.get());

    return result;
}

void SimulatedBus::addOtherMidiPort (const juce::String& name)
{
    {
        std::lock_guard<std::mutex> guard (lock);
        otherMidiPorts.add (name);
    }

    notifyPresenceListeners();
}

juce::StringArray SimulatedBus::getOtherMidiPorts()
{
    std::lock_guard<std::mutex> guard (lock);
    return otherMidiPorts;
}

SimulatedDevice* SimulatedBus::findBySerial (int serial)
{
    for (auto& device : devices)
        if (device->serial == serial)
            return device.get();

    return nullptr;
}

int SimulatedBus::addPresenceListener (std::function<void()> listener)
{
    std::lock_guard<std::mutex> guard (listenerLock);
    presenceListeners[nextListenerId] = std::move (listener);
    return nextListenerId++;
}

void SimulatedBus::removePresenceListener (int id)
{
    std::lock_guard<std::mutex> guard (listenerLock);
    presenceListeners.erase (id);
}

void SimulatedBus::notifyPresenceListeners()
{
    std::lock_guard<std::mutex> guard (listenerLock);

    for (auto& listener : presenceListeners)
        listener.second();
}

//==============================================================================
void SimulatedBus::failNext (LibusbCall call, int errorCode, int times)
{
    std::lock_guard<std::mutex> guard (lock);
    libusbFaults[call] = { errorCode, times };
}

void SimulatedBus::setTransferLatencyMs (int ms)
{
    std::lock_guard<std::mutex> guard (lock);
    transferLatencyMs = ms;
}

void SimulatedBus::setTimeoutWaitMs (int ms)
{
    std::lock_guard<std::mutex> guard (lock);
    timeoutWaitMs = ms;
}

SimulatedBus::UsbCounters SimulatedBus::getUsbCounters()
{
    std::lock_guard<std::mutex> guard (lock);
    return counters;
}

int SimulatedBus::takeFault (LibusbCall call)
{
    auto found = libusbFaults.find (call);

    if (found == libusbFaults.end() || found->second.second <= 0)
        return 0;

    --found->second.second;
    return found->second.first;
}

SimulatedDevice* SimulatedBus::findPresentOnUsb (const libusb_device* device)
{
    for (auto& candidate : devices)
        if (candidate.get() == device->device)
            return (candidate->mode == Mode::bootloader && candidate->usbSession == device->session) ? candidate.get()
                                                                                                     : nullptr;

    return nullptr;
}

int SimulatedBus::usbInit()
{
    std::lock_guard<std::mutex> guard (lock);

    if (const auto fault = takeFault (LibusbCall::init))
        return fault;

    ++counters.initCalls;
    return LIBUSB_SUCCESS;
}

void SimulatedBus::usbExit()
{
    std::lock_guard<std::mutex> guard (lock);
    ++counters.exitCalls;
}

juce::int64 SimulatedBus::usbGetDeviceList (libusb_device*** list)
{
    std::lock_guard<std::mutex> guard (lock);

    if (const auto fault = takeFault (LibusbCall::getDeviceList))
        return fault;

    std::vector<SimulatedDevice*> present;

    for (auto& device : devices)
        if (device->mode == Mode::bootloader)
            present.push_back (device.get());

    // NULL-terminated, as libusb's own list.
    *list = new libusb_device*[present.size() + 1];

    for (size_t i = 0; i < present.size(); ++i)
    {
        (*list)[i] = new libusb_device { present[i], present[i]->usbSession, 1 };
        ++counters.liveDeviceReferences;
    }

    (*list)[present.size()] = nullptr;
    return (juce::int64) present.size();
}

void SimulatedBus::usbFreeDeviceList (libusb_device** list, int unrefDevices)
{
    if (list == nullptr)
        return;

    std::lock_guard<std::mutex> guard (lock);

    if (unrefDevices != 0)
    {
        for (auto** entry = list; *entry != nullptr; ++entry)
        {
            --counters.liveDeviceReferences;

            if (--(*entry)->references == 0)
                delete *entry;
        }
    }

    delete[] list;
}

int SimulatedBus::usbGetDeviceDescriptor (libusb_device* device, void* descriptorMemory)
{
    std::lock_guard<std::mutex> guard (lock);

    if (const auto fault = takeFault (LibusbCall::getDeviceDescriptor))
        return fault;

    // libusb keeps the descriptor of a device that has left, so this works for
    // a stale entry too.
    auto* descriptor = static_cast<libusb_device_descriptor*> (descriptorMemory);
    std::memset (descriptor, 0, sizeof (*descriptor));
    descriptor->bLength = LIBUSB_DT_DEVICE_SIZE;
    descriptor->bDescriptorType = LIBUSB_DT_DEVICE;
    descriptor->bcdUSB = 0x0200;
    descriptor->bDeviceClass = LIBUSB_CLASS_VENDOR_SPEC;
    descriptor->bMaxPacketSize0 = 64;
    descriptor->idVendor = (uint16_t) device->device->vendorId;
    descriptor->idProduct = (uint16_t) device->device->productId;
    descriptor->bNumConfigurations = 1;
    return LIBUSB_SUCCESS;
}

int SimulatedBus::usbOpen (libusb_device* device, libusb_device_handle** handle)
{
    std::lock_guard<std::mutex> guard (lock);

    if (findPresentOnUsb (device) == nullptr)
        return LIBUSB_ERROR_NO_DEVICE;

    if (const auto fault = takeFault (LibusbCall::open))
        return fault;

    ++device->references;
    ++counters.liveDeviceReferences;
    ++counters.openHandles;
    *handle = new libusb_device_handle { device, false };
    return LIBUSB_SUCCESS;
}

void SimulatedBus::usbClose (libusb_device_handle* handle)
{
    if (handle == nullptr)
        return;

    std::lock_guard<std::mutex> guard (lock);
    releaseClaim (handle);
    --counters.openHandles;
    --counters.liveDeviceReferences;

    if (--handle->device->references == 0)
        delete handle->device;

    delete handle;
}

int SimulatedBus::usbGetConfiguration (libusb_device_handle* handle, int* configuration)
{
    std::lock_guard<std::mutex> guard (lock);
    auto* device = findPresentOnUsb (handle->device);

    if (device == nullptr)
        return LIBUSB_ERROR_NO_DEVICE;

    if (const auto fault = takeFault (LibusbCall::getConfiguration))
        return fault;

    *configuration = device->activeConfiguration;
    return LIBUSB_SUCCESS;
}

int SimulatedBus::usbSetConfiguration (libusb_device_handle* handle, int configuration)
{
    std::lock_guard<std::mutex> guard (lock);
    auto* device = findPresentOnUsb (handle->device);

    if (device == nullptr)
        return LIBUSB_ERROR_NO_DEVICE;

    if (const auto fault = takeFault (LibusbCall::setConfiguration))
        return fault;

    // No configuration change while any interface of the device is claimed,
    // through this handle or another.
    if (device->interfaceClaimedBy != nullptr)
        return LIBUSB_ERROR_BUSY;

    if (configuration != 1 && configuration != 0 && configuration != -1)
        return LIBUSB_ERROR_NOT_FOUND;

    ++counters.setConfigurationCalls;
    device->activeConfiguration = configuration < 0 ? 0 : configuration;

    // Setting a configuration resets the device.
    device->resetBootloaderState();
    return LIBUSB_SUCCESS;
}

int SimulatedBus::usbClaimInterface (libusb_device_handle* handle, int interfaceNumber)
{
    std::lock_guard<std::mutex> guard (lock);
    auto* device = findPresentOnUsb (handle->device);

    if (device == nullptr)
        return LIBUSB_ERROR_NO_DEVICE;

    if (const auto fault = takeFault (LibusbCall::claimInterface))
        return fault;

    if (interfaceNumber != 0 || device->activeConfiguration == 0)
        return LIBUSB_ERROR_NOT_FOUND;

    if (device->interfaceClaimedBy != nullptr && device->interfaceClaimedBy != handle)
        return LIBUSB_ERROR_BUSY;

    if (! handle->claimed)
    {
        handle->claimed = true;
        device->interfaceClaimedBy = handle;
        ++counters.claimedInterfaces;
    }

    return LIBUSB_SUCCESS;
}

void SimulatedBus::releaseClaim (libusb_device_handle* handle)
{
    if (! handle->claimed)
        return;

    handle->claimed = false;
    --counters.claimedInterfaces;

    for (auto& device : devices)
        if (device->interfaceClaimedBy == handle)
            device->interfaceClaimedBy = nullptr;
}

int SimulatedBus::usbReleaseInterface (libusb_device_handle* handle, int interfaceNumber)
{
    std::lock_guard<std::mutex> guard (lock);

    if (interfaceNumber != 0 || ! handle->claimed)
        return LIBUSB_ERROR_NOT_FOUND;

    releaseClaim (handle);
    return findPresentOnUsb (handle->device) == nullptr ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_SUCCESS;
}

int SimulatedBus::usbBulkTransfer (libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                                   int length, int* transferred, unsigned int timeout)
{
    int result = LIBUSB_SUCCESS;
    int waitMs = 0;
    int latencyMs = 0;
    int moved = 0;
    bool presenceChanged = false;
    SimulatedDevice* restarting = nullptr;

    {
        std::lock_guard<std::mutex> guard (lock);
        auto* device = findPresentOnUsb (handle->device);

        if (device == nullptr)
            return LIBUSB_ERROR_NO_DEVICE;

        if (! handle->claimed || (endpoint != 0x01 && endpoint != 0x81))
            return LIBUSB_ERROR_NOT_FOUND;

        const bool receiving = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
        counters.lastBulkTimeoutMs = timeout;
        latencyMs = transferLatencyMs;

        // A time-out of 0 is no time-out at all: such a transfer waits until
        // the device answers or leaves.
        const int requestedWait = timeout == 0 ? -1 : (timeoutWaitMs >= 0 ? timeoutWaitMs : (int) timeout);
        ++device->transferCount;

        const auto fault = std::find_if (device->usbFaults.begin(), device->usbFaults.end(),
                                         [device] (const auto& f) { return f.atTransfer == device->transferCount; });
        using Kind = SimulatedDevice::UsbFault::Kind;

        const auto deliverAnswer = [&] (juce::uint32 word, int maxBytes) -> int
        {
            if (length < 4)
                return (int) LIBUSB_ERROR_OVERFLOW;

            unsigned char bytes[4] = { (unsigned char) word, (unsigned char) (word >> 8),
                                       (unsigned char) (word >> 16), (unsigned char) (word >> 24) };
            moved = juce::jmin (4, maxBytes);
            std::memcpy (data, bytes, (size_t) moved);
            return (int) LIBUSB_SUCCESS;
        };

        if (fault != device->usbFaults.end() && fault->kind == Kind::unplug)
        {
            device->mode = Mode::unplugged;
            presenceChanged = true;
            result = fault->errorCode;
        }
        else if (fault != device->usbFaults.end() && fault->kind == Kind::timeout)
        {
            moved = juce::jmin (fault->bytesMoved, length);
            waitMs = requestedWait;
            result = LIBUSB_ERROR_TIMEOUT;
        }
        else if (receiving && fault != device->usbFaults.end() && fault->kind == Kind::babble)
        {
            device->takeAnswer();
            std::memset (data, 0xAB, (size_t) length);
            moved = length;
            result = LIBUSB_ERROR_OVERFLOW;
        }
        else if (! receiving)
        {
            moved = (fault != device->usbFaults.end() && fault->kind == Kind::shortTransfer)
                        ? juce::jmin (fault->bytesMoved, length) : length;

            // A zero-length packet carries no command.
            if (moved > 0)
                device->receiveCommandBytes (data, moved);

            if (std::exchange (device->unplugRequested, false))
            {
                device->mode = Mode::unplugged;
                presenceChanged = true;
                result = LIBUSB_ERROR_NO_DEVICE;
            }

            if (std::exchange (device->restartRequested, false))
                restarting = device;
        }
        else if (fault != device->usbFaults.end() && fault->kind == Kind::wrongAnswer)
        {
            device->takeAnswer();
            result = deliverAnswer (fault->answer, 4);
        }
        else if (auto answer = device->takeAnswer())
        {
            const bool isShort = fault != device->usbFaults.end() && fault->kind == Kind::shortTransfer;
            result = deliverAnswer (*answer, isShort ? fault->bytesMoved : 4);
        }
        else
        {
            waitMs = requestedWait;
            result = LIBUSB_ERROR_TIMEOUT;
        }
    }

    if (presenceChanged)
    {
        presenceChangedOnUsb.notify_all();
        notifyPresenceListeners();
    }

    // The bootloader answers its restart command, then leaves the bus.
    if (restarting != nullptr)
        schedule (20, [this, restarting] { restartIntoNormalFirmware (*restarting); });

    if (waitMs < 0)
    {
        std::unique_lock<std::mutex> guard (lock);
        presenceChangedOnUsb.wait (guard, [this, handle] { return findPresentOnUsb (handle->device) == nullptr; });
        result = LIBUSB_ERROR_NO_DEVICE;
    }
    else if (waitMs > 0)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (waitMs));
    }
    else if (latencyMs > 0)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (latencyMs));
    }

    if (transferred != nullptr)
        *transferred = moved;

    return result;
}

} // namespace Halvorin::Simulation
