/*
 * Answers HTTP requests out of a simulated catalogue. The root page passes its query on to the
 * catalogue, and publishing adds a handler for the image's own path; both end in `respond`, which
 * asks the catalogue anew for each request. The static methods build images whose contents follow
 * from the version, so a test can work out the expected pages for itself.
 */
#include "FirmwareServer.h"

#include <httplib.h>

namespace HalvorinTest
{

using Halvorin::DeviceID;
using Halvorin::FirmwareVersion;

FirmwareServer::FirmwareServer()
{
    http.handle ("/", [this] (const httplib::Request& request, httplib::Response& response)
    {
        juce::StringArray query;

        // httplib has already split and decoded the query, so it is put together again here; a
        // request without parameters becomes "/?".
        for (const auto& [name, value] : request.params)
            query.add (juce::String (name) + "=" + juce::String (value));

        respond ("/?" + query.joinIntoString ("&"), response);
    });
}

void FirmwareServer::respond (const juce::String& target, httplib::Response& response) const
{
    if (const auto body = catalogue.answer (target))
        response.set_content (static_cast<const char*> (body->getData()), body->getSize(), "text/plain");
    else
        response.status = 404;
}

void FirmwareServer::publish (DeviceID model, const juce::String& version, const juce::MemoryBlock& image,
                              std::optional<std::string> served)
{
    // An empty `served` still counts as given; only nullopt means there is no separate body.
    const auto path = catalogue.publish ((int) model.getHardwareId(), version, image,
                                         served.has_value() ? std::optional (juce::MemoryBlock (served->data(), served->size()))
                                                            : std::nullopt);
    // The path is captured by value because the handler outlives this call.
    http.handle (path.toStdString(), [this, path] (const httplib::Request&, httplib::Response& response) { respond (path, response); });
}

void FirmwareServer::withdraw (DeviceID model, const juce::String& version)
{
    catalogue.withdraw ((int) model.getHardwareId(), version);
}

std::vector<Halvorin::FirmwareImageBuilder::Page> FirmwareServer::pagesOf (const juce::String& version)
{
    std::vector<Halvorin::FirmwareImageBuilder::Page> pages;
    const auto seed = (juce::uint32) FirmwareVersion (version).getVersionBlob();

    for (const auto& [number, encrypted] : { std::pair { 4u, true }, std::pair { 5u, false } })
    {
        Halvorin::FirmwareImageBuilder::Page page { number, encrypted, {} };

        // Unsigned arithmetic wraps, so any version gives valid words. Word 0 is the seed's
        // product plus 0x40004 on page 4 and plus 0x50005 on page 5, which keeps the pages apart.
        for (size_t i = 0; i < page.words.size(); ++i)
            page.words[i] = seed * 0x01000193u + number * 0x10001u + (juce::uint32) i * 0x9E3779B9u;

        pages.push_back (page);
    }

    return pages;
}

juce::MemoryBlock FirmwareServer::makeImage (DeviceID model, const juce::String& version)
{
    return Halvorin::FirmwareImageBuilder::build ((int) model.getHardwareId(), FirmwareVersion (version).getVersionBlob(),
                                                  { 0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10 }, pagesOf (version));
}

} // namespace HalvorinTest
