#pragma once

namespace Halvorin
{

/** A click kept on this computer as it was uploaded, by device and slot. */
struct KeptClick
{
    DeviceID model;
    UsbPortPath socket;   // invalid: the device's socket was not known
    int slot = 0;
    juce::File file;
    juce::Time kept;
};

} // namespace Halvorin
