/*
 * Runs FirmwareDownloader against images served by a local TestHttpServer and checks the result
 * code, the logged message and the page data it hands back. Release joins the pieces: publish()
 * serves an image and adds its version and digest to the catalogue, and download() serves that
 * catalogue, has the downloader read it and then fetches the image, keeping the log of that last
 * step. Entries must therefore be in the catalogue before download() is called. A damaged image is
 * published with its own digest, so that the check under test is reached; where the body is to
 * differ from what was promised, the test adds the catalogue entry itself.
 */
#include "../support/TestHttpServer.h"
#include "../support/TestSupport.h"

#include <FirmwareImageBuilder.h>
#include <SimulatedFirmwareServer.h>
#include <halvorin_upgrade/halvorin_upgrade_internal.h>

using namespace HalvorinTest;
using Halvorin::DeviceID;
using Halvorin::FirmwareDownloader;
using Halvorin::FirmwareImageBuilder;
using Page = FirmwareImageBuilder::Page;

namespace
{
    // The words differ from page to page and within a page, so a swapped page or a shifted word
    // shows: page 4 holds 0x00040004, 0x00040005 and so on.
    Page makePage (juce::uint32 number, bool encrypted = false)
    {
        Page page { number, encrypted, {} };

        for (size_t i = 0; i < page.words.size(); ++i)
            page.words[i] = number * 0x10001u + (juce::uint32) i;

        return page;
    }

    // Both ends are included: 4 to 127 gives 124 pages.
    std::vector<Page> pagesFromTo (juce::uint32 first, juce::uint32 last)
    {
        std::vector<Page> pages;

        for (auto number = first; number <= last; ++number)
            pages.push_back (makePage (number));

        return pages;
    }

    // Four different words, so that an IV handed back in another order fails the comparison.
    const std::array<juce::uint32, 4> iv { 0x11111111, 0x22222222, 0x33333333, 0x44444444 };

    /** A firmware server publishing images for one model. */
    struct Release
    {
        // The order of the members below matters: server is declared before downloader, so it
        // exists when the downloader's initialiser asks for its address.
        Release (DeviceID modelToUse) : model (modelToUse), downloader (server->getRootAddress()) {}

        // Publishes the image under the version's name and lists it with its
        // digest (or the digest given).
        void publish (const juce::String& version, const juce::MemoryBlock& image, juce::String digest = {})
        {
            // The version's text alone picks the folder: "1.3-beta" is served under "/beta/",
            // "2.1" directly under the root.
            const Halvorin::FirmwareVersion parsed (version);
            const auto folder = parsed.isBetaVersion() ? "beta/" : (parsed.isAlphaVersion() ? "alpha/" : "");
            server->serve ("/" + juce::String (folder).toStdString() + "firmware-" + model.toStringCompact().toStdString()
                              + "-" + version.toStdString() + ".fw", image);
            // Without a digest of its own the entry gets the one of the bytes served, so even a
            // damaged image passes the digest check and fails at a later one.
            catalogue.add (version + ":" + (digest.isNotEmpty() ? digest : FirmwareImageBuilder::sha256 (image)));
        }

        FirmwareDownloader::download_result download (const juce::String& version)
        {
            // The list is served anew on each call, so it holds the versions published since the
            // last download.
            server->serve ("/", ("FWLIST:" + catalogue.joinIntoString (";")).toStdString());
            EXPECT_EQ (downloader.setDeviceIDAndUpdateList (model, true, true), "");
            // Starts after the list update, so that log holds only what downloadFirmware() wrote;
            // tests compare it as a whole.
            LogCapture capture;
            const auto result = downloader.downloadFirmware (version);
            log = capture.messages();
            return result;
        }

        DeviceID model;
        std::unique_ptr<TestHttpServer> server = std::make_unique<TestHttpServer>();
        FirmwareDownloader downloader;
        juce::StringArray catalogue;
        juce::StringArray log;
    };
}

TEST (FirmwareImage, ServesAValidImagePageByPage)
{
    // Neither sorted nor all of one kind: 4, 9, 5 tells file order from numeric order, and the
    // encrypted page 4 shows what becomes of the flag.
    auto pages = std::vector<Page> { makePage (4, true), makePage (9), makePage (5) };
    // 0x0101 is 2.1 (2 * 128 + 1). It must match the version published below, since the downloader
    // refuses an image with another version blob.
    const auto image = FirmwareImageBuilder::build (1, 0x0101, iv, pages);
    // The header takes 32 bytes, a page 1032 (number 4, CRC 4, data 1024) and the global CRC 4:
    // one page makes 1068 bytes, 124 pages make 32 + 127968 + 4 = 128004.
    EXPECT_EQ (FirmwareImageBuilder::build (1, 0x0101, iv, { makePage (4) }).getSize(), 1068u);
    EXPECT_EQ (FirmwareImageBuilder::build (1, 0x0101, iv, pagesFromTo (4, 127)).getSize(), 128004u);

    Release release (DeviceID::HWID_CADENTOR);
    release.publish ("2.1", image);
    ASSERT_EQ (release.download ("2.1"), FirmwareDownloader::DOWNLOAD_OK);
    EXPECT_TRUE (release.log.isEmpty());
    EXPECT_EQ (release.server->getRequestTargets().back(), "/firmware-cadentor-2.1.fw");

    auto& downloader = release.downloader;
    EXPECT_EQ (downloader.getDownloadedFirmwareVersionBlob(), 0x0101);
    EXPECT_EQ (downloader.getDownloadedFirmwareVersion().getVersionString(), "2.1");
    EXPECT_EQ (downloader.getFWPageCount(), 3);

    juce::uint32 ivOut[4] = {};
    downloader.getAesIV (ivOut);
    EXPECT_TRUE (std::equal (iv.begin(), iv.end(), ivOut));

    // File order, flag bit as stored, verified CRCs.
    downloader.resetFWPageNo();
    std::vector<juce::uint32> numbers;
    // After the reset the first page is already the current one, so it is read before nextFWPage()
    // moves on; asking for the next page first would skip page 4.
    do
    {
        juce::uint32 number = 0, crc = 0, data[256] = {};
        downloader.getFWPageData (&number, &crc, data);
        numbers.push_back (number);
        const auto& expected = pages[numbers.size() - 1];
        EXPECT_TRUE (std::equal (expected.words.begin(), expected.words.end(), data));
        // The page's CRC covers its 256 data words, not its number.
        EXPECT_EQ (crc, Halvorin::CRC32::calculate (data, 256));
    }
    while (downloader.nextFWPage());

    // Bit 31 is the encryption flag and stays in the number handed out, so page 4 comes back as
    // 0x80000004. A caller that wants the bare number has to mask it.
    EXPECT_EQ (numbers, (std::vector<juce::uint32> { 0x80000004, 9, 5 }));
    EXPECT_FALSE (downloader.nextFWPage());

    // Version 2.1 has its code pages from 4 to 31. With 4, 5 and 9 in the image, 6 to 31 without 9
    // remain, 25 numbers. Page 4 counts as present although it is stored with bit 31 set.
    juce::Array<juce::uint32> expectedEmpty;
    for (juce::uint32 page = 6; page < 32; ++page)
        if (page != 9)
            expectedEmpty.add (page);
    EXPECT_EQ (downloader.getEmptyCodePageNumbers(), expectedEmpty);
}

TEST (FirmwareImage, PrereleasesLiveInTheirFolders)
{
    Release release (DeviceID::HWID_ZINDA_II);
    // The blob in the header carries the kind of release too: 1.3-beta is 0x4083 and 1.4-alpha
    // 0x8084. A plain 0x0083 would be refused as another version.
    release.publish ("1.3-beta", FirmwareImageBuilder::build (16, Halvorin::FirmwareVersion (juce::String ("1.3-beta")).getVersionBlob(), iv, { makePage (4) }));
    release.publish ("1.4-alpha", FirmwareImageBuilder::build (16, Halvorin::FirmwareVersion (juce::String ("1.4-alpha")).getVersionBlob(), iv, { makePage (4) }));

    EXPECT_EQ (release.download ("1.3-beta"), FirmwareDownloader::DOWNLOAD_OK);
    EXPECT_EQ (release.server->getRequestTargets().back(), "/beta/firmware-zinda2-1.3-beta.fw");
    EXPECT_EQ (release.download ("1.4-alpha"), FirmwareDownloader::DOWNLOAD_OK);
    EXPECT_EQ (release.server->getRequestTargets().back(), "/alpha/firmware-zinda2-1.4-alpha.fw");
}

TEST (FirmwareImage, AnImageWithoutPages)
{
    // No pages is still a valid image: 32 bytes of header and the 4 of the global CRC. 0x0200 is
    // 4.0.
    const auto image = FirmwareImageBuilder::build (1, 0x0200, iv, {});
    ASSERT_EQ (image.getSize(), 36u);

    Release release (DeviceID::HWID_CADENTOR);
    release.publish ("4.0", image);
    ASSERT_EQ (release.download ("4.0"), FirmwareDownloader::DOWNLOAD_OK);
    EXPECT_EQ (release.downloader.getFWPageCount(), 0);
    EXPECT_EQ (release.downloader.getEmptyCodePageNumbers().size(), 28); // 4 to 31
    // With no pages nextFWPage() is false at once, but a loop that reads before it asks, as in the
    // first test, would want a page that does not exist; such a caller has to look at
    // getFWPageCount() first.
    release.downloader.resetFWPageNo();
    EXPECT_FALSE (release.downloader.nextFWPage());
}

TEST (FirmwareImage, EmptyCodePagesDependOnTheVersion)
{
    // With 4 to 20 present, the empty pages begin at 21 and run up to the version's limit.
    juce::Array<juce::uint32> present;
    for (juce::uint32 page = 4; page <= 20; ++page)
        present.add (page);

    // The limit rises from 32 to 48 with 4.1, and a prerelease has the limit of its release. So
    // 4.0-beta leaves 21 to 31, 11 pages, and 4.1-alpha leaves 21 to 47, 27 pages.
    for (const auto& [version, limit] : { std::pair { "4.0", 32u }, std::pair { "4.0-beta", 32u }, std::pair { "3.9", 32u },
                                          std::pair { "4.1", 48u }, std::pair { "4.1-alpha", 48u } })
    {
        const auto empty = FirmwareDownloader::getEmptyCodePageNumbers (Halvorin::FirmwareVersion (juce::String (version)), present);
        EXPECT_EQ (empty.getFirst(), 21u) << version;
        EXPECT_EQ (empty.getLast(), limit - 1) << version;
        EXPECT_EQ ((juce::uint32) empty.size(), limit - 21) << version;
    }
}

TEST (FirmwareImage, EveryCheckInItsOrder)
{
    // The sound image that most rows start from: version 2.1 for device 1 with pages 4 and 5,
    // which makes 2100 bytes. Each call builds a new one, so damage to one row's image does not
    // reach another.
    const auto good = [] (std::vector<Page> pages = { makePage (4), makePage (5) })
    {
        return FirmwareImageBuilder::build (1, 0x0101, iv, pages);
    };
    const auto withByte = [] (juce::MemoryBlock image, size_t offset, juce::uint8 value, bool fixGlobalCrc = true)
    {
        // A changed byte also upsets the CRC at the end of the image. Computing that anew leaves
        // only the fault the row is about.
        image[offset] = (char) value;
        if (fixGlobalCrc)
            FirmwareImageBuilder::updateGlobalCrc (image);
        return image;
    };
    const auto truncated = [] (juce::MemoryBlock image, size_t size) { image.setSize (size); return image; };

    auto badPageCrc = good();
    // Past the header, the whole first page and the second page's number: the lowest byte of the
    // CRC stored for page 5.
    badPageCrc[32 + 1032 + 4] = (char) (badPageCrc[32 + 1032 + 4] ^ 1);
    FirmwareImageBuilder::updateGlobalCrc (badPageCrc);
    // Read back after the flip, because the message quotes the stored CRC beside the one computed
    // from the page's words.
    const auto storedCrc = juce::ByteOrder::littleEndianInt (static_cast<const char*> (badPageCrc.getData()) + 32 + 1032 + 4);
    const auto computedCrc = Halvorin::CRC32::calculate (makePage (5).words.data(), 256);

    auto badGlobal = good();
    // The last byte of the image belongs to the global CRC, so everything before it stays valid.
    badGlobal[badGlobal.getSize() - 1] = (char) (badGlobal[badGlobal.getSize() - 1] ^ 0x80);

    // The page's CRC is wrong as well and the global one is not computed anew; the row still
    // expects the page number to be reported, which puts that check before both.
    auto page3WithBadCrc = good ({ makePage (3) });
    page3WithBadCrc[32 + 4] = (char) (page3WithBadCrc[32 + 4] ^ 1);

    auto newer = good();
    // Bytes 6 and 7 hold the format's version, low byte first: 00 01 is logged as 100 in
    // hexadecimal, 00 02 as 200. The global CRC is left as it was, so the format has to be refused
    // before that is looked at.
    newer[7] = 2;

    // 1 + 2^29 pages: 1032 times that wraps to 1032 in 32 bits, the size of
    // a one-page image.
    auto wrappingCount = good ({ makePage (4) });
    // The highest byte of the page count, which lies at offset 8: 1 becomes 0x20000001, the
    // 536870913 in the message.
    wrappingCount[11] = 0x20;
    FirmwareImageBuilder::updateGlobalCrc (wrappingCount);

    using R = FirmwareDownloader;
    struct Row { const char* name; juce::MemoryBlock image; FirmwareDownloader::download_result result; juce::String logAfterUrl; };

    // The rows with several faults pin the order: size, version blob, device ID, page CRC, with
    // the page number ahead of the page CRC. Offset 40 is the first data byte of the first page
    // (32 + 8). "header only" has its whole header but just 2 of the 4 CRC bytes. "duplicate" has
    // page 16 once plain and once encrypted, so the flag does not make two pages of one number. An
    // empty body counts as a failed download, not as an invalid image.
    const Row rows[] = {
        { "empty", {}, R::DOWNLOAD_FAILED, "is empty!" },
        { "shorter than a header", truncated (good(), 20), R::DOWNLOAD_INVALID, "is smaller than the header size: 20" },
        { "bad magic", withByte (good(), 5, 'x'), R::DOWNLOAD_INVALID, "has an invalid header ID: HvN Fx" },
        { "newer format", newer, R::DOWNLOAD_NEWER_FORMAT, "has an invalid version: 200, only version 100 is supported" },
        { "header only", truncated (FirmwareImageBuilder::build (1, 0x0101, iv, {}), 34), R::DOWNLOAD_INVALID, "with 0 pages has an invalid size: 34" },
        { "one byte short", truncated (good(), 2099), R::DOWNLOAD_INVALID, "with 2 pages has an invalid size: 2099" },
        { "page count wrapping in 32 bits", wrappingCount, R::DOWNLOAD_INVALID, "with 536870913 pages has an invalid size: 1068" },
        { "other version", FirmwareImageBuilder::build (1, 0x0100, iv, { makePage (4) }), R::DOWNLOAD_INVALID, "has an invalid version blob: 0x100" },
        // Several checks fail at once: the first in order speaks.
        { "other version and model", FirmwareImageBuilder::build (16, 0x0100, iv, { makePage (4) }), R::DOWNLOAD_INVALID,
          "has an invalid version blob: 0x100" },
        { "size, version and model", truncated (FirmwareImageBuilder::build (16, 0x0100, iv, { makePage (4) }), 1067),
          R::DOWNLOAD_INVALID, "with 1 pages has an invalid size: 1067" },
        { "model and page CRC", withByte (FirmwareImageBuilder::build (16, 0x0101, iv, { makePage (4) }), 40, 0x55),
          R::DOWNLOAD_INVALID, "has an invalid device ID: 0x10" },
        { "other model", FirmwareImageBuilder::build (16, 0x0101, iv, { makePage (4) }), R::DOWNLOAD_INVALID, "has an invalid device ID: 0x10" },
        { "unknown model", FirmwareImageBuilder::build (7, 0x0101, iv, { makePage (4) }), R::DOWNLOAD_INVALID, "has an invalid device ID: 0x0" },
        { "duplicate", good ({ makePage (16), makePage (16, true) }), R::DOWNLOAD_INVALID, "has a duplicate page number: 16" },
        { "page 3", page3WithBadCrc, R::DOWNLOAD_INVALID, "has an invalid page number: 3" },
        { "page 128", good ({ makePage (4), makePage (128) }), R::DOWNLOAD_INVALID, "has an invalid page number: 128" },
        { "page CRC", badPageCrc, R::DOWNLOAD_INVALID,
          "has an invalid CRC for page 5: 0x" + juce::String::toHexString ((juce::int64) storedCrc)
              + " (computed: 0x" + juce::String::toHexString ((juce::int64) computedCrc) + ")" },
    };

    for (const auto& row : rows)
    {
        Release release (DeviceID::HWID_CADENTOR);
        release.publish ("2.1", row.image);
        EXPECT_EQ (release.download ("2.1"), row.result) << row.name;
        const auto url = release.server->getRootAddress() + "firmware-cadentor-2.1.fw";
        // The whole log is compared, so a second message after the first failed check would fail
        // the row too.
        EXPECT_EQ (release.log, juce::StringArray { "Firmware '" + url + "' " + row.logAfterUrl }) << row.name;
        // 0xFFFF is the blob of an invalid version: a refused image leaves no version behind.
        EXPECT_EQ (release.downloader.getDownloadedFirmwareVersionBlob(), 0xFFFF) << row.name;
    }

    // The global CRC, and a body that is no image at all: the digest fails first.
    {
        Release release (DeviceID::HWID_CADENTOR);
        release.publish ("2.1", badGlobal);
        EXPECT_EQ (release.download ("2.1"), R::DOWNLOAD_INVALID);
        EXPECT_TRUE (release.log[0].contains ("has an invalid global CRC: 0x")) << release.log[0];
    }
    {
        Release release (DeviceID::HWID_CADENTOR);
        // Only the catalogue gets an entry; publish() would also serve the image, and the request
        // is meant to find nothing.
        release.catalogue.add ("2.1:" + FirmwareImageBuilder::sha256 (good()));
        EXPECT_EQ (release.download ("2.1"), R::DOWNLOAD_INVALID); // the server's 404 page
        const auto notFound = release.server->getRootAddress() + "firmware-cadentor-2.1.fw";
        EXPECT_TRUE (release.log[0].startsWith ("Firmware '" + notFound + "' has an invalid SHA256 hash: ")) << release.log[0];
        EXPECT_TRUE (release.log[0].endsWith (" (expected: " + FirmwareImageBuilder::sha256 (good()) + ")"));
    }
}

// Images made by hand from the file format, with digests and CRCs computed by
// other tools, so that neither the layout nor the CRCs rest on our builder.
TEST (FirmwareImage, ImagesMadeOutsideTheProject)
{
    const auto words = [] (std::initializer_list<juce::uint32> values)
    {
        juce::MemoryBlock block;
        for (auto value : values)
        {
            // Gives the format's byte order on any host: 1 is stored as 01 00 00 00.
            const auto little = juce::ByteOrder::swapIfBigEndian (value);
            block.append (&little, 4);
        }
        return block;
    };
    const auto header = [&] (juce::uint32 pageCount, juce::uint16 device)
    {
        // The length is given because the text holds a zero byte, where a plain C string would
        // end.
        juce::MemoryBlock block ("HvN FW\x00\x01", 8);
        // Device and version share one word, the device in the low half: device 16 with version
        // 2.1 is 0x01010010, stored as 10 00 01 01.
        block.append (words ({ pageCount, (juce::uint32) device | 0x0101u << 16 }).getData(), 8);
        block.append (words ({ iv[0], iv[1], iv[2], iv[3] }).getData(), 16);
        return block;
    };

    auto empty = header (0, 1);
    empty.append (words ({ 0xbbba6348 }).getData(), 4);
    ASSERT_EQ (empty.getSize(), 36u);
    // The builder has to give the same bytes as the image made by hand; the other tests rest on
    // its layout.
    EXPECT_EQ (FirmwareImageBuilder::build (1, 0x0101, iv, {}), empty);

    auto onePage = header (1, 16);
    // Page 4 with the encryption flag, then the CRC of the 256 words that follow.
    onePage.append (words ({ 0x80000004, 0x61a2b3ff }).getData(), 8);
    for (juce::uint32 i = 0; i < 256; ++i)
        onePage.append (words ({ i * 3 + 1 }).getData(), 4);
    onePage.append (words ({ 0x16ca0787 }).getData(), 4);
    ASSERT_EQ (onePage.getSize(), 1068u);

    struct Row { DeviceID model; juce::MemoryBlock image; const char* sha256; };

    for (const auto& row : { Row { DeviceID::HWID_CADENTOR, empty, "48db9c12beba87c8e9adcb3dd78076b30052adc6df6cfe76214bb5cf1e2184eb" },
                             Row { DeviceID::HWID_ZINDA_II, onePage, "992d1583a74205947e4bead147cd0207c508c5a8d6bfeb75261c7eaeea024e95" } })
    {
        Release release (row.model);
        // The digest is passed in, so that publish() does not take it from the builder.
        release.publish ("2.1", row.image, row.sha256);
        EXPECT_EQ (release.download ("2.1"), FirmwareDownloader::DOWNLOAD_OK) << release.log.joinIntoString ("|");
    }
}

TEST (FirmwareImage, FailedTransfers)
{
    // A transfer that breaks off fails as a failed download, never as an image.
    const auto image = FirmwareImageBuilder::build (1, 0x0101, iv, { makePage (4) });
    Release release (DeviceID::HWID_CADENTOR);
    release.catalogue.add ("2.1:" + FirmwareImageBuilder::sha256 (image));
    // Announces all 1068 bytes and sends 500. Were the part taken for an image, the result would
    // be DOWNLOAD_INVALID with a message about its digest, not DOWNLOAD_FAILED.
    release.server->serveBrokenOff ("/firmware-cadentor-2.1.fw", std::string (static_cast<const char*> (image.getData()), 500), image.getSize());
    const auto url = release.server->getRootAddress() + "firmware-cadentor-2.1.fw";
    EXPECT_EQ (release.download ("2.1"), FirmwareDownloader::DOWNLOAD_FAILED);
    EXPECT_EQ (release.log, juce::StringArray { "Failed to download firmware from '" + url + "'" });
    EXPECT_EQ (release.downloader.getDownloadedFirmwareVersionBlob(), 0xFFFF);

    // No image is larger than a header and 124 pages: a huge announced length
    // and an unannounced body over the bound are no image (not a network
    // failure), refused without being read; the largest image is read.
    struct Row { const char* name; std::function<void (TestHttpServer&, const std::string&)> serve; FirmwareDownloader::download_result result; };

    // The body of exactly maxImageBytes is read, but it is all 'x' and so ends as invalid too. The
    // message checked below separates these refusals from a network failure.
    for (const auto& row : { Row { "huge announced length", [] (auto& server, auto& path) { server.serveBrokenOff (path, "HvN FW", (size_t) 1000000000000000); },
                                   FirmwareDownloader::DOWNLOAD_INVALID },
                             Row { "unannounced, too long", [] (auto& server, auto& path) { server.serveChunked (path, std::string (FirmwareDownloader::maxImageBytes + 1, 'x')); },
                                   FirmwareDownloader::DOWNLOAD_INVALID },
                             Row { "unannounced, the largest image", [] (auto& server, auto& path) { server.serveChunked (path, std::string (FirmwareDownloader::maxImageBytes, 'x')); },
                                   FirmwareDownloader::DOWNLOAD_INVALID } })
    {
        Release bounded (DeviceID::HWID_CADENTOR);
        bounded.catalogue.add ("2.1:" + FirmwareImageBuilder::sha256 (image));
        row.serve (*bounded.server, "/firmware-cadentor-2.1.fw");
        EXPECT_EQ (bounded.download ("2.1"), row.result) << row.name;
        // The message has to agree with the result: "Failed to download" appears for
        // DOWNLOAD_FAILED and for no other result.
        EXPECT_EQ (bounded.log[0].startsWith ("Failed to download firmware from '"), row.result == FirmwareDownloader::DOWNLOAD_FAILED) << row.name;
    }

    // The server went away after the catalogue.
    Release gone (DeviceID::HWID_CADENTOR);
    gone.publish ("2.1", image);
    // The steps of download() are done by hand here, because the server has to go between reading
    // the list and fetching the image.
    gone.server->serve ("/", ("FWLIST:" + gone.catalogue.joinIntoString (";")).toStdString());
    ASSERT_EQ (gone.downloader.setDeviceIDAndUpdateList (DeviceID::HWID_CADENTOR, false, false), "");
    // Taken while the server still exists; the message is compared with it afterwards.
    const auto goneUrl = gone.server->getRootAddress() + "firmware-cadentor-2.1.fw";
    gone.server = nullptr;
    LogCapture log;
    EXPECT_EQ (gone.downloader.downloadFirmware ("2.1"), FirmwareDownloader::DOWNLOAD_FAILED);
    EXPECT_EQ (log.messages(), juce::StringArray { "Failed to download firmware from '" + goneUrl + "'" });
}

// A server that stops sending mid-image: the download ends as failed after
// the stall limit instead of holding the upgrade for ever.
TEST (FirmwareImage, AStalledTransferEnds)
{
    const auto image = FirmwareImageBuilder::build (1, 0x0101, iv, { makePage (4) });
    Release release (DeviceID::HWID_CADENTOR);
    release.catalogue.add ("2.1:" + FirmwareImageBuilder::sha256 (image));
    release.server->serveTrickle ("/firmware-cadentor-2.1.fw", image.getSize(), 900);

    const auto start = juce::Time::getMillisecondCounter();
    EXPECT_EQ (release.download ("2.1"), FirmwareDownloader::DOWNLOAD_FAILED);
    // The counter is unsigned, so the difference stays right even when it wraps between the two
    // readings.
    const auto elapsed = (int) (juce::Time::getMillisecondCounter() - start);
    // The 10 seconds on top leave room for the catalogue request, which download() makes within
    // the measured time.
    EXPECT_LT (elapsed, FirmwareDownloader::imageConnectionTimeoutMs + 10000);
    EXPECT_EQ (release.log[0], "Failed to download firmware from '" + release.server->getRootAddress() + "firmware-cadentor-2.1.fw'");
}

// The demo's own firmware server: its catalogue and images pass every check
// of the program.
TEST (FirmwareImage, TheDemoServerPublishesValidImages)
{
    Halvorin::Simulation::SimulatedFirmwareServer server;
    server.publish (16, "2.1");
    server.publish (16, "2.2-beta");
    server.publish (1, "4.1");
    FirmwareDownloader downloader (server.getRootAddress());

    ASSERT_EQ (downloader.setDeviceIDAndUpdateList (DeviceID::HWID_ZINDA_II, true, false), "");
    // Newest first, and without the 4.1 that was published for the other model.
    EXPECT_EQ (downloader.getFirmwareVersionList(), (juce::StringArray { "2.2-beta", "2.1" }));
    EXPECT_EQ (downloader.downloadFirmware ("2.2-beta"), FirmwareDownloader::DOWNLOAD_OK);
    EXPECT_EQ (downloader.getFWPageCount(), 6);
    EXPECT_EQ (downloader.downloadFirmware ("2.1"), FirmwareDownloader::DOWNLOAD_OK);

    // The same downloader changes to another model; its list has to be read again before 4.1 can
    // be fetched.
    ASSERT_EQ (downloader.setDeviceIDAndUpdateList (DeviceID::HWID_CADENTOR, false, false), "");
    EXPECT_EQ (downloader.downloadFirmware ("4.1"), FirmwareDownloader::DOWNLOAD_OK);
    EXPECT_EQ (downloader.getDownloadedFirmwareVersion().getVersionString(), "4.1");
}
