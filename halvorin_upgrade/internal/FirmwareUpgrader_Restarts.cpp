// The restarts of a run of FirmwareUpgrader: into the bootloader before the
// device is written, back to its firmware after, and the confirmation that
// it came back with the version written.

namespace Halvorin
{

using BL = BootloaderComm;

bool FirmwareUpgrader::restartInBtlModeIfNeeded()
{
    jassert (deviceConnected);
    failingStep = RunOutcome::Code::restartIntoUpdateModeFailed;
    displayProgress (ProgressAt::phaseStart);

    if (deviceInBootloaderMode)
        return true;

    displayPhase (RunPhase::Id::restartingIntoUpdateMode);

    // Sent there, a device the system will not let us open would wait in its
    // bootloader until the user mends the system: nothing is sent.
    if (expectBootloaderAccess() == UsbAccess::Expectation::refused)
    {
        failingStep = RunOutcome::Code::usbAccessDenied;
        lastErrorMsg = UserMessages::usbAccessDenied().text;
        log ("!!! Not restarted into its bootloader: " + lastErrorMsg);
        return false;
    }

    const auto modelText = currentDeviceID.toStringPretty();

    // Followed by its socket, the device must come back in its bootloader
    // there; one that appears elsewhere is another device (or this one
    // moved), which is never written to in its place. A device that another
    // run of this program updates at its own socket (or has just ended
    // with) comes and goes there.
    const auto bootloadersBefore = bootloader.getPortPathsFound();
    const auto restartSentAtMs = juce::Time::getMillisecondCounter();
    const auto appearedElsewhere = [this, &bootloadersBefore, restartSentAtMs]
    {
        for (const auto& path : bootloader.getPortPathsFound())
            if (path != portPathRestriction
                && std::find (bootloadersBefore.begin(), bootloadersBefore.end(), path) == bootloadersBefore.end()
                && ! DeviceRunLock::isHeldInThisProcessSince (path, restartSentAtMs))
                return path;

        return UsbPortPath();
    };

    midi->restartToBootloader();
    sentIntoBootloader = true;
    int remaining = restartPolls;
    auto result = BL::RESULT_DISCONNECTED;
    juce::String openError;

    // Once asked to restart, the device goes: a stop request waits for it to
    // arrive in its bootloader (bounded by the polls), so that the failure's
    // epilogue finds it there and sends it back to its firmware.
    do
    {
        wait (restartPollIntervalMs);

        const auto progress = ProgressAt::bootloaderPollStep * (restartPolls - remaining);

        if (progress < ProgressAt::inBootloader)
            displayProgress (progress);

        result = bootloader.isDeviceConnected();

        // Right after the device arrives, udev may not have applied its rule
        // yet, or the system still holds the device: tried again in the wait.
        if (result != BL::RESULT_SUCCESS && result != BL::RESULT_DISCONNECTED)
        {
            openError = bootloader.wasAccessDenied() ? UserMessages::usbAccessDenied().text : getErrorMsgForResult (result);
            log ("Error while checking if device restarted in btl mode: " + openError);
        }

        if (portPathRestriction.isValid())
        {
            const auto elsewhere = appearedElsewhere();

            if (elsewhere.isValid())
            {
                lastErrorMsg = "A device in bootloader mode appeared at USB port " + elsewhere.toString() + " instead of "
                               + portPathRestriction.toString() + ", where your " + modelText
                               + " was: the update was stopped before anything was written to either. Please run it again";
                log ("!!! " + lastErrorMsg);
                return false;
            }
        }

        --remaining;
    }
    while (remaining > 0 && result != BL::RESULT_SUCCESS);

    if (result != BL::RESULT_SUCCESS)
    {
        if (result != BL::RESULT_DISCONNECTED && bootloader.wasAccessDenied())
            failingStep = RunOutcome::Code::usbAccessDenied;

        lastErrorMsg = result != BL::RESULT_DISCONNECTED
                           ? openError
                           : juce::String ("Failed to connect to the device in bootloader mode, is your device showing 'rdy' or has a green light on?");
        return false;
    }

    const auto modelInNormalMode = currentDeviceID;

    if (! checkIfDeviceConnected (true))
        return false;

    if (currentDeviceID != modelInNormalMode)
    {
        lastErrorMsg = "It seems the bootloader of your device is corrupt, please contact support";
        return false;
    }

    // Where the system placed only the bootloader, it is followed from here.
    followCurrentSocket();

    if (threadShouldExit())
        return false;

    displayProgress (ProgressAt::inBootloader);
    return true;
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

void FirmwareUpgrader::noteFinalRestartFailure (command_result_t result, const char* restartFailedLead, const char* otherLead,
                                                const char* runName)
{
    lastErrorMsg = result != BL::RESULT_SUCCESS
                       ? juce::String (restartFailedLead) + ", but failed to restart the device: " + getErrorMsgForResult (result)
                   : finalRestartAccepted && isStillInBootloader()
                       ? juce::String (otherLead) + ", but the device stayed in its bootloader after the restart command - if it does not start, unplug it and plug it in again"
                       : juce::String (otherLead) + ", but failed to reconnect to the device after restarting";
    log ("Error while restarting device (" + juce::String (runName) + "): " + lastErrorMsg);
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

} // namespace Halvorin
