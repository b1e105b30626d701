#include "LibusbErrorTexts.h"

namespace Halvorin::Simulation
{

const char* libusbErrorText (int errorCode)
{
    // Indexed by the negated code; anything outside is "Other error", as in
    // libusb itself (which also maps positive codes there).
    static const char* const texts[] = {
        "Success",
        "Input/Output Error",
        "Invalid parameter",
        "Access denied (insufficient permissions)",
        "No such device (it may have been disconnected)",
        "Entity not found",
        "Resource busy",
        "Operation timed out",
        "Overflow",
        "Pipe error",
        "System call interrupted (perhaps due to signal)",
        "Insufficient memory",
        "Operation not supported or unimplemented on this platform",
    };

    const int index = -errorCode;

    if (index < 0 || index >= (int) (sizeof (texts) / sizeof (texts[0])))
        return "Other error";

    return texts[index];
}

} // namespace Halvorin::Simulation
