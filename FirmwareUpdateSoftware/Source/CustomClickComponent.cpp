/*
 * Converts a sound file to a click with the options ticked, and lets the user see it, hear it and
 * send it on for upload. A change of option runs convert(), which fills `preview` anew; the
 * waveform, the player and the upload take their samples from that one object, so they agree with
 * each other. convert() also refreshes the text on what is kept, the layout that depends on its
 * height, and the state of the buttons.
 */
#include "CustomClickComponent.h"

using Halvorin::AudioClickProcessor;

// The facts are kept beside the file because convert() needs the source's length and rate again
// whenever an option changes.
CustomClickComponent::CustomClickComponent (const juce::File& clickFile, const AudioClickProcessor::SourceFacts& facts,
                                            UploadAction onUpload, std::function<void()> onClose)
    : file (clickFile), sourceFacts (facts)
{
    const Options defaults;

    nameLabel.setText (Halvorin::OutsideText::shown (Halvorin::CommandLineArguments::fileNameAsGiven (file)), juce::dontSendNotification);
    nameLabel.setFont (juce::Font (16.0f, juce::Font::bold));
    factsLabel.setText (describe (facts), juce::dontSendNotification);
    slotLabel.setText ("Slot", juce::dontSendNotification);
    savedAsLabel.setText ("On upload, the click as loaded is also saved beside the file as '"
                              + Halvorin::OutsideText::shown (Halvorin::CommandLineArguments::fileNameAsGiven (AudioClickProcessor::getProcessedFileFor (file))) + "'.",
                          juce::dontSendNotification);
    savedAsLabel.setFont (juce::Font (12.0f));
    keptLabel.setFont (juce::Font (12.0f));

    // Item ids start at 1, since a ComboBox reserves 0 for no selection. The id is the slot number
    // itself, and the upload passes it on unchanged.
    for (int slot = 1; slot <= slotCount; ++slot)
        slotBox.addItem ("Slot " + juce::String (slot), slot);

    slotBox.setSelectedId (1, juce::dontSendNotification);

    // Set silently and before the click handlers are attached, so that the defaults cause no
    // conversions of their own; the constructor converts once, at its end.
    fadeInButton.setToggleState (defaults.fadeIn, juce::dontSendNotification);
    fadeOutButton.setToggleState (defaults.fadeOut, juce::dontSendNotification);
    normaliseButton.setToggleState (defaults.normalise, juce::dontSendNotification);
    resampleButton.setToggleState (defaults.resample, juce::dontSendNotification);

    for (auto* option : { &fadeInButton, &fadeOutButton, &normaliseButton, &resampleButton })
        option->onClick = [this] { convert(); };

    if (! player.canPlay())
    {
        playButton.setEnabled (false);
        playButton.setTooltip (player.getReasonItCannotPlay());
        playReasonLabel.setText (player.getReasonItCannotPlay(), juce::dontSendNotification);
        playReasonLabel.setFont (juce::Font (12.0f));
    }

    playButton.onClick = [this]
    {
        // The samples are passed with the device's rate, not the file's: the player converts from
        // that rate to the output's.
        if (preview.isAudioFileLoaded())
            player.play (preview.getClickSamples(), AudioClickProcessor::clickLength, AudioClickProcessor::devicePlaybackRate);
    };

    uploadButton.onClick = [this, onUpload]
    {
        // A copy is handed over, so options changed while the device is being checked do not alter
        // the click on its way.
        if (onUpload && preview.isAudioFileLoaded())
            onUpload (file, slotBox.getSelectedId(), preview.copyClickSamples());
    };

    // ClickFlow passes an action that only posts the window's deletion, so this handler is not
    // destroyed while it runs.
    closeButton.onClick = [onClose]
    {
        if (onClose)
            onClose();
    };

    // The list's type is spelled out because the children are of different classes, from which a
    // bare braced list could not be deduced.
    for (auto* child : std::initializer_list<juce::Component*> { &nameLabel, &factsLabel, &slotLabel, &slotBox, &fadeInButton,
                                                                 &fadeOutButton, &normaliseButton, &resampleButton, &waveform,
                                                                 &playButton, &playReasonLabel, &uploadButton, &closeButton,
                                                                 &savedAsLabel, &keptLabel })
        addAndMakeVisible (child);

    // A text that does not fit wraps or is cut short; it is never drawn smaller.
    for (auto* label : { &nameLabel, &factsLabel, &slotLabel, &playReasonLabel, &savedAsLabel, &keptLabel })
        label->setMinimumHorizontalScale (1.0f);

    // Needs the toggles set above, as it reads its options from them. setSize() comes after it and
    // lays out the children at the real size.
    convert();
    setSize (560, 420);
}

CustomClickComponent::~CustomClickComponent() = default;

// For example, 22050 samples at 44100 Hz in two channels read "0.500 s (22050 samples), 44100 Hz,
// stereo, the left channel is used". A rate of 0 gives 0 seconds instead of a division by zero.
juce::String CustomClickComponent::describe (const AudioClickProcessor::SourceFacts& facts)
{
    const auto seconds = facts.sampleRate > 0.0 ? (double) facts.lengthInSamples / facts.sampleRate : 0.0;
    const auto channels = facts.numChannels == 1 ? juce::String ("mono")
                        : facts.numChannels == 2 ? juce::String ("stereo, the left channel is used")
                                                 : juce::String (facts.numChannels) + " channels, the first is used";

    return juce::String (seconds, 3) + " s (" + juce::String (facts.lengthInSamples) + " samples), "
           + juce::String (juce::roundToInt (facts.sampleRate)) + " Hz, " + channels;
}

// The values are matched by position, so their order here must stay that of the fields in Options.
CustomClickComponent::Options CustomClickComponent::getOptions() const
{
    return { fadeInButton.getToggleState(), fadeOutButton.getToggleState(), normaliseButton.getToggleState(),
             resampleButton.getToggleState() };
}

// Reads the file again at each call. When the conversion fails, its error text takes the place of
// the waveform.
void CustomClickComponent::convert()
{
    const auto options = getOptions();

    if (preview.convertFile (file, options.fadeIn, options.fadeOut, options.normalise, options.resample))
        waveform.setSamples (preview.getClickSamples(), AudioClickProcessor::clickLength);
    else
        waveform.setMessage (Halvorin::OutsideText::shown (preview.getLastErrorMsg()));

    // What the device keeps, and what a longer sound loses, at the device's rate.
    using Messages = Halvorin::UserMessages;
    // A sound twice as long as the click gives 2, and the waveform marks its right half as cut.
    // The resample option is passed along because the length at the device's rate depends on it.
    waveform.setSourceLengthRatio (AudioClickProcessor::getLengthAtDeviceRate (sourceFacts, options.resample)
                                   / AudioClickProcessor::clickLength);
    keptLabel.setText (Messages::clickKept (sourceFacts, options.resample) + ".\n" + Messages::resamplingEffect (sourceFacts.sampleRate) + ".",
                       juce::dontSendNotification);
    // Called directly, since a new text in keptLabel changes the height it needs while the
    // component's own size, which would trigger a layout, stays the same.
    resized();

    uploadButton.setEnabled (preview.isAudioFileLoaded());
    // canPlay() is asked here too: without it, the first conversion would enable the button that
    // the constructor disabled for want of an output.
    playButton.setEnabled (preview.isAudioFileLoaded() && player.canPlay());
}

void CustomClickComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::darkgrey);
}

// Rows are cut from the top, then from the bottom, and the waveform gets the rest. At a height of
// 420 the margins leave 388; the top rows take 122 and the fixed bottom rows 90, so 176 remain for
// the kept text, its gap and the picture. A longer text therefore shrinks the waveform only.
void CustomClickComponent::resized()
{
    auto area = getLocalBounds().reduced (16);
    nameLabel.setBounds (area.removeFromTop (24));
    factsLabel.setBounds (area.removeFromTop (22));
    area.removeFromTop (8);

    auto slotRow = area.removeFromTop (26);
    slotLabel.setBounds (slotRow.removeFromLeft (40));
    slotBox.setBounds (slotRow.removeFromLeft (110));
    area.removeFromTop (8);

    auto optionRow = area.removeFromTop (24);
    fadeInButton.setBounds (optionRow.removeFromLeft (90));
    fadeOutButton.setBounds (optionRow.removeFromLeft (100));
    normaliseButton.setBounds (optionRow.removeFromLeft (100));
    resampleButton.setBounds (optionRow);
    area.removeFromTop (10);

    auto buttons = area.removeFromBottom (30);
    closeButton.setBounds (buttons.removeFromRight (90));
    buttons.removeFromRight (10);
    uploadButton.setBounds (buttons.removeFromRight (90));
    playButton.setBounds (buttons.removeFromLeft (90));
    area.removeFromBottom (6);
    savedAsLabel.setBounds (area.removeFromBottom (20));
    playReasonLabel.setBounds (area.removeFromBottom (34));
    // As many lines as its text takes at this width: none is clipped.
    juce::AttributedString kept (keptLabel.getText());
    kept.setFont (keptLabel.getFont());
    juce::TextLayout layout;
    // Laid out at the width inside the label's border, so that lines break as they will in the
    // label; the border is added back to the height below. A text height of 33.2 is rounded up to
    // 34, plus the border and 2 spare pixels.
    layout.createLayout (kept, (float) (area.getWidth() - keptLabel.getBorderSize().getLeftAndRight()));
    keptLabel.setBounds (area.removeFromBottom ((int) std::ceil (layout.getHeight()) + keptLabel.getBorderSize().getTopAndBottom() + 2));
    area.removeFromBottom (4);
    waveform.setBounds (area);
}
