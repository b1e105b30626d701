#pragma once

namespace Halvorin
{

/** How a firmware upgrade or click upload ended, decided once by the engine
    and rendered by every surface (the window's result box and device line,
    the tool's text and JSON, the progress events, the record): a stable code
    from one table, the user's text, the support information and the log, how
    much was written, and what the device held when last seen. */
struct RunOutcome
{
    /** One code per kind of ending; names in getCodeTable(). */
    enum class Code
    {
        updated, clickUploaded,
        deviceBusy, deviceChanged, notPublished, downloadFailed, imageInvalid, usbAccessDenied,
        restartIntoUpdateModeFailed, verifyFailed, writeFailed, clickUploadFailed,
        notBackAfterRestart, versionNotConfirmed, stopped, startFailed
    };

    /** How much of the run's data reached the device's flash. */
    enum class Written { nothing, part, all };

    /** What the device was when the run last saw it. */
    enum class DeviceAfter
    {
        notSeen,            // gone, or not looked at after the run
        onFirmware,         // in normal mode; versionAfter as it reported it
        inBootloader        // in its bootloader; versionAfter what it reports there (invalid: none valid)
    };

    struct CodeRow
    {
        Code code;
        const char* name;
        Written mostWritten;   // the most a run ending so can have written
        const char* meaning;   // for the command-line guide and the manual page
    };

    /** Every code, in the order the command-line guide lists them. */
    static const std::vector<CodeRow>& getCodeTable();
    static const char* nameOf (Code code);
    /** The row of a name; nothing for a name that is no run's code. */
    static std::optional<Code> fromName (const juce::String& name);

    Code code = Code::startFailed;
    DeviceID model;              // the device the run was for
    bool clickUpload = false;
    juce::String text;           // what the user is told; empty on success
    juce::String supportInfo;    // the bootloader's support information after a failure
    juce::String logPath;        // the module log, for a failure
    Written written = Written::nothing;
    DeviceAfter deviceAfter = DeviceAfter::notSeen;
    FirmwareVersion versionAfter;

    bool succeeded() const       { return code == Code::updated || code == Code::clickUploaded; }
    const char* getCodeName() const { return nameOf (code); }
    static const char* nameOf (Written written);
    static const char* nameOf (DeviceAfter after);
};

} // namespace Halvorin
