#pragma once

namespace Halvorin
{

/** Every click uploaded, kept as the samples the device holds (the 4,096 of
    AudioClickProcessor, as a 16-bit WAV) under the device and its slot, in
    the user's data folder ("clicks/MODEL_SOCKET_slotN.wav"): a device cannot
    give a click back, and a firmware update or a second device may need it
    again. A folder that is a link or not the user's own is not used. */
class KeptClicks
{
public:
    using Kept = KeptClick;

    /** The clicks in this folder (by default the user's). */
    explicit KeptClicks (juce::File folder = getDefaultFolder());
    static juce::File getDefaultFolder();
    const juce::File& getFolder() const   { return folder; }

    /** Keeps the click's samples for this device and slot, replacing the one
        kept before. False, with the reason in getProblem(), when it could not. */
    bool keep (DeviceID model, const UsbPortPath& socket, int slot, const juce::int16* samples);

    /** Why the last keep() failed; empty after one that succeeded. */
    const juce::String& getProblem() const   { return problem; }

    /** Every click kept, by model, socket and slot. */
    std::vector<Kept> list() const;

    /** The click kept for this device's slot: its own, or else the one most
        recently kept from that slot of another device of the model. */
    std::optional<Kept> find (DeviceID model, const UsbPortPath& socket, int slot) const;

    /** The kept click's samples, read back exactly; false for a file that
        is not a kept click (damaged, another length or format). */
    static bool read (const juce::File& file, std::vector<juce::int16>& samples);

private:
    juce::File fileFor (DeviceID model, const UsbPortPath& socket, int slot) const;

    juce::File folder;
    juce::String problem;
};

} // namespace Halvorin
