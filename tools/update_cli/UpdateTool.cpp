#include "UpdateTool.h"

#include "Doctor.h"

#include <array>
#include <csignal>
#include <unistd.h>

namespace Halvorin
{

namespace
{
    std::atomic<int> stopSignalsReceived { 0 };
    std::atomic<int> firstStopSignal { 0 };

    extern "C" void countStopSignal (int number)
    {
        int none = 0;
        firstStopSignal.compare_exchange_strong (none, number);
        stopSignalsReceived.fetch_add (1);
    }

    /** Ctrl-C, a kill, a closed terminal (SIGHUP) and Ctrl-\ (SIGQUIT)
        counted instead of ending the process, while it lives. */
    class StopSignalCounter
    {
    public:
        StopSignalCounter()
        {
            stopSignalsReceived = 0;
            firstStopSignal = 0;
            struct sigaction action {};
            action.sa_handler = countStopSignal;
            action.sa_flags = SA_RESTART;
            sigemptyset (&action.sa_mask);

            for (size_t i = 0; i < signals.size(); ++i)
                sigaction (signals[i], &action, &previous[i]);
        }

        ~StopSignalCounter()
        {
            for (size_t i = 0; i < signals.size(); ++i)
                sigaction (signals[i], &previous[i], nullptr);
        }

    private:
        static constexpr std::array<int, 4> signals { SIGINT, SIGTERM, SIGHUP, SIGQUIT };
        std::array<struct sigaction, 4> previous {};
    };

    juce::String verdictCode (UserMessages::Verdict verdict)
    {
        switch (verdict)
        {
            case UserMessages::Verdict::upToDate:            return "up-to-date";
            case UserMessages::Verdict::downgradeAvailable:  return "downgrade-available";
            case UserMessages::Verdict::noValidFirmware:     return "no-valid-firmware";
            case UserMessages::Verdict::upgradeAvailable:
            default:                                         return "update-available";
        }
    }

    juce::String problemCode (UserMessages::Problem problem)
    {
        switch (problem)
        {
            case UserMessages::Problem::communicationFailed:  return "communication-failed";
            case UserMessages::Problem::noDevice:             return "no-device";
            case UserMessages::Problem::multipleDevices:      return "several-devices";
            case UserMessages::Problem::oldBootloader:        return "old-bootloader";
            case UserMessages::Problem::none:
            default:                                          return {};
        }
    }

    juce::var messageToJson (const UserMessages::Message& message)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("title", message.title);
        object->setProperty ("text", message.text);
        return object;
    }

    bool isFailure (int exitStatus)
    {
        return exitStatus == UpdateTool::exitFailure || exitStatus == UpdateTool::exitUsage
               || exitStatus == UpdateTool::exitNotConfirmed || exitStatus >= UpdateTool::exitStoppedBySignal;
    }

    /** Whether this terminal can have a line rewritten in place. */
    bool canRewriteLines (std::FILE* stream)
    {
        const auto* term = std::getenv ("TERM");
        return isatty (fileno (stream)) != 0 && term != nullptr && *term != 0 && std::strcmp (term, "dumb") != 0;
    }
}

UpdateTool::UpdateTool (MIDISysExComm* link, juce::String defaultServerRootAddress, juce::String name)
    : midiLink (link), defaultServerRoot (std::move (defaultServerRootAddress)), programName (std::move (name)),
      progress (stderr, canRewriteLines (stderr))
{
    // The fields every document starts with.
    document->setProperty ("schema", jsonSchemaVersion);
    document->setProperty ("program", programName);
    document->setProperty ("command", juce::var());

    // A reader that went away (`| head`, a closed pipe) must not end a run
    // half-way: a failed write of progress or text is only a lost line.
    // (libcurl, told not to touch signals, leaves this to the program too.)
    std::signal (SIGPIPE, SIG_IGN);
}

UpdateTool::~UpdateTool()
{
    HvnFileLogger::getInstance()->setEcho ({});
}

void UpdateTool::keepFrameworkOutputOffStandardError()
{
    struct DiscardingLogger : juce::Logger
    {
        void logMessage (const juce::String&) override {}
    };

    // Built before the module log's own static instance, so it outlives it.
    static DiscardingLogger logger;
    juce::Logger::setCurrentLogger (&logger);
}

int UpdateTool::run (const UpdateCommandLine& commandLine)
{
    begin (commandLine);
    const auto status = finish (carryOut (commandLine));

    // Log entries written from other threads wait for the message loop, as
    // in the window; they reach the file before the tool ends.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    return status;
}

int UpdateTool::reportSetUpFailure (const UpdateCommandLine& commandLine, const juce::String& code, const juce::String& text)
{
    begin (commandLine);
    return finish ({ exitFailure, code, { {}, text } });
}

void UpdateTool::begin (const UpdateCommandLine& commandLine)
{
    line = &commandLine;
    const auto command = UpdateCommandLine::getName (commandLine.command);
    document->setProperty ("command", command.isNotEmpty() ? juce::var (command) : juce::var());
}

//==============================================================================
UpdateTool::Outcome UpdateTool::carryOut (const UpdateCommandLine& commandLine)
{
    using Command = UpdateCommandLine::Command;

    if (commandLine.command == Command::help)
    {
        std::fputs (UpdateCommandLine::getUsage (programName).toRawUTF8(), stdout);
        return { exitSuccess, {}, {} };
    }

    if (commandLine.command == Command::version)
        return { exitSuccess, "version", { {}, programName + " " + HALVORIN_VERSION } };

    if (commandLine.error.isNotEmpty() || commandLine.command == Command::none)
        return { exitUsage, "usage-error", { {}, commandLine.error } };

    if (commandLine.verbose)
        HvnFileLogger::getInstance()->setEcho ([this] (const juce::String& entry) { progress.note (entry.trim()); });

    const bool takesFile = commandLine.command == Command::install || commandLine.command == Command::click;

    if (takesFile && ! (commandLine.file.existsAsFile() && commandLine.file.hasReadAccess()))
        return { exitFailure, "file-unreadable",
                 { {}, "The file '" + commandLine.file.getFullPathName() + "' does not exist or cannot be read" } };

    const auto server = commandLine.serverRootAddress.isNotEmpty() ? commandLine.serverRootAddress : defaultServerRoot;
    upgrader = std::make_unique<Upgrader> ([this] (bool success, const juce::String& error) { outcome = RunOutcome { success, error }; },
                                           [this] (bool success, const juce::String& error) { outcome = RunOutcome { success, error }; },
                                           std::exchange (midiLink, nullptr), server, &progress);

    if (commandLine.command == Command::doctor)
        return examineSystem();

    const auto info = upgrader->getConnectedDeviceInfo();
    const auto problem = findProblem (info);
    document->setProperty ("devices", devicesToJson (info));
    document->setProperty ("device", info.deviceID.isValid() ? toJson (info) : juce::var());

    if (commandLine.command == Command::devices)
        return listDevices (info, problem);

    if (problem.code.isNotEmpty())
        return problem;

    switch (commandLine.command)
    {
        case Command::check:    return check (info);
        case Command::upgrade:  return upgrade (info);
        case Command::install:  return install (info);
        case Command::click:    return uploadClick (info);
        case Command::devices:
        case Command::doctor:
        case Command::help:
        case Command::version:
        case Command::none:
        default:                return { exitUsage, "usage-error", {} };
    }
}

//==============================================================================
UpdateTool::Outcome UpdateTool::findProblem (const Upgrader::device_info& info) const
{
    const auto problem = UserMessages::findProblem (info);

    if (problem == UserMessages::Problem::none)
        return {};

    return { exitFailure, problemCode (problem), UserMessages::describe (problem, upgrader->getLastErrorMsg()) };
}

juce::String UpdateTool::describe (const Upgrader::device_info& info)
{
    return info.deviceID.toStringPretty() + ", " + (info.inBootloaderMode ? "bootloader" : "normal") + " mode, "
           + (info.firmwareVersion.isValid() ? "firmware " + info.firmwareVersion.toString() : juce::String ("no valid firmware"));
}

juce::var UpdateTool::toJson (const Upgrader::device_info& info)
{
    auto* device = new juce::DynamicObject();
    device->setProperty ("model", info.deviceID.toStringPretty());
    device->setProperty ("hardwareId", (int) info.deviceID.getHardwareId());
    device->setProperty ("mode", info.inBootloaderMode ? "bootloader" : "normal");
    device->setProperty ("firmware", info.firmwareVersion.isValid() ? juce::var (info.firmwareVersion.toString()) : juce::var());
    device->setProperty ("oldBootloader", info.oldCadentorConnected);
    device->setProperty ("queried", true);
    return device;
}

juce::var UpdateTool::devicesToJson (const Upgrader::device_info& info)
{
    juce::Array<juce::var> devices;

    if (info.deviceID.isValid())
        devices.add (toJson (info));

    for (const auto& other : info.otherDevices)
    {
        auto* device = new juce::DynamicObject();
        const bool known = other.deviceID.isValid();
        device->setProperty ("model", known ? juce::var (other.deviceID.toStringPretty()) : juce::var());
        device->setProperty ("hardwareId", known ? juce::var ((int) other.deviceID.getHardwareId()) : juce::var());
        device->setProperty ("mode", other.inBootloaderMode ? "bootloader" : "normal");
        device->setProperty ("firmware", juce::var());
        device->setProperty ("oldBootloader", juce::var());
        device->setProperty ("queried", false);
        devices.add (device);
    }

    return devices;
}

void UpdateTool::say (const juce::String& text)
{
    if (line->json)
        return;

    std::fputs (text.toRawUTF8(), stdout);
    std::fflush (stdout);
}

int UpdateTool::finish (const Outcome& result)
{
    const auto logFile = HvnFileLogger::getLogFileLocation().getFullPathName();

    if (line->command == UpdateCommandLine::Command::help)
        return result.exitStatus;

    if (line->json)
    {
        document->setProperty ("code", result.code);
        document->setProperty ("exitStatus", result.exitStatus);
        document->setProperty ("message", messageToJson (result.message));
        document->setProperty ("log", logFile);
        std::fprintf (stdout, "%s\n", juce::JSON::toString (juce::var (document.get()), true).toRawUTF8());
        std::fflush (stdout);
        return result.exitStatus;
    }

    juce::StringArray lines;

    if (result.message.title.isNotEmpty())
        lines.add (result.message.title);

    if (result.message.text.isNotEmpty())
        lines.addLines (result.message.text);

    if (! isFailure (result.exitStatus))
    {
        if (! lines.isEmpty())
            say (lines.joinIntoString ("\n") + "\n");

        return result.exitStatus;
    }

    if (result.exitStatus == exitUsage)
        lines.add ("Run '" + programName + " --help' for the commands and options.");
    else if (result.message.text.contains ("contact support"))
        lines.add ("The log for support: " + logFile);

    juce::String text;

    for (const auto& each : lines)
        text << (each.isEmpty() ? juce::String() : programName + ": " + each) << "\n";

    std::fputs (text.toRawUTF8(), stderr);
    std::fflush (stderr);
    return result.exitStatus;
}

//==============================================================================
UpdateTool::Outcome UpdateTool::listDevices (const Upgrader::device_info& info, const Outcome& problem)
{
    if (info.deviceID.isValid())
        say (describe (info) + "\n");

    for (const auto& other : info.otherDevices)
        say ((other.deviceID.isValid() ? other.deviceID.toStringPretty() : juce::String ("Unknown model")) + ", "
             + (other.inBootloaderMode ? "bootloader" : "normal") + " mode, not asked\n");

    if (problem.code.isNotEmpty())
        return problem;

    return { exitSuccess, "devices-found", {} };
}

bool UpdateTool::getCatalogue (juce::StringArray& versions, Outcome& failure)
{
    if (upgrader->getFWListOfConnectedDevice (versions, line->beta, line->alpha) && ! versions.isEmpty())
    {
        document->setProperty ("published", versions);
        document->setProperty ("latest", versions[0]);
        return true;
    }

    failure = { exitFailure, "catalogue-failed", UserMessages::listDownloadFailed (upgrader->getLastErrorMsg()) };
    return false;
}

UpdateTool::Outcome UpdateTool::check (const Upgrader::device_info& info)
{
    juce::StringArray versions;
    Outcome failure;

    if (! getCatalogue (versions, failure))
        return failure;

    const FirmwareVersion latest (versions[0]);
    const auto verdict = UserMessages::judge (info.firmwareVersion, latest);
    const auto status = verdict == UserMessages::Verdict::upToDate            ? exitSuccess
                        : verdict == UserMessages::Verdict::downgradeAvailable ? exitOnlyOlderAvailable
                                                                               : exitUpdateAvailable;

    say (describe (info) + "\nPublished firmware: " + versions.joinIntoString (", ") + "\n\n");
    return { status, verdictCode (verdict),
             UserMessages::verdict (verdict, info.deviceID.toStringPretty(), info.firmwareVersion, latest) };
}

std::optional<UpdateTool::Outcome> UpdateTool::askConsent (const juce::String& question)
{
    if (line->yes)
        return std::nullopt;

    if (isatty (fileno (stdin)) == 0)
        return Outcome { exitNotConfirmed, "not-confirmed",
                         { {}, "Not confirmed: there is no terminal to ask on; add --yes to go ahead" } };

    // On the terminal itself: standard output may go to a file.
    auto* terminal = isatty (fileno (stderr)) != 0 ? nullptr : std::fopen ("/dev/tty", "w");
    auto* asking = terminal != nullptr ? terminal : stderr;
    std::fprintf (asking, "%s [y/N] ", question.toRawUTF8());

    // Closing flushes; standard error is unbuffered.
    if (terminal != nullptr)
        std::fclose (terminal);

    char answer[32] = {};

    if (std::fgets (answer, sizeof (answer), stdin) != nullptr)
    {
        const auto text = juce::String (answer).trim().toLowerCase();

        if (text == "y" || text == "yes")
            return std::nullopt;
    }

    return Outcome { exitNotConfirmed, "not-confirmed", { {}, "Nothing was changed" } };
}

std::optional<UpdateTool::Outcome> UpdateTool::refuseUnallowedDowngrade (const Upgrader::device_info& info,
                                                                         const FirmwareVersion& target) const
{
    if (line->allowDowngrade || ! info.firmwareVersion.isValid() || ! (info.firmwareVersion > target))
        return std::nullopt;

    return Outcome { exitNotConfirmed, "downgrade-not-allowed",
                     { {}, "FW " + target.toString() + " is older than the FW " + info.firmwareVersion.toString() + " of your "
                               + info.deviceID.toStringPretty() + ": add --allow-downgrade to install it" } };
}

UpdateTool::Outcome UpdateTool::upgrade (const Upgrader::device_info& info)
{
    juce::StringArray versions;
    Outcome failure;

    if (! getCatalogue (versions, failure))
        return failure;

    const auto deviceName = info.deviceID.toStringPretty();
    const FirmwareVersion latest (versions[0]);
    juce::String question;

    if (line->version.isEmpty())
    {
        const auto verdict = UserMessages::judge (info.firmwareVersion, latest);
        const auto message = UserMessages::verdict (verdict, deviceName, info.firmwareVersion, latest);

        if (verdict == UserMessages::Verdict::upToDate)
            return { exitSuccess, verdictCode (verdict), message };

        say (message.title + "\n" + message.text + "\n");
        question = "Install FW " + latest.toString() + "?";
    }
    else if (! versions.contains (line->version))
    {
        return { exitFailure, "not-published",
                 { {}, "FW " + line->version + " is not published for your " + deviceName + " (published: "
                           + versions.joinIntoString (", ") + ")" } };
    }
    else
    {
        question = "Install FW " + line->version + " on your " + describe (info) + "?";
    }

    const FirmwareVersion target (line->version.isEmpty() ? latest.toString() : line->version);
    document->setProperty ("target", target.toString());

    if (const auto refused = refuseUnallowedDowngrade (info, target))
        return *refused;

    if (const auto refused = askConsent (question))
        return *refused;

    const auto result = waitForRun ([this, &target] { upgrader->launchUpgrade (target.toString()); });
    return runEnded (result, UserMessages::upgradeFinished (result.success, deviceName, target, result.error), "updated",
                     "update-failed");
}

UpdateTool::Outcome UpdateTool::install (const Upgrader::device_info& info)
{
    FirmwareVersion versionInFile;

    if (! upgrader->prepareInstallOfFirmwareFile (line->file, line->sha256, versionInFile))
        return { exitFailure, "file-invalid", { {}, upgrader->getLastErrorMsg() } };

    document->setProperty ("target", versionInFile.toString());

    if (const auto refused = refuseUnallowedDowngrade (info, versionInFile))
        return *refused;

    if (const auto refused = askConsent ("Install FW " + versionInFile.toString() + " from '" + line->file.getFullPathName()
                                         + "' on your " + describe (info) + "?"))
        return *refused;

    const auto result = waitForRun ([this] { upgrader->launchInstallOfFirmwareFile(); });
    return runEnded (result, UserMessages::upgradeFinished (result.success, info.deviceID.toStringPretty(), versionInFile, result.error),
                     "updated", "update-failed");
}

UpdateTool::Outcome UpdateTool::uploadClick (const Upgrader::device_info& info)
{
    // The sound as it will be loaded is kept next to the source, for
    // listening: an earlier one there is replaced, so that is asked too.
    const auto processed = AudioClickProcessor::getProcessedFileFor (line->file);
    const auto replaces = processed.exists();

    if (const auto refused = askConsent ("Upload the click sound '" + line->file.getFullPathName() + "' into slot "
                                         + juce::String (line->slot) + " of your " + describe (info) + "?\nThe sound as loaded is saved as '"
                                         + processed.getFullPathName() + "'" + (replaces ? ", replacing the file there." : ".")))
        return *refused;

    if (! upgrader->prepareUploadOfCustomClick (line->file, line->fadeIn, line->fadeOut, line->normalise, line->resample))
        return { exitFailure, "audio-invalid", { {}, upgrader->getLastErrorMsg() } };

    if (processed.existsAsFile())
        document->setProperty ("processedFile", processed.getFullPathName());

    const auto result = waitForRun ([this] { upgrader->uploadCustomClick (CustomAudioClick ((CustomAudioClick::click_id) line->slot)); });
    auto ended = runEnded (result, UserMessages::clickUploadFinished (result.success, info.deviceID.toStringPretty(), result.error),
                           "click-uploaded", "click-upload-failed");

    if (result.success && processed.existsAsFile())
        ended.message.text << "\n\nThe sound as loaded was saved as '" << processed.getFullPathName() << "'"
                           << (replaces ? " (the earlier file there was replaced)." : ".");

    return ended;
}

UpdateTool::Outcome UpdateTool::examineSystem()
{
    Doctor doctor (*upgrader, line->serverRootAddress.isNotEmpty() ? line->serverRootAddress : defaultServerRoot);
    const auto findings = doctor.examine();
    juce::Array<juce::var> checks;
    bool ready = true;

    for (const auto& finding : findings)
    {
        auto* check = new juce::DynamicObject();
        check->setProperty ("name", finding.name);
        check->setProperty ("ok", finding.ok);
        check->setProperty ("neededForUpdate", finding.neededForUpdate);
        check->setProperty ("found", finding.found);
        check->setProperty ("fix", finding.ok ? juce::var() : juce::var (finding.fix));
        checks.add (check);
        ready = ready && (finding.ok || ! finding.neededForUpdate);

        say ((finding.ok ? "[ok]   " : (finding.neededForUpdate ? "[FAIL] " : "[warn] ")) + finding.title + ": " + finding.found + "\n"
             + (finding.ok ? juce::String() : "       Fix: " + finding.fix + "\n"));
    }

    document->setProperty ("checks", checks);

    if (ready)
        return { exitSuccess, "ready", { {}, "Everything an update needs is in order." } };

    return { exitFailure, "not-ready", { {}, "Not everything an update needs is in order: see the fixes above." } };
}

//==============================================================================
UpdateTool::RunOutcome UpdateTool::waitForRun (const std::function<void()>& launch)
{
    const StopSignalCounter stopSignals;
    int signalsSeen = 0;
    outcome.reset();
    launch();

    while (! outcome.has_value())
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
        const int received = stopSignalsReceived.load();

        if (received == signalsSeen)
            continue;

        if (signalsSeen == 0)
        {
            upgrader->requestStop();
            progress.note ("Stopping at the next safe point; the device is left as after a failed run. Please wait...");
        }
        else
        {
            progress.note ("Still stopping, please wait: breaking off now could leave the device unusable.");
        }

        signalsSeen = received;
    }

    auto result = *outcome;
    result.stopSignal = firstStopSignal.load();
    return result;
}

UpdateTool::Outcome UpdateTool::runEnded (const RunOutcome& result, const UserMessages::Message& message,
                                          const juce::String& successCode, const juce::String& failureCode)
{
    if (result.success)
        return { exitSuccess, successCode, message };

    // A run that a signal stopped says so in its status, as a shell expects
    // of a program that Ctrl-C ended.
    if (result.stopSignal != 0)
        return { exitStoppedBySignal + result.stopSignal, "stopped", message };

    return { exitFailure, failureCode, message };
}

} // namespace Halvorin
