#pragma once

namespace Halvorin
{

/** Turns an audio file into a custom click: 4096 signed 16-bit mono samples
    at the device's playback rate, handed out as eight device pages, and a
    processed WAV copy beside the source for listening. */
class AudioClickProcessor
{
public:
    static constexpr int clickLength = 4096;
    static constexpr double devicePlaybackRate = 31914.89361702;
    static constexpr int quantisationScale = 32767;
    static constexpr int fadeInLength = 31;
    static constexpr int fadeOutLength = 64;
    static constexpr int pageWords = 256;
    static constexpr int pageCount = 8;
    static constexpr double processedFileRate = 32000.0;
    /** The highest rate the basic formats really produce; a header claiming
        more is refused rather than resampled from at any cost. */
    static constexpr double maxSourceRate = 768000.0;
    /** More channels than any audio interface writes; a header claiming more is refused. */
    static constexpr unsigned int maxChannels = 64;

    AudioClickProcessor();
    ~AudioClickProcessor();

    bool loadFile (juce::File file, bool fadeIn, bool fadeOut, bool normalise, bool resample);

    /** What loadFile() does, without the processed copy beside the source:
        for showing or playing a click before the user has chosen to load it. */
    bool convertFile (const juce::File& file, bool fadeIn, bool fadeOut, bool normalise, bool resample);

    /** The click's clickLength samples as the device will hold them. */
    const juce::int16* getClickSamples() const { return clickSamples.get(); }

    /** The source file's own length and rate, as the click's reader sees
        them; false (with the reason in getLastErrorMsg()) for a file that
        loadFile() would refuse for its format. */
    struct SourceFacts
    {
        double sampleRate = 0.0;
        juce::int64 lengthInSamples = 0;
        unsigned int numChannels = 0;
    };

    bool describeFile (const juce::File& file, SourceFacts& facts);
    void getAudioDataAsFWPage (int page, juce::uint32* words) const;
    juce::String getLastErrorMsg() const  { return lastErrorMsg; }
    bool isAudioFileLoaded() const        { return audioFileLoaded; }

    static juce::File getProcessedFileFor (const juce::File& source);

private:
    std::unique_ptr<juce::AudioFormatReader> openReader (const juce::File& file);
    void writeProcessedFile (const juce::File& source) const;

    bool audioFileLoaded = false;
    std::unique_ptr<juce::int16[]> clickSamples;
    juce::String lastErrorMsg;
    juce::AudioFormatManager formatManager;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioClickProcessor)
};

} // namespace Halvorin
