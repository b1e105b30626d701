namespace Halvorin
{

using BL = BootloaderComm;

FirmwareUpgrader::FirmwareUpgrader (CompletionCallback upgradeCallbackToUse, CompletionCallback clickUploadCallbackToUse,
                                    MIDISysExComm* midiLink, const juce::String& serverRootAddress,
                                    RunProgress* progressDisplay)
    : juce::Thread ("FirmwareUpgrader"),
      downloader (serverRootAddress),
      upgradeCallback (std::move (upgradeCallbackToUse)),
      clickUploadCallback (std::move (clickUploadCallbackToUse)),
      progress (progressDisplay != nullptr ? *progressDisplay : silentProgress)
{
    midi.reset (midiLink != nullptr ? midiLink : new MIDISysExComm());
    displayTitle (upgradeTitle);

    // A stop or quit ends a download of the run within a second, and a
    // cancelled check its fetch; a fetch with no stop check (the command
    // line's, on the message thread) is bounded by its deadline alone.
    downloader.setStopCheck ([this] { return (juce::Thread::getCurrentThread() == this && threadShouldExit()) || checkIsStopped(); });
    midi->setStopCheck ([this] { return checkIsStopped(); });
}

FirmwareUpgrader::~FirmwareUpgrader()
{
    runEndWatcher.stopTimer();

    // Never kill the worker: that could cut a USB exchange in half and leave
    // libusb, the log or the device in an undefined state. Every exchange is
    // bounded by its transfer time-outs, so the next stop check comes.
    stopThread (-1);
    midi.reset();
}

void FirmwareUpgrader::log (const juce::String& message) const
{
    HvnFileLogger::log (*this, message);
}

void FirmwareUpgrader::displayStatus (const juce::String& message)    { progress.setStatusMessage (message); }
void FirmwareUpgrader::displayProgress (double value)                  { progress.setProgress (value); }
void FirmwareUpgrader::displayTitle (const juce::String& title)        { progress.setTitle (title); }
void FirmwareUpgrader::displayPhase (RunPhase::Id phase, int item, int items) { progress.setPhase ({ phase, item, items }); }

//==============================================================================
FirmwareVersion FirmwareUpgrader::getCurrentFirmwareVersion() const
{
    jassert (deviceConnected);
    return FirmwareVersion (currentFirmwareVersionBlob);
}

DeviceID FirmwareUpgrader::getCurrentDeviceID() const
{
    jassert (deviceConnected);
    return currentDeviceID;
}

bool FirmwareUpgrader::getFirmwareList (juce::StringArray& list)
{
    jassert (deviceConnected);

    if (! updateFWList())
        return false;

    list = downloader.getFirmwareVersionList();
    return true;
}

bool FirmwareUpgrader::updateFWList()
{
    jassert (deviceConnected);
    const auto error = downloader.setDeviceIDAndUpdateList (currentDeviceID, showBeta, showAlpha);
    catalogueModel = error.isEmpty() ? currentDeviceID : DeviceID();

    if (error.isEmpty())
        return true;

    lastErrorMsg = error;
    return false;
}

void FirmwareUpgrader::setAudioClickToUpload (CustomAudioClick click)
{
    clickToUpload = click;
    displayTitle (clickUploadTitle);
}

bool FirmwareUpgrader::launchRun()
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (isRunInProgress())
    {
        log ("A run was asked for while another is going on: refused");
        return false;
    }

    // Nothing of an earlier run may be reported for this one.
    runSuccessful = false;
    lastErrorMsg.clear();
    stopRequested = false;
    finalRestartAccepted = false;
    sentIntoBootloader = false;
    failingStep = RunOutcome::Code::startFailed;
    written = RunOutcome::Written::nothing;
    outcomeDecided = false;
    // Until the run sees it again: as the check before the launch left it.
    noteDeviceAfter (deviceInBootloaderMode ? RunOutcome::DeviceAfter::inBootloader : RunOutcome::DeviceAfter::onFirmware,
                     FirmwareVersion (currentFirmwareVersionBlob));
    beginRunEntry();
    progress.runStarted();

    // One run per device across programs: two programs' exchanges with one
    // device would interleave. A refusal is reported as a run that failed.
    juce::String holder;

    if (! runLock.acquire (portPathRestriction.isValid() ? portPathRestriction : currentPortPath, holder))
    {
        failingStep = RunOutcome::Code::deviceBusy;
        lastErrorMsg = runLock.getProblem().isNotEmpty()
                           ? "The device's run lock cannot be taken (" + runLock.getProblem() + "): nothing was written to it"
                           : "The device is being updated by another program (" + holder
                                 + "): nothing was written to it. Please wait until that has finished, then try again";
        // The failure line support looks for, four marks and all: keep it as it is.
        log ("!!!! Firmware upgrade failed: " + lastErrorMsg);
    }
    else if (! startThread())
    {
        lastErrorMsg = runNotStartedText;
        // The failure line support looks for, four marks and all: keep it as it is.
        log ("!!!! Firmware upgrade failed: " + lastErrorMsg);
    }

    runEndWatcher.startTimer (20);
    return true;
}

void FirmwareUpgrader::requestStop()
{
    stopRequested = true;
    signalThreadShouldExit();
    notify();
}

void FirmwareUpgrader::RunEndWatcher::timerCallback()
{
    if (owner.isThreadRunning())
        return;

    stopTimer();

    // A run that started decided on its thread, before its record entry.
    if (! owner.outcomeDecided)
        owner.decideOutcome();

    owner.progress.runOutcome (owner.lastOutcome);
    owner.progress.runEnded();
    owner.threadComplete();
}

//==============================================================================
void FirmwareUpgrader::run()
{
    // A run follows its device by its socket once that is known, whether or
    // not one was chosen: a device of the same model that appears meanwhile
    // is never taken for it.
    const auto chosenSocket = portPathRestriction;
    followCurrentSocket();
    // What this run writes to the log names its device, apart from others'.
    const HvnFileLogger::ScopedDeviceOnThisThread loggedFor (portPathRestriction.isValid() ? portPathRestriction.toString()
                                                                                          : juce::String());
    runOnDevice();
    restrictToPortPath (chosenSocket);

    // Here, not on the message thread: the record's lock may have to be
    // waited for. The entry tells the outcome, so that comes first.
    decideOutcome();
    finishRunEntry();
}

void FirmwareUpgrader::followCurrentSocket()
{
    if (portPathRestriction.isValid() || ! currentPortPath.isValid())
        return;

    portPathRestriction = currentPortPath;
    bootloader.restrictToPortPath (currentPortPath);
    midi->restrictToPortPath (currentPortPath, true);
}

void FirmwareUpgrader::runOnDevice()
{
    jassert (deviceConnected);
    failingStep = RunOutcome::Code::deviceChanged;

    if (! checkIfDeviceIsStillConnected())
    {
        // A device at another socket is what the user now sees of it.
        const bool inBootloader = deviceConnected ? deviceInBootloaderMode
                                                  : deviceSeenElsewhere.has_value() && deviceSeenElsewhere->inBootloaderMode;
        noteDeviceAfter (! deviceConnected && ! deviceSeenElsewhere.has_value() ? RunOutcome::DeviceAfter::notSeen
                         : inBootloader                                        ? RunOutcome::DeviceAfter::inBootloader
                                                                                : RunOutcome::DeviceAfter::onFirmware,
                         deviceConnected ? FirmwareVersion (currentFirmwareVersionBlob) : FirmwareVersion());
        return;
    }

    // A check that succeeded may leave a text behind (no bootloader found on
    // the way to the MIDI device); from here on a text means a failure.
    lastErrorMsg.clear();

    if (clickToUpload.isValid())
        runClickUploadProcess();
    else
        runUpgradeProcess();

    if (runSuccessful)
        return;

    // A stop request ends the sequence at its next check without a text of
    // its own; a failure that came first keeps its text.
    if (stopRequested && lastErrorMsg.isEmpty())
        lastErrorMsg = stoppedText;

    // The failure line support looks for, four marks and all: keep it as it is.
    log ("!!!! Firmware upgrade failed: " + lastErrorMsg);

    if (failingStep == RunOutcome::Code::versionNotConfirmed)
        return;

    // A device never sent away is as the run found it; one sent is seen again here.
    const bool untouched = ! sentIntoBootloader && ! deviceInBootloaderMode && written == RunOutcome::Written::nothing;
    const auto versionKept = written == RunOutcome::Written::nothing ? runEntry.before : FirmwareVersion();

    // A device the failure left in its bootloader goes back to work if it can.
    if (bootloader.isDeviceConnected() != BL::RESULT_SUCCESS)
    {
        // Refused by the system, it is there all the same, in its bootloader.
        if (bootloader.wasAccessDenied())
            noteDeviceAfter (RunOutcome::DeviceAfter::inBootloader, versionKept);
        else if (! untouched)
            noteDeviceAfter (RunOutcome::DeviceAfter::notSeen, {});

        return;
    }

    log ("Trying to restart to normal firmware...");
    displayPhase (RunPhase::Id::returningToFirmware);
    const bool back = restartToNormalFirmware (false, nullptr);
    noteDeviceAfter (back ? RunOutcome::DeviceAfter::onFirmware : RunOutcome::DeviceAfter::inBootloader, versionKept);
}

bool FirmwareUpgrader::getFirmwareListFor (DeviceID model, bool beta, bool alpha, juce::StringArray& list)
{
    showBeta = beta;
    showAlpha = alpha;
    const auto error = downloader.setDeviceIDAndUpdateList (model, beta, alpha);
    catalogueModel = error.isEmpty() ? model : DeviceID();

    if (error.isNotEmpty())
    {
        lastErrorMsg = error;
        return false;
    }

    list = downloader.getFirmwareVersionList();
    return true;
}

void FirmwareUpgrader::chooseDevice (const DeviceLooked& chosen)
{
    jassert (! isRunInProgress());
    currentDeviceID = chosen.model;
    currentFirmwareVersionBlob = chosen.firmware.getVersionBlob();
    deviceInBootloaderMode = chosen.inBootloader;
    currentPortPath = chosen.socket;
    deviceConnected = chosen.model.isValid();
}

bool FirmwareUpgrader::isListedInCatalogue (DeviceID model, const FirmwareVersion& version) const
{
    return model.isValid() && model == catalogueModel && version.isValid()
           && downloader.getFirmwareVersionList().contains (version.toString());
}

FirmwareUpgrader::DeviceLooked FirmwareUpgrader::lookedAtDevice() const
{
    return { currentDeviceID, FirmwareVersion (currentFirmwareVersionBlob), deviceInBootloaderMode, currentPortPath };
}

bool FirmwareUpgrader::isSameDevice (const DeviceLooked& asked, const DeviceLooked& now)
{
    return asked.model == now.model && asked.firmware == now.firmware && asked.inBootloader == now.inBootloader
           && asked.socket == now.socket;
}

bool FirmwareUpgrader::isDeviceLookedAt (const DeviceLooked& chosen)
{
    if (isSameDevice (chosen, lookedAtDevice()))
        return true;

    lastErrorMsg = UserMessages::deviceChanged().text;
    return false;
}

void FirmwareUpgrader::noteWritten (RunOutcome::Written what)
{
    if (what == RunOutcome::Written::all || written == RunOutcome::Written::nothing)
        written = what;
}

void FirmwareUpgrader::noteDeviceAfter (RunOutcome::DeviceAfter after, const FirmwareVersion& version)
{
    deviceAfter = after;
    versionAfter = version;
}

void FirmwareUpgrader::decideOutcome()
{
    RunOutcome outcome;
    outcome.model = runEntry.model;
    outcome.clickUpload = clickToUpload.isValid();
    outcome.written = written;
    outcome.deviceAfter = deviceAfter;
    outcome.versionAfter = deviceAfter == RunOutcome::DeviceAfter::notSeen ? FirmwareVersion() : versionAfter;

    if (runSuccessful)
    {
        outcome.code = outcome.clickUpload ? RunOutcome::Code::clickUploaded : RunOutcome::Code::updated;
    }
    else
    {
        outcome.code = stopRequested ? RunOutcome::Code::stopped : failingStep;
        outcome.text = lastErrorMsg;
        outcome.supportInfo = bootloader.getErrorInfoString();
        outcome.logPath = HvnFileLogger::getLogFileLocation().getFullPathName();
    }

    lastOutcome = outcome;
    outcomeDecided = true;
}

void FirmwareUpgrader::threadComplete()
{
    runLock.release();
    finishRunEntry();
    const auto message = runSuccessful ? juce::String() : lastErrorMsg;

    if (clickToUpload.isValid())
    {
        if (clickUploadCallback)
            clickUploadCallback (runSuccessful, message);
    }
    else if (upgradeCallback)
    {
        upgradeCallback (runSuccessful, message);
    }

    clickToUpload = CustomAudioClick::CLICK_NONE;
    installingFile = false;
    imageFromCache = false;
    displayTitle (upgradeTitle);
}

//==============================================================================
bool FirmwareUpgrader::loadAudioClickFile (juce::File file, bool fadeIn, bool fadeOut, bool normalise, bool resample)
{
    clickSource = CommandLineArguments::nameAsGiven (file);

    if (clickProcessor.loadFile (file, fadeIn, fadeOut, normalise, resample))
        return true;

    lastErrorMsg = OutsideText::shown (clickProcessor.getLastErrorMsg());   // it may name the file
    log ("Error while loading audio click file: " + lastErrorMsg);
    return false;
}

bool FirmwareUpgrader::loadConvertedAudioClick (const std::vector<juce::int16>& converted, const juce::File& source)
{
    clickSource = source.getFullPathName();

    if (clickProcessor.loadConverted (converted, source))
        return true;

    lastErrorMsg = OutsideText::shown (clickProcessor.getLastErrorMsg());   // it may name the file
    log ("Error while loading audio click file: " + lastErrorMsg);
    return false;
}

void FirmwareUpgrader::setAcceptedFiles (OutsideFile::Accept accept)
{
    acceptedFiles = accept;
    clickProcessor.setAcceptedFiles (accept);
}

bool FirmwareUpgrader::loadFirmwareFile (const juce::File& file, const juce::String& expectedSha256,
                                         FirmwareVersion& versionInFile)
{
    installingFile = false;

    // A file is judged for the device the last check found; after a failed
    // check there is none, and the check's own reason is the answer.
    if (! deviceConnected)
    {
        if (lastErrorMsg.isEmpty())
            lastErrorMsg = "No device found";

        log ("Firmware file '" + OutsideText::shown (CommandLineArguments::nameAsGiven (file)) + "' not examined: no device is known ("
             + lastErrorMsg + ")");
        return false;
    }

    // Named as the user gave it, not as the descriptor it is read through.
    const auto given = CommandLineArguments::nameAsGiven (file);
    const auto name = "The firmware file '" + OutsideText::shown (given) + "'";
    juce::MemoryBlock image;

    // Never more than an image can hold: a pipe or a device has no size to trust.
    const bool readable = file.existsAsFile() && file.hasReadAccess();
    const auto read = readable ? OutsideFile::read (file, acceptedFiles, FirmwareDownloader::maxImageBytes, image) : OutsideFile::Read::unreadable;

    if (! readable)
        lastErrorMsg = name + " does not exist or cannot be read";
    else if (read == OutsideFile::Read::notAccepted)
        lastErrorMsg = name + " is not a regular file (a named pipe or a device): save it as a file and open that";
    else if (read == OutsideFile::Read::tooLarge)
        lastErrorMsg = name + " is too large to be a firmware image";
    else if (read != OutsideFile::Read::complete)
        lastErrorMsg = name + " could not be read";
    else if (acceptLocalImage (std::move (image), given, name, "Firmware file '" + OutsideText::shown (given) + "'",
                               expectedSha256, versionInFile))
    {
        imageSource = given;
        imageCatalogue.clear();
        imageFromCache = false;
        return true;
    }

    log ("Error while loading firmware file: " + lastErrorMsg);
    return false;
}

bool FirmwareUpgrader::acceptLocalImage (juce::MemoryBlock image, const juce::String& source, const juce::String& name,
                                         const juce::String& logName, const juce::String& expectedSha256, FirmwareVersion& versionInFile)
{
    const auto check = downloader.useLocalImage (std::move (image), source, currentDeviceID, expectedSha256);

    if (check.result == FirmwareDownloader::DOWNLOAD_NEWER_FORMAT)
        lastErrorMsg = name + " is using a newer file format - please make sure you are using the latest version of this software";
    else if (check.result != FirmwareDownloader::DOWNLOAD_OK && check.headerDevice.isValid() && check.headerDevice != currentDeviceID)
        lastErrorMsg = name + " is for the " + check.headerDevice.toStringPretty() + ", but the connected device is a "
                       + currentDeviceID.toStringPretty();
    else if (check.result != FirmwareDownloader::DOWNLOAD_OK)
        lastErrorMsg = name + " " + check.reason;
    else if (downloader.getFWPageCount() <= 0)
        lastErrorMsg = name + " holds no pages";
    else
    {
        versionInFile = downloader.getDownloadedFirmwareVersion();
        log (logName + " holds firmware " + versionInFile.toString() + " for the " + currentDeviceID.toStringPretty());
        installingFile = true;
        return true;
    }

    return false;
}

} // namespace Halvorin
