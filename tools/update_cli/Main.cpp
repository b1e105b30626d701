// halvorin-update: the firmware updater on the command line, on the same
// engine, texts and log as the window.

#include "Console.h"
#include "UpdateTool.h"

int main (int argc, char* argv[])
{
    Halvorin::Console::takeClosedStandardStreams();
    Halvorin::UpdateTool::keepFrameworkOutputOffStandardError();
    const auto commandLine = Halvorin::UpdateCommandLine::parse (Halvorin::CommandLineArguments::read (argc, argv));

    int status = Halvorin::ToolOutcome::exitFailure;
    {
        // The engine reports the end of a run on the message thread: this one.
        const juce::ScopedJuceInitialiser_GUI juce;
        Halvorin::UpdateTool tool (nullptr, Halvorin::Upgrader::getDefaultServerRootAddress());
        status = tool.run (commandLine);
    }

    return Halvorin::StopSignals::endProcess (status);
}
