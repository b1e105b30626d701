#pragma once

namespace Halvorin
{

/** Whether this program will be able to open a device in its bootloader on
    this computer. */
enum class BootloaderAccess { granted, refused, unknown };

} // namespace Halvorin
