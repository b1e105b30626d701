// The simulated libusb must be no more lenient than libusb itself, or the
// product's tests would pass against it and fail on a real bus.

#include "../support/SimulatorTest.h"

#include <libusb.h>

using namespace HalvorinTest;

namespace
{
    // Every libusb call in these tests passes a null context, so they all share the default one
    // that SetUp opens and TearDown closes. Handles must be closed by the test itself before
    // TearDown runs.
    class SimulatedLibusbTest : public SimulatorTest
    {
    protected:
        void SetUp() override
        {
            SimulatorTest::SetUp();
            ASSERT_EQ (libusb_init (nullptr), 0);
        }

        // Undoes SetUp in reverse: the libusb context goes first, while what the base fixture set
        // up still stands.
        void TearDown() override
        {
            libusb_exit (nullptr);
            SimulatorTest::TearDown();
        }

        // Returns a new handle, which the caller must close, to the first listed device; at least
        // one must be on the bus. The list can be freed, dropping its references, because an open
        // handle holds its own. The checks are EXPECT because gtest's ASSERT cannot be used in a
        // function that returns a value.
        libusb_device_handle* openFirst()
        {
            libusb_device** list = nullptr;
            EXPECT_GE (libusb_get_device_list (nullptr, &list), 1);
            libusb_device_handle* handle = nullptr;
            EXPECT_EQ (libusb_open (list[0], &handle), 0);
            libusb_free_device_list (list, 1);
            return handle;
        }
    };
}

TEST_F (SimulatedLibusbTest, ConfigurationAndClaimsAsOnLinux)
{
    // Configuration 0 is USB's unconfigured state, in which a device has no interfaces to claim.
    // The first claim below therefore fails until a configuration is set.
    bus.addDevice (1, 0x0080, Mode::bootloader).activeConfiguration = 0;
    auto* first = openFirst();
    auto* second = openFirst();

    EXPECT_EQ (libusb_claim_interface (first, 0), LIBUSB_ERROR_NOT_FOUND); // unconfigured
    EXPECT_EQ (libusb_set_configuration (first, 1), 0);
    int configuration = 0;
    EXPECT_EQ (libusb_get_configuration (first, &configuration), 0);
    EXPECT_EQ (configuration, 1);

    EXPECT_EQ (libusb_claim_interface (first, 0), 0);
    EXPECT_EQ (libusb_claim_interface (second, 0), LIBUSB_ERROR_BUSY);
    // A claim through one handle blocks a configuration change through both, even to the
    // configuration already active. Once the interface is released, the second handle may set it.
    EXPECT_EQ (libusb_set_configuration (first, 1), LIBUSB_ERROR_BUSY);
    EXPECT_EQ (libusb_set_configuration (second, 1), LIBUSB_ERROR_BUSY);
    EXPECT_EQ (libusb_release_interface (first, 0), 0);
    EXPECT_EQ (libusb_set_configuration (second, 1), 0);

    libusb_close (first);
    libusb_close (second);
    // Closing both handles must bring the count back to zero; a leftover here would mean that a
    // list or a handle kept its device reference.
    EXPECT_EQ (simulatedLibusb().getCounters().liveDeviceReferences, 0);
}

TEST_F (SimulatedLibusbTest, TransfersAndUnplugging)
{
    auto& device = bus.addDevice (1, 0x0080, Mode::bootloader);
    // The fault strikes the second counted transfer, after 3 bytes have moved. The unclaimed
    // attempt is refused and not counted, the zero-length one is the first, and the 4-byte one
    // after it is the second, so it times out with 3 transferred.
    device.usbFaults = { { UsbFault::Kind::timeout, 2, 0, 3 } }; // refused transfers do not count
    bus.setTimeoutWaitMs (5);
    auto* handle = openFirst();
    unsigned char bytes[4] = { 0xA5, 0x10, 0x5A, 0xEF };
    int transferred = -1;

    EXPECT_EQ (libusb_bulk_transfer (handle, 0x01, bytes, 4, &transferred, 1000), LIBUSB_ERROR_NOT_FOUND); // not claimed
    ASSERT_EQ (libusb_claim_interface (handle, 0), 0);
    // A zero-length transfer succeeds with nothing moved, yet it takes its place in the fault's
    // count.
    EXPECT_EQ (libusb_bulk_transfer (handle, 0x01, bytes, 0, &transferred, 1000), 0);
    EXPECT_EQ (transferred, 0);
    EXPECT_EQ (libusb_bulk_transfer (handle, 0x01, bytes, 4, &transferred, 1000), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ (transferred, 3); // some bytes moved before the time-out

    // Nothing to answer: the IN transfer times out.
    EXPECT_EQ (libusb_bulk_transfer (handle, 0x81, bytes, 4, &transferred, 1000), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ (transferred, 0);

    bus.unplug (device);
    EXPECT_EQ (libusb_bulk_transfer (handle, 0x01, bytes, 4, &transferred, 1000), LIBUSB_ERROR_NO_DEVICE);
    // With the device gone even the release fails, but the handle must still be closed to give
    // back its reference.
    EXPECT_EQ (libusb_release_interface (handle, 0), LIBUSB_ERROR_NO_DEVICE);
    libusb_close (handle);

    // Back on the bus it is a new device: the old handle's claim is gone.
    bus.plugIn (device, Mode::bootloader);
    auto* again = openFirst();
    EXPECT_EQ (libusb_claim_interface (again, 0), 0);
    libusb_close (again);
    EXPECT_EQ (simulatedLibusb().getCounters().liveDeviceReferences, 0);
    // The claim was never released successfully on the first handle and not released at all on the
    // second, so closing a handle has to drop its claims.
    EXPECT_EQ (simulatedLibusb().getCounters().claimedInterfaces, 0);
}

TEST_F (SimulatedLibusbTest, ADeviceThatLeftDuringATransferIsListedForAMoment)
{
    for (const bool comesBack : { false, true })
    {
        bus.reset();
        auto& device = bus.addDevice (1, 0x0080, Mode::bootloader);
        // The device leaves during the very first transfer, so the host learns of it from that
        // transfer's error before the device list has changed.
        device.usbFaults = { { UsbFault::Kind::unplug, 1, LIBUSB_ERROR_NO_DEVICE } };
        auto* handle = openFirst();
        ASSERT_EQ (libusb_claim_interface (handle, 0), 0);
        unsigned char bytes[4] = { 0xA5, 0x10, 0x5A, 0xEF };
        int transferred = 0;
        EXPECT_EQ (libusb_bulk_transfer (handle, 0x01, bytes, 4, &transferred, 1000), LIBUSB_ERROR_NO_DEVICE);
        libusb_close (handle);

        // Still listed: it opens and tells its configuration, nothing more.
        auto* stale = openFirst();
        int configuration = 0;
        EXPECT_EQ (libusb_get_configuration (stale, &configuration), 0);
        EXPECT_EQ (libusb_claim_interface (stale, 0), LIBUSB_ERROR_NO_DEVICE);
        libusb_close (stale);

        // The removal comes before the next arrival, or after the lag.
        if (comesBack)
            bus.plugIn (device, Mode::bootloader);
        else
            juce::Thread::sleep (SimulatedBus::hotplugLagMs + 50);

        libusb_device** list = nullptr;
        // One device if it came back, since the stale entry must have been replaced and not joined
        // by a second one; none if it stayed away.
        EXPECT_EQ (libusb_get_device_list (nullptr, &list), comesBack ? 1 : 0);
        libusb_free_device_list (list, 1);
    }
}

TEST_F (SimulatedLibusbTest, TheBootloaderRestartsOnceAndNotWhenPulledOut)
{
    // Case 1: the restart command twice before the device leaves (a host
    // that lost the first answer); case 2: pulled out before it leaves.
    for (const bool pulledOut : { false, true })
    {
        bus.reset();
        auto& device = bus.addDevice (1, 0x0080, Mode::bootloader);
        device.restartDelayMs = 0;
        auto* handle = openFirst();
        ASSERT_EQ (libusb_claim_interface (handle, 0), 0);
        unsigned char restart[4] = { 0xA5, 0x01, 0x5A, 0xFE };
        int transferred = 0;
        // The count is compared with this starting value, so the test does not depend on how many
        // sessions the device has already had.
        const int normalSessionBefore = device.normalSession;

        for (int i = 0; i < (pulledOut ? 1 : 2); ++i)
            EXPECT_EQ (libusb_bulk_transfer (handle, 0x01, restart, 4, &transferred, 1000), 0);

        if (pulledOut)
            bus.unplug (device);

        libusb_close (handle);
        EXPECT_TRUE (bus.waitUntilIdle());
        // The pause between the two waits gives a wrongly scheduled second restart time to show
        // itself; a single idle check could pass just before it.
        juce::Thread::sleep (50);
        EXPECT_TRUE (bus.waitUntilIdle());
        EXPECT_EQ (bus.modeOf (device), pulledOut ? Mode::unplugged : Mode::normal) << pulledOut;
        std::lock_guard<std::mutex> guard (bus.getLock());
        // Two commands must still add only one normal session, and a device pulled out adds none.
        EXPECT_EQ (device.normalSession, normalSessionBefore + (pulledOut ? 0 : 1)) << pulledOut;
    }
}

TEST (SimulatedLibusb, ErrorTextsOfLibusb)
{
    // The texts are spelled out here so that this test needs no real library to compare with.
    EXPECT_STREQ (libusb_strerror (LIBUSB_ERROR_NO_DEVICE), "No such device (it may have been disconnected)");
    EXPECT_STREQ (libusb_strerror (LIBUSB_ERROR_TIMEOUT), "Operation timed out");
    EXPECT_STREQ (libusb_strerror (LIBUSB_ERROR_BUSY), "Resource busy");
    EXPECT_STREQ (libusb_strerror (LIBUSB_ERROR_OTHER), "Other error");
    EXPECT_STREQ (libusb_strerror (LIBUSB_ERROR_IO), "Input/Output Error");
}

TEST_F (SimulatedLibusbTest, PortNumbersAsTheKernelPlacedTheDevice)
{
    // The path reads as bus 3, then port 1 of the root, port 4 of the hub there and port 2 of the
    // next hub, which gives the ports 1, 4, 2.
    auto& device = bus.addDevice (1, 0x0080, Mode::bootloader, "3-1.4.2");
    libusb_device** list = nullptr;
    ASSERT_EQ (libusb_get_device_list (nullptr, &list), 1);

    uint8_t ports[7] = {};
    EXPECT_EQ (libusb_get_bus_number (list[0]), 3);
    ASSERT_EQ (libusb_get_port_numbers (list[0], ports, 7), 3);
    EXPECT_EQ (std::vector<int> (ports, ports + 3), (std::vector<int> { 1, 4, 2 }));
    // Three ports do not fit in two entries, which is an overflow and not a shortened answer; a
    // length of 0 is refused as a bad parameter.
    EXPECT_EQ (libusb_get_port_numbers (list[0], ports, 2), LIBUSB_ERROR_OVERFLOW);
    EXPECT_EQ (libusb_get_port_numbers (list[0], ports, 0), LIBUSB_ERROR_INVALID_PARAM);

    // A listed device keeps the place it was found at: moved, it is another device.
    bus.moveToSocket (device, "1-2");
    EXPECT_EQ (libusb_get_bus_number (list[0]), 3);
    libusb_free_device_list (list, 1);

    // Each round takes a fresh list and frees it, as the old one would go on showing bus 3. The
    // count is tested first so that `now[0]` is read only when there is a device; the new place,
    // "1-2", has the single port 2.
    ASSERT_TRUE (runMessageLoopUntil ([&] { libusb_device** now = nullptr; const auto n = libusb_get_device_list (nullptr, &now);
                                  const bool moved = n == 1 && libusb_get_port_numbers (now[0], ports, 7) == 1 && ports[0] == 2;
                                  libusb_free_device_list (now, 1); return moved; }));
}

namespace
{
    /** Each device's thread makes `transfers` OUT transfers of `bytes` at
        once with the others; the wall time of the whole. */
    double msForTransfersAtOnce (std::vector<libusb_device_handle*>& handles, int transfers, int bytes)
    {
        std::vector<std::thread> threads;
        // The clock starts before the threads do, so their start-up can only lengthen the result,
        // which suits callers that check a lower bound.
        const auto start = juce::Time::getMillisecondCounterHiRes();

        for (auto* handle : handles)
            threads.emplace_back ([handle, transfers, bytes]
            {
                // At least one byte is allocated so that a zero-length transfer still has a valid
                // buffer pointer; the length passed on stays 0.
                std::vector<unsigned char> data ((size_t) juce::jmax (1, bytes), 0);

                for (int i = 0; i < transfers; ++i)
                {
                    int moved = 0;
                    // The result is not checked: callers look only at the time taken.
                    libusb_bulk_transfer (handle, 0x01, data.data(), bytes, &moved, 1000);
                }
            });

        for (auto& thread : threads)
            thread.join();

        return juce::Time::getMillisecondCounterHiRes() - start;
    }

    // Claims interface 0 of every listed device and hands the open handles to the caller, who must
    // close them. If listing fails, the negative count skips the loop and the result is empty,
    // which the callers' size checks catch.
    std::vector<libusb_device_handle*> openAndClaimAll()
    {
        libusb_device** list = nullptr;
        const auto count = libusb_get_device_list (nullptr, &list);
        std::vector<libusb_device_handle*> handles;

        for (ssize_t i = 0; i < count; ++i)
        {
            libusb_device_handle* handle = nullptr;
            EXPECT_EQ (libusb_open (list[i], &handle), 0);
            EXPECT_EQ (libusb_claim_interface (handle, 0), 0);
            handles.push_back (handle);
        }

        libusb_free_device_list (list, 1);
        return handles;
    }
}

// Only lower bounds of time are asserted: a loaded machine makes every run
// slower, never faster than the wire allows.
TEST_F (SimulatedLibusbTest, ABusCarriesNineteenPacketsAFrameSharedByEveryDevice)
{
    struct Case { const char* what; int devices; int bytes; int transfers; std::function<juce::String (int)> socket; int packetsPerTransfer; };

    // The rows are sized so that the bus and not the latency sets the pace. 38 devices of 25
    // one-packet transfers make 950 packets, or 50 frames at 19 each, against 25 ms of latency. 4
    // devices of 20 transfers of 640 bytes, 10 packets of 64 each, make 800 packets, or 42 whole
    // frames against 20 ms.
    const Case cases[] = {
        { "38 devices of one packet on one bus",           38, 64,  25, [] (int i) { return "1-" + juce::String (i + 1); }, 1 },
        { "4 devices of 10 packets on one bus",            4,  640, 20, [] (int i) { return "1-" + juce::String (i + 1); }, 10 },
        { "38 devices behind multi-TT hubs of one bus",    38, 64,  25, [] (int i) { return "1-" + juce::String (i / 7 + 1) + "." + juce::String (i % 7 + 1); }, 1 },
        { "a zero-length transfer is a packet",            38, 0,   25, [] (int i) { return "1-" + juce::String (i + 1); }, 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        bus.reset();
        bus.setTransferLatencyMs (1);

        for (int i = 0; i < c.devices; ++i)
            bus.addDevice (16, 0x0101, Mode::bootloader, c.socket (i));

        auto handles = openAndClaimAll();
        ASSERT_EQ ((int) handles.size(), c.devices);

        const auto packets = c.devices * c.transfers * c.packetsPerTransfer;
        const auto frames = packets / 19; // a full-speed frame's bulk packets at most
        // Guards the table itself: a row with too few packets would meet the time bound through
        // latency alone and prove nothing about the shared bus.
        ASSERT_GE (frames, 2 * c.transfers); // twice what the latency alone takes
        // A full-speed frame lasts 1 ms, so frames compare directly with milliseconds. One is
        // taken off because the run may start partway through a frame.
        EXPECT_GE (msForTransfersAtOnce (handles, c.transfers, c.bytes), frames - 1);

        for (auto* handle : handles)
            libusb_close (handle);
    }
}

TEST_F (SimulatedLibusbTest, ASingleTranslatorHubCarriesOneTransferAtATime)
{
    bus.setTransferLatencyMs (1);
    bus.addSingleTranslatorHub ("1-4");

    for (int port = 1; port <= 4; ++port)
        bus.addDevice (16, 0x0101, Mode::bootloader, "1-4." + juce::String (port));

    auto handles = openAndClaimAll();
    ASSERT_EQ (handles.size(), 4u);

    // Four devices of 30 transfers of 1 ms each: 120 ms one after another
    // (30 ms if the hub's ports ran at once).
    EXPECT_GE (msForTransfersAtOnce (handles, 30, 64), 4 * 30 - 1);

    for (auto* handle : handles)
        libusb_close (handle);
}
