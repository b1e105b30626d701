/*
 * Shows a run's progress by polling: setStatusMessage() and setProgress() only store values, and a
 * timer on the message thread copies them into the window ten times a second. This keeps the
 * worker thread away from the JUCE components. runStarted() builds the window and starts the
 * timer; runEnded() undoes both.
 */
namespace Halvorin
{

ProgressWindow::ProgressWindow (const juce::String& initialTitle) : title (initialTitle) {}

ProgressWindow::~ProgressWindow()
{
    stopTimer();
}

void ProgressWindow::setTitle (const juce::String& newTitle)
{
    // Kept even without a window, for the next runStarted() to use.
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

    // The new run's status, not the last one's, until it sets its own.
    {
        const std::lock_guard<std::mutex> guard (statusLock);
        status.clear();
    }

    window.reset (juce::LookAndFeel::getDefaultLookAndFeel().createAlertWindow (title, {}, {}, {}, {}, juce::MessageBoxIconType::NoIcon,
                                                                                 0, nullptr));
    window->setEscapeKeyCancels (false);
    // The bar keeps a reference to shownProgress, hence a plain double written on the message
    // thread, apart from the atomic the worker sets.
    window->addProgressBarComponent (shownProgress);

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

    // Fills in the status before the window is shown, not 100 ms later.
    timerCallback();
    startTimer (100);
    window->enterModalState();
}

void ProgressWindow::runEnded()
{
    // Stopped first, so that no tick meets a closing window.
    stopTimer();

    if (window != nullptr)
        window->exitModalState (1);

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

void ProgressWindow::timerCallback()
{
    shownProgress = progress;
    const std::lock_guard<std::mutex> guard (statusLock);

    if (window != nullptr)
        window->setMessage (status);
}

} // namespace Halvorin
