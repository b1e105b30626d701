#pragma once

#include "ToolSession.h"

namespace Halvorin
{

/** The commands of halvorin-update that put back what this computer kept:
    `upgrade --offline` and `install --from-cache VERSION` (a kept image,
    through every check a download gets), `rollback` (the version the device
    had before its last update) and `click --restore SLOT`. Each asks the
    questions and refusals of the commands they stand beside. */
class RecoveryCommands
{
public:
    explicit RecoveryCommands (ToolSession& session) : session (session) {}

    ToolOutcome upgradeOffline (const Upgrader::device_info& info);
    ToolOutcome installFromCache (const Upgrader::device_info& info, const FirmwareVersion& version);
    ToolOutcome rollback (const Upgrader::device_info& info);
    ToolOutcome restoreClick (const Upgrader::device_info& info);

private:
    /** "kept": the versions kept for the device, checked now. */
    juce::StringArray reportKeptVersions (const Upgrader::device_info& info);

    ToolSession& session;
};

} // namespace Halvorin
