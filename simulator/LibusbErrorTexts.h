#pragma once

namespace Halvorin::Simulation
{

/** libusb_strerror of libusb 1.0.26 (English): the simulated library's texts,
    kept apart so that a test can hold them against the real library's. */
const char* libusbErrorText (int errorCode);

} // namespace Halvorin::Simulation
