#ifdef HALVORIN_BOOTLOADER_H_INCLUDED
 #error "Incorrect use of JUCE cpp file"
#endif

#include "halvorin_bootloader.h"

#include <libusb.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include "internal/LowLevelUSB.cpp"
#include "internal/BootloaderComm.cpp"
#include "internal/Bootloader.cpp"
#include "internal/UsbHotplugWatch.cpp"
