#pragma once

namespace Halvorin
{

/** The conversation with a device running its normal firmware: finds its
    MIDI ports by name, asks for hardware id and firmware version by SysEx, and
    sends it into its bootloader. */
class MIDISysExComm : public juce::MidiInputCallback
{
public:
    static constexpr int replyTimeoutMs = 500;

    /** How long after a new input is opened the link first asks on it.
        While nobody read its port the device kept what it had to say; the
        driver reads it in the USB frames after the input is opened, and it
        is no answer to a new request. Once the input is open the device
        keeps nothing, so only the first exchange on it waits. */
    static constexpr int inputQuietMs = 10;

    static const juce::uint8 SYSEX_COMMAND_GET_VERSION_AND_DEVICE_ID[6];
    static const juce::uint8 SYSEX_COMMAND_RESTART_TO_BOOTLOADER[6];
    static const juce::uint8 SYSEX_COMMAND_OLD_CADN_GET_ERROR_DATA[4];

    /** On the system's MIDI ports. */
    MIDISysExComm();

    /** On the given port layer (the simulator's, in tests and the demo). */
    explicit MIDISysExComm (std::unique_ptr<MidiPortLayer> portLayer);

    ~MIDISysExComm() override;

    bool isDeviceConnected();
    bool getVersionAndDeviceID (juce::uint16& version, DeviceID& id);

    /** True from this ends a wait for a reply early (as one that got none):
        a check the user cancelled. Set it before any exchange. */
    void setStopCheck (std::function<bool()> shouldStop)  { stopCheck = std::move (shouldStop); }
    void restartToBootloader();
    bool isOldCadentorConnected() const { return connected && versionReceived && oldVersionFormat; }
    bool areMultipleDevicesFound() const { return numOutputsFound > 1; }

    /** The model of each device whose command port the last look found, the
        one it connected to first. */
    juce::Array<DeviceID> getModelsFound() const { return modelsFound; }

    /** The port path of each of those devices, in the same order (empty
        where the system does not place a port). */
    std::vector<UsbPortPath> getPortPathsFound() const { return pathsFound; }

    /** For each of those devices, in the same order, whether its port is
        listed but held by another program (never the one connected to). */
    std::vector<bool> getPortsInUseFound() const { return portsInUseFound; }

    /** After a look that connected to no device: the model of a device whose
        port is listed but could not be opened (another program holds it);
        invalid when there was none. */
    DeviceID getModelWithPortInUse() const { return modelWithPortInUse; }

    /** Where the device connected to is plugged in; empty when unknown. */
    UsbPortPath getConnectedPortPath() const { return connected && ! pathsFound.empty() ? pathsFound.front() : UsbPortPath(); }

    /** From the next look on, only the ports of the device at this port
        path count, the input and output alike; an empty path: any device's.
        Ports the system does not place (all of them on Windows) count too
        when `admitUnplaced` is set: following a device it found itself, a
        run cannot tell them from its device's. */
    void restrictToPortPath (const UsbPortPath& path, bool admitUnplaced = false)
    {
        restriction = path;
        restrictionAdmitsUnplaced = admitUnplaced;
    }

    /** A device as its command port is listed now, without opening it. */
    struct ListedDevice
    {
        DeviceID model;
        UsbPortPath portPath;   // empty where the system does not place the port
    };

    /** Every device whose command port is listed now, whatever the
        restriction, also one whose port cannot be opened; nothing is sent. */
    std::vector<ListedDevice> getDevicesListed();

    /** Called on the message thread each time the port lists have changed,
        after getDevicesListed() knows the change; none: not called. */
    void setPortListsChangedCallback (std::function<void()> callback)   { portListsChanged = std::move (callback); }

    /** The names of the maker's MIDI ports (inputs and outputs) now listed. */
    juce::StringArray getMakerPortNames();

    /** Empty when the MIDI service can be used; otherwise what to mend. */
    juce::String getServiceProblem() { return ports->getServiceProblem(); }

    /** The hardware id and version blob in the data bytes of a reply to the
        version request (four nibbles each, lowest first); false when too short. */
    static bool decodeVersionReply (const juce::uint8* data, int size, int& hardwareId, juce::uint16& versionBlob);

    /** The version blob in the data bytes of an old Cadentor's error-data
        dump (minor and major in its last four nibbles); false for another size. */
    static bool decodeOldErrorDataReply (const juce::uint8* data, int size, juce::uint16& versionBlob);

    /** Whether a SysEx's data bytes can be a reply to the version request:
        nibbles, as far as its first eight go. Another program's SysEx on the
        same port begins with a manufacturer's or a universal id. */
    static bool mayBeVersionReply (const juce::uint8* data, int size);

    /** Whether a SysEx's data bytes can be an old Cadentor's error-data dump:
        one that decodes as such. */
    static bool mayBeOldErrorDataReply (const juce::uint8* data, int size);

private:
    void updateMidiDeviceList();
    void sendSysExMessage (const juce::uint8* data, int length);
    /** Waits for the first SysEx that `mayBeReply` takes (any, without one). */
    void sendSysExAndWaitForReply (const juce::uint8* data, int length, bool (*mayBeReply) (const juce::uint8*, int));
    bool getVersionAndDeviceIDFromSysEx (const juce::MidiMessage& message);
    bool getVersionFromOldSysExErrorData (const juce::MidiMessage& message);
    void handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message) override;
    /** Before the first exchange on an input, until inputQuietMs have
        passed since it was opened. */
    void waitForQuietInput();
    void closePorts();
    void closeInput();

    struct IgnoredInput : juce::MidiInputCallback
    {
        void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage&) override {}
    };

    std::unique_ptr<MidiPortLayer> ports;
    IgnoredInput ignoredInput;
    std::unique_ptr<MidiPortLayer::InputPort> keepAliveInput;
    std::unique_ptr<MidiPortLayer::OutputPort> midiOutput;
    std::unique_ptr<MidiPortLayer::InputPort> midiInput;
    juce::WaitableEvent replyEvent { false };
    std::function<bool()> stopCheck;
    std::function<void()> portListsChanged;
    bool connected = false;
    int numOutputsFound = 0;
    juce::Array<DeviceID> modelsFound;
    std::vector<UsbPortPath> pathsFound;
    std::vector<bool> portsInUseFound;
    juce::String inputIdentifier;       // of the open input
    juce::uint32 inputOpenedAt = 0;
    bool inputQuiet = false;            // its quiet interval is over
    UsbPortPath restriction;
    bool restrictionAdmitsUnplaced = false;
    bool isOutsideRestriction (const UsbPortPath& path) const
    {
        return restriction.isValid() && path != restriction && ! (restrictionAdmitsUnplaced && ! path.isValid());
    }
    DeviceID modelWithPortInUse;
    DeviceID deviceID;
    juce::uint16 receivedVersionBlob = 0xFFFF;
    bool versionReceived = false;
    bool replyReceived = false;
    juce::MidiMessage lastSysExReply;
    MidiDeviceListConnection deviceListConnection;
    juce::Array<juce::MidiDeviceInfo> midiInputs;
    juce::Array<juce::MidiDeviceInfo> midiOutputs;
    bool oldVersionFormat = false;

    // The port lists are replaced on the message thread while a scan may run
    // on the upgrade thread.
    std::mutex portListLock;

    // The input runs from opening to closing (the framework cannot restart
    // it promptly); this gate, taken by the MIDI input thread for each
    // message, decides whether it is handed on: only during an exchange.
    std::mutex replyLock;
    bool acceptingReplies = false;
    bool (*replyFilter) (const juce::uint8*, int) = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MIDISysExComm)
};

} // namespace Halvorin
