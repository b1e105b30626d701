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
    addAndMakeVisible (views);
    addAndMakeVisible (deviceLine);

    activityLabel.setColour (juce::Label::textColourId, juce::Colours::white);
    activityLabel.setFont (juce::Font (13.0f));
    activityLabel.setMinimumHorizontalScale (1.0f);
    activityLabel.setJustificationType (juce::Justification::centredLeft);

    checkForUpdatesButton.onClick = [this] { refreshDeviceAndFW(); };
    cancelButton.onClick = [this] { cancelCheck(); };
    deviceLine.onExtraHeightChanged = [this] { deviceLineHeightChanged(); };
    updateFlow.onResultBoxClosed = [this] { files.openFileKeptDuringRun(); };
    files.onFileKeptDuringRun = [this] (const juce::File& file)
    {
        progressWindow.setNote ("'" + Halvorin::OutsideText::shown (file.getFileName()) + "' opens when this run has ended");
    };
    updateFlow.onRunLaunched = [this] (const LaunchedRun& run)
    {
        using Steps = Halvorin::ProgressWindow::Steps;
        progressWindow.setSteps (run.kind == LaunchedRun::Kind::click ? Steps::click
                                 : run.downloads                      ? Steps::firmwareDownloaded
                                                                      : Steps::firmwareAtHand);
    };

    // A check the user cancels ends at its next stop check (within 50 ms of
    // a wait for the device, a second of a fetch); its answer is dropped.
    upgrader.setCheckStop ([this] { return worker.isCurrentJobCancelled(); });

    // The same path as the title bar's close button: quit at once.
    closeButton.onClick = []
    {
        if (auto* app = juce::JUCEApplicationBase::getInstance())
            app->systemRequestedQuit();
    };

    // The keyboard reaches every control, in reading order; a click leaves
    // the focus where the keyboard put it.
    setWantsKeyboardFocus (true);
    setFocusContainerType (FocusContainerType::keyboardFocusContainer);

    for (auto* button : { &checkForUpdatesButton, &closeButton, &cancelButton })
        button->setMouseClickGrabsKeyboardFocus (false);

    // The update's own buttons first; then the strips above and below them.
    checkForUpdatesButton.setExplicitFocusOrder (1);
    closeButton.setExplicitFocusOrder (2);

    setSize (330, 170);
}

MainComponent::~MainComponent()
{
    if (keysFrom != nullptr)
        keysFrom->removeKeyListener (&windowKeys);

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
    const auto area = getLocalBounds().withTrimmedBottom (deviceLineExtraHeight);
    const auto width = area.getWidth(), height = area.getHeight();

    // At the first size the buttons are 180 x 40, 75 from the sides and 20
    // apart, and they follow the window's width; at any size they keep a
    // usable size (never taller than 40 nor wider than 360, so that a
    // maximised window does not fill with them), and nothing covers
    // another: the strips above and below give way first, down to one line each.
    const auto widest = juce::jmin (360, juce::jmax (0, width - 16));
    const auto buttonWidth = juce::jlimit (juce::jmin (100, widest), widest, width - 150);
    auto buttonHeight = juce::jlimit (22, 40, height - 130);
    auto gap = 20, topHeight = 34, lineHeight = 32;

    const auto room = [&] { return height - topHeight - lineHeight - 2 * buttonHeight - gap; };

    for (auto* shrinking : { &gap, &buttonHeight, &topHeight, &lineHeight })
    {
        const int least = shrinking == &gap ? 4 : (shrinking == &buttonHeight ? 22 : 24);

        while (room() < 0 && *shrinking > least)
            --*shrinking;
    }

    // The pair in the middle, between the strips.
    const auto pairHeight = 2 * buttonHeight + gap;
    const auto y = juce::jmax (topHeight, juce::jmin ((height - pairHeight) / 2, height - lineHeight - pairHeight));
    const auto x = (width - buttonWidth) / 2;
    checkForUpdatesButton.setBounds (x, y, buttonWidth, buttonHeight);
    closeButton.setBounds (x, y + buttonHeight + gap, buttonWidth, buttonHeight);

    // Above and below the buttons: what a check waits for, and the device.
    auto top = getLocalBounds().removeFromTop (topHeight).reduced (8, topHeight > 28 ? 5 : 2);
    cancelButton.setBounds (top.removeFromRight (juce::jmin (70, top.getWidth() / 2)));
    activityLabel.setBounds (top.withTrimmedRight (4));
    // Between checks, the views in the same strip.
    views.setBounds (getLocalBounds().removeFromTop (topHeight).reduced (8, topHeight > 28 ? 5 : 2)
                                     .removeFromRight (juce::jmin (WindowViews::width, juce::jmax (0, width - 16))));
    deviceLine.setBounds (getLocalBounds().removeFromBottom (lineHeight + deviceLineExtraHeight));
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

void MainComponent::quitWhenSafe (std::function<void()> quit)
{
    if (updateFlow.stopRunAndThen (quit))
        progressWindow.showStopping();
    else
        quit();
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
void MainComponent::parentHierarchyChanged()
{
    // The window may hold the focus itself: its keys come here too.
    if (keysFrom != nullptr)
        keysFrom->removeKeyListener (&windowKeys);

    keysFrom = getTopLevelComponent() != this ? getTopLevelComponent() : nullptr;

    if (keysFrom != nullptr)
        keysFrom->addKeyListener (&windowKeys);
}

bool MainComponent::keyPressed (const juce::KeyPress& key)
{
    if (key.isKeyCode (juce::KeyPress::escapeKey) && isCheckInProgress())
    {
        cancelCheck();
        return true;
    }

    auto* focused = juce::Component::getCurrentlyFocusedComponent();

    if (key.isKeyCode (juce::KeyPress::spaceKey))
    {
        if (auto* button = dynamic_cast<juce::Button*> (focused); button != nullptr && isParentOf (button) && button->isEnabled())
        {
            button->triggerClick();
            return true;
        }

        return false;
    }

    // From the window itself into its first (or last) control; between the
    // controls the framework moves the focus.
    if (key.isKeyCode (juce::KeyPress::tabKey) && (focused == nullptr || focused == this || ! isParentOf (focused)))
    {
        if (auto traverser = createKeyboardFocusTraverser())
        {
            const auto controls = traverser->getAllComponents (this);

            if (! controls.empty())
                (key.getModifiers().isShiftDown() ? controls.back() : controls.front())->grabKeyboardFocus();
        }

        return true;
    }

    return false;
}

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
