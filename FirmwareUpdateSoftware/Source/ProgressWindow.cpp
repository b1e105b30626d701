#include "ProgressWindow.h"

namespace Halvorin
{

namespace
{
    // Wide enough for the longest status text and phase on one line each.
    constexpr int contentWidth = 420;
    constexpr int lineHeight = 22;
}

ProgressWindow::ProgressWindow (const juce::String& initialTitle) : title (initialTitle)
{
    for (auto* label : { &statusLine, &phaseLine, &elapsedLine, &warningLine })
    {
        label->setJustificationType (juce::Justification::centredLeft);
        label->setColour (juce::Label::textColourId, juce::Colours::white);
        label->setMinimumHorizontalScale (0.7f);
    }

    statusLine.setJustificationType (juce::Justification::centred);
    elapsedLine.setJustificationType (juce::Justification::centredRight);
    warningLine.setFont (warningLine.getFont().boldened());
    statusLine.setSize (contentWidth, lineHeight);
    phaseLine.setBounds (0, 0, contentWidth - 60, lineHeight);
    elapsedLine.setBounds (contentWidth - 60, 0, 60, lineHeight);
    warningLine.setBounds (0, lineHeight, contentWidth, lineHeight);

    for (auto* label : { &phaseLine, &elapsedLine, &warningLine })
        phaseArea.addAndMakeVisible (label);

    phaseArea.setSize (contentWidth, 2 * lineHeight);
}

ProgressWindow::~ProgressWindow()
{
    stopTimer();
    window = nullptr;
}

void ProgressWindow::setTitle (const juce::String& newTitle)
{
    title = newTitle;

    if (window != nullptr)
    {
        window->setName (title);
        window->repaint();
    }
}

void ProgressWindow::runStarted()
{
    shownProgress = progress = 0.0;
    runStartMs = juce::Time::getMillisecondCounterHiRes();

    // The new run's status, not the last one's, until it sets its own.
    {
        const std::lock_guard<std::mutex> guard (statusLock);
        status.clear();
        phase = {};
    }

    // The message stays empty: the window's own text would be laid out
    // anew with each status, and the title wrapped and unwrapped with it.
    window.reset (juce::LookAndFeel::getDefaultLookAndFeel().createAlertWindow (title, {}, {}, {}, {}, juce::MessageBoxIconType::NoIcon,
                                                                                 0, nullptr));
    window->setEscapeKeyCancels (false);
    window->addCustomComponent (&statusLine);
    window->addProgressBarComponent (shownProgress);
    window->addCustomComponent (&phaseArea);

    window->setColour (juce::AlertWindow::backgroundColourId, juce::Colours::darkgrey);
    window->setColour (juce::AlertWindow::textColourId, juce::Colours::white);

    for (auto* child : window->getChildren())
    {
        if (auto* bar = dynamic_cast<juce::ProgressBar*> (child))
        {
            bar->setColour (juce::ProgressBar::backgroundColourId, juce::Colour (0xFF90A0B0));
            bar->setColour (juce::ProgressBar::foregroundColourId, juce::Colours::white);
            break;
        }
    }

    timerCallback();
    startTimer (100);
    window->enterModalState();
}

void ProgressWindow::runEnded()
{
    stopTimer();

    if (window != nullptr)
    {
        window->exitModalState (1);
        window->removeCustomComponent (1);
        window->removeCustomComponent (0);
    }

    window = nullptr;
}

void ProgressWindow::setStatusMessage (const juce::String& message)
{
    const std::lock_guard<std::mutex> guard (statusLock);
    status = message;
}

void ProgressWindow::setProgress (double newProgress)
{
    progress = newProgress;
}

void ProgressWindow::setPhase (const RunPhase& newPhase)
{
    const std::lock_guard<std::mutex> guard (statusLock);
    phase = newPhase;
}

juce::StringArray ProgressWindow::getShownLines() const
{
    return { statusLine.getText(), phaseLine.getText() + " " + elapsedLine.getText(), warningLine.getText() };
}

void ProgressWindow::timerCallback()
{
    shownProgress = progress;
    const std::lock_guard<std::mutex> guard (statusLock);

    if (window == nullptr)
        return;

    // The time moves on through the steps that have no progress of their own.
    statusLine.setText (status, juce::dontSendNotification);
    phaseLine.setText (phase.getText(), juce::dontSendNotification);
    elapsedLine.setText (RunPhase::formatElapsed ((juce::Time::getMillisecondCounterHiRes() - runStartMs) / 1000.0), juce::dontSendNotification);
    warningLine.setText (phase.isDeviceBeingWritten() ? RunPhase::doNotUnplugText : "", juce::dontSendNotification);
}

} // namespace Halvorin
