// The bytes a device sends back over USB-MIDI, made into a message as the
// MIDI input does, then read as a reply to either request.
#include <halvorin_core/halvorin_core.h>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size == 0 || size > 4096)
        return 0;

    int bytesUsed = 0;
    const juce::MidiMessage message (data, (int) size, bytesUsed, 0);

    if (! message.isSysEx())
        return 0;

    int hardwareId = 0;
    juce::uint16 versionBlob = 0;
    Halvorin::MIDISysExComm::decodeVersionReply (message.getSysExData(), message.getSysExDataSize(), hardwareId, versionBlob);
    Halvorin::MIDISysExComm::decodeOldErrorDataReply (message.getSysExData(), message.getSysExDataSize(), versionBlob);
    Halvorin::DeviceID (hardwareId).toStringPretty();
    return 0;
}
