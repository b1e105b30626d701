#pragma once

// The fixture of the cases with several devices, told apart by their USB
// sockets, over the simulated stacks and (built again) over the real libusb
// and the real ALSA stack under umockdev.

#include "LibusbCase.h"
#include "../support/ToolRun.h"

#include <UpdateTool.h>

namespace HalvorinTest
{

inline const auto fw20 = FirmwareVersion ("2.0").getVersionBlob();
inline const auto fw21 = FirmwareVersion ("2.1").getVersionBlob();

class SeveralDevices : public LibusbCase
{
protected:
    void SetUp() override
    {
        LibusbCase::SetUp();
        firmware.publish (DeviceID::HWID_ZINDA_II, "2.1", FirmwareServer::makeImage (DeviceID::HWID_ZINDA_II, "2.1"));
    }

    SimulatedDevice& plugIn (int model, juce::uint16 version, Mode mode, const char* socket)
    {
        auto& device = bus.addDevice (model, version, mode, socket);
        makeDevicesQuick (device);
        return device;
    }

    /** Every device as the engine lists it: "socket model mode version". */
    static juce::String describe (const std::vector<Upgrader::device_info>& devices)
    {
        juce::StringArray lines;

        for (const auto& info : devices)
            lines.add (info.portPath.toString() + " " + info.deviceID.toStringPretty() + " "
                       + (info.inBootloaderMode ? "bootloader " : "normal ")
                       + (info.firmwareVersion.isValid() ? info.firmwareVersion.toString() : juce::String ("none"))
                       + (info.communicationError ? " not answering" : ""));

        return lines.joinIntoString (", ");
    }

    /** Runs halvorin-update in this process on the fixture's ports and server. */
    ToolRun runTool (const juce::StringArray& arguments)
    {
        return ToolRun::inThisProcess ([&]
        {
            Halvorin::UpdateTool tool (new Halvorin::MIDISysExComm (makePortLayer()), firmware.getRootAddress());
            tool.setMidiLinkMaker ([this] { return new Halvorin::MIDISysExComm (makePortLayer()); });
            return tool.run (Halvorin::UpdateCommandLine::parse (arguments));
        });
    }

    static int restartRequests (SimulatedDevice& device)
    {
        const std::lock_guard<std::mutex> guard (SimulatedBus::get().getLock());
        return (int) std::count_if (device.receivedSysEx.begin(), device.receivedSysEx.end(), [] (const juce::MemoryBlock& data)
                                    { return SimulatedDevice::isRestartToBootloaderCommand (static_cast<const juce::uint8*> (data.getData()),
                                                                                            (int) data.getSize()); });
    }
};

} // namespace HalvorinTest
