#include "../support/SimulatorTest.h"

#include <halvorin_bootloader/halvorin_bootloader.h>
#include <libusb.h>

using namespace HalvorinTest;
using Halvorin::Bootloader;
using Halvorin::BootloaderComm;
using Halvorin::CRC32;

namespace
{
    using Words = std::vector<juce::uint32>;

    class BootloaderTest : public SimulatorTest
    {
    protected:
        // Adds a device that is already in bootloader mode with version 0x0181. The reference is
        // for setting faults and reading what arrived; the link is not open until connect is
        // called.
        SimulatedDevice& plugInBootloader (int id = 1)
        {
            auto& device = bus.addDevice (id, 0x0181, Mode::bootloader);
            return device;
        }

        void connect()
        {
            // isDeviceConnected is more than a query: it looks for a device and opens it when the
            // link is down.
            ASSERT_EQ (link.isDeviceConnected(), BootloaderComm::RESULT_SUCCESS);
        }

        // Sends one page the way the programming sequence does.
        void sendPage (const std::array<juce::uint32, 256>& page)
        {
            BootloaderComm::BL_Response response;

            // 17 chunks of 15 words make 255, sent with the codes 0x70 to 0x80; word 255 follows
            // alone with 0x81. Chunk 16, for example, carries words 240 to 254. The order matters,
            // as the device refuses a last word that comes too early.
            for (int chunk = 0; chunk < 17; ++chunk)
            {
                ASSERT_EQ (link.sendPageData ((BootloaderComm::BL_Command) (0x70 + chunk), page.data() + 15 * chunk, response),
                           BootloaderComm::RESULT_SUCCESS);
                ASSERT_EQ (response, BootloaderComm::BL_RESP_CHUNK_OK);
            }

            ASSERT_EQ (link.sendPageData (BootloaderComm::BL_CMD_PAGE_DATA_LAST, page.data() + 255, response),
                       BootloaderComm::RESULT_SUCCESS);
            ASSERT_EQ (response, BootloaderComm::BL_RESP_OK);
        }

        // As a member of the derived class the link is built after the base class's constructor
        // has run and destroyed before its destructor.
        BootloaderComm link;
    };

    // Gives the same page for the same seed. The factor for i is odd, so the 256 words all differ
    // and a swapped or shifted chunk changes the page. Word 0 for seed 3 is 0x030004B9; the
    // arithmetic wraps at 32 bits.
    std::array<juce::uint32, 256> makePage (juce::uint32 seed)
    {
        std::array<juce::uint32, 256> page;

        for (size_t i = 0; i < page.size(); ++i)
            page[i] = seed * 0x01000193u + (juce::uint32) i * 0x9E3779B9u;

        return page;
    }
}

TEST (BootloaderWire, CommandWords)
{
    // The low half of a command word is the code followed by 0xA5, and the high half is its
    // complement: code 0x01 gives 0x01A5 below and 0xFE5A above.
    EXPECT_EQ (Bootloader::getCommandWord (BootloaderComm::BL_CMD_RESTART_NORMAL_FW), 0xFE5A01A5u);
    EXPECT_EQ (Bootloader::getCommandWord (BootloaderComm::BL_CMD_GET_DEVICE_ID), 0xEF5A10A5u);
    EXPECT_EQ (Bootloader::getCommandWord (BootloaderComm::BL_CMD_PAGE_DATA_LAST), 0x7E5A81A5u);
    EXPECT_EQ (Bootloader::getCommandWord (BootloaderComm::BL_CMD_WRITE_FW_VERSION), 0xD85A27A5u);
}

TEST_F (BootloaderTest, FramesEveryCommandWithItsDataAndComplements)
{
    auto& device = plugInBootloader();
    connect();
    BootloaderComm::BL_Response response;

    EXPECT_EQ (link.sendSimpleCommandWithData (BootloaderComm::BL_CMD_WRITE_FW_VERSION, 0x103, response),
               BootloaderComm::RESULT_SUCCESS);
    EXPECT_EQ (response, BootloaderComm::BL_RESP_OK);
    EXPECT_EQ (device.traffic.back().code, 0x27);
    // A data word is followed by its complement: 0x103 travels as 0x00000103 and 0xFFFFFEFC.
    EXPECT_EQ (device.traffic.back().data, (Words { 0x00000103, 0xFFFFFEFC }));
    EXPECT_EQ (device.versionBlob, 0x0103);

    // The four words go first and their four complements after them, not in pairs. The last word
    // has its top bit set, so its complement is 0x7FFFFFFF.
    const juce::uint32 iv[4] = { 1, 2, 3, 0x80000000 };
    EXPECT_EQ (link.sendAesIV (iv, response), BootloaderComm::RESULT_SUCCESS);
    EXPECT_EQ (response, BootloaderComm::BL_RESP_OK);
    EXPECT_EQ (device.traffic.back().data, (Words { 1, 2, 3, 0x80000000, ~1u, ~2u, ~3u, 0x7FFFFFFFu }));

    const auto page = makePage (7);
    // Page data carries no complements; the CRC command checks the page as a whole afterwards. The
    // command and 15 words fill 64 bytes.
    EXPECT_EQ (link.sendPageData ((BootloaderComm::BL_Command) 0x70, page.data(), response), BootloaderComm::RESULT_SUCCESS);
    EXPECT_EQ (device.traffic.back().data, Words (page.begin(), page.begin() + 15)); // 16 words with the command
    EXPECT_EQ (link.sendPageData (BootloaderComm::BL_CMD_PAGE_DATA_LAST, page.data() + 255, response),
               BootloaderComm::RESULT_SUCCESS);
    EXPECT_EQ (device.traffic.back().data, Words { page[255] }); // 2 words with the command
    EXPECT_NE (response, BootloaderComm::BL_RESP_OK);            // out of order: the device refuses

    // The device also records commands it refuses, so the 0x81 is in the list.
    EXPECT_EQ (device.commandCodes(), (std::vector<int> { 0x27, 0x38, 0x70, 0x81 }));
}

TEST_F (BootloaderTest, ProgramsAPageWithCrcCheck)
{
    auto& device = plugInBootloader();
    connect();
    BootloaderComm::BL_Response response;
    const auto page = makePage (3);
    // The size is a count of words, 256, not of bytes.
    const auto crc = CRC32::calculate (page.data(), page.size());

    sendPage (page);
    // A single wrong bit in the CRC must be enough for a refusal. The page stays with the device,
    // so the right CRC passes next without sending the page again.
    EXPECT_EQ (link.sendSimpleCommandWithData (BootloaderComm::BL_CMD_CHECK_CRC, crc ^ 1, response), BootloaderComm::RESULT_SUCCESS);
    EXPECT_EQ (response, BootloaderComm::BL_RESP_CRC_ERROR);
    // The text names the last command after C and the device's answer after R. 0xd7 is the CRC
    // error answer.
    EXPECT_EQ (link.getErrorInfoString(), " C=0x30 R=0xd7");

    EXPECT_EQ (link.sendSimpleCommandWithData (BootloaderComm::BL_CMD_CHECK_CRC, crc, response), BootloaderComm::RESULT_SUCCESS);
    EXPECT_EQ (response, BootloaderComm::BL_RESP_CRC_OK);

    // An injected mismatch, once.
    device.failCrcChecksFrom = device.crcChecks + 1;
    // The fault starts at the next check and lasts for one, so the same CRC fails once and then
    // passes with nothing sent in between.
    device.failCrcChecksCount = 1;
    link.sendSimpleCommandWithData (BootloaderComm::BL_CMD_CHECK_CRC, crc, response);
    EXPECT_EQ (response, BootloaderComm::BL_RESP_CRC_ERROR);
    link.sendSimpleCommandWithData (BootloaderComm::BL_CMD_CHECK_CRC, crc, response);
    EXPECT_EQ (response, BootloaderComm::BL_RESP_CRC_OK);

    // An encrypted page needs the IV first; the refusal is the caller's to judge.
    EXPECT_EQ (link.sendSimpleCommandWithData (BootloaderComm::BL_CMD_PROGRAM_PAGE, 0x80000004, response), BootloaderComm::RESULT_SUCCESS);
    EXPECT_NE (response, BootloaderComm::BL_RESP_OK);

    const juce::uint32 iv[4] = { 9, 8, 7, 6 };
    EXPECT_EQ (link.sendAesIV (iv, response), BootloaderComm::RESULT_SUCCESS);
    // Bit 31 of the data marks the page as encrypted and the low bits are its number, so
    // 0x80000004 stores page 4. The refused attempt has not used up the page sent earlier: after
    // the IV the same command succeeds.
    EXPECT_EQ (link.sendSimpleCommandWithData (BootloaderComm::BL_CMD_PROGRAM_PAGE, 0x80000004, response), BootloaderComm::RESULT_SUCCESS);
    EXPECT_EQ (response, BootloaderComm::BL_RESP_OK);
    EXPECT_EQ (device.flash[4], page);
    EXPECT_TRUE (device.pageStoredEncrypted[4]);

    // Erasing takes the bare page number without the encryption bit. Erased flash reads as ones,
    // and so does an erased version, 0xFFFF.
    EXPECT_EQ (link.sendSimpleCommandWithData (BootloaderComm::BL_CMD_ERASE_PAGE, 4, response), BootloaderComm::RESULT_SUCCESS);
    EXPECT_EQ (device.flash[4][0], 0xFFFFFFFFu);
    EXPECT_EQ (link.sendSimpleCommand (BootloaderComm::BL_CMD_ERASE_FW_VERSION, response), BootloaderComm::RESULT_SUCCESS);
    EXPECT_EQ (device.versionBlob, 0xFFFF);
}

TEST_F (BootloaderTest, ComplementedHalfwordAnswers)
{
    auto& device = plugInBootloader (16);
    connect();
    juce::uint16 value = 0;

    EXPECT_EQ (link.getVersionOrID (BootloaderComm::BL_CMD_GET_DEVICE_ID, value), BootloaderComm::RESULT_SUCCESS);
    EXPECT_EQ (value, 16);
    EXPECT_EQ (link.getVersionOrID (BootloaderComm::BL_CMD_GET_FW_VERSION, value), BootloaderComm::RESULT_SUCCESS);
    EXPECT_EQ (value, 0x0181);

    const int next = device.transferCount + 2; // the IN transfer of the next exchange
    // Both faults are set up at once. The second hits the receive of the exchange after next, two
    // transfers on. 0xFFFE0001 is a valid 1; 0x00000001 lacks the complement in its upper half.
    device.usbFaults = { { UsbFault::Kind::wrongAnswer, next, 0, 0, 0xFFFE0001 },
                         { UsbFault::Kind::wrongAnswer, next + 2, 0, 0, 0x00000001 } };
    EXPECT_EQ (link.getVersionOrID (BootloaderComm::BL_CMD_GET_DEVICE_ID, value), BootloaderComm::RESULT_SUCCESS);
    EXPECT_EQ (value, 1);

    LogCapture log;
    // 77 is a marker: a bad answer must leave the caller's value as it was, so a result other than
    // success must be checked before the value is used.
    value = 77;
    EXPECT_EQ (link.getVersionOrID (BootloaderComm::BL_CMD_GET_DEVICE_ID, value), BootloaderComm::RESULT_INVALID_RESPONSE);
    EXPECT_EQ (value, 77);
    EXPECT_EQ (log.messages(), juce::StringArray { "-> invalid response received: 0x1" });
    EXPECT_TRUE (log.lines()[0].contains ("[Bootloader]"));

    // Every bit of the upper half must be the complement of the lower half's:
    // 0xffef0010 is 16; one bit off anywhere above is no answer.
    for (const auto word : { 0xffee0010u, 0xfeef0010u, 0x7fef0010u, 0xffef0110u })
    {
        // The fault is set again in each round because the transfer count has moved on by two. In
        // 0xffef0110 the odd bit is in the lower half: bit 8 is set in both halves.
        device.usbFaults = { { UsbFault::Kind::wrongAnswer, device.transferCount + 2, 0, 0, word } };
        value = 77;
        EXPECT_EQ (link.getVersionOrID (BootloaderComm::BL_CMD_GET_FW_VERSION, value), BootloaderComm::RESULT_INVALID_RESPONSE)
            << juce::String::toHexString ((juce::int64) word);
        EXPECT_EQ (value, 77);
    }
}

TEST_F (BootloaderTest, ResponsesArePassedOnWhole)
{
    auto& device = plugInBootloader();
    connect();
    // The value goes beyond 16 bits on purpose. A response cut to its lower half would read 0xC0,
    // and the error text would lose the rest.
    device.usbFaults = { { UsbFault::Kind::wrongAnswer, device.transferCount + 2, 0, 0, 0x000100C0 } };
    BootloaderComm::BL_Response response;

    EXPECT_EQ (link.sendSimpleCommand (BootloaderComm::BL_CMD_ERASE_FW_VERSION, response), BootloaderComm::RESULT_SUCCESS);
    EXPECT_EQ ((juce::uint32) response, 0x000100C0u);
    EXPECT_EQ (link.getErrorInfoString(), " C=0x21 R=0x100c0");
}

TEST_F (BootloaderTest, WithoutALinkNothingIsSentButTheCommandIsRemembered)
{
    auto& device = plugInBootloader();
    LogCapture log;
    // Starts as an OK so that the test can see the call reset it to BL_RESP_NONE. A caller that
    // looks at the response alone must not find an old success there.
    BootloaderComm::BL_Response response = BootloaderComm::BL_RESP_OK;

    EXPECT_EQ (link.getErrorInfoString(), "");
    // The device is plugged in but connect was not called, and sending a command does not open the
    // link by itself.
    EXPECT_EQ (link.sendSimpleCommand (BootloaderComm::BL_CMD_ERASE_FW_VERSION, response), BootloaderComm::RESULT_DISCONNECTED);
    EXPECT_EQ (response, BootloaderComm::BL_RESP_NONE);
    EXPECT_TRUE (device.traffic.empty());
    EXPECT_TRUE (log.lines().isEmpty());
    // There is no E part because no libusb call failed, and no R part because no answer came.
    EXPECT_EQ (link.getErrorInfoString(), " C=0x21");
}

TEST_F (BootloaderTest, TransferFailuresAreClassifiedAndLogged)
{
    auto& device = plugInBootloader();
    connect();
    bus.setTimeoutWaitMs (10);
    BootloaderComm::BL_Response response;
    // Capturing starts after connect, so the first message below belongs to the first failed
    // command and the indexes 0 to 3 count from there.
    LogCapture log;

    // No answer: the receive times out with nothing in the buffer.
    device.usbFaults = { { UsbFault::Kind::timeout, device.transferCount + 2 } };
    EXPECT_EQ (link.sendSimpleCommandWithData (BootloaderComm::BL_CMD_CHECK_CRC, 5, response), BootloaderComm::RESULT_TIMEOUT);
    EXPECT_EQ (response, BootloaderComm::BL_RESP_NONE);
    EXPECT_EQ (log.messages().joinIntoString ("|"), "Timed out while receiving data (0x0 )");
    // An E part with libusb's text comes first when a transfer failed; R is missing because
    // nothing was received.
    EXPECT_EQ (link.getErrorInfoString(), " E=Operation timed out C=0x30");

    // The answer the receive missed is still there: the next command reads
    // and drops it first.
    EXPECT_EQ (link.sendSimpleCommand (BootloaderComm::BL_CMD_ERASE_FW_VERSION, response), BootloaderComm::RESULT_SUCCESS);
    EXPECT_EQ (response, BootloaderComm::BL_RESP_OK);
    // 0xd7 is the CRC error answer to the check that timed out. Taken for the answer to the erase
    // command, it would have reported a failure that did not happen.
    EXPECT_EQ (log.messages()[1], "Discarded an answer that arrived too late: 0xd7");

    // A yanked device as some host controllers report it: an I/O error.
    device.usbFaults = { { UsbFault::Kind::unplug, device.transferCount + 1, LIBUSB_ERROR_IO } };
    // LIBUSB_ERROR_IO does not prove that the device has gone, so this call returns RESULT_ERROR;
    // it takes the next command to find the link down.
    EXPECT_EQ (link.sendSimpleCommand (BootloaderComm::BL_CMD_ERASE_FW_VERSION, response), BootloaderComm::RESULT_ERROR);
    // The word in brackets is the command word that was being sent, here for code 0x21.
    EXPECT_EQ (log.messages()[2], "Error while sending data (0xde5a21a5 ): Input/Output Error");

    // From then on the device is gone.
    EXPECT_EQ (link.sendSimpleCommand (BootloaderComm::BL_CMD_ERASE_FW_VERSION, response), BootloaderComm::RESULT_DISCONNECTED);
    EXPECT_EQ (log.messages()[3], "Device was disconnected!");
    const auto trafficBefore = device.traffic.size();
    // Once the link is down, a command returns without a transfer and without another message, so
    // the log stays at four lines.
    EXPECT_EQ (link.sendSimpleCommand (BootloaderComm::BL_CMD_ERASE_FW_VERSION, response), BootloaderComm::RESULT_DISCONNECTED);
    EXPECT_EQ (device.traffic.size(), trafficBefore);
    EXPECT_EQ (log.messages().size(), 4);
}

TEST_F (BootloaderTest, UnplugCodesOverflowAndTheTimeOutPassedToLibusb)
{
    auto& device = plugInBootloader();
    connect();
    BootloaderComm::BL_Response response;

    // Every transfer waits at most 1000 ms (0 would mean for ever).
    EXPECT_EQ (link.sendSimpleCommand (BootloaderComm::BL_CMD_ERASE_FW_VERSION, response), BootloaderComm::RESULT_SUCCESS);
    EXPECT_EQ (simulatedLibusb().getCounters().lastBulkTimeoutMs, 1000u);

    // A device that sends more than one word.
    LogCapture log;
    device.usbFaults = { { UsbFault::Kind::babble, device.transferCount + 2 } };
    // The bytes that did arrive appear in the log but are not passed on as a response.
    EXPECT_EQ (link.sendSimpleCommand (BootloaderComm::BL_CMD_ERASE_FW_VERSION, response), BootloaderComm::RESULT_ERROR);
    EXPECT_EQ (response, BootloaderComm::BL_RESP_NONE);
    EXPECT_EQ (log.messages(), juce::StringArray { "Error while receiving data (0xabababab ): Overflow" });

    // Pulled out mid-transfer, as the kernel reports it when it kills the
    // transfer: the link is down at once, in either direction.
    for (const int transferOffset : { 1, 2 })
    {
        // The fault of the round before has pulled the device out, so it has to be plugged in and
        // connected again before the next direction is tried.
        bus.plugIn (device, Mode::bootloader);
        connect();
        LogCapture unplugged;
        device.usbFaults = { { UsbFault::Kind::unplug, device.transferCount + transferOffset, LIBUSB_ERROR_NO_DEVICE } };
        // LIBUSB_ERROR_NO_DEVICE is clear enough to report the disconnection in the same call,
        // unlike the I/O error in the test above. The handle must be closed as well, which the
        // counter below confirms.
        EXPECT_EQ (link.sendSimpleCommand (BootloaderComm::BL_CMD_ERASE_FW_VERSION, response), BootloaderComm::RESULT_DISCONNECTED);
        EXPECT_EQ (unplugged.messages(), juce::StringArray { "Device was disconnected!" }) << transferOffset;
        EXPECT_EQ (simulatedLibusb().getCounters().openHandles, 0);
    }
}

TEST_F (BootloaderTest, AnAnswerThatArrivesTooLateIsNeverTakenForTheNextOne)
{
    // A bootloader that keeps an unread answer: a CRC check whose answer came
    // after the receive had timed out must not vouch for the next page.
    auto& device = plugInBootloader();
    device.keepsUnreadAnswers = true;
    connect();
    bus.setTimeoutWaitMs (10);
    BootloaderComm::BL_Response response;

    const auto page = makePage (7);
    sendPage (page);
    const auto crc = CRC32::calculate (page.data(), page.size());
    // The send gets through and the device works out its answer; it is the receive that fails,
    // which leaves a CRC OK waiting.
    device.usbFaults = { { UsbFault::Kind::timeout, device.transferCount + 2 } };
    EXPECT_EQ (link.sendSimpleCommandWithData (BootloaderComm::BL_CMD_CHECK_CRC, crc, response), BootloaderComm::RESULT_TIMEOUT);

    LogCapture log;
    // The CRC is wrong on purpose. If the waiting 0xc7, a CRC OK, were taken for this answer, a
    // bad page would pass as good.
    EXPECT_EQ (link.sendSimpleCommandWithData (BootloaderComm::BL_CMD_CHECK_CRC, crc ^ 1, response), BootloaderComm::RESULT_SUCCESS);
    EXPECT_EQ (response, BootloaderComm::BL_RESP_CRC_ERROR);
    EXPECT_EQ (log.messages(), juce::StringArray { "Discarded an answer that arrived too late: 0xc7" });

    // Once read, nothing more is looked for.
    const auto transfers = device.transferCount;
    EXPECT_EQ (link.sendSimpleCommand (BootloaderComm::BL_CMD_ERASE_FW_VERSION, response), BootloaderComm::RESULT_SUCCESS);
    EXPECT_EQ (response, BootloaderComm::BL_RESP_OK);
    // Two transfers are one send and one receive. A further search for a late answer would have
    // made it three and slowed down each command.
    EXPECT_EQ (device.transferCount, transfers + 2);
}

TEST_F (BootloaderTest, LinkCheckProbesReconnectsAndNoticesUnplugging)
{
    auto& device = plugInBootloader();
    LogCapture log;

    ASSERT_EQ (link.isDeviceConnected(), BootloaderComm::RESULT_SUCCESS);
    EXPECT_EQ (log.messages(), (juce::StringArray { "Found 1 device(s) connected in bootloader mode",
                                                    "Trying to connect... Success!" }));
    EXPECT_TRUE (device.traffic.empty()); // a fresh connection is not probed

    // A working link: counted again and probed with one 0x10, no reconnection.
    auto& second = bus.addDevice (16, 0x0200, Mode::bootloader);
    // The second call keeps the device that is open and checks it with 0x10, the device ID
    // command. The new device shows in the count alone: one handle stays open, and the link does
    // not move over.
    EXPECT_EQ (link.isDeviceConnected(), BootloaderComm::RESULT_SUCCESS);
    EXPECT_EQ (device.commandCodes(), std::vector<int> { 0x10 });
    EXPECT_TRUE (link.areMultipleDevicesFound());
    EXPECT_EQ (simulatedLibusb().getCounters().openHandles, 1);
    // Takes the second device away first, so that the next check finds nothing to connect to in
    // its place.
    bus.unplug (second);

    LogCapture afterUnplug;
    bus.unplug (device);
    EXPECT_EQ (link.isDeviceConnected(), BootloaderComm::RESULT_DISCONNECTED);
    // The count appears twice because the call goes through two steps: it sees that the open
    // device is gone and closes it, then searches again in order to reconnect.
    EXPECT_EQ (afterUnplug.messages(), (juce::StringArray { "Found 0 device(s) connected in bootloader mode",
                                                            "Device was disconnected!",
                                                            "Found 0 device(s) connected in bootloader mode",
                                                            "Trying to connect... Failed, device was not found" }));
    EXPECT_FALSE (link.areMultipleDevicesFound());
    EXPECT_EQ (simulatedLibusb().getCounters().openHandles, 0);

    // Back again (as after a restart): found and connected anew.
    bus.plugIn (device, Mode::bootloader);
    EXPECT_EQ (link.isDeviceConnected(), BootloaderComm::RESULT_SUCCESS);
}

TEST_F (BootloaderTest, ConnectionErrorsAndDisabledTransport)
{
    plugInBootloader();
    // The device is found but cannot be claimed, as when another program holds it. That is
    // RESULT_ERROR and not RESULT_DISCONNECTED, so a caller can tell the two cases apart.
    simulatedLibusb().failNext (LibusbCall::claimInterface, LIBUSB_ERROR_BUSY);
    LogCapture log;

    EXPECT_EQ (link.isDeviceConnected(), BootloaderComm::RESULT_ERROR);
    EXPECT_EQ (log.messages().strings.getLast(), "Trying to connect... Connection error: Resource busy");
    EXPECT_EQ (link.getErrorInfoString(), " E=Resource busy");

    // Has to be set before the second BootloaderComm is built, because libusb is initialised in
    // its constructor. The fixture's own link is already past that point.
    simulatedLibusb().failNext (LibusbCall::init, LIBUSB_ERROR_OTHER);
    LogCapture disabledLog;
    BootloaderComm disabled;
    BootloaderComm::BL_Response response;
    juce::uint16 value = 0;
    EXPECT_TRUE (disabledLog.contains ("LibUSB Init error!"));
    // Without libusb the calls return RESULT_ERROR, since nothing can be said about whether a
    // device is plugged in.
    EXPECT_EQ (disabled.isDeviceConnected(), BootloaderComm::RESULT_ERROR);
    EXPECT_EQ (disabled.getVersionOrID (BootloaderComm::BL_CMD_GET_DEVICE_ID, value), BootloaderComm::RESULT_ERROR);
    EXPECT_EQ (disabled.sendSimpleCommand (BootloaderComm::BL_CMD_RESTART_NORMAL_FW, response), BootloaderComm::RESULT_ERROR);
    EXPECT_FALSE (disabled.areMultipleDevicesFound());
    // The failed initialisation stays as the E part through the later calls, while C follows the
    // last command asked for, 0x01.
    EXPECT_EQ (disabled.getErrorInfoString(), " E=Other error C=0x1");
}

TEST_F (BootloaderTest, RestartCommandBringsTheDeviceBackInNormalMode)
{
    auto& device = plugInBootloader();
    device.restartDelayMs = 50;
    connect();
    BootloaderComm::BL_Response response;

    // The device answers before it leaves the bus, so the restart command gets a normal OK.
    EXPECT_EQ (link.sendSimpleCommand (BootloaderComm::BL_CMD_RESTART_NORMAL_FW, response), BootloaderComm::RESULT_SUCCESS);
    EXPECT_EQ (response, BootloaderComm::BL_RESP_OK);
    // The mode changes after the delay, so the test must wait for the bus before it looks at the
    // device.
    EXPECT_TRUE (bus.waitUntilIdle());
    EXPECT_EQ (device.mode, Mode::normal);
    // The device is still plugged in, but in normal mode it does not count for this link.
    EXPECT_EQ (link.isDeviceConnected(), BootloaderComm::RESULT_DISCONNECTED);
}

// Restricted to a socket, the link sees, counts and opens only the device
// there, and lets go of a device elsewhere that it has open.
TEST_F (BootloaderTest, RestrictedToASocketTheLinkOpensOnlyTheDeviceThere)
{
    auto& outer = bus.addDevice (1, 0x0181, Mode::bootloader, "1-10");
    auto& inner = bus.addDevice (16, 0x0200, Mode::bootloader, "1-2.1");
    auto& third = bus.addDevice (16, 0x0201, Mode::bootloader, "1-3");
    juce::uint16 id = 0;

    link.restrictToPortPath (Halvorin::UsbPortPath::fromText ("1-3"));
    LogCapture log;
    connect();
    EXPECT_FALSE (link.areMultipleDevicesFound());
    EXPECT_TRUE (log.contains ("Found 1 device(s) connected in bootloader mode at 1-3 (3 in all)"));
    EXPECT_EQ (link.getConnectedPortPath().toString(), "1-3");
    std::vector<juce::String> found;
    for (const auto& path : link.getPortPathsFound())
        found.push_back (path.toString());
    EXPECT_EQ (found, (std::vector<juce::String> { "1-2.1", "1-3", "1-10" }));

    ASSERT_EQ (link.getVersionOrID (BootloaderComm::BL_CMD_GET_FW_VERSION, id), BootloaderComm::RESULT_SUCCESS);
    EXPECT_EQ (id, 0x0201);

    // Another socket: the open device is let go, the one there is opened.
    link.restrictToPortPath (Halvorin::UsbPortPath::fromText ("1-2.1"));
    ASSERT_EQ (link.getVersionOrID (BootloaderComm::BL_CMD_GET_FW_VERSION, id), BootloaderComm::RESULT_DISCONNECTED);
    connect();
    ASSERT_EQ (link.getVersionOrID (BootloaderComm::BL_CMD_GET_FW_VERSION, id), BootloaderComm::RESULT_SUCCESS);
    EXPECT_EQ (id, 0x0200);
    EXPECT_TRUE (outer.traffic.empty());
    EXPECT_EQ (simulatedLibusb().getCounters().openHandles, 1);

    // An empty socket has no device, whatever else is plugged in.
    link.restrictToPortPath (Halvorin::UsbPortPath::fromText ("1-7"));
    EXPECT_EQ (link.isDeviceConnected(), BootloaderComm::RESULT_DISCONNECTED);
    EXPECT_EQ (simulatedLibusb().getCounters().openHandles, 0);

    // No restriction: the first device libusb lists, as before.
    link.restrictToPortPath ({});
    connect();
    EXPECT_TRUE (link.areMultipleDevicesFound());
    EXPECT_EQ (link.getConnectedPortPath().toString(), "1-10");
    juce::ignoreUnused (inner, third);
}
