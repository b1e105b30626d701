#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <halvorin_upgrade/halvorin_upgrade.h>

/** The main window's content: "Check for updates..." and "Close". */
class MainComponent : public juce::Component
{
public:
    MainComponent();
    ~MainComponent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

private:
    // First, so that it is destroyed last: the upgrade module lives as long
    // as the window.
    Halvorin::Upgrader upgrader { {}, {} };

    juce::TextButton checkForUpdatesButton { "Check for updates..." };
    juce::TextButton closeButton { "Close" };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
