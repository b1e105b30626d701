/*
 * Serves firmware images over HTTP from one background thread bound to the loopback address. An
 * image is generated from a version text or handed in by the caller, and publish puts it in the
 * catalogue. The thread accepts one connection after another and runs serve on each, which reads
 * the request, waits out the configured delay and sends what the catalogue answers. The owner's
 * calls and the thread share the catalogue, the delay and the stop flag. The destructor sets that
 * flag and joins the thread before it closes the listener.
 */
#include "SimulatedFirmwareServer.h"

#include <halvorin_core/halvorin_core.h>

namespace Halvorin::Simulation
{

namespace
{
    // The image format's own constants, kept here apart from the product's.
    constexpr int recordWords = 258;

    // Writes the low byte first whatever the host's byte order: 0x01005746 becomes 46 57 00 01.
    void appendWord (juce::MemoryBlock& block, juce::uint32 word)
    {
        const juce::uint8 bytes[] = { (juce::uint8) word, (juce::uint8) (word >> 8), (juce::uint8) (word >> 16), (juce::uint8) (word >> 24) };
        block.append (bytes, 4);
    }
}

// Packs the kind into bits 14 and 15, the major number into bits 7 to 13 and the minor into bits 0
// to 6. "2.2-beta" gives 1 << 14 | 2 << 7 | 2 = 0x4102. Numbers above 127 lose their upper bits,
// and a text without a dot has minor 0.
juce::uint16 SimulatedFirmwareServer::blobOf (const juce::String& version)
{
    const auto number = version.upToFirstOccurrenceOf ("-", false, false);
    const int major = number.upToFirstOccurrenceOf (".", false, false).getIntValue();
    const int minor = number.fromFirstOccurrenceOf (".", false, false).getIntValue();
    const int kind = version.endsWith ("-beta") ? 1 : (version.endsWith ("-alpha") ? 2 : 0);
    return (juce::uint16) (kind << 14 | (major & 0x7F) << 7 | (minor & 0x7F));
}

juce::MemoryBlock SimulatedFirmwareServer::makeImage (int hardwareId, juce::uint16 versionBlob)
{
    // The fourth word has the hardware id in its low half and the version in its high half: id 16
    // with version 2.1 (0x0101) gives 0x01010010.
    std::vector<juce::uint32> header { 0x204E7648, 0x01005746, 6, (juce::uint32) hardwareId | (juce::uint32) versionBlob << 16,
                                       0x1F2E3D4C, 0x5B6A7988, 0x97A6B5C4, 0xD3E2F100 };
    // The closing CRC covers the header words and then one CRC per page, 8 + 6 = 14 words, not the
    // page data itself.
    std::vector<juce::uint32> globalWords (header);
    juce::MemoryBlock image;

    for (auto word : header)
        appendWord (image, word);

    for (juce::uint32 page = 4; page <= 9; ++page)
    {
        // A record is the page word, its CRC and 256 data words. The data depends only on version,
        // page and index, so the same arguments give the same image again.
        std::vector<juce::uint32> data (recordWords - 2);

        for (size_t i = 0; i < data.size(); ++i)
            data[i] = (juce::uint32) versionBlob * 0x01000193u + page * 0x10001u + (juce::uint32) i * 0x9E3779B9u;

        const auto crc = CRC32::calculate (data.data(), data.size());
        appendWord (image, page == 4 ? (page | 0x80000000u) : page);
        appendWord (image, crc);

        for (auto word : data)
            appendWord (image, word);

        globalWords.push_back (crc);
    }

    appendWord (image, CRC32::calculate (globalWords.data(), globalWords.size()));
    return image;
}

SimulatedFirmwareServer::SimulatedFirmwareServer()
{
    // Port 0 lets the system choose a free port, which getRootAddress reads back. The listener has
    // to exist before the thread starts waiting on it.
    listener.createListener (0, "127.0.0.1");
    thread = std::thread ([this]
    {
        while (! stopping)
        {
            // The short wait lets the loop look at the stop flag about every 50 ms while no client
            // comes.
            if (listener.waitUntilReady (true, 50) != 1)
                continue;

            std::unique_ptr<juce::StreamingSocket> connection (listener.waitForNextConnection());

            if (connection != nullptr)
                serve (*connection);
        }
    });
}

SimulatedFirmwareServer::~SimulatedFirmwareServer()
{
    stopping = true;
    thread.join();
    listener.close();
}

juce::String SimulatedFirmwareServer::getRootAddress() const
{
    return "http://127.0.0.1:" + juce::String (listener.getBoundPort()) + "/";
}

void SimulatedFirmwareServer::publish (int hardwareId, const juce::String& version)
{
    publish (hardwareId, version, makeImage (hardwareId, blobOf (version)));
}

void SimulatedFirmwareServer::publish (int hardwareId, const juce::String& version, const juce::MemoryBlock& image)
{
    catalogue.publish (hardwareId, version, image);
}

void SimulatedFirmwareServer::serve (juce::StreamingSocket& connection)
{
    // The request line and headers, up to the empty line.
    juce::MemoryBlock request;
    char buffer[1024];

    while (! request.toString().contains ("\r\n\r\n") && request.getSize() < 16384)
    {
        if (connection.waitUntilReady (true, 2000) != 1)
            return;

        const int numRead = connection.read (buffer, (int) sizeof (buffer), false);

        if (numRead <= 0)
            return;

        request.append (buffer, (size_t) numRead);
    }

    // "GET /a HTTP/1.0" leaves "/a"; the method is not looked at.
    const auto target = request.toString().upToFirstOccurrenceOf ("\r\n", false, false)
                                          .fromFirstOccurrenceOf (" ", false, false)
                                          .upToFirstOccurrenceOf (" ", false, false);
    // A slow answer, given up when the client leaves (its connection reads
    // as ended) or the server is destroyed.
    for (auto start = juce::Time::getMillisecondCounter(); (int) (juce::Time::getMillisecondCounter() - start) < answerDelayMs;)
    {
        if (stopping)
            return;

        if (connection.waitUntilReady (true, 20) == 1 && connection.read (buffer, (int) sizeof (buffer), false) <= 0)
            return;
    }

    // Asked after the delay, so an image published during the wait is already found.
    const auto answer = catalogue.answer (target);
    const auto body = answer.value_or (juce::MemoryBlock());
    const int status = answer.has_value() ? 200 : 404;

    const auto head = "HTTP/1.0 " + juce::String (status) + (status == 200 ? " OK" : " Not Found")
                      + "\r\nContent-Type: application/octet-stream\r\nContent-Length: " + juce::String ((juce::int64) body.getSize())
                      + "\r\nConnection: close\r\n\r\n";
    connection.write (head.toRawUTF8(), (int) head.getNumBytesAsUTF8());

    if (body.getSize() > 0)
        connection.write (body.getData(), (int) body.getSize());
}

} // namespace Halvorin::Simulation
