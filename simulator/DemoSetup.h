#pragma once

#include "SimulatedFirmwareServer.h"

namespace Halvorin::Simulation
{

/** What both demos (the window and the command line) start with. */
class DemoSetup
{
public:
    /** Two releases and a beta for both models (a device running the beta
        sees the downgrade offer). */
    static void publishReleases (SimulatedFirmwareServer& server);

    /** A Zinda II in normal mode with firmware older than the newest release. */
    static constexpr int deviceHardwareId = 16;
    static constexpr const char* deviceVersion = "2.0";
    /** The sockets of the demo's devices: the first, and the second the
        window's panel plugs in. */
    static constexpr const char* devicePortPath = "1-1";
    static constexpr const char* secondDevicePortPath = "1-2";

    /** The pace of a real wire. */
    static constexpr int transferLatencyMs = 1;
};

} // namespace Halvorin::Simulation
