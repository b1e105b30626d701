#pragma once

#include <halvorin_upgrade/halvorin_upgrade.h>

namespace Halvorin
{

/** What a command of halvorin-update came to: the process's exit status, a
    stable code for scripts and a text for people. The codes and their exit
    statuses are the tool's promise to scripts (the command-line guide's
    table), kept in one table here. */
class ToolOutcome
{
public:
    /** The process's exit statuses, as the help text and the command-line guide promise them. */
    enum ExitStatus
    {
        exitSuccess = 0,
        exitFailure = 1,
        exitUsage = 2,
        exitUpdateAvailable = 3,
        exitOnlyOlderAvailable = 4,
        exitNotConfirmed = 5,
        exitStoppedBySignal = 128   // + the signal's number
    };

    enum class Code
    {
        none,   // nothing to report
        devicesFound, upToDate, updated, clickUploaded, ready, version, help, historyShown, clicksListed,
        usbAccessDenied, portInUse, noDevice, communicationFailed, midiServiceMissing, severalDevices, oldBootloader,
        catalogueFailed, notPublished, fileUnreadable, fileInvalid, audioInvalid, clickUploadFailed,
        notReady, devicesFailed, deviceChanged, simulationFailed, notKept, noEarlierVersion,
        // a run's own failures (RunOutcome's table)
        deviceBusy, downloadFailed, imageInvalid, restartIntoUpdateModeFailed, verifyFailed, writeFailed,
        notBackAfterRestart, versionNotConfirmed, runNotStarted,
        usageError,
        updateAvailable, noValidFirmware,
        downgradeAvailable,
        notConfirmed, downgradeNotAllowed, reinstallNotAllowed, usbAccessUnknown,
        stopped, notStarted
    };

    /** A code as scripts read it, and the exit status it comes with
        (exitStoppedBySignal: plus the number of the signal). */
    struct CodeRow
    {
        Code code;
        const char* name;
        int exitStatus;
    };

    static const std::vector<CodeRow>& getCodeTable();

    /** Nothing to report: success without a code (the help text). */
    ToolOutcome() = default;
    /** The code with its exit status from the table. */
    ToolOutcome (Code code, UserMessages::Message message = {});
    /** A code of the stopped kind, with the signal that stopped the run. */
    static ToolOutcome stoppedBySignal (Code code, int signalNumber, UserMessages::Message message);
    /** What a run came to although a stop signal arrived during it: its own
        code, and the stop's exit status (exitStoppedBySignal plus the number). */
    static ToolOutcome endedBySignalAfter (ToolOutcome outcome, int signalNumber);

    /** The window's stop on the way to an update; none for no problem. */
    static ToolOutcome ofProblem (UserMessages::Problem problem, const juce::String& lastError);
    /** What an ended run says: the engine's code (a stop by a signal with
        its status), with the message shown for it. */
    static ToolOutcome ofRun (const RunOutcome& run, int stopSignal, UserMessages::Message message);
    /** What `check` says of a device: the verdict's code and status. */
    static ToolOutcome ofVerdict (UserMessages::Verdict verdict, UserMessages::Message message);

    Code getCode() const              { return code; }
    bool is (Code other) const        { return code == other; }
    juce::String getCodeName() const;
    int getExitStatus() const         { return exitStatus; }
    /** A failure's text goes to standard error: failures, usage errors, refusals, stops. */
    bool isFailure() const;

    UserMessages::Message message;   // for people; an empty title for a plain text

private:
    Code code = Code::none;
    int exitStatus = exitSuccess;
};

} // namespace Halvorin
