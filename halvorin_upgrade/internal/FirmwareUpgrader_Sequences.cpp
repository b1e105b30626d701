// The firmware programming sequence of FirmwareUpgrader as its steps in
// order (the image, verify, write, restart back, confirm), and the custom click upload.

namespace Halvorin
{

namespace
{
    using PageWord = BootloaderComm::PageWord;

    // The caller picks the mark for an encrypted page: page 12 reads "12 (encrypted)" in the
    // progress log and "12-encrypted" in failure texts, while a plain page is just "12" in both.
    juce::String describePage (PageWord page, const char* encryptedMark)
    {
        return juce::String ((juce::int64) page.number) + (page.encrypted ? encryptedMark : "");
    }
}

//==============================================================================
bool FirmwareUpgrader::obtainFirmware (juce::String& version)
{
    // A local image is already held by the downloader, so the catalogue and the network are
    // skipped. The version is read from the image itself, since the later steps turn this string
    // into the version they write and confirm.
    if (installingFile)
    {
        version = downloader.getDownloadedFirmwareVersion().getVersionString();
        return true;
    }

    // Set before the step is tried, so that a plain return false below reports a failed download.
    // The branches that know a closer cause overwrite it.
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

// Runs the steps strictly in order, and any step that returns false ends the run with
// runSuccessful untouched; failingStep and lastErrorMsg then hold what is known of the cause. Stop
// requests are checked between the steps up to the final restart.
void FirmwareUpgrader::runUpgradeProcess()
{
    juce::String version;

    if (! obtainFirmware (version) || threadShouldExit())
        return;

    // Must follow obtainFirmware, as it hashes the image the downloader holds now. Coming before
    // the first contact with the bootloader, it keeps the image even when a later step fails.
    keepCheckedImage();
    displayStatus ("Verifying firmware " + version + "...");

    if (! verifyFirmware (version) || threadShouldExit())
        return;

    displayStatus ("Updating device firmware to " + version + "...");

    if (! upgradeToFirmware (version) || threadShouldExit())
        return;

    displayStatus ("Waiting for device to restart...");
    displayPhase (RunPhase::Id::restartingWithNewFirmware);
    // This code stands while the device is awaited; confirmVersionInNormalMode replaces it when
    // another model answers or the version read back differs.
    failingStep = RunOutcome::Code::notBackAfterRestart;
    // Stays RESULT_SUCCESS when the command was accepted but the device did not come back, which
    // is how noteFinalRestartFailure tells the two failures apart.
    auto restartResult = BL::RESULT_SUCCESS;

    if (! finalRestartToNormalFirmware (restartResult))
    {
        // As users know them: "Upgrade" where the command failed, "Update" after it.
        noteFinalRestartFailure (restartResult, "Upgrade was successful", "Update was successful", "fw upgrade");
        return;
    }

    // The blob is made from the same string as the one upgradeToFirmware sends to the device, so
    // the comparison is with exactly what was written.
    if (! confirmVersionInNormalMode (FirmwareVersion (version).getVersionBlob()))
        return;

    displayProgress (ProgressAt::phaseDone);
    runSuccessful = true;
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

    // A failed transfer keeps the downloadFailed code set by obtainFirmware; a file that arrived
    // but cannot be used changes it to imageInvalid.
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

// A full pass over the image before the write: each page goes to the bootloader, which answers on
// its CRC, and no erase or program command is issued from here. A page that fails ends the run
// before upgradeToFirmware has begun.
bool FirmwareUpgrader::verifyFirmware (const juce::String& version)
{
    jassert (deviceConnected && downloader.getDownloadedFirmwareVersion().getVersionString() == version);

    // Returns at once if the device is already in its bootloader. It sets failingStep itself, so
    // the code for this step has to be set after it.
    if (! restartInBtlModeIfNeeded())
        return false;

    failingStep = RunOutcome::Code::verifyFailed;

    // Each page moves the bar by an equal share of the span: with 40 pages, the bar is a quarter
    // through it after page 10.
    const double step = ProgressAt::verifyPagesSpan / (double) downloader.getFWPageCount();
    int done = 0;
    // The downloader keeps the current page between calls, so each pass, this one and the write,
    // has to rewind it first.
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

        // No answer means the exchange itself failed, and its own error text is reported. An
        // answer other than CRC_OK, below, puts the blame on the image instead.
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

        // Advances and tells whether a page is left, so it is asked only after the current page
        // has been checked; the last page still counts in the progress.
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

// The order matters: the stored version is erased before the first page is programmed and written
// only after every page and erase has succeeded. A run broken off in between therefore never
// stores the new version over incomplete firmware.
bool FirmwareUpgrader::upgradeToFirmware (const juce::String& version)
{
    jassert (deviceConnected && deviceInBootloaderMode);
    failingStep = RunOutcome::Code::writeFailed;

    displayProgress (ProgressAt::phaseStart);
    const auto pageCount = downloader.getFWPageCount();
    displayPhase (RunPhase::Id::writing, 1, pageCount);
    juce::uint32 iv[4] = {};
    downloader.getAesIV (iv);

    // Both the transfer and the bootloader's response must be good for the step to pass; result is
    // handed back through the reference so that runStep sees a transfer error too.
    if (! runStep ("send AES IV", "sending AES IV", [this, &iv] (command_result_t& result)
          {
              BL::BL_Response response = BL::BL_RESP_NONE;
              result = bootloader.sendAesIV (iv, response);
              return result == BL::RESULT_SUCCESS && response == BL::BL_RESP_OK;
          })
        || threadShouldExit())
        return false;

    displayProgress (ProgressAt::ivSent);
    // Noted before the erase is sent, not after: if that command fails midway, the old version can
    // no longer be assumed, and firmwareAfter then relies on what the device reports.
    noteWritten (RunOutcome::Written::part);

    if (! runCommandStep ("erase FW version", "erasing FW version", BL::BL_CMD_ERASE_FW_VERSION, 0, false) || threadShouldExit())
        return false;

    displayProgress (ProgressAt::versionErased);
    // Halved because each page advances the bar twice, once for its data and once for its
    // programming. With 50 pages a step is a hundredth of the span.
    const double step = ProgressAt::programPagesSpan / (double) pageCount / 2.0;
    int done = 0;
    downloader.resetFWPageNo();

    for (;;)
    {
        // done grows by two per page, so it is 4 when the third page starts, and 4 / 2 + 1 shows
        // 3.
        displayPhase (RunPhase::Id::writing, done / 2 + 1, pageCount);
        juce::uint32 pageWord = 0, crc = 0, data[BL::pageWords] = {};
        downloader.getFWPageData (&pageWord, &crc, data);
        const auto page = PageWord::decode (pageWord);

        log ("-> Programming page " + describePage (page, " (encrypted)") + " with CRC 0x" + hex (crc));
        const auto afterData = ProgressAt::versionErased + step * ++done;
        const auto afterProgram = ProgressAt::versionErased + step * ++done;

        if (! programPage ({ data, crc, pageWord, describePage (page, "-encrypted"), " (fw upgrade)",
                             firmwareCrcFailedText, afterData, afterProgram }))
            return false;

        if (! downloader.nextFWPage())
            break;
    }

    displayPhase (RunPhase::Id::finishingWrite);

    // These pages get an erase command in place of data, so that nothing from an earlier firmware
    // stays in them.
    for (const auto page : downloader.getEmptyCodePageNumbers())
    {
        const auto name = juce::String ((juce::int64) page);
        log ("-> Erasing page " + name);

        if (! runCommandStep ("erase empty page", "erasing page " + name, BL::BL_CMD_ERASE_PAGE, page, true) || threadShouldExit())
            return false;

        // A fixed value, so the bar moves at the first erased page and stays there for the others.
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

    // On failure the call has already set failingStep and lastErrorMsg, so nothing is added here.
    if (! restartInBtlModeIfNeeded())
        return;

    failingStep = RunOutcome::Code::clickUploadFailed;
    double progress = ProgressAt::inBootloader;

    for (int i = 0; i < AudioClickProcessor::pageCount; ++i)
    {
        displayPhase (RunPhase::Id::writingClick, i + 1, AudioClickProcessor::pageCount);
        juce::uint32 data[BL::pageWords] = {};
        clickProcessor.getAudioDataAsFWPage (i, data);
        // Firmware pages bring their CRC with them; audio pages have none, so it is calculated
        // from the words about to be sent.
        const auto crc = CRC32::calculate (data, (size_t) BL::pageWords);
        // The click's pages are consecutive from its slot's first page: if that is 200, i = 2 goes
        // to page 202. The bare number also serves as the page word below.
        const auto page = clickToUpload.getFirstFirmwarePageNumber() + (juce::uint32) i;
        const auto name = juce::String ((juce::int64) page);

        log ("-> Programming for custom click - page " + name + " with CRC 0x" + hex (crc));
        const auto afterData = progress + ProgressAt::clickPageDataStep;
        progress = afterData + ProgressAt::clickPageProgramStep;

        if (! programPage ({ data, crc, page, name, "",
                             clickCrcFailedText, afterData, progress }))
            return;
    }

    noteWritten (RunOutcome::Written::all);
    displayProgress (ProgressAt::phaseDone);
    displayStatus ("All done - restarting device...");
    displayPhase (RunPhase::Id::restartingDevice);
    failingStep = RunOutcome::Code::notBackAfterRestart;
    auto restartResult = BL::RESULT_SUCCESS;

    // The device coming back is enough here: with no new firmware there is no version to confirm,
    // unlike in runUpgradeProcess.
    if (finalRestartToNormalFirmware (restartResult))
    {
        // The click leaves the firmware as it was.
        noteDeviceAfter (RunOutcome::DeviceAfter::onFirmware, runEntry.before);
        displayProgress (ProgressAt::phaseDone);
        runSuccessful = true;
        return;
    }

    noteFinalRestartFailure (restartResult, "Custom click upload was successful", "Custom click upload was successful", "click upload");
}

} // namespace Halvorin
