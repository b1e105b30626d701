/*
 * Paints a click's samples as a waveform or, while it holds none, a message. The setters store
 * state and request a repaint; paint() then works out the whole picture from that state and the
 * current size. Samples and message replace each other, while the length ratio stays until it is
 * set again.
 */
#include "ClickWaveform.h"

#include <halvorin_upgrade/halvorin_upgrade.h>

// Copies the samples, so the caller's buffer may change afterwards. A negative count is taken as
// 0, which leaves an empty picture without a message.
void ClickWaveform::setSamples (const juce::int16* newSamples, int numSamples)
{
    samples.assign (newSamples, newSamples + juce::jmax (0, numSamples));
    message.clear();
    repaint();
}

// A sound shorter than the click gives a ratio below 1; raised to 1, it draws no cut part.
void ClickWaveform::setSourceLengthRatio (double ratio)
{
    sourceLengthRatio = juce::jmax (1.0, ratio);
    repaint();
}

void ClickWaveform::setMessage (const juce::String& text)
{
    samples.clear();
    message = text;
    repaint();
}

void ClickWaveform::paint (juce::Graphics& g)
{
    const auto bounds = getLocalBounds();
    g.fillAll (juce::Colour (backgroundColour));

    if (samples.empty())
    {
        g.setColour (juce::Colours::lightgrey);
        g.drawFittedText (message, bounds.reduced (8), juce::Justification::centred, 4);
        return;
    }

    // What is cut takes its share of the width, but the kept part at least half.
    auto width = bounds.getWidth();

    if (sourceLengthRatio > 1.0)
    {
        // At a width of 500, a ratio of 1.25 keeps 400 pixels; a ratio of 4 would keep 125 and is
        // raised to 250.
        const auto kept = juce::jmax (width / 2, juce::roundToInt ((double) width / sourceLengthRatio));
        const auto cut = juce::Rectangle<int> (kept, 0, width - kept, bounds.getHeight());
        g.setColour (juce::Colour (cutColour));
        g.fillRect (cut);
        g.setColour (juce::Colours::grey);

        for (int x = cut.getX() - cut.getHeight(); x < cut.getRight(); x += 8)
            g.drawLine ((float) x, (float) cut.getBottom(), (float) (x + cut.getHeight()), 0.0f, 1.0f);

        g.setColour (juce::Colours::white);
        g.drawVerticalLine (kept, 0.0f, (float) bounds.getHeight());
        g.setColour (juce::Colours::lightgrey);
        g.drawFittedText ("cut", cut.reduced (4), juce::Justification::centred, 1);
        width = kept;
    }

    const auto centre = (float) bounds.getHeight() / 2.0f;
    // Full scale ends 2 pixels short of the edge: at a height of 100 it reaches 48 pixels from the
    // centre.
    const auto scale = ((float) bounds.getHeight() / 2.0f - 2.0f) / (float) Halvorin::AudioClickProcessor::quantisationScale;
    const auto count = (int) samples.size();

    g.setColour (juce::Colours::grey);
    g.drawHorizontalLine ((int) centre, 0.0f, (float) width);
    g.setColour (juce::Colour (waveColour));

    for (int x = 0; x < width; ++x)
    {
        // Neighbouring columns share out the samples without gaps: 1000 samples over 400 pixels
        // give column 0 samples 0 and 1, and column 1 samples 2 to 4. With fewer samples than
        // pixels, a sample repeats over several columns. The product is formed in 64 bits so that
        // a long click cannot overflow it.
        const auto first = (int) ((juce::int64) x * count / width);
        const auto last = juce::jmax (first + 1, (int) ((juce::int64) (x + 1) * count / width));
        auto low = samples[(size_t) first], high = low;

        for (int k = first + 1; k < last && k < count; ++k)
        {
            low = juce::jmin (low, samples[(size_t) k]);
            high = juce::jmax (high, samples[(size_t) k]);
        }

        // At least a pixel, so that silence shows as the line it is.
        const auto top = centre - (float) high * scale, bottom = centre - (float) low * scale;
        g.drawVerticalLine (x, top, juce::jmax (bottom, top + 1.0f));
    }
}
