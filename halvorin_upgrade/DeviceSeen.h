#pragma once

namespace Halvorin
{

/** A device a look saw without asking it anything; its model is known from
    its MIDI port names (a device in its bootloader is not asked). */
struct DeviceSeen
{
    DeviceID deviceID;
    bool inBootloaderMode = false;
    UsbPortPath portPath;   // empty where the system does not place it
    bool portInUse = false; // its MIDI port listed, but held by another program
};

} // namespace Halvorin
