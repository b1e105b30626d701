/*
 * Gets a firmware image, from the server or from local bytes, checks it and serves it page by
 * page. setDeviceIDAndUpdateList() comes first for a download: it sets the model and the version
 * list from which downloadFirmware() takes the address and the expected digest. useLocalImage()
 * needs no catalogue and sets the model itself. Both ways run through checkImage() and
 * keepImage(), which stores the bytes after a full pass. The page, IV and version getters then
 * read straight from those bytes, with currentPageIndex as the shared cursor.
 */
namespace Halvorin
{

namespace
{
    juce::String hex (juce::uint32 value) { return juce::String::toHexString ((juce::int64) value); }

    // Splits at every separator; an empty text has no pieces. One pass over
    // the text: positions in a UTF-8 string cost a walk from its start, so
    // searching from an index each time would be quadratic in its length.
    juce::StringArray splitAt (const juce::String& text, juce::juce_wchar separator)
    {
        juce::StringArray pieces;

        if (text.isEmpty())
            return pieces;

        auto pieceStart = text.getCharPointer();

        for (auto p = pieceStart;; ++p)
        {
            if (p.isEmpty() || *p == separator)
            {
                // Adjacent or trailing separators give empty pieces: "a;b;" splits into "a", "b"
                // and "". In a catalogue that last piece is a malformed entry, so a list that ends
                // in a semicolon is refused.
                pieces.add (juce::String (pieceStart, p));

                if (p.isEmpty())
                    return pieces;

                pieceStart = p + 1;
            }
        }
    }
}

//==============================================================================
bool FirmwareDownloader::FirmwareVersionWithSHA::initFromStr (const juce::String& entryText)
{
    // An entry is "version:digest". A second colon makes three parts and is refused like a missing
    // one.
    const auto parts = splitAt (entryText, ':');

    if (parts.size() != 2)
        return false;

    // Lower case matters: checkImage() compares this text exactly with the lower-case hex it
    // computes. The member is written before it is judged, so an entry that returned false must be
    // thrown away, as the list's parser does.
    sha256 = parts[1].trim().toLowerCase();

    if (sha256.length() != 64 || ! sha256.containsOnly ("0123456789abcdef"))
        return false;

    return version.initFromStr (parts[0].trim().toLowerCase());
}

// Stops at the first malformed entry and returns false, with the entries before it kept and
// sorted. An empty text is accepted and gives an empty list.
bool FirmwareDownloader::FirmwareList::initFromStr (const juce::String& text)
{
    versions.clear();

    for (const auto& piece : splitAt (text, ';'))
    {
        FirmwareVersionWithSHA entry;

        if (! entry.initFromStr (piece))
        {
            sortNewestFirst();
            return false;
        }

        versions.push_back (std::move (entry));
    }

    sortNewestFirst();
    return true;
}

void FirmwareDownloader::FirmwareList::sortNewestFirst()
{
    // Stable, so that equal versions keep the order of the body and lookups
    // find the one listed first; n log n, where inserting each entry at its
    // place would move the list once per entry.
    std::stable_sort (versions.begin(), versions.end());
}

juce::StringArray FirmwareDownloader::FirmwareList::getVersionList() const
{
    juce::StringArray texts;

    for (const auto& entry : versions)
        texts.add (entry.version.getVersionString());

    return texts;
}

// Compares the displayed text exactly, case included, as operator[] does, so a version found here
// can also be looked up there.
bool FirmwareDownloader::FirmwareList::isVersionInList (const juce::String& versionText) const
{
    return getVersionList().contains (versionText, false);
}

// Returns a copy of the first entry with this exact text. An unknown text gives a default entry
// rather than an error, so ask isVersionInList() first.
FirmwareDownloader::FirmwareVersionWithSHA FirmwareDownloader::FirmwareList::operator[] (const juce::String& versionText) const
{
    for (const auto& entry : versions)
        if (entry.version.getVersionString() == versionText)
            return entry;

    return {};
}

//==============================================================================
void FirmwareDownloader::logBound (HttpDownload::Outcome outcome, const juce::String& address) const
{
    // Beside the usual failure line: the two ends that are ours, not the network's.
    if (outcome == HttpDownload::Outcome::timedOut)
        log ("The request for '" + address + "' took longer than its deadline and was ended");
    else if (outcome == HttpDownload::Outcome::stopped)
        log ("The request for '" + address + "' was ended by a stop request");
}

FirmwareDownloader::FirmwareDownloader (juce::String serverRootAddress) : serverRoot (std::move (serverRootAddress)) {}

juce::String FirmwareDownloader::getDefaultServerRootAddress()
{
    return juce::String ("https://") + HALVORIN_FIRMWARE_SERVER_HOST + "/";
}

void FirmwareDownloader::log (const juce::String& message) const
{
    HvnFileLogger::getInstance()->writeLog (typeid (FirmwareDownloader).name(), message, false);
}

// Both flags can be set together: the query then ends in "&beta=1&alpha=1".
juce::String FirmwareDownloader::getCatalogueAddress (const juce::String& root, DeviceID model, bool beta, bool alpha)
{
    return root + "?deviceid=" + model.toStringDecimal() + (beta ? "&beta=1" : "") + (alpha ? "&alpha=1" : "");
}

// The values are matched by position, so their order must follow the fields of Options. The stop
// request is not among them; setDeviceIDAndUpdateList() adds it.
HttpDownload::Options FirmwareDownloader::getCatalogueRequestOptions()
{
    return { catalogueConnectionTimeoutMs, catalogueStallTimeoutMs, catalogueDeadlineMs, maxRedirects, maxCatalogueBytes };
}

// Returns an empty text on success, otherwise a message fit to show to the user; the details go to
// the log.
juce::String FirmwareDownloader::setDeviceIDAndUpdateList (DeviceID model, bool beta, bool alpha)
{
    jassert (model.isValid());

    deviceID = model;
    // Cleared before the request, so a failed one cannot leave versions of the previously chosen
    // model on offer.
    firmwareList.versions.clear();

    const auto address = getCatalogueAddress (serverRoot, model, beta, alpha);
    auto options = getCatalogueRequestOptions();
    options.shouldStop = shouldStop;
    const auto download = HttpDownload::get (address, options);
    lastRequestFailure = download.failure;
    const auto code = juce::String (download.statusCode);

    if (download.outcome != HttpDownload::Outcome::complete)
    {
        log ("Failed to download firmware list from '" + address + "' - status code: " + code);
        logBound (download.outcome, address);

        // The connection worked: the server sent the request somewhere the program does not go.
        if (download.outcome == HttpDownload::Outcome::redirectRefused)
            return "Unable to download list from " + address + ": the server's redirect was refused (a redirect must name an "
                   "http or https address, and never lead from https to http) - please contact support";

        return "Unable to download list from " + address + " (status code: " + code + ") - please check your internet connection";
    }

    const auto& bytes = download.body;

    if (bytes.getSize() == 0)
    {
        log ("Failed to download firmware list from '" + address + "' (or list was empty)");
        return "The list downloaded from " + address + " was empty (status code: " + code + ") - please check your internet connection";
    }

    const auto invalidText = "The list downloaded from " + address + " was invalid (status code: " + code
                             + ") - please try again and contact support";
    juce::String bodyStart;

    switch (readCatalogueBody (bytes, firmwareList, bodyStart))
    {
        case CatalogueBody::notACatalogue:
            log ("Invalid firmware list format from '" + address + "', does not start with FWLIST: (but with '" + bodyStart + "')");
            return invalidText;

        case CatalogueBody::invalid:
            log ("Invalid firmware list format from '" + address + "'");
            return invalidText;

        case CatalogueBody::valid:
        default:
            break;
    }

    // A well-formed catalogue may still hold no entries, as the parser accepts an empty text. That
    // gets its own message, since neither the connection nor the format is at fault.
    if (firmwareList.versions.empty())
    {
        log ("No firmware versions found for device " + model.toStringPretty() + " from '" + address + "'");
        return "There seems to be no firmware available for your device " + model.toStringPretty() + " - please contact support";
    }

    return {};
}

// Judges a body without touching the network or the log. bodyStart is written for notACatalogue
// alone; after an invalid body the list may hold the entries that came before the bad one.
FirmwareDownloader::CatalogueBody FirmwareDownloader::readCatalogueBody (const juce::MemoryBlock& bytes, FirmwareList& list,
                                                                        juce::String& bodyStart)
{
    static constexpr char prefix[] = "FWLIST:";
    // sizeof counts the terminating NUL, so the 8 bytes of the array give a prefix of 7.
    constexpr size_t prefixLength = sizeof (prefix) - 1;
    const auto* data = static_cast<const char*> (bytes.getData());
    const auto size = bytes.getSize();
    list.versions.clear();

    // The size is tested first, so that memcmp() does not read past a short body.
    if (size < prefixLength || std::memcmp (data, prefix, prefixLength) != 0)
    {
        // What it starts with instead: its first characters up to a NUL, as far as they are text.
        auto length = juce::jmin (size, (size_t) 8);

        if (const auto* nul = length > 0 ? static_cast<const char*> (std::memchr (data, 0, length)) : nullptr)
            length = (size_t) (nul - data);

        // The cut at 8 bytes can fall inside a multi-byte character. Seven ASCII letters followed
        // by the first byte of a two-byte character shrink from 8 bytes to 7, which is text again;
        // at worst the length reaches 0.
        while (length > 0 && ! OutsideText::fromBytes (data, length).has_value())
            --length;

        bodyStart = OutsideText::fromBytes (data, length).value_or (juce::String());
        return CatalogueBody::notACatalogue;
    }

    // The whole body is judged: a NUL would end the text early and hide what
    // follows it, and bytes that are not UTF-8 are no text at all.
    const auto text = OutsideText::fromBytes (data + prefixLength, size - prefixLength);

    if (! text.has_value() || ! list.initFromStr (*text))
        return CatalogueBody::invalid;

    return CatalogueBody::valid;
}

//==============================================================================
juce::String FirmwareDownloader::getImageAddress (const FirmwareVersion& version) const
{
    // The path depends on deviceID as well as the version, so the model must be set before. A beta
    // version gives "beta/firmware-", the compact model, "-", the version and ".fw"; one that is
    // neither beta nor alpha lies directly under the root.
    return serverRoot + (version.isBetaVersion() ? "beta/" : (version.isAlphaVersion() ? "alpha/" : ""))
           + "firmware-" + deviceID.toStringCompact() + "-" + version.getVersionString() + ".fw";
}

// The version must come from the current list, which supplies its digest; the assertion checks
// this in debug builds.
FirmwareDownloader::download_result FirmwareDownloader::downloadFirmware (const juce::String& versionText)
{
    jassert (firmwareList.isVersionInList (versionText));

    // Done before the request, so that after a failed download no earlier image can be mistaken
    // for the requested one.
    forgetImage();
    const auto entry = firmwareList[versionText];
    const auto address = getImageAddress (entry.version);
    // The connection timeout is passed twice: it also serves as the stall timeout, for which the
    // catalogue request has a value of its own.
    auto download = HttpDownload::get (address, { imageConnectionTimeoutMs, imageConnectionTimeoutMs, imageDeadlineMs,
                                                  maxRedirects, maxImageBytes, shouldStop });
    lastRequestFailure = download.failure;

    // More than any image can hold is no image, whatever the connection did.
    if (download.outcome == HttpDownload::Outcome::tooLarge)
    {
        log ("Firmware '" + address + "' is larger than any image can be (more than "
             + juce::String ((juce::int64) maxImageBytes) + " bytes)");
        return DOWNLOAD_INVALID;
    }

    if (download.outcome != HttpDownload::Outcome::complete)
    {
        log ("Failed to download firmware from '" + address + "'");
        logBound (download.outcome, address);
        return DOWNLOAD_FAILED;
    }

    auto check = checkImage (download.body, entry, deviceID, address);
    return keepImage (std::move (download.body), check);
}

// Takes an image that did not come through downloadFirmware() and puts it in the same state as a
// download. The returned check tells whether it was kept, and why not.
FirmwareDownloader::ImageCheck FirmwareDownloader::useLocalImage (juce::MemoryBlock image, const juce::String& source,
                                                                  DeviceID model, const juce::String& expectedSha256)
{
    forgetImage();
    deviceID = model;

    // Judged against its own header's version, and against its own digest
    // when no other is expected: every other check is the download's.
    FirmwareVersionWithSHA expected;
    // Without an expected digest the image's own is used, so the digest test in checkImage()
    // passes and the header, page and CRC tests decide.
    expected.sha256 = expectedSha256.isNotEmpty() ? expectedSha256.toLowerCase() : juce::SHA256 (image).toHexString();

    // The version blob is read at offset 14 only when the header is complete. A shorter image
    // keeps the default version here, and checkImage() refuses it by its size before versions are
    // compared.
    if (image.getSize() >= (size_t) headerBytes)
        expected.version.initFromBlob (juce::ByteOrder::littleEndianShort (static_cast<const juce::uint8*> (image.getData()) + 14));

    auto check = checkImage (image, expected, model, source);
    keepImage (std::move (image), check);
    return check;
}

// Drops the bytes together with the page count, cursor and numbers that describe them. The model
// and the version list stay, so another download can follow directly.
void FirmwareDownloader::forgetImage()
{
    firmwareData.reset();
    pageCount = 0;
    currentPageIndex = 0;
    pageNumbers.clear();
}

// The page count and page numbers are taken over even from a refused image, as far as the check
// got, while the bytes are kept only after DOWNLOAD_OK. The numbers are moved out of the check, so
// read them from the member afterwards.
FirmwareDownloader::download_result FirmwareDownloader::keepImage (juce::MemoryBlock&& image, ImageCheck& check)
{
    if (check.pageCount.has_value())
        pageCount = *check.pageCount;

    if (check.pageNumbers.has_value())
        pageNumbers = std::move (*check.pageNumbers);

    if (check.result != DOWNLOAD_OK)
    {
        log (check.problem);
        return check.result;
    }

    firmwareData = std::move (image);
    return DOWNLOAD_OK;
}

// Runs the tests in order and stops at the first that fails. Later tests lean on earlier ones: the
// size tests make the fixed offsets and the record loop stay inside the image. It changes no
// member of the downloader; keepImage() applies the result.
FirmwareDownloader::ImageCheck FirmwareDownloader::checkImage (const juce::MemoryBlock& image,
                                                               const FirmwareVersionWithSHA& expected,
                                                               DeviceID expectedDevice, const juce::String& source)
{
    ImageCheck check;
    // Returns the check with the fields filled so far, so a caller can still see, for example, the
    // header's model of a refused image. The reason leaves out the source, the problem names it.
    const auto fail = [&check, &source] (const juce::String& problem, download_result result = DOWNLOAD_INVALID)
    {
        check.result = result;
        check.reason = problem;
        check.problem = "Firmware '" + source + "' " + problem;
        return check;
    };

    const auto size = image.getSize();
    const auto* bytes = static_cast<const juce::uint8*> (image.getData());
    const auto word = [bytes] (size_t offset) { return juce::ByteOrder::littleEndianInt (bytes + offset); };

    if (size == 0)
        return fail ("is empty!", DOWNLOAD_FAILED);

    if (size < (size_t) headerBytes)
        return fail ("is smaller than the header size: " + juce::String ((juce::int64) size));

    // Compared before the header is interpreted, so a damaged download is reported as a wrong
    // digest and not as whichever field the damage hit.
    const auto digest = juce::SHA256 (image).toHexString();

    if (digest != expected.sha256)
        return fail ("has an invalid SHA256 hash: " + digest + " (expected: " + expected.sha256 + ")");

    if (std::memcmp (bytes, "HvN FW", 6) != 0)
        return fail ("has an invalid header ID: " + OutsideText::describe (bytes, 6));

    const auto formatVersion = juce::ByteOrder::littleEndianShort (bytes + 6);

    if (formatVersion != supportedFormatVersion)
        return fail ("has an invalid version: " + hex (formatVersion) + ", only version " + hex (supportedFormatVersion)
                         + " is supported",
                     DOWNLOAD_NEWER_FORMAT);

    const auto headerPageCount = word (8);
    check.pageCount = static_cast<juce::int32> (headerPageCount);
    const DeviceID headerDevice ((int) juce::ByteOrder::littleEndianShort (bytes + 12));
    check.headerDevice = headerDevice;
    const auto versionBlob = juce::ByteOrder::littleEndianShort (bytes + 14);

    // 36 is the 32 header bytes plus the final 4-byte global CRC. The product is formed in 64 bits
    // because a page count near the 32-bit limit would otherwise wrap and could match a small
    // file.
    if ((juce::uint64) size != 36 + (juce::uint64) pageRecordBytes * headerPageCount)
        return fail ("with " + juce::String ((juce::int64) headerPageCount) + " pages has an invalid size: "
                     + juce::String ((juce::int64) size));

    // A header's own version or model is never valid when it names none,
    // also when it is compared with itself (the image tool without a catalogue).
    if (versionBlob != expected.version.getVersionBlob() || ! FirmwareVersion (versionBlob).isValid())
        return fail ("has an invalid version blob: 0x" + hex (versionBlob));

    if (headerDevice != expectedDevice || ! headerDevice.isValid())
        return fail ("has an invalid device ID: 0x" + headerDevice.toStringHex());

    juce::Array<juce::uint32> globalWords;
    // Refers to the list inside the check, so when a page fails, the numbers of the pages before
    // it are still reported.
    auto& passedPages = check.pageNumbers.emplace();

    // The global CRC runs over the eight header words and then the stored CRC of each page in file
    // order, not over the page data itself, which the page CRCs cover.
    for (size_t i = 0; i < 8; ++i)
        globalWords.add (word (4 * i));

    const auto lastWordOffset = size - 4;

    // Records follow one another up to the global CRC. With two pages the last word lies at 32
    // plus two records, so the loop runs twice and ends there.
    for (size_t record = (size_t) headerBytes; record < lastWordOffset; record += (size_t) pageRecordBytes)
    {
        // The number is decoded from the record's first word, while getFWPageData() hands that
        // word on undecoded.
        const auto number = BootloaderComm::PageWord::decode (word (record)).number;
        const auto stored = word (record + 4);
        juce::uint32 data[pageWords];

        for (size_t i = 0; i < (size_t) pageWords; ++i)
            data[i] = word (record + 8 + 4 * i);

        const auto computed = CRC32::calculate (data, (size_t) pageWords);

        if (passedPages.contains (number))
            return fail ("has a duplicate page number: " + juce::String ((juce::int64) number));

        // Pages 0 to 3 are refused, which agrees with getEmptyCodePageNumbers() starting at 4.
        if (number < 4 || number > 127)
            return fail ("has an invalid page number: " + juce::String ((juce::int64) number));

        if (computed != stored)
            return fail ("has an invalid CRC for page " + juce::String ((juce::int64) number) + ": 0x" + hex (stored)
                         + " (computed: 0x" + hex (computed) + ")");

        passedPages.add (number);
        globalWords.add (stored);
    }

    const auto storedGlobal = word (lastWordOffset);
    const auto computedGlobal = CRC32::calculate (globalWords);

    if (storedGlobal != computedGlobal)
        return fail ("has an invalid global CRC: 0x" + hex (storedGlobal) + " (computed: 0x" + hex (computedGlobal) + ")");

    check.result = DOWNLOAD_OK;
    return check;
}

//==============================================================================
juce::uint32 FirmwareDownloader::wordAt (size_t byteOffset) const
{
    // Reads a little-endian word whatever the machine's byte order or the offset's alignment.
    // There is no bounds check: callers rely on a held image having passed the size test.
    return juce::ByteOrder::littleEndianInt (static_cast<const juce::uint8*> (firmwareData.getData()) + byteOffset);
}

juce::uint16 FirmwareDownloader::getDownloadedFirmwareVersionBlob() const
{
    if (! holdsImage())
        return FirmwareVersion::invalidBlob;

    return juce::ByteOrder::littleEndianShort (static_cast<const juce::uint8*> (firmwareData.getData()) + 14);
}

// Copies the record under the cursor; data needs room for pageWords words. Pages come in the order
// of the file, which need not be the order of their numbers.
void FirmwareDownloader::getFWPageData (juce::uint32* pageNumberWord, juce::uint32* crc, juce::uint32* data) const
{
    jassert (holdsImage() && pageNumberWord != nullptr && crc != nullptr && data != nullptr);
    jassert (currentPageIndex < pageCount);

    const auto record = (size_t) headerBytes + (size_t) pageRecordBytes * (size_t) currentPageIndex;
    *pageNumberWord = wordAt (record);
    *crc = wordAt (record + 4);

    for (size_t i = 0; i < (size_t) pageWords; ++i)
        data[i] = wordAt (record + 8 + 4 * i);
}

// Returns false on the last page and leaves the cursor there. With three pages it goes from 0 to 1
// to 2 and then refuses, so read the current page first and advance after it.
bool FirmwareDownloader::nextFWPage()
{
    if (currentPageIndex >= pageCount - 1)
        return false;

    ++currentPageIndex;
    return true;
}

void FirmwareDownloader::getAesIV (juce::uint32* iv) const
{
    jassert (holdsImage() && iv != nullptr);

    // The IV is the last four words of the header, at offsets 16, 20, 24 and 28; iv needs room for
    // four words.
    for (size_t i = 0; i < 4; ++i)
        iv[i] = wordAt (16 + 4 * i);
}

juce::Array<juce::uint32> FirmwareDownloader::getEmptyCodePageNumbers() const
{
    jassert (holdsImage());
    return getEmptyCodePageNumbers (getDownloadedFirmwareVersion(), pageNumbers);
}

// Lists the code pages the image has no data for, in rising order. Version 4.0 itself still has
// the limit 32, so an image of it with pages 4 to 29 gives 30 and 31; for 4.1 the search goes on
// to page 47. Pages at or above the limit play no part.
juce::Array<juce::uint32> FirmwareDownloader::getEmptyCodePageNumbers (const FirmwareVersion& version,
                                                                       const juce::Array<juce::uint32>& pages)
{
    // Firmware after 4.0 has more code pages.
    const juce::uint32 limit = version > FirmwareVersion (juce::String ("4.0")) ? 48 : 32;
    juce::Array<juce::uint32> empty;

    for (juce::uint32 page = 4; page < limit; ++page)
        if (! pages.contains (page))
            empty.add (page);

    return empty;
}

} // namespace Halvorin
