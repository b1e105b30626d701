/*
 * Finds a device's output and input port by name, asks it for its firmware version over SysEx and
 * can tell it to restart to its bootloader. isDeviceConnected() has to succeed first: it opens
 * both ports and sets connected and deviceID, and without it the sending methods do nothing. A
 * version request then opens a window for replies, sends, and waits while the input callback
 * filters what arrives and hands over the match. portListLock guards the two port lists and
 * replyLock the state of the exchange; neither is held while a port is opened or a reply awaited.
 */
namespace Halvorin
{

// Payloads only: JUCE's createSysExMessage() puts the 0xF0 and 0xF7 around them, so neither
// belongs in these arrays.
const juce::uint8 MIDISysExComm::SYSEX_COMMAND_GET_VERSION_AND_DEVICE_ID[6] = { HALVORIN_SYSEX_MANUFACTURER_ID, 0x09, 0x36, 0x7A };
const juce::uint8 MIDISysExComm::SYSEX_COMMAND_RESTART_TO_BOOTLOADER[6]     = { HALVORIN_SYSEX_MANUFACTURER_ID, 0x4D, 0x17, 0x2A };
const juce::uint8 MIDISysExComm::SYSEX_COMMAND_OLD_CADN_GET_ERROR_DATA[4]   = { 0x7A, 0x2F, 0x10, 0x6B };

static_assert (sizeof (MIDISysExComm::SYSEX_COMMAND_GET_VERSION_AND_DEVICE_ID) == 6,
               "the manufacturer identifier must be three bytes");

MIDISysExComm::MIDISysExComm() : MIDISysExComm (std::make_unique<JuceMidiPortLayer>()) {}

MIDISysExComm::MIDISysExComm (std::unique_ptr<MidiPortLayer> portLayer) : ports (std::move (portLayer))
{
    if ((keepAliveInput = ports->openKeepAliveInput (&ignoredInput)) != nullptr)
        keepAliveInput->start();

    // Registered before the first listing, so that a change between the two still leads to a new
    // listing. The callback captures this, which is why the destructor drops the connection while
    // the members still exist.
    deviceListConnection = ports->addDeviceListChangeCallback ([this] { updateMidiDeviceList(); });
    updateMidiDeviceList();
}

MIDISysExComm::~MIDISysExComm()
{
    closePorts();
    deviceListConnection.reset();
    keepAliveInput.reset();
}

void MIDISysExComm::closePorts()
{
    closeInput();
    midiOutput.reset();
}

// Works with no input open as well. The identifier is cleared with the port, so that the next look
// cannot match it against a port that is gone.
void MIDISysExComm::closeInput()
{
    if (midiInput != nullptr)
        midiInput->stop();

    midiInput.reset();
    inputIdentifier.clear();
}

void MIDISysExComm::updateMidiDeviceList()
{
    // The system is asked before the lock is taken, so readers of the lists wait only for the two
    // moves.
    auto inputs = ports->getAvailableInputs();
    auto outputs = ports->getAvailableOutputs();
    {
        const std::lock_guard<std::mutex> guard (portListLock);
        midiInputs = std::move (inputs);
        midiOutputs = std::move (outputs);
    }

    HvnFileLogger::log (*this, "MIDI devices list updated");

    // Called with the lock released: the callback may call getDevicesListed() or
    // getMakerPortNames(), which lock the same non-recursive mutex.
    if (portListsChanged)
        portListsChanged();
}

// Looks for an output first and then for the input that belongs to it, and is true only when both
// are open. Results of the previous look are cleared at the start; deviceID changes only on
// success. The lists of models, paths and ports in use grow together, one entry in each for every
// device counted in numOutputsFound.
bool MIDISysExComm::isDeviceConnected()
{
    // The input stays open if this look finds it again: reopened, it would
    // have to wait again for what the device kept meanwhile.
    midiOutput.reset();
    connected = false;
    versionReceived = false;
    {
        const std::lock_guard<std::mutex> guard (replyLock);
        replyReceived = false;
    }
    numOutputsFound = 0;
    modelsFound.clear();
    pathsFound.clear();
    portsInUseFound.clear();
    modelWithPortInUse = DeviceID();
    std::vector<std::pair<DeviceID, UsbPortPath>> held;

    juce::String outputName, inputName;
    DeviceID candidate;
    juce::Array<juce::MidiDeviceInfo> inputs, outputs;
    {
        // Works on copies, since a port change may replace the lists while the loops below run.
        const std::lock_guard<std::mutex> guard (portListLock);
        inputs = midiInputs;
        outputs = midiOutputs;
    }

    HvnFileLogger::log (*this, "--------------------");

    for (const auto& output : outputs)
        HvnFileLogger::log (*this, "MIDI Output: " + output.name);

    HvnFileLogger::log (*this, "--------------------");

    // Models are the outer loop, so with several devices attached the order of the models decides
    // which is opened, and the order of the ports only between devices of one model.
    for (const auto model : DeviceID::getAllPossibleDevices())
    {
        const auto prefix = DeviceID (model).toStringPretty() + " Commands";

        for (const auto& output : outputs)
        {
            if (! output.name.startsWithIgnoreCase (prefix))
                continue;

            const auto path = ports->getUsbPortPath (output.identifier);

            // Two devices of one model have ports of the same name: only
            // the socket tells them apart.
            if (isOutsideRestriction (path))
            {
                HvnFileLogger::log (*this, "MIDI output of another device: " + output.name + " at "
                                           + (path.isValid() ? path.toString() : juce::String ("an unknown port")));
                continue;
            }

            // Not zero only once an output has been opened, as held ports are counted after the
            // loops. A held port therefore does not end the search: the next match is still tried.
            if (numOutputsFound != 0)
            {
                HvnFileLogger::log (*this, "Found another MIDI output: " + output.name);
                ++numOutputsFound;
                modelsFound.add (model);
                pathsFound.push_back (path);
                portsInUseFound.push_back (false);
                continue;
            }

            if (auto port = ports->openOutput (output.identifier))
            {
                midiOutput = std::move (port);
                candidate = model;
                outputName = output.name;
                HvnFileLogger::log (*this, "Found a first MIDI output: " + output.name
                                           + (restriction.isValid() ? " at " + path.toString() : juce::String()));
                ++numOutputsFound;
                modelsFound.add (model);
                pathsFound.push_back (path);
                portsInUseFound.push_back (false);
            }
            else
            {
                // Listed but held: another program has the port.
                HvnFileLogger::log (*this, "MIDI output listed but it could not be opened: " + output.name);

                // Keeps the first model found held. It counts only if no output opens at all;
                // otherwise it is cleared below and tells about the input instead.
                if (! modelWithPortInUse.isValid())
                    modelWithPortInUse = model;

                // Put aside so that the first entry of pathsFound stays that of the opened output,
                // which the search for the input compares with. If A is held and B opens, the
                // models end up as B, A and the ports in use as false, true.
                held.push_back ({ model, path });
            }
        }
    }

    // A device whose port another program holds is connected all the same:
    // counted after the one connected to.
    for (const auto& [model, path] : held)
    {
        ++numOutputsFound;
        modelsFound.add (model);
        pathsFound.push_back (path);
        portsInUseFound.push_back (true);
    }

    // Held devices are already counted here, so a caller can tell a port in use from no device at
    // all although both return false.
    if (midiOutput == nullptr)
    {
        closeInput();
        HvnFileLogger::log (*this, "MIDI Output not found for any device");
        return false;
    }

    // The input is told apart: listed but held, or not there at all.
    modelWithPortInUse = DeviceID();
    bool inputListed = false;

    // The name needs only the model's name in front, without "Commands". If the output's USB path
    // is known, the input's must equal it; if it is not, the name and the restriction alone
    // decide.
    for (const auto& input : inputs)
    {
        if (! input.name.startsWithIgnoreCase (candidate.toStringPretty()))
            continue;

        // The input of the device whose output was opened, not another
        // one's of the same name.
        if (const auto path = ports->getUsbPortPath (input.identifier);
            isOutsideRestriction (path) || (pathsFound.front().isValid() && path != pathsFound.front()))
            continue;

        inputListed = true;

        // Reused only if it is the same port and its connection still stands. inputQuiet then
        // keeps its value, so an input that has been waited for is not waited for again.
        if (midiInput != nullptr && input.identifier == inputIdentifier && midiInput->isStillConnected())
        {
            inputName = input.name;
            break;
        }

        // The earlier input goes before the new one is opened. If opening fails, the loop goes on
        // to the next match with no input open.
        closeInput();

        if (auto port = ports->openInput (input.identifier, this))
        {
            midiInput = std::move (port);
            inputIdentifier = input.identifier;
            // Starts the quiet time that waitForQuietInput() lets pass before the first request on
            // this input.
            inputOpenedAt = juce::Time::getMillisecondCounter();
            inputQuiet = false;
            midiInput->start(); // once: replies count only during an exchange
            inputName = input.name;
            break;
        }
    }

    // No input was chosen in this look, but one from an earlier look may still be open. Closing it
    // makes the null check below mean "none found now".
    if (inputName.isEmpty())
        closeInput();

    if (midiInput == nullptr)
    {
        HvnFileLogger::log (*this, "MIDI Output found (" + outputName + ") but associated input '"
                                   + candidate.toStringPretty() + "*' was not!");

        if (inputListed)
            modelWithPortInUse = candidate;

        return false;
    }

    deviceID = candidate;
    HvnFileLogger::log (*this, "USB-MIDI Device connected: out=" + outputName + ", in=" + inputName);
    connected = true;
    return true;
}

// One entry for each matching output, found by name without opening anything and without regard to
// the restriction, so devices in use by other programs are included. The list is copied so that
// the USB paths are looked up without the lock.
std::vector<MIDISysExComm::ListedDevice> MIDISysExComm::getDevicesListed()
{
    juce::Array<juce::MidiDeviceInfo> outputs;
    {
        const std::lock_guard<std::mutex> guard (portListLock);
        outputs = midiOutputs;
    }

    std::vector<ListedDevice> listed;

    for (const auto model : DeviceID::getAllPossibleDevices())
        for (const auto& output : outputs)
            if (output.name.startsWithIgnoreCase (DeviceID (model).toStringPretty() + " Commands"))
                listed.push_back ({ model, ports->getUsbPortPath (output.identifier) });

    return listed;
}

// Matches the model's name alone, so inputs count as well as "Commands" outputs. A name that
// stands in both lists is returned once.
juce::StringArray MIDISysExComm::getMakerPortNames()
{
    juce::StringArray names;
    const std::lock_guard<std::mutex> guard (portListLock);

    for (const auto* list : { &midiInputs, &midiOutputs })
        for (const auto& port : *list)
            for (const auto model : DeviceID::getAllPossibleDevices())
                if (port.name.startsWithIgnoreCase (DeviceID (model).toStringPretty()))
                    names.addIfNotAlreadyThere (port.name);

    return names;
}

// Without a connection it returns silently; a caller that waits for an answer then notices only by
// the timeout.
void MIDISysExComm::sendSysExMessage (const juce::uint8* data, int length)
{
    if (! connected)
        return;

    const auto message = juce::MidiMessage::createSysExMessage (data, length);
    midiOutput->sendMessageNow (message);
    HvnFileLogger::log (*this, "MIDI Sysex data sent: " + message.getDescription());
}

void MIDISysExComm::waitForQuietInput()
{
    // What the device kept while nobody read its port (a reply that came
    // too late for another program's or an earlier link's exchange) comes
    // in the USB frames after the input is opened, and is dropped as all
    // that comes outside an exchange: it must not be taken for the answer
    // to this request.
    if (inputQuiet)
        return;

    // The unsigned difference stays right when the millisecond counter wraps. If the input was
    // opened 30 ms ago, this sleeps for inputQuietMs less 30; if the time has already passed, not
    // at all.
    if (const auto left = inputQuietMs - (int) (juce::Time::getMillisecondCounter() - inputOpenedAt); left > 0)
        juce::Thread::sleep (left);

    inputQuiet = true;
}

// Blocks the calling thread until a reply passes the filter, the time is up or stopCheck asks to
// stop. It returns nothing: the caller reads replyReceived and lastSysExReply under replyLock. A
// null filter accepts any SysEx.
void MIDISysExComm::sendSysExAndWaitForReply (const juce::uint8* data, int length, bool (*mayBeReply) (const juce::uint8*, int))
{
    waitForQuietInput();

    {
        // Set up before sending, or a quick reply would be dropped. Resetting the event removes a
        // signal left by an earlier exchange, which would end this wait at once. The lock is
        // released before the wait because the input callback needs it to deliver.
        const std::lock_guard<std::mutex> guard (replyLock);
        replyReceived = false;
        replyEvent.reset();
        acceptingReplies = true;
        replyFilter = mayBeReply;
    }

    sendSysExMessage (data, length);

    // In slices, so that a stop ends the wait within one.
    for (const auto start = juce::Time::getMillisecondCounter();;)
    {
        // With 120 ms left and no reply, the waits are about 50, 50 and 20 ms, with stopCheck
        // asked after each.
        const auto left = replyTimeoutMs - (int) (juce::Time::getMillisecondCounter() - start);

        if (left <= 0 || replyEvent.wait (juce::jmin (left, 50)) || (stopCheck && stopCheck()))
            break;
    }

    // A reply accepted just before this lock still counts, even after the timeout. From here on
    // the callback leaves lastSysExReply alone, so it can be decoded in peace.
    const std::lock_guard<std::mutex> guard (replyLock);
    acceptingReplies = false;
}

void MIDISysExComm::handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message)
{
    const std::lock_guard<std::mutex> guard (replyLock);

    // Outside an exchange the input is closed as far as we are concerned.
    if (! acceptingReplies)
        return;

    HvnFileLogger::logAsync (*this, "Received MIDI message: " + message.getDescription());

    // Other programs may use the device's port too: their SysEx is not the
    // answer, which may still come.
    if (! message.isSysEx() || (replyFilter != nullptr && ! replyFilter (message.getSysExData(), message.getSysExDataSize())))
        return;

    // Stored before the signal, so the woken thread finds it complete. A second match before the
    // window closes replaces the first.
    lastSysExReply = message;
    replyReceived = true;
    replyEvent.signal();
}

// version and id are written only on success. id can differ from the model the port name
// suggested, since decoding the reply may correct deviceID.
bool MIDISysExComm::getVersionAndDeviceID (juce::uint16& version, DeviceID& id)
{
    oldVersionFormat = false;
    versionReceived = false;

    if (! connected)
        return false;

    // Reads the reply the input thread handed over, once the input is stopped.
    const auto exchange = [this] (const juce::uint8* data, int length, auto decode, auto mayBeReply)
    {
        sendSysExAndWaitForReply (data, length, mayBeReply);
        // Locked only after the exchange has returned, as that takes the same mutex itself.
        const std::lock_guard<std::mutex> guard (replyLock);
        return replyReceived && (this->*decode) (lastSysExReply);
    };

    bool ok = exchange (SYSEX_COMMAND_GET_VERSION_AND_DEVICE_ID, (int) sizeof (SYSEX_COMMAND_GET_VERSION_AND_DEVICE_ID),
                        &MIDISysExComm::getVersionAndDeviceIDFromSysEx, &MIDISysExComm::mayBeVersionReply);

    // Also reached when a reply came but did not decode or named another device. Without an
    // answer, a Cadentor therefore takes up to two timeouts before this fails.
    if (! ok && deviceID == DeviceID::HWID_CADENTOR && ! (stopCheck && stopCheck()))
    {
        HvnFileLogger::log (*this, "Failed to get version from 'normal' getVersion command, trying old 'get error data' command...");
        ok = exchange (SYSEX_COMMAND_OLD_CADN_GET_ERROR_DATA, (int) sizeof (SYSEX_COMMAND_OLD_CADN_GET_ERROR_DATA),
                       &MIDISysExComm::getVersionFromOldSysExErrorData, &MIDISysExComm::mayBeOldErrorDataReply);

        if (! ok)
        {
            HvnFileLogger::log (*this, "Failed to get version from 'old' getVersion command");
            return false;
        }

        oldVersionFormat = true;
    }

    if (! ok)
    {
        HvnFileLogger::log (*this, "Timed out or wrong data while trying to get version from device!");
        return false;
    }

    HvnFileLogger::logAsync (*this, "Version received: 0x" + juce::String::toHexString ((int) receivedVersionBlob)
                                        + (oldVersionFormat ? " (converted from old format)" : ""));
    version = receivedVersionBlob;
    id = deviceID;
    versionReceived = true;
    return true;
}

// Each 16-bit value comes as four bytes of four bits, lowest first, because SysEx data bytes have
// only seven bits. Version bytes 1, 8, 1, 0 give 1 + 0x80 + 0x100 = 0x0181. Bytes after the eighth
// are ignored.
bool MIDISysExComm::decodeVersionReply (const juce::uint8* b, int size, int& hardwareId, juce::uint16& versionBlob)
{
    if (b == nullptr || size < 8)
        return false;

    hardwareId = b[0] | b[1] << 4 | b[2] << 8 | b[3] << 12;
    versionBlob = static_cast<juce::uint16> (b[4] | b[5] << 4 | b[6] << 8 | b[7] << 12);
    return true;
}

// Looks only at values: a byte above 0x0F among the first eight cannot be part of a version reply,
// so the wait goes on. Short and even empty messages pass; they end the wait and are refused by
// decodeVersionReply().
bool MIDISysExComm::mayBeVersionReply (const juce::uint8* data, int size)
{
    for (int i = 0; i < juce::jmin (size, 8); ++i)
        if (data[i] > 0x0F)
            return false;

    return true;
}

// Decodes and drops the result, so only a message of a fitting length ends the wait.
bool MIDISysExComm::mayBeOldErrorDataReply (const juce::uint8* data, int size)
{
    juce::uint16 versionBlob = 0;
    return decodeOldErrorDataReply (data, size, versionBlob);
}

bool MIDISysExComm::decodeOldErrorDataReply (const juce::uint8* b, int n, juce::uint16& versionBlob)
{
    // Accepts 164 bytes, or 224 and more; 200, for example, is refused.
    if (b == nullptr || (n < 224 && n != 164))
        return false;

    // The version is in the last four bytes, so it is read from the end whatever the length: 1, 0,
    // 3, 0 give minor 1 and major 3, and 3 << 7 | 1 is 0x0181, the same form as in the newer
    // reply. The masks keep the minor number out of the major's bits.
    const int minor = (b[n - 4] | b[n - 3] << 4) & 0x7F;
    const int major = (b[n - 2] | b[n - 1] << 4) & 0x7F;
    versionBlob = static_cast<juce::uint16> (major << 7 | minor);
    return true;
}

// Accepts the reply only if the device's own ID agrees with the model taken from the port name,
// with one exception. receivedVersionBlob is already overwritten when the IDs differ, so it counts
// only if this returns true.
bool MIDISysExComm::getVersionAndDeviceIDFromSysEx (const juce::MidiMessage& message)
{
    int receivedId = 0;

    if (! message.isSysEx() || ! decodeVersionReply (message.getSysExData(), message.getSysExDataSize(), receivedId, receivedVersionBlob))
        return false;

    const DeviceID received (receivedId);

    // Cadentor firmware 3.1 names its ports like a Zinda II.
    if (receivedVersionBlob == 0x0181 && received == DeviceID::HWID_CADENTOR && deviceID == DeviceID::HWID_ZINDA_II)
    {
        HvnFileLogger::log (*this, "Cadentor FW v3.1 connected (with wrong MIDI Name)");
        // 0x0181 is 3 << 7 | 1, version 3.1. The device's own ID wins over the port name here, and
        // getVersionAndDeviceID() passes the corrected model on to its caller.
        deviceID = DeviceID::HWID_CADENTOR;
        return true;
    }

    if (received != deviceID)
    {
        HvnFileLogger::log (*this, "Device ID mismatch: expected 0x" + deviceID.toStringHex()
                                   + " but received 0x" + received.toStringHex());
        return false;
    }

    return true;
}

// Checks no device ID: the model stays the one from the port name, and the old command is sent
// only when that is a Cadentor.
bool MIDISysExComm::getVersionFromOldSysExErrorData (const juce::MidiMessage& message)
{
    return message.isSysEx() && decodeOldErrorDataReply (message.getSysExData(), message.getSysExDataSize(), receivedVersionBlob);
}

// Waits for no answer and opens no reply window, so whatever the device sends back is dropped.
// connected keeps its value; only a new isDeviceConnected() finds out what is attached afterwards.
void MIDISysExComm::restartToBootloader()
{
    if (connected)
        sendSysExMessage (SYSEX_COMMAND_RESTART_TO_BOOTLOADER, (int) sizeof (SYSEX_COMMAND_RESTART_TO_BOOTLOADER));
}

} // namespace Halvorin
