#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <halvorin_upgrade/halvorin_upgrade.h>

#include "DeviceChooser.h"
#include "DeviceWorker.h"

#include <map>
#include <mutex>
#include <optional>

/** The line at the foot of the window about the device connected, with the
    button it offers ("Update...", "Recover..."): it follows devices as they
    come and go, asking a device that arrived once and the catalogue of its
    model at most once an hour, and only while the upgrade module is free. */
class DeviceLineFollower : public juce::Component,
                           private juce::Timer,
                           private juce::AsyncUpdater
{
public:
    /** `checkInProgress`: a check of the window holds the module; `onButton`:
        the line's button was pressed. */
    DeviceLineFollower (Halvorin::Upgrader& upgrader, DeviceWorker& worker,
                        std::function<bool()> checkInProgress, std::function<void()> onButton);
    ~DeviceLineFollower() override;

    /** Whether the line follows devices as they come and go (on from the
        start); off for tests of the boxes alone. */
    void setFollowsDevices (bool shouldFollow);

    /** How often the device list is looked at (where the system tells no
        USB arrivals: else only after news of a change). */
    static constexpr int deviceLookIntervalMs = 250;

    /** How long a catalogue fetched in the background is trusted for a
        model: an hour; tests shorten it. */
    void setBackgroundCatalogueLifetime (int ms)     { backgroundCatalogueLifetimeMs = ms; }

    /** The next tick lists the devices and tells the line, also when nothing changed. */
    void lookAgain();

    /** A check starts: a look in progress gives way and is made again afterwards. */
    void giveWay();

    /** What a check of the window found (with the newest version published,
        invalid when unknown): the line says it at once. */
    void tell (const Halvorin::Upgrader::device_info& info, const Halvorin::FirmwareVersion& newest);

    /** A run was launched: no look until it has ended. */
    void runStarted()                                { runGoing = true; }

    /** A run ended: `deviceOfFailedRun` (empty: none) is a device the run left
        to finish, told until it is back on its firmware; `clickNote` is what
        the line says of a click upload until the device goes. */
    void runEnded (const juce::String& deviceOfFailedRun, const juce::String& clickNote);

    juce::String getText() const                     { return line.getText(); }
    /** The button's text when it shows one. */
    juce::String getButtonText() const               { return button.isVisible() ? button.getButtonText() : juce::String(); }

    /** With several devices: which one the window concerns. */
    DeviceChooser& getChooser()                      { return chooser; }

    /** The height the line needs beyond its one line, at its last layout. */
    int getExtraHeight() const                       { return lineExtraHeight; }

    /** Called when the text needs another height (getExtraHeight()). */
    std::function<void()> onExtraHeightChanged;

    void resized() override;

private:
    void timerCallback() override;
    void handleAsyncUpdate() override;
    /** After a change in the devices listed: the device asked once, the
        catalogue looked at within its limits, the line told. */
    void lookAtArrivedDevice();
    void show (const Halvorin::Upgrader::device_info& info, Halvorin::UserMessages::Problem problem,
               const Halvorin::FirmwareVersion& newest);
    /** The chooser's choice, for the looks, checks and runs to come. */
    void concernOnly (const Halvorin::UsbPortPath& socket);
    /** The height the text needs beyond its one line at `width`, the window's. */
    int measureExtraHeight (int width) const;

    Halvorin::Upgrader& upgrader;
    DeviceWorker& worker;
    const std::function<bool()> checkInProgress;

    juce::Label line;
    juce::TextButton button;
    DeviceChooser chooser { [this] (const Halvorin::UsbPortPath& socket) { concernOnly (socket); } };
    int lineExtraHeight = 0;
    bool followsDevices = true;
    int lookJob = 0;
    bool usbNewsComes = false;   // the system tells USB arrivals and departures
    std::atomic<bool> devicesMayHaveChanged { true };
    std::atomic<bool> runGoing { false };
    /** What the last look listed; none: the next look asks again. */
    std::optional<std::vector<Halvorin::DeviceSeen>> devicesListed;

    struct CatalogueSeen
    {
        juce::uint32 fetchedAtMs = 0;
        Halvorin::FirmwareVersion newest;   // invalid: the fetch failed
    };
    std::atomic<int> backgroundCatalogueLifetimeMs { 60 * 60 * 1000 };
    std::map<int, CatalogueSeen> backgroundCatalogues;   // by hardware id, with its lock (the worker's)
    std::mutex catalogueLock;
    /** The device a failed run left, for the line until it is back on its firmware. */
    juce::String deviceOfFailedRun;
    /** What the line says of the click upload launched last until the device goes (empty: nothing). */
    juce::String clickUploadNote;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceLineFollower)
};
