#pragma once

namespace Halvorin
{

/** What is known of a firmware image kept on this computer (one that passed
    every check), by its SHA-256. */
struct KeptImage
{
    juce::String sha256;
    DeviceID model;
    FirmwareVersion version;
    juce::String source;      // where it came from: the image's address, or the file's path
    juce::String catalogue;   // the catalogue that listed it (empty for a file)
    juce::Time stored;
};

} // namespace Halvorin
