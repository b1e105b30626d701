#include "ToolOutcome.h"

namespace Halvorin
{

const std::vector<ToolOutcome::CodeRow>& ToolOutcome::getCodeTable()
{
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
        { Code::severalDevices,       "several-devices",      exitFailure },
        { Code::oldBootloader,        "old-bootloader",       exitFailure },
        { Code::catalogueFailed,      "catalogue-failed",     exitFailure },
        { Code::notPublished,         "not-published",        exitFailure },
        { Code::fileUnreadable,       "file-unreadable",      exitFailure },
        { Code::fileInvalid,          "file-invalid",         exitFailure },
        { Code::audioInvalid,         "audio-invalid",        exitFailure },
        { Code::updateFailed,         "update-failed",        exitFailure },
        { Code::clickUploadFailed,    "click-upload-failed",  exitFailure },
        { Code::notReady,             "not-ready",            exitFailure },
        { Code::devicesFailed,        "devices-failed",       exitFailure },
        { Code::deviceChanged,        "device-changed",       exitFailure },
        { Code::simulationFailed,     "simulation-failed",    exitFailure },
        { Code::notKept,              "not-kept",             exitFailure },
        { Code::noEarlierVersion,     "no-earlier-version",   exitFailure },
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
    const ToolOutcome::CodeRow& rowOf (ToolOutcome::Code code)
    {
        const auto& table = ToolOutcome::getCodeTable();
        const auto row = std::find_if (table.begin(), table.end(), [code] (const auto& each) { return each.code == code; });
        jassert (row != table.end());
        return row != table.end() ? *row : table.front();
    }
}

ToolOutcome::ToolOutcome (Code codeToUse, UserMessages::Message messageToUse)
    : message (std::move (messageToUse)), code (codeToUse), exitStatus (rowOf (codeToUse).exitStatus)
{
    // A stop needs its signal.
    jassert (exitStatus != exitStoppedBySignal);
}

ToolOutcome ToolOutcome::stoppedBySignal (Code code, int signalNumber, UserMessages::Message message)
{
    ToolOutcome outcome;
    outcome.code = code;
    outcome.exitStatus = rowOf (code).exitStatus + signalNumber;
    outcome.message = std::move (message);
    jassert (rowOf (code).exitStatus == exitStoppedBySignal);
    return outcome;
}

ToolOutcome ToolOutcome::endedBySignalAfter (ToolOutcome outcome, int signalNumber)
{
    outcome.exitStatus = exitStoppedBySignal + signalNumber;
    return outcome;
}

ToolOutcome ToolOutcome::ofProblem (UserMessages::Problem problem, const juce::String& lastError)
{
    const auto message = UserMessages::describe (problem, lastError, UserMessages::Shown::onTerminal);

    switch (problem)
    {
        case UserMessages::Problem::usbAccessDenied:      return { Code::usbAccessDenied, message };
        case UserMessages::Problem::midiPortInUse:        return { Code::portInUse, message };
        case UserMessages::Problem::communicationFailed:  return { Code::communicationFailed, message };
        case UserMessages::Problem::noDevice:             return { Code::noDevice, message };
        case UserMessages::Problem::multipleDevices:      return { Code::severalDevices, message };
        case UserMessages::Problem::oldBootloader:        return { Code::oldBootloader, message };
        case UserMessages::Problem::none:
        default:                                          return {};
    }
}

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

juce::String ToolOutcome::getCodeName() const
{
    return rowOf (code).name;
}

bool ToolOutcome::isFailure() const
{
    return exitStatus == exitFailure || exitStatus == exitUsage || exitStatus == exitNotConfirmed
           || exitStatus >= exitStoppedBySignal;
}

} // namespace Halvorin
