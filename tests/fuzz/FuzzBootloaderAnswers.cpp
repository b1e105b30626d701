// The words a device in its bootloader answers over USB, through the
// bootloader link and the simulated libusb: every answer is the fuzzer's.
#include <halvorin_bootloader/halvorin_bootloader.h>
#include <SimulatedBus.h>

// Results and responses are never compared with anything, so a run fails only by crashing, hanging
// or tripping a sanitizer.
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    using namespace Halvorin;
    using BL = BootloaderComm;
    // Only whole words count: 11 bytes give 2 words and the last 3 bytes are ignored.
    const auto numWords = size / 4;

    // Zero words would make the modulo below divide by zero.
    if (numWords == 0 || numWords > 256)
        return 0;

    // The bus is shared between runs, so it is reset before this run's device is added.
    auto& bus = Simulation::SimulatedBus::get();
    bus.reset();
    bus.setTimeoutWaitMs (0);
    auto& device = bus.addDevice (16, 0x0101, Simulation::SimulatedDevice::Mode::bootloader);

    {
        // Transfers count from 1 and the words repeat: with 3 words, transfers 1 to 4 get words 0,
        // 1, 2, 0. The lock is released before the link is created.
        const std::lock_guard<std::mutex> guard (bus.getLock());

        // Every IN transfer gets a word of the input, in turn.
        for (int transfer = 1; transfer <= 4096; ++transfer)
            device.usbFaults.push_back ({ Simulation::SimulatedDevice::UsbFault::Kind::wrongAnswer, transfer, 0, 0,
                                          juce::ByteOrder::littleEndianInt (data + 4 * ((size_t) (transfer - 1) % numWords)) });
    }

    Bootloader bootloader;
    juce::uint16 value = 0;
    BL::BL_Response response = BL::BL_RESP_NONE;
    juce::uint32 page[BL::pageWords] = {};
    const juce::uint32 iv[4] = { 1, 2, 3, 4 };

    if (bootloader.isDeviceConnected() == BL::RESULT_SUCCESS)
    {
        // Return values are ignored, so a failed command doesn't keep the later ones from being
        // tried.
        bootloader.getVersionOrID (BL::BL_CMD_GET_DEVICE_ID, value);
        bootloader.getVersionOrID (BL::BL_CMD_GET_FW_VERSION, value);
        bootloader.sendAesIV (iv, response);
        bootloader.sendSimpleCommand (BL::BL_CMD_ERASE_FW_VERSION, response);
        bootloader.sendPageData (BL::BL_CMD_PAGE_DATA_FIRST, page, response);
        bootloader.sendSimpleCommandWithData (BL::BL_CMD_CHECK_CRC, 0x12345678, response);
        bootloader.sendSimpleCommandWithData (BL::BL_CMD_PROGRAM_PAGE, 4, response);
        bootloader.getErrorInfoString();
    }

    return 0;
}
