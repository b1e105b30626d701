#include "../support/SimulatorTest.h"

#include <halvorin_bootloader/halvorin_bootloader.h>
#include <libusb.h>

using namespace HalvorinTest;
using Halvorin::LowLevelUSB;

using LowLevelUSBTest = SimulatorTest;

TEST_F (LowLevelUSBTest, NoDeviceAttached)
{
    bus.addDevice (1, 0x0080, Mode::normal); // a device in normal mode is not on the bootloader's bus
    LogCapture log;
    {
        // The inner block destroys usb before the log and the exit count are read below, so
        // whatever its destructor does is already included.
        LowLevelUSB usb;
        EXPECT_EQ (usb.LL_connect(), LIBUSB_ERROR_NO_DEVICE);
        EXPECT_FALSE (usb.LL_areMultipleDevicesFound());

        juce::uint32 word = 0;
        EXPECT_EQ (usb.LL_transfer (&word, 1, LowLevelUSB::TRANSMIT_SEND), LIBUSB_ERROR_NO_DEVICE);
        EXPECT_EQ (simulatedLibusb().getCounters().liveDeviceReferences, 0);
    }

    EXPECT_EQ (log.messages(), juce::StringArray { "Found 0 device(s) connected in bootloader mode" });
    EXPECT_TRUE (log.lines()[0].contains ("[LowLevelUSB]"));
    EXPECT_EQ (simulatedLibusb().getCounters().exitCalls, 1);
}

TEST_F (LowLevelUSBTest, CountsOnlyBootloaderIdsAndOpensTheFirst)
{
    // Neither of these id pairs may be counted: four devices end up on the bus, and the expected
    // count is 2.
    bus.addOtherUsbDevice (0x28E9, 0x1234);
    bus.addOtherUsbDevice (0x1234, 0xA1E4);
    auto& first = bus.addDevice (16, 0x0200, Mode::bootloader);
    auto& second = bus.addDevice (1, 0x0080, Mode::bootloader);
    LogCapture log;

    LowLevelUSB usb;
    ASSERT_EQ (usb.LL_connect(), 0);
    EXPECT_TRUE (usb.LL_areMultipleDevicesFound());
    EXPECT_EQ (log.messages(), juce::StringArray { "Found 2 device(s) connected in bootloader mode" });

    juce::uint32 word = 0xEF5A10A5;
    ASSERT_EQ (usb.LL_transfer (&word, 1, LowLevelUSB::TRANSMIT_SEND), 0);
    EXPECT_EQ (first.traffic.size(), 1u);
    EXPECT_TRUE (second.traffic.empty());

    // Counting again touches nothing that is open.
    bus.unplug (second);
    EXPECT_EQ (usb.LL_refreshDeviceFoundCount(), 0);
    EXPECT_FALSE (usb.LL_areMultipleDevicesFound());
    EXPECT_EQ (simulatedLibusb().getCounters().openHandles, 1);
    EXPECT_EQ (simulatedLibusb().getCounters().liveDeviceReferences, 1); // only the open handle's
}

TEST_F (LowLevelUSBTest, SetsTheConfigurationOnlyWhenItDiffersThenClaims)
{
    // With 1 the device already has the wanted configuration and no set call may be made; with 0
    // exactly one is needed.
    for (int activeConfiguration : { 1, 0 })
    {
        bus.reset();
        auto& device = bus.addDevice (1, 0x0080, Mode::bootloader);
        device.activeConfiguration = activeConfiguration;

        LowLevelUSB usb;
        ASSERT_EQ (usb.LL_connect(), 0) << activeConfiguration;
        EXPECT_EQ (simulatedLibusb().getCounters().setConfigurationCalls, activeConfiguration == 1 ? 0 : 1);
        EXPECT_EQ (device.activeConfiguration, 1);
        EXPECT_EQ (simulatedLibusb().getCounters().claimedInterfaces, 1);

        // A second connection releases and closes the first handle.
        ASSERT_EQ (usb.LL_connect(), 0);
        EXPECT_EQ (simulatedLibusb().getCounters().openHandles, 1);
        EXPECT_EQ (simulatedLibusb().getCounters().claimedInterfaces, 1);
        // The total does not grow on reconnecting, because the device is still in configuration 1
        // from the first connection.
        EXPECT_EQ (simulatedLibusb().getCounters().setConfigurationCalls, activeConfiguration == 1 ? 0 : 1);
    }

    // Each usb goes out of scope at the end of its round, which must close the handle it still
    // held.
    EXPECT_EQ (simulatedLibusb().getCounters().openHandles, 0);
}

TEST_F (LowLevelUSBTest, EveryFailingCallIsLoggedAndLeavesNothingOpen)
{
    struct Row { LibusbCall call; int code; juce::String logLine; };

    for (const auto& row : {
             Row { LibusbCall::getDeviceList, LIBUSB_ERROR_NO_MEM, "Error in libusb_get_device_list: Insufficient memory" },
             Row { LibusbCall::getDeviceDescriptor, LIBUSB_ERROR_IO, "Error in libusb_get_device_descriptor: Input/Output Error" },
             Row { LibusbCall::open, LIBUSB_ERROR_ACCESS, "Error in libusb_open: Access denied (insufficient permissions)" },
             Row { LibusbCall::getConfiguration, LIBUSB_ERROR_PIPE, "Error in libusb_get_configuration: Pipe error" },
             Row { LibusbCall::setConfiguration, LIBUSB_ERROR_BUSY, "Error in libusb_set_configuration: Resource busy" },
             Row { LibusbCall::claimInterface, LIBUSB_ERROR_BUSY, "Error in libusb_claim_interface: Resource busy" } })
    {
        bus.reset();
        // Configuration 0 forces the connection through libusb_set_configuration. Starting at 1
        // would skip that call, and the row that makes it fail would connect without an error.
        bus.addDevice (1, 0x0080, Mode::bootloader).activeConfiguration = 0;
        simulatedLibusb().failNext (row.call, row.code);
        LogCapture log;

        LowLevelUSB usb;
        EXPECT_EQ (usb.LL_connect(), row.code) << row.logLine;
        EXPECT_EQ (usb.getLastLibusbError(), row.code);
        EXPECT_TRUE (log.contains (row.logLine)) << log.messages().joinIntoString ("|");
        // How much must be undone depends on the row: a failing device list leaves no handle to
        // close, while a failing claim comes after the handle was opened.
        EXPECT_EQ (simulatedLibusb().getCounters().openHandles, 0);
        EXPECT_EQ (simulatedLibusb().getCounters().liveDeviceReferences, 0);

        juce::uint32 word = 0;
        EXPECT_EQ (usb.LL_transfer (&word, 1, LowLevelUSB::TRANSMIT_SEND), LIBUSB_ERROR_NO_DEVICE);
    }
}

TEST_F (LowLevelUSBTest, Transfers)
{
    auto& device = bus.addDevice (1, 0x0080, Mode::bootloader);
    // The second field is the number of the transfer that meets the fault, counted from 1 as in
    // the comments below. For the short transfer the last field is the bytes that get through,
    // here 2 of the 4 in one word; for the unplug the third is the code returned.
    device.usbFaults = { { UsbFault::Kind::shortTransfer, 2, 0, 2 },
                         { UsbFault::Kind::timeout, 3, 0, 2 },
                         { UsbFault::Kind::unplug, 5, LIBUSB_ERROR_IO } };
    bus.setTimeoutWaitMs (10);

    LowLevelUSB usb;
    ASSERT_EQ (usb.LL_connect(), 0);
    LogCapture log;

    juce::uint32 words[16] = { 0xEF5A10A5 };
    // The empty transfer still reaches the bus and uses up number 1. If it were skipped, every
    // fault armed above would hit one call later.
    EXPECT_EQ (usb.LL_transfer (words, 0, LowLevelUSB::TRANSMIT_SEND), 0);        // 1: zero-length
    // The simulated library reports no error code here, so the wrapper itself must compare the
    // byte counts and turn the difference into LIBUSB_ERROR_OTHER.
    EXPECT_EQ (usb.LL_transfer (words, 1, LowLevelUSB::TRANSMIT_SEND), LIBUSB_ERROR_OTHER); // 2: short
    EXPECT_EQ (usb.getLastLibusbError(), LIBUSB_ERROR_OTHER);
    EXPECT_EQ (log.messages(), juce::StringArray { "Not all data was sent/received, only 2 bytes out of 4" });

    EXPECT_EQ (usb.LL_transfer (words, 1, LowLevelUSB::TRANSMIT_SEND), LIBUSB_ERROR_TIMEOUT); // 3
    EXPECT_EQ (usb.LL_transfer (words, 16, LowLevelUSB::TRANSMIT_SEND), 0);                 // 4: 64 bytes
    EXPECT_EQ (device.traffic.back().data.size(), 15u);
    // The transfer during which the device vanishes returns the library's own code; the one after
    // it finds no device and returns LIBUSB_ERROR_NO_DEVICE.
    EXPECT_EQ (usb.LL_transfer (words, 1, LowLevelUSB::TRANSMIT_RECEIVE), LIBUSB_ERROR_IO);  // 5: yanked
    EXPECT_EQ (usb.LL_transfer (words, 1, LowLevelUSB::TRANSMIT_RECEIVE), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ (log.messages().size(), 1); // errors of the library are the layer above's to log
}

TEST_F (LowLevelUSBTest, DisabledWhenTheLibraryFailsToInitialise)
{
    bus.addDevice (1, 0x0080, Mode::bootloader);
    // Must be armed before usb is constructed, since the constructor is what initialises the
    // library.
    simulatedLibusb().failNext (LibusbCall::init, LIBUSB_ERROR_OTHER);
    LogCapture log;
    {
        LowLevelUSB usb;
        EXPECT_TRUE (usb.LL_isDisabled());
        EXPECT_EQ (usb.getLastLibusbError(), LIBUSB_ERROR_OTHER);

        juce::uint32 word = 0;
        EXPECT_EQ (usb.LL_transfer (&word, 1, LowLevelUSB::TRANSMIT_SEND), LIBUSB_ERROR_NO_DEVICE);
        usb.LL_disconnect();
    }

    EXPECT_EQ (log.messages(), juce::StringArray { "Failed to initialize libusb! Disabling..." });
    // Initialisation failed, so there is nothing to shut down and the destructor must not call
    // libusb's exit.
    EXPECT_EQ (simulatedLibusb().getCounters().exitCalls, 0);
    EXPECT_EQ (simulatedLibusb().getCounters().openHandles, 0);
}
