#pragma once

#include "ToolSession.h"

namespace Halvorin
{

/** The commands of halvorin-update that show what this computer keeps,
    asking no device: `history` (the record of runs) and `clicks` (the
    clicks kept from uploads); --device picks one socket's. */
class KeptCommands
{
public:
    explicit KeptCommands (ToolSession& session) : session (session) {}

    ToolOutcome history();
    ToolOutcome listClicks();

private:
    ToolSession& session;
};

} // namespace Halvorin
