namespace Halvorin
{

LowLevelUSB::LowLevelUSB()
{
    lastLibusbError = libusb_init (nullptr);

    if (lastLibusbError != 0)
    {
        log ("Failed to initialize libusb! Disabling...");
        disabled = true;
    }
}

LowLevelUSB::~LowLevelUSB()
{
    if (disabled)
        return;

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

juce::int64 LowLevelUSB::getDeviceList (libusb_device**& devices)
{
    const auto numDevices = libusb_get_device_list (nullptr, &devices);
    lastLibusbError = static_cast<juce::int32> (numDevices);

    if (numDevices < 0)
        log ("Error in libusb_get_device_list: " + libusbErrorText (lastLibusbError));

    return numDevices;
}

UsbPortPath LowLevelUSB::portPathOf (libusb_device* device)
{
    uint8_t numbers[UsbPortPath::maxPortNumbers] = {};
    const auto count = libusb_get_port_numbers (device, numbers, (int) sizeof (numbers));

    if (count <= 0)
        return {};

    return UsbPortPath (libusb_get_bus_number (device), std::vector<int> (numbers, numbers + count));
}

libusb_device* LowLevelUSB::refreshDeviceFoundCount_internal (libusb_device** devices, juce::int64 numDevices)
{
    jassert (! disabled);

    deviceFoundCount = 0;
    pathsFound.clear();
    lastLibusbError = 0;
    libusb_device* chosen = nullptr;

    for (juce::int64 i = 0; i < numDevices; ++i)
    {
        libusb_device_descriptor descriptor;
        std::memset (&descriptor, 0, sizeof (descriptor));
        lastLibusbError = libusb_get_device_descriptor (devices[i], &descriptor);

        if (lastLibusbError != 0)
        {
            log ("Error in libusb_get_device_descriptor: " + libusbErrorText (lastLibusbError));
            return nullptr;
        }

        if (descriptor.idVendor == vendorId && descriptor.idProduct == productId)
        {
            const auto path = portPathOf (devices[i]);
            pathsFound.push_back (path);

            if (restriction.isValid() && path != restriction)
                continue;

            ++deviceFoundCount;

            if (chosen == nullptr)
                chosen = devices[i];
        }
    }

    std::sort (pathsFound.begin(), pathsFound.end());

    if (restriction.isValid())
        log ("Found " + juce::String (deviceFoundCount) + " device(s) connected in bootloader mode at " + restriction.toString()
             + " (" + juce::String ((int) pathsFound.size()) + " in all)");
    else
        log ("Found " + juce::String (deviceFoundCount) + " device(s) connected in bootloader mode");

    return chosen;
}

void LowLevelUSB::closeAfterFailure (const char* call)
{
    log ("Error in " + juce::String (call) + ": " + libusbErrorText (lastLibusbError));
    libusb_close (deviceHandle);
    deviceHandle = nullptr;
}

juce::int32 LowLevelUSB::LL_connect()
{
    jassert (! disabled);

    if (deviceHandle != nullptr)
        LL_disconnect();

    libusb_device** devices = nullptr;
    const auto numDevices = getDeviceList (devices);

    if (numDevices < 0)
        return lastLibusbError;

    auto* device = refreshDeviceFoundCount_internal (devices, numDevices);

    if (device == nullptr)
    {
        libusb_free_device_list (devices, 1);
        return lastLibusbError != 0 ? lastLibusbError : LIBUSB_ERROR_NO_DEVICE;
    }

    connectedPath = portPathOf (device);
    lastLibusbError = libusb_open (device, &deviceHandle);

    if (lastLibusbError != 0)
    {
        log ("Error in libusb_open: " + libusbErrorText (lastLibusbError));
        deviceHandle = nullptr;
        libusb_free_device_list (devices, 1);
        return lastLibusbError;
    }

    // The open handle keeps its own reference to the device.
    libusb_free_device_list (devices, 1);

    // The configuration can only be changed while no interface is claimed,
    // and setting it again resets the device: set it only when it differs.
    int activeConfiguration = 0;
    lastLibusbError = libusb_get_configuration (deviceHandle, &activeConfiguration);

    if (lastLibusbError != 0)
    {
        closeAfterFailure ("libusb_get_configuration");
        return lastLibusbError;
    }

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

    return lastLibusbError;
}

void LowLevelUSB::LL_disconnect()
{
    if (disabled || deviceHandle == nullptr)
        return;

    libusb_release_interface (deviceHandle, interfaceNumber);
    libusb_close (deviceHandle);
    deviceHandle = nullptr;
}

juce::int32 LowLevelUSB::LL_refreshDeviceFoundCount()
{
    libusb_device** devices = nullptr;
    const auto numDevices = getDeviceList (devices);

    if (numDevices < 0)
        return lastLibusbError;

    refreshDeviceFoundCount_internal (devices, numDevices);
    libusb_free_device_list (devices, 1);
    return lastLibusbError;
}

bool LowLevelUSB::LL_listPortPaths (std::vector<UsbPortPath>& paths)
{
    paths.clear();
    libusb_device** devices = nullptr;
    const auto numDevices = libusb_get_device_list (nullptr, &devices);

    if (numDevices < 0)
    {
        log ("Error in libusb_get_device_list: " + libusbErrorText ((int) numDevices));
        return false;
    }

    for (juce::int64 i = 0; i < numDevices; ++i)
    {
        libusb_device_descriptor descriptor;
        std::memset (&descriptor, 0, sizeof (descriptor));

        if (libusb_get_device_descriptor (devices[i], &descriptor) == 0
            && descriptor.idVendor == vendorId && descriptor.idProduct == productId)
            paths.push_back (portPathOf (devices[i]));
    }

    libusb_free_device_list (devices, 1);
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
        const auto result = libusb_bulk_transfer (deviceHandle, receiveEndpoint, reinterpret_cast<unsigned char*> (buffer),
                                                  (int) sizeof (buffer), &transferred, waitingInputTimeoutMs);

        if (result != 0 || transferred <= 0)
            break;

        words.addArray (static_cast<const juce::uint32*> (buffer), transferred / 4);
    }

    return words;
}

juce::int32 LowLevelUSB::LL_transfer (juce::uint32* words, juce::int32 numWords, transmit_action action)
{
    jassert (numWords >= 0 && numWords <= maxTransferWords);
    jassert (words != nullptr);

    if (disabled || deviceHandle == nullptr)
        return LIBUSB_ERROR_NO_DEVICE;

    static_assert (juce::ByteOrder::isBigEndian() == false,
                   "the words are sent as they lie in memory, which must be little-endian");

    const auto endpoint = action == TRANSMIT_RECEIVE ? receiveEndpoint : sendEndpoint;
    const int length = 4 * numWords;
    int transferred = 0;

    lastLibusbError = libusb_bulk_transfer (deviceHandle, endpoint, reinterpret_cast<unsigned char*> (words),
                                            length, &transferred, transferTimeoutMs);

    if (lastLibusbError == 0 && transferred != length)
    {
        log ("Not all data was sent/received, only " + juce::String (transferred) + " bytes out of "
             + juce::String (length));
        lastLibusbError = LIBUSB_ERROR_OTHER;
    }

    return lastLibusbError;
}

} // namespace Halvorin
