/*******************************************************************************
 BEGIN_JUCE_MODULE_DECLARATION

  ID:                 halvorin_core
  vendor:             Halvorin
  version:            1.3.0
  name:               Halvorin core values, module log and USB-MIDI link
  description:        Device identities, word CRC-32, the module log file and
                      the SysEx conversation with a device in normal mode.
  website:            https://www.halvorin.com/
  license:            GPL-3.0-or-later
  minimumCppStandard: 17

  dependencies:       juce_core, juce_events, juce_audio_basics, juce_audio_devices

 END_JUCE_MODULE_DECLARATION
*******************************************************************************/

#pragma once
#define HALVORIN_CORE_H_INCLUDED

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>
#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_devices/juce_audio_devices.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <typeinfo>
#include <vector>

#include "DeviceID.h"
#include "UsbPortPath.h"
#include "CRC32.h"
#include "OutsideText.h"
#include "OutsideFile.h"
#include "JsonText.h"
#include "PrivateFolder.h"
#include "CommandLineArguments.h"
#include "HvnFileLogger.h"
#include "MidiDeviceListConnection.h"
#include "MidiPortLayer.h"
#include "JuceMidiPortLayer.h"
#include "MIDISysExComm.h"
