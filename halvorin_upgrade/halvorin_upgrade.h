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

// The module's face: the Upgrader and the values it takes and gives. The
// engine behind it (internal/) is for this module and its tests only
// (halvorin_upgrade_internal.h).
#include <halvorin_core/halvorin_core.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <halvorin_audio_click_processor/halvorin_audio_click_processor.h>

#include <functional>
#include <optional>
#include <vector>

#include "FirmwareVersion.h"
#include "CustomAudioClick.h"
#include "LookProblem.h"
#include "RunOutcome.h"
#include "RunPhase.h"
#include "RunProgress.h"
#include "DeviceSeen.h"
#include "BootloaderAccess.h"
#include "RecordEntry.h"
#include "KeptImage.h"
#include "KeptClick.h"
#include "CallAnswer.h"
#include "Upgrader.h"
#include "UserMessages.h"
#include "RecordMessages.h"
