#pragma once

namespace Halvorin
{

class FirmwareUpgrader;

/** The upgrade module as the user interface (and the command line) sees it:
    the device query, the catalogue of the connected device, and the launch
    of a firmware upgrade or custom click upload. Call on the message thread,
    or the checks from one other thread at a time while no run is going on
    (setCheckStop()). */
class Upgrader
{
public:
    using CompletionCallback = std::function<void (bool success, const juce::String& message)>;

    /** What the device query found. */
    struct device_info
    {
        DeviceID deviceID;
        FirmwareVersion firmwareVersion;
        bool inBootloaderMode = false;
        bool oldCadentorConnected = false;
        bool multipleDevicesConnected = false;
        /** Set when a device could not be used, for a reason other than
            that none is present (a view of lookProblem). */
        bool communicationError = false;
        /** Why no device could be used; LookProblem::none when one was found. */
        LookProblem lookProblem = LookProblem::none;
        /** A device in bootloader mode was seen that the system did not let
            the program open (no udev rule; on Windows, no WinUSB driver). */
        bool usbAccessDenied = false;
        /** A device whose MIDI port is listed but held by another program. */
        DeviceID midiPortInUse;
        /** Where the device is plugged in; empty when the system does not say. */
        UsbPortPath portPath;
        /** Another program's run holds the device (who, and its process):
            it was not asked anything (LookProblem::beingUpdatedElsewhere). */
        juce::String beingUpdatedBy;
        /** Where several were found: the others, not asked anything. */
        std::vector<DeviceSeen> otherDevices;
    };

    /** What the doctor needs to know of the links after a device query. */
    struct link_facts
    {
        bool bootloaderAccessDenied = false;
        juce::String midiServiceProblem;   // empty: the service can be used
        juce::StringArray makerMidiPorts;
    };

    link_facts getLinkFacts();

    /** What decides, before a device is sent into its bootloader, whether
        this program will be able to open it there: for the doctor. */
    struct BootloaderAccessSetup
    {
        juce::File udevRule;        // a file that does not exist: none found
        bool openedBefore = false;  // a device in bootloader mode was opened on this computer before
        bool asRoot = false;
        BootloaderAccess expected = BootloaderAccess::unknown;
    };

    /** The setup as this engine judges it, with the udev rules in these
        folders, given whether a device in bootloader mode was just opened. */
    static BootloaderAccessSetup examineBootloaderAccess (const juce::Array<juce::File>& udevRuleFolders, bool openedNow);

    /** The folders udev reads rules from (none on Windows). */
    static juce::Array<juce::File> getSystemUdevRuleFolders();

    /** How the firmware server answered one request for a model's catalogue. */
    struct ServerProbe
    {
        juce::String address;
        bool answered = false;           // a whole answer came, of any status
        int statusCode = 0;
        bool certificateRefused = false;
        juce::String failure;            // the transfer library's words, when no whole answer came
        int tookMs = 0;
    };

    /** Asks the server at this root for the model's public catalogue once,
        as a check does, and says how it answered. */
    static ServerProbe probeCatalogue (const juce::String& serverRootAddress, DeviceID model);

    /** The firmware server the program uses. */
    static juce::String getDefaultServerRootAddress();

    /** From now on the device query, the catalogue and every run concern
        only the device at this port path, followed through its restarts; a
        device in its bootloader at another path during a run stops it. An
        empty path: the one device connected, as the window works. */
    void restrictToDevice (const UsbPortPath& portPath);

    /** restrictToDevice() for as long as it lives; then the restriction
        before it again, on every way out. */
    class ScopedDeviceRestriction
    {
    public:
        ScopedDeviceRestriction (Upgrader& upgrader, const UsbPortPath& portPath);
        ~ScopedDeviceRestriction();

    private:
        Upgrader& upgrader;
        const UsbPortPath previous;

        JUCE_DECLARE_NON_COPYABLE (ScopedDeviceRestriction)
    };

    /** Every device connected, each asked as getConnectedDeviceInfo() asks
        the one device (the restriction is kept): those in their bootloader
        first, then by port path. A device the system does not place is
        listed as seen, not asked. */
    std::vector<device_info> findAllDevices();

    /** The callbacks report upgrades and click uploads on the message thread;
        a MIDI link given here is the module's to delete. The firmware server
        and a progress display other than the window are for the tools, tests
        and the demo. The progress display is the caller's (the window's
        progress window, a terminal line) and outlives the Upgrader; without
        one, runs show nothing. */
    Upgrader (CompletionCallback upgradeCallback, CompletionCallback clickUploadCallback,
              MIDISysExComm* midiLink = nullptr,
              const juce::String& serverRootAddress = getDefaultServerRootAddress(),
              RunProgress* progress = nullptr);
    ~Upgrader();

    device_info getConnectedDeviceInfo();

    /** The device asked as getConnectedDeviceInfo() asks it, given the time
        of a restart to come back when it is not there (a run that failed
        may have just sent it back to its firmware). Runs the message loop
        meanwhile: for the command-line tools, not the window. */
    device_info waitForDeviceToReturn();

    /** The same device, as two queries found it: model, firmware, mode and
        socket. What a question asked about must still hold when its run starts. */
    static bool isSameDevice (const device_info& asked, const device_info& now);

    bool getFWListOfConnectedDevice (juce::StringArray& list, bool showBeta, bool showAlpha);

    /** The public catalogue of the device the last getConnectedDeviceInfo()
        found, without asking the device again: for a look in the background. */
    bool getFWListOfDeviceFound (juce::StringArray& list);

    /** Every device listed now, none opened or asked anything and nothing
        logged (FirmwareUpgrader::listDevicesPresent): cheap enough to follow
        plugging and unplugging. False when the USB devices cannot be listed. */
    bool listDevicesPresent (std::vector<DeviceSeen>& seen);

    /** `changed` is called when a device may have come or gone; true when
        the platform tells USB arrivals and departures, false when the USB
        devices must be listed in a loop (FirmwareUpgrader::followDeviceChanges). */
    bool followDeviceChanges (std::function<void()> changed);

    /** The device query, the catalogue and a firmware file's checks may run
        on a thread of the caller's (one at a time, and never during a run):
        this says when such a check is to end early (FirmwareUpgrader::setCheckStop). */
    void setCheckStop (std::function<bool()> shouldStop);

    /** Whether a run on this device will be able to open it in its bootloader:
        granted for one already there; for one in normal mode, what this
        process and the system tell (a run refuses when it is known refused;
        unknown is for the user to decide, told UserMessages::usbAccessUnknown()). */
    BootloaderAccess expectBootloaderAccess (const device_info& device);

    /** Each launch starts a run unless one is going on; so does each
        prepare call. A refusal (CallAnswer::Code::runInProgress) changes
        nothing of the run going on, its texts included. A beta or alpha
        target is looked up in the catalogue that lists its kind. */
    CallAnswer launchUpgrade (const juce::String& versionText);

    /** launchUpgrade() for the device a look found (findAllDevices()), not
        the last one asked: the run checks once that it is still that device
        (isSameDevice()) and fetches its catalogue afresh, so nothing needs
        to ask it again before. */
    CallAnswer launchUpgradeOf (const device_info& chosen, const juce::String& versionText);

    /** The public catalogue (with beta and alpha as asked) of a model,
        without asking any device: once per model for several devices. */
    bool getCatalogueOf (DeviceID model, bool showBeta, bool showAlpha, juce::StringArray& list);
    CallAnswer prepareUploadOfCustomClick (juce::File file, bool fadeIn, bool fadeOut, bool normalise, bool resample);

    /** A click a preview converted and showed (its clickLength samples), for uploadCustomClick(),
        without reading the file again: what the user saw and heard is what
        is uploaded. Its processed copy is saved beside `source`. */
    CallAnswer prepareUploadOfConvertedClick (const std::vector<juce::int16>& converted, const juce::File& source);

    /** Whether the click prepared last had its processed copy written beside
        its source (AudioClickProcessor::getProcessedFileFor): a folder that
        cannot be written leaves none, or only an earlier one. */
    bool wasProcessedClickSaved() const;

    /** Which files the user names are read (firmware files, sounds): regular
        files only, unless a command line takes pipes and devices too. */
    void setAcceptedFiles (OutsideFile::Accept accept);
    CallAnswer uploadCustomClick (CustomAudioClick click);

    /** Checks a firmware image file for the connected device (every check of
        a download; the digest only when one is given) and keeps it for
        launchInstallOfFirmwareFile(), which reports through the upgrade
        callback. */
    CallAnswer prepareInstallOfFirmwareFile (const juce::File& file, const juce::String& expectedSha256,
                                             FirmwareVersion& versionInFile);
    CallAnswer launchInstallOfFirmwareFile();

    /** launchInstallOfFirmwareFile() for the device a look found and the
        image was prepared for (a file's or a kept one), without asking it
        again: the run checks once that it is still that device. Failed, with
        UserMessages::deviceChanged(), when a look since found another one. */
    CallAnswer launchInstallOfFirmwareFileOf (const device_info& chosen);

    //==============================================================================
    // What this computer remembers: the record of runs, the kept images and clicks

    /** The record every run adds its entry to when it ends (before its
        callback): every entry that can be read, and the lines skipped. */
    RecordContents readRecord() const;
    /** The file of that record. */
    juce::File getRecordFile() const;
    /** The device's entries in the record, newest first. */
    std::vector<RecordEntry> getRecordOf (const device_info& device);
    /** The images kept for the device's model, newest first, each checked
        against its SHA-256 now (a damaged one is removed, never listed). */
    std::vector<KeptImage> getKeptImages (const device_info& device);
    /** What the device is offered without the network: one without valid
        firmware gets the version it had before (from the record) when that
        is kept, else the newest kept; any other the newest kept. Invalid
        when nothing is kept for its model. */
    FirmwareVersion chooseKeptImage (const device_info& device);
    /** Whether "go back" to this version leads anywhere for a device of this
        model that holds `present`: an image of it is kept here or the
        catalogue fetched last publishes it, and it is not `present`. */
    bool canGoBackTo (DeviceID model, const FirmwareVersion& version, const FirmwareVersion& present);
    /** Takes the kept image of this version for the connected device (every
        check a download gets) for launchInstallOfFirmwareFile(). */
    CallAnswer prepareInstallFromCache (const FirmwareVersion& version, FirmwareVersion& versionInImage);
    /** The version the device had before the run that gave it its present
        one; invalid when the record does not know. */
    FirmwareVersion getVersionBeforeLastUpdate (const device_info& device);
    /** The folder the verified images are kept in. */
    static juce::File getKeptImagesFolder();
    /** Every click uploaded, by model, socket and slot. */
    std::vector<KeptClick> listKeptClicks() const;
    /** The click kept for this device's slot: its own, or else the one most
        recently kept from that slot of another device of the model. */
    std::optional<KeptClick> findKeptClick (DeviceID model, const UsbPortPath& socket, int slot) const;
    /** The folder the uploaded clicks are kept in. */
    juce::File getKeptClicksFolder() const;
    /** A kept click for uploadCustomClick(), exactly as it was uploaded. */
    CallAnswer prepareUploadOfKeptClick (const juce::File& keptFile);

    /** Asks a running upgrade or upload to end at its next stop check; the
        callback then reports it as failed. */
    void requestStop();

    /** A run was launched and its completion callback has not been called yet. */
    bool isRunInProgress() const;

    juce::String getLastErrorMsg() const;

    /** How the last run ended, for every surface to render: valid from
        before its progress display hears of its end and its callback runs
        until the next launch. */
    const RunOutcome& getLastRunOutcome() const;

    /** Why the last request to the firmware server got no whole answer, in
        the transfer library's words ("Couldn't connect to server"); empty
        when it got one. Not part of getLastErrorMsg(), whose texts are the
        window's. */
    juce::String getLastServerFailure() const;

    /** Why the last firmware run could not keep its way back (its record
        entry, or the image it installed); empty when it kept both. */
    juce::String getWayBackProblem() const;

private:
    /** A device that another program's run holds, as the look reports it
        without asking it or any other; none when no device to be asked is held. */
    std::optional<device_info> findDeviceBeingUpdatedElsewhere();

    std::unique_ptr<FirmwareUpgrader> fwUpgrader;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Upgrader)
};

} // namespace Halvorin
