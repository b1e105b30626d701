#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

/** A picture of a processed click: every sample the device will hold, drawn
    as the smallest and largest value in each pixel column around a centre
    line at zero. */
class ClickWaveform : public juce::Component
{
public:
    ClickWaveform() = default;

    void setSamples (const juce::int16* samples, int numSamples);

    /** The sound at the device's rate is this many times as long as what
        it keeps (1: all of it is kept); the rest is drawn as cut. */
    void setSourceLengthRatio (double ratio);

    /** Instead of a picture: why there is none. */
    void setMessage (const juce::String& text);

    const std::vector<juce::int16>& getSamples() const  { return samples; }

    void paint (juce::Graphics& g) override;

    static constexpr juce::uint32 backgroundColour = 0xFF202428;
    static constexpr juce::uint32 waveColour = 0xFF5AC8FA;
    static constexpr juce::uint32 cutColour = 0xFF3A3F45;

private:
    std::vector<juce::int16> samples;
    juce::String message;
    double sourceLengthRatio = 1.0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ClickWaveform)
};
