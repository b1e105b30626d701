#ifdef HALVORIN_CORE_H_INCLUDED
 #error "Incorrect use of JUCE cpp file"
#endif

#include "halvorin_core.h"

#include <zlib.h>

#if JUCE_LINUX
 #include <alsa/asoundlib.h>
 #include <poll.h>
 #include <climits>
 #include <cstdlib>
 #include <sys/eventfd.h>
#endif

#if JUCE_WINDOWS
 #include <windows.h>
 #include <shellapi.h>
 #include <setupapi.h>
 #include <cfgmgr32.h>
#else
 #include <cerrno>
 #include <fcntl.h>
 #include <poll.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

#include "DeviceID.cpp"
#include "UsbPortPath.cpp"
#include "CRC32.cpp"
#include "OutsideText.cpp"
#include "OutsideFile.cpp"
#if JUCE_WINDOWS
 #include "OutsideFile_windows.cpp"
 #include "PrivateFolder_windows.cpp"
#else
 #include "OutsideFile_posix.cpp"
 #include "PrivateFolder_posix.cpp"
#endif
#include "JsonText.cpp"
#include "CommandLineArguments.cpp"
#include "HvnFileLogger.cpp"
#include "MidiDeviceListConnection.cpp"
#include "JuceMidiPortLayer.cpp"
#if JUCE_WINDOWS
 #include "JuceMidiPortLayer_windows.cpp"
#endif
#include "MIDISysExComm.cpp"
