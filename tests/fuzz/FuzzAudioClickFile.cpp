// An audio file chosen for a custom click, in any format the converter reads.
#include <halvorin_audio_click_processor/halvorin_audio_click_processor.h>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static const auto folder = juce::File::createTempFile ("halvorin-fuzz-click");
    folder.createDirectory();

    if (size < 1)
        return 0;

    // The first byte chooses the file's extension (the converter goes by the
    // file's contents; the extension decides which reader tries first) and
    // the options.
    static const char* const extensions[] = { ".wav", ".aiff", ".flac", ".ogg" };
    const auto file = folder.getChildFile (juce::String ("click") + extensions[data[0] & 3]);
    file.replaceWithData (data + 1, size - 1);

    Halvorin::AudioClickProcessor processor;

    if (processor.loadFile (file, (data[0] & 4) != 0, (data[0] & 8) != 0, (data[0] & 16) != 0, (data[0] & 32) != 0))
    {
        juce::uint32 words[Halvorin::AudioClickProcessor::pageWords];

        for (int page = 0; page < Halvorin::AudioClickProcessor::pageCount; ++page)
            processor.getAudioDataAsFWPage (page, words);
    }

    Halvorin::AudioClickProcessor::getProcessedFileFor (file).deleteFile();
    return 0;
}
