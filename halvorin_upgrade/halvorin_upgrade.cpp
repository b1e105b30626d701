#ifdef HALVORIN_UPGRADE_H_INCLUDED
 #error "Incorrect use of JUCE cpp file"
#endif

#include "halvorin_upgrade.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <curl/curl.h>

#include "internal/FirmwareVersion.cpp"
#include "internal/CustomAudioClick.cpp"
#include "internal/HttpDownload.cpp"
#include "internal/FirmwareDownloader.cpp"
#include "internal/ProgressWindow.cpp"
#include "internal/FirmwareUpgrader.cpp"
#include "internal/FirmwareUpgrader_Sequences.cpp"
#include "Upgrader.cpp"
#include "UserMessages.cpp"
