// halvorin-update: the firmware updater on the command line, on the same
// engine, texts and log as the window.

#include "UpdateTool.h"

int main (int argc, char* argv[])
{
    juce::StringArray arguments;

    for (int i = 1; i < argc; ++i)
        arguments.add (juce::String::fromUTF8 (argv[i]));

    Halvorin::UpdateTool::keepFrameworkOutputOffStandardError();
    const auto commandLine = Halvorin::UpdateCommandLine::parse (arguments);

    // The engine reports the end of a run on the message thread: this one.
    const juce::ScopedJuceInitialiser_GUI juce;
    Halvorin::UpdateTool tool (nullptr, Halvorin::FirmwareDownloader::getDefaultServerRootAddress());
    return tool.run (commandLine);
}
