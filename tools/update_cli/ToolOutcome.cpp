/*
 * Maps what a command came to onto a code name, an exit status and a text, with one static table
 * behind both name and status. The factories translate the upgrade library's problems, run results
 * and verdicts into a Code, and the constructor looks up the status that belongs to it. Outcomes
 * touched by a stop signal take another way: their status is 128 plus the signal's number, which
 * the table alone cannot give, so separate factories set it. isFailure judges by the finished
 * status, not by the code.
 */
#include "ToolOutcome.h"

namespace Halvorin
{

// Built once on first use and shared from then on. A new Code needs a row here, or the lookup
// falls back on the first one.
const std::vector<ToolOutcome::CodeRow>& ToolOutcome::getCodeTable()
{
    // The row for none has to stay first, as rowOf falls back on it. The names are plain pointers
    // that the table does not own, so those from RunOutcome::nameOf must stay valid as long as the
    // table. Rows with exitStoppedBySignal hold the base to which the signal's number is added.
    static const std::vector<CodeRow> table {
        { Code::none,                 "",                     exitSuccess },
        { Code::devicesFound,         "devices-found",        exitSuccess },
        { Code::upToDate,             "up-to-date",           exitSuccess },
        { Code::updated,              "updated",              exitSuccess },
        { Code::clickUploaded,        "click-uploaded",       exitSuccess },
        { Code::ready,                "ready",                exitSuccess },
        { Code::version,              "version",              exitSuccess },
        { Code::help,                 "help",                 exitSuccess },
        { Code::historyShown,         "history",              exitSuccess },
        { Code::clicksListed,         "clicks",               exitSuccess },
        { Code::usbAccessDenied,      "usb-access-denied",    exitFailure },
        { Code::portInUse,            "port-in-use",          exitFailure },
        { Code::noDevice,             "no-device",            exitFailure },
        { Code::communicationFailed,  "communication-failed", exitFailure },
        { Code::midiServiceMissing,   "midi-service-missing", exitFailure },
        { Code::severalDevices,       "several-devices",      exitFailure },
        { Code::oldBootloader,        "old-bootloader",       exitFailure },
        { Code::catalogueFailed,      "catalogue-failed",     exitFailure },
        { Code::notPublished,         "not-published",        exitFailure },
        { Code::fileUnreadable,       "file-unreadable",      exitFailure },
        { Code::fileInvalid,          "file-invalid",         exitFailure },
        { Code::audioInvalid,         "audio-invalid",        exitFailure },
        { Code::clickUploadFailed,    "click-upload-failed",  exitFailure },
        { Code::notReady,             "not-ready",            exitFailure },
        { Code::devicesFailed,        "devices-failed",       exitFailure },
        { Code::deviceChanged,        "device-changed",       exitFailure },
        { Code::simulationFailed,     "simulation-failed",    exitFailure },
        { Code::notKept,              "not-kept",             exitFailure },
        { Code::noEarlierVersion,     "no-earlier-version",   exitFailure },
        { Code::deviceBusy,           RunOutcome::nameOf (RunOutcome::Code::deviceBusy),          exitFailure },
        { Code::downloadFailed,       RunOutcome::nameOf (RunOutcome::Code::downloadFailed),      exitFailure },
        { Code::imageInvalid,         RunOutcome::nameOf (RunOutcome::Code::imageInvalid),        exitFailure },
        { Code::restartIntoUpdateModeFailed, RunOutcome::nameOf (RunOutcome::Code::restartIntoUpdateModeFailed), exitFailure },
        { Code::verifyFailed,         RunOutcome::nameOf (RunOutcome::Code::verifyFailed),        exitFailure },
        { Code::writeFailed,          RunOutcome::nameOf (RunOutcome::Code::writeFailed),         exitFailure },
        { Code::notBackAfterRestart,  RunOutcome::nameOf (RunOutcome::Code::notBackAfterRestart), exitFailure },
        { Code::versionNotConfirmed,  RunOutcome::nameOf (RunOutcome::Code::versionNotConfirmed), exitFailure },
        { Code::runNotStarted,        RunOutcome::nameOf (RunOutcome::Code::startFailed),         exitFailure },
        { Code::usageError,           "usage-error",          exitUsage },
        { Code::updateAvailable,      "update-available",     exitUpdateAvailable },
        { Code::noValidFirmware,      "no-valid-firmware",    exitUpdateAvailable },
        { Code::downgradeAvailable,   "downgrade-available",  exitOnlyOlderAvailable },
        { Code::notConfirmed,         "not-confirmed",        exitNotConfirmed },
        { Code::downgradeNotAllowed,  "downgrade-not-allowed", exitNotConfirmed },
        { Code::reinstallNotAllowed,  "reinstall-not-allowed", exitNotConfirmed },
        { Code::usbAccessUnknown,     "usb-access-unknown",   exitNotConfirmed },
        { Code::stopped,              "stopped",              exitStoppedBySignal },
        { Code::notStarted,           "not-started",          exitStoppedBySignal },
    };

    return table;
}

namespace
{
    // Returns the first match. For a code without a row, debug builds assert; release builds carry
    // on with the first row, which means an empty name and exit status 0.
    const ToolOutcome::CodeRow& rowOf (ToolOutcome::Code code)
    {
        const auto& table = ToolOutcome::getCodeTable();
        const auto row = std::find_if (table.begin(), table.end(), [code] (const auto& each) { return each.code == code; });
        jassert (row != table.end());
        return row != table.end() ? *row : table.front();
    }
}

// The status comes from the parameter, not the member, so it does not depend on the order of
// initialisation. The codes stopped and notStarted must go through stoppedBySignal instead: here
// they would end up with a bare 128, and the assertion catches that.
ToolOutcome::ToolOutcome (Code codeToUse, UserMessages::Message messageToUse)
    : message (std::move (messageToUse)), code (codeToUse), exitStatus (rowOf (codeToUse).exitStatus)
{
    // A stop needs its signal.
    jassert (exitStatus != exitStoppedBySignal);
}

ToolOutcome ToolOutcome::stoppedBySignal (Code code, int signalNumber, UserMessages::Message message)
{
    // Starts from the default constructor, because the one that takes a code asserts against the
    // stopped kind.
    ToolOutcome outcome;
    outcome.code = code;
    // Signal 2 (SIGINT) gives 128 + 2 = 130, the status a shell reports for a program ended by it.
    // A number of 0 leaves 128.
    outcome.exitStatus = rowOf (code).exitStatus + signalNumber;
    outcome.message = std::move (message);
    // Other codes do not fit here: updated with signal 2 would come to 0 + 2, which reads as a
    // usage error.
    jassert (rowOf (code).exitStatus == exitStoppedBySignal);
    return outcome;
}

ToolOutcome ToolOutcome::endedBySignalAfter (ToolOutcome outcome, int signalNumber)
{
    // Replaces the status instead of adding to it, so a failure's 1 and a success's 0 both become
    // 143 for signal 15. Code and message stay, and scripts can still read what the run achieved.
    outcome.exitStatus = exitStoppedBySignal + signalNumber;
    return outcome;
}

// Translates a problem found outside a run's own result, with the text worded for the terminal. A
// device already being updated gets deviceBusy, the same code ofRun gives for a busy device, so
// scripts need to know just one.
ToolOutcome ToolOutcome::ofProblem (UserMessages::Problem problem, const juce::String& lastError)
{
    const auto message = UserMessages::describe (problem, lastError, UserMessages::Shown::onTerminal);

    switch (problem)
    {
        case UserMessages::Problem::usbAccessDenied:      return { Code::usbAccessDenied, message };
        case UserMessages::Problem::midiPortInUse:        return { Code::portInUse, message };
        case UserMessages::Problem::communicationFailed:  return { Code::communicationFailed, message };
        case UserMessages::Problem::midiServiceMissing:   return { Code::midiServiceMissing, message };
        case UserMessages::Problem::noDevice:             return { Code::noDevice, message };
        case UserMessages::Problem::multipleDevices:      return { Code::severalDevices, message };
        case UserMessages::Problem::oldBootloader:        return { Code::oldBootloader, message };
        case UserMessages::Problem::deviceBeingUpdated:   return { Code::deviceBusy, message };
        case UserMessages::Problem::none:
        // No problem, or one without a case above, gives the default outcome: code none, status 0
        // and an empty message. The text described above is dropped then.
        default:                                          return {};
    }
}

// Takes one of three ways: a run stopped by a signal, a run that ended otherwise although a signal
// came, and a run without a signal. A stopSignal of 0 means that none arrived.
ToolOutcome ToolOutcome::ofRun (const RunOutcome& run, int stopSignal, UserMessages::Message message)
{
    // A run that a signal stopped says so in its status, as a shell expects
    // of a program that Ctrl-C ended.
    if (stopSignal != 0 && run.code == RunOutcome::Code::stopped)
        return stoppedBySignal (Code::stopped, stopSignal, std::move (message));

    // A stop that came too late to stop anything: the run's own outcome, and
    // still the stop's status, so that the script around the tool stops too.
    if (stopSignal != 0)
    {
        // Added for successes alone, since a failed run's message already says why it ended. It
        // must happen before the message is moved on below.
        if (run.succeeded())
            message.text << "\n\nThe stop request came after the device was written, so the run was carried to its end.";

        // Calls itself with signal 0, which passes both tests above and reaches the switch, so it
        // goes one level deep. For an updated run and signal 15, the inner call gives updated with
        // 0 and the outer one turns the status into 143.
        return endedBySignalAfter (ofRun (run, 0, std::move (message)), stopSignal);
    }

    using Run = RunOutcome::Code;

    // Reached with no signal left to account for. Most results keep their name as they become a
    // Code; the default also takes in a result without a case of its own, which is then reported
    // as runNotStarted, so a new engine code needs a line here.
    switch (run.code)
    {
        case Run::updated:                     return { Code::updated, std::move (message) };
        case Run::clickUploaded:               return { Code::clickUploaded, std::move (message) };
        case Run::deviceBusy:                  return { Code::deviceBusy, std::move (message) };
        case Run::deviceChanged:               return { Code::deviceChanged, std::move (message) };
        case Run::notPublished:                return { Code::notPublished, std::move (message) };
        case Run::downloadFailed:              return { Code::downloadFailed, std::move (message) };
        case Run::imageInvalid:                return { Code::imageInvalid, std::move (message) };
        case Run::usbAccessDenied:             return { Code::usbAccessDenied, std::move (message) };
        case Run::restartIntoUpdateModeFailed: return { Code::restartIntoUpdateModeFailed, std::move (message) };
        case Run::verifyFailed:                return { Code::verifyFailed, std::move (message) };
        case Run::writeFailed:                 return { Code::writeFailed, std::move (message) };
        case Run::clickUploadFailed:           return { Code::clickUploadFailed, std::move (message) };
        case Run::notBackAfterRestart:         return { Code::notBackAfterRestart, std::move (message) };
        case Run::versionNotConfirmed:         return { Code::versionNotConfirmed, std::move (message) };
        // Stopped without a signal of this process's: by the engine's own stop.
        case Run::stopped:                     return stoppedBySignal (Code::stopped, 0, std::move (message));
        case Run::startFailed:
        default:                               return { Code::runNotStarted, std::move (message) };
    }
}

// The verdict decides the exit status through its code: 0 for up to date, 3 for an available
// update and also for no valid firmware, 4 when just an older version is on offer. A verdict
// without a case counts as an available update.
ToolOutcome ToolOutcome::ofVerdict (UserMessages::Verdict verdict, UserMessages::Message message)
{
    switch (verdict)
    {
        case UserMessages::Verdict::upToDate:            return { Code::upToDate, std::move (message) };
        case UserMessages::Verdict::downgradeAvailable:  return { Code::downgradeAvailable, std::move (message) };
        case UserMessages::Verdict::noValidFirmware:     return { Code::noValidFirmware, std::move (message) };
        case UserMessages::Verdict::upgradeAvailable:
        default:                                         return { Code::updateAvailable, std::move (message) };
    }
}

// Looked up by code, so an outcome whose status a signal replaced still gives its own name. For
// none the name is empty.
juce::String ToolOutcome::getCodeName() const
{
    return rowOf (code).name;
}

// The statuses 3 and 4 are answers to a check, not failures, and are left out. The last test is a
// range because the signal's number has been added: 130 and 143 both count, and so does a
// successful run whose status a late stop replaced.
bool ToolOutcome::isFailure() const
{
    return exitStatus == exitFailure || exitStatus == exitUsage || exitStatus == exitNotConfirmed
           || exitStatus >= exitStoppedBySignal;
}

} // namespace Halvorin
