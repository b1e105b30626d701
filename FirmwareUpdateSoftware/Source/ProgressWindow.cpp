/*
 * Shows a modal window while a firmware or click run goes on, with a headline, a progress bar, the
 * current step, the elapsed time and a warning line. The setters for status, progress and phase
 * only store values; a timer copies them into the labels and the bar every 100 ms. Status and
 * phase are shared under statusLock. The window exists from runStarted() to runEnded(), while the
 * labels belong to this object and are lent to each run's window in turn. The chosen steps and the
 * title carry over from run to run, whereas status, phase, progress, note and the stopping flag
 * start afresh.
 */
#include "ProgressWindow.h"

namespace Halvorin
{

namespace
{
    // Wide enough for the longest status text and phase on one line each.
    constexpr int contentWidth = 420;
    constexpr int lineHeight = 22;

    /** Modal to every window but those that ask to take input during a run. */
    class RunAlertWindow : public juce::AlertWindow
    {
    public:
        explicit RunAlertWindow (const juce::String& title) : AlertWindow (title, {}, juce::MessageBoxIconType::NoIcon) {}

        // The property is read from the target's top-level window, so a control nested deep inside
        // such a window gets input too. A null target or a window without the property stays
        // blocked.
        bool canModalEventBeSentToComponent (const juce::Component* target) override
        {
            const auto* window = target != nullptr ? target->getTopLevelComponent() : nullptr;
            return window != nullptr && (bool) window->getProperties() [ProgressWindow::takesInputDuringRunsProperty];
        }
    };
}

ProgressWindow::ProgressWindow (const juce::String& initialTitle) : title (initialTitle)
{
    for (auto* label : { &statusLine, &phaseLine, &elapsedLine, &warningLine })
    {
        label->setJustificationType (juce::Justification::centredLeft);
        label->setColour (juce::Label::textColourId, juce::Colours::white);
        // A text too long for its line is squeezed to as little as 70% of its width before it is
        // cut short.
        label->setMinimumHorizontalScale (0.7f);
    }

    // Must come after the loop, which sets every label to the left.
    statusLine.setJustificationType (juce::Justification::centred);
    elapsedLine.setJustificationType (juce::Justification::centredRight);
    warningLine.setFont (warningLine.getFont().boldened());
    statusLine.setSize (contentWidth, lineHeight);
    // Phase and time share one row: 420 - 60 leaves 360 for the phase, and the time takes 360 to
    // 420. The warning fills the row below, so phaseArea is 44 high.
    phaseLine.setBounds (0, 0, contentWidth - 60, lineHeight);
    elapsedLine.setBounds (contentWidth - 60, 0, 60, lineHeight);
    warningLine.setBounds (0, lineHeight, contentWidth, lineHeight);

    for (auto* label : { &phaseLine, &elapsedLine, &warningLine })
        phaseArea.addAndMakeVisible (label);

    phaseArea.setSize (contentWidth, 2 * lineHeight);
}

ProgressWindow::~ProgressWindow()
{
    // The timer goes first so that no tick meets a half-destroyed object. The window goes next,
    // while the labels and the progress value it refers to still exist.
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
    // Both are reset, since the next tick copies progress over shownProgress and would bring the
    // last run's value back.
    shownProgress = progress = 0.0;
    stopping = false;
    note.clear();
    runStartMs = juce::Time::getMillisecondCounterHiRes();

    // The new run's status, not the last one's, until it sets its own.
    {
        // The inner scope frees the lock before timerCallback() below takes it again; std::mutex
        // is not recursive, so holding it would deadlock.
        const std::lock_guard<std::mutex> guard (statusLock);
        status.clear();
        phase = {};
    }

    // The message stays empty: the window's own text would be laid out
    // anew with each status, and the title wrapped and unwrapped with it.
    window = std::make_unique<RunAlertWindow> (title);
    window->setEscapeKeyCancels (false);
    window->addCustomComponent (&statusLine);
    // The bar keeps a reference to shownProgress, not a copy, so the member must outlive the
    // window.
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

    // Fills the labels before the window shows, rather than 100 ms later.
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
        // The higher index goes first: removing 0 first would move phaseArea down to 0, and 1
        // would name nothing. The progress bar does not count among the custom components.
        window->removeCustomComponent (1);
        window->removeCustomComponent (0);
    }

    window = nullptr;
}

void ProgressWindow::setNote (const juce::String& newNote)
{
    // runStarted() clears the note, so one set before a run is lost.
    note = newNote;
    timerCallback();
}

void ProgressWindow::setSteps (Steps stepsOfTheRun)
{
    steps = stepsOfTheRun;
}

// Decides whether the do-not-unplug warning shows. An id not listed counts as true, so a newly
// added phase warns until it is put among the harmless ones.
bool ProgressWindow::mayBeInBootloader (const RunPhase& shown)
{
    using Id = RunPhase::Id;

    switch (shown.getId())
    {
        case Id::none:
        case Id::downloading:
        case Id::checkingWritten:
            return false;

        case Id::restartingIntoUpdateMode:
        case Id::checkingImage:
        case Id::writing:
        case Id::finishingWrite:
        case Id::restartingWithNewFirmware:
        case Id::writingClick:
        case Id::restartingDevice:
        case Id::returningToFirmware:
        default:
            return true;
    }
}

namespace
{
    using Id = RunPhase::Id;

    // The order is what the user sees, as a step's number is its place in this list.
    // returningToFirmware is in none of them and so shows without a number.
    std::vector<Id> stepsOf (ProgressWindow::Steps steps)
    {
        switch (steps)
        {
            case ProgressWindow::Steps::click:
                return { Id::restartingIntoUpdateMode, Id::writingClick, Id::restartingDevice };
            case ProgressWindow::Steps::firmwareAtHand:
                return { Id::restartingIntoUpdateMode, Id::checkingImage, Id::writing, Id::finishingWrite,
                         Id::restartingWithNewFirmware, Id::checkingWritten };
            case ProgressWindow::Steps::firmwareDownloaded:
            default:
                return { Id::downloading, Id::restartingIntoUpdateMode, Id::checkingImage, Id::writing, Id::finishingWrite,
                         Id::restartingWithNewFirmware, Id::checkingWritten };
        }
    }

    /** The phases in which the device goes from one mode to the other: what
        the run's status says of its stage is not what happens then. */
    bool isRestart (Id id)
    {
        return id == Id::restartingIntoUpdateMode || id == Id::restartingWithNewFirmware || id == Id::restartingDevice
               || id == Id::returningToFirmware;
    }
}

void ProgressWindow::showStopping()
{
    // Holds until the next runStarted(), and outranks both the restart text and the status in the
    // headline.
    stopping = true;
    timerCallback();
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
    // Reads the labels, so a status or phase set since the last tick is not in it yet.
    return { statusLine.getText(), phaseLine.getText() + " " + elapsedLine.getText(), warningLine.getText() };
}

void ProgressWindow::timerCallback()
{
    shownProgress = progress;
    const std::lock_guard<std::mutex> guard (statusLock);

    // setNote() and showStopping() call this directly, so it can run when no window is open.
    if (window == nullptr)
        return;

    // The time moves on through the steps that have no progress of their own.
    // The headline never contradicts the phase: while the device restarts it
    // says so, whatever stage the status names.
    const auto headline = stopping ? juce::String (stoppingText)
                        : isRestart (phase.getId()) ? juce::String ("Please wait while your device restarts...")
                                                    : status;
    // For example, writing is at index 2 of the six firmwareAtHand steps and gives "Step 3 of 6:
    // ", but at index 3 of the seven firmwareDownloaded steps, giving "Step 4 of 7: ". A phase
    // outside the list shows its bare text.
    const auto all = stepsOf (steps);
    const auto step = std::find (all.begin(), all.end(), phase.getId());
    const auto counted = step == all.end() ? phase.getText()
                                           : "Step " + juce::String ((int) (step - all.begin()) + 1) + " of " + juce::String ((int) all.size())
                                                 + ": " + phase.getText();
    statusLine.setText (headline, juce::dontSendNotification);
    phaseLine.setText (counted, juce::dontSendNotification);
    elapsedLine.setText (RunPhase::formatElapsed ((juce::Time::getMillisecondCounterHiRes() - runStartMs) / 1000.0), juce::dontSendNotification);
    const juce::String warning (mayBeInBootloader (phase) ? RunPhase::doNotUnplugText : "");
    // With both present they join as "warning. note"; with one, it stands alone, and with neither
    // the line is blank.
    warningLine.setText (note.isEmpty() ? warning : warning.isEmpty() ? note : warning + ". " + note, juce::dontSendNotification);
}

} // namespace Halvorin
