#pragma once

namespace Halvorin
{

/** Why a look at the devices found none that can be used, told by the link
    that met it: the bootloader's problem is not lost to the MIDI look's. */
enum class LookProblem
{
    none,                       // a device was found and answered
    nonePresent,                // neither link sees a device of the maker
    bootloaderNotAnswering,     // a device in its bootloader does not answer (time-out, transfer error)
    bootloaderAnsweredWrongly,  // it answers, but wrongly (an unknown model, an unexpected answer)
    usbAccessDenied,            // the system does not let the program open the device in its bootloader
    midiServiceMissing,         // the MIDI service (the ALSA sequencer) cannot be used
    portInUse,                  // the device's MIDI port is listed, but another program holds it
    communicationError,         // the device's MIDI port was opened, but its version requests failed
    beingUpdatedElsewhere       // another program's run holds the device: it was not asked
};

} // namespace Halvorin
