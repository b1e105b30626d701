#include "../support/TestSupport.h"

using Halvorin::UsbPortPath;

TEST (UsbPortPath, ReadsOnlyTheKernelsNamesOfDevices)
{
    struct Row { const char* text; const char* read; };
    const Row rows[] = {
        { "1-2", "1-2" },
        { "3-1.4.2", "3-1.4.2" },
        { "1-2.3.4.5.6.7.1", "1-2.3.4.5.6.7.1" },     // seven ports: the deepest a bus allows
        { "255-255", "255-255" },
        { "1-2.3.4.5.6.7.1.2", "" },                  // eight
        { "1-2:1.0", "" },                            // an interface of the device
        { "usb1", "" },                               // the root hub
        { "0000:00:14.0", "" },
        { "1-", "" }, { "-2", "" }, { "1-2.", "" }, { "1-.2", "" }, { "1--2", "" },
        { "01-2", "" }, { "1-02", "" }, { "0-2", "" }, { "1-0", "" }, { "1-256", "" }, { "1-+2", "" },
        { " 1-2", "" }, { "1-2 ", "" }, { "", "" },
    };

    for (const auto& row : rows)
    {
        const auto path = UsbPortPath::fromText (row.text);
        EXPECT_EQ (path.toString(), juce::String (row.read)) << row.text;
        EXPECT_EQ (path.isValid(), juce::String (row.read).isNotEmpty()) << row.text;
    }

    // Paths built from numbers follow the rules of the text form: bus 0, a port 0 anywhere or an
    // empty port list makes the path invalid.
    EXPECT_EQ (UsbPortPath (2, { 1, 4 }).toString(), "2-1.4");
    EXPECT_FALSE (UsbPortPath (1, {}).isValid());
    EXPECT_FALSE (UsbPortPath (0, { 1 }).isValid());
    EXPECT_FALSE (UsbPortPath (1, { 1, 0 }).isValid());
}

TEST (UsbPortPath, OrdersByBusThenPortsAsNumbers)
{
    const auto p = [] (const char* text) { return UsbPortPath::fromText (text); };

    // A path sorts before the paths that extend it, and ports compare as numbers: 1-9 precedes
    // 1-10, while as plain text "1-10" would come first.
    EXPECT_TRUE (p ("1-2") < p ("1-2.1"));
    EXPECT_TRUE (p ("1-2.1") < p ("1-10"));
    EXPECT_TRUE (p ("1-9") < p ("1-10"));
    EXPECT_TRUE (p ("1-10") < p ("2-1"));
    EXPECT_FALSE (p ("1-2") < p ("1-2"));
    EXPECT_TRUE (p ("1-2.3") == UsbPortPath (1, { 2, 3 }));
    EXPECT_TRUE (p ("1-2.3") != p ("1-3.2"));
    EXPECT_TRUE (UsbPortPath() < p ("1-1"));
}

// Windows writes where a device sits as location paths, one through the PCI
// tree and often one through the firmware's tables; the bus is the place of
// the device's host controller among those the system lists, as libusb
// numbers buses there.
TEST (UsbPortPath, ReadsWindowsLocationPathsAsLibusbNamesTheDevice)
{
    const std::vector<juce::StringArray> controllers {
        { "PCIROOT(0)#PCI(1400)", "ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)" },
        { "PCIROOT(0)#PCI(1A00)" },
        { "PCIROOT(0)#PCI(1C03)#PCI(0000)", "ACPI(_SB_)#ACPI(PCI0)#ACPI(RP04)#ACPI(PXSX)" },
    };

    struct Row { juce::StringArray device; const char* read; };
    const Row rows[] = {
        { { "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)", "ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#ACPI(RHUB)#ACPI(HS02)" }, "1-2" },
        { { "ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#ACPI(RHUB)#ACPI(HS02)", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)" }, "1-2" },
        { { "PCIROOT(0)#PCI(1A00)#USBROOT(0)#USB(1)#USB(4)" }, "2-1.4" },                  // behind a hub
        { { "PCIROOT(0)#PCI(1C03)#PCI(0000)#USBROOT(0)#USB(3)#USB(1)#USB(12)" }, "3-3.1.12" }, // a card in a PCIe slot
        { { "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USBMI(1)" }, "1-2" },                  // the MIDI interface of the device
        { { "pciroot(0)#pci(1400)#usbroot(0)#usb(7)" }, "1-7" },
        { { "PCIROOT(0)#PCI(1400)#USBROOT(0)" }, "" },                                      // the root hub
        { { "PCIROOT(0)#PCI(0800)#USBROOT(0)#USB(2)" }, "" },                               // a controller not listed
        { { "ACPI(_SB_)#ACPI(PCI0)#ACPI(XHC_)#ACPI(RHUB)#ACPI(HS02)" }, "" },
        { { "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(0)" }, "" },
        { { "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(256)" }, "" },
        { { "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(x2)" }, "" },
        { { "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)#USB(1)#USB(1)#USB(1)#USB(1)#USB(1)#USB(1)#USB(1)" }, "" },
        { { "#USBROOT(0)#USB(2)" }, "" },
        { {}, "" },
    };

    for (const auto& row : rows)
        EXPECT_EQ (UsbPortPath::fromWindowsLocationPaths (row.device, controllers).toString(), juce::String (row.read))
            << row.device.joinIntoString (" | ");

    EXPECT_FALSE (UsbPortPath::fromWindowsLocationPaths ({ "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)" }, {}).isValid());
}
