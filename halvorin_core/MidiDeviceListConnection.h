#pragma once

namespace Halvorin
{

/** Keeps a port-list change callback registered for as long as it lives;
    the small equivalent of the MIDI device list connection of newer JUCE
    versions. */
class MidiDeviceListConnection
{
public:
    MidiDeviceListConnection() = default;
    explicit MidiDeviceListConnection (std::function<void()> disconnectFunction);
    MidiDeviceListConnection (MidiDeviceListConnection&& other) noexcept;
    MidiDeviceListConnection& operator= (MidiDeviceListConnection&& other) noexcept;
    ~MidiDeviceListConnection();

    /** Unregisters the callback now; no call is made after this returns. */
    void reset();

private:
    std::function<void()> disconnect;

    JUCE_DECLARE_NON_COPYABLE (MidiDeviceListConnection)
};

} // namespace Halvorin
