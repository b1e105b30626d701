#pragma once

#include "TestSupport.h"

#include <SimulatedLibusb.h>

namespace HalvorinTest
{

using Halvorin::Simulation::SimulatedBus;
using Halvorin::Simulation::SimulatedDevice;
using Mode = SimulatedDevice::Mode;
using UsbFault = SimulatedDevice::UsbFault;
using Halvorin::Simulation::SimulatedLibusb;
using LibusbCall = SimulatedLibusb::Call;

/** Every test starts and ends with an empty simulated bus. */
class SimulatorTest : public ::testing::Test
{
protected:
    void SetUp() override       { bus.reset(); }
    void TearDown() override    { bus.reset(); }

    /** For binaries linked with the simulated libusb. */
    static SimulatedLibusb& simulatedLibusb() { return SimulatedLibusb::get(); }

    SimulatedBus& bus = SimulatedBus::get();
};

} // namespace HalvorinTest
