#pragma once

#include <juce_core/juce_core.h>

#include <mutex>
#include <optional>
#include <vector>

namespace Halvorin::Simulation
{

/** What the maker's firmware server publishes: for each model the listed
    versions with their images' SHA-256, where each image is served, and the
    answer to a catalogue request. Its rules and literals are its own, apart
    from the product's, so that a fault in the product's reading of them
    shows. Every member may be called from any thread. */
class SimulatedCatalogue
{
public:
    /** Lists this version ("2.1", "2.2-beta") for the model (hardware id 1
        or 16) with the digest of `image`, and keeps `served` (the image
        itself unless given) for its path. Returns that path. */
    juce::String publish (int hardwareId, const juce::String& version, const juce::MemoryBlock& image,
                          std::optional<juce::MemoryBlock> served = std::nullopt);

    /** Takes the version out of the listing; its image stays served. */
    void withdraw (int hardwareId, const juce::String& version);

    /** The body that answers a request for `target` ("/?deviceid=16&beta=1"
        or an image's path), or nothing where the server has no such page. */
    std::optional<juce::MemoryBlock> answer (const juce::String& target) const;

    /** "/[beta/|alpha/]firmware-MODEL-VERSION.fw" */
    static juce::String pathFor (int hardwareId, const juce::String& version);

private:
    struct Entry
    {
        int hardwareId;
        juce::String version;
        juce::String sha256;
        bool listed;
    };

    juce::String listingFor (int hardwareId, bool beta, bool alpha) const;

    mutable std::mutex lock;
    std::vector<Entry> entries;
    std::vector<std::pair<juce::String, juce::MemoryBlock>> images;
};

} // namespace Halvorin::Simulation
