// The firmware programming sequence and the custom click upload of
// FirmwareUpgrader, with the retry rule and page transfer they share.

namespace Halvorin
{

namespace
{
    using PageWord = BootloaderComm::PageWord;

    juce::String describePage (PageWord page, const char* encryptedMark)
    {
        return juce::String ((juce::int64) page.number) + (page.encrypted ? encryptedMark : "");
    }
}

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

bool FirmwareUpgrader::sendCommandExpecting (BL::BL_Command command, juce::uint32 data, bool withData,
                                             BL::BL_Response expected, command_result_t& result)
{
    BL::BL_Response response = BL::BL_RESP_NONE;
    result = withData ? bootloader.sendSimpleCommandWithData (command, data, response)
                      : bootloader.sendSimpleCommand (command, response);
    return result == BL::RESULT_SUCCESS && response == expected;
}

BL::BL_Response FirmwareUpgrader::sendPageAndCheckCRC (const juce::uint32* data, juce::uint32 crc, juce::String& errorText)
{
    auto result = BL::RESULT_SUCCESS;

    const auto sendPageData = [this, data, &result]
    {
        for (int chunk = 0; chunk <= BL::BL_CMD_PAGE_DATA_LAST - BL::BL_CMD_PAGE_DATA_FIRST; ++chunk)
        {
            const auto command = (BL::BL_Command) (BL::BL_CMD_PAGE_DATA_FIRST + chunk);
            const auto expected = command == BL::BL_CMD_PAGE_DATA_LAST ? BL::BL_RESP_OK : BL::BL_RESP_CHUNK_OK;
            BL::BL_Response response = BL::BL_RESP_NONE;
            result = bootloader.sendPageData (command, data + BL::pageDataWordsPerChunk * chunk, response);

            if (result != BL::RESULT_SUCCESS || response != expected)
            {
                log ("Error while sending page data: " + getErrorMsgForResult (result));
                return false;
            }
        }

        return true;
    };

    auto answer = BL::BL_RESP_NONE;

    const auto checkCrc = [this, crc, &result, &answer]
    {
        result = bootloader.sendSimpleCommandWithData (BL::BL_CMD_CHECK_CRC, crc, answer);
        return result == BL::RESULT_SUCCESS && (answer == BL::BL_RESP_CRC_OK || answer == BL::BL_RESP_CRC_ERROR);
    };

    if (tryOperation3Times ("send page data", sendPageData) && tryOperation3Times ("check CRC", checkCrc))
        return answer;

    errorText = getErrorMsgForResult (result);
    log ("Error while checking CRC: " + errorText);
    return BL::BL_RESP_NONE;
}

bool FirmwareUpgrader::restartToNormalFirmware (bool showProgress, command_result_t* result)
{
    return sendRestartToNormalFirmware (showProgress, result) && waitForNormalMode (showProgress);
}

bool FirmwareUpgrader::sendRestartToNormalFirmware (bool showProgress, command_result_t* result)
{
    if (showProgress)
        displayProgress (ProgressAt::phaseStart);

    if (result != nullptr)
        *result = BL::RESULT_SUCCESS;

    log ("-> Restarting to normal FW");
    auto restartResult = BL::RESULT_SUCCESS;
    bool sentWhole = false, answerLost = false;

    // The bootloader leaves the bus about 20 ms after it takes this command,
    // and may take its answer with it: a host that reads later (a busy
    // machine, a virtual machine) finds the device gone. A command that went
    // out whole was delivered; whether it was carried out is told by the
    // device coming back on its firmware, as after an answered restart.
    const auto restart = [this, &restartResult, &sentWhole, &answerLost]
    {
        if (sendCommandExpecting (BL::BL_CMD_RESTART_NORMAL_FW, 0, false, BL::BL_RESP_OK, restartResult))
            return true;

        sentWhole = sentWhole || bootloader.wasLastCommandSentWhole();
        answerLost = sentWhole && (restartResult == BL::RESULT_DISCONNECTED || restartResult == BL::RESULT_ERROR);
        return answerLost;
    };

    if (tryOperation3Times ("restart to normal firmware", restart))
    {
        if (answerLost)
            log ("The restart command went out whole and the device left the bus with its answer: taken as delivered");

        return true;
    }

    if (result != nullptr)
        *result = restartResult;

    return false;
}

bool FirmwareUpgrader::waitForNormalMode (bool showProgress)
{
    log ("-> Waiting for device to restart...");
    int remaining = restartPolls;
    bool found = false;

    do
    {
        if (showProgress)
            displayProgress ((restartPolls - remaining) / (double) restartPolls * ProgressAt::restartWaitSpan + ProgressAt::restartWaitStart);

        wait (restartPollIntervalMs);

        if (stopIsDue())
            return false;

        found = midi->isDeviceConnected();
        --remaining;
    }
    while (remaining > 0 && ! found);

    return found;
}

bool FirmwareUpgrader::isStillInBootloader()
{
    // The link follows the device's socket during a run, so a bootloader
    // found here is this device's.
    return bootloader.isDeviceConnected() == BL::RESULT_SUCCESS;
}

/** The restart that ends a run whose work is done: once the device has
    accepted it, a stop request no longer ends the run. */
bool FirmwareUpgrader::finalRestartToNormalFirmware (command_result_t& result)
{
    if (! sendRestartToNormalFirmware (true, &result))
        return false;

    finalRestartAccepted = true;
    return waitForNormalMode (true);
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

        if (answer == BL::BL_RESP_NONE)
        {
            lastErrorMsg = errorText;
            logPageSendFailure (pageName, crc, again ? " AGAIN" : "");
            return false;
        }

        if (! again)
            log ("CRC was invalid for page " + pageName + " (CRC: 0x" + hex (crc) + "), trying again...");
    }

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
    noteWritten (RunOutcome::Written::part);

    if (! runCommandStep ("program page", "programming page " + page.name + page.logMark, BL::BL_CMD_PROGRAM_PAGE, page.pageWord, true)
        || threadShouldExit())
        return false;

    displayProgress (page.progressAfterProgram);
    return true;
}

//==============================================================================
bool FirmwareUpgrader::obtainFirmware (juce::String& version)
{
    if (installingFile)
    {
        version = downloader.getDownloadedFirmwareVersion().getVersionString();
        return true;
    }

    failingStep = RunOutcome::Code::downloadFailed;

    if (! updateFWList())
    {
        // Ended by a stop request: the run reports the stop, not the network.
        if (threadShouldExit())
            lastErrorMsg.clear();

        return false;
    }

    // The version the user confirmed, in the list as it is now: a release
    // published or withdrawn since the dialog changes nothing else.
    if (! downloader.getFirmwareVersionList().contains (firmwareTargetVersion))
    {
        log ("Firmware " + firmwareTargetVersion.quoted() + " is not in the catalogue (any more)");
        failingStep = RunOutcome::Code::notPublished;
        lastErrorMsg = "This firmware version is invalid, please select a valid version";
        return false;
    }

    version = firmwareTargetVersion;

    if (threadShouldExit())
        return false;

    displayStatus ("Downloading firmware " + version + "...");
    return downloadFirmware (version);
}

void FirmwareUpgrader::runUpgradeProcess()
{
    juce::String version;

    if (! obtainFirmware (version) || threadShouldExit())
        return;

    keepCheckedImage();
    displayStatus ("Verifying firmware " + version + "...");

    if (! verifyFirmware (version) || threadShouldExit())
        return;

    displayStatus ("Updating device firmware to " + version + "...");

    if (! upgradeToFirmware (version) || threadShouldExit())
        return;

    displayStatus ("Waiting for device to restart...");
    displayPhase (RunPhase::Id::restartingWithNewFirmware);
    failingStep = RunOutcome::Code::notBackAfterRestart;
    auto restartResult = BL::RESULT_SUCCESS;

    if (! finalRestartToNormalFirmware (restartResult))
    {
        lastErrorMsg = restartResult != BL::RESULT_SUCCESS
                           ? "Upgrade was successful, but failed to restart the device: " + getErrorMsgForResult (restartResult)
                       : finalRestartAccepted && isStillInBootloader()
                           ? juce::String ("Update was successful, but the device stayed in its bootloader after the restart command - if it does not start, unplug it and plug it in again")
                           : juce::String ("Update was successful, but failed to reconnect to the device after restarting");
        log ("Error while restarting device (fw upgrade): " + lastErrorMsg);
        return;
    }

    if (! confirmVersionInNormalMode (FirmwareVersion (version).getVersionBlob()))
        return;

    displayProgress (ProgressAt::phaseDone);
    runSuccessful = true;
}

bool FirmwareUpgrader::confirmVersionInNormalMode (juce::uint16 expectedBlob)
{
    // Only the device back on its firmware can confirm: a bootloader (the
    // same device fallen back into it, or another one) reports the version
    // it stores, not the one that runs.
    const auto model = currentDeviceID;
    displayPhase (RunPhase::Id::checkingWritten);

    for (int attempt = 1;; ++attempt)
    {
        deviceConnected = deviceInBootloaderMode = false;
        currentFirmwareVersionBlob = FirmwareVersion::invalidBlob;

        if (checkIfDeviceConnectedViaMIDI())
            break;

        currentDeviceID = model;

        if (attempt == 1)
        {
            log ("Error while checking if device is connected after upgrade: " + lastErrorMsg);
            log ("--> trying again...");
            continue;
        }

        // The log line support knows, marks and all: keep it as it is.
        log ("    -> Failed again !!! " + lastErrorMsg);
        return false;
    }

    deviceConnected = true;

    if (currentDeviceID != model)
    {
        log ("A " + currentDeviceID.toStringPretty() + " answered after the restart of the " + model.toStringPretty());
        currentDeviceID = model;
        failingStep = RunOutcome::Code::deviceChanged;
        lastErrorMsg = "The device has changed - please start over";
        return false;
    }

    noteDeviceAfter (RunOutcome::DeviceAfter::onFirmware, FirmwareVersion (currentFirmwareVersionBlob));

    if (currentFirmwareVersionBlob != expectedBlob)
    {
        failingStep = RunOutcome::Code::versionNotConfirmed;
        lastErrorMsg = "Update was successful, but the device did not restart with the correct firmware version";
        return false;
    }

    return true;
}

bool FirmwareUpgrader::downloadFirmware (const juce::String& version)
{
    jassert (deviceConnected && downloader.isFirmwareListReady());
    displayProgress (ProgressAt::phaseStart);
    displayPhase (RunPhase::Id::downloading);

    const auto downloaded = downloader.downloadFirmware (version);

    // Ended by a stop request: the run reports the stop, not the network.
    if (downloaded != FirmwareDownloader::DOWNLOAD_OK && threadShouldExit())
        return false;

    switch (downloaded)
    {
        case FirmwareDownloader::DOWNLOAD_FAILED:
            lastErrorMsg = "Failed to download firmware '" + version + "', please check your internet connection";
            return false;

        case FirmwareDownloader::DOWNLOAD_INVALID:
            failingStep = RunOutcome::Code::imageInvalid;
            lastErrorMsg = "The downloaded firmware '" + version + "' seems to be invalid, please try again and contact support";
            return false;

        case FirmwareDownloader::DOWNLOAD_NEWER_FORMAT:
            failingStep = RunOutcome::Code::imageInvalid;
            lastErrorMsg = "The downloaded firmware '" + version
                           + "' is using a newer file format - please make sure you are using the latest version of this software";
            return false;

        case FirmwareDownloader::DOWNLOAD_OK:
        default:
            break;
    }

    // A valid file, but nothing to program: refused before the device sees
    // anything (the sequences read a first page and divide by the count).
    if (downloader.getFWPageCount() <= 0)
    {
        log ("Firmware '" + version + "' holds no pages");
        failingStep = RunOutcome::Code::imageInvalid;
        lastErrorMsg = "The downloaded firmware '" + version + "' seems to be invalid, please try again and contact support";
        return false;
    }

    displayProgress (ProgressAt::phaseDone);
    return true;
}

bool FirmwareUpgrader::verifyFirmware (const juce::String& version)
{
    jassert (deviceConnected && downloader.getDownloadedFirmwareVersion().getVersionString() == version);

    if (! restartInBtlModeIfNeeded())
        return false;

    failingStep = RunOutcome::Code::verifyFailed;

    const double step = ProgressAt::verifyPagesSpan / (double) downloader.getFWPageCount();
    int done = 0;
    downloader.resetFWPageNo();

    for (;;)
    {
        if (threadShouldExit())
            return false;

        displayPhase (RunPhase::Id::checkingImage, done + 1, downloader.getFWPageCount());
        juce::uint32 pageWord = 0, crc = 0, data[BL::pageWords] = {};
        downloader.getFWPageData (&pageWord, &crc, data);
        const auto page = PageWord::decode (pageWord);

        log ("-> Checking page " + describePage (page, " (encrypted)") + " with CRC 0x" + hex (crc));
        juce::String errorText;
        const auto answer = sendPageAndCheckCRC (data, crc, errorText);

        if (answer == BL::BL_RESP_NONE)
        {
            lastErrorMsg = errorText;
            logPageSendFailure (describePage (page, "-encrypted"), crc, "");
            return false;
        }

        if (answer != BL::BL_RESP_CRC_OK)
        {
            lastErrorMsg = "The firmware '" + version + "' seems to be invalid, please try again and contact support";
            return false;
        }

        const bool more = downloader.nextFWPage();
        ++done;
        displayProgress (ProgressAt::inBootloader + step * done);

        if (! more)
        {
            displayProgress (ProgressAt::phaseDone);
            return true;
        }
    }
}

bool FirmwareUpgrader::upgradeToFirmware (const juce::String& version)
{
    jassert (deviceConnected && deviceInBootloaderMode);
    failingStep = RunOutcome::Code::writeFailed;

    displayProgress (ProgressAt::phaseStart);
    const auto pageCount = downloader.getFWPageCount();
    displayPhase (RunPhase::Id::writing, 1, pageCount);
    juce::uint32 iv[4] = {};
    downloader.getAesIV (iv);

    if (! runStep ("send AES IV", "sending AES IV", [this, &iv] (command_result_t& result)
          {
              BL::BL_Response response = BL::BL_RESP_NONE;
              result = bootloader.sendAesIV (iv, response);
              return result == BL::RESULT_SUCCESS && response == BL::BL_RESP_OK;
          })
        || threadShouldExit())
        return false;

    displayProgress (ProgressAt::ivSent);
    noteWritten (RunOutcome::Written::part);

    if (! runCommandStep ("erase FW version", "erasing FW version", BL::BL_CMD_ERASE_FW_VERSION, 0, false) || threadShouldExit())
        return false;

    displayProgress (ProgressAt::versionErased);
    const double step = ProgressAt::programPagesSpan / (double) pageCount / 2.0;
    int done = 0;
    downloader.resetFWPageNo();

    for (;;)
    {
        displayPhase (RunPhase::Id::writing, done / 2 + 1, pageCount);
        juce::uint32 pageWord = 0, crc = 0, data[BL::pageWords] = {};
        downloader.getFWPageData (&pageWord, &crc, data);
        const auto page = PageWord::decode (pageWord);

        log ("-> Programming page " + describePage (page, " (encrypted)") + " with CRC 0x" + hex (crc));
        const auto afterData = ProgressAt::versionErased + step * ++done;
        const auto afterProgram = ProgressAt::versionErased + step * ++done;

        // Users and support know this text as it is, misspelling included: keep it.
        if (! programPage ({ data, crc, pageWord, describePage (page, "-encrypted"), " (fw upgrade)",
                             "An error occured while writing the firmware (invalid CRC), please try again", afterData, afterProgram }))
            return false;

        if (! downloader.nextFWPage())
            break;
    }

    displayPhase (RunPhase::Id::finishingWrite);

    for (const auto page : downloader.getEmptyCodePageNumbers())
    {
        const auto name = juce::String ((juce::int64) page);
        log ("-> Erasing page " + name);

        if (! runCommandStep ("erase empty page", "erasing page " + name, BL::BL_CMD_ERASE_PAGE, page, true) || threadShouldExit())
            return false;

        displayProgress (ProgressAt::emptyPagesErased);
    }

    log ("-> Writing FW version...");

    if (! runCommandStep ("write FW version", "writing FW version", BL::BL_CMD_WRITE_FW_VERSION, FirmwareVersion (version).getVersionBlob(), true)
        || threadShouldExit())
        return false;

    noteWritten (RunOutcome::Written::all);
    displayProgress (ProgressAt::phaseDone);
    return true;
}

//==============================================================================
void FirmwareUpgrader::runClickUploadProcess()
{
    jassert (deviceConnected && clickToUpload.isValid() && clickProcessor.isAudioFileLoaded());
    displayStatus ("Uploading custom click to device...");

    if (! restartInBtlModeIfNeeded())
        return;

    failingStep = RunOutcome::Code::clickUploadFailed;
    double progress = ProgressAt::inBootloader;

    for (int i = 0; i < AudioClickProcessor::pageCount; ++i)
    {
        displayPhase (RunPhase::Id::writingClick, i + 1, AudioClickProcessor::pageCount);
        juce::uint32 data[BL::pageWords] = {};
        clickProcessor.getAudioDataAsFWPage (i, data);
        const auto crc = CRC32::calculate (data, (size_t) BL::pageWords);
        const auto page = clickToUpload.getFirstFirmwarePageNumber() + (juce::uint32) i;
        const auto name = juce::String ((juce::int64) page);

        log ("-> Programming for custom click - page " + name + " with CRC 0x" + hex (crc));
        const auto afterData = progress + ProgressAt::clickPageDataStep;
        progress = afterData + ProgressAt::clickPageProgramStep;

        // Users and support know this text as it is, misspelling included: keep it.
        if (! programPage ({ data, crc, page, name, "",
                             "An error occured while sending the data to the device (invalid CRC), please try again", afterData, progress }))
            return;
    }

    noteWritten (RunOutcome::Written::all);
    displayProgress (ProgressAt::phaseDone);
    displayStatus ("All done - restarting device...");
    displayPhase (RunPhase::Id::restartingDevice);
    failingStep = RunOutcome::Code::notBackAfterRestart;
    auto restartResult = BL::RESULT_SUCCESS;

    if (finalRestartToNormalFirmware (restartResult))
    {
        // The click leaves the firmware as it was.
        noteDeviceAfter (RunOutcome::DeviceAfter::onFirmware, runEntry.before);
        displayProgress (ProgressAt::phaseDone);
        runSuccessful = true;
        return;
    }

    lastErrorMsg = restartResult != BL::RESULT_SUCCESS
                       ? "Custom click upload was successful, but failed to restart the device: " + getErrorMsgForResult (restartResult)
                   : finalRestartAccepted && isStillInBootloader()
                       ? juce::String ("Custom click upload was successful, but the device stayed in its bootloader after the restart command - if it does not start, unplug it and plug it in again")
                       : juce::String ("Custom click upload was successful, but failed to reconnect to the device after restarting");
    log ("Error while restarting device (click upload): " + lastErrorMsg);
}

} // namespace Halvorin
