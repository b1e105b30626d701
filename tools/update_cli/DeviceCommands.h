#pragma once

#include "ToolSession.h"

namespace Halvorin
{

/** The commands of halvorin-update for one device: `devices` (every device,
    each judged as the window would judge it alone), `check`, `upgrade`,
    `install` and `click`; and the refusals before them when the device is
    not there or not alone. */
class DeviceCommands
{
public:
    explicit DeviceCommands (ToolSession& session) : session (session) {}

    ToolOutcome listDevices();

    /** The one device the command line is about, as the window finds it,
        then the command; the refusal when it is missing or not alone. */
    ToolOutcome carryOut();

private:
    ToolOutcome check (const Upgrader::device_info& info);
    ToolOutcome upgrade (const Upgrader::device_info& info);
    ToolOutcome install (const Upgrader::device_info& info);
    ToolOutcome uploadClick (const Upgrader::device_info& info);

    /** The refusal without --device when several devices are connected, naming them. */
    ToolOutcome refuseSeveralDevices (const Upgrader::device_info& info, const ToolOutcome& problem) const;
    /** --device named a socket where no device is. */
    ToolOutcome noDeviceAtPath();

    ToolSession& session;
};

} // namespace Halvorin
