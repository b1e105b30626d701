#pragma once

namespace Halvorin
{

/** The bootloader's command protocol: one command word (with data and
    complements) out, one response word back, over the raw USB link. */
class Bootloader : public LowLevelUSB
{
public:
    using BL_Command = BootloaderComm::BL_Command;
    using BL_Response = BootloaderComm::BL_Response;
    using command_result_t = BootloaderComm::command_result_t;

    Bootloader();

    command_result_t getVersionOrID (BL_Command command, juce::uint16& value);
    command_result_t sendSimpleCommand (BL_Command command, BL_Response& response);
    command_result_t sendSimpleCommandWithData (BL_Command command, juce::uint32 data, BL_Response& response);
    command_result_t sendAesIV (const juce::uint32* iv, BL_Response& response);
    command_result_t sendPageData (BL_Command command, const juce::uint32* data, BL_Response& response);
    juce::String getErrorInfoString() const;
    command_result_t isDeviceConnected();
    bool areMultipleDevicesFound() const { return LL_areMultipleDevicesFound(); }
    /** Only the device at this port path counts (empty: any); a device of
        another path that is open is let go. */
    void restrictToPortPath (const UsbPortPath& path);

    /** Every word of the last command went out, whatever became of its answer. */
    bool wasLastCommandSentWhole() const { return lastCommandSentWhole; }

    /** The system refused to open the device found (no permission for it). */
    bool wasAccessDenied() const;

    /** A device in bootloader mode was opened by this link, and whether the
        system refused one since: what this process knows of its access. */
    bool hasOpenedADevice() const       { return openedADevice; }
    bool wasRefusedSinceOpened() const  { return refusedSinceOpened; }

    static juce::uint32 getCommandWord (BL_Command command);

private:
    command_result_t sendOrReceiveData (juce::uint32* words, juce::int32 numWords, transmit_action action);
    command_result_t sendCommandAndReceiveResponse (juce::uint32* words, juce::int32 numWords, BL_Response& response);
    command_result_t receiveResponse (BL_Response& response);
    command_result_t receiveOneHalfword (juce::uint16& value);
    void log (const juce::String& message) const;

    bool connected = false;
    bool answerMayBeWaiting = false;  // an exchange failed: its answer may still arrive
    juce::uint32 receivedWord = 0;
    bool responseReceived = false;
    juce::int32 lastCommand = 0;
    bool lastCommandSentWhole = false;
    bool openedADevice = false;
    bool refusedSinceOpened = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Bootloader)
};

} // namespace Halvorin
