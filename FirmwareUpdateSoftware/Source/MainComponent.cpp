#include "MainComponent.h"

MainComponent::MainComponent()
    : MainComponent (nullptr, Halvorin::Upgrader::getDefaultServerRootAddress())
{
}

MainComponent::MainComponent (Halvorin::MIDISysExComm* midiLink, const juce::String& serverRootAddress)
    : upgrader ([this] (bool success, const juce::String& message) { updateFlow.runFinished (success, message); },
                [this] (bool success, const juce::String& message) { updateFlow.runFinished (success, message); },
                midiLink, serverRootAddress, &progressWindow),
      deviceLine (upgrader, worker, [this] { return session.isCheckInProgress(); }, [this] { refreshDeviceAndFW(); }),
      session (upgrader, worker, lookAndFeel, *this, deviceLine, [this] (const juce::String& activity) { showCheckActivity (activity); }),
      updateFlow (upgrader, session, deviceLine),
      clicks (upgrader, session, updateFlow),
      files (upgrader, session, updateFlow, clicks, *this)
{
    setLookAndFeel (&lookAndFeel);
    addAndMakeVisible (checkForUpdatesButton);
    addAndMakeVisible (closeButton);
    addChildComponent (activityLabel);
    addChildComponent (cancelButton);
    addAndMakeVisible (deviceLine);
    addAndMakeVisible (views);

    activityLabel.setColour (juce::Label::textColourId, juce::Colours::white);
    activityLabel.setFont (juce::Font (13.0f));
    activityLabel.setMinimumHorizontalScale (1.0f);
    activityLabel.setJustificationType (juce::Justification::centredLeft);

    checkForUpdatesButton.onClick = [this] { refreshDeviceAndFW(); };
    cancelButton.onClick = [this] { cancelCheck(); };
    deviceLine.onExtraHeightChanged = [this] { deviceLineHeightChanged(); };

    // A check the user cancels ends at its next stop check (within 50 ms of
    // a wait for the device, a second of a fetch); its answer is dropped.
    upgrader.setCheckStop ([this] { return worker.isCurrentJobCancelled(); });

    // The same path as the title bar's close button: quit at once.
    closeButton.onClick = []
    {
        if (auto* app = juce::JUCEApplicationBase::getInstance())
            app->systemRequestedQuit();
    };

    setSize (330, 170);
}

MainComponent::~MainComponent()
{
    // Its jobs use the members declared after it.
    worker.stop();
    setLookAndFeel (nullptr);
}

void MainComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::darkgrey);

    // Where a dragged file would go.
    if (fileDragIsOver)
    {
        g.setColour (juce::Colours::lightskyblue);
        g.drawRect (getLocalBounds(), 3);
    }
}

void MainComponent::resized()
{
    // The device line's extra lines are below the window's usual area.
    const auto r = getLocalBounds().withTrimmedBottom (deviceLineExtraHeight).reduced (75, 65);
    checkForUpdatesButton.setBounds (r.translated (0, -30));
    closeButton.setBounds (r.translated (0, 30));

    // Above and below the buttons: what a check waits for, and the device.
    auto top = getLocalBounds().removeFromTop (34).reduced (8, 5);
    cancelButton.setBounds (top.removeFromRight (70));
    activityLabel.setBounds (top.withTrimmedRight (4));
    views.setBounds (getLocalBounds().removeFromTop (34).reduced (8, 5).removeFromRight (WindowViews::width));
    deviceLine.setBounds (getLocalBounds().removeFromBottom (32 + deviceLineExtraHeight));
}

void MainComponent::deviceLineHeightChanged()
{
    // A longer text makes the window taller (its window follows its content).
    const auto extra = deviceLine.getExtraHeight();
    const auto height = getHeight() - deviceLineExtraHeight + extra;
    deviceLineExtraHeight = extra;
    setSize (getWidth(), height);
    resized();
}

void MainComponent::showCheckActivity (const juce::String& activity)
{
    activityLabel.setText (activity, juce::dontSendNotification);
    activityLabel.setVisible (activity.isNotEmpty());
    cancelButton.setVisible (activity.isNotEmpty());
    checkForUpdatesButton.setEnabled (activity.isEmpty());
    // Where the activity shows, between checks.
    views.setVisible (activity.isEmpty());
}

//==============================================================================
bool MainComponent::isInterestedInFileDrag (const juce::StringArray& dragged)
{
    return ! dragged.isEmpty();
}

void MainComponent::fileDragEnter (const juce::StringArray&, int, int)
{
    fileDragIsOver = true;
    repaint();
}

void MainComponent::fileDragExit (const juce::StringArray&)
{
    fileDragIsOver = false;
    repaint();
}

void MainComponent::filesDropped (const juce::StringArray& dropped, int, int)
{
    fileDragIsOver = false;
    repaint();

    // Not from inside the drop: the drag source waits for our answer.
    juce::MessageManager::callAsync ([safeThis = juce::Component::SafePointer<MainComponent> (this), dropped]
    {
        if (safeThis != nullptr)
            safeThis->openFiles (dropped);
    });
}
