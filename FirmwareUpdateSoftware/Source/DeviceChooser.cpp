/*
 * Remembers the choice by USB socket, not list position, so it survives a rebuilt list; picks and
 * disappearances both go through choose(), which reports only changes.
 */
#include "DeviceChooser.h"

DeviceChooser::DeviceChooser (std::function<void (const Halvorin::UsbPortPath&)> onChosen)
    : juce::ComboBox ("Devices"), chosenAction (std::move (onChosen))
{
    setTextWhenNothingSelected ("Choose a device");
    setTooltip ("Which device the check and updates concern");

    onChange = [this]
    {
        // Device ids start at 2, after the none item: id 3 gives devices[1], while ids 1 and 0
        // give negative indexes and so an empty socket.
        const auto index = getSelectedId() - 2;
        choose (juce::isPositiveAndBelow (index, (int) devices.size()) ? devices[(size_t) index].portPath : Halvorin::UsbPortPath());
    };
}

void DeviceChooser::showDevices (const std::vector<Halvorin::DeviceSeen>& listed)
{
    // A single device leaves this empty too, which drops an earlier choice even if that device
    // remains.
    devices = listed.size() > 1 ? listed : std::vector<Halvorin::DeviceSeen>();
    clear (juce::dontSendNotification);

    if (! devices.empty())
        addItem (noneChosen, 1);

    int chosenId = 0;

    for (size_t i = 0; i < devices.size(); ++i)
    {
        const auto& seen = devices[i];
        const auto id = (int) i + 2;
        addItem (Halvorin::UserMessages::describeSeen (seen), id);

        // One the system does not place cannot be told from the others.
        setItemEnabled (id, seen.portPath.isValid());

        if (chosen.isValid() && seen.portPath == chosen)
            chosenId = id;
    }

    setVisible (! devices.empty());

    if (chosen.isValid() && chosenId == 0)
        choose ({});

    setSelectedId (chosenId, juce::dontSendNotification);
}

void DeviceChooser::choose (const Halvorin::UsbPortPath& socket)
{
    if (socket == chosen)
        return;

    // Stored first, so the callback already sees it in getChosen().
    chosen = socket;

    if (chosenAction)
        chosenAction (chosen);
}
