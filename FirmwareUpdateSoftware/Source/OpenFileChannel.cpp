/*
 * Turns a launch's arguments into absolute paths before the channel is claimed, so that a
 * listening process with another working directory still finds the same files.
 */
#include "OpenFileChannel.h"

#include <halvorin_core/halvorin_core.h>

juce::StringArray OpenFileChannel::toPaths (const juce::StringArray& arguments, const juce::File& workingDirectory)
{
    juce::StringArray paths;
    bool optionsEnded = false;

    // In /tmp, "-v a.bin -- -b.bin" gives /tmp/a.bin and /tmp/-b.bin; a lone "-" counts as a file
    // name, and so does a second "--".
    for (const auto& argument : arguments)
    {
        if (! optionsEnded && argument == "--")
            optionsEnded = true;
        else if (! optionsEnded && argument.startsWithChar ('-') && argument != "-")
            continue;
        else if (argument.startsWithIgnoreCase ("file://"))
            paths.add (juce::URL (argument).getLocalFile().getFullPathName());
        else if (argument.isNotEmpty())
            paths.add (workingDirectory.getChildFile (argument).getFullPathName());
    }

    return paths;
}

OpenFileChannel::Claim OpenFileChannel::claimForCommandLine (int argc, const char* const* argv, juce::StringArray& paths)
{
    paths = toPaths (Halvorin::CommandLineArguments::read (argc, argv), juce::File::getCurrentWorkingDirectory());
    return claim (paths);
}
