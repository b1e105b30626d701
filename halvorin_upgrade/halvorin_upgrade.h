/*******************************************************************************
 BEGIN_JUCE_MODULE_DECLARATION

  ID:                 halvorin_upgrade
  vendor:             Halvorin
  version:            1.3.0
  name:               Halvorin firmware upgrade
  description:        Firmware versions, the firmware catalogue and images, and
                      the upgrade engine behind the application's dialogs.
  website:            https://www.halvorin.com/
  license:            GPL-3.0-or-later
  minimumCppStandard: 17

  dependencies:       halvorin_core, halvorin_bootloader, halvorin_audio_click_processor,
                      juce_cryptography, juce_gui_basics

 END_JUCE_MODULE_DECLARATION
*******************************************************************************/

#pragma once
#define HALVORIN_UPGRADE_H_INCLUDED

#include <halvorin_core/halvorin_core.h>
#include <juce_cryptography/juce_cryptography.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <halvorin_bootloader/halvorin_bootloader.h>
#include <halvorin_audio_click_processor/halvorin_audio_click_processor.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/FirmwareVersion.h"
#include "internal/CustomAudioClick.h"
#include "LookProblem.h"
#include "RunOutcome.h"
#include "internal/HttpDownload.h"
#include "internal/FirmwareDownloader.h"
#include "internal/RunPhase.h"
#include "internal/RunProgress.h"
#include "internal/DeviceRunLock.h"
#include "internal/UsbAccess.h"
#include "internal/UserFolders.h"
#include "internal/RunRecord.h"
#include "internal/ImageCache.h"
#include "internal/KeptClicks.h"
#include "internal/ProgressWindow.h"
#include "internal/FirmwareUpgrader.h"
#include "Upgrader.h"
#include "UserMessages.h"
#include "RecordMessages.h"
