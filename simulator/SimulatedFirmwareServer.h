#pragma once

#include "SimulatedCatalogue.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace Halvorin::Simulation
{

/** A firmware server on 127.0.0.1 for the demo and the command-line demo:
    the catalogue (SimulatedCatalogue) over plain HTTP/1.0, one request per
    connection, on a thread of its own; the images it publishes by version
    are small valid images of the file format that it generates. */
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

    /** Each answer waits this long after its request (a slow server). */
    void setAnswerDelayMs (int ms)      { answerDelayMs = ms; }

    /** A valid image of the file format: pages 4 (encrypted) to 9. */
    static juce::MemoryBlock makeImage (int hardwareId, juce::uint16 versionBlob);

    /** The version blob of "MAJOR.MINOR[-beta|-alpha]". */
    static juce::uint16 blobOf (const juce::String& version);

private:
    void serve (juce::StreamingSocket& connection);
    std::atomic<int> answerDelayMs { 0 };

    juce::StreamingSocket listener;
    std::thread thread;
    std::atomic<bool> stopping { false };
    SimulatedCatalogue catalogue;
};

} // namespace Halvorin::Simulation
