// halvorin-update-demo: halvorin-update on simulated devices and the demo's
// firmware server on loopback. The devices persist between runs.

#include "Console.h"
#include "SimulatedDeviceStore.h"
#include "UpdateTool.h"

#include <DemoSetup.h>
#include <SimulatedFirmwareServer.h>
#include <SimulatedLibusb.h>
#include <SimulatedMidiPortLayer.h>

#include <cstdio>

namespace
{
    using namespace Halvorin::Simulation;

    constexpr const char* programName = "halvorin-update-demo";

    const char* demoUsage =
        "\n"
        "Demo options (the devices are simulated and kept between runs):\n"
        "  --sim DEVICE[,DEVICE]   plug in these devices instead, for example\n"
        "                          zinda2:normal:2.0, cadentor:bootloader:none or\n"
        "                          cadentor:normal:1.0:old; or none; each in the USB\n"
        "                          socket named after '@' (zinda2:normal:2.0@1-2.3),\n"
        "                          by default the first free one of 1-1, 1-2, ...\n"
        "  --sim-reset             start again with the demo's device, zinda2:normal:2.0\n"
        "  --sim-state FILE        keep the devices in FILE (default:\n"
        "                          ~/.cache/halvorin-update-demo/devices.json)\n"
        "  --sim-latency MS        time each USB transfer takes (default 1)\n"
        "  --sim-single-tt HUB     the hub at this port path (1-4) has a single\n"
        "                          transaction translator: one transfer at a time to\n"
        "                          the devices behind it (1-4.1, 1-4.2, ...)\n"
        "  --sim-no-usb-access     the system refuses to open devices in bootloader\n"
        "                          mode, as without the udev rule\n";

    struct DemoOptions
    {
        // Has a value only once --sim or --sim-reset was given. Each of them fills it anew, so the
        // last one on the command line wins.
        std::optional<std::vector<SimulatedDeviceStore::Description>> devices;
        juce::File stateFile = SimulatedDeviceStore::getDefaultFile();
        int latencyMs = DemoSetup::transferLatencyMs;
        juce::StringArray singleTranslatorHubs;
        bool usbAccessRefused = false;
    };

    /** Takes the demo's own options out of the arguments. */
    bool takeDemoOptions (juce::StringArray& arguments, DemoOptions& options, juce::String& error)
    {
        // The loop header has no increment: removing an option moves the next argument to position
        // i, and only an argument left in place advances it. With "--sim-latency 5 check", both
        // words go at i = 0 and "check" is then read at 0.
        for (int i = 0; i < arguments.size();)
        {
            const auto option = arguments[i].upToFirstOccurrenceOf ("=", false, false);

            if (option == "--sim-reset")
            {
                // This is the vector's count-and-value constructor: a list of exactly one device,
                // the demo's own.
                options.devices.emplace (1, SimulatedDeviceStore::Description { DemoSetup::deviceHardwareId,
                                                                                SimulatedDevice::Mode::normal,
                                                                                SimulatedFirmwareServer::blobOf (DemoSetup::deviceVersion),
                                                                                false, DemoSetup::devicePortPath });
                arguments.remove (i);
                continue;
            }

            if (option == "--sim-no-usb-access")
            {
                options.usbAccessRefused = true;
                arguments.remove (i);
                continue;
            }

            // What follows "--" is no option, even if it is spelled like one. The "--" itself
            // stays in the arguments for the tool's own parser.
            if (option == "--")
                break;

            // Anything else belongs to the tool and is left where it is, in its order, for
            // UpdateCommandLine::parse().
            if (option != "--sim" && option != "--sim-state" && option != "--sim-latency" && option != "--sim-single-tt")
            {
                ++i;
                continue;
            }

            // Both spellings are taken: "--sim-latency=5" is one argument, "--sim-latency 5" is
            // two.
            const bool inline_ = arguments[i].containsChar ('=');

            if (! inline_ && i + 1 >= arguments.size())
            {
                error = "the option " + option + " needs a value";
                return false;
            }

            // The value is copied before its arguments are removed, as afterwards position i holds
            // the next one.
            const auto value = inline_ ? arguments[i].fromFirstOccurrenceOf ("=", false, false) : arguments[i + 1];
            arguments.removeRange (i, inline_ ? 1 : 2);

            if (option == "--sim")
            {
                // The list is created empty and filled by the parser in place. When that fails,
                // the parser's error text goes back to the caller.
                if (! SimulatedDeviceStore::parseDescriptions (value, options.devices.emplace(), error))
                    return false;
            }
            else if (option == "--sim-single-tt")
            {
                // This checks the characters only, not whether such a hub exists: "1-4" and
                // "1-4.2" pass, while "4" has no hyphen and is refused.
                if (value.isEmpty() || ! value.containsOnly ("0123456789-.") || ! value.containsChar ('-'))
                {
                    error = "'" + value + "' is not a hub's USB port path (for example 1-4)";
                    return false;
                }

                options.singleTranslatorHubs.add (value);
            }
            else if (option == "--sim-state")
            {
                // A relative path counts from the working directory; an absolute one is taken as
                // it is.
                options.stateFile = juce::File::getCurrentWorkingDirectory().getChildFile (value);
            }
            else if (! value.containsOnly ("0123456789") || value.isEmpty() || value.getIntValue() > 1000)
            {
                // Since only digits pass, "-1" and "1.5" are refused just as "1001" and an empty
                // value are.
                error = "the transfer time must be 0 to 1000 ms";
                return false;
            }
            else
            {
                options.latencyMs = value.getIntValue();
            }
        }

        return true;
    }

    /** The demo's devices and server around one run of the tool; returns its exit status. */
    int runDemo (juce::StringArray arguments)
    {
        using Halvorin::UpdateTool;

        UpdateTool::keepFrameworkOutputOffStandardError();
        DemoOptions options;
        juce::String error;
        const bool demoOptionsRead = takeDemoOptions (arguments, options, error);
        // The tool's parser sees what takeDemoOptions() left. It runs even after a demo option was
        // refused, because the refusal below still needs to know whether JSON was asked for.
        auto commandLine = Halvorin::UpdateCommandLine::parse (arguments);

        if (! demoOptionsRead)
        {
            // refuse() returns a new command line, so the flag is saved across the assignment;
            // without this the error would lose the format asked for.
            const bool json = commandLine.json;
            commandLine = Halvorin::UpdateCommandLine::refuse (error);
            commandLine.json = json;
        }

        // Declared before the server, the store and the tool, so it is destroyed after them and
        // JUCE stays initialised for as long as they exist.
        const juce::ScopedJuceInitialiser_GUI juce;

        // A refused command line changes nothing, the stored devices included.
        if (commandLine.error.isNotEmpty() || commandLine.command == Halvorin::UpdateCommandLine::Command::none
            || commandLine.command == Halvorin::UpdateCommandLine::Command::version
            || commandLine.command == Halvorin::UpdateCommandLine::Command::help)
            return UpdateTool (nullptr, {}, programName, demoUsage).run (commandLine);

        SimulatedFirmwareServer server;
        DemoSetup::publishReleases (server);

        auto& bus = SimulatedBus::get();
        bus.setTransferLatencyMs (options.latencyMs);
        SimulatedDeviceStore store (options.stateFile);

        // The steps run in this order and stop at the first that fails, with its reason in
        // `error`. No device is plugged in unless the state can be saved and the lock is held.
        if (! store.canSave (error) || ! store.takeLock (error) || ! store.plugIn (bus, options.devices, error))
            return UpdateTool (nullptr, {}, programName).reportSetUpFailure (commandLine, Halvorin::ToolOutcome::Code::simulationFailed, error);

        for (const auto& hub : options.singleTranslatorHubs)
            bus.addSingleTranslatorHub (hub);

        if (options.usbAccessRefused)
            SimulatedLibusb::get().failNext (SimulatedLibusb::Call::open, -3 /* LIBUSB_ERROR_ACCESS */, std::numeric_limits<int>::max());

        // Failure stands until the run returns its own status. The block below ends the tool
        // before store.save() reads the bus, so the engine is gone by the time the devices are
        // saved.
        int status = Halvorin::ToolOutcome::exitFailure;
        {
            UpdateTool tool (new Halvorin::MIDISysExComm (std::make_unique<SimulatedMidiPortLayer>()), server.getRootAddress(), programName);
            // Each further link the tool asks for gets a simulated port layer of its own, like the
            // first.
            tool.setMidiLinkMaker ([] { return new Halvorin::MIDISysExComm (std::make_unique<SimulatedMidiPortLayer>()); });
            status = tool.run (commandLine);
        }

        // A failed save turns even a successful run into a failure, as the next run would not find
        // the devices as this one left them.
        if (! store.save (bus, error))
        {
            std::fprintf (stderr, "%s: %s\n", programName, error.toRawUTF8());
            status = Halvorin::ToolOutcome::exitFailure;
        }

        bus.reset();
        return status;
    }
}

// endProcess() gets the status only after runDemo() has returned, when the devices are saved and
// the server, the store and JUCE are shut down.
int main (int argc, char* argv[])
{
    // Before anything opens a file: the arguments' own may be opened.
    Halvorin::Console::takeClosedStandardStreams();

    // A run stopped by a signal ends by it once the devices are saved.
    return Halvorin::StopSignals::endProcess (runDemo (Halvorin::CommandLineArguments::read (argc, argv)));
}
