#include "MainComponent.h"

MainComponent::MainComponent()
{
    addAndMakeVisible (checkForUpdatesButton);
    addAndMakeVisible (closeButton);

    // The same path as the title bar's close button: quit at once.
    closeButton.onClick = []
    {
        if (auto* app = juce::JUCEApplicationBase::getInstance())
            app->systemRequestedQuit();
    };

    setSize (330, 170);
}

MainComponent::~MainComponent() = default;

void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::darkgrey);
}

void MainComponent::resized()
{
    const auto r = getLocalBounds().reduced (75, 65);
    checkForUpdatesButton.setBounds (r.translated (0, -30));
    closeButton.setBounds (r.translated (0, 30));
}
