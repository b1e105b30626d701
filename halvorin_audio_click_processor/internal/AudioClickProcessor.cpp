namespace Halvorin
{

AudioClickProcessor::AudioClickProcessor() : clickSamples (new juce::int16[clickLength]())
{
    formatManager.registerBasicFormats();
}

AudioClickProcessor::~AudioClickProcessor() = default;

double AudioClickProcessor::getLengthAtDeviceRate (const SourceFacts& facts, bool resample)
{
    if (resample && facts.sampleRate > 0.0)
        return (double) facts.lengthInSamples * devicePlaybackRate / facts.sampleRate;

    return (double) facts.lengthInSamples;
}

juce::File AudioClickProcessor::getProcessedFileFor (const juce::File& source)
{
    // Beside the source as the user named it: a name that is not UTF-8 is
    // read through a descriptor, and its folder through another.
    // This names the copy as shown; writeProcessedFile() saves it under the
    // name's own bytes.
    return CommandLineArguments::folderOf (source).getChildFile ("processed_" + CommandLineArguments::fileNameAsGiven (source) + ".wav");
}

// True means the conversion worked; a copy that could not be written is not reported. After a
// failed conversion an earlier copy is left alone.
bool AudioClickProcessor::loadFile (juce::File file, bool fadeIn, bool fadeOut, bool normalise, bool resample)
{
    if (! convertFile (file, fadeIn, fadeOut, normalise, resample))
        return false;

    writeProcessedFile (file);
    return true;
}

bool AudioClickProcessor::loadSamples (const std::vector<juce::int16>& samples)
{
    audioFileLoaded = false;
    processedFileWritten = false;
    lastErrorMsg = {};

    if (samples.size() != (size_t) clickLength)
        return false;

    std::copy (samples.begin(), samples.end(), clickSamples.get());
    audioFileLoaded = true;
    return true;
}

bool AudioClickProcessor::loadConverted (const std::vector<juce::int16>& samples, const juce::File& source)
{
    audioFileLoaded = false;
    lastErrorMsg = {};
    std::fill (clickSamples.get(), clickSamples.get() + clickLength, (juce::int16) 0);

    if (samples.size() != (size_t) clickLength)
    {
        lastErrorMsg = "No click has been converted from the file '" + CommandLineArguments::nameAsGiven (source) + "'";
        return false;
    }

    std::copy (samples.begin(), samples.end(), clickSamples.get());
    writeProcessedFile (source);
    audioFileLoaded = true;
    return true;
}

std::unique_ptr<juce::InputStream> AudioClickProcessor::openSource (const juce::File& file)
{
    auto problem = OutsideFile::Read::unreadable;
    auto stream = OutsideFile::open (file, acceptedFiles, problem);

    if (stream == nullptr && problem == OutsideFile::Read::notAccepted)
        lastErrorMsg = "File '" + CommandLineArguments::nameAsGiven (file) + "' is not a regular file (a named pipe or a device): save it as a file and open that";
    else if (stream == nullptr && ! file.existsAsFile())
        lastErrorMsg = "File '" + CommandLineArguments::nameAsGiven (file) + "' does not exist";
    else if (stream == nullptr)
        lastErrorMsg = "Failed to open the audio file - unsupported format";

    // The readers move about in the file; a pipe can only be read through once.
    if (stream != nullptr && stream->getTotalLength() < 0)
    {
        juce::MemoryBlock contents;
        const auto read = OutsideFile::readAll (*stream, maxStreamedSourceBytes, contents);
        stream = nullptr;

        if (read == OutsideFile::Read::complete)
            stream = std::make_unique<juce::MemoryInputStream> (std::move (contents));
        else if (read == OutsideFile::Read::tooLarge)
            lastErrorMsg = "The audio file '" + CommandLineArguments::nameAsGiven (file) + "' is too large to be read from a pipe";
        else
            lastErrorMsg = "Failed to open the audio file - unsupported format";
    }

    return stream;
}

std::unique_ptr<juce::AudioFormatReader> AudioClickProcessor::openReader (const juce::File& file)
{
    lastErrorMsg = {};
    auto stream = openSource (file);

    if (stream == nullptr)
        return {};

    // By content: a name need not have an extension (a descriptor's name,
    // /proc/self/fd/N, has none), nor the one that fits.
    const bool chunksFit = AudioFileChunks::fitInStream (*stream);
    std::unique_ptr<juce::AudioFormatReader> reader (chunksFit && stream->setPosition (0) ? formatManager.createReaderFor (std::move (stream))
                                                                                          : nullptr);

    if (reader == nullptr)
    {
        lastErrorMsg = "Failed to open the audio file - unsupported format";
        return {};
    }

    if (reader->numChannels == 0)
    {
        lastErrorMsg = "The audio file has no audio channels!";
        return {};
    }

    // Sample sizes the readers convert, and frames that fit their buffers: the
    // framework's AIFF reader divides by a frame size that is zero below 8
    // bits and never advances through frames larger than its buffer.
    const auto bits = reader->bitsPerSample;

    if (reader->numChannels > maxChannels || ! (bits == 8 || bits == 16 || bits == 24 || bits == 32))
    {
        lastErrorMsg = "Failed to open the audio file - unsupported format";
        return {};
    }

    if (! (reader->sampleRate > 0.0 && reader->sampleRate <= maxSourceRate))
    {
        const auto rate = reader->sampleRate;
        const auto rateText = std::isfinite (rate) && std::abs (rate) < 1.0e15 ? juce::String ((juce::int64) rate) : juce::String (rate);
        lastErrorMsg = "The audio file's sample rate of " + rateText
                       + " Hz is not supported (at most 768000 Hz)";
        return {};
    }

    return reader;
}

bool AudioClickProcessor::describeFile (const juce::File& file, SourceFacts& facts)
{
    const auto reader = openReader (file);

    if (reader == nullptr)
        return false;

    facts = { reader->sampleRate, reader->lengthInSamples, reader->numChannels };
    return true;
}

bool AudioClickProcessor::convertFile (const juce::File& file, bool fadeIn, bool fadeOut, bool normalise, bool resample)
{
    // Cleared before the file is opened, so a refused file cannot leave the previous click in
    // place.
    audioFileLoaded = false;
    std::fill (clickSamples.get(), clickSamples.get() + clickLength, (juce::int16) 0);
    auto reader = openReader (file);

    if (reader == nullptr)
        return false;

    // One channel: only the file's first channel lands in it, no down-mix.
    juce::AudioBuffer<float> buffer (1, clickLength);
    buffer.clear();
    const juce::AudioSourceChannelInfo block (&buffer, 0, clickLength);
    const auto fileRate = reader->sampleRate;
    // Ownership moves along a chain: this source deletes the reader, and when resampling, the
    // resampler deletes this source.
    auto readerSource = std::make_unique<juce::AudioFormatReaderSource> (reader.release(), true);

    if (resample)
    {
        juce::ResamplingAudioSource resampler (readerSource.release(), true, 1);
        // The ratio is source samples per output sample. At 44100 Hz it is about 1.38, so the
        // click covers about 5660 source samples. Without resampling it is the first 4096 samples
        // as they are, which play slower and lower on the device.
        resampler.setResamplingRatio (fileRate / devicePlaybackRate);
        resampler.prepareToPlay (clickLength, devicePlaybackRate);
        resampler.getNextAudioBlock (block);
        resampler.releaseResources();
    }
    else
    {
        readerSource->prepareToPlay (clickLength, fileRate);
        readerSource->getNextAudioBlock (block);
        readerSource->releaseResources();
    }

    auto* samples = buffer.getWritePointer (0);

    // A sample that is not a number would poison the peak and has no integer
    // value: it is silence.
    for (int k = 0; k < clickLength; ++k)
        if (! std::isfinite (samples[k]))
            samples[k] = 0.0f;

    // A peak of 0.25 gives a gain of 4. Silence is skipped, as it would divide by zero. The fades
    // come afterwards and can lower the peak again.
    if (normalise)
    {
        const auto peak = buffer.getMagnitude (0, 0, clickLength);

        if (peak > 0.0f)
            buffer.applyGain (1.0f / peak);
    }

    // Runs from 1/32 to 31/32, so sample 31 is the first at full level.
    if (fadeIn)
        for (int i = 0; i < fadeInLength; ++i)
            samples[i] *= (float) (i + 1) / 32.0f;

    // Runs from 63/64 at sample 4032 down to 0 at sample 4095.
    if (fadeOut)
        for (int j = 0; j < fadeOutLength; ++j)
            samples[clickLength - fadeOutLength + j] *= (float) (63 - j) / 64.0f;

    // The last sample stays 0: a click always ends in silence.
    for (int k = 0; k < clickLength - 1; ++k)
    {
        const auto scaled = std::round ((double) samples[k] * quantisationScale); // halves away from zero
        // Limited before the cast, which is undefined for values out of range. Input of -1.5
        // becomes -32767; -32768 is never produced.
        clickSamples[(size_t) k] = (juce::int16) juce::jlimit ((double) -quantisationScale, (double) quantisationScale, scaled);
    }

    audioFileLoaded = true;
    return true;
}

void AudioClickProcessor::writeProcessedFile (const juce::File& source)
{
    processedFileWritten = false;

   #if JUCE_WINDOWS
    const auto target = getProcessedFileFor (source);
    target.deleteFile();
   #else
    // A name that is not UTF-8 has no juce::String: the copy is made under
    // its bytes and written through its descriptor.
    const auto path = CommandLineArguments::pathBeside (source, "processed_", ".wav");
    ::unlink (path.c_str());
    const int descriptor = ::open (path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);

    if (descriptor < 0)
        return; // a folder we cannot write to does not spoil the click

    const std::unique_ptr<int, void (*) (int*)> closer (new int (descriptor), [] (int* d) { ::close (*d); delete d; });
    const juce::File target ("/proc/self/fd/" + juce::String (descriptor));
   #endif

    juce::AudioBuffer<float> buffer (1, clickLength);

    for (int k = 0; k < clickLength; ++k)
        buffer.setSample (0, k, (float) clickSamples[(size_t) k] / (float) quantisationScale);

    auto stream = std::make_unique<juce::FileOutputStream> (target, 16384);

    if (! stream->openedOk())
        return; // a folder we cannot write to does not spoil the click

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), processedFileRate, 1, 16, {}, 0));

    if (writer == nullptr)
        return;

    stream.release(); // the writer owns and closes it
    processedFileWritten = writer->writeFromAudioSampleBuffer (buffer, 0, clickLength) && writer->flush();
}

void AudioClickProcessor::getAudioDataAsFWPage (int page, juce::uint32* words) const
{
    jassert (page >= 0 && page < pageCount && words != nullptr);

    // Zeroed before the range check, so a page number out of range gives an empty page where the
    // assertion is compiled out. The caller provides room for 256 words.
    std::fill (words, words + pageWords, 0u);

    if (page < 0 || page >= pageCount)
        return;

    for (int j = 0; j < pageWords; ++j)
    {
        // Each word holds two samples: word 5 of page 3 starts at sample 2 * (768 + 5) = 1546.
        const int k = 2 * (pageWords * page + j);

        if (k + 1 >= clickLength)
            break;

        // The earlier sample goes in the low half. Going through 16 bits unsigned stops a negative
        // sample's sign from filling the high half: 1 and -2 give 0xFFFE0001.
        words[j] = ((juce::uint32) (juce::uint16) clickSamples[(size_t) k])
                   | ((juce::uint32) (juce::uint16) clickSamples[(size_t) k + 1] << 16);
    }
}

} // namespace Halvorin
