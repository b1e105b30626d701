#pragma once

namespace Halvorin
{

/** The upgrade module's worker and the owner of every device-side object:
    the USB-MIDI link, the bootloader link, the firmware catalogue and image,
    and the click converter. It knows what the last device check found, keeps
    the last user-facing error text, and runs one firmware upgrade or click
    upload at a time on its own thread, shown by the caller's RunProgress,
    reporting the outcome through
    one of its two completion callbacks on the message thread. */
class FirmwareUpgrader : public juce::Thread
{
public:
    using CompletionCallback = std::function<void (bool success, const juce::String& message)>;
    using command_result_t = BootloaderComm::command_result_t;

    /** Takes over the MIDI link when one is given (and always deletes it);
        reaches the firmware server at its root address; shows its runs through
        the given RunProgress (which outlives it), or nowhere. */
    FirmwareUpgrader (CompletionCallback upgradeCallback, CompletionCallback clickUploadCallback,
                      MIDISysExComm* midiLink = nullptr,
                      const juce::String& serverRootAddress = FirmwareDownloader::getDefaultServerRootAddress(),
                      RunProgress* progressDisplay = nullptr);
    ~FirmwareUpgrader() override;

    //==============================================================================
    FirmwareVersion getCurrentFirmwareVersion() const;
    DeviceID getCurrentDeviceID() const;
    bool getFirmwareList (juce::StringArray& list);
    bool updateFWList();
    juce::String getLastErrorMsg() const    { return lastErrorMsg; }
    /** Why the last run could not keep its record entry or its image; empty when it kept them. */
    juce::String getWayBackProblem() const  { return wayBackProblem; }
    /** Why the last request to the firmware server got no whole answer, in the transfer library's words; empty when it got one. */
    juce::String getLastServerFailure() const   { return downloader.getLastRequestFailure(); }

    void showBetaFirmware (bool show)       { showBeta = show; }
    void showAlphaFirmware (bool show)      { showAlpha = show; }
    /** The version the next run programs (instead of a file). The run looks
        it up in the catalogue it fetches afresh, so that what is installed
        is what the user confirmed, whatever was published in between. */
    void setFirmwareTargetVersion (const juce::String& versionText) { firmwareTargetVersion = versionText; installingFile = false; }
    void setAudioClickToUpload (CustomAudioClick click);

    /** Starts a run: the progress window (or other RunProgress) shows it, and
        the callback follows on the message thread. While a run is going on
        it refuses (false) and changes nothing of that run. */
    bool launchRun();

    /** Asks a run to end at its next stop check; unless it has succeeded by
        then, it fails with `stoppedText` and leaves the device as any failed
        run does. Once the device has accepted the restart that ends a run,
        the run is carried to its end (a bounded wait) and reports what
        happened. A run that failed before keeps its own text. Any thread. */
    void requestStop();

    /** How the last run ended (RunOutcome), decided before its progress
        display hears of its end and before its callback. */
    const RunOutcome& getLastRunOutcome() const   { return lastOutcome; }

    /** What the last look found of the device it settled on. */
    struct DeviceLooked
    {
        DeviceID model;
        FirmwareVersion firmware;
        bool inBootloader = false;
        UsbPortPath socket;   // empty where the system does not say
    };

    /** Whether two looks found the same device: model, firmware, mode and
        socket. The one rule of "still the device the
        user chose", for the run's own re-check and its callers alike. */
    static bool isSameDevice (const DeviceLooked& asked, const DeviceLooked& now);

    /** Whether the last look settled on this device (isSameDevice()); when
        not, the last error text says that the device has changed. */
    bool isDeviceLookedAt (const DeviceLooked& chosen);

    /** The catalogue of a model, fetched without asking any device (beta
        and alpha as given); on failure the reason is the last error text. */
    bool getFirmwareListFor (DeviceID model, bool beta, bool alpha, juce::StringArray& list);

    /** The device the next run is for, as a look found it: the run checks
        once that it is still there, unchanged, before anything is sent. */
    void chooseDevice (const DeviceLooked& chosen);

    /** The catalogue fetched last is this model's and lists this version. */
    bool isListedInCatalogue (DeviceID model, const FirmwareVersion& version) const;

    /** Why the last look found no device to use (LookProblem::none when it found one). */
    LookProblem getLookProblem() const      { return lookProblem; }

    /** The look found the device held by another program's run and asked it
        nothing: no device to use, for the reason `text` says. */
    void noteDeviceBeingUpdatedElsewhere (const juce::String& text)
    {
        deviceConnected = false;
        lookProblem = LookProblem::beingUpdatedElsewhere;
        lastErrorMsg = text;
    }

    /** From launchRun() until the completion callback has been called. */
    bool isRunInProgress() const            { return runEndWatcher.isTimerRunning(); }

    /** Checks a firmware image file for the connected device and keeps it
        for the next run, which then programs it instead of a download. On
        failure the reason is the last error text. */
    bool loadFirmwareFile (const juce::File& file, const juce::String& expectedSha256, FirmwareVersion& versionInFile);

    //==============================================================================
    // What this computer remembers of its runs: the record, the kept images and clicks

    /** Every run adds its entry here when it ends, before its callback. */
    RunRecord& getRecord()              { return record; }
    /** Every image that passed every check is kept here. */
    ImageCache& getImageCache()         { return imageCache; }
    /** Every click uploaded is kept here. */
    KeptClicks& getKeptClicks()         { return keptClicks; }

    /** Takes the image kept of this version for the connected device's model
        for the next run, as loadFirmwareFile() takes a file: after every check
        a download gets, its digest against the one it is kept under. On
        failure the reason is the last error text. */
    bool loadCachedImage (const FirmwareVersion& version, FirmwareVersion& versionInImage);

    /** Takes a kept click (KeptClicks) for the next upload, read back exactly
        as it was uploaded; no processed copy is written beside it. */
    bool loadKeptClick (const juce::File& keptFile);

    //==============================================================================
    // Device presence and mode switching
    bool checkIfDeviceConnected (bool bootloaderOnly);
    bool checkIfDeviceIsStillConnected();
    bool isCurrentDeviceConnectedInBootloaderMode() const;
    bool areMultipleDevicesConnected();
    bool isOldCadentorConnected() const;

    /** A device seen beside the connected one. */
    using DeviceSeen = Halvorin::DeviceSeen;

    /** The other devices of a look that found several (call after
        areMultipleDevicesConnected()); none are asked anything. */
    std::vector<DeviceSeen> getOtherDevicesFound();

    /** From now on both links consider only the device at this port path,
        which the checks and runs follow through its restarts; an empty path:
        any device (and several refused), as the window works. */
    void restrictToPortPath (const UsbPortPath& path);
    const UsbPortPath& getPortPathRestriction() const   { return portPathRestriction; }

    /** Where the connected device is plugged in; empty when unknown. */
    UsbPortPath getCurrentPortPath() const              { return currentPortPath; }

    /** Every device either link sees now, whatever the restriction, none
        asked anything: those in their bootloader first, each list in port
        order. A device in normal mode has its model from its port names. */
    std::vector<DeviceSeen> lookForAllDevices();

    /** Every device listed now, as lookForAllDevices() finds them, but
        without opening any or writing to the log: for a display that follows
        plugging and unplugging. False when the USB devices cannot be listed. */
    bool listDevicesPresent (std::vector<DeviceSeen>& seen);

    /** Calls `changed` when a device may have come or gone: after each change
        of the MIDI port lists (on the message thread) and, where the platform
        tells them, after each arrival or departure of a device in bootloader
        mode (on another thread: UsbHotplugWatch::start says what it may do).
        True when that USB news comes, so the USB devices need not be listed
        in a loop; false when they must be. An empty function stops it. Call
        on the message thread. */
    bool followDeviceChanges (std::function<void()> changed);

    /** For a device check or catalogue fetch on a thread other than the
        run's: true from this check ends it at its next stop check (between
        the device's MIDI attempts, and within a second in a fetch), as a
        failed one. Set it before any such check. */
    void setCheckStop (std::function<bool()> shouldStop)   { checkStop = std::move (shouldStop); }

    /** The last look at the bootloader link found a device the system did
        not let us open. */
    bool wasBootloaderAccessDenied()                { return bootloader.wasAccessDenied(); }

    /** Whether a device sent into its bootloader can be opened there, as far
        as this process and the system tell. */
    UsbAccess::Expectation expectBootloaderAccess();
    juce::String getMidiServiceProblem()            { return midi->getServiceProblem(); }
    /** After a failed look: a device whose MIDI port another program holds. */
    DeviceID getModelWithMidiPortInUse() const      { return midi->getModelWithPortInUse(); }
    juce::StringArray getMakerMidiPortNames()       { return midi->getMakerPortNames(); }
    juce::String getErrorMsgForResult (command_result_t result);

    //==============================================================================
    bool loadAudioClickFile (juce::File file, bool fadeIn, bool fadeOut, bool normalise, bool resample);

    /** A click converted before (shown and played), for the next upload;
        its processed copy is saved beside `source`. */
    bool loadConvertedAudioClick (const std::vector<juce::int16>& converted, const juce::File& source);
    /** Whether the click last loaded has its processed copy beside its source. */
    bool wasProcessedClickSaved() const     { return clickProcessor.wasProcessedFileWritten(); }

    /** Which files the user names are read: firmware files and sounds. */
    void setAcceptedFiles (OutsideFile::Accept accept);
    bool restartToNormalFirmware (bool showProgress, command_result_t* result);

    static constexpr int restartPolls = 30;
    static constexpr int restartPollIntervalMs = 200;
    static constexpr int midiAttempts = 3;

    static constexpr const char* upgradeTitle = "Firmware update in progress";
    static constexpr const char* clickUploadTitle = "Click upload in progress";
    static constexpr const char* stoppedText = "The run was stopped on request before it could finish";
    static constexpr const char* runNotStartedText = "The update could not be started, please try again";
    // Users and support know these texts as they stand, misspellings included: keep them.
    static constexpr const char* restartedUnexpectedlyText = "The device was restarted unepxectedly - please start over";
    static constexpr const char* firmwareCrcFailedText = "An error occured while writing the firmware (invalid CRC), please try again";
    static constexpr const char* clickCrcFailedText = "An error occured while sending the data to the device (invalid CRC), please try again";

private:
    void run() override;
    void runOnDevice();
    /** Without a chosen socket, the links keep to the device's once it is known. */
    void followCurrentSocket();
    void threadComplete();
    DeviceLooked lookedAtDevice() const;
    static LookProblem problemOfBootloaderResult (command_result_t result);
    /** What the run has written so far (never less than before). */
    void noteWritten (RunOutcome::Written what);
    /** What the run saw of the device last. */
    void noteDeviceAfter (RunOutcome::DeviceAfter after, const FirmwareVersion& version);
    /** The ended run's outcome, from what it met (on the message thread). */
    void decideOutcome();

    // Finding devices (FirmwareUpgrader_Presence.cpp)
    bool checkIfDeviceConnectedBtlMode();
    /** The devices in normal mode whose command port is listed, in port order, after `seen`. */
    void appendDevicesListedOverMidi (std::vector<DeviceSeen>& seen);
    bool checkIfDeviceConnectedViaMIDI();

    // The run's restarts and its confirmation (FirmwareUpgrader_Restarts.cpp)
    bool restartInBtlModeIfNeeded();
    bool sendRestartToNormalFirmware (bool showProgress, command_result_t* result);
    bool waitForNormalMode (bool showProgress);
    bool finalRestartToNormalFirmware (command_result_t& result);
    /** What the user is told, and the log, when the restart that ends a run
        failed: its command (`result`), or the device's coming back. The run
        names how its texts begin and itself for the log. */
    void noteFinalRestartFailure (command_result_t result, const char* restartFailedLead, const char* otherLead,
                                  const char* runName);
    /** After a restart the device did not come back from: it is still in
        its bootloader (it did not carry the restart out), rather than gone. */
    bool isStillInBootloader();
    /** The confirmation after the restart: the device in normal mode, of
        the model it was, reports this version. */
    bool confirmVersionInNormalMode (juce::uint16 expectedBlob);
    /** A stop request that may still end the run (none after the device
        accepted its final restart). */
    bool stopIsDue() const { return threadShouldExit() && ! finalRestartAccepted; }
    /** A check outside a run was asked to end (setCheckStop()). */
    bool checkIsStopped() const { return juce::Thread::getCurrentThread() != this && checkStop && checkStop(); }

    // The sequences as their steps (FirmwareUpgrader_Sequences.cpp)
    void runUpgradeProcess();
    /** The run's image: the one chosen from a file, or the target version downloaded. */
    bool obtainFirmware (juce::String& version);
    bool downloadFirmware (const juce::String& version);
    bool verifyFirmware (const juce::String& version);
    bool upgradeToFirmware (const juce::String& version);
    void runClickUploadProcess();

    // The retry rule and the page transfer (FirmwareUpgrader_Transfer.cpp)
    BootloaderComm::BL_Response sendPageAndCheckCRC (const juce::uint32* data, juce::uint32 crc, juce::String& errorText);
    bool tryOperation3Times (juce::String name, std::function<bool()> operation);
    /** A bootloader step, tried three times (each failure logged); after the
        last, lastErrorMsg says why and the log what was being done
        ("Error while <doing>: <why>"). */
    bool runStep (const juce::String& attemptName, const juce::String& doing, const std::function<bool (command_result_t&)>& step);
    /** runStep for a command answered with OK. */
    bool runCommandStep (const juce::String& attemptName, const juce::String& doing, BootloaderComm::BL_Command command,
                         juce::uint32 data, bool withData);
    /** sendPageAndCheckCRC, once more after a CRC mismatch; on failure the
        reason is in lastErrorMsg, `invalidCrcText` after a second mismatch. */
    bool sendPageForProgramming (const juce::uint32* data, juce::uint32 crc, const juce::String& pageName,
                                 const juce::String& invalidCrcText);
    /** Logs why a page's data or its CRC check failed (lastErrorMsg). */
    void logPageSendFailure (const juce::String& pageName, juce::uint32 crc, const char* attemptMark);

    /** A page of an image or of a click, for programPage(). */
    struct PageToProgram
    {
        const juce::uint32* data;
        juce::uint32 crc;
        juce::uint32 pageWord;          // as the program command takes it (BootloaderComm::PageWord)
        juce::String name;              // in the log
        juce::String logMark;           // after the name where programming it fails
        juce::String invalidCrcText;    // for the user, after a second CRC mismatch
        double progressAfterData, progressAfterProgram;
    };

    /** One page into the flash, for the firmware and the clicks alike: its
        data checked by CRC, then the command that programs it; progress
        after each. False on a failure (lastErrorMsg says why) or a stop. */
    bool programPage (const PageToProgram& page);

    /** Where the progress bar stands in a run's phases; each phase fills
        it from phaseStart to phaseDone. */
    struct ProgressAt
    {
        static constexpr double phaseStart = 0.0;
        static constexpr double phaseDone = 1.0;
        /** Into the bootloader: a step per poll while the device restarts, up to inBootloader. */
        static constexpr double bootloaderPollStep = 0.02;
        static constexpr double inBootloader = 0.1;
        /** Checking an image against the device: its pages after inBootloader. */
        static constexpr double verifyPagesSpan = 0.9;
        /** Programming: the AES IV, the old version erased, the pages (data and program), the empty pages erased. */
        static constexpr double ivSent = 0.05;
        static constexpr double versionErased = 0.1;
        static constexpr double programPagesSpan = 0.75;
        static constexpr double emptyPagesErased = 0.9;
        /** A click's pages after inBootloader: each page's data, then its program command. */
        static constexpr double clickPageDataStep = 0.055;
        static constexpr double clickPageProgramStep = 0.06;
        /** Waiting for the device back on its firmware. */
        static constexpr double restartWaitStart = 0.1;
        static constexpr double restartWaitSpan = 0.89;
    };

    /** The checks of an image from outside (a file, or the cache) for the
        connected device, with the user's text naming it `name` and the log `logName`. */
    bool acceptLocalImage (juce::MemoryBlock image, const juce::String& source, const juce::String& name,
                           const juce::String& logName, const juce::String& expectedSha256, FirmwareVersion& versionInFile);
    /** What a run's entry knows when it starts: the device as it was. */
    void beginRunEntry();
    /** The image the run obtained, kept for runs without the network. */
    void keepCheckedImage();
    /** Ends the run's entry and adds it to the record; keeps a click uploaded. */
    void finishRunEntry();

    /** A bootloader exchange that succeeds on RESULT_SUCCESS and one answer. */
    bool sendCommandExpecting (BootloaderComm::BL_Command command, juce::uint32 data, bool withData,
                               BootloaderComm::BL_Response expected, command_result_t& result);

    void log (const juce::String& message) const;
    void displayStatus (const juce::String& message);
    void displayProgress (double value);
    void displayTitle (const juce::String& title);
    void displayPhase (RunPhase::Id phase, int item = 0, int items = 0);

    BootloaderComm bootloader;
    FirmwareDownloader downloader;
    std::unique_ptr<MIDISysExComm> midi;
    UsbHotplugWatch usbHotplug;
    AudioClickProcessor clickProcessor;
    CompletionCallback upgradeCallback;
    CompletionCallback clickUploadCallback;
    juce::String firmwareTargetVersion;
    CustomAudioClick clickToUpload;
    juce::String clickSource;           // the sound file of the click loaded last
    bool installingFile = false;
    OutsideFile::Accept acceptedFiles = OutsideFile::Accept::regularFiles;
    juce::String lastErrorMsg;
    juce::String wayBackProblem;
    bool showBeta = false;
    bool showAlpha = false;
    DeviceID currentDeviceID;
    UsbPortPath currentPortPath;
    UsbPortPath portPathRestriction;
    juce::uint16 currentFirmwareVersionBlob = FirmwareVersion::invalidBlob;
    bool deviceInBootloaderMode = false;
    bool deviceConnected = false;
    bool runSuccessful = false;
    LookProblem lookProblem = LookProblem::none;
    DeviceID catalogueModel;   // whose catalogue the downloader holds
    /** The code a failure now has: the step the run is in. */
    RunOutcome::Code failingStep = RunOutcome::Code::startFailed;
    RunOutcome::Written written = RunOutcome::Written::nothing;
    RunOutcome::DeviceAfter deviceAfter = RunOutcome::DeviceAfter::notSeen;
    FirmwareVersion versionAfter;
    bool sentIntoBootloader = false;
    /** The re-check found nothing at the device's socket, and this at another. */
    std::optional<DeviceSeen> deviceSeenElsewhere;
    RunOutcome lastOutcome;
    std::atomic<bool> outcomeDecided { false };   // lastOutcome is this run's
    std::atomic<bool> stopRequested { false };
    std::function<bool()> checkStop;
    std::atomic<bool> finalRestartAccepted { false };

    RunRecord record;
    ImageCache imageCache;
    KeptClicks keptClicks;
    RunRecord::Entry runEntry;          // the run's, from launchRun() to its callback
    juce::String imageSource;           // where the image of the next run came from
    juce::String imageCatalogue;        // the catalogue that listed it (empty for a file)
    bool imageFromCache = false;

    DeviceRunLock runLock;   // held from launchRun() to the completion callback
    /** Where runs show nothing: no progress display was given. */
    struct SilentProgress : RunProgress
    {
        void setTitle (const juce::String&) override {}
        void runStarted() override {}
        void runEnded() override {}
        void setStatusMessage (const juce::String&) override {}
        void setProgress (double) override {}
        void setPhase (const RunPhase&) override {}
    };
    SilentProgress silentProgress;
    RunProgress& progress;

    /** Notices on the message thread that a run's thread has ended. */
    struct RunEndWatcher : juce::Timer
    {
        explicit RunEndWatcher (FirmwareUpgrader& o) : owner (o) {}
        void timerCallback() override;
        FirmwareUpgrader& owner;
    };
    RunEndWatcher runEndWatcher { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FirmwareUpgrader)
};

} // namespace Halvorin
