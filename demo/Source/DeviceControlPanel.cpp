/*
 * Lets a person change a simulated device while the main window works with it. The controls'
 * handlers write the device's fields under the bus lock and plug or unplug it through the bus,
 * outside that lock. A timer carries state the other way, from the device to the status text and
 * the "Plugged in" box. Code that sets a control suppresses its notification, so that showing a
 * state never triggers the handler that would change it.
 */
#include "DeviceControlPanel.h"

#include <DemoSetup.h>
#include <SimulatedFirmwareServer.h>

using Halvorin::Simulation::SimulatedBus;
using Halvorin::Simulation::SimulatedDevice;
using Mode = SimulatedDevice::Mode;

DeviceControlPanel::DeviceControlPanel (SimulatedDevice& deviceToDrive)
    : bus (SimulatedBus::get()), device (deviceToDrive)
{
    // Ids are given in list order from the first id, so the strings must stay in the order of the
    // Model and Fault enums. The modes have no enum: 1 is normal and 2 is the bootloader, the
    // value compared against below.
    model.addItemList ({ "Zinda II", "Cadentor", "Cadentor with an old bootloader" }, zindaII);
    mode.addItemList ({ "Normal", "Bootloader" }, 1);
    fault.addItemList ({ "None", "Unplugged while programming", "Unplugged (reported as an I/O error)", "Time-outs",
                         "CRC errors", "No answer over MIDI", "Never back after the restart" }, noFault);
    model.setSelectedId (zindaII, juce::dontSendNotification);
    mode.setSelectedId (1, juce::dontSendNotification);
    fault.setSelectedId (noFault, juce::dontSendNotification);
    version.setText ("2.0", false);
    pluggedIn.setToggleState (true, juce::dontSendNotification);

    for (auto* component : std::initializer_list<juce::Component*> { &modelLabel, &modeLabel, &versionLabel, &faultLabel, &model, &mode,
                                                                    &fault, &version, &applyButton, &pluggedIn, &second, &state })
        addAndMakeVisible (component);

    applyButton.onClick = [this] { apply(); };
    fault.onChange = [this] { applyFault(); };

    // Plugging in again keeps what the device holds: one whose stored version
    // a failed upgrade erased comes back in its bootloader, ready for the
    // next check.
    pluggedIn.onClick = [this]
    {
        if (! pluggedIn.getToggleState())
        {
            bus.unplug (device);
            return;
        }

        // The lock is held just for the read and released before plugIn(). A stored version of
        // 0xFFFF counts as none, so such a device starts in its bootloader even with "Normal"
        // selected.
        const bool noVersion = [this] { std::lock_guard<std::mutex> guard (bus.getLock()); return device.versionBlob == 0xFFFF; }();
        bus.plugIn (device, noVersion || mode.getSelectedId() == 2 ? Mode::bootloader : Mode::normal);
    };

    second.onClick = [this]
    {
        if (second.getToggleState())
        {
            // The second device is added on the first tick only. Unticking unplugs it but keeps
            // the pointer, so later ticks plug the same device in again instead of adding another.
            if (secondDevice == nullptr)
                secondDevice = &bus.addDevice (1, Halvorin::Simulation::SimulatedFirmwareServer::blobOf ("2.1"), Mode::normal,
                                               Halvorin::Simulation::DemoSetup::secondDevicePortPath);
            else
                bus.plugIn (*secondDevice, Mode::normal);
        }
        else if (secondDevice != nullptr)
        {
            bus.unplug (*secondDevice);
        }
    };

    state.setJustificationType (juce::Justification::centredLeft);
    setSize (360, 250);
    startTimer (300);
}

DeviceControlPanel::~DeviceControlPanel()
{
    // No callback may come once the members it reads and writes are being destroyed.
    stopTimer();
}

void DeviceControlPanel::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::darkslategrey);
}

void DeviceControlPanel::resized()
{
    auto area = getLocalBounds().reduced (10);
    // Takes a row of 26 pixels and a gap of 6 from the top. Five rows use 160 of the 230 pixels
    // inside the margins, which leaves 70 for the status text.
    const auto row = [&area] { auto r = area.removeFromTop (26); area.removeFromTop (6); return r; };

    for (auto [label, editor] : { std::pair<juce::Component*, juce::Component*> { &modelLabel, &model }, { &modeLabel, &mode },
                                  { &versionLabel, &version }, { &faultLabel, &fault } })
    {
        auto r = row();
        label->setBounds (r.removeFromLeft (80));
        editor->setBounds (r);
    }

    auto buttons = row();
    applyButton.setBounds (buttons.removeFromLeft (130));
    pluggedIn.setBounds (buttons.removeFromLeft (110).reduced (6, 0));
    second.setBounds (buttons.reduced (6, 0));
    state.setBounds (area);
}

void DeviceControlPanel::apply()
{
    // As a person would: unplug, change, plug in again.
    bus.unplug (device);
    {
        std::lock_guard<std::mutex> guard (bus.getLock());
        // Both Cadentor entries share hardware id 1; only the firmware format flag on the next
        // line tells them apart.
        device.hardwareId = model.getSelectedId() == zindaII ? 16 : 1;
        device.oldFirmwareFormat = model.getSelectedId() == oldCadentor;
        // An empty version field stores 0xFFFF, the value the "Plugged in" handler reads as no
        // version.
        device.versionBlob = version.getText().trim().isEmpty() ? (juce::uint16) 0xFFFF
                                                                 : Halvorin::Simulation::SimulatedFirmwareServer::blobOf (version.getText().trim());
    }

    // Without the suppressed notification the box's own handler would plug the device in as well.
    pluggedIn.setToggleState (true, juce::dontSendNotification);
    bus.plugIn (device, mode.getSelectedId() == 2 ? Mode::bootloader : Mode::normal);
    // The chosen fault is set again so that its transfer numbers count from this re-plug and not
    // from when it was selected.
    applyFault();
}

void DeviceControlPanel::applyFault()
{
    // Held for the whole change, so code that takes this lock never sees the old fault cleared and
    // the new one half set.
    std::lock_guard<std::mutex> guard (bus.getLock());
    using Kind = SimulatedDevice::UsbFault::Kind;
    // Everything is cleared first, so faults replace each other and do not add up. "None" needs no
    // case of its own: it ends here.
    device.usbFaults.clear();
    device.failCrcChecksFrom = 0;
    device.midiReplyFault = SimulatedDevice::MidiReplyFault::none;
    device.neverComesBackAfterRestart = false;

    // Transfer numbers count from now; an upgrade of the demo's images makes
    // about 500 transfers, programming starts after about 250.
    const int programming = device.transferCount + 300;

    switch (fault.getSelectedId())
    {
        case unplugWhileProgramming: device.usbFaults = { { Kind::unplug, programming, -4 } }; break;
        case unplugAsIoError:        device.usbFaults = { { Kind::unplug, programming, -1 } }; break;
        // Three transfers in a row time out, for example 1300, 1301 and 1302.
        case timeOuts:               device.usbFaults = { { Kind::timeout, programming }, { Kind::timeout, programming + 1 }, { Kind::timeout, programming + 2 } }; break;
        // Starts with the next check: after 2 checks, failures begin at number 3.
        case crcErrors:              device.failCrcChecksFrom = device.crcChecks + 1; device.failCrcChecksCount = 1000; break;
        case noMidiAnswer:           device.midiReplyFault = SimulatedDevice::MidiReplyFault::noReply; break;
        case neverBack:              device.neverComesBackAfterRestart = true; break;
        default: break;
    }
}

void DeviceControlPanel::timerCallback()
{
    juce::String text;
    bool present = false;
    {
        // The text is put together under the lock, and the components are updated after it is
        // released.
        std::lock_guard<std::mutex> guard (bus.getLock());
        present = device.mode != Mode::unplugged;
        const auto modeText = device.mode == Mode::normal ? "normal firmware" : (device.mode == Mode::bootloader ? "bootloader" : "unplugged");
        // The socket stays the device's through its restarts and re-plugs.
        text << "Device at USB port " << device.usbPortPath << ": " << modeText << ", stored version blob 0x"
             << juce::String::toHexString (device.versionBlob) << ", " << device.traffic.size() << " bootloader commands so far";

        if (secondDevice != nullptr && secondDevice->mode != Mode::unplugged)
            text << "\nSecond device (Cadentor) at USB port " << secondDevice->usbPortPath;
    }

    state.setText (text, juce::dontSendNotification);
    // A device that restarts may be seen as unplugged for a moment. If this notified, the handler
    // would unplug or plug it in the middle of that restart.
    pluggedIn.setToggleState (present, juce::dontSendNotification); // also after a fault or a restart
}
