/*
 * Reads the module's log file afresh on each call and cuts off the lines that were there when the
 * capture was made. The mark is a line count, so it holds only while the file grows at its end.
 */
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

    // A final newline yields an empty last token. Counted as a line, it would make a capture skip
    // the first new entry.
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

        // A tag closing at index 50 puts the message at 52; with no "] " found the sum is 1, and
        // 46 is used.
        const auto tagEnd = line.indexOf (20, "] ") + 2;
        auto message = line.substring (juce::jmax (46, tagEnd));

        // The device a run's entries name ("1-2.3: "), as lines() keep it.
        if (const auto device = message.upToFirstOccurrenceOf (": ", false, false);
            message.contains (": ") && device.containsChar ('-') && device.containsOnly ("0123456789-.")
            && Halvorin::UsbPortPath::fromText (device).isValid())
            message = message.fromFirstOccurrenceOf (": ", false, false);

        result.add (message);
    }

    return result;
}

} // namespace HalvorinTest
