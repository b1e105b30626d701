#pragma once

namespace Halvorin
{

/** The firmware images that passed every check (downloaded, or installed
    from a file), kept in the user's cache folder under their SHA-256
    ("images/DIGEST.fw" and its facts in "images/DIGEST.json"), so that a
    device can be recovered without the network. An image is checked against
    its digest and its facts again whenever it is listed or taken: a damaged,
    truncated or mislabelled one is removed and never offered. Only the pairs
    it names this way are ever removed; a folder that is a link or not the
    user's own is not used. Programs of the user's store one at a time. */
class ImageCache
{
public:
    /** Far above what the bounds keep (the versions the record names and the
        newest per model: a few images of at most 128 KB). */
    static constexpr juce::int64 maxBytes = 8 * 1024 * 1024;
    static constexpr int formatVersion = 1;

    using Kept = KeptImage;

    /** The cache in this folder (by default the user's). */
    explicit ImageCache (juce::File folder = getDefaultFolder());
    static juce::File getDefaultFolder();
    const juce::File& getFolder() const   { return folder; }

    /** Keeps an image that passed every check under its digest (given in
        `facts`); then only what the bounds keep stays: the versions of
        `versionsToKeep` (those the record names, by model) and the newest
        of each model, at most maxBytes in all. False, with the reason in
        getProblem(), when the image could not be kept. */
    bool store (const juce::MemoryBlock& image, const Kept& facts,
                const std::vector<std::pair<DeviceID, FirmwareVersion>>& versionsToKeep);

    /** The images kept for this model, newest version first, each checked
        against its digest now (a damaged one is removed). */
    std::vector<Kept> list (DeviceID model);

    /** The kept image of this model and version, checked against its digest
        (a damaged one is removed: nothing then). */
    std::optional<Kept> take (DeviceID model, const FirmwareVersion& version, juce::MemoryBlock& image);

    /** Why the last store() failed; empty after one that succeeded. */
    const juce::String& getProblem() const   { return problem; }

    /** How many images were removed as damaged since this object was made. */
    int getRemovedAsDamaged() const   { return removedAsDamaged; }

private:
    /** Every image's facts as read, without checking the images. */
    std::vector<Kept> readAllFacts() const;
    /** Reads the image of these facts and checks it against them (digest,
        model, version: every check of an image); removes it when it fails. */
    bool readChecked (const Kept& kept, juce::MemoryBlock& image);
    void remove (const juce::String& sha256) const;
    juce::File imageFile (const juce::String& sha256) const   { return folder.getChildFile (sha256 + ".fw"); }
    juce::File factsFile (const juce::String& sha256) const   { return folder.getChildFile (sha256 + ".json"); }

    juce::File folder;
    juce::String problem;
    int removedAsDamaged = 0;
};

} // namespace Halvorin
