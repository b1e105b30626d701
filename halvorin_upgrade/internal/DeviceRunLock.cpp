namespace Halvorin
{

juce::String DeviceRunLock::nameFor (const UsbPortPath& socket)
{
    const auto where = socket.isValid() ? socket.toString() : juce::String ("unknown-socket");
    return "device-" + where.retainCharacters ("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-");
}

juce::String DeviceRunLock::describeHolder (const juce::MemoryBlock& written)
{
    // Another process wrote it: shown only on one line, its controls inert.
    juce::String shown;

    if (const auto text = OutsideText::fromBytes (written.getData(), written.getSize()))
        shown = OutsideText::shown (*text);

    shown = shown.trim().substring (0, 120);
    return shown.isEmpty() ? juce::String ("another program") : shown;
}

} // namespace Halvorin
