// Finding devices for FirmwareUpgrader: the looks over both links and the
// problems they meet, the re-check of the device chosen and the devices beside it.

namespace Halvorin
{

using BL = BootloaderComm;

// The support info is whatever the bootloader link holds when this is called, so call it straight
// after the failed exchange. RESULT_SUCCESS shares the default text because it arrives here when
// the exchange itself worked but the answer was not the expected one.
juce::String FirmwareUpgrader::getErrorMsgForResult (command_result_t result)
{
    const auto info = bootloader.getErrorInfoString();

    switch (result)
    {
        case BL::RESULT_DISCONNECTED:
            return "The device disconnected during communication, please check your USB connection";
        case BL::RESULT_TIMEOUT:
            return "Timed out while communicating with device, please check your USB connection (support info: " + info + ")";
        case BL::RESULT_ERROR:
        case BL::RESULT_INVALID_RESPONSE:
            return "An internal error happened (support info: " + info + ")";
        case BL::RESULT_SUCCESS:
        default:
            return "Unexpected response from the device (support info: " + info + ")";
    }
}

// Meant for results that already count as a failure, which is why RESULT_SUCCESS maps to a wrong
// answer. A timeout or a disconnection in the middle of an exchange becomes
// bootloaderNotAnswering.
LookProblem FirmwareUpgrader::problemOfBootloaderResult (command_result_t result)
{
    // An answer came, but not the one asked for; else none came at all.
    return result == BL::RESULT_SUCCESS || result == BL::RESULT_INVALID_RESPONSE ? LookProblem::bootloaderAnsweredWrongly
                                                                                  : LookProblem::bootloaderNotAnswering;
}

// Looks for a device in its bootloader first and over MIDI only if that fails and bootloaderOnly
// is false. On success the current-device members describe the device found; on failure
// lookProblem and lastErrorMsg say why.
bool FirmwareUpgrader::checkIfDeviceConnected (bool bootloaderOnly)
{
    // Everything known of the earlier device is dropped before looking, so a caller that wants to
    // compare must copy it first, as checkIfDeviceIsStillConnected() does.
    deviceConnected = false;
    deviceInBootloaderMode = false;
    currentDeviceID = DeviceID();
    currentPortPath = UsbPortPath();
    currentFirmwareVersionBlob = FirmwareVersion::invalidBlob;

    if (checkIfDeviceConnectedBtlMode())
    {
        currentPortPath = bootloader.getConnectedPortPath();
        UsbAccess::rememberOpened();
    }
    else
    {
        // The MIDI look writes its own reason into the same two members, so the bootloader's is
        // kept aside for the choice below.
        const auto bootloaderProblem = lookProblem;
        const auto bootloaderText = lastErrorMsg;

        if (! bootloaderOnly && checkIfDeviceConnectedViaMIDI())
        {
            currentPortPath = midi->getConnectedPortPath();
        }
        else
        {
            // Seen but not opened: not absent, and the user can fix it.
            if (bootloader.wasAccessDenied())
            {
                lookProblem = LookProblem::usbAccessDenied;
                lastErrorMsg = UserMessages::usbAccessDenied().text;
            }
            // A bootloader that answered badly is no absent device, whatever
            // the MIDI look (which found nothing) says.
            else if (bootloaderProblem != LookProblem::nonePresent
                     && (bootloaderOnly || lookProblem == LookProblem::nonePresent || lookProblem == LookProblem::midiServiceMissing))
            {
                // For example, a bootloader that timed out while MIDI found nothing is reported as
                // bootloaderNotAnswering. A MIDI look that ended in portInUse or
                // communicationError keeps its own reason instead, as that one concerns a device
                // it did see.
                lookProblem = bootloaderProblem;
                lastErrorMsg = bootloaderText;
            }

            return false;
        }
    }

    // A device found over MIDI has a failed bootloader look behind it, whose problem must not
    // remain. The text in lastErrorMsg is not cleared, so it means something only after a failure.
    lookProblem = LookProblem::none;
    deviceConnected = true;
    return true;
}

void FirmwareUpgrader::restrictToPortPath (const UsbPortPath& path)
{
    // Both links must get the same path, or one could settle on a device the other is told to
    // ignore. The copy kept here lets lookForAllDevices() lift the restriction and put it back.
    portPathRestriction = path;
    bootloader.restrictToPortPath (path);
    midi->restrictToPortPath (path);
}

void FirmwareUpgrader::appendDevicesListedOverMidi (std::vector<DeviceSeen>& seen)
{
    std::vector<DeviceSeen> normal;

    for (const auto& listed : midi->getDevicesListed())
        normal.push_back ({ listed.model, false, listed.portPath });

    // The sort is stable, so devices with equal port paths stay in the order the MIDI link listed
    // them.
    std::stable_sort (normal.begin(), normal.end(), [] (const auto& a, const auto& b) { return a.portPath < b.portPath; });
    seen.insert (seen.end(), normal.begin(), normal.end());
}

std::vector<FirmwareUpgrader::DeviceSeen> FirmwareUpgrader::lookForAllDevices()
{
    // This has to be a copy, because the next call overwrites the member; it is put back before
    // returning.
    const auto restriction = portPathRestriction;
    restrictToPortPath ({});
    std::vector<DeviceSeen> seen;

    // Called for the look itself: its result is ignored, as the paths it found are read next even
    // if no device could be used.
    bootloader.isDeviceConnected();

    for (const auto& path : bootloader.getPortPathsFound())
        seen.push_back ({ DeviceID(), true, path });

    appendDevicesListedOverMidi (seen);
    restrictToPortPath (restriction);
    return seen;
}

bool FirmwareUpgrader::listDevicesPresent (std::vector<DeviceSeen>& seen)
{
    // Cleared before the listing can fail, so a false return leaves an empty list and not an
    // outdated one.
    seen.clear();
    std::vector<UsbPortPath> inBootloader;

    if (! bootloader.listPortPaths (inBootloader))
        return false;

    for (const auto& path : inBootloader)
        seen.push_back ({ DeviceID(), true, path });

    appendDevicesListedOverMidi (seen);
    return true;
}

bool FirmwareUpgrader::followDeviceChanges (std::function<void()> changed)
{
    // The MIDI link gets its copy before the function is moved into the USB watch below. Setting
    // it before the null check also lets an empty function clear the MIDI side.
    midi->setPortListsChangedCallback (changed);

    if (changed == nullptr)
    {
        usbHotplug.stop();
        return false;
    }

    return usbHotplug.start (std::move (changed));
}

// Three exchanges in a row: presence, device ID, firmware version. The bootloader flag is set only
// after all three succeed, so a look that goes on to MIDI still has it false.
bool FirmwareUpgrader::checkIfDeviceConnectedBtlMode()
{
    const auto connection = bootloader.isDeviceConnected();

    if (connection == BL::RESULT_DISCONNECTED)
    {
        // The one outcome that counts as no device at all; checkIfDeviceConnected() lets the other
        // problems outrank an empty MIDI look.
        lookProblem = LookProblem::nonePresent;
        lastErrorMsg = "No device found";
        return false;
    }

    if (connection != BL::RESULT_SUCCESS)
    {
        lookProblem = problemOfBootloaderResult (connection);
        lastErrorMsg = getErrorMsgForResult (connection);
        log ("Error while checking if device is connected: " + lastErrorMsg);
        return false;
    }

    juce::uint16 id = 0;
    const auto idResult = bootloader.getVersionOrID (BL::BL_CMD_GET_DEVICE_ID, id);

    if (idResult != BL::RESULT_SUCCESS)
    {
        lookProblem = problemOfBootloaderResult (idResult);
        lastErrorMsg = getErrorMsgForResult (idResult);
        log ("Error while getting device ID: " + lastErrorMsg);
        return false;
    }

    currentDeviceID = DeviceID ((int) id);

    // An ID that maps to no known model ends the look before the firmware version is asked for.
    if (! currentDeviceID.isValid())
    {
        lookProblem = LookProblem::bootloaderAnsweredWrongly;
        lastErrorMsg = "Unknown device connected, please contact support";
        return false;
    }

    const auto versionResult = bootloader.getVersionOrID (BL::BL_CMD_GET_FW_VERSION, currentFirmwareVersionBlob);

    if (versionResult != BL::RESULT_SUCCESS)
    {
        lookProblem = problemOfBootloaderResult (versionResult);
        lastErrorMsg = getErrorMsgForResult (versionResult);
        log ("Error while getting device version: " + lastErrorMsg);
        return false;
    }

    deviceInBootloaderMode = true;
    return true;
}

bool FirmwareUpgrader::checkIfDeviceConnectedViaMIDI()
{
    if (! midi->isDeviceConnected())
    {
        // A port held by another program takes precedence, and the MIDI service is asked about
        // only when there is none. The text below follows the same order, so it matches the
        // problem.
        const auto held = midi->getModelWithPortInUse();
        const auto serviceProblem = held.isValid() ? juce::String() : midi->getServiceProblem();
        lookProblem = held.isValid()                ? LookProblem::portInUse
                    : serviceProblem.isNotEmpty()   ? LookProblem::midiServiceMissing
                                                    : LookProblem::nonePresent;
        lastErrorMsg = held.isValid()               ? UserMessages::midiPortInUse (held.toStringPretty()).text
                     : serviceProblem.isNotEmpty()  ? serviceProblem
                                                    : juce::String ("No device found");
        return false;
    }

    // The log texts inside count down from three attempts, so they must change together with
    // midiAttempts.
    for (int attempt = 1; attempt <= midiAttempts; ++attempt)
    {
        // Checked before each attempt, the first included. On the run's own thread
        // checkIsStopped() is false, so this never ends a run. A stopped check reports the same
        // problem and text as one whose attempts all failed.
        if (checkIsStopped())
        {
            log ("Device check stopped on request");
            lookProblem = LookProblem::communicationError;
            lastErrorMsg = "Failed to communicate with the device via USB-MIDI";
            return false;
        }

        if (midi->getVersionAndDeviceID (currentFirmwareVersionBlob, currentDeviceID))
            return true;

        if (attempt == 1)
            log ("MIDI Comm getVersionAndDeviceID() failed - 2 attempts left...");
        else if (attempt == 2)
            log ("MIDI Comm getVersionAndDeviceID() failed - 1 attempt left...");
    }

    // The log line support knows, marks and all: keep it as it is.
    log ("!!! MIDI Comm getVersionAndDeviceID() failed - aborting!");
    lookProblem = LookProblem::communicationError;
    lastErrorMsg = "Failed to communicate with the device via USB-MIDI";
    return false;
}

bool FirmwareUpgrader::isCurrentDeviceConnectedInBootloaderMode() const
{
    // Valid only after a successful look. The assertion works in debug builds only; elsewhere a
    // failed look simply gives false.
    jassert (deviceConnected);
    return deviceInBootloaderMode;
}

// Looks again over both links and compares with the device known before. Differences are tested in
// order: model or socket, then firmware, which leaves the mode. So the same model, socket and
// firmware, now in the other mode, gives restartedUnexpectedlyText. After a mismatch the
// current-device members describe the device found now, not the one asked for.
bool FirmwareUpgrader::checkIfDeviceIsStillConnected()
{
    jassert (deviceConnected);
    // Taken before the new look, which resets these members.
    const auto asked = lookedAtDevice();

    deviceSeenElsewhere = {};

    if (! checkIfDeviceConnected (false))
    {
        // Not at its socket; one of ours at another is not the device chosen
        // (an identical one, or this one moved), and is only listed, not asked.
        std::vector<DeviceSeen> present;

        // Without a known socket, nothing can be said to be elsewhere. If several devices qualify,
        // the last listed is kept, and those in normal mode are listed after those in their
        // bootloader.
        if (asked.socket.isValid() && listDevicesPresent (present))
            for (const auto& other : present)
                if (other.portPath.isValid() && other.portPath != asked.socket)
                    deviceSeenElsewhere = other;

        lastErrorMsg = deviceSeenElsewhere.has_value() ? "The device has changed - please start over" : "The device was disconnected";
    }
    else if (isSameDevice (asked, lookedAtDevice()))
        return true;
    else if (currentDeviceID != asked.model || ! isSameDevice ({ asked.model, {}, false, asked.socket }, { currentDeviceID, {}, false, currentPortPath }))
        lastErrorMsg = "The device has changed - please start over";
    else if (! (FirmwareVersion (currentFirmwareVersionBlob) == asked.firmware))
        lastErrorMsg = "The device firmware version has changed - please start over";
    else
        lastErrorMsg = restartedUnexpectedlyText;

    return false;
}

// Having opened a device either through this link or at some earlier time counts the same. The
// udev rule counts as present only if its file exists.
UsbAccess::Expectation FirmwareUpgrader::expectBootloaderAccess()
{
    return UsbAccess::judge (bootloader.wasRefusedSinceOpened(), bootloader.hasOpenedADevice() || UsbAccess::wasOpenedBefore(),
                             UsbAccess::findUdevRule (UsbAccess::getSystemUdevRuleFolders()).existsAsFile(), UsbAccess::isRoot());
}

bool FirmwareUpgrader::areMultipleDevicesConnected()
{
    if (! deviceInBootloaderMode)
        return midi->areMultipleDevicesFound();

    // A second device in normal mode next to the one in its bootloader.
    return bootloader.areMultipleDevicesFound() || checkIfDeviceConnectedViaMIDI();
}

std::vector<FirmwareUpgrader::DeviceSeen> FirmwareUpgrader::getOtherDevicesFound()
{
    std::vector<DeviceSeen> others;

    if (deviceInBootloaderMode)
    {
        auto paths = bootloader.getPortPathsFound();
        const auto connected = std::find (paths.begin(), paths.end(), currentPortPath);

        // Only one entry is removed, so with paths A and B and the connected device at A, B
        // remains.
        if (connected != paths.end())
            paths.erase (connected);

        for (const auto& path : paths)
            if (! portPathRestriction.isValid() || path == portPathRestriction)
                others.push_back ({ DeviceID(), true, path });

        // A look at the ports only: the connected device's state stays as it is.
        midi->isDeviceConnected();
        const auto models = midi->getModelsFound();
        const auto midiPaths = midi->getPortPathsFound();
        const auto inUse = midi->getPortsInUseFound();

        // The three lists run in parallel, one index per device. Counting starts at 0 because the
        // connected device is in its bootloader and so not among these.
        for (int i = 0; i < models.size(); ++i)
            others.push_back ({ models[i], false, midiPaths[(size_t) i], inUse[(size_t) i] });

        return others;
    }

    const auto models = midi->getModelsFound();
    const auto paths = midi->getPortPathsFound();
    const auto inUse = midi->getPortsInUseFound();

    // Starts at 1 because the connected device is itself in this list, at index 0.
    for (int i = 1; i < models.size(); ++i)
        others.push_back ({ models[i], false, paths[(size_t) i], inUse[(size_t) i] });

    return others;
}

bool FirmwareUpgrader::isOldCadentorConnected() const
{
    // The MIDI link is asked only when the connected device was reached through it.
    if (! deviceConnected || deviceInBootloaderMode)
        return false;

    return midi->isOldCadentorConnected();
}

} // namespace Halvorin
