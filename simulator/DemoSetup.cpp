/*
 * Publishes the same three versions for each of two models on the given server.
 */
#include "DemoSetup.h"

namespace Halvorin::Simulation
{

void DemoSetup::publishReleases (SimulatedFirmwareServer& server)
{
    for (const int model : { 1, 16 })
        for (const auto* version : { "2.0", "2.1", "2.2-beta" })
            server.publish (model, version);
}

} // namespace Halvorin::Simulation
