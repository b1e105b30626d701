#pragma once

#include "ScratchFolder.h"

#include <functional>

namespace HalvorinTest
{

/** The files the tool's tests hand it: firmware images and click sounds. */
class ToolFixtures
{
public:
    /** A valid image of two pages for this model and version, written into
        the folder under `name`; `damage` may change its bytes first. */
    static juce::File writeImage (const ScratchFolder& folder, const juce::String& name, int hardwareId, const juce::String& version,
                                  const std::function<void (juce::MemoryBlock&)>& damage = {});

    /** The bytes writeImage() writes. */
    static juce::MemoryBlock makeImage (int hardwareId, const juce::String& version);

    /** A short decaying tone at 48 kHz: a click sound. */
    static bool writeClickSound (const juce::File& file);
};

} // namespace HalvorinTest
