// Include unit of the module halvorin_bootloader, compiled into its static library.
#include <halvorin_bootloader/halvorin_bootloader.cpp>
