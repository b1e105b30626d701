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
    /** A sound from a pipe is held in memory to be read (the readers move
        about in it): at most this much of it. */
    static constexpr size_t maxStreamedSourceBytes = 64 * 1024 * 1024;

    AudioClickProcessor();
    ~AudioClickProcessor();

    bool loadFile (juce::File file, bool fadeIn, bool fadeOut, bool normalise, bool resample);

    /** Which files are read (the file's content, never its name, tells its
        format): regular files only unless a command line takes pipes too. */
    void setAcceptedFiles (OutsideFile::Accept accept)  { acceptedFiles = accept; }

    /** A click converted before (clickLength samples, as getClickSamples()
        gave them), as loadFile() would have left it, with its processed copy
        beside `source`: what was shown and played is what is uploaded,
        whatever the file holds by now. False for another number of samples. */
    bool loadConverted (const std::vector<juce::int16>& samples, const juce::File& source);

    /** A click's clickLength samples as they were uploaded before (kept by
        the program), without a processed copy anywhere. False for another
        number of samples. */
    bool loadSamples (const std::vector<juce::int16>& samples);

    /** The click's samples as a value, for loadConverted(). */
    std::vector<juce::int16> copyClickSamples() const   { return { clickSamples.get(), clickSamples.get() + clickLength }; }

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

    /** How many samples the sound lasts at the device's playback rate:
        resampled to it, or taken sample for sample. */
    static double getLengthAtDeviceRate (const SourceFacts& facts, bool resample);

    /** Whether the last load wrote its processed copy (getProcessedFileFor):
        a folder that cannot be written, or a source known only as an open
        file, leaves none, and an earlier copy there is not this one. */
    bool wasProcessedFileWritten() const  { return processedFileWritten; }

private:
    /** The file, open and repositionable; null with lastErrorMsg set. */
    std::unique_ptr<juce::InputStream> openSource (const juce::File& file);
    std::unique_ptr<juce::AudioFormatReader> openReader (const juce::File& file);
    void writeProcessedFile (const juce::File& source);

    OutsideFile::Accept acceptedFiles = OutsideFile::Accept::regularFiles;
    bool audioFileLoaded = false;
    bool processedFileWritten = false;
    std::unique_ptr<juce::int16[]> clickSamples;
    juce::String lastErrorMsg;
    juce::AudioFormatManager formatManager;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AudioClickProcessor)
};

} // namespace Halvorin
