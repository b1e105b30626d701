// Linked with the real libusb-1.0: what the simulated library says must be
// what the real one says.

#include <gtest/gtest.h>
#include <libusb.h>

#include <LibusbErrorTexts.h>

TEST (LibusbParity, ErrorTexts)
{
    for (int code = -120; code <= 20; ++code)
        EXPECT_STREQ (Halvorin::Simulation::libusbErrorText (code), libusb_strerror (code)) << code;
}
