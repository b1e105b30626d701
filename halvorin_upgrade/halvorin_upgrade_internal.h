#pragma once

// The engine behind the Upgrader, for this module's own sources and its
// tests; the window and the tools include halvorin_upgrade.h only.
#include "halvorin_upgrade.h"

#include <juce_cryptography/juce_cryptography.h>
#include <halvorin_bootloader/halvorin_bootloader.h>

#include <atomic>
#include <mutex>

#include "internal/HttpDownload.h"
#include "internal/FirmwareDownloader.h"
#include "internal/DeviceRunLock.h"
#include "internal/UsbAccess.h"
#include "internal/UserFolders.h"
#include "internal/RunRecord.h"
#include "internal/ImageCache.h"
#include "internal/KeptClicks.h"
#include "internal/FirmwareUpgrader.h"
