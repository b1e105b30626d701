// Include unit of the module halvorin_audio_click_processor, compiled into its static library.
#include <halvorin_audio_click_processor/halvorin_audio_click_processor.cpp>
