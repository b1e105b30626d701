#pragma once

struct libusb_device;
struct libusb_device_handle;

namespace Halvorin
{

/** The raw USB link to a device in bootloader mode: finds it by its vendor
    and product id, opens it, and moves up to 16 words per bulk transfer. */
class LowLevelUSB
{
public:
    enum transmit_action : juce::int32
    {
        TRANSMIT_SEND = 0,
        TRANSMIT_RECEIVE = 1
    };

    static constexpr int vendorId = 0x28E9;
    static constexpr int productId = 0xA1E4;
    static constexpr int configuration = 1;
    static constexpr int interfaceNumber = 0;
    static constexpr unsigned char sendEndpoint = 0x01;
    static constexpr unsigned char receiveEndpoint = 0x81;
    static constexpr unsigned int transferTimeoutMs = 1000;
    static constexpr int maxTransferWords = 16;
    /** How long a look for answers left unread waits for each. */
    static constexpr unsigned int waitingInputTimeoutMs = 50;

    LowLevelUSB();
    ~LowLevelUSB();

    bool LL_isDisabled() const { return disabled; }
    juce::int32 LL_connect();
    void LL_disconnect();
    juce::int32 LL_transfer (juce::uint32* words, juce::int32 numWords, transmit_action action);
    juce::int32 LL_refreshDeviceFoundCount();

    /** Reads what waits in the IN endpoint (answers nobody read after a
        failed exchange) and returns it, so that it cannot pass for the answer
        to a later command. Leaves the last library error as it was. */
    juce::Array<juce::uint32> LL_takeWaitingInput();
    libusb_device* refreshDeviceFoundCount_internal (libusb_device** devices, juce::int64 numDevices);

    /** Only the device at this port path counts from now on (an empty path:
        any device, the first one found is used). */
    void LL_restrictToPortPath (const UsbPortPath& path)   { restriction = path; }
    const UsbPortPath& LL_getPortPathRestriction() const    { return restriction; }

    /** The port paths of every device in bootloader mode the last look
        found, whatever the restriction, in order; an empty path for a device
        whose place the library could not tell. */
    std::vector<UsbPortPath> LL_getPortPathsFound() const   { return pathsFound; }

    /** The port paths of the devices in bootloader mode listed now, in
        order, whatever the restriction; none is opened, and only a failure
        is logged, so that it can be asked often. False when the library
        could not list the devices. */
    bool LL_listPortPaths (std::vector<UsbPortPath>& paths);

    /** Where the device of the open handle is plugged in. */
    const UsbPortPath& LL_getConnectedPortPath() const      { return connectedPath; }

    /** Where the device libusb gives is plugged in; empty when it cannot say. */
    static UsbPortPath portPathOf (libusb_device* device);

    juce::int32 getLastLibusbError() const { return lastLibusbError; }
    bool LL_areMultipleDevicesFound() const { return deviceFoundCount > 1; }

protected:
    static juce::String libusbErrorText (int code);

private:
    void log (const juce::String& message) const;
    class DeviceList;
    /** False, with the failure logged, when the library could not list the devices. */
    bool isListed (const DeviceList& devices) const;
    /** Reads the device's descriptor: the library's result, and whether it
        is a device in bootloader mode (our vendor and product id). */
    static int matchBootloader (libusb_device* device, bool& isBootloader);
    void closeAfterFailure (const char* call);

    libusb_device_handle* deviceHandle = nullptr;
    bool disabled = false;
    juce::int32 deviceFoundCount = 0;
    UsbPortPath restriction;
    std::vector<UsbPortPath> pathsFound;
    UsbPortPath connectedPath;
    juce::int32 lastLibusbError = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LowLevelUSB)
};

} // namespace Halvorin
