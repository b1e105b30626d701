#pragma once

#include "TestHttpServer.h"

#include <FirmwareImageBuilder.h>
#include <SimulatedCatalogue.h>

namespace HalvorinTest
{

/** The maker's firmware server for the tests: the simulator's catalogue
    over a real HTTP server on loopback, whose other pages a test may set
    (a trickling image, say) through `http`. */
class FirmwareServer
{
public:
    FirmwareServer();

    /** Publishes the image (served as `served` when given) and lists it with
        the digest of `image`. */
    void publish (Halvorin::DeviceID model, const juce::String& version, const juce::MemoryBlock& image,
                  std::optional<std::string> served = std::nullopt);
    /** Takes the version out of the catalogue (its image stays served). */
    void withdraw (Halvorin::DeviceID model, const juce::String& version);

    /** A small valid image: pages 4 (encrypted) and 5, so code pages 6 to 31
        (to 47 after 4.0) are empty. */
    static juce::MemoryBlock makeImage (Halvorin::DeviceID model, const juce::String& version);
    static std::vector<Halvorin::FirmwareImageBuilder::Page> pagesOf (const juce::String& version);

    juce::String getRootAddress() const { return http.getRootAddress(); }
    TestHttpServer http;

private:
    void respond (const juce::String& target, httplib::Response& response) const;

    Halvorin::Simulation::SimulatedCatalogue catalogue;
};

} // namespace HalvorinTest
