// Several devices updated at once (upgrade --all --jobs N): each run at its
// own socket with an engine of its own, in one process, over the simulated
// stacks and (built again) over the real libusb and ALSA under umockdev,
// through both restarts.

#include "SeveralDevicesCase.h"

#include <atomic>
#include <thread>

using namespace HalvorinTest;
using Halvorin::UsbPortPath;

namespace
{
    class RunsAtOnce : public SeveralDevices
    {
    protected:
        /** Counts, while it lives, the most devices seen in their bootloader at one time. */
        class BootloadersAtOnce
        {
        public:
            explicit BootloadersAtOnce (std::vector<SimulatedDevice*> devicesToWatch)
                : devices (std::move (devicesToWatch)), watcher ([this] { watch(); }) {}

            ~BootloadersAtOnce() { stop(); }

            int stop()
            {
                toEnd = true;

                if (watcher.joinable())
                    watcher.join();

                return most;
            }

        private:
            void watch()
            {
                while (! toEnd)
                {
                    const auto inBootloader = std::count_if (devices.begin(), devices.end(), [] (SimulatedDevice* device)
                                                             { return SimulatedBus::get().modeOf (*device) == Mode::bootloader; });
                    most = juce::jmax (most.load(), (int) inBootloader);
                    juce::Thread::sleep (1);
                }
            }

            std::vector<SimulatedDevice*> devices;
            std::atomic<bool> toEnd { false };
            std::atomic<int> most { 0 };
            std::thread watcher;
        };

        std::vector<SimulatedDevice*> plugInZindas (const std::vector<const char*>& sockets)
        {
            std::vector<SimulatedDevice*> devices;

            for (const auto* socket : sockets)
                devices.push_back (&plugIn (16, fw20, Mode::normal, socket));

            return devices;
        }

        static juce::String resultsOf (const juce::var& document)
        {
            juce::StringArray results;

            for (int i = 0; i < document["results"].size(); ++i)
                results.add (document["results"][i]["portPath"].toString() + " " + document["results"][i]["code"].toString());

            return results.joinIntoString (", ");
        }
    };
}

// Four Zinda IIs side by side, in neighbouring sockets: one fails mid-write
// or leaves the bus mid-write, another is held by another program. The
// others are updated as alone, each at its own socket and in its own record
// entry, and none is written by another's run.
TEST_F (RunsAtOnce, FourAtOnceWhereOneFailsAndOneIsHeld)
{
    struct Row
    {
        const char* name;
        std::function<void (SimulatedDevice&)> fault;
        const char* code;
    };

    constexpr int programPage = 0x37;

    const Row rows[] = {
        { "one failing mid-write", [] (auto& d) { d.failCrcChecksFrom = 3; d.failCrcChecksCount = 1000; }, "write-failed" },
        { "one unplugged mid-write", [] (auto& d) { d.commandFaults = { { programPage, SimulatedDevice::CommandFault::Kind::unplug } }; }, "write-failed" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        resetBus();
        auto devices = plugInZindas ({ "1-2", "1-3", "1-4", "1-5", "1-6" });
        {
            const std::lock_guard<std::mutex> guard (bus.getLock());
            row.fault (*devices[1]);
        }
        busArranged();

        Halvorin::DeviceRunLock otherProgram;
        juce::String holder;
        ASSERT_TRUE (otherProgram.acquire (UsbPortPath::fromText ("1-6"), holder));
        const auto recordBefore = Halvorin::RunRecord().read().entries.size();
        LogCapture log;

        BootloadersAtOnce watch ({ devices[0], devices[1], devices[2], devices[3] });
        const auto run = runTool ({ "upgrade", "--all", "--jobs", "4", "--yes", "--json" });
        const auto most = watch.stop();
        otherProgram.release();

        const auto document = juce::JSON::parse (run.out);
        EXPECT_EQ (run.exitStatus, 1) << run.out << run.err;
        EXPECT_EQ (document["code"].toString(), "devices-failed");
        EXPECT_EQ (resultsOf (document), juce::String ("1-2 updated, 1-3 ") + row.code + ", 1-4 updated, 1-5 updated, 1-6 device-busy");
        EXPECT_GE (most, 2) << "the runs went one after another";

        for (const auto index : { 0, 2, 3 })
        {
            EXPECT_TRUE (holdsImage (*devices[(size_t) index], "2.1")) << index;
            EXPECT_EQ (restartRequests (*devices[(size_t) index]), 1) << index;
        }

        EXPECT_EQ (restartRequests (*devices[4]), 0);
        ASSERT_TRUE (bus.waitUntilIdle());
        {
            const std::lock_guard<std::mutex> guard (bus.getLock());
            EXPECT_EQ (devices[4]->versionBlob, fw20);
            EXPECT_TRUE (devices[4]->traffic.empty());
        }

        // The module log's lines of each run name its device.
        const auto logged = log.lines().joinIntoString ("\n");
        EXPECT_TRUE (logged.contains ("1-3: !!!! Firmware upgrade failed: "));
        EXPECT_FALSE (logged.contains ("1-2: !!!! Firmware upgrade failed: "));
        EXPECT_TRUE (logged.contains ("1-5: -> Writing FW version..."));

        // Each run its own entry, at its own socket; the device held by
        // another program was refused at the plan, and had no run.
        const auto entries = Halvorin::RunRecord().read().entries;
        juce::StringArray written;

        for (auto i = recordBefore; i < entries.size(); ++i)
            written.add (entries[i].socket.toString() + " " + entries[i].result);

        written.sort (false);
        EXPECT_EQ (written.joinIntoString (", "), juce::String ("1-2 updated, 1-3 ") + row.code + ", 1-4 updated, 1-5 updated");
        bus.waitUntilIdle();
    }
}

// Devices in their bootloader still go first: one left there without
// firmware is started before the others, and the others' restarts into
// their bootloaders at other sockets stop none of the runs.
TEST_F (RunsAtOnce, ADeviceInItsBootloaderGoesFirst)
{
    auto& waiting = plugIn (1, 0xFFFF, Mode::bootloader, "1-7");
    auto devices = plugInZindas ({ "1-2", "1-3" });
    busArranged();

    const auto run = runTool ({ "upgrade", "--all", "--jobs", "2", "--yes", "--json" });
    const auto document = juce::JSON::parse (run.out);
    EXPECT_EQ (run.exitStatus, 0) << run.out << run.err;
    EXPECT_EQ (resultsOf (document), "1-7 updated, 1-2 updated, 1-3 updated");
    EXPECT_TRUE (holdsImage (waiting, "2.1"));

    for (auto* device : devices)
        EXPECT_TRUE (holdsImage (*device, "2.1"));

    // Off a terminal each progress line starts with its device's socket.
    for (const auto* socket : { "1-7", "1-2", "1-3" })
        EXPECT_TRUE (run.err.contains (juce::String (socket) + ": Updating device firmware to 2.1...\n")) << run.err;
}
