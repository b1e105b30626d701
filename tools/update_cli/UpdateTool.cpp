#include "UpdateTool.h"

#include "Doctor.h"

#include <array>
#include <csignal>

#if JUCE_WINDOWS
 #include <io.h>
 #include <windows.h>
#else
 #include <unistd.h>
#endif

namespace Halvorin
{

namespace
{
    // Windows does not say which USB port a device in normal mode uses (Linux
    // does, through sysfs); its bootloader is always placed.
    const char* const unplacedText = "The system does not say which USB port a device in normal mode uses, so --device and --all "
                                     "cannot tell it from the others: unplug all devices but the one to update, then run the "
                                     "command again.";

    std::atomic<int> stopSignalsReceived { 0 };
    std::atomic<int> firstStopSignal { 0 };

    extern "C" void countStopSignal (int number)
    {
        int none = 0;
        firstStopSignal.compare_exchange_strong (none, number);
        stopSignalsReceived.fetch_add (1);
    }

   #if JUCE_WINDOWS
    std::atomic<bool> consoleStopsCounted { false };

    /** The console's Ctrl-C, Ctrl-Break and its window being closed. */
    BOOL WINAPI countConsoleStop (DWORD event)
    {
        switch (event)
        {
            case CTRL_C_EVENT:      countStopSignal (SIGINT);   return TRUE;
            case CTRL_BREAK_EVENT:  countStopSignal (SIGBREAK); return TRUE;
            case CTRL_CLOSE_EVENT:
                // Windows ends the process when this returns, and after 5 s
                // at the latest: the time goes to the run's safe point.
                countStopSignal (SIGTERM);

                for (int waited = 0; waited < 4500 && consoleStopsCounted; waited += 50)
                    Sleep (50);

                return TRUE;
            default:
                return FALSE;
        }
    }

    /** The console's stop events counted instead of ending the process,
        while it lives. */
    class StopSignalCounter
    {
    public:
        StopSignalCounter()
        {
            stopSignalsReceived = 0;
            firstStopSignal = 0;
            consoleStopsCounted = true;
            SetConsoleCtrlHandler (countConsoleStop, TRUE);
        }

        ~StopSignalCounter()
        {
            SetConsoleCtrlHandler (countConsoleStop, FALSE);
            consoleStopsCounted = false;
        }
    };
   #else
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
   #endif

    /** What `check` exits with for a verdict. */
    int checkStatusOf (UserMessages::Verdict verdict)
    {
        return verdict == UserMessages::Verdict::upToDate            ? UpdateTool::exitSuccess
               : verdict == UserMessages::Verdict::downgradeAvailable ? UpdateTool::exitOnlyOlderAvailable
                                                                      : UpdateTool::exitUpdateAvailable;
    }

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
            case UserMessages::Problem::usbAccessDenied:      return "usb-access-denied";
            case UserMessages::Problem::midiPortInUse:        return "port-in-use";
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
       #if JUCE_WINDOWS
        // Windows' console has no TERM, and takes the carriage return and
        // the erase sequence (virtual terminal processing) since Windows 10.
        DWORD mode = 0;
        const auto console = (HANDLE) _get_osfhandle (_fileno (stream));

        return GetConsoleMode (console, &mode) != 0
               && SetConsoleMode (console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0
               && (term == nullptr || std::strcmp (term, "dumb") != 0);
       #else
        return isatty (fileno (stream)) != 0 && term != nullptr && *term != 0 && std::strcmp (term, "dumb") != 0;
       #endif
    }

    bool isTerminal (std::FILE* stream)
    {
       #if JUCE_WINDOWS
        // _isatty is true of any character device, NUL among them: only a
        // console has a console mode.
        DWORD mode = 0;
        return GetConsoleMode ((HANDLE) _get_osfhandle (_fileno (stream)), &mode) != 0;
       #else
        return isatty (fileno (stream)) != 0;
       #endif
    }

    /** The terminal itself, for a question when standard error goes
        elsewhere (null if there is none). */
    std::FILE* openTerminal()
    {
       #if JUCE_WINDOWS
        return std::fopen ("CONOUT$", "w");
       #else
        return std::fopen ("/dev/tty", "w");
       #endif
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
    // Windows has no such signal: the write fails.
   #if ! JUCE_WINDOWS
    std::signal (SIGPIPE, SIG_IGN);
   #endif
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

    if (commandLine.command == Command::devices)
        return listDevices();

    if (commandLine.all)
        return commandLine.command == Command::check ? checkAll() : upgradeAll();

    upgrader->restrictToDevice (commandLine.device);
    const auto info = upgrader->getConnectedDeviceInfo();
    const auto problem = findProblem (info);
    document->setProperty ("devices", devicesToJson (info));
    document->setProperty ("device", info.deviceID.isValid() ? toJson (info) : juce::var());

    if (problem.code == "no-device" && commandLine.device.isValid())
        return noDeviceAtPath();

    if (problem.code == "several-devices")
        return refuseSeveralDevices (info, problem);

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

juce::String UpdateTool::pathText (const UsbPortPath& path)
{
    return path.isValid() ? path.toString() : juce::String ("?");
}

juce::String UpdateTool::describe (const Upgrader::device_info& info)
{
    // A device the system does not place is listed as seen, not asked.
    if (info.communicationError)
        return (info.deviceID.isValid() ? info.deviceID.toStringPretty() : juce::String ("Unknown model")) + ", "
               + (info.inBootloaderMode ? "bootloader" : "normal") + " mode, "
               + (info.portPath.isValid() ? "not answering" : "not asked");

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
    device->setProperty ("queried", ! info.communicationError);
    device->setProperty ("portPath", info.portPath.isValid() ? juce::var (info.portPath.toString()) : juce::var());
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
        device->setProperty ("portPath", other.portPath.isValid() ? juce::var (other.portPath.toString()) : juce::var());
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
UpdateTool::Outcome UpdateTool::listDevices()
{
    const auto devices = upgrader->findAllDevices();
    juce::Array<juce::var> listed;

    for (const auto& info : devices)
    {
        listed.add (toJson (info));
        say (pathText (info.portPath) + ": " + describe (info) + "\n");
    }

    if (devices.size() > 1 && std::any_of (devices.begin(), devices.end(), [] (const auto& info) { return ! info.portPath.isValid(); }))
        say (juce::String ("?: ") + unplacedText + "\n");

    document->setProperty ("devices", listed);

    // One device (or none) is judged as every command judges it.
    if (devices.size() <= 1)
    {
        const auto info = devices.empty() ? upgrader->getConnectedDeviceInfo() : devices.front();
        document->setProperty ("device", info.deviceID.isValid() ? toJson (info) : juce::var());

        if (const auto problem = findProblem (info); problem.code.isNotEmpty())
            return problem;
    }

    return { exitSuccess, "devices-found", {} };
}

UpdateTool::Outcome UpdateTool::refuseSeveralDevices (const Upgrader::device_info& info, const Outcome& problem) const
{
    juce::StringArray found;

    if (info.deviceID.isValid())
        found.add (pathText (info.portPath) + " (" + info.deviceID.toStringPretty() + (info.inBootloaderMode ? ", bootloader mode)" : ")"));

    for (const auto& other : info.otherDevices)
        found.add (pathText (other.portPath) + " ("
                   + (other.deviceID.isValid() ? other.deviceID.toStringPretty() + (other.inBootloaderMode ? ", bootloader mode" : "")
                                               : juce::String ("bootloader mode"))
                   + ")");

    auto refusal = problem;
    const auto unplaced = ! info.portPath.isValid()
                          || std::any_of (info.otherDevices.begin(), info.otherDevices.end(),
                                          [] (const auto& other) { return ! other.portPath.isValid(); });

    // Without a socket, a device cannot be named with --device nor told
    // apart by --all: only unplugging the others tells which is which.
    if (unplaced)
        refusal.message.text << "\nDevices found at USB ports " << found.joinIntoString (", ") << ". " << unplacedText;
    else
        refusal.message.text << "\nDevices found at USB ports " << found.joinIntoString (", ")
                             << ": choose one with --device PATH, or take them all with --all.";

    return refusal;
}

UpdateTool::Outcome UpdateTool::noDeviceAtPath()
{
    // Where they are now: a device may have moved to another socket.
    juce::StringArray found;

    for (const auto& info : upgrader->findAllDevices())
        found.add (pathText (info.portPath) + " (" + describe (info) + ")");

    const auto text = "No device is connected at USB port " + line->device.toString() + "; "
                      + (found.isEmpty() ? juce::String ("no device was found at all.")
                                         : "devices were found at " + found.joinIntoString (", ") + ".");
    return { exitFailure, "no-device", { "No device connected", text } };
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
    const auto status = checkStatusOf (verdict);

    say (describe (info) + "\nPublished firmware: " + versions.joinIntoString (", ") + "\n\n");
    return { status, verdictCode (verdict),
             UserMessages::verdict (verdict, info.deviceID.toStringPretty(), info.firmwareVersion, latest) };
}

std::optional<UpdateTool::Outcome> UpdateTool::askConsent (const juce::String& question)
{
    if (line->yes)
        return std::nullopt;

    if (! isTerminal (stdin))
        return Outcome { exitNotConfirmed, "not-confirmed",
                         { {}, "Not confirmed: there is no terminal to ask on; add --yes to go ahead" } };

    // On the terminal itself: standard output may go to a file.
    auto* terminal = isTerminal (stderr) ? nullptr : openTerminal();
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

std::optional<UpdateTool::Outcome> UpdateTool::refuseWithoutBootloaderAccess (const Upgrader::device_info& info) const
{
    switch (upgrader->expectBootloaderAccess (info))
    {
        case UsbAccess::Expectation::refused:
            return Outcome { exitFailure, "usb-access-denied", UserMessages::usbAccessDenied() };

        case UsbAccess::Expectation::unknown:
        {
            if (line->yes)
                return std::nullopt;

            auto message = UserMessages::usbAccessUnknown (info.deviceID.toStringPretty());
            message.text << " Add --yes to go ahead all the same.";
            return Outcome { exitNotConfirmed, "usb-access-unknown", message };
        }

        case UsbAccess::Expectation::granted:
        default:
            return std::nullopt;
    }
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

    if (const auto refused = refuseWithoutBootloaderAccess (info))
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

    if (const auto refused = refuseWithoutBootloaderAccess (info))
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

    if (const auto refused = refuseWithoutBootloaderAccess (info))
        return *refused;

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

//==============================================================================
std::optional<UpdateTool::Outcome> UpdateTool::findAllDevices (std::vector<Upgrader::device_info>& devices)
{
    devices = upgrader->findAllDevices();
    juce::Array<juce::var> listed;

    for (const auto& info : devices)
        listed.add (toJson (info));

    document->setProperty ("devices", listed);

    if (! devices.empty())
        return std::nullopt;

    return findProblem (upgrader->getConnectedDeviceInfo());
}

std::optional<UpdateTool::Outcome> UpdateTool::prepareDevice (const Upgrader::device_info& info, FirmwareVersion& latest,
                                                            UserMessages::Verdict& verdict)
{
    if (! info.portPath.isValid())
        return Outcome { exitFailure, "communication-failed", { {}, unplacedText } };

    // The engine follows this device now: asked afresh (the listing asked the others after it).
    upgrader->restrictToDevice (info.portPath);
    const auto now = upgrader->getConnectedDeviceInfo();

    if (const auto problem = findProblem (now); problem.code.isNotEmpty())
        return problem;

    if (now.deviceID != info.deviceID || ! (now.firmwareVersion == info.firmwareVersion))
        return Outcome { exitFailure, "device-changed", { {}, "The device at USB port " + info.portPath.toString()
                                                                  + " changed while the devices were looked at: nothing was done to it" } };

    juce::StringArray versions;
    Outcome failure;

    if (! getCatalogue (versions, failure))
        return failure;

    latest = FirmwareVersion (versions[0]);
    verdict = UserMessages::judge (info.firmwareVersion, latest);
    return std::nullopt;
}

void UpdateTool::reportResults (const std::vector<DeviceResult>& results, bool withTarget)
{
    juce::Array<juce::var> listed;
    std::vector<juce::StringArray> rows { { "PATH", "MODEL", withTarget ? "BEFORE" : "FIRMWARE", withTarget ? "AFTER" : "LATEST", "RESULT" } };
    const auto versionText = [] (const FirmwareVersion& version, bool known)
    {
        return ! known ? juce::String ("?") : version.isValid() ? version.toString() : juce::String ("none");
    };

    for (const auto& result : results)
    {
        const auto& info = result.before;
        const auto entryHolder = toJson (info);
        auto* entry = entryHolder.getDynamicObject();
        entry->setProperty ("code", result.outcome.code);
        entry->setProperty ("exitStatus", result.outcome.exitStatus);
        entry->setProperty ("message", messageToJson (result.outcome.message));
        entry->setProperty ("target", result.target.isValid() ? juce::var (result.target.toString()) : juce::var());

        if (withTarget)
            entry->setProperty ("firmwareAfter", result.afterKnown && result.after.isValid() ? juce::var (result.after.toString()) : juce::var());

        listed.add (entryHolder);
        rows.push_back ({ pathText (info.portPath),
                          info.deviceID.isValid() ? info.deviceID.toStringPretty() : juce::String ("?"),
                          versionText (info.firmwareVersion, ! info.communicationError),
                          withTarget ? versionText (result.after, result.afterKnown) : versionText (result.target, result.target.isValid()),
                          result.outcome.code });
    }

    document->setProperty ("results", listed);

    std::vector<int> widths (rows.front().size(), 0);

    for (const auto& row : rows)
        for (size_t column = 0; column < widths.size(); ++column)
            widths[column] = juce::jmax (widths[column], row[(int) column].length());

    juce::String table ("\n");

    for (const auto& row : rows)
    {
        juce::String text;

        for (size_t column = 0; column < widths.size(); ++column)
            text << (column + 1 < widths.size() ? row[(int) column].paddedRight (' ', widths[column] + 2) : row[(int) column]);

        table << text.trimEnd() << "\n";
    }

    // What each device that did not get through was told, as a single run would say it.
    for (const auto& result : results)
        if (isFailure (result.outcome.exitStatus) && result.outcome.message.text.isNotEmpty())
            table << "\n" << pathText (result.before.portPath) << ": "
                  << (result.outcome.message.title.isNotEmpty() ? result.outcome.message.title + ": " : juce::String())
                  << result.outcome.message.text.replace ("\n\n", " ").replace ("\n", " ") << "\n";

    say (table);
}

UpdateTool::Outcome UpdateTool::checkAll()
{
    std::vector<Upgrader::device_info> devices;

    if (const auto none = findAllDevices (devices))
        return *none;

    std::vector<DeviceResult> results;
    int worst = exitSuccess;

    for (const auto& info : devices)
    {
        DeviceResult result { info, {}, {}, false, {}, false };
        auto verdict = UserMessages::Verdict::upToDate;

        if (const auto refused = prepareDevice (info, result.target, verdict))
            result.outcome = *refused;
        else
            result.outcome = { checkStatusOf (verdict), verdictCode (verdict),
                               UserMessages::verdict (verdict, info.deviceID.toStringPretty(), info.firmwareVersion, result.target) };

        // A failure outweighs an update, which outweighs an older version only.
        const auto rank = [] (int status)
        {
            return status == exitFailure ? 3 : status == exitUpdateAvailable ? 2 : status == exitOnlyOlderAvailable ? 1 : 0;
        };

        if (rank (result.outcome.exitStatus) > rank (worst))
            worst = result.outcome.exitStatus;

        results.push_back (result);
    }

    upgrader->restrictToDevice ({});
    reportResults (results, false);
    const auto count = juce::String ((int) devices.size()) + " device" + (devices.size() == 1 ? "" : "s");

    switch (worst)
    {
        case exitSuccess:             return { worst, "up-to-date", { {}, "All " + count + " have the latest firmware." } };
        case exitUpdateAvailable:     return { worst, "update-available", { {}, "An update is available: see the table above." } };
        case exitOnlyOlderAvailable:  return { worst, "downgrade-available", { {}, "Only older firmware than a device's own is published: see the table above." } };
        default:                      return { exitFailure, "devices-failed", { {}, "Not every one of the " + count + " could be checked: see above." } };
    }
}

UpdateTool::Outcome UpdateTool::upgradeAll()
{
    std::vector<Upgrader::device_info> devices;

    if (const auto none = findAllDevices (devices))
        return *none;

    // The plan first, from what every device holds and what is published
    // for it; the question covers all of it.
    std::vector<DeviceResult> results;
    juce::String plan;

    for (const auto& info : devices)
    {
        DeviceResult result { info, {}, info.firmwareVersion, ! info.communicationError, {}, false };
        auto verdict = UserMessages::Verdict::upToDate;

        if (const auto refused = prepareDevice (info, result.target, verdict))
        {
            result.outcome = *refused;
        }
        else
        {
            if (verdict == UserMessages::Verdict::upToDate)
                result.outcome = { exitSuccess, "up-to-date", UserMessages::verdict (verdict, info.deviceID.toStringPretty(), info.firmwareVersion, result.target) };
            else if (const auto refusedDowngrade = refuseUnallowedDowngrade (info, result.target))
                result.outcome = *refusedDowngrade;
            else if (const auto refusedAccess = refuseWithoutBootloaderAccess (info))
                result.outcome = *refusedAccess;
            else
                result.planned = true;
        }

        plan << pathText (info.portPath) << ": " << describe (info) << ": "
             << (result.planned ? "install FW " + result.target.toString() : result.outcome.code) << "\n";
        results.push_back (result);
    }

    upgrader->restrictToDevice ({});
    const auto planned = (int) std::count_if (results.begin(), results.end(), [] (const auto& r) { return r.planned; });
    say (plan);

    if (planned > 0)
    {
        if (const auto refused = askConsent ("Install the firmware shown on " + juce::String (planned) + " device"
                                             + (planned == 1 ? "" : "s") + ", one after another?"))
        {
            reportResults (results, true);
            return *refused;
        }
    }

    // One count of stop signals for the whole sequence: a stop ends the
    // device being updated at its next safe point and touches no other.
    const StopSignalCounter stopSignals;
    const juce::ScopedValueSetter<bool> counted (stopSignalsCounted, true);
    int firstStop = 0;

    for (auto& result : results)
    {
        if (! result.planned)
            continue;

        if (stopSignalsReceived.load() > 0)
        {
            result.outcome = { exitStoppedBySignal + firstStopSignal.load(), "not-started", { {}, "Not started: the run was stopped before" } };
            continue;
        }

        const auto& info = result.before;
        const auto deviceName = info.deviceID.toStringPretty();
        upgrader->restrictToDevice (info.portPath);
        progress.setLinePrefix (info.portPath.toString() + ": ");

        // Asked again right before it is written to: the device may have
        // gone, moved or changed since the plan.
        const auto now = upgrader->getConnectedDeviceInfo();

        if (! now.deviceID.isValid() || now.deviceID != info.deviceID || ! (now.firmwareVersion == info.firmwareVersion))
        {
            result.outcome = { exitFailure, "device-changed",
                               { {}, "The device at USB port " + info.portPath.toString() + " is not the one listed any more: nothing was written to it" } };
        }
        else
        {
            juce::StringArray versions;
            const auto run = upgrader->getFWListOfConnectedDevice (versions, line->beta, line->alpha)
                                 ? waitForRun ([this, &result] { upgrader->launchUpgrade (result.target.toString()); })
                                 : RunOutcome { false, upgrader->getLastErrorMsg(), 0 };

            result.outcome = runEnded (run, UserMessages::upgradeFinished (run.success, deviceName, result.target, run.error),
                                       "updated", "update-failed");

            if (run.stopSignal != 0 && firstStop == 0)
                firstStop = run.stopSignal;
        }

        progress.setLinePrefix ({});

        // What the device holds now: a failed run leaves it recoverable, in
        // its bootloader or back on its firmware.
        if (result.outcome.code == "updated")
        {
            result.after = result.target;
            result.afterKnown = true;
        }
        else
        {
            // A failed run may have just sent the device back to its firmware:
            // it is given the time of a restart to come back.
            auto after = upgrader->getConnectedDeviceInfo();

            for (int wait = 0; ! after.deviceID.isValid() && wait < FirmwareUpgrader::restartPolls; ++wait)
            {
                juce::MessageManager::getInstance()->runDispatchLoopUntil (FirmwareUpgrader::restartPollIntervalMs);
                after = upgrader->getConnectedDeviceInfo();
            }

            result.after = after.firmwareVersion;
            result.afterKnown = after.deviceID.isValid();
        }
    }

    upgrader->restrictToDevice ({});
    reportResults (results, true);

    const auto failed = std::count_if (results.begin(), results.end(), [] (const auto& r) { return r.outcome.exitStatus == exitFailure; });
    const auto heldBack = std::count_if (results.begin(), results.end(), [] (const auto& r) { return r.outcome.exitStatus == exitNotConfirmed; });
    const auto count = juce::String ((int) results.size()) + " device" + (results.size() == 1 ? "" : "s");

    if (firstStop == 0 && stopSignalsReceived.load() > 0)
        firstStop = firstStopSignal.load();

    if (firstStop != 0)
        return { exitStoppedBySignal + firstStop, "stopped",
                 { {}, "The updates were stopped on request: see the table above. A device left in bootloader mode is finished first by the next 'upgrade --all'." } };

    if (failed > 0)
        return { exitFailure, "devices-failed",
                 { {}, juce::String ((int) failed) + " of the " + count + " could not be updated: see the table above. "
                       "A device left in bootloader mode is finished first by the next 'upgrade --all'." } };

    if (heldBack > 0)
        return { exitNotConfirmed, "downgrade-not-allowed",
                 { {}, "Only older firmware is published for " + juce::String ((int) heldBack) + " of the " + count
                           + ": add --allow-downgrade to install it" } };

    return { exitSuccess, "updated", { {}, "All " + count + " have the latest firmware." } };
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
    std::optional<StopSignalCounter> stopSignals;

    if (! stopSignalsCounted)
        stopSignals.emplace();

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
    result.stopSignal = signalsSeen > 0 ? firstStopSignal.load() : 0;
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
