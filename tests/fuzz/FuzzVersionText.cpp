// Version texts: from the catalogue, the command line and image headers.
#include <halvorin_upgrade/halvorin_upgrade_internal.h>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    using Halvorin::FirmwareVersion;
    FirmwareVersion version;

    // Texts reach a version only as checked text (catalogue, command line);
    // one taken as a version names exactly the blob its canonical text names.
    const auto text = Halvorin::OutsideText::fromBytes (data, size);

    if (text.has_value() && version.initFromStr (*text))
    {
        const FirmwareVersion again (version.toString());

        if (! again.isValid() || again.getVersionBlob() != version.getVersionBlob())
            __builtin_trap();
    }

    if (size >= 2)
    {
        const FirmwareVersion fromBlob ((juce::uint16) (data[0] | data[1] << 8));

        if (fromBlob.isValid() && FirmwareVersion (fromBlob.toString()).getVersionBlob() != fromBlob.getVersionBlob())
            __builtin_trap();
    }

    return 0;
}
