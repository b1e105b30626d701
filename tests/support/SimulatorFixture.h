#pragma once

#include "TestSupport.h"

#include <SimulatedBus.h>

namespace HalvorinTest
{

using Halvorin::Simulation::SimulatedBus;
using Halvorin::Simulation::SimulatedDevice;
using Mode = SimulatedDevice::Mode;
using UsbFault = SimulatedDevice::UsbFault;
using LibusbCall = SimulatedBus::LibusbCall;

/** Every test starts and ends with an empty simulated bus. */
class SimulatorTest : public ::testing::Test
{
protected:
    void SetUp() override       { bus.reset(); }
    void TearDown() override    { bus.reset(); }

    SimulatedBus& bus = SimulatedBus::get();
};

} // namespace HalvorinTest
