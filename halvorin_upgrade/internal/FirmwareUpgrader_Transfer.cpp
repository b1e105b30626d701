// The retry rule and the page transfer that every run of FirmwareUpgrader
// shares: a bootloader command tried up to three times, a page sent with its CRC.

namespace Halvorin
{

using BL = BootloaderComm;

// The operation runs at once and again after each failure, without a pause, and the first success
// ends the loop. The count goes down before the call, so three failures log 2, 1 and 0 attempts
// left, and a success on the second try logs just the 2.
bool FirmwareUpgrader::tryOperation3Times (juce::String name, std::function<bool()> operation)
{
    int attemptsLeft = 3;
    bool succeeded = false;

    do
    {
        --attemptsLeft;
        succeeded = operation();

        if (! succeeded)
            log ("Failed to " + name + ", " + juce::String (attemptsLeft) + " attempt(s) left. infoStr:"
                 + bootloader.getErrorInfoString());
    }
    while (! succeeded && attemptsLeft > 0);

    return succeeded;
}

bool FirmwareUpgrader::runStep (const juce::String& attemptName, const juce::String& doing,
                                const std::function<bool (command_result_t&)>& step)
{
    // One result serves all the tries: each overwrites it, so the message built after the third
    // failure tells of the last try, not of the first.
    auto result = BL::RESULT_SUCCESS;

    if (tryOperation3Times (attemptName, [&step, &result] { return step (result); }))
        return true;

    lastErrorMsg = getErrorMsgForResult (result);
    log ("Error while " + doing + ": " + lastErrorMsg);
    return false;
}

bool FirmwareUpgrader::runCommandStep (const juce::String& attemptName, const juce::String& doing, BL::BL_Command command,
                                       juce::uint32 data, bool withData)
{
    return runStep (attemptName, doing, [this, command, data, withData] (command_result_t& result)
                    { return sendCommandExpecting (command, data, withData, BL::BL_RESP_OK, result); });
}

// True needs both a completed exchange and the expected answer. The caller gets the transfer
// result for its error text, while an answer other than the expected one shows only as false.
bool FirmwareUpgrader::sendCommandExpecting (BL::BL_Command command, juce::uint32 data, bool withData,
                                             BL::BL_Response expected, command_result_t& result)
{
    BL::BL_Response response = BL::BL_RESP_NONE;
    result = withData ? bootloader.sendSimpleCommandWithData (command, data, response)
                      : bootloader.sendSimpleCommand (command, response);
    return result == BL::RESULT_SUCCESS && response == expected;
}

// Returns the device's verdict, BL_RESP_CRC_OK or BL_RESP_CRC_ERROR, or else BL_RESP_NONE when one
// of the two exchanges failed three times. Only that last case fills errorText.
BL::BL_Response FirmwareUpgrader::sendPageAndCheckCRC (const juce::uint32* data, juce::uint32 crc, juce::String& errorText)
{
    auto result = BL::RESULT_SUCCESS;

    const auto sendPageData = [this, data, &result]
    {
        for (int chunk = 0; chunk <= BL::BL_CMD_PAGE_DATA_LAST - BL::BL_CMD_PAGE_DATA_FIRST; ++chunk)
        {
            const auto command = (BL::BL_Command) (BL::BL_CMD_PAGE_DATA_FIRST + chunk);
            // Each chunk but the last is answered with BL_RESP_CHUNK_OK, and the last with
            // BL_RESP_OK; any other answer fails the whole try.
            const auto expected = command == BL::BL_CMD_PAGE_DATA_LAST ? BL::BL_RESP_OK : BL::BL_RESP_CHUNK_OK;
            BL::BL_Response response = BL::BL_RESP_NONE;
            // The offset counts 32-bit words: chunk 2 starts at data + 2 * pageDataWordsPerChunk.
            // So data must hold a full page, for nothing here knows a shorter length.
            result = bootloader.sendPageData (command, data + BL::pageDataWordsPerChunk * chunk, response);

            if (result != BL::RESULT_SUCCESS || response != expected)
            {
                log ("Error while sending page data: " + getErrorMsgForResult (result));
                // The next try calls this lambda anew and starts from chunk 0: a page is never
                // resumed in the middle.
                return false;
            }
        }

        return true;
    };

    auto answer = BL::BL_RESP_NONE;

    const auto checkCrc = [this, crc, &result, &answer]
    {
        result = bootloader.sendSimpleCommandWithData (BL::BL_CMD_CHECK_CRC, crc, answer);
        // A CRC error counts as a successful exchange, because the device did answer. Asking again
        // would not change the data it holds; sendPageForProgramming sends the page again instead.
        return result == BL::RESULT_SUCCESS && (answer == BL::BL_RESP_CRC_OK || answer == BL::BL_RESP_CRC_ERROR);
    };

    // The CRC is asked for only after every chunk was accepted, and a repeated CRC check does not
    // send the data again.
    if (tryOperation3Times ("send page data", sendPageData) && tryOperation3Times ("check CRC", checkCrc))
        return answer;

    errorText = getErrorMsgForResult (result);
    log ("Error while checking CRC: " + errorText);
    return BL::BL_RESP_NONE;
}


bool FirmwareUpgrader::sendPageForProgramming (const juce::uint32* data, juce::uint32 crc, const juce::String& pageName,
                                               const juce::String& invalidCrcText)
{
    // A CRC the device computed otherwise: the page goes once more.
    for (const bool again : { false, true })
    {
        juce::String errorText;
        const auto answer = sendPageAndCheckCRC (data, crc, errorText);

        if (answer == BL::BL_RESP_CRC_OK)
            return true;

        // No verdict came although the retries below were used up, so the page gets no second
        // round, even if this was the first.
        if (answer == BL::BL_RESP_NONE)
        {
            lastErrorMsg = errorText;
            logPageSendFailure (pageName, crc, again ? " AGAIN" : "");
            return false;
        }

        if (! again)
            log ("CRC was invalid for page " + pageName + " (CRC: 0x" + hex (crc) + "), trying again...");
    }

    // Reached only when both rounds ended with a CRC error from the device.
    lastErrorMsg = invalidCrcText + " (support info: " + bootloader.getErrorInfoString() + ")";
    return false;
}

void FirmwareUpgrader::logPageSendFailure (const juce::String& pageName, juce::uint32 crc, const char* attemptMark)
{
    log ("Error while sending page " + pageName + " data and checking its CRC (" + hex (crc) + ")" + attemptMark + ": " + lastErrorMsg);
}

bool FirmwareUpgrader::programPage (const PageToProgram& page)
{
    if (! sendPageForProgramming (page.data, page.crc, page.name, page.invalidCrcText) || threadShouldExit())
        return false;

    displayProgress (page.progressAfterData);
    // Noted before the command goes out: if its answer is lost, the run still counts as having
    // written something.
    noteWritten (RunOutcome::Written::part);

    // The exit request is looked at after the step, so a page whose programming has begun is
    // finished before the run stops.
    if (! runCommandStep ("program page", "programming page " + page.name + page.logMark, BL::BL_CMD_PROGRAM_PAGE, page.pageWord, true)
        || threadShouldExit())
        return false;

    displayProgress (page.progressAfterProgram);
    return true;
}

} // namespace Halvorin
