#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** The main window's content: "Check for updates..." and "Close". */
class MainComponent : public juce::Component
{
public:
    MainComponent();
    ~MainComponent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

private:
    juce::TextButton checkForUpdatesButton { "Check for updates..." };
    juce::TextButton closeButton { "Close" };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
