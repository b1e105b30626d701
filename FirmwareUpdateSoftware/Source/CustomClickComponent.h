#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <halvorin_upgrade/halvorin_upgrade.h>

#include "ClickPlayer.h"
#include "ClickWaveform.h"

/** The "Custom click" window's content: an audio file, the slot it goes to,
    the four ways it can be shaped, a picture of the click as the device will
    hold it, and the buttons that play and upload it. */
class CustomClickComponent : public juce::Component
{
public:
    struct Options
    {
        bool fadeIn = false, fadeOut = true, normalise = false, resample = true;
    };

    /** Upload: the click as shown and played (its samples), not the file read again. */
    using UploadAction = std::function<void (const juce::File& file, int slot, const std::vector<juce::int16>& shownClick)>;

    /** `facts` are the file's own, as AudioClickProcessor::describeFile() read them. */
    CustomClickComponent (const juce::File& file, const Halvorin::AudioClickProcessor::SourceFacts& facts,
                          UploadAction onUpload, std::function<void()> onClose);
    ~CustomClickComponent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    const juce::File& getFile() const               { return file; }
    ClickWaveform& getWaveform()                    { return waveform; }

    static constexpr int slotCount = 4;

    /** "1.000 s, 44100 Hz, stereo": what the window says of a source file. */
    static juce::String describe (const Halvorin::AudioClickProcessor::SourceFacts& facts);

private:
    Options getOptions() const;
    void convert();

    const juce::File file;
    Halvorin::AudioClickProcessor preview;

    juce::Label nameLabel, factsLabel, slotLabel, savedAsLabel, playReasonLabel, keptLabel;
    Halvorin::AudioClickProcessor::SourceFacts sourceFacts;
    juce::ComboBox slotBox;
    juce::ToggleButton fadeInButton { "Fade in" }, fadeOutButton { "Fade out" }, normaliseButton { "Normalise" },
                       resampleButton { "Resample to the device's rate" };
    ClickWaveform waveform;
    juce::TextButton playButton { "Play" }, uploadButton { "Upload" }, closeButton { "Close" };
    ClickPlayer player;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CustomClickComponent)
};
