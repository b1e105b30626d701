#include "LogCapture.h"

#include <halvorin_core/halvorin_core.h>

namespace HalvorinTest
{

juce::StringArray readModuleLogLines()
{
    juce::StringArray lines;
    const auto text = Halvorin::HvnFileLogger::getInstance()->getLogFile().loadFileAsString();
    lines.addTokens (text, "\n", "");

    for (auto& line : lines)
        line = line.trimCharactersAtEnd ("\r");

    if (lines.size() > 0 && lines[lines.size() - 1].isEmpty())
        lines.remove (lines.size() - 1);

    return lines;
}

LogCapture::LogCapture() : firstLine (readModuleLogLines().size()) {}

juce::StringArray LogCapture::lines() const
{
    auto all = readModuleLogLines();
    all.removeRange (0, firstLine);
    return all;
}

juce::StringArray LogCapture::messages() const
{
    juce::StringArray result;

    // "14 Dec 13:10:05:042 " is 20 characters, the tag at least 26 more.
    for (const auto& line : lines())
    {
        if (line.length() < 46 || line[20] != '[')
            continue;

        const auto tagEnd = line.indexOf (20, "] ") + 2;
        result.add (line.substring (juce::jmax (46, tagEnd)));
    }

    return result;
}

} // namespace HalvorinTest
