// A downloaded (or chosen) firmware image: every check, then the pages as the
// programming sequence reads them.
#include <halvorin_upgrade/halvorin_upgrade_internal.h>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    using Halvorin::FirmwareDownloader;
    const juce::MemoryBlock image (data, size);

    for (const auto model : { Halvorin::DeviceID::HWID_CADENTOR, Halvorin::DeviceID::HWID_ZINDA_II })
    {
        FirmwareDownloader downloader ("http://127.0.0.1:1/");
        const auto check = downloader.useLocalImage (image, "fuzz", model, {});

        if (check.result != FirmwareDownloader::DOWNLOAD_OK)
            continue;

        // A valid image is what the sequences walk through.
        if (downloader.getFWPageCount() < 0 || downloader.getFWPageCount() > FirmwareDownloader::maxPages)
            __builtin_trap();

        juce::uint32 iv[4], pageWord = 0, crc = 0, words[FirmwareDownloader::pageWords];
        downloader.getAesIV (iv);

        if (downloader.getFWPageCount() > 0)
        {
            downloader.resetFWPageNo();

            do
            {
                downloader.getFWPageData (&pageWord, &crc, words);

                if (Halvorin::CRC32::calculate (words, (size_t) FirmwareDownloader::pageWords) != crc)
                    __builtin_trap();
            }
            while (downloader.nextFWPage());
        }

        downloader.getEmptyCodePageNumbers();
    }

    return 0;
}
