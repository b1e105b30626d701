namespace Halvorin
{

Upgrader::Upgrader (CompletionCallback upgradeCallback, CompletionCallback clickUploadCallback, MIDISysExComm* midiLink,
                    const juce::String& serverRootAddress, RunProgress* progressOutsideAWindow)
    : fwUpgrader (std::make_unique<FirmwareUpgrader> (std::move (upgradeCallback), std::move (clickUploadCallback), midiLink,
                                                      serverRootAddress, progressOutsideAWindow))
{
}

Upgrader::~Upgrader()
{
    fwUpgrader.reset();
}

Upgrader::device_info Upgrader::getConnectedDeviceInfo()
{
    device_info info;

    if (fwUpgrader->checkIfDeviceConnected (false))
    {
        info.deviceID = fwUpgrader->getCurrentDeviceID();
        info.oldCadentorConnected = fwUpgrader->isOldCadentorConnected();
        info.firmwareVersion = fwUpgrader->getCurrentFirmwareVersion();
        info.inBootloaderMode = fwUpgrader->isCurrentDeviceConnectedInBootloaderMode();
        info.multipleDevicesConnected = fwUpgrader->areMultipleDevicesConnected();

        if (info.multipleDevicesConnected)
            info.otherDevices = fwUpgrader->getOtherDevicesFound();
    }
    else
    {
        info.communicationError = fwUpgrader->getLastErrorMsg() != "No device found";
    }

    return info;
}

Upgrader::link_facts Upgrader::getLinkFacts()
{
    return { fwUpgrader->wasBootloaderAccessDenied(), fwUpgrader->getMidiServiceProblem(), fwUpgrader->getMakerMidiPortNames() };
}

bool Upgrader::getFWListOfConnectedDevice (juce::StringArray& list, bool showBeta, bool showAlpha)
{
    if (! fwUpgrader->checkIfDeviceIsStillConnected())
        return false;

    fwUpgrader->showBetaFirmware (showBeta);
    fwUpgrader->showAlphaFirmware (showAlpha);
    return fwUpgrader->getFirmwareList (list);
}

void Upgrader::launchUpgrade (const juce::String& versionText)
{
    fwUpgrader->setFirmwareTargetVersion (versionText);
    fwUpgrader->launchRun();
}

bool Upgrader::prepareUploadOfCustomClick (juce::File file, bool fadeIn, bool fadeOut, bool normalise, bool resample)
{
    return fwUpgrader->loadAudioClickFile (file, fadeIn, fadeOut, normalise, resample);
}

void Upgrader::uploadCustomClick (CustomAudioClick click)
{
    fwUpgrader->setAudioClickToUpload (click);
    fwUpgrader->launchRun();
}

bool Upgrader::prepareInstallOfFirmwareFile (const juce::File& file, const juce::String& expectedSha256,
                                             FirmwareVersion& versionInFile)
{
    return fwUpgrader->loadFirmwareFile (file, expectedSha256, versionInFile);
}

void Upgrader::launchInstallOfFirmwareFile()
{
    fwUpgrader->launchRun();
}

void Upgrader::requestStop()
{
    fwUpgrader->requestStop();
}

juce::String Upgrader::getLastErrorMsg() const
{
    return fwUpgrader->getLastErrorMsg();
}

} // namespace Halvorin
