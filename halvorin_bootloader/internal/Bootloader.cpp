/*
 * Speaks the bootloader's command and answer protocol on top of the raw USB link it inherits. The
 * public senders build a block of words headed by a command word and pass it through
 * sendOrReceiveData, which moves it, keeps the state for error reports and turns libusb codes into
 * command results. isDeviceConnected has to succeed first: it alone sets connected, and without
 * that an exchange ends before any USB transfer. A result tells whether the exchange worked; the
 * device's verdict on the command is in the response.
 */
namespace Halvorin
{

namespace
{
    juce::String hex (juce::uint32 value)   { return juce::String::toHexString ((juce::int64) value); }

    // Called just from jassert, which evaluates nothing in a normal release build, hence
    // maybe_unused.
    [[maybe_unused]] bool isOneOf (int command, std::initializer_list<int> accepted)
    {
        return std::find (accepted.begin(), accepted.end(), command) != accepted.end();
    }
}

Bootloader::Bootloader()
{
    // The base constructor has already run, so the flag is settled. Nothing is thrown: later
    // exchanges return RESULT_ERROR.
    if (LL_isDisabled())
        log ("LibUSB Init error!");
}

void Bootloader::log (const juce::String& message) const
{
    HvnFileLogger::getInstance()->writeLog (typeid (Bootloader).name(), message, false);
}

// Packs the code between two fixed bytes, with its complement on top. Code 0x10 gives 0xEF000000 |
// 0x5A0000 | 0x1000 | 0xA5 = 0xEF5A10A5; sendOrReceiveData gets the code back from bits 8 to 15.
juce::uint32 Bootloader::getCommandWord (BL_Command command)
{
    const auto code = static_cast<juce::uint32> (command) & 0xFF;
    return ((~code & 0xFF) << 24) | 0x5A0000 | (code << 8) | 0xA5;
}

Bootloader::command_result_t Bootloader::sendOrReceiveData (juce::uint32* words, juce::int32 numWords,
                                                            transmit_action action)
{
    if (action == TRANSMIT_RECEIVE)
    {
        jassert (numWords == 1 && words == &receivedWord);
        // Cleared before the checks below, so that a failed read does not leave an earlier answer
        // in the error report.
        responseReceived = false;
        receivedWord = 0;
    }
    else
    {
        // Noted before anything can fail, so that the error report names this command even if it
        // never went out.
        lastCommand = static_cast<juce::int32> ((words[0] >> 8) & 0xFF);
        lastCommandSentWhole = false;
    }

    if (LL_isDisabled())
        return BootloaderComm::RESULT_ERROR;

    if (! connected)
        return BootloaderComm::RESULT_DISCONNECTED;

    // Every exchange is one answer to one command, and nothing tells answers
    // apart: after a failed exchange, an answer that arrived late would pass
    // for the next command's. It is read and dropped before that is sent.
    if (action == TRANSMIT_SEND && std::exchange (answerMayBeWaiting, false))
        for (const auto word : LL_takeWaitingInput())
            log ("Discarded an answer that arrived too late: 0x" + hex (word));

    const auto result = LL_transfer (words, numWords, action);
    // A timeout or other error may leave an answer on its way, which the next send then drops.
    // With the device gone there is nothing left to read.
    answerMayBeWaiting = result != 0 && result != LIBUSB_ERROR_NO_DEVICE;

    if (action == TRANSMIT_SEND)
        lastCommandSentWhole = result == 0;

    juce::String description (action == TRANSMIT_RECEIVE ? "receiv" : "send");
    description << "ing data (";

    for (int i = 0; i < numWords; ++i)
        description << "0x" << hex (words[i]) << " ";

    description << ")";

    switch (result)
    {
        case 0:
            if (action == TRANSMIT_RECEIVE)
                responseReceived = true;

            return BootloaderComm::RESULT_SUCCESS;

        case LIBUSB_ERROR_NO_DEVICE:
            log ("Device was disconnected!");
            // The flag and the handle go together, so the next isDeviceConnected opens the device
            // anew. Other errors leave both as they are.
            connected = false;
            LL_disconnect();
            return BootloaderComm::RESULT_DISCONNECTED;

        case LIBUSB_ERROR_TIMEOUT:
            log ("Timed out while " + description);
            return BootloaderComm::RESULT_TIMEOUT;

        // A transfer cut short also ends here, since LL_transfer reports it as LIBUSB_ERROR_OTHER.
        default:
            log ("Error while " + description + ": " + libusbErrorText (result));
            return BootloaderComm::RESULT_ERROR;
    }
}

Bootloader::command_result_t Bootloader::receiveResponse (BL_Response& response)
{
    const auto result = sendOrReceiveData (&receivedWord, 1, TRANSMIT_RECEIVE);
    // The word is cast without a check against the known responses, so callers must compare it
    // with the one they expect. BL_RESP_CRC_ERROR, too, comes with RESULT_SUCCESS.
    response = result == BootloaderComm::RESULT_SUCCESS ? static_cast<BL_Response> (receivedWord)
                                                        : BootloaderComm::BL_RESP_NONE;
    return result;
}

Bootloader::command_result_t Bootloader::receiveOneHalfword (juce::uint16& value)
{
    const auto result = sendOrReceiveData (&receivedWord, 1, TRANSMIT_RECEIVE);

    if (result != BootloaderComm::RESULT_SUCCESS)
        return result;

    // The upper half must be the complement of the lower: 0xFEFC0103 passes, because ~0xFEFC is
    // 0x0103. On a mismatch value stays untouched, and receivedWord keeps the bad word for the
    // error report.
    if ((receivedWord & 0xFFFF) != ((~receivedWord >> 16) & 0xFFFF))
    {
        log ("-> invalid response received: 0x" + hex (receivedWord));
        return BootloaderComm::RESULT_INVALID_RESPONSE;
    }

    value = static_cast<juce::uint16> (receivedWord & 0xFFFF);
    return BootloaderComm::RESULT_SUCCESS;
}

Bootloader::command_result_t Bootloader::sendCommandAndReceiveResponse (juce::uint32* words, juce::int32 numWords,
                                                                        BL_Response& response)
{
    response = BootloaderComm::BL_RESP_NONE;
    const auto result = sendOrReceiveData (words, numWords, TRANSMIT_SEND);

    // Reading after a failed send would only wait for an answer to a command that did not go out
    // whole.
    if (result != BootloaderComm::RESULT_SUCCESS)
        return result;

    return receiveResponse (response);
}

Bootloader::command_result_t Bootloader::getVersionOrID (BL_Command command, juce::uint16& value)
{
    jassert (isOneOf (command, { BootloaderComm::BL_CMD_GET_DEVICE_ID, BootloaderComm::BL_CMD_GET_FW_VERSION }));

    juce::uint32 commandWord = getCommandWord (command);
    const auto result = sendOrReceiveData (&commandWord, 1, TRANSMIT_SEND);

    if (result != BootloaderComm::RESULT_SUCCESS)
        return result;

    return receiveOneHalfword (value);
}

Bootloader::command_result_t Bootloader::sendSimpleCommand (BL_Command command, BL_Response& response)
{
    jassert (isOneOf (command, { BootloaderComm::BL_CMD_RESTART_NORMAL_FW, BootloaderComm::BL_CMD_SIMPLE_02,
                                 BootloaderComm::BL_CMD_ERASE_FW_VERSION, BootloaderComm::BL_CMD_SIMPLE_17 }));

    juce::uint32 commandWord = getCommandWord (command);
    return sendCommandAndReceiveResponse (&commandWord, 1, response);
}

Bootloader::command_result_t Bootloader::sendSimpleCommandWithData (BL_Command command, juce::uint32 data,
                                                                    BL_Response& response)
{
    jassert (isOneOf (command, { BootloaderComm::BL_CMD_ERASE_PAGE, BootloaderComm::BL_CMD_WRITE_FW_VERSION,
                                 BootloaderComm::BL_CMD_CHECK_CRC, BootloaderComm::BL_CMD_PROGRAM_PAGE }));

    // The complement follows the data: 5 goes out as 0x00000005, 0xFFFFFFFA.
    juce::uint32 words[] = { getCommandWord (command), data, ~data };
    return sendCommandAndReceiveResponse (words, 3, response);
}

// Sends nine words: the command, the four words of iv, then their four complements in the same
// order. iv must point to at least four readable words.
Bootloader::command_result_t Bootloader::sendAesIV (const juce::uint32* iv, BL_Response& response)
{
    jassert (iv != nullptr);

    juce::uint32 words[9] = { getCommandWord (BootloaderComm::BL_CMD_AES_IV) };

    for (int i = 0; i < 4; ++i)
    {
        words[1 + i] = iv[i];
        words[5 + i] = ~iv[i];
    }

    return sendCommandAndReceiveResponse (words, 9, response);
}

// Sends one chunk of a page; data points at the chunk, not at the page's start. Chunk n begins at
// word 15 * n, so code 0x81, the chunk after the 17 full ones, carries word 255 alone. Unlike the
// other commands with data, no complement is sent.
Bootloader::command_result_t Bootloader::sendPageData (BL_Command command, const juce::uint32* data,
                                                       BL_Response& response)
{
    jassert (command >= BootloaderComm::BL_CMD_PAGE_DATA_FIRST && command <= BootloaderComm::BL_CMD_PAGE_DATA_LAST);
    jassert (data != nullptr);

    const bool lastChunk = command == BootloaderComm::BL_CMD_PAGE_DATA_LAST;
    juce::uint32 words[16] = {};
    words[0] = getCommandWord (command);
    words[1] = data[0];

    // Copies words 1 to 14 behind word 0. The last chunk must not do this, as it would read past
    // the end of the page.
    if (! lastChunk)
        std::copy (data + 1, data + BootloaderComm::pageDataWordsPerChunk, words + 2);

    return sendCommandAndReceiveResponse (words, lastChunk ? 2 : 16, response);
}

// Each part starts with a space, so the text can be appended to a message. A CRC check the device
// answers with an error, over a working link, gives " C=0x30 R=0xd7".
juce::String Bootloader::getErrorInfoString() const
{
    juce::String info;

    if (getLastLibusbError() != 0)
        info << " E=" << libusbErrorText (getLastLibusbError());

    if (lastCommand != 0)
        info << " C=0x" << hex ((juce::uint32) lastCommand);

    if (responseReceived)
        info << " R=0x" << hex (receivedWord);

    return info;
}

// Judges by the last libusb error, which the next look or transfer overwrites, so it must be asked
// right after the failed connection.
bool Bootloader::wasAccessDenied() const
{
    const auto error = getLastLibusbError();
   #if JUCE_WINDOWS
    // Without the WinUSB driver, libusb cannot open the device at all.
    if (error == LIBUSB_ERROR_NOT_SUPPORTED || error == LIBUSB_ERROR_NOT_FOUND)
        return true;
   #endif
    return error == LIBUSB_ERROR_ACCESS;
}

void Bootloader::restrictToPortPath (const UsbPortPath& path)
{
    if (path == LL_getPortPathRestriction())
        return;

    LL_restrictToPortPath (path);

    // The connected path outlives a disconnect, so it counts only while connected is set. An empty
    // path lets the open device stay.
    if (connected && path.isValid() && LL_getConnectedPortPath() != path)
    {
        connected = false;
        LL_disconnect();
    }
}

// Meant to be called repeatedly: it probes an open link and otherwise tries to open one. The probe
// is a real command, so it replaces the last command and answer that getErrorInfoString shows.
Bootloader::command_result_t Bootloader::isDeviceConnected()
{
    if (LL_isDisabled())
        return BootloaderComm::RESULT_ERROR;

    if (connected)
    {
        LL_refreshDeviceFoundCount();

        juce::uint16 scratch = 0;

        if (getVersionOrID (BootloaderComm::BL_CMD_GET_DEVICE_ID, scratch) == BootloaderComm::RESULT_SUCCESS)
            return BootloaderComm::RESULT_SUCCESS;

        // The old handle may still be open after a timeout; LL_connect closes it before it looks
        // again.
        connected = false;
    }

    const auto result = LL_connect();

    if (result == LIBUSB_ERROR_NO_DEVICE)
    {
        log ("Trying to connect... Failed, device was not found");
        return BootloaderComm::RESULT_DISCONNECTED;
    }

    if (result != 0)
    {
        // Stays set through later looks that find no device, until an open succeeds.
        refusedSinceOpened = refusedSinceOpened || wasAccessDenied();
        log ("Trying to connect... Connection error: " + libusbErrorText (result));
        return BootloaderComm::RESULT_ERROR;
    }

    connected = true;
    openedADevice = true;
    refusedSinceOpened = false;
    answerMayBeWaiting = false;
    log ("Trying to connect... Success!");
    return BootloaderComm::RESULT_SUCCESS;
}

} // namespace Halvorin
