/*
 * Gives the user interface and the command line one front to a FirmwareUpgrader, which holds the
 * port restriction, the device looked at last, the prepared image or click, and the run. A look
 * fills a device_info, a prepare call loads what is to be written, and a launch starts the run
 * with it. The prepare and launch calls refuse with runInProgress before they touch that shared
 * state. Added here are the check for devices held by another program, the look at several devices
 * in turn, and the choice among kept images and recorded versions.
 */
namespace Halvorin
{

// fwUpgrader is set here and reset only in the destructor, which is why the methods use it without
// a null test.
Upgrader::Upgrader (CompletionCallback upgradeCallback, CompletionCallback clickUploadCallback, MIDISysExComm* midiLink,
                    const juce::String& serverRootAddress, RunProgress* progress)
    : fwUpgrader (std::make_unique<FirmwareUpgrader> (std::move (upgradeCallback), std::move (clickUploadCallback), midiLink,
                                                      serverRootAddress, progress))
{
}

juce::String Upgrader::getDefaultServerRootAddress()
{
    return FirmwareDownloader::getDefaultServerRootAddress();
}

Upgrader::BootloaderAccessSetup Upgrader::examineBootloaderAccess (const juce::Array<juce::File>& udevRuleFolders, bool openedNow)
{
    BootloaderAccessSetup setup;
    setup.udevRule = UsbAccess::findUdevRule (udevRuleFolders);
    setup.openedBefore = UsbAccess::wasOpenedBefore();
    setup.asRoot = UsbAccess::isRoot();
    // An opening just now counts as much as a remembered one for the judgement, while openedBefore
    // goes on reporting only the remembered one.
    setup.expected = UsbAccess::judge (false, openedNow || setup.openedBefore, setup.udevRule.existsAsFile(), setup.asRoot);
    return setup;
}

juce::Array<juce::File> Upgrader::getSystemUdevRuleFolders()
{
    return UsbAccess::getSystemUdevRuleFolders();
}

Upgrader::ServerProbe Upgrader::probeCatalogue (const juce::String& serverRootAddress, DeviceID model)
{
    ServerProbe probe;
    probe.address = FirmwareDownloader::getCatalogueAddress (serverRootAddress, model, false, false);
    // The clock starts after the address is built, so tookMs covers the request alone.
    const auto started = juce::Time::getMillisecondCounterHiRes();
    const auto answer = HttpDownload::get (probe.address, FirmwareDownloader::getCatalogueRequestOptions());
    probe.tookMs = juce::roundToInt (juce::Time::getMillisecondCounterHiRes() - started);
    // Judged by the transfer and not by the status: a whole answer with status 404 still counts as
    // answered, so statusCode has to be read as well.
    probe.answered = answer.outcome == HttpDownload::Outcome::complete;
    probe.statusCode = answer.statusCode;
    probe.certificateRefused = answer.certificateRefused;
    probe.failure = answer.failure;
    return probe;
}

// Defined here because the header only forward declares FirmwareUpgrader, and a unique_ptr can
// delete only a complete type.
Upgrader::~Upgrader()
{
    fwUpgrader.reset();
}

// Works from the list of devices present and the run locks of their port paths, so no device is
// opened for it. With a restriction, only the device at that path is considered; a lock on any
// other is ignored.
std::optional<Upgrader::device_info> Upgrader::findDeviceBeingUpdatedElsewhere()
{
    std::vector<DeviceSeen> present;

    // This program's own run holds its device's lock: that is no other program.
    if (isRunInProgress() || ! fwUpgrader->listDevicesPresent (present))
        return std::nullopt;

    const auto restriction = fwUpgrader->getPortPathRestriction();
    std::vector<DeviceSeen> candidates;

    for (const auto& seen : present)
        if (! restriction.isValid() || seen.portPath == restriction)
            candidates.push_back (seen);

    for (const auto& seen : candidates)
    {
        // The lock is looked up by port path, so a device without a known path cannot be matched
        // to a holder and is passed over.
        const auto holder = seen.portPath.isValid() ? DeviceRunLock::findHolder (seen.portPath) : juce::String();

        if (holder.isEmpty())
            continue;

        device_info info;

        // Several to choose from: refused as several are, none of them asked.
        if (candidates.size() > 1)
        {
            const auto named = std::find_if (candidates.begin(), candidates.end(), [] (const auto& each) { return each.deviceID.isValid(); });

            if (named == candidates.end())
                return std::nullopt;

            // The device reported here is the first one with a valid model, which need not be the
            // held one. Its firmware version stays unset, as nothing was asked, and neither
            // lookProblem nor beingUpdatedBy is filled: the caller sees several devices, not a
            // held one.
            info.deviceID = named->deviceID;
            info.inBootloaderMode = named->inBootloaderMode;
            info.portPath = named->portPath;
            info.multipleDevicesConnected = true;

            // Compared by address, so exactly the chosen element is left out, even if another
            // entry has the same model.
            for (const auto& other : candidates)
                if (&other != &*named)
                    info.otherDevices.push_back (other);

            return info;
        }

        const auto text = "The device at USB port " + seen.portPath.toString() + " is being updated by " + holder
                          + "; it was not asked anything. Please wait until that has finished, then try again";
        fwUpgrader->noteDeviceBeingUpdatedElsewhere (text);
        HvnFileLogger::log (*this, text);
        // deviceID is left invalid on purpose of the contract: callers such as
        // waitForDeviceToReturn() and findAllDevices() test it to learn whether a device could be
        // used.
        info.lookProblem = LookProblem::beingUpdatedElsewhere;
        info.beingUpdatedBy = holder;
        info.portPath = seen.portPath;
        return info;
    }

    return std::nullopt;
}

Upgrader::device_info Upgrader::getConnectedDeviceInfo()
{
    // A device that another program is updating is not asked: its
    // exchanges would interleave with that run's.
    if (auto held = findDeviceBeingUpdatedElsewhere())
        return *held;

    device_info info;

    if (fwUpgrader->checkIfDeviceConnected (false))
    {
        // These getters tell what the check just above found, so they have to be read after it and
        // before another look.
        info.deviceID = fwUpgrader->getCurrentDeviceID();
        info.oldCadentorConnected = fwUpgrader->isOldCadentorConnected();
        info.firmwareVersion = fwUpgrader->getCurrentFirmwareVersion();
        info.inBootloaderMode = fwUpgrader->isCurrentDeviceConnectedInBootloaderMode();
        info.multipleDevicesConnected = fwUpgrader->areMultipleDevicesConnected();
        info.portPath = fwUpgrader->getCurrentPortPath();

        if (info.multipleDevicesConnected)
            info.otherDevices = fwUpgrader->getOtherDevicesFound();
    }
    else
    {
        // Decided from the problem the look met, not from its text.
        info.lookProblem = fwUpgrader->getLookProblem();
        // Only these three problems set the flag. Refused USB access and a port in use have fields
        // of their own below, and the remaining problems are told by lookProblem alone.
        info.communicationError = info.lookProblem == LookProblem::bootloaderNotAnswering
                                  || info.lookProblem == LookProblem::bootloaderAnsweredWrongly
                                  || info.lookProblem == LookProblem::communicationError;
        info.usbAccessDenied = info.lookProblem == LookProblem::usbAccessDenied;
        info.midiPortInUse = info.lookProblem == LookProblem::portInUse ? fwUpgrader->getModelWithMidiPortInUse() : DeviceID();
    }

    return info;
}

void Upgrader::restrictToDevice (const UsbPortPath& portPath)
{
    fwUpgrader->restrictToPortPath (portPath);
}

// The restriction in force is read in the initialiser list, before the body replaces it. Nested
// scopes therefore unwind correctly: the inner one puts back the path of the outer one.
Upgrader::ScopedDeviceRestriction::ScopedDeviceRestriction (Upgrader& upgraderToRestrict, const UsbPortPath& portPath)
    : upgrader (upgraderToRestrict), previous (upgraderToRestrict.fwUpgrader->getPortPathRestriction())
{
    upgrader.restrictToDevice (portPath);
}

Upgrader::ScopedDeviceRestriction::~ScopedDeviceRestriction()
{
    upgrader.restrictToDevice (previous);
}

// Looks once at once and then up to restartPolls times more, with a pause before each, and ends at
// the first valid device. When the time runs out, the last look's info is returned, so its
// lookProblem says why there is no device.
Upgrader::device_info Upgrader::waitForDeviceToReturn()
{
    auto info = getConnectedDeviceInfo();

    for (int poll = 0; ! info.deviceID.isValid() && poll < FirmwareUpgrader::restartPolls; ++poll)
    {
        // The pause dispatches messages instead of sleeping, so callbacks due on the message
        // thread still run. JUCE requires this call to be made on that thread.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (FirmwareUpgrader::restartPollIntervalMs);
        info = getConnectedDeviceInfo();
    }

    return info;
}

// Narrows the restriction to one device after another and asks each through
// getConnectedDeviceInfo(). A device that cannot be asked stays in the list with what the first
// look saw of it.
std::vector<Upgrader::device_info> Upgrader::findAllDevices()
{
    // Remembered because the loop overwrites the restriction; it is put back after the loop, so a
    // return added in between would leave the engine tied to the wrong device.
    const auto restriction = fwUpgrader->getPortPathRestriction();
    std::vector<device_info> found;
    const auto everySeen = fwUpgrader->lookForAllDevices();

    for (const auto& seen : everySeen)
    {
        // A socket seen twice is listed once. Only valid paths are compared, so two devices
        // without a path are not taken for one.
        const auto known = std::any_of (found.begin(), found.end(), [&] (const auto& device)
                                        { return seen.portPath.isValid() && device.portPath == seen.portPath; });

        if (known)
            continue;

        // Alone, a device the system does not place is the one any look
        // finds: asked as the window asks it.
        if (! seen.portPath.isValid() && everySeen.size() == 1)
        {
            // An empty path lifts the restriction, since this device has no path to restrict the
            // look to. If the look finds nothing, the code below lists the device as seen.
            fwUpgrader->restrictToPortPath ({});

            if (auto alone = getConnectedDeviceInfo(); alone.deviceID.isValid())
            {
                found.push_back (alone);
                continue;
            }
        }

        if (! seen.portPath.isValid())
        {
            // Without a path this device cannot be told from the others present, so it is not
            // asked. It is marked with communicationError and has no firmware version.
            device_info unplaced;
            unplaced.deviceID = seen.deviceID;
            unplaced.inBootloaderMode = seen.inBootloaderMode;
            unplaced.communicationError = true;
            found.push_back (unplaced);
            continue;
        }

        fwUpgrader->restrictToPortPath (seen.portPath);
        auto info = getConnectedDeviceInfo();
        // Set after the look, because a look that fails leaves the path empty.
        info.portPath = seen.portPath;

        // Gone since the look, not answering, or held by another run: listed as seen.
        if (! info.deviceID.isValid())
        {
            info.deviceID = seen.deviceID;
            info.inBootloaderMode = seen.inBootloaderMode;
            // A device held by another run is no communication error: beingUpdatedBy already gives
            // the reason, and lookProblem keeps it too.
            info.communicationError = info.beingUpdatedBy.isEmpty();
        }

        found.push_back (info);
    }

    fwUpgrader->restrictToPortPath (restriction);
    return found;
}

Upgrader::link_facts Upgrader::getLinkFacts()
{
    return { fwUpgrader->wasBootloaderAccessDenied(), fwUpgrader->getMidiServiceProblem(), fwUpgrader->getMakerMidiPortNames() };
}

bool Upgrader::getFWListOfConnectedDevice (juce::StringArray& list, bool showBeta, bool showAlpha)
{
    if (! fwUpgrader->checkIfDeviceIsStillConnected())
        return false;

    // Both choices are set in the engine before the list is fetched, as getFirmwareList() takes no
    // such arguments.
    fwUpgrader->showBetaFirmware (showBeta);
    fwUpgrader->showAlphaFirmware (showAlpha);
    return fwUpgrader->getFirmwareList (list);
}

bool Upgrader::getFWListOfDeviceFound (juce::StringArray& list)
{
    // Switched off explicitly, since an earlier list or the launch of a beta or alpha may have
    // switched them on.
    fwUpgrader->showBetaFirmware (false);
    fwUpgrader->showAlphaFirmware (false);
    return fwUpgrader->getFirmwareList (list);
}

bool Upgrader::listDevicesPresent (std::vector<DeviceSeen>& seen)
{
    return fwUpgrader->listDevicesPresent (seen);
}

bool Upgrader::followDeviceChanges (std::function<void()> changed)
{
    return fwUpgrader->followDeviceChanges (std::move (changed));
}

void Upgrader::setCheckStop (std::function<bool()> shouldStop)
{
    fwUpgrader->setCheckStop (std::move (shouldStop));
}

bool Upgrader::isSameDevice (const device_info& asked, const device_info& now)
{
    return FirmwareUpgrader::isSameDevice ({ asked.deviceID, asked.firmwareVersion, asked.inBootloaderMode, asked.portPath },
                                           { now.deviceID, now.firmwareVersion, now.inBootloaderMode, now.portPath });
}

BootloaderAccess Upgrader::expectBootloaderAccess (const device_info& device)
{
    if (device.inBootloaderMode)
        return UsbAccess::Expectation::granted;

    return fwUpgrader->expectBootloaderAccess();
}

CallAnswer Upgrader::launchUpgrade (const juce::String& versionText)
{
    if (fwUpgrader->isRunInProgress())
        return CallAnswer::Code::runInProgress;

    // The run looks its target up in the catalogue it fetches afresh: a beta
    // or an alpha is listed only in the catalogue that includes its kind.
    const FirmwareVersion target (versionText);

    // Launching only ever switches these on. For a public version the earlier choice is left as it
    // is, and both have to be set before the run starts.
    if (target.isBetaVersion())
        fwUpgrader->showBetaFirmware (true);

    if (target.isAlphaVersion())
        fwUpgrader->showAlphaFirmware (true);

    fwUpgrader->setFirmwareTargetVersion (versionText);
    // launchRun() takes no arguments: an upgrade, a click upload and a file install all start with
    // it, and what was set or loaded before decides what is written.
    return CallAnswer::of (fwUpgrader->launchRun());
}

CallAnswer Upgrader::launchUpgradeOf (const device_info& chosen, const juce::String& versionText)
{
    // launchUpgrade() makes the same test, but it would come too late here: chooseDevice() would
    // already have changed the device under the run going on.
    if (fwUpgrader->isRunInProgress())
        return CallAnswer::Code::runInProgress;

    fwUpgrader->chooseDevice ({ chosen.deviceID, chosen.firmwareVersion, chosen.inBootloaderMode, chosen.portPath });
    return launchUpgrade (versionText);
}

bool Upgrader::getCatalogueOf (DeviceID model, bool showBeta, bool showAlpha, juce::StringArray& list)
{
    return fwUpgrader->getFirmwareListFor (model, showBeta, showAlpha, list);
}

CallAnswer Upgrader::prepareUploadOfCustomClick (juce::File file, bool fadeIn, bool fadeOut, bool normalise, bool resample)
{
    // What a run uses is not changed under it; its own text stays the run's.
    if (fwUpgrader->isRunInProgress())
        return CallAnswer::Code::runInProgress;

    // This only loads the click. Nothing is sent to the device until uploadCustomClick() names the
    // click to replace and starts the run.
    return CallAnswer::of (fwUpgrader->loadAudioClickFile (file, fadeIn, fadeOut, normalise, resample));
}

CallAnswer Upgrader::prepareUploadOfConvertedClick (const std::vector<juce::int16>& converted, const juce::File& source)
{
    // What a run uses is not changed under it; its own text stays the run's.
    if (fwUpgrader->isRunInProgress())
        return CallAnswer::Code::runInProgress;

    return CallAnswer::of (fwUpgrader->loadConvertedAudioClick (converted, source));
}

bool Upgrader::wasProcessedClickSaved() const
{
    return fwUpgrader->wasProcessedClickSaved();
}

void Upgrader::setAcceptedFiles (OutsideFile::Accept accept)
{
    fwUpgrader->setAcceptedFiles (accept);
}

CallAnswer Upgrader::uploadCustomClick (CustomAudioClick click)
{
    if (fwUpgrader->isRunInProgress())
        return CallAnswer::Code::runInProgress;

    // The target has to be set before the launch, and after the test above so that a run going on
    // keeps its own.
    fwUpgrader->setAudioClickToUpload (click);
    return CallAnswer::of (fwUpgrader->launchRun());
}

CallAnswer Upgrader::prepareInstallOfFirmwareFile (const juce::File& file, const juce::String& expectedSha256,
                                                   FirmwareVersion& versionInFile)
{
    // What a run uses is not changed under it; its own text stays the run's.
    if (fwUpgrader->isRunInProgress())
        return CallAnswer::Code::runInProgress;

    // versionInFile is handed on to the loader, so after a refusal above it still holds what the
    // caller put in it.
    return CallAnswer::of (fwUpgrader->loadFirmwareFile (file, expectedSha256, versionInFile));
}

CallAnswer Upgrader::launchInstallOfFirmwareFile()
{
    if (fwUpgrader->isRunInProgress())
        return CallAnswer::Code::runInProgress;

    return CallAnswer::of (fwUpgrader->launchRun());
}

CallAnswer Upgrader::launchInstallOfFirmwareFileOf (const device_info& chosen)
{
    if (fwUpgrader->isRunInProgress())
        return CallAnswer::Code::runInProgress;

    // The image was checked for the device looked at last: only that one may be written with it.
    if (! fwUpgrader->isDeviceLookedAt ({ chosen.deviceID, chosen.firmwareVersion, chosen.inBootloaderMode, chosen.portPath }))
        return CallAnswer::Code::failed;

    // Reached only when the chosen device matches the last look in model, firmware, mode and port
    // path. A look at another device after the prepare call makes this fail, and the image has to
    // be prepared again.
    return launchInstallOfFirmwareFile();
}

RecordContents Upgrader::readRecord() const
{
    return fwUpgrader->getRecord().read();
}

juce::File Upgrader::getRecordFile() const
{
    return fwUpgrader->getRecord().getFile();
}

std::vector<RecordEntry> Upgrader::getRecordOf (const device_info& device)
{
    // The record is read anew for each call, so entries added by a run that has ended since are
    // included; keep the result when several questions are asked about one device.
    return RunRecord::ofDevice (readRecord().entries, device.deviceID, device.portPath);
}

std::vector<KeptImage> Upgrader::getKeptImages (const device_info& device)
{
    return fwUpgrader->getImageCache().list (device.deviceID);
}

// With 2.1 and 2.0 kept, a device without valid firmware whose record says 2.0 is offered 2.0. A
// device that runs 1.9 is offered 2.1, and so is one whose recorded version is no longer kept.
FirmwareVersion Upgrader::chooseKeptImage (const device_info& device)
{
    const auto kept = getKeptImages (device);

    // Needed before front() below, which must not be called on an empty list.
    if (kept.empty())
        return {};

    if (! device.firmwareVersion.isValid())
    {
        const auto hadBefore = RunRecord::lastKnownFirmware (getRecordOf (device));

        for (const auto& image : kept)
            if (hadBefore.isValid() && image.version == hadBefore)
                return hadBefore;
    }

    // The list comes newest first, so its front is the newest image.
    return kept.front().version;
}

bool Upgrader::canGoBackTo (DeviceID model, const FirmwareVersion& version, const FirmwareVersion& present)
{
    if (! version.isValid() || version == present)
        return false;

    const auto kept = fwUpgrader->getImageCache().list (model);

    // The kept images are searched first, and the catalogue is consulted only when none of them
    // matches.
    return std::any_of (kept.begin(), kept.end(), [&version] (const auto& image) { return image.version == version; })
           || fwUpgrader->isListedInCatalogue (model, version);
}

CallAnswer Upgrader::prepareInstallFromCache (const FirmwareVersion& version, FirmwareVersion& versionInImage)
{
    // What a run uses is not changed under it; its own text stays the run's.
    if (fwUpgrader->isRunInProgress())
        return CallAnswer::Code::runInProgress;

    // Loads the image only; launchInstallOfFirmwareFile() writes it, the same as for an image from
    // a file.
    return CallAnswer::of (fwUpgrader->loadCachedImage (version, versionInImage));
}

// Searches the device's entries for the update that led to the version it has now, and takes the
// version before it. Ask canGoBackTo() about the result before offering it: the version may be
// neither kept nor published, or may be invalid when no entry was found.
FirmwareVersion Upgrader::getVersionBeforeLastUpdate (const device_info& device)
{
    const auto entry = RunRecord::lastUpdateTo (getRecordOf (device), device.firmwareVersion);
    return entry.has_value() ? entry->before : FirmwareVersion();
}

juce::File Upgrader::getKeptImagesFolder()
{
    return ImageCache::getDefaultFolder();
}

std::vector<KeptClick> Upgrader::listKeptClicks() const
{
    return fwUpgrader->getKeptClicks().list();
}

std::optional<KeptClick> Upgrader::findKeptClick (DeviceID model, const UsbPortPath& socket, int slot) const
{
    return fwUpgrader->getKeptClicks().find (model, socket, slot);
}

juce::File Upgrader::getKeptClicksFolder() const
{
    return fwUpgrader->getKeptClicks().getFolder();
}

CallAnswer Upgrader::prepareUploadOfKeptClick (const juce::File& keptFile)
{
    // What a run uses is not changed under it; its own text stays the run's.
    if (fwUpgrader->isRunInProgress())
        return CallAnswer::Code::runInProgress;

    // Loads the click only, so uploadCustomClick() has to follow, as after the other two ways to
    // prepare a click.
    return CallAnswer::of (fwUpgrader->loadKeptClick (keptFile));
}

void Upgrader::requestStop()
{
    fwUpgrader->requestStop();
}

bool Upgrader::isRunInProgress() const
{
    return fwUpgrader->isRunInProgress();
}

// The reference is to the engine's own outcome, which the next launch replaces; copy it to keep it
// longer.
const RunOutcome& Upgrader::getLastRunOutcome() const
{
    return fwUpgrader->getLastRunOutcome();
}

juce::String Upgrader::getLastErrorMsg() const
{
    return fwUpgrader->getLastErrorMsg();
}

juce::String Upgrader::getWayBackProblem() const
{
    return fwUpgrader->getWayBackProblem();
}

juce::String Upgrader::getLastServerFailure() const
{
    return fwUpgrader->getLastServerFailure();
}

} // namespace Halvorin
