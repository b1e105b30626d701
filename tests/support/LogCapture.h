#pragma once

#include <juce_core/juce_core.h>

namespace HalvorinTest
{

/** The lines of the module log file, without their CR LF endings. */
juce::StringArray readModuleLogLines();

/** The module log's lines written after this object was made. */
class LogCapture
{
public:
    LogCapture();
    juce::StringArray lines() const;
    /** The messages alone: each line with its time stamp and tag removed, and
        the device a run's entries name (lines() keep it). */
    juce::StringArray messages() const;
    bool contains (const juce::String& message) const { return messages().contains (message); }

private:
    int firstLine;
};

} // namespace HalvorinTest
