#pragma once

#include <halvorin_upgrade/halvorin_upgrade.h>

/** What the window launched, carried from the launch to the result box: the
    run's kind, the device it was for and, for firmware, what the device had
    before and the version it is to have. */
struct LaunchedRun
{
    enum class Kind
    {
        firmware,
        click
    };

    Kind kind = Kind::firmware;
    juce::String deviceName;
    Halvorin::FirmwareVersion before;
    Halvorin::FirmwareVersion target;
    int clickSlot = 0;   // a click upload's slot (1-4)
    bool downloads = false;   // a firmware run that fetches its image from the server
    juce::File processedClick;   // where a click upload's processed copy is saved
};
