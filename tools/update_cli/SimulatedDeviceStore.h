#pragma once

#include <SimulatedBus.h>

namespace Halvorin::Simulation
{

/** The command-line demo's simulated devices between runs: model, mode,
    firmware version and flash, kept in a JSON file, so that one run can
    upgrade a device and the next one sees the result. */
class SimulatedDeviceStore
{
public:
    /** One device as a user describes it: "zinda2:normal:2.0",
        "cadentor:bootloader:none", "cadentor:normal:1.0:old" (old firmware
        format, behind an old bootloader), each optionally with its socket:
        "zinda2:normal:2.0@1-2.3", or "@?" for a device whose MIDI ports the
        system does not place (as Windows does not). */
    struct Description
    {
        int hardwareId = 0;
        SimulatedDevice::Mode mode = SimulatedDevice::Mode::normal;
        juce::uint16 versionBlob = 0xFFFF;
        bool oldFirmwareFormat = false;
        juce::String usbPortPath;   // empty: the first free of 1-1, 1-2, ...
        bool midiPortPlaced = true;
        juce::String midiJackName { "Commands" };   // as the firmware names its port; kept in the file only
    };

    /** Whether this is a port path as the kernel writes one ("1-2.3"). */
    static bool isPortPath (const juce::String& text);

    /** Reads "DEVICE[,DEVICE]" or "none"; false for a malformed text (or
        two devices in one socket). Devices without a socket get theirs. */
    static bool parseDescriptions (const juce::String& text, std::vector<Description>& devices, juce::String& error);

    /** $XDG_CACHE_HOME (or ~/.cache) /halvorin-update-demo/devices.json */
    static juce::File getDefaultFile();

    explicit SimulatedDeviceStore (juce::File file);

    /** Plugs in what the file holds, or the described devices when given, or
        the demo's device when neither. */
    bool plugIn (SimulatedBus& bus, const std::optional<std::vector<Description>>& described, juce::String& error);

    /** Whether save() can write the file: checked before a run, so that a
        run is never carried out only to find its result cannot be kept. */
    bool canSave (juce::String& error) const;

    /** Takes the devices for this process until the store goes: a second
        demo on the same file waits for the first to save its devices (up to
        lockWaitMs, saying so once), so that neither undoes the other's run. */
    bool takeLock (juce::String& error);

    static constexpr int lockWaitMs = 120000;

    /** Writes the devices as they are now (after any restart has finished). */
    bool save (SimulatedBus& bus, juce::String& error);

    /** Far above what the devices of a demo take (about 180 KB each). */
    static constexpr size_t maxFileBytes = 16 * 1024 * 1024;
    /** The file's JSON is a list of flat objects: two levels, a few spare. */
    static constexpr int maxNesting = 8;

private:
    static SimulatedDevice& add (SimulatedBus& bus, const Description& description);
    /** The file's JSON, or nothing when it is too large, too deeply nested
        (the framework's parser recurses per level) or no JSON. */
    std::optional<juce::var> readState() const;
    juce::String unreadableText() const;

    const juce::File file;
    std::vector<SimulatedDevice*> devices;

    struct HeldLock;
    std::unique_ptr<HeldLock> heldLock;

public:
    ~SimulatedDeviceStore();
};

} // namespace Halvorin::Simulation
