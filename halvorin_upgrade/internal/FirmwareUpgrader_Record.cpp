// What FirmwareUpgrader remembers of its runs: the entry each run adds to
// the record, the images it keeps, and the kept images and clicks it takes.

namespace Halvorin
{

void FirmwareUpgrader::beginRunEntry()
{
    runEntry = {};
    wayBackProblem = {};
    runEntry.time = juce::Time::getCurrentTime();
    runEntry.model = currentDeviceID;
    runEntry.socket = portPathRestriction.isValid() ? portPathRestriction : currentPortPath;
    runEntry.before = FirmwareVersion (currentFirmwareVersionBlob);

    if (clickToUpload.isValid())
    {
        runEntry.run = "click";
        runEntry.slot = (int) clickToUpload.getClickId();
        runEntry.clickSource = clickSource;
        return;
    }

    const auto target = installingFile ? downloader.getDownloadedFirmwareVersion() : FirmwareVersion (firmwareTargetVersion);
    runEntry.run = installingFile && ! imageFromCache ? "install"
                 : ! runEntry.before.isValid() || target > runEntry.before ? "upgrade"
                 : target == runEntry.before ? "reinstall"
                 : "downgrade";
    runEntry.target = target;
}

void FirmwareUpgrader::keepCheckedImage()
{
    const auto& image = downloader.getImage();
    runEntry.sha256 = juce::SHA256 (image).toHexString();

    if (installingFile)
    {
        runEntry.source = imageSource;
        runEntry.fromCache = imageFromCache;
    }
    else
    {
        imageSource = downloader.getImageAddress (downloader.getDownloadedFirmwareVersion());
        imageCatalogue = downloader.getCatalogueAddressInUse (showBeta, showAlpha);
        runEntry.source = imageSource;
    }

    if (imageFromCache)
        return;

    // Kept: every version the record names for a model (what a device had
    // before, what it was given), beside the newest of each; and what this
    // device holds now, the way back from this run, which the record may not
    // name (the run that installed it failed at its end, or was trimmed out).
    std::vector<std::pair<DeviceID, FirmwareVersion>> named;

    if (runEntry.before.isValid())
        named.emplace_back (runEntry.model, runEntry.before);

    for (const auto& entry : record.read().entries)
        for (const auto& version : { entry.before, entry.after })
            if (entry.isFirmwareRun() && version.isValid())
                named.emplace_back (entry.model, version);

    if (! imageCache.store (image, { runEntry.sha256, currentDeviceID, downloader.getDownloadedFirmwareVersion(), imageSource, imageCatalogue, {} },
                            named))
    {
        log ("The checked image could not be kept in '" + imageCache.getFolder().getFullPathName() + "': " + imageCache.getProblem());
        wayBackProblem = "the image was not kept (" + imageCache.getProblem() + ")";
    }
}

FirmwareVersion FirmwareUpgrader::firmwareAfter (const RecordEntry& entry, const RunOutcome& outcome)
{
    // A click and a run that wrote nothing leave the firmware as it was.
    if (outcome.code == RunOutcome::Code::updated)
        return entry.target;

    if (! entry.isFirmwareRun() || outcome.written == RunOutcome::Written::nothing)
        return entry.before;

    // Written to: only what the device itself reported back on its firmware.
    return outcome.deviceAfter == RunOutcome::DeviceAfter::onFirmware ? outcome.versionAfter : FirmwareVersion();
}

void FirmwareUpgrader::finishRunEntry()
{
    if (! runEntry.model.isValid())
        return;

    const bool click = runEntry.slot != 0;
    runEntry.result = lastOutcome.getCodeName();
    runEntry.written = lastOutcome.written;
    runEntry.deviceAfter = lastOutcome.deviceAfter;
    runEntry.after = firmwareAfter (runEntry, lastOutcome);

    if (! runSuccessful)
    {
        runEntry.text = lastErrorMsg;
        runEntry.support = bootloader.getErrorInfoString();
        runEntry.log = HvnFileLogger::getLogFileLocation().getFullPathName();
    }

    // A file or a kept image: where it came from, whether or not the run got to keep it.
    if (runEntry.source.isEmpty() && installingFile)
    {
        runEntry.source = imageSource;
        runEntry.fromCache = imageFromCache;
        runEntry.sha256 = juce::SHA256 (downloader.getImage()).toHexString();
    }

    if (! record.append (runEntry))
    {
        log ("The run could not be added to the record '" + record.getFile().getFullPathName() + "': " + record.getProblem());

        if (! click)
            wayBackProblem = (wayBackProblem.isNotEmpty() ? wayBackProblem + "; " : juce::String())
                             + "the run is not in the record (" + record.getProblem() + ")";
    }

    if (click && runSuccessful && ! keptClicks.keep (runEntry.model, runEntry.socket, runEntry.slot, clickProcessor.getClickSamples()))
        log ("The click uploaded could not be kept in '" + keptClicks.getFolder().getFullPathName() + "': " + keptClicks.getProblem());

    runEntry = {};
}

bool FirmwareUpgrader::loadCachedImage (const FirmwareVersion& version, FirmwareVersion& versionInImage)
{
    installingFile = false;

    if (! deviceConnected)
    {
        if (lastErrorMsg.isEmpty())
            lastErrorMsg = "No device found";

        return false;
    }

    juce::MemoryBlock image;
    const auto kept = imageCache.take (currentDeviceID, version, image);

    if (! kept.has_value())
    {
        lastErrorMsg = "No checked image of FW " + version.toString() + " is kept for your " + currentDeviceID.toStringPretty();
        log (lastErrorMsg);
        return false;
    }

    // Judged against the digest it is kept under, by every check of a download.
    const bool accepted = acceptLocalImage (std::move (image), kept->source, "The kept image of FW " + version.toString(),
                                            "Kept image " + kept->sha256, kept->sha256, versionInImage);

    if (accepted && ! (versionInImage == version))
        lastErrorMsg = "The kept image of FW " + version.toString() + " holds FW " + versionInImage.toString();

    if (! accepted || ! (versionInImage == version))
    {
        installingFile = false;
        log ("Error while loading a kept image: " + lastErrorMsg);
        return false;
    }

    imageSource = kept->source;
    imageCatalogue = kept->catalogue;
    imageFromCache = true;
    return true;
}

bool FirmwareUpgrader::loadKeptClick (const juce::File& keptFile)
{
    std::vector<juce::int16> samples;

    if (! KeptClicks::read (keptFile, samples) || ! clickProcessor.loadSamples (samples))
    {
        lastErrorMsg = "The kept click '" + OutsideText::shown (keptFile.getFullPathName()) + "' cannot be read";
        log ("Error while loading a kept click: " + lastErrorMsg);
        return false;
    }

    clickSource = keptFile.getFullPathName();
    return true;
}

} // namespace Halvorin
