#pragma once

#include "ToolReport.h"

namespace Halvorin
{

/** halvorin-update doctor: looks, in order, at what an update needs that is
    not the program's own (the right to open a device in its bootloader, the
    MIDI service, the device, the firmware server, the log) and says for each
    what it found and how to mend it. */
class Doctor
{
public:
    struct Finding
    {
        Finding (juce::String checkName, juce::String checkTitle) : name (std::move (checkName)), title (std::move (checkTitle)) {}

        juce::String name;            // stable, for scripts
        juce::String title;           // for people
        bool ok = false;
        bool neededForUpdate = true;  // a failed check that is not needed is only a warning
        juce::String found;
        juce::String fix;             // what to do when not ok
        juce::String warning;         // what an ok finding still leaves open
    };

    /** Asks through this engine, of this server, with the udev rules in these folders. */
    Doctor (Upgrader& upgrader, juce::String serverRootAddress,
            juce::Array<juce::File> udevRuleFolders = Upgrader::getSystemUdevRuleFolders());

    std::vector<Finding> examine();

    /** The command: examines, then writes each finding (with its fix) and
        "checks"; ready when every check an update needs is ok. */
    ToolOutcome examineInto (ToolReport& report);

private:
    Finding examineUsbAccess (const Upgrader::device_info& info, const Upgrader::link_facts& facts) const;
    Finding examineMidiService (const Upgrader::link_facts& facts) const;
    Finding examineDevices (const Upgrader::device_info& info, const Upgrader::link_facts& facts) const;
    Finding examineServer (const Upgrader::device_info& info) const;
    static Finding examineLog();
    /** Where the record of runs is, how many entries it holds and how many lines were skipped as damaged. */
    Finding examineRecord() const;
    /** Where the verified images are kept. */
    Finding examineKeptImages() const;

    Upgrader& upgrader;
    const juce::String serverRoot;
    const juce::Array<juce::File> udevRuleFolders;
};

} // namespace Halvorin
