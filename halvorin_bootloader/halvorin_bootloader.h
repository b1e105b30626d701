/*******************************************************************************
 BEGIN_JUCE_MODULE_DECLARATION

  ID:                 halvorin_bootloader
  vendor:             Halvorin
  version:            1.3.0
  name:               Halvorin bootloader link
  description:        The raw USB transport and the command protocol of the
                      device's bootloader.
  website:            https://www.halvorin.com/
  license:            GPL-3.0-or-later
  minimumCppStandard: 17

  dependencies:       halvorin_core
  linuxPackages:      libusb-1.0

 END_JUCE_MODULE_DECLARATION
*******************************************************************************/

#pragma once
#define HALVORIN_BOOTLOADER_H_INCLUDED

#include <halvorin_core/halvorin_core.h>

#include <atomic>
#include <thread>

#include "internal/LowLevelUSB.h"
#include "internal/BootloaderComm.h"
#include "internal/Bootloader.h"
#include "internal/UsbHotplugWatch.h"
