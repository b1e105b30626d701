#pragma once

#include <juce_core/juce_core.h>

namespace HalvorinTest
{

/** A scratch folder below the test's home, deleted afterwards. */
class ScratchFolder
{
public:
    ScratchFolder();
    ~ScratchFolder();
    juce::File getFile (const juce::String& name) const { return folder.getChildFile (name); }
    const juce::File folder;
};

} // namespace HalvorinTest
