/*
 * Derives the lock's name from the device's socket and makes a holder's raw bytes presentable, for
 * the platform-specific parts of the lock to use.
 */
namespace Halvorin
{

juce::String DeviceRunLock::nameFor (const UsbPortPath& socket)
{
    const auto where = socket.isValid() ? socket.toString() : juce::String ("unknown-socket");
    return "device-" + where.retainCharacters ("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-");
}

juce::String DeviceRunLock::describeHolder (const juce::MemoryBlock& written)
{
    // Another process wrote it: shown only as plain characters on one line.
    juce::String shown;

    // Bytes that cannot be decoded leave `shown` empty, which ends as "another program". Control
    // characters are dropped, line breaks among them.
    if (const auto text = OutsideText::fromBytes (written.getData(), written.getSize()))
        for (const auto character : *text)
            if (character >= 0x20 && (character < 0x7F || character > 0x9F))
                shown += juce::String::charToString (character);

    shown = shown.trim().substring (0, 120);
    return shown.isEmpty() ? juce::String ("another program") : shown;
}

} // namespace Halvorin
