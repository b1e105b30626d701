#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <halvorin_upgrade/halvorin_upgrade.h>

/** With several devices connected, the device line's list of them: the user
    chooses one, and the check, the views and the runs then concern it alone.
    None chosen, the window works as with any several devices. It shows only
    while more than one device is listed. */
class DeviceChooser : public juce::ComboBox
{
public:
    /** `onChosen` is told the socket of the device chosen, or an empty one
        when none is (any more). */
    explicit DeviceChooser (std::function<void (const Halvorin::UsbPortPath&)> onChosen);

    /** The devices listed now (none asked anything). A chosen device that is
        no longer listed is no longer chosen. */
    void showDevices (const std::vector<Halvorin::DeviceSeen>& listed);

    const Halvorin::UsbPortPath& getChosen() const     { return chosen; }

    /** The row it takes above the device line. */
    static constexpr int rowHeight = 28;

    /** The first item: no device chosen. */
    static constexpr const char* noneChosen = "No device chosen";

private:
    void choose (const Halvorin::UsbPortPath& socket);

    std::function<void (const Halvorin::UsbPortPath&)> chosenAction;
    std::vector<Halvorin::DeviceSeen> devices;
    Halvorin::UsbPortPath chosen;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceChooser)
};
