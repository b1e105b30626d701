#pragma once

namespace Halvorin
{

/** The firmware server's client: fetches the catalogue of published versions
    for a model, then downloads, validates and serves one firmware image. */
class FirmwareDownloader
{
public:
    enum download_result : juce::int32
    {
        DOWNLOAD_OK = 0,
        DOWNLOAD_FAILED = 1,
        DOWNLOAD_INVALID = 2,
        DOWNLOAD_NEWER_FORMAT = 3
    };

    /** libcurl's connection time-out covers the name lookup, TCP and the TLS
        handshake together: five round trips and more on a satellite or a
        waking mobile link. */
    static constexpr int catalogueConnectionTimeoutMs = 6000;
    static constexpr int maxRedirects = 5;
    static constexpr int headerBytes = 32;
    static constexpr int pageRecordBytes = 1032;
    static constexpr int pageWords = 256;
    static constexpr int maxPages = 124; // pages 4 to 127, each at most once

    /** A catalogue is a few hundred bytes, fetched while the window waits. */
    static constexpr int catalogueDeadlineMs = 10000;
    /** No stall limit of its own: a slow link or a busy server may take
        seconds to the first byte, and the deadline bounds the wait. */
    static constexpr int catalogueStallTimeoutMs = catalogueDeadlineMs;
    /** Connecting for an image, and a stalled image transfer, end after this long. */
    static constexpr int imageConnectionTimeoutMs = 30000;
    /** An image is at most 128 KB: three minutes allow for a slow line. */
    static constexpr int imageDeadlineMs = 180000;
    static constexpr size_t maxImageBytes = 36 + (size_t) pageRecordBytes * maxPages;
    /** Far above any real catalogue. */
    static constexpr size_t maxCatalogueBytes = 1024 * 1024;
    static constexpr juce::uint16 supportedFormatVersion = 0x0100;

    /** One catalogue entry: a version and the SHA-256 of its image file. */
    class FirmwareVersionWithSHA
    {
    public:
        bool initFromStr (const juce::String& entryText);
        bool operator< (const FirmwareVersionWithSHA& other) const { return version > other.version; }

        FirmwareVersion version;
        juce::String sha256;
    };

    /** The catalogue, newest version first. */
    class FirmwareList
    {
    public:
        bool initFromStr (const juce::String& text);
        juce::StringArray getVersionList() const;
        bool isVersionInList (const juce::String& versionText) const;
        FirmwareVersionWithSHA operator[] (const juce::String& versionText) const;

        std::vector<FirmwareVersionWithSHA> versions;

    private:
        void sortNewestFirst();
    };

    /** What the checks of an image found; `problem` is the log text of the
        first failed check, `reason` the same without the image's name. */
    struct ImageCheck
    {
        download_result result = DOWNLOAD_INVALID;
        juce::String problem;
        juce::String reason;
        DeviceID headerDevice;                                 // once the header was read
        std::optional<juce::int32> pageCount;                  // once the header was read
        std::optional<juce::Array<juce::uint32>> pageNumbers;  // once the pages were reached: those that passed
    };

    /** What a catalogue response body holds. */
    enum class CatalogueBody { valid, notACatalogue, invalid };

    /** Reads a catalogue response body into the list (which keeps the
        entries read before a malformed one); for a body that is no catalogue,
        `bodyStart` is what it starts with instead. */
    static CatalogueBody readCatalogueBody (const juce::MemoryBlock& body, FirmwareList& list, juce::String& bodyStart);

    /** Talks to the firmware server at this root address (https://HOST/). */
    explicit FirmwareDownloader (juce::String serverRootAddress = getDefaultServerRootAddress());

    static juce::String getDefaultServerRootAddress();

    /** Where the catalogue of a model is asked for. */
    static juce::String getCatalogueAddress (const juce::String& serverRootAddress, DeviceID model, bool beta, bool alpha);

    /** The limits a catalogue request runs under (no stop check). */
    static HttpDownload::Options getCatalogueRequestOptions();

    //==============================================================================
    juce::String setDeviceIDAndUpdateList (DeviceID model, bool beta, bool alpha);
    /** The transfer library's words for why the last request (catalogue or
        image) got no whole answer ("Couldn't connect to server"); empty when
        it got one. The user texts above keep their own wording. */
    juce::String getLastRequestFailure() const          { return lastRequestFailure; }
    juce::StringArray getFirmwareVersionList() const    { return firmwareList.getVersionList(); }
    bool isFirmwareListReady() const                    { return ! firmwareList.versions.empty(); }

    //==============================================================================
    download_result downloadFirmware (const juce::String& versionText);
    /** Takes an image that did not come from the server (a file the user
        chose) for this model, after every check a download gets; its digest
        is compared only when one is expected (empty: none). */
    ImageCheck useLocalImage (juce::MemoryBlock image, const juce::String& source, DeviceID model,
                              const juce::String& expectedSha256);
    juce::uint16 getDownloadedFirmwareVersionBlob() const;
    FirmwareVersion getDownloadedFirmwareVersion() const { return FirmwareVersion (getDownloadedFirmwareVersionBlob()); }
    juce::int32 getFWPageCount() const                   { return pageCount; }
    void resetFWPageNo()                                 { currentPageIndex = 0; }
    void getFWPageData (juce::uint32* pageNumberWord, juce::uint32* crc, juce::uint32* data) const;
    bool nextFWPage();
    void getAesIV (juce::uint32* iv) const;
    juce::Array<juce::uint32> getEmptyCodePageNumbers() const;

    juce::String getImageAddress (const FirmwareVersion& version) const;
    /** Where the catalogue of this model was asked for last. */
    juce::String getCatalogueAddressInUse (bool beta, bool alpha) const { return getCatalogueAddress (serverRoot, deviceID, beta, alpha); }
    /** The image that passed every check, as it came; empty when none is held. */
    const juce::MemoryBlock& getImage() const            { return firmwareData; }

    /** Asked at least once a second during a request: true ends it (as a
        failed transfer). Set by the owner of the thread that downloads. */
    void setStopCheck (std::function<bool()> check)      { shouldStop = std::move (check); }

    /** Every check the program applies to an image, in order, against the
        catalogue entry and model it must match. Also used by the image tool. */
    static ImageCheck checkImage (const juce::MemoryBlock& image, const FirmwareVersionWithSHA& expected,
                                  DeviceID expectedDevice, const juce::String& source);

    static juce::Array<juce::uint32> getEmptyCodePageNumbers (const FirmwareVersion& version,
                                                              const juce::Array<juce::uint32>& pageNumbers);

private:
    /** Nothing of an earlier image stays: its data, its pages, its count. */
    void forgetImage();
    void logBound (HttpDownload::Outcome outcome, const juce::String& address) const;
    /** Keeps a checked image (or forgets a failed one) and logs a failure. */
    download_result keepImage (juce::MemoryBlock&& image, ImageCheck& check);
    juce::uint32 wordAt (size_t byteOffset) const;
    bool holdsImage() const { return firmwareData.getSize() > 0; }
    void log (const juce::String& message) const;

    const juce::String serverRoot;
    juce::String lastRequestFailure;
    FirmwareList firmwareList;
    juce::MemoryBlock firmwareData;
    juce::int32 currentPageIndex = 0;
    juce::int32 pageCount = 0;
    DeviceID deviceID;
    juce::Array<juce::uint32> pageNumbers;
    std::function<bool()> shouldStop;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FirmwareDownloader)
};

} // namespace Halvorin
