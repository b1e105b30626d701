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
        format, behind an old bootloader). */
    struct Description
    {
        int hardwareId = 0;
        SimulatedDevice::Mode mode = SimulatedDevice::Mode::normal;
        juce::uint16 versionBlob = 0xFFFF;
        bool oldFirmwareFormat = false;
    };

    /** Reads "DEVICE[,DEVICE]" or "none"; false for a malformed text. */
    static bool parseDescriptions (const juce::String& text, std::vector<Description>& devices, juce::String& error);

    /** $XDG_CACHE_HOME (or ~/.cache) /halvorin-update-demo/devices.json */
    static juce::File getDefaultFile();

    explicit SimulatedDeviceStore (juce::File file);

    /** Plugs in what the file holds, or the described devices when given, or
        the demo's device when neither. */
    bool plugIn (SimulatedBus& bus, const std::optional<std::vector<Description>>& described, juce::String& error);

    /** Writes the devices as they are now (after any restart has finished). */
    bool save (SimulatedBus& bus, juce::String& error);

private:
    static SimulatedDevice& add (SimulatedBus& bus, const Description& description);

    const juce::File file;
    std::vector<SimulatedDevice*> devices;
};

} // namespace Halvorin::Simulation
