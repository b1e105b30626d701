/*
 * Plays one mono click on the system's output. play() converts it to the output's rate on the
 * calling thread and start() swaps it in; the device's thread then copies it out block by block
 * until playPosition reaches the end. Both threads share the sound and its position under
 * soundLock, which the device's thread only tries to take, so that it never waits.
 */
#include "ClickPlayer.h"

#include <halvorin_upgrade/halvorin_upgrade.h>

ClickPlayer::ClickPlayer()
{
    const auto error = deviceManager.initialise (0, 2, nullptr, true);

    // The device pointer decides, not the error text, which only adds detail. Without a device no
    // callback is registered.
    if (deviceManager.getCurrentAudioDevice() == nullptr)
        reasonItCannotPlay = "No audio output was found on this computer, so the click cannot be played here"
                             + (error.isNotEmpty() ? " (" + error + ")." : juce::String ("."));
    else
        deviceManager.addAudioCallback (this);
}

ClickPlayer::~ClickPlayer()
{
    deviceManager.removeAudioCallback (this);
    deviceManager.closeAudioDevice();
}

void ClickPlayer::play (const juce::int16* samples, int numSamples, double sampleRate)
{
    auto* device = deviceManager.getCurrentAudioDevice();

    if (device == nullptr || numSamples <= 0 || sampleRate <= 0.0)
        return;

    start (convert (samples, numSamples, sampleRate, device->getCurrentSampleRate()));
}

void ClickPlayer::start (juce::AudioBuffer<float> newSound)
{
    const juce::SpinLock::ScopedLockType lock (soundLock);
    std::swap (sound, newSound);
    playPosition = 0;
    // The old sound goes with newSound, on this thread, after the lock.
}

juce::AudioBuffer<float> ClickPlayer::convert (const juce::int16* samples, int numSamples, double fromRate, double toRate)
{
    juce::AudioBuffer<float> source (1, numSamples);

    for (int k = 0; k < numSamples; ++k)
        source.setSample (0, k, (float) samples[k] / (float) Halvorin::AudioClickProcessor::quantisationScale);

    // Source samples per output sample: 1000 samples going from 22050 to 44100 Hz give a ratio of
    // 0.5 and 2000 output samples.
    const auto ratio = fromRate / toRate;
    const auto outputLength = juce::jmax (1, (int) std::ceil (numSamples / ratio));
    juce::AudioBuffer<float> converted (1, outputLength);
    converted.clear();
    juce::LagrangeInterpolator interpolator;
    interpolator.process (ratio, source.getReadPointer (0), converted.getWritePointer (0), outputLength, numSamples, 0);
    return converted;
}

void ClickPlayer::audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs,
                                                    int numSamples, const juce::AudioIODeviceCallbackContext&)
{
    // Silence first: it is what remains when the lock is busy, when nothing is left to play, and
    // behind the end of the sound in its last block.
    for (int channel = 0; channel < numOutputs; ++channel)
        if (outputs[channel] != nullptr)
            juce::FloatVectorOperations::clear (outputs[channel], numSamples);

    const juce::SpinLock::ScopedTryLockType lock (soundLock);

    if (! lock.isLocked() || playPosition >= sound.getNumSamples())
        return;

    // A 1000-sample sound in blocks of 480 goes out as 480, 480 and 40.
    const auto count = juce::jmin (numSamples, sound.getNumSamples() - playPosition);

    for (int channel = 0; channel < numOutputs; ++channel)
        if (outputs[channel] != nullptr)
            juce::FloatVectorOperations::copy (outputs[channel], sound.getReadPointer (0, playPosition), count);

    playPosition += count;
}

void ClickPlayer::audioDeviceAboutToStart (juce::AudioIODevice*) {}

void ClickPlayer::audioDeviceStopped()
{
    // Marks the sound as finished, so that a restarted device, perhaps at another rate, does not
    // resume it.
    const juce::SpinLock::ScopedLockType lock (soundLock);
    playPosition = sound.getNumSamples();
}
