/*
 * Writes small audio files, feeds them to AudioClickProcessor and checks the click that comes out,
 * the copy saved beside the source and the error text. A test usually builds its input with
 * writeAudio or, where the header has to be odd, byte by byte, then calls loadFile or convertFile
 * and reads the result back through clickOf as 4096 signed 16-bit samples. Expected values come
 * from quantised or are spelled out, so they depend on the scale of 32767 and on the low half of a
 * word being the earlier sample. A processor keeps its click and error text between calls, which
 * is why some tests reuse one on purpose and others make a new one for each row.
 */
#include "../support/TestSupport.h"

#include <halvorin_audio_click_processor/halvorin_audio_click_processor.h>

#include <csignal>
#include <thread>

#if ! JUCE_WINDOWS
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

using namespace HalvorinTest;
using Halvorin::AudioClickProcessor;

namespace
{
    using Channels = std::vector<std::vector<float>>;

    // Encodes the channels with the given format. The file is complete only once this returns,
    // because the writer finishes it on destruction. A failed ASSERT leaves this helper alone, not
    // the calling test, which then goes on and fails at its own checks.
    void writeAudio (const juce::File& file, juce::AudioFormat& format, double rate, const Channels& channels, int bits = 24)
    {
        // A juce::FileOutputStream on an existing file starts at its end, so an old file left in
        // place would stay in front of the new audio.
        file.deleteFile();
        auto stream = std::make_unique<juce::FileOutputStream> (file);
        ASSERT_TRUE (stream->openedOk());
        // Takes the last entry of the format's quality list, or 0 for a format that offers no
        // choice.
        const int quality = format.getQualityOptions().isEmpty() ? 0 : format.getQualityOptions().size() - 1;
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream.get(), rate, (unsigned int) channels.size(),
                                                                                 bits, {}, quality));
        ASSERT_NE (writer, nullptr) << format.getFormatName();
        // The writer owns the stream once it has been created. Releasing only after the check
        // means the unique_ptr still frees the stream when creation fails.
        stream.release();

        // The length comes from channel 0, so no other channel may be longer than that one, and
        // there must be at least one channel.
        juce::AudioBuffer<float> buffer ((int) channels.size(), (int) channels[0].size());
        for (size_t c = 0; c < channels.size(); ++c)
            buffer.copyFrom ((int) c, 0, channels[c].data(), (int) channels[c].size());

        ASSERT_TRUE (writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples()));
    }

    // The phase is worked out from the index rather than added up, so sample i is exactly level *
    // sin (2 pi * frequency * i / rate) and a test can repeat the formula for a single sample.
    // Sample 0 is therefore zero.
    std::vector<float> sine (double rate, int length, double frequency = 220.0, float level = 0.8f)
    {
        std::vector<float> samples ((size_t) length);
        for (int i = 0; i < length; ++i)
            samples[(size_t) i] = level * (float) std::sin (juce::MathConstants<double>::twoPi * frequency * i / rate);
        return samples;
    }

    // Reads the whole click through the page interface: 8 pages of 256 words with two samples each
    // give 4096 values. Before a click is loaded, or after a failure, the same count comes back.
    std::vector<int> clickOf (const AudioClickProcessor& processor)
    {
        std::vector<int> samples;
        juce::uint32 words[256];

        for (int page = 0; page < 8; ++page)
        {
            processor.getAudioDataAsFWPage (page, words);

            for (auto word : words)
            {
                // The low half is the earlier sample, and the cast brings back the sign:
                // 0x80017FFF yields 32767 and then -32767.
                samples.push_back ((juce::int16) (word & 0xFFFF));
                samples.push_back ((juce::int16) (word >> 16));
            }
        }

        return samples;
    }

    // Rounds halves away from zero, so 0.5 gives 16383.5 and then 16384, and -0.5 gives -16384.
    // Nothing is limited here, so x has to stay within -1 to 1 to be a possible sample.
    int quantised (double x) { return (int) std::round (x * 32767.0); }
}

TEST (AudioClickProcessor, ReadsEveryBasicFormatWithoutResampling)
{
    ScratchFolder folder;
    juce::WavAudioFormat wav;
    juce::AiffAudioFormat aiff;
    // One second of sound is far longer than a click, so the click is cut from its start and no
    // padding hides an error.
    const auto source = sine (44100.0, 44100);

    // The tolerance is in 16-bit steps: 1 covers the rounding from 24 to 16 bits.
    struct Row { juce::AudioFormat* format; const char* name; int bits; int tolerance; };
    std::vector<Row> rows { { &wav, "click.wav", 24, 1 }, { &aiff, "click.aiff", 24, 1 } };

    // The Windows build has no FLAC or Ogg Vorbis codec.
   #if JUCE_USE_FLAC
    juce::FlacAudioFormat flac;
    rows.push_back ({ &flac, "click.flac", 24, 1 });
   #endif
   #if JUCE_USE_OGGVORBIS
    juce::OggVorbisAudioFormat ogg;
    // Vorbis is lossy, so samples may differ by up to 800 steps, about 2.4 percent of full scale.
    rows.push_back ({ &ogg, "click.ogg", 16, 800 });
   #endif

    for (const auto& row : rows)
    {
        const auto file = folder.getFile (row.name);
        writeAudio (file, *row.format, 44100.0, { source }, row.bits);

        AudioClickProcessor processor;
        ASSERT_TRUE (processor.loadFile (file, false, false, false, false)) << row.name << ": " << processor.getLastErrorMsg();
        EXPECT_TRUE (processor.isAudioFileLoaded());
        EXPECT_EQ (processor.getLastErrorMsg(), "");

        // The first 4096 source samples, as they are (about 93 ms).
        const auto click = clickOf (processor);
        int worst = 0;
        // The last sample is left out because the click ends in a forced zero, checked separately
        // below. The source is not silent there: sample 4095 lies 20.43 periods into the sine and
        // would be about 11370.
        for (int k = 0; k < 4095; ++k)
            worst = std::max (worst, std::abs (click[(size_t) k] - quantised (source[(size_t) k])));

        EXPECT_LE (worst, row.tolerance) << row.name;
        EXPECT_EQ (click[4095], 0) << row.name;
        EXPECT_TRUE (AudioClickProcessor::getProcessedFileFor (file).existsAsFile()) << row.name;
    }
}

// The format is what the file holds: a name may have no extension (an open
// file's, /proc/self/fd/N) or one of another format.
TEST (AudioClickProcessor, TellsTheFormatByTheContentNotTheName)
{
    ScratchFolder folder;
    juce::WavAudioFormat wav;
    juce::AiffAudioFormat aiff;
    const auto source = sine (44100.0, 5000);
    // The same sound under a matching name sets the result that the differently named files must
    // reproduce.
    writeAudio (folder.getFile ("reference.wav"), wav, 44100.0, { source });
    AudioClickProcessor reference;
    ASSERT_TRUE (reference.convertFile (folder.getFile ("reference.wav"), false, false, false, false));

    struct Row { juce::AudioFormat* format; const char* name; };

    // The names cover no extension, an unrelated one, and WAV and AIFF each under the other's
    // extension.
    for (const auto& row : { Row { &wav, "click" }, Row { &wav, "click.fw" }, Row { &wav, "click.aiff" }, Row { &aiff, "click.wav" } })
    {
        const auto file = folder.getFile (row.name);
        writeAudio (file, *row.format, 44100.0, { source });
        AudioClickProcessor processor;
        ASSERT_TRUE (processor.convertFile (file, false, false, false, false)) << row.name << ": " << processor.getLastErrorMsg();
        // Exact equality holds across WAV and AIFF too, since both store the same 24-bit samples
        // without loss.
        EXPECT_EQ (clickOf (processor), clickOf (reference)) << row.name;
    }

   #if ! JUCE_WINDOWS
    const int descriptor = ::open (folder.getFile ("reference.wav").getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE (descriptor, 0);
    AudioClickProcessor processor;
    EXPECT_TRUE (processor.convertFile (juce::File ("/proc/self/fd/" + juce::String (descriptor)), false, false, false, false))
        << processor.getLastErrorMsg();
    EXPECT_EQ (clickOf (processor), clickOf (reference));
    ::close (descriptor);
   #endif
}

// A named pipe is refused where only files are read (it could keep the
// reader waiting for a writer for ever), and read to its end where a
// command line takes pipes.
TEST (AudioClickProcessor, ReadsANamedPipeOnlyWhereStreamsAreTaken)
{
   #if JUCE_WINDOWS
    GTEST_SKIP() << "Windows has no named pipes in its file system";
   #else
    ScratchFolder folder;
    juce::WavAudioFormat wav;
    const auto file = folder.getFile ("reference.wav");
    writeAudio (file, wav, 44100.0, { sine (44100.0, 5000) });
    AudioClickProcessor reference;
    ASSERT_TRUE (reference.convertFile (file, false, false, false, false));
    // The writer threads send these bytes by reference, so both must be joined before the test's
    // locals go away.
    juce::MemoryBlock bytes;
    ASSERT_TRUE (file.loadFileAsData (bytes));

    const auto pipe = folder.getFile ("pipe.wav");
    ASSERT_EQ (::mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);

    // A processor with its default setting. Nothing has the pipe open for writing yet, so a plain
    // blocking open would wait here; the refusal has to come before that.
    AudioClickProcessor window;
    const auto before = juce::Time::getMillisecondCounter();
    EXPECT_FALSE (window.convertFile (pipe, false, false, false, false));
    EXPECT_LT (juce::Time::getMillisecondCounter() - before, 2000u);
    EXPECT_EQ (window.getLastErrorMsg(),
               "File '" + pipe.getFullPathName() + "' is not a regular file (a named pipe or a device): save it as a file and open that");

    // The writer comes after the reader has opened it.
    std::thread writer ([&]
    {
        // Up to 3000 tries 10 ms apart, about 30 seconds. The limit lets join return even if the
        // reader never opens the pipe.
        for (int attempt = 0; attempt < 3000; ++attempt, juce::Thread::sleep (10))
        {
            // With O_NONBLOCK, opening a pipe for writing fails until a reader has it open, so a
            // valid descriptor tells that convertFile is already waiting.
            const int fd = ::open (pipe.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK);

            if (fd >= 0)
            {
                // Leaves the pipe open but empty for 200 ms, so the reader meets a stretch without
                // data that it must not take for the end. Non-blocking mode is then switched off
                // so that the write waits for room instead of stopping short; closing marks the
                // end.
                juce::Thread::sleep (200);
                ::fcntl (fd, F_SETFL, 0);
                [[maybe_unused]] const auto written = ::write (fd, bytes.getData(), bytes.getSize());
                ::close (fd);
                return;
            }
        }
    });

    AudioClickProcessor commandLine;
    // The setting stays with the processor, so it also covers the endless pipe further down.
    commandLine.setAcceptedFiles (Halvorin::OutsideFile::Accept::streamsToo);
    EXPECT_TRUE (commandLine.convertFile (pipe, false, false, false, false)) << commandLine.getLastErrorMsg();
    writer.join();
    EXPECT_EQ (clickOf (commandLine), clickOf (reference));

    // More than can be held to be read: the sound, then silence without end.
    std::atomic<bool> readerGone { false };
    // Sends a valid file and then 64 KB blocks of zeros until a write fails or readerGone is set.
    // The converter can't wait for an end of file here; it has to give up at its own size limit.
    std::thread endless ([&]
    {
        for (int attempt = 0; attempt < 3000; ++attempt, juce::Thread::sleep (10))
        {
            const int fd = ::open (pipe.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK);

            if (fd < 0)
                continue;

            ::fcntl (fd, F_SETFL, 0);
            std::vector<char> silence (1 << 16);
            bool open = ::write (fd, bytes.getData(), bytes.getSize()) > 0;

            while (open && ! readerGone)
                open = ::write (fd, silence.data(), silence.size()) > 0;

            ::close (fd);
            return;
        }
    });

    // A write to a pipe whose reader has closed raises SIGPIPE, which ends the process by default.
    // Ignored, it makes write return -1 and the thread's loop stops. This must be in place before
    // convertFile opens and closes the pipe, and it stays in force for the whole process.
    std::signal (SIGPIPE, SIG_IGN);
    EXPECT_FALSE (commandLine.convertFile (pipe, false, false, false, false));
    // Set before join, so the thread stops even if its writes still succeed.
    readerGone = true;
    endless.join();
    EXPECT_EQ (commandLine.getLastErrorMsg(), "The audio file '" + pipe.getFullPathName() + "' is too large to be read from a pipe");
   #endif
}

TEST (AudioClickProcessor, ResamplesToThePlaybackRate)
{
    ScratchFolder folder;
    juce::WavAudioFormat wav;
    const auto file = folder.getFile ("slow.wav");
    const double rate = 44100.0, frequency = 50.0;
    writeAudio (file, wav, rate, { sine (rate, 44100, frequency) });

    AudioClickProcessor processor;
    ASSERT_TRUE (processor.loadFile (file, false, false, false, true));
    const auto click = clickOf (processor);

    // The first 4096 samples at 31914.89 per second: about 128 ms of the sound.
    int worst = 0;
    // Sample k must be the sine at time k / devicePlaybackRate, which keeps the pitch when the
    // device plays the click. The first 64 samples are not compared.
    for (int k = 64; k < 4095; ++k)
    {
        const auto expected = quantised (0.8 * std::sin (juce::MathConstants<double>::twoPi * frequency * k / AudioClickProcessor::devicePlaybackRate));
        worst = std::max (worst, std::abs (click[(size_t) k] - expected));
    }

    EXPECT_LT (worst, 300);
    EXPECT_EQ (click[4095], 0);

    // Without resampling the same file gives about 93 ms.
    ASSERT_TRUE (processor.loadFile (file, false, false, false, false));
    const auto plain = clickOf (processor);
    EXPECT_EQ (plain[2000], quantised (0.8 * std::sin (juce::MathConstants<double>::twoPi * frequency * 2000 / rate)));
}

TEST (AudioClickProcessor, SamplesAndTheirPages)
{
    ScratchFolder folder;
    juce::WavAudioFormat wav;

    // Stereo, 32-bit float: the left channel carries the cases, the right
    // channel must not matter.
    std::vector<float> left (1000, 0.0f), right (1000, -0.9f);
    // Full scale, half scale, values beyond full scale that only a float file can hold, and one
    // 16-bit step either way.
    const float cases[] = { 1.0f, -1.0f, 0.5f, -0.5f, 1.5f, -1.5f, -1.0f / 32767.0f, 1.0f / 32767.0f };
    std::copy (std::begin (cases), std::end (cases), left.begin());
    const auto file = folder.getFile ("cases.wav");
    writeAudio (file, wav, 44100.0, { left, right }, 32);

    AudioClickProcessor processor;
    ASSERT_TRUE (processor.loadFile (file, false, false, false, false));
    const auto click = clickOf (processor);
    // Values beyond 1 are limited, not wrapped, and the negative end is -32767 rather than -32768.
    // Half scale is 16383.5 and rounds away from zero.
    EXPECT_EQ (std::vector<int> (click.begin(), click.begin() + 8), (std::vector<int> { 32767, -32767, 16384, -16384, 32767, -32767, -1, 1 }));

    // A file of 1000 samples leaves silence after it.
    EXPECT_TRUE (std::all_of (click.begin() + 1000, click.end(), [] (int s) { return s == 0; }));

    juce::uint32 words[256];
    processor.getAudioDataAsFWPage (0, words);
    EXPECT_EQ (words[0], 0x80017FFFu);   // -32767 high, 32767 low
    // Word 3 holds samples 6 and 7, the last two cases.
    EXPECT_EQ (words[3], 0x0001FFFFu);   // -1 low, 1 high
    processor.getAudioDataAsFWPage (7, words);
    // The high half of word 255 on page 7 is sample 7 * 512 + 255 * 2 + 1 = 4095, the end of the
    // click.
    EXPECT_EQ (words[255] >> 16, 0u);
}

TEST (AudioClickProcessor, NormalisationAndFades)
{
    ScratchFolder folder;
    juce::WavAudioFormat wav;
    const auto file = folder.getFile ("level.wav");
    writeAudio (file, wav, 32000.0, { std::vector<float> (8000, 0.25f) }, 32);

    struct Row { bool fadeIn, fadeOut, normalise; std::vector<std::pair<int, int>> samples; };

    // The fade-in scales sample k by (k + 1) / 32 and reaches full level at sample 31. The
    // fade-out scales by (4095 - k) / 64 from sample 4032 and reaches zero at 4095. With
    // normalising, sample 30 is 32767 * 31 / 32 = 31743 and sample 4032 is 32767 * 63 / 64 =
    // 32255.
    for (const auto& row : {
             // 0.25 * 32767 is 8191.75, rounded to 8192. Normalising multiplies by 4; without it
             // the fades start from 8191.75, so the first faded sample is 256.
             Row { false, false, false, { { 0, 8192 }, { 2000, 8192 }, { 4094, 8192 }, { 4095, 0 } } },
             Row { false, false, true,  { { 0, 32767 }, { 4094, 32767 } } },
             Row { true,  false, true,  { { 0, 1024 }, { 30, 31743 }, { 31, 32767 } } },
             Row { false, true,  true,  { { 4031, 32767 }, { 4032, 32255 }, { 4094, 512 }, { 4095, 0 } } },
             Row { true,  true,  false, { { 0, 256 }, { 31, 8192 }, { 4032, 8064 }, { 4094, 128 } } } })
    {
        AudioClickProcessor processor;
        ASSERT_TRUE (processor.loadFile (file, row.fadeIn, row.fadeOut, row.normalise, false));
        const auto click = clickOf (processor);

        for (const auto& [index, value] : row.samples)
            EXPECT_EQ (click[(size_t) index], value) << "sample " << index << " fadeIn " << row.fadeIn
                                                     << " fadeOut " << row.fadeOut << " normalise " << row.normalise;
    }

    // The peak is looked for from the first sample on.
    const auto peakFirst = folder.getFile ("peak-first.wav");
    std::vector<float> decaying (3000, 0.1f);
    // The peak is negative and comes first, so the gain must use its magnitude: 1 / 0.5 = 2, which
    // makes 0.1 into 6553. A search that missed sample 0 would find 0.1 and a gain of 10. Sample 0
    // would still be limited to -32767, so sample 1 is the one that shows the difference.
    decaying[0] = -0.5f;
    writeAudio (peakFirst, wav, 32000.0, { decaying }, 32);
    AudioClickProcessor peakFirstProcessor;
    ASSERT_TRUE (peakFirstProcessor.convertFile (peakFirst, false, false, true, false));
    EXPECT_EQ (clickOf (peakFirstProcessor)[0], -32767);
    EXPECT_EQ (clickOf (peakFirstProcessor)[1], 6553);
    EXPECT_FALSE (AudioClickProcessor::getProcessedFileFor (peakFirst).exists()); // converted, not loaded

    // Silence stays silent when normalised.
    const auto silent = folder.getFile ("silent.wav");
    // The peak is zero, so no gain can be derived from it; the result must still be zeros with
    // each option on.
    writeAudio (silent, wav, 32000.0, { std::vector<float> (5000, 0.0f) });
    AudioClickProcessor processor;
    ASSERT_TRUE (processor.loadFile (silent, true, true, true, true));
    const auto click = clickOf (processor);
    EXPECT_TRUE (std::all_of (click.begin(), click.end(), [] (int s) { return s == 0; }));
}

TEST (AudioClickProcessor, WritesTheProcessedCopy)
{
    ScratchFolder folder;
    juce::WavAudioFormat wav;
    const auto file = folder.getFile ("click.wav");
    writeAudio (file, wav, 44100.0, { sine (44100.0, 10000) });
    // The copy's name keeps the source's full name, extension included, so click.wav and
    // click.aiff in one folder get separate copies.
    const auto processed = folder.getFile ("processed_click.wav.wav");
    // Puts other content under that name first, to show that loading replaces it rather than
    // adding to it or stopping.
    ASSERT_TRUE (processed.replaceWithText ("an older file that is no WAV at all"));

    AudioClickProcessor processor;
    ASSERT_TRUE (processor.loadFile (file, true, true, true, true));
    ASSERT_EQ (AudioClickProcessor::getProcessedFileFor (folder.getFile ("click.aiff")).getFileName(), "processed_click.aiff.wav");

    // The reader takes over the released stream, and the final true has the stream deleted if no
    // reader can be made.
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (processed.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    // The header says 32000 Hz although this click was resampled to devicePlaybackRate, about
    // 31915 Hz.
    EXPECT_EQ (reader->sampleRate, 32000.0);
    EXPECT_EQ (reader->numChannels, 1u);
    EXPECT_EQ (reader->bitsPerSample, 16u);
    EXPECT_EQ (reader->lengthInSamples, 4096);

    // JUCE readers deliver integer samples at the top of 32 bits, hence the shift by 16 in the
    // comparison below.
    int written[4096];
    int* channels[] = { written };
    ASSERT_TRUE (reader->read (channels, 1, 0, 4096, false));
    const auto click = clickOf (processor);

    for (int k = 0; k < 4096; k += 97)
        EXPECT_NEAR (written[k] >> 16, click[(size_t) k], 1) << k; // the WAV writer rounds negatives its own way
}

TEST (AudioClickProcessor, FailuresDiscardThePreviousClick)
{
    ScratchFolder folder;
    juce::WavAudioFormat wav;
    const auto good = folder.getFile ("good.wav");
    writeAudio (good, wav, 32000.0, { std::vector<float> (5000, 0.5f) });
    const auto notAudio = folder.getFile ("notes.wav");
    ASSERT_TRUE (notAudio.replaceWithText ("these are no samples"));
    const auto missing = folder.getFile ("missing.wav");

    // asConverted sends the row through loadConverted instead of loadFile.
    struct Row { juce::File file; juce::String error; bool asConverted = false; };

    std::vector<Row> rows { Row { missing, "File '" + missing.getFullPathName() + "' does not exist" },
                            Row { folder.folder, "File '" + folder.folder.getFullPathName() + "' does not exist" },
                            Row { notAudio, "Failed to open the audio file - unsupported format" },
                            // A click of another length than a click's, as no preview gives.
                            Row { good, "No click has been converted from the file '" + good.getFullPathName() + "'", true } };
   #if JUCE_LINUX
    // A file whose every read fails.
    rows.push_back ({ juce::File ("/proc/self/mem"), "Failed to open the audio file - unsupported format" });
   #endif

    for (const auto& row : rows)
    {
        AudioClickProcessor processor;
        // A good click goes in first, and its first sample is checked to be non-zero, so the
        // silence found afterwards can only come from the failed call discarding it.
        ASSERT_TRUE (processor.loadFile (good, false, false, false, false));
        ASSERT_NE (clickOf (processor)[0], 0);

        EXPECT_FALSE (row.asConverted ? processor.loadConverted (std::vector<juce::int16> (100, 1000), row.file)
                                      : processor.loadFile (row.file, false, false, false, false));
        EXPECT_EQ (processor.getLastErrorMsg(), row.error);
        EXPECT_FALSE (processor.isAudioFileLoaded());
        const auto click = clickOf (processor);
        EXPECT_TRUE (std::all_of (click.begin(), click.end(), [] (int s) { return s == 0; }));
    }
}

namespace
{
    /** A mono WAV file written byte by byte, so that its header may claim
        what no writer would: 32-bit float samples or 16-bit PCM. */
    void writeRawWav (const juce::File& file, juce::uint32 sampleRate, const std::vector<float>& samples, bool asFloat)
    {
        const juce::uint16 bits = asFloat ? 32 : 16;
        const auto dataBytes = (juce::uint32) (samples.size() * bits / 8);
        juce::MemoryOutputStream out;
        out.write ("RIFF", 4);
        // The RIFF length counts what follows it: 4 bytes of WAVE, 24 of the fmt chunk and 8 of
        // the data chunk's header make 36, plus the samples.
        out.writeInt ((int) (36 + dataBytes));
        out.write ("WAVEfmt ", 8);
        out.writeInt (16);
        // The WAV format tag: 3 is floating point, 1 is integer PCM.
        out.writeShort (asFloat ? 3 : 1);
        out.writeShort (1);
        out.writeInt ((int) sampleRate);
        out.writeInt ((int) (sampleRate * bits / 8));
        out.writeShort ((short) (bits / 8));
        out.writeShort ((short) bits);
        out.write ("data", 4);
        out.writeInt ((int) dataBytes);

        for (auto sample : samples)
        {
            if (asFloat)
                out.writeFloat (sample);
            else
                out.writeShort ((short) juce::jlimit (-32767.0f, 32767.0f, sample * 32767.0f));
        }

        ASSERT_TRUE (file.replaceWithData (out.getData(), out.getDataSize()));
    }
}

TEST (AudioClickProcessor, SamplesThatAreNotNumbersAreSilence)
{
    ScratchFolder folder;
    const auto file = folder.getFile ("odd.wav");
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    writeRawWav (file, 32000, { nan, inf, -inf, 0.25f, -0.125f }, true);

    AudioClickProcessor processor;

    // Normalising must pass over the infinities too. The largest finite sample is 0.25, so the
    // gain is 4 and the results are 32767 and -16384; without it they are 8192 and -4096.
    for (const auto normalise : { false, true })
    {
        ASSERT_TRUE (processor.loadFile (file, false, false, normalise, false)) << processor.getLastErrorMsg();
        const auto click = clickOf (processor);
        const double gain = normalise ? 4.0 : 1.0;
        EXPECT_EQ ((std::vector<int> (click.begin(), click.begin() + 6)),
                   (std::vector<int> { 0, 0, 0, quantised (0.25 * gain), quantised (-0.125 * gain), 0 })) << normalise;
    }
}

TEST (AudioClickProcessor, RefusesSampleRatesNoFormatProduces)
{
    ScratchFolder folder;
    const auto file = folder.getFile ("rate.wav");
    AudioClickProcessor processor;

    // 768000 and 768001 sit on either side of the limit. The refused rates come first, so the
    // accepted ones also show that a later success clears the error text.
    for (const auto& [rate, accepted] : { std::pair { 2147483647u, false }, std::pair { 768001u, false },
                                          std::pair { 768000u, true }, std::pair { 8000u, true } })
    {
        // Only the rate in the header changes; the samples stay those of a 48000 Hz sine.
        writeRawWav (file, rate, sine (48000.0, 5000), false);
        EXPECT_EQ (processor.loadFile (file, false, false, false, true), accepted) << rate;
        EXPECT_EQ (processor.getLastErrorMsg(),
                   accepted ? juce::String() : "The audio file's sample rate of " + juce::String (rate) + " Hz is not supported (at most 768000 Hz)")
            << rate;
    }
}

TEST (AudioClickProcessor, PagesOutsideTheClickAreZero)
{
    ScratchFolder folder;
    const auto file = folder.getFile ("loud.wav");
    writeRawWav (file, 32000, std::vector<float> (4096, 0.5f), false);
    AudioClickProcessor processor;
    ASSERT_TRUE (processor.loadFile (file, false, false, false, false));

    // The valid pages are 0 to 7, so -1 and 8 are the nearest misses and the large values would
    // land far outside the click.
    for (const int page : { -1, -1000000, 8, 1000000 })
    {
        juce::uint32 words[256];
        // The marker shows that the call writes zeros to the whole page: a word it left alone
        // would still hold 0xDEADBEEF.
        std::fill (std::begin (words), std::end (words), 0xDEADBEEFu);
        processor.getAudioDataAsFWPage (page, words);
        EXPECT_TRUE (std::all_of (std::begin (words), std::end (words), [] (auto w) { return w == 0; })) << page;
    }
}

// Headers the framework's AIFF reader takes but cannot read: under 8 bits its
// frame size is zero (it divided by it), and frames larger than its buffer
// are never advanced through (it looped for ever). Both are refused.
TEST (AudioClickProcessor, RefusesAiffFramesTheReaderCannotRead)
{
    ScratchFolder folder;
    const auto file = folder.getFile ("odd.aiff");

    struct Row { juce::uint16 channels, bits; bool accepted; };

    // The first row proves that the hand-made file is otherwise readable. In the last row one
    // frame takes 65535 * 4 = 262140 bytes.
    for (const auto& row : { Row { 1, 16, true }, Row { 1, 4, false }, Row { 2, 12, false }, Row { 65535, 32, false } })
    {
        // The COMM body is built on its own because its size has to be written before it.
        juce::MemoryOutputStream comm, out;
        comm.writeShortBigEndian ((short) row.channels);
        comm.writeIntBigEndian (64);                                   // frames
        comm.writeShortBigEndian ((short) row.bits);
        const juce::uint8 rate22050[10] = { 0x40, 0x0D, 0xAC, 0x44, 0, 0, 0, 0, 0, 0 };
        comm.write (rate22050, 10);

        out.write ("FORM", 4);
        // Counts the bytes after this field: the AIFF tag, the COMM header and body, the SSND
        // header, its two zero fields and 256 bytes of samples. With an 18-byte COMM body that is
        // 302.
        out.writeIntBigEndian ((int) (4 + 8 + comm.getDataSize() + 8 + 8 + 256));
        out.write ("AIFFCOMM", 8);
        out.writeIntBigEndian ((int) comm.getDataSize());
        out << comm.getMemoryBlock();
        out.write ("SSND", 4);
        out.writeIntBigEndian (8 + 256);
        out.writeIntBigEndian (0);
        out.writeIntBigEndian (0);

        for (int i = 0; i < 128; ++i)
            out.writeShortBigEndian ((short) (i * 100));

        ASSERT_TRUE (file.replaceWithData (out.getData(), out.getDataSize()));

        AudioClickProcessor processor;
        EXPECT_EQ (processor.loadFile (file, false, false, false, false), row.accepted) << row.channels << " x " << row.bits;
        EXPECT_EQ (processor.getLastErrorMsg(), row.accepted ? juce::String() : "Failed to open the audio file - unsupported format");
    }
}

// A chunk that claims more than the file holds is refused before the
// framework's reader allocates what it claims (a 4 KB file asking for 4 GiB);
// a data chunk that claims more (a recording cut short) is still read.
TEST (AudioClickProcessor, RefusesChunksLongerThanTheFile)
{
    ScratchFolder folder;
    const auto source = folder.getFile ("source.wav");
    juce::WavAudioFormat wav;
    writeAudio (source, wav, 48000.0, { sine (48000.0, 2000) }, 16);
    juce::MemoryBlock original;
    ASSERT_TRUE (source.loadFileAsData (original));
    const auto* bytes = static_cast<const char*> (original.getData());
    // The fmt chunk's length is at offset 16 and its body starts at 20, after the 12-byte RIFF
    // header and the 8-byte chunk header. A chunk inserted at its end lands on a chunk boundary.
    const auto fmtEnd = (size_t) 20 + juce::ByteOrder::littleEndianInt (bytes + 16);
    const auto dataAt = (size_t) (std::search (bytes, bytes + original.getSize(), "data", "data" + 4) - bytes);

    // Inserts a chunk that claims the given length but holds 4096 zero bytes. The RIFF length is
    // then corrected to the new size, so the chunk's own claim is the only thing that can be
    // wrong.
    const auto withChunk = [&] (const char* id, juce::uint32 length, size_t at)
    {
        juce::MemoryOutputStream out;
        out.write (bytes, at);
        out.write (id, 4);
        out.writeInt ((int) length);
        out.writeRepeatedByte (0, 4096);
        out.write (bytes + at, original.getSize() - at);
        juce::MemoryBlock block (out.getData(), out.getDataSize());
        *static_cast<juce::uint32*> (juce::addBytesToPointer (block.getData(), 4)) = juce::ByteOrder::swapIfBigEndian ((juce::uint32) block.getSize() - 8);
        return block;
    };

    // Only the data chunk's length field, 4 bytes after its id, grows by 100000; no samples are
    // added.
    auto cutShort = original;
    *static_cast<juce::uint32*> (juce::addBytesToPointer (cutShort.getData(), dataAt + 4)) += 100000;

    struct Row { const char* name; juce::MemoryBlock file; bool accepted; };

    // From the start of the LIST body to the end of the file there are 4096 bytes plus what
    // followed fmt, so one more is the smallest claim that no longer fits. The smpl chunk placed
    // after the data shows that the check doesn't stop at the data chunk.
    for (const auto& row : { Row { "a smpl chunk claiming 4 GiB", withChunk ("smpl", 0xFFFFFFF0u, fmtEnd), false },
                             Row { "a LIST chunk one byte too long", withChunk ("LIST", 4096 + 1 + (juce::uint32) (original.getSize() - fmtEnd), fmtEnd), false },
                             Row { "a chunk that fits", withChunk ("LIST", 4096, fmtEnd), true },
                             Row { "a smpl chunk after the data claiming 4 GiB", withChunk ("smpl", 0xFFFFFFF0u, original.getSize()), false },
                             Row { "a data chunk claiming more than was written", cutShort, true } })
    {
        const auto file = folder.getFile ("crafted.wav");
        ASSERT_TRUE (file.replaceWithData (row.file.getData(), row.file.getSize()));
        AudioClickProcessor processor;
        EXPECT_EQ (processor.loadFile (file, false, false, false, false), row.accepted) << row.name;
        EXPECT_EQ (processor.getLastErrorMsg(), row.accepted ? juce::String() : "Failed to open the audio file - unsupported format") << row.name;
    }
}
