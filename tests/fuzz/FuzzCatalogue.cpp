// A catalogue response body, as the firmware server sends it.
#include <halvorin_upgrade/halvorin_upgrade_internal.h>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    using Halvorin::FirmwareDownloader;
    FirmwareDownloader::FirmwareList list;
    juce::String bodyStart;
    const auto verdict = FirmwareDownloader::readCatalogueBody (juce::MemoryBlock (data, size), list, bodyStart);

    if (verdict != FirmwareDownloader::CatalogueBody::notACatalogue && bodyStart.isNotEmpty())
        __builtin_trap();

    // Whatever was read is newest first, with a digest of 64 hex digits each.
    for (size_t i = 0; i < list.versions.size(); ++i)
    {
        const auto& entry = list.versions[i];

        if (entry.sha256.length() != 64 || ! entry.sha256.containsOnly ("0123456789abcdef"))
            __builtin_trap();

        if (i > 0 && entry.version > list.versions[i - 1].version)
            __builtin_trap();
    }

    list.getVersionList();
    return 0;
}
