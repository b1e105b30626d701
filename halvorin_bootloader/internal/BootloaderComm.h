#pragma once

namespace Halvorin
{

class Bootloader;

/** The bootloader link as the upgrade engine sees it: every operation
    forwards to the one Bootloader it owns. */
class BootloaderComm
{
public:
    enum BL_Command : juce::int32
    {
        BL_CMD_RESTART_NORMAL_FW = 0x01,
        BL_CMD_SIMPLE_02 = 0x02,
        BL_CMD_GET_DEVICE_ID = 0x10,
        BL_CMD_GET_FW_VERSION = 0x11,
        BL_CMD_SIMPLE_17 = 0x17,
        BL_CMD_ERASE_PAGE = 0x20,
        BL_CMD_ERASE_FW_VERSION = 0x21,
        BL_CMD_WRITE_FW_VERSION = 0x27,
        BL_CMD_CHECK_CRC = 0x30,
        BL_CMD_PROGRAM_PAGE = 0x37,
        BL_CMD_AES_IV = 0x38,
        BL_CMD_PAGE_DATA_FIRST = 0x70,
        BL_CMD_PAGE_DATA_LAST = 0x81
    };

    enum BL_Response : juce::uint32
    {
        BL_RESP_NONE = 0,
        BL_RESP_OK = 0xC0,
        BL_RESP_CHUNK_OK = 0xC1,
        BL_RESP_CRC_OK = 0xC7,
        BL_RESP_CRC_ERROR = 0xD7
    };

    enum command_result_t : juce::int32
    {
        RESULT_SUCCESS = 0,
        RESULT_DISCONNECTED = 1,
        RESULT_TIMEOUT = 2,
        RESULT_ERROR = 3,
        RESULT_INVALID_RESPONSE = 4
    };

    /** Page data goes in 17 chunks of 15 words (codes 0x70 to 0x80), then
        one chunk of the last word (0x81). */
    static constexpr int pageDataWordsPerChunk = 15;
    static constexpr int pageWords = 256;

    /** The word that names a page, in an image file and in the program
        command: the page's number, with the top bit set for a page whose
        data is encrypted. */
    struct PageWord
    {
        juce::uint32 number = 0;
        bool encrypted = false;

        static constexpr juce::uint32 encryptedBit = 0x80000000u;

        static PageWord decode (juce::uint32 word)  { return { word & ~encryptedBit, (word & encryptedBit) != 0 }; }
        juce::uint32 encode() const                 { return number | (encrypted ? encryptedBit : 0u); }
    };

    BootloaderComm();
    ~BootloaderComm();

    command_result_t getVersionOrID (BL_Command command, juce::uint16& value);
    command_result_t sendSimpleCommand (BL_Command command, BL_Response& response);
    command_result_t sendSimpleCommandWithData (BL_Command command, juce::uint32 data, BL_Response& response);
    command_result_t sendAesIV (const juce::uint32* iv, BL_Response& response);
    command_result_t sendPageData (BL_Command command, const juce::uint32* data, BL_Response& response);
    juce::String getErrorInfoString();
    command_result_t isDeviceConnected();
    bool areMultipleDevicesFound();
    /** From now on only the device at this port path is looked for and
        opened; an empty path: any device (the first one found). */
    void restrictToPortPath (const UsbPortPath& path);
    /** The port paths of every device in bootloader mode that the last look
        found, whatever the restriction, in order. */
    std::vector<UsbPortPath> getPortPathsFound();
    /** The port paths of the devices in bootloader mode listed now, none
        opened (LowLevelUSB::LL_listPortPaths); false when they cannot be listed. */
    bool listPortPaths (std::vector<UsbPortPath>& paths);
    /** Where the device last opened is plugged in. */
    UsbPortPath getConnectedPortPath();

    /** Every word of the last command went out, whatever became of its
        answer: a device that leaves the bus at once after a command (as the
        bootloader does after its restart) may take its answer with it. */
    bool wasLastCommandSentWhole();

    /** The last look found a device the system did not let us open: on Linux,
        no udev rule gives the session access to it. */
    bool wasAccessDenied();

    /** This link opened a device in bootloader mode before; the system
        refused one since it last did. */
    bool hasOpenedADevice();
    bool wasRefusedSinceOpened();

private:
    std::unique_ptr<Bootloader> bootloader;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (BootloaderComm)
};

} // namespace Halvorin
