#include "UpdateTool.h"

#include "AllDevicesRun.h"
#include "Console.h"
#include "DeviceCommands.h"
#include "Doctor.h"
#include "KeptCommands.h"

#include <csignal>

namespace Halvorin
{

using Code = ToolOutcome::Code;
using Command = UpdateCommandLine::Command;

UpdateTool::UpdateTool (MIDISysExComm* link, juce::String defaultServerRootAddress, juce::String programName, juce::String addition)
    : midiLink (link), defaultServerRoot (std::move (defaultServerRootAddress)), helpAddition (std::move (addition)), report (std::move (programName)),
      progress (stderr, Console::canRewriteLines (stderr) ? TerminalProgress::Style::rewrittenLine : TerminalProgress::Style::plainLines)
{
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
    // The log is opened (and its folder made) only where it was used: never
    // for --help, --version or a refused command line.
    if (echoing)
        HvnFileLogger::getInstance()->setEcho ({});

    session.reset();
    delete midiLink;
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
    report.begin (commandLine);
    const auto status = report.finish (carryOut (commandLine));

    // Log entries written from other threads wait for the message loop, as
    // in the window; they reach the file before the tool ends.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    return status;
}

int UpdateTool::reportSetUpFailure (const UpdateCommandLine& commandLine, Code code, const juce::String& text)
{
    report.begin (commandLine);
    return report.finish ({ code, { {}, text } });
}

ToolOutcome UpdateTool::carryOut (const UpdateCommandLine& commandLine)
{
    if (commandLine.command == Command::help)
    {
        const auto usage = commandLine.helpTopic != Command::none
                               ? UpdateCommandLine::getCommandUsage (report.getProgramName(), commandLine.helpTopic)
                               : UpdateCommandLine::getUsage (report.getProgramName());

        if (commandLine.json)
            report.set ("usage", usage + helpAddition);
        else
            report.writeOut (usage + helpAddition);

        return { Code::help };
    }

    if (commandLine.command == Command::version)
        return { Code::version, { {}, report.getProgramName() + " " + HALVORIN_VERSION } };

    if (commandLine.error.isNotEmpty() || commandLine.command == Command::none)
        return { Code::usageError, { {}, commandLine.error } };

    if (commandLine.jsonProgress)
        progress.setStyle (TerminalProgress::Style::jsonEvents);
    else if (commandLine.quiet)
        progress.setStyle (TerminalProgress::Style::silent);

    echoing = commandLine.verbose;

    if (echoing)
        HvnFileLogger::getInstance()->setEcho ([this] (const juce::String& entry) { progress.note (entry.trim(), "log"); });

    if (commandLine.fileFromStandardInput)
    {
        // Read as any file is: at most one image's size, so /dev/zero is refused, not read for ever.
        CommandLineArguments::nameOpenedFile (commandLine.file, "(standard input)");

        if (Console::isTerminal (stdin))
            return { Code::fileUnreadable, { {}, "The image is to come on standard input, which is a terminal: pipe it in ("
                                                     + report.getProgramName() + " install - < FILE.fw)" } };
    }

    if (commandLine.readsFile() && commandLine.file.isDirectory())
        return { Code::fileUnreadable, { {}, "'" + OutsideText::shown (CommandLineArguments::nameAsGiven (commandLine.file)) + "' is a folder, not a file" } };

    if (commandLine.readsFile() && ! (commandLine.file.existsAsFile() && commandLine.file.hasReadAccess()))
        return { Code::fileUnreadable, { {}, "The file '" + OutsideText::shown (CommandLineArguments::nameAsGiven (commandLine.file)) + "' does not exist or cannot be read" } };

    // The engine only now: it opens the MIDI service and the USB library.
    const auto server = commandLine.serverRootAddress.isNotEmpty() ? commandLine.serverRootAddress : defaultServerRoot;
    session = std::make_unique<ToolSession> (commandLine, report, progress, std::exchange (midiLink, nullptr), server);

    if (midiLinkMaker)
        session->makeMidiLink = midiLinkMaker;

    return carryOutOnDevices (*session);
}

ToolOutcome UpdateTool::carryOutOnDevices (ToolSession& toolSession)
{
    const auto& commandLine = toolSession.commandLine;

    switch (UpdateCommandLine::getDeviceNeed (commandLine.command))
    {
        case UpdateCommandLine::DeviceNeed::system:
        {
            const auto server = commandLine.serverRootAddress.isNotEmpty() ? commandLine.serverRootAddress : defaultServerRoot;
            return Doctor (toolSession.upgrader, server).examineInto (report);
        }

        case UpdateCommandLine::DeviceNeed::kept:
            return commandLine.command == Command::history ? KeptCommands (toolSession).history() : KeptCommands (toolSession).listClicks();

        case UpdateCommandLine::DeviceNeed::every:
            return DeviceCommands (toolSession).listDevices();

        case UpdateCommandLine::DeviceNeed::oneOrAll:
            if (commandLine.all)
                return commandLine.command == Command::check ? AllDevicesRun (toolSession).checkAll()
                                                             : AllDevicesRun (toolSession).upgradeAll();

            return DeviceCommands (toolSession).carryOut();

        case UpdateCommandLine::DeviceNeed::one:
            if (commandLine.devices.size() > 1)
                return AllDevicesRun (toolSession).putOnEachNamed();

            return DeviceCommands (toolSession).carryOut();

        case UpdateCommandLine::DeviceNeed::none:
        default:
            return { Code::usageError };
    }
}

} // namespace Halvorin
