#ifdef HALVORIN_UPGRADE_H_INCLUDED
 #error "Incorrect use of JUCE cpp file"
#endif

#include "halvorin_upgrade_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

#include <curl/curl.h>

#if JUCE_WINDOWS
 #include <windows.h>
#else
 #include <cerrno>
 #include <fcntl.h>
 #include <sys/file.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

#include "FirmwareVersion.cpp"
#include "CustomAudioClick.cpp"
#include "RunOutcome.cpp"
#include "internal/HttpDownload.cpp"
#include "internal/FirmwareDownloader.cpp"
#include "RunPhase.cpp"
#include "internal/DeviceRunLock.cpp"
#include "internal/UsbAccess.cpp"
#if JUCE_WINDOWS
 #include "internal/DeviceRunLock_windows.cpp"
 #include "internal/UserFolders_windows.cpp"
#else
 #include "internal/DeviceRunLock_posix.cpp"
 #include "internal/UserFolders_posix.cpp"
#endif
#include "internal/UserFolders.cpp"
#include "internal/RunRecord.cpp"
#include "internal/ImageCache.cpp"
#include "internal/KeptClicks.cpp"
#include "internal/FirmwareUpgrader.cpp"
#include "internal/FirmwareUpgrader_Presence.cpp"
#include "internal/FirmwareUpgrader_Transfer.cpp"
#include "internal/FirmwareUpgrader_Restarts.cpp"
#include "internal/FirmwareUpgrader_Sequences.cpp"
#include "internal/FirmwareUpgrader_Record.cpp"
#include "Upgrader.cpp"
#include "UserMessages.cpp"
#include "RecordMessages.cpp"
