#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace Halvorin::Simulation
{

/** A firmware server on 127.0.0.1 for the demo: it answers catalogue
    requests ("/?deviceid=N[&beta=1][&alpha=1]") and serves the images it
    generates, each a small valid image of the file format. Plain HTTP/1.0,
    one request per connection, on a thread of its own. */
class SimulatedFirmwareServer
{
public:
    SimulatedFirmwareServer();
    ~SimulatedFirmwareServer();

    /** http://127.0.0.1:PORT/ */
    juce::String getRootAddress() const;

    /** Generates and lists an image of this version ("2.1", "2.2-beta") for
        the model (hardware id 1 or 16). */
    void publish (int hardwareId, const juce::String& version);

    /** Lists and serves the given image under this version. */
    void publish (int hardwareId, const juce::String& version, const juce::MemoryBlock& image);

    /** A valid image of the file format: pages 4 (encrypted) to 9. */
    static juce::MemoryBlock makeImage (int hardwareId, juce::uint16 versionBlob);

    /** The version blob of "MAJOR.MINOR[-beta|-alpha]". */
    static juce::uint16 blobOf (const juce::String& version);

private:
    struct Entry
    {
        int hardwareId;
        juce::String version;
        juce::String path;
        juce::MemoryBlock image;
        juce::String sha256;
    };

    void serve (juce::StreamingSocket& connection);
    juce::String catalogueFor (int hardwareId, bool beta, bool alpha);

    juce::StreamingSocket listener;
    std::thread thread;
    std::atomic<bool> stopping { false };
    std::mutex lock;
    std::vector<Entry> entries;
};

} // namespace Halvorin::Simulation
