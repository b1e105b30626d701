/*
 * Converts the convenience constructors' arguments to bytes and passes them to the RawBytes
 * constructor, which starts the process; commandLine() puts the tool and its state file in front.
 */
#include "ToolProcess.h"

namespace HalvorinTest
{

ToolProcess::ToolProcess (const ScratchFolder& folder, const juce::StringArray& arguments)
    : ToolProcess (folder, RawBytes {}, toBytes (arguments))
{
}

ToolProcess::ToolProcess (const ScratchFolder& folder, ErrorsToPipe, const juce::StringArray& arguments)
    : ToolProcess (folder, RawBytes {}, toBytes (arguments), true)
{
}

std::vector<std::string> ToolProcess::toBytes (const juce::StringArray& arguments)
{
    std::vector<std::string> bytes;

    for (const auto& argument : arguments)
        bytes.push_back (argument.toStdString());

    return bytes;
}

std::vector<std::string> ToolProcess::commandLine (const ScratchFolder& folder, const std::vector<std::string>& arguments)
{
    // The state option precedes the caller's arguments: { "x" } becomes tool, --sim-state, the
    // path of devices.json, x.
    std::vector<std::string> argv { juce::File (HALVORIN_UPDATE_DEMO_PATH).getFullPathName().toStdString(), "--sim-state",
                                    folder.getFile ("devices.json").getFullPathName().toStdString() };
    argv.insert (argv.end(), arguments.begin(), arguments.end());
    return argv;
}

} // namespace HalvorinTest
