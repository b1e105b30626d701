/*
 * Holds a function and runs it at most once: on reset, on destruction or when another connection
 * is assigned over it. Moving hands that duty on and leaves the source with nothing to run.
 */
namespace Halvorin
{

MidiDeviceListConnection::MidiDeviceListConnection (std::function<void()> disconnectFunction)
    : disconnect (std::move (disconnectFunction))
{
}

MidiDeviceListConnection::MidiDeviceListConnection (MidiDeviceListConnection&& other) noexcept
    : disconnect (std::exchange (other.disconnect, nullptr))
{
}

MidiDeviceListConnection& MidiDeviceListConnection::operator= (MidiDeviceListConnection&& other) noexcept
{
    if (this != &other)
    {
        reset();
        disconnect = std::exchange (other.disconnect, nullptr);
    }

    return *this;
}

MidiDeviceListConnection::~MidiDeviceListConnection()
{
    reset();
}

void MidiDeviceListConnection::reset()
{
    // Emptied before the call, so a second reset, even one made from within the function, does
    // nothing.
    if (auto function = std::exchange (disconnect, nullptr))
        function();
}

} // namespace Halvorin
