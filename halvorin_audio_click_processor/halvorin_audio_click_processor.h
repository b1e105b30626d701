/*******************************************************************************
 BEGIN_JUCE_MODULE_DECLARATION

  ID:                 halvorin_audio_click_processor
  vendor:             Halvorin
  version:            1.3.0
  name:               Halvorin audio click processor
  description:        Turns an audio file into a custom click of 4096 samples
                      and its eight device pages.
  website:            https://www.halvorin.com/
  license:            GPL-3.0-or-later
  minimumCppStandard: 17

  dependencies:       juce_audio_basics, juce_audio_formats, halvorin_core

 END_JUCE_MODULE_DECLARATION
*******************************************************************************/

#pragma once
#define HALVORIN_AUDIO_CLICK_PROCESSOR_H_INCLUDED

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <halvorin_core/halvorin_core.h>

#include <memory>
#include <vector>

#include "internal/AudioFileChunks.h"
#include "internal/AudioClickProcessor.h"
