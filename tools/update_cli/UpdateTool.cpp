#include "UpdateTool.h"

#include <array>
#include <csignal>
#include <unistd.h>

namespace Halvorin
{

namespace
{
    std::atomic<int> stopSignalsReceived { 0 };

    extern "C" void countStopSignal (int)
    {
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

    juce::String verdictName (UserMessages::Verdict verdict)
    {
        switch (verdict)
        {
            case UserMessages::Verdict::upToDate:            return "up-to-date";
            case UserMessages::Verdict::downgradeAvailable:  return "downgrade-available";
            case UserMessages::Verdict::noValidFirmware:     return "no-valid-firmware";
            case UserMessages::Verdict::upgradeAvailable:
            default:                                         return "upgrade-available";
        }
    }

    juce::var messageToJson (const UserMessages::Message& message)
    {
        if (message.title.isEmpty())
            return {};

        auto* object = new juce::DynamicObject();
        object->setProperty ("title", message.title);
        object->setProperty ("text", message.text);
        return object;
    }
}

UpdateTool::UpdateTool (MIDISysExComm* link, juce::String defaultServerRootAddress)
    : midiLink (link), defaultServerRoot (std::move (defaultServerRootAddress)),
      progress (stderr, isatty (fileno (stderr)) != 0)
{
    // A reader that went away (`| head`, a closed pipe) must not end a run
    // half-way: a failed write of progress or text is only a lost line.
    // (libcurl, told not to touch signals, leaves this to the program too.)
    std::signal (SIGPIPE, SIG_IGN);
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
    const auto status = carryOut (commandLine);

    // Log entries written from other threads wait for the message loop, as
    // in the window; they reach the file before the tool ends.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    return status;
}

int UpdateTool::carryOut (const UpdateCommandLine& commandLine)
{
    line = &commandLine;

    if (commandLine.command == UpdateCommandLine::Command::help)
    {
        std::fputs (UpdateCommandLine::getUsage(), stdout);
        return exitSuccess;
    }

    if (commandLine.error.isNotEmpty() || commandLine.command == UpdateCommandLine::Command::none)
    {
        std::fprintf (stderr, "halvorin-update: %s\nRun 'halvorin-update --help' for the commands and options.\n",
                      commandLine.error.toRawUTF8());
        return exitUsage;
    }

    const bool takesFile = commandLine.command == UpdateCommandLine::Command::install
                           || commandLine.command == UpdateCommandLine::Command::click;

    if (takesFile && ! (commandLine.file.existsAsFile() && commandLine.file.hasReadAccess()))
        return fail ("The file '" + commandLine.file.getFullPathName() + "' does not exist or cannot be read");

    const auto server = commandLine.serverRootAddress.isNotEmpty() ? commandLine.serverRootAddress : defaultServerRoot;
    upgrader = std::make_unique<Upgrader> ([this] (bool success, const juce::String& error) { outcome = RunOutcome { success, error }; },
                                           [this] (bool success, const juce::String& error) { outcome = RunOutcome { success, error }; },
                                           std::exchange (midiLink, nullptr), server, &progress);

    // The audio is converted before the device is asked anything.
    if (commandLine.command == UpdateCommandLine::Command::click
        && ! upgrader->prepareUploadOfCustomClick (commandLine.file, commandLine.fadeIn, commandLine.fadeOut,
                                                   commandLine.normalise, commandLine.resample))
        return fail (upgrader->getLastErrorMsg());

    const auto info = upgrader->getConnectedDeviceInfo();
    const auto problem = findProblem (info);

    if (commandLine.command == UpdateCommandLine::Command::devices)
        return listDevices (info, problem);

    if (problem.title.isNotEmpty())
    {
        if (commandLine.json)
        {
            auto* object = new juce::DynamicObject();
            object->setProperty ("device", info.deviceID.isValid() ? toJson (info) : juce::var());
            object->setProperty ("problem", messageToJson (problem));
            printJson (object);
        }

        return report (problem, exitFailure);
    }

    switch (commandLine.command)
    {
        case UpdateCommandLine::Command::check:    return check (info);
        case UpdateCommandLine::Command::upgrade:  return upgrade (info);
        case UpdateCommandLine::Command::install:  return install (info);
        case UpdateCommandLine::Command::click:    return uploadClick (info);
        case UpdateCommandLine::Command::devices:
        case UpdateCommandLine::Command::help:
        case UpdateCommandLine::Command::none:
        default:                                   return exitUsage;
    }
}

//==============================================================================
UserMessages::Message UpdateTool::findProblem (const Upgrader::device_info& info) const
{
    if (! info.deviceID.isValid())
        return info.communicationError ? UserMessages::communicationFailed (upgrader->getLastErrorMsg()) : UserMessages::noDevice();

    if (info.multipleDevicesConnected)
        return UserMessages::multipleDevices();

    if (info.oldCadentorConnected)
        return UserMessages::oldBootloader();

    return {};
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
    return device;
}

void UpdateTool::printJson (const juce::var& value)
{
    std::fprintf (stdout, "%s\n", juce::JSON::toString (value, true).toRawUTF8());
    std::fflush (stdout);
}

int UpdateTool::report (const UserMessages::Message& message, int exitStatus)
{
    auto* stream = exitStatus == exitFailure ? stderr : stdout;
    std::fprintf (stream, "%s\n%s\n", message.title.toRawUTF8(), message.text.toRawUTF8());
    std::fflush (stream);
    return exitStatus;
}

int UpdateTool::fail (const juce::String& text, int exitStatus)
{
    std::fprintf (stderr, "%s\n", text.toRawUTF8());
    std::fflush (stderr);
    return exitStatus;
}

//==============================================================================
int UpdateTool::listDevices (const Upgrader::device_info& info, const UserMessages::Message& problem)
{
    if (line->json)
    {
        juce::Array<juce::var> devices;

        if (info.deviceID.isValid())
            devices.add (toJson (info));

        auto* object = new juce::DynamicObject();
        object->setProperty ("devices", devices);
        object->setProperty ("multipleDevicesConnected", info.multipleDevicesConnected);
        object->setProperty ("problem", messageToJson (problem));
        printJson (object);
    }
    else if (info.deviceID.isValid())
    {
        std::fprintf (stdout, "%s\n", describe (info).toRawUTF8());
        std::fflush (stdout);
    }

    return problem.title.isEmpty() ? exitSuccess : report (problem, exitFailure);
}

bool UpdateTool::getCatalogue (juce::StringArray& versions)
{
    if (upgrader->getFWListOfConnectedDevice (versions, line->beta, line->alpha) && ! versions.isEmpty())
        return true;

    report (UserMessages::listDownloadFailed (upgrader->getLastErrorMsg()), exitFailure);
    return false;
}

int UpdateTool::check (const Upgrader::device_info& info)
{
    juce::StringArray versions;

    if (! getCatalogue (versions))
        return exitFailure;

    const FirmwareVersion latest (versions[0]);
    const auto verdict = UserMessages::judge (info.firmwareVersion, latest);
    const auto message = UserMessages::verdict (verdict, info.deviceID.toStringPretty(), info.firmwareVersion, latest);
    const auto status = verdict == UserMessages::Verdict::upToDate ? exitSuccess : exitUpdateAvailable;

    if (line->json)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("device", toJson (info));
        object->setProperty ("published", versions);
        object->setProperty ("latest", latest.toString());
        object->setProperty ("verdict", verdictName (verdict));
        object->setProperty ("message", messageToJson (message));
        printJson (object);
        return status;
    }

    std::fprintf (stdout, "%s\nPublished firmware: %s\n\n", describe (info).toRawUTF8(), versions.joinIntoString (", ").toRawUTF8());
    return report (message, status);
}

std::optional<int> UpdateTool::askConsent (const juce::String& question)
{
    if (line->yes)
        return std::nullopt;

    if (isatty (fileno (stdin)) == 0)
        return fail ("Not asking for confirmation without a terminal: add --yes to go ahead", exitUsage);

    std::fprintf (stdout, "%s [y/N] ", question.toRawUTF8());
    std::fflush (stdout);
    char answer[32] = {};

    if (std::fgets (answer, sizeof (answer), stdin) != nullptr)
    {
        const auto text = juce::String (answer).trim().toLowerCase();

        if (text == "y" || text == "yes")
            return std::nullopt;
    }

    return fail ("Nothing was changed", exitFailure);
}

int UpdateTool::upgrade (const Upgrader::device_info& info)
{
    juce::StringArray versions;

    if (! getCatalogue (versions))
        return exitFailure;

    const auto deviceName = info.deviceID.toStringPretty();
    const FirmwareVersion latest (versions[0]);
    juce::String question;

    if (line->version.isEmpty())
    {
        const auto verdict = UserMessages::judge (info.firmwareVersion, latest);
        const auto message = UserMessages::verdict (verdict, deviceName, info.firmwareVersion, latest);

        if (verdict == UserMessages::Verdict::upToDate)
            return report (message, exitSuccess);

        report (message, exitSuccess);
        question = "Install FW " + latest.toString() + "?";
    }
    else if (! versions.contains (line->version))
    {
        return fail ("FW " + line->version + " is not published for your " + deviceName + " (published: "
                     + versions.joinIntoString (", ") + ")");
    }
    else
    {
        question = "Install FW " + line->version + " on your " + describe (info) + "?";
    }

    if (const auto refused = askConsent (question))
        return *refused;

    const FirmwareVersion target (line->version.isEmpty() ? latest.toString() : line->version);
    const auto result = waitForRun ([this, &target] { upgrader->launchUpgrade (target.toString()); });
    return report (UserMessages::upgradeFinished (result.success, deviceName, target, result.error),
                   result.success ? exitSuccess : exitFailure);
}

int UpdateTool::install (const Upgrader::device_info& info)
{
    FirmwareVersion versionInFile;

    if (! upgrader->prepareInstallOfFirmwareFile (line->file, line->sha256, versionInFile))
        return fail (upgrader->getLastErrorMsg());

    if (const auto refused = askConsent ("Install FW " + versionInFile.toString() + " from '" + line->file.getFullPathName()
                                         + "' on your " + describe (info) + "?"))
        return *refused;

    const auto result = waitForRun ([this] { upgrader->launchInstallOfFirmwareFile(); });
    return report (UserMessages::upgradeFinished (result.success, info.deviceID.toStringPretty(), versionInFile, result.error),
                   result.success ? exitSuccess : exitFailure);
}

int UpdateTool::uploadClick (const Upgrader::device_info& info)
{
    const auto result = waitForRun ([this] { upgrader->uploadCustomClick (CustomAudioClick ((CustomAudioClick::click_id) line->slot)); });
    return report (UserMessages::clickUploadFinished (result.success, info.deviceID.toStringPretty(), result.error),
                   result.success ? exitSuccess : exitFailure);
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

    return *outcome;
}

} // namespace Halvorin
