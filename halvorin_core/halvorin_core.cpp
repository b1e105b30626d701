#ifdef HALVORIN_CORE_H_INCLUDED
 #error "Incorrect use of JUCE cpp file"
#endif

#include "halvorin_core.h"

#include <zlib.h>

#include "DeviceID.cpp"
#include "CRC32.cpp"
#include "HvnFileLogger.cpp"
