/*
 * Builds small firmware images in memory or on disk, and synthesises a click as a WAV file.
 */
#include "ToolFixtures.h"

#include <FirmwareImageBuilder.h>

namespace HalvorinTest
{

juce::MemoryBlock ToolFixtures::makeImage (int hardwareId, const juce::String& version)
{
    // Each page is filled with a different word, so their contents can be told apart in the image.
    Halvorin::FirmwareImageBuilder::Page page4 { 4, true, {} }, page5 { 5, false, {} };
    page4.words.fill (0x11111111);
    page5.words.fill (0x22222222);
    return Halvorin::FirmwareImageBuilder::build (hardwareId, Halvorin::FirmwareVersion (version).getVersionBlob(), { 1, 2, 3, 4 },
                                                  { page4, page5 });
}

juce::File ToolFixtures::writeImage (const ScratchFolder& folder, const juce::String& name, int hardwareId, const juce::String& version,
                                     const std::function<void (juce::MemoryBlock&)>& damage)
{
    auto image = makeImage (hardwareId, version);

    // Damage is applied to the finished image, so the changed bytes reach the file just as they
    // are.
    if (damage)
        damage (image);

    const auto file = folder.getFile (name);
    file.replaceWithData (image.getData(), image.getSize());
    return file;
}

bool ToolFixtures::writeClickSound (const juce::File& file)
{
    juce::AudioBuffer<float> click (1, 2000);

    // The level falls by a factor of e every 400 samples: from 0.5 at the start to about 0.003
    // after 2000 samples, some 42 ms at 48 kHz.
    for (int i = 0; i < click.getNumSamples(); ++i)
        click.setSample (0, i, 0.5f * std::sin ((float) i * 0.3f) * std::exp (-(float) i / 400.0f));

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), 48000.0, 1, 16, {}, 0));
    return writer != nullptr && writer->writeFromAudioSampleBuffer (click, 0, click.getNumSamples());
}

} // namespace HalvorinTest
