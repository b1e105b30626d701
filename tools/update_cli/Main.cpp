// halvorin-update: the firmware updater on the command line, on the same
// engine, texts and log as the window.

#include "UpdateTool.h"

int main (int argc, char* argv[])
{
    const auto arguments = Halvorin::OutsideText::arguments (argc, argv);

    Halvorin::UpdateTool::keepFrameworkOutputOffStandardError();
    auto commandLine = Halvorin::UpdateCommandLine::parse (arguments.value_or (juce::StringArray()));

    if (! arguments.has_value())
        commandLine = Halvorin::UpdateCommandLine::refuse ("the arguments must be UTF-8 text");

    // The engine reports the end of a run on the message thread: this one.
    const juce::ScopedJuceInitialiser_GUI juce;
    Halvorin::UpdateTool tool (nullptr, Halvorin::FirmwareDownloader::getDefaultServerRootAddress());
    return tool.run (commandLine);
}
