#pragma once

namespace Halvorin
{

/** Where a device is plugged in: its bus and the chain of hub ports to it,
    named as the Linux kernel names the USB device ("1-2.3": bus 1, port 2
    of the root hub, port 3 of the hub there). A device keeps it while it
    stays in the same socket, through its restarts into the bootloader and
    back, so it tells devices of the same model apart. Empty when unknown. */
class UsbPortPath
{
public:
    /** A USB bus has at most seven tiers: the root hub and up to five
        hubs before the device, so at most seven port numbers. */
    static constexpr int maxPortNumbers = 7;

    UsbPortPath() = default;

    /** Invalid (empty) unless the bus and every port are 1 to 255 and
        there are 1 to maxPortNumbers ports. */
    UsbPortPath (int busNumber, const std::vector<int>& portNumbers);

    /** The kernel's name ("1-2.3"); an empty path for anything else (an
        interface "1-2:1.0", a root hub "usb1", surrounding spaces). */
    static UsbPortPath fromText (const juce::String& text);

    /** The path libusb gives a device on Windows, read from the location
        paths Windows keeps for it and for the host controllers. libusb
        numbers a bus by its controller's place among the controllers the
        system lists (1 for the first), and takes the ports as the hubs
        report them, which the location path writes as USB(n) after the
        root hub: "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(1)" on the
        controller "PCIROOT(0)#PCI(1400)" is "1-2.1" if that controller is
        listed first. An interface of the device ("...#USB(2)#USBMI(0)")
        has its device's path. Each entry of hostControllers holds one
        controller's location paths, in the system's order. Empty where no
        path of the device runs through a listed controller. */
    static UsbPortPath fromWindowsLocationPaths (const juce::StringArray& deviceLocationPaths,
                                                 const std::vector<juce::StringArray>& hostControllers);

    bool isValid() const        { return bus != 0; }
    int getBusNumber() const    { return bus; }
    const std::vector<int>& getPortNumbers() const { return ports; }

    /** "1-2.3"; empty for an invalid path. */
    juce::String toString() const;

    bool operator== (const UsbPortPath& other) const { return bus == other.bus && ports == other.ports; }
    bool operator!= (const UsbPortPath& other) const { return ! operator== (other); }
    /** Bus first, then the ports as numbers (1-2 < 1-2.1 < 1-10). */
    bool operator< (const UsbPortPath& other) const;

private:
    int bus = 0;
    std::vector<int> ports;
};

} // namespace Halvorin
