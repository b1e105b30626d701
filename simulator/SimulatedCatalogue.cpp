/*
 * Keeps two lists under one lock: version entries with digests, which make up the text listing,
 * and the image bytes by path. Publishing appends to both and withdrawing only clears an entry's
 * flag, so an image can still be fetched by its path after its version has left the listing.
 */
#include "SimulatedCatalogue.h"

#include <juce_cryptography/juce_cryptography.h>

namespace Halvorin::Simulation
{

namespace
{
    bool isBeta (const juce::String& version)    { return version.endsWith ("-beta"); }
    bool isAlpha (const juce::String& version)   { return version.endsWith ("-alpha"); }
}

// Id 1 gets one model name and every other id the second: 16 with "2.2-beta" gives
// "/beta/firmware-zinda2-2.2-beta.fw".
juce::String SimulatedCatalogue::pathFor (int hardwareId, const juce::String& version)
{
    const auto* folder = isBeta (version) ? "beta/" : (isAlpha (version) ? "alpha/" : "");
    return juce::String ("/") + folder + "firmware-" + (hardwareId == 1 ? "cadentor" : "zinda2") + "-" + version + ".fw";
}

juce::String SimulatedCatalogue::publish (int hardwareId, const juce::String& version, const juce::MemoryBlock& image,
                                          std::optional<juce::MemoryBlock> served)
{
    const auto path = pathFor (hardwareId, version);
    const std::lock_guard<std::mutex> guard (lock);
    // The digest is taken from `image` even when other bytes are served, so a test can make a
    // download that doesn't match its listing.
    entries.push_back ({ hardwareId, version, juce::SHA256 (image).toHexString(), true });
    images.emplace_back (path, served.value_or (image));
    return path;
}

void SimulatedCatalogue::withdraw (int hardwareId, const juce::String& version)
{
    const std::lock_guard<std::mutex> guard (lock);

    // No early exit: a version published twice has two entries, and both must go.
    for (auto& entry : entries)
        if (entry.hardwareId == hardwareId && entry.version == version)
            entry.listed = false;
}

// Call with the lock held; it isn't taken here because answer() already holds it and std::mutex is
// not recursive. With no match the result is just "FWLIST:".
juce::String SimulatedCatalogue::listingFor (int hardwareId, bool beta, bool alpha) const
{
    juce::StringArray listed;

    for (const auto& entry : entries)
        if (entry.listed && entry.hardwareId == hardwareId && (beta || ! isBeta (entry.version))
            && (alpha || ! isAlpha (entry.version)))
            listed.add (entry.version + ":" + entry.sha256);

    return "FWLIST:" + listed.joinIntoString (";");
}

std::optional<juce::MemoryBlock> SimulatedCatalogue::answer (const juce::String& target) const
{
    const auto path = target.upToFirstOccurrenceOf ("?", false, false);
    const std::lock_guard<std::mutex> guard (lock);

    if (path == "/")
    {
        const auto parameters = juce::StringArray::fromTokens (target.fromFirstOccurrenceOf ("?", false, false), "&", "");
        // Stays 0 when the request has no deviceid; if it has several, the last one counts.
        int hardwareId = 0;

        for (const auto& parameter : parameters)
            if (parameter.startsWith ("deviceid="))
                hardwareId = parameter.fromFirstOccurrenceOf ("=", false, false).getIntValue();

        // The whole parameter must match, so "beta=true" lists no betas.
        const auto listing = listingFor (hardwareId, parameters.contains ("beta=1"), parameters.contains ("alpha=1"));
        return juce::MemoryBlock (listing.toRawUTF8(), listing.getNumBytesAsUTF8());
    }

    // The latest of several images published under one path is served.
    for (auto image = images.rbegin(); image != images.rend(); ++image)
        if (image->first == path)
            return image->second;

    return std::nullopt;
}

} // namespace Halvorin::Simulation
