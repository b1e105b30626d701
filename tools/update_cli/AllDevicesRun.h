#pragma once

#include "ToolSession.h"

#include <map>

namespace Halvorin
{

/** `check --all` and `upgrade --all`: every device connected, one after
    another (or up to --jobs at once), each followed by its USB socket; and
    `install`/`click` given several --device, over the devices named. A run
    over several devices makes its plan first and asks once; right before a
    device is written to, it must be unchanged since the plan. */
class AllDevicesRun
{
public:
    explicit AllDevicesRun (ToolSession& session) : session (session) {}

    ToolOutcome checkAll();
    ToolOutcome upgradeAll();

    /** `install FILE` or `click SOUND` given several --device: the image or
        the sound on each device named, as upgradeAll() updates every device
        (one question, one after another or up to --jobs at once, one table).
        Each device's engine judges the image for it; a socket without a
        device is that device's no-device. */
    ToolOutcome putOnEachNamed();

private:
    using DeviceResult = ToolReport::DeviceResult;

    /** What each device gets: the newest firmware, an image file, a click. */
    enum class Kind { upgrade, install, click };

    /** The plan's question (`action` on the devices planned, then
        `questionNote`), the runs, and the command's outcome from the
        devices' own. */
    ToolOutcome carryOutPlan (std::vector<DeviceResult>& results, const juce::String& plan, const juce::String& action,
                              const juce::String& questionNote);

    /** The image file or the sound of the command line prepared by this
        engine for the device it asked last; the refusal otherwise. */
    std::optional<ToolOutcome> prepareOn (Upgrader& upgrader, FirmwareVersion& versionInFile) const;
    /** Whether the image or the sound may go to this device: prepared for it
        (`target`: the image's version), then what must hold before it is
        written; the first refusal, or none. */
    std::optional<ToolOutcome> refuseOnDevice (const Upgrader::device_info& info, FirmwareVersion& target);

    /** The devices for --all; an outcome when there are none. */
    std::optional<ToolOutcome> listDevices (std::vector<Upgrader::device_info>& devices);

    /** Follows this device by its socket: the window's stop on the way to an
        update, or the newest version published for it and the verdict; an
        outcome when it cannot go on. */
    std::optional<ToolOutcome> planDevice (const Upgrader::device_info& info, FirmwareVersion& latest, UserMessages::Verdict& verdict);

    /** The device at the listed one's socket now, if it is still the device
        listed (model, firmware, mode); the outcome for it otherwise. */
    std::optional<ToolOutcome> refuseIfChanged (const Upgrader::device_info& listed, const juce::String& changedText);

    /** Updates a planned device and records what it holds afterwards. */
    void upgradeDevice (DeviceResult& result, int& firstStop);

    /** Updates the planned devices, up to `jobs` at a time, each by an
        engine of its own at its own socket, in the order of the plan (those
        in their bootloader first); a stop request stops every running one
        at its next safe point and starts no further one (the caller reads
        the stop from StopSignals). */
    void upgradeAtOnce (std::vector<DeviceResult>& results, int jobs);

    /** What the device holds after its run, asked again by the engine that ran it. */
    static void readBack (DeviceResult& result, Upgrader& upgrader);
    static void takeReadBack (DeviceResult& result, const Upgrader::device_info& after);

    /** Where the answer shows each device's outcome: the table, or the JSON document's results. */
    juce::String seeTheResults() const;

    /** The outcome of a planned device's ended run. */
    static ToolOutcome outcomeOfRun (const DeviceResult& result, const ToolSession::RunEnd& run, const juce::String& wayBackProblem, Kind kind);

    ToolSession& session;
    /** Each model's catalogue, fetched once per command. */
    std::map<int, juce::StringArray> catalogues;
    Kind kind = Kind::upgrade;
};

} // namespace Halvorin
