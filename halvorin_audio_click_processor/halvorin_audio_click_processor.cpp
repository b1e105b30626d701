#ifdef HALVORIN_AUDIO_CLICK_PROCESSOR_H_INCLUDED
 #error "Incorrect use of JUCE cpp file"
#endif

#include "halvorin_audio_click_processor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if ! JUCE_WINDOWS
 #include <fcntl.h>
 #include <unistd.h>
#endif

#include "internal/AudioFileChunks.cpp"
#include "internal/AudioClickProcessor.cpp"
