#ifdef HALVORIN_BOOTLOADER_H_INCLUDED
 #error "Incorrect use of JUCE cpp file"
#endif

#include "halvorin_bootloader.h"
