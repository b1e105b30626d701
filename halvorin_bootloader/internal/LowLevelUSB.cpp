/*
 * Searches libusb's device list for matching devices, opens the first one the port path
 * restriction lets through, and moves words over its two bulk endpoints. LL_connect() lists,
 * chooses, opens, configures and claims, in that order, and a failure on the way closes the handle
 * again, so between calls a non-null deviceHandle means a claimed interface. The search it shares
 * with LL_refreshDeviceFoundCount() rewrites the stored count and paths, whereas
 * LL_listPortPaths() and LL_takeWaitingInput() leave the stored error alone.
 */
namespace Halvorin
{

LowLevelUSB::LowLevelUSB()
{
    // A null context selects libusb's default one, which the destructor releases with the matching
    // libusb_exit().
    lastLibusbError = libusb_init (nullptr);

    if (lastLibusbError != 0)
    {
        log ("Failed to initialize libusb! Disabling...");
        disabled = true;
    }
}

LowLevelUSB::~LowLevelUSB()
{
    // Initialisation failed, so there is no context to exit and no handle was opened.
    if (disabled)
        return;

    // The handle has to be closed while its context still exists, hence before libusb_exit().
    LL_disconnect();
    libusb_exit (nullptr);
}

juce::String LowLevelUSB::libusbErrorText (int code)
{
    return libusb_strerror (code);
}

void LowLevelUSB::log (const juce::String& message) const
{
    // Logs under this class's name also inside a Bootloader.
    HvnFileLogger::getInstance()->writeLog (typeid (LowLevelUSB).name(), message, false);
}

/** The library's list of the attached devices, freed (and its devices
    unreferenced) however the scope that asked for it ends. */
class LowLevelUSB::DeviceList
{
public:
    DeviceList() : count (libusb_get_device_list (nullptr, &devices)) {}

    ~DeviceList()
    {
        if (devices != nullptr)   // made only when the library could list the devices
            libusb_free_device_list (devices, 1);
    }

    /** The number of devices, or the library's (negative) error. */
    juce::int64 size() const            { return count; }
    libusb_device** get() const         { return devices; }

private:
    libusb_device** devices = nullptr;   // before count: the list is made into it
    juce::int64 count;

    JUCE_DECLARE_NON_COPYABLE (DeviceList)
};

bool LowLevelUSB::isListed (const DeviceList& devices) const
{
    if (devices.size() < 0)
        log ("Error in libusb_get_device_list: " + libusbErrorText ((int) devices.size()));

    // An empty list, size 0, still counts as listed; only negative sizes are errors.
    return devices.size() >= 0;
}

int LowLevelUSB::matchBootloader (libusb_device* device, bool& isBootloader)
{
    libusb_device_descriptor descriptor;
    std::memset (&descriptor, 0, sizeof (descriptor));
    const auto result = libusb_get_device_descriptor (device, &descriptor);
    // The ids count only when the read succeeded, so a failed read reports no match as well as its
    // error code.
    isBootloader = result == 0 && descriptor.idVendor == vendorId && descriptor.idProduct == productId;
    return result;
}

UsbPortPath LowLevelUSB::portPathOf (libusb_device* device)
{
    uint8_t numbers[UsbPortPath::maxPortNumbers] = {};
    const auto count = libusb_get_port_numbers (device, numbers, (int) sizeof (numbers));

    // A negative count is a library error, and 0 means the device has no port numbers, as with a
    // root hub; both give the empty path.
    if (count <= 0)
        return {};

    return UsbPortPath (libusb_get_bus_number (device), std::vector<int> (numbers, numbers + count));
}

// Returns a pointer borrowed from the caller's list: it must be opened or dropped before that list
// is freed. Null means either that no device qualified, with lastLibusbError at 0, or that a
// descriptor could not be read, with the error stored.
libusb_device* LowLevelUSB::refreshDeviceFoundCount_internal (libusb_device** devices, juce::int64 numDevices)
{
    jassert (! disabled);

    deviceFoundCount = 0;
    pathsFound.clear();
    lastLibusbError = 0;
    libusb_device* chosen = nullptr;

    for (juce::int64 i = 0; i < numDevices; ++i)
    {
        bool isBootloader = false;
        lastLibusbError = matchBootloader (devices[i], isBootloader);

        if (lastLibusbError != 0)
        {
            log ("Error in libusb_get_device_descriptor: " + libusbErrorText (lastLibusbError));
            return nullptr;
        }

        if (isBootloader)
        {
            const auto path = portPathOf (devices[i]);
            // Stored before the restriction is applied. With two devices attached and a
            // restriction matching one of them, pathsFound holds two paths but deviceFoundCount is
            // 1, so LL_areMultipleDevicesFound() stays false.
            pathsFound.push_back (path);

            if (restriction.isValid() && path != restriction)
                continue;

            ++deviceFoundCount;

            // The first match is kept, but the loop goes on so that the count covers later matches
            // too.
            if (chosen == nullptr)
                chosen = devices[i];
        }
    }

    // Sorting makes the order independent of how the library enumerates the devices.
    std::sort (pathsFound.begin(), pathsFound.end());

    if (restriction.isValid())
        log ("Found " + juce::String (deviceFoundCount) + " device(s) connected in bootloader mode at " + restriction.toString()
             + " (" + juce::String ((int) pathsFound.size()) + " in all)");
    else
        log ("Found " + juce::String (deviceFoundCount) + " device(s) connected in bootloader mode");

    return chosen;
}

// Needs an open handle and the failure already in lastLibusbError, which it leaves unchanged for
// the caller to return.
void LowLevelUSB::closeAfterFailure (const char* call)
{
    log ("Error in " + juce::String (call) + ": " + libusbErrorText (lastLibusbError));
    libusb_close (deviceHandle);
    deviceHandle = nullptr;
}

juce::int32 LowLevelUSB::LL_connect()
{
    jassert (! disabled);

    // A repeated connect starts over: the old interface is released and its handle closed before
    // deviceHandle is overwritten.
    if (deviceHandle != nullptr)
        LL_disconnect();

    {
        const DeviceList devices;
        lastLibusbError = static_cast<juce::int32> (devices.size());

        if (! isListed (devices))
            return lastLibusbError;

        auto* device = refreshDeviceFoundCount_internal (devices.get(), devices.size());

        // The search leaves 0 when nothing qualified, which a caller would take for success, so
        // that case becomes LIBUSB_ERROR_NO_DEVICE.
        if (device == nullptr)
            return lastLibusbError != 0 ? lastLibusbError : LIBUSB_ERROR_NO_DEVICE;

        // Read while the list still holds the device; the path is stored even if the open below
        // fails.
        connectedPath = portPathOf (device);
        lastLibusbError = libusb_open (device, &deviceHandle);

        if (lastLibusbError != 0)
        {
            // A failed open yields no handle, so there is nothing for closeAfterFailure() to
            // close.
            log ("Error in libusb_open: " + libusbErrorText (lastLibusbError));
            deviceHandle = nullptr;
            return lastLibusbError;
        }
    }   // the list goes here: the open handle keeps its own reference to the device

    // The configuration can only be changed while no interface is claimed,
    // and setting it again resets the device: set it only when it differs.
    int activeConfiguration = 0;
    lastLibusbError = libusb_get_configuration (deviceHandle, &activeConfiguration);

    if (lastLibusbError != 0)
    {
        closeAfterFailure ("libusb_get_configuration");
        return lastLibusbError;
    }

    // A device not yet configured reports 0, which differs from 1 and is set; one already at 1
    // skips this and avoids the reset.
    if (activeConfiguration != configuration)
    {
        lastLibusbError = libusb_set_configuration (deviceHandle, configuration);

        if (lastLibusbError != 0)
        {
            closeAfterFailure ("libusb_set_configuration");
            return lastLibusbError;
        }
    }

    lastLibusbError = libusb_claim_interface (deviceHandle, interfaceNumber);

    if (lastLibusbError != 0)
        closeAfterFailure ("libusb_claim_interface");

    // Still the claim's own result: 0 when the link is ready, otherwise the error, with the handle
    // closed.
    return lastLibusbError;
}

void LowLevelUSB::LL_disconnect()
{
    if (disabled || deviceHandle == nullptr)
        return;

    // Releasing needs the open handle, so it comes before the close. Its result is ignored, since
    // the handle is closed either way.
    libusb_release_interface (deviceHandle, interfaceNumber);
    libusb_close (deviceHandle);
    deviceHandle = nullptr;
}

juce::int32 LowLevelUSB::LL_refreshDeviceFoundCount()
{
    const DeviceList devices;
    // Holds the list's size for a moment; on success the search resets it to 0, so callers get 0
    // or a negative error, not a device count.
    lastLibusbError = static_cast<juce::int32> (devices.size());

    if (isListed (devices))
        refreshDeviceFoundCount_internal (devices.get(), devices.size());

    return lastLibusbError;
}

bool LowLevelUSB::LL_listPortPaths (std::vector<UsbPortPath>& paths)
{
    // Cleared first, so a failed listing leaves the caller an empty vector rather than old paths.
    paths.clear();
    const DeviceList devices;   // the last error stays: this look is no step of a run

    if (! isListed (devices))
        return false;

    for (juce::int64 i = 0; i < devices.size(); ++i)
    {
        bool isBootloader = false;   // a device whose descriptor cannot be read is none here
        matchBootloader (devices.get()[i], isBootloader);

        if (isBootloader)
            paths.push_back (portPathOf (devices.get()[i]));
    }

    std::sort (paths.begin(), paths.end());
    return true;
}

juce::Array<juce::uint32> LowLevelUSB::LL_takeWaitingInput()
{
    juce::Array<juce::uint32> words;

    if (disabled || deviceHandle == nullptr)
        return words;

    // A few packets at most; a device that keeps sending is not waited out.
    for (int packet = 0; packet < 4; ++packet)
    {
        juce::uint32 buffer[maxTransferWords] = {};
        int transferred = 0;
        // The result stays in a local so that the usual timeout on an empty endpoint does not
        // replace lastLibusbError. Four reads of 50 ms bound the waiting to about 200 ms and the
        // result to 64 words.
        const auto result = libusb_bulk_transfer (deviceHandle, receiveEndpoint, reinterpret_cast<unsigned char*> (buffer),
                                                  (int) sizeof (buffer), &transferred, waitingInputTimeoutMs);

        if (result != 0 || transferred <= 0)
            break;

        // Whole words only: 8 bytes add two words, and 6 bytes would add one and drop the other
        // two bytes.
        words.addArray (static_cast<const juce::uint32*> (buffer), transferred / 4);
    }

    return words;
}

// Blocks for up to transferTimeoutMs and returns 0 only if the full length moved. When receiving,
// words is overwritten, so it must have room for numWords.
juce::int32 LowLevelUSB::LL_transfer (juce::uint32* words, juce::int32 numWords, transmit_action action)
{
    jassert (numWords >= 0 && numWords <= maxTransferWords);
    jassert (words != nullptr);

    if (disabled || deviceHandle == nullptr)
        return LIBUSB_ERROR_NO_DEVICE;

    static_assert (juce::ByteOrder::isBigEndian() == false,
                   "the words are sent as they lie in memory, which must be little-endian");

    // The top bit of an endpoint address gives the direction, which is how the same libusb call
    // both sends (0x01) and receives (0x81).
    const auto endpoint = action == TRANSMIT_RECEIVE ? receiveEndpoint : sendEndpoint;
    const int length = 4 * numWords;
    int transferred = 0;

    lastLibusbError = libusb_bulk_transfer (deviceHandle, endpoint, reinterpret_cast<unsigned char*> (words),
                                            length, &transferred, transferTimeoutMs);

    // libusb can report success for a short transfer. If one word, 4 bytes, is expected and 2
    // arrive, the call becomes LIBUSB_ERROR_OTHER, so a partly filled buffer is not taken for an
    // answer.
    if (lastLibusbError == 0 && transferred != length)
    {
        log ("Not all data was sent/received, only " + juce::String (transferred) + " bytes out of "
             + juce::String (length));
        lastLibusbError = LIBUSB_ERROR_OTHER;
    }

    return lastLibusbError;
}

} // namespace Halvorin
