#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

/** Plays a processed click through the system's default audio output, so
    that it can be heard before it is uploaded. The output is opened once, when
    the player is made; without one the player says why it cannot play. */
class ClickPlayer : public juce::AudioIODeviceCallback
{
public:
    ClickPlayer();
    ~ClickPlayer() override;

    bool canPlay() const                        { return deviceManager.getCurrentAudioDevice() != nullptr; }

    /** Why there is nothing to play on, for the user; empty when canPlay(). */
    juce::String getReasonItCannotPlay() const  { return reasonItCannotPlay; }

    /** Plays the samples (full scale AudioClickProcessor::quantisationScale) made for `sampleRate`, converted to
        the output's rate, from the start; a click still playing is cut off. */
    void play (const juce::int16* samples, int numSamples, double sampleRate);

    /** Plays a sound already at the output's rate, from its start. */
    void start (juce::AudioBuffer<float> sound);

    /** The samples (full scale AudioClickProcessor::quantisationScale) made for `fromRate`, as floats at `toRate`. */
    static juce::AudioBuffer<float> convert (const juce::int16* samples, int numSamples, double fromRate, double toRate);

    /** The output's thread: the next samples of the sound on every channel. */
    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs, int numOutputs,
                                           int numSamples, const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;

private:

    juce::AudioDeviceManager deviceManager;
    juce::String reasonItCannotPlay;

    // Swapped in by play() on the message thread, read by the audio thread.
    juce::SpinLock soundLock;
    juce::AudioBuffer<float> sound;
    int playPosition = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ClickPlayer)
};
