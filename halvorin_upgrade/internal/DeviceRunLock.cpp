/*
 * Keeps a process-wide record of held lock names beside the system's own lock, and builds the lock
 * names and holder texts. The platforms' acquire() and release() report here through
 * noteHeldHere(), and the queries read the same mutex-guarded map, so runs on different threads
 * see one another's locks.
 */
namespace Halvorin
{

namespace
{
    /** The lock names this process holds (how many times) and when each was last let go. */
    struct HeldHere
    {
        struct Name
        {
            int holds = 0;
            juce::uint32 letGoAtMs = 0;
        };

        std::mutex lock;
        std::map<juce::String, Name> names;
    };

    HeldHere& heldHere()
    {
        static HeldHere held;
        return held;
    }
}

void DeviceRunLock::noteHeldHere (const juce::String& name, bool held)
{
    auto& here = heldHere();
    const std::lock_guard<std::mutex> guard (here.lock);
    auto& entry = here.names[name];

    if (held)
    {
        ++entry.holds;
    }
    else
    {
        entry.holds = juce::jmax (0, entry.holds - 1);
        entry.letGoAtMs = juce::Time::getMillisecondCounter();
    }
}

bool DeviceRunLock::isHeldHere (const juce::String& name, std::optional<juce::uint32> orLetGoSinceMs)
{
    auto& here = heldHere();
    const std::lock_guard<std::mutex> guard (here.lock);
    const auto entry = here.names.find (name);

    if (entry == here.names.end())
        return false;

    // Entries stay in the map after release, which is what makes the second half work: a name let
    // go at 5000 ms still counts for a question since 4000, but not for one since 6000.
    return entry->second.holds > 0 || (orLetGoSinceMs.has_value() && entry->second.letGoAtMs >= *orLetGoSinceMs);
}

bool DeviceRunLock::isHeldInThisProcessSince (const UsbPortPath& socket, juce::uint32 sinceMs)
{
    return isHeldHere (nameFor (socket), sinceMs);
}


juce::String DeviceRunLock::nameFor (const UsbPortPath& socket)
{
    // Devices without a valid path share one name, so two of them cannot be locked at the same
    // time.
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
