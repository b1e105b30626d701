#pragma once

namespace Halvorin
{

/** The program's modal progress window: a title, a status line and a
    progress bar, no cancel button; shown while a run lasts. It is a native
    window from construction on, so it needs a display. */
class ProgressWindow : public RunProgress,
                       private juce::Timer
{
public:
    explicit ProgressWindow (const juce::String& title);
    ~ProgressWindow() override;

    void setTitle (const juce::String& title) override;
    void runStarted() override;
    void runEnded() override;
    void setStatusMessage (const juce::String& message) override;
    void setProgress (double progress) override;

    juce::AlertWindow& getAlertWindow() { return *window; }

private:
    void timerCallback() override;

    std::unique_ptr<juce::AlertWindow> window;
    double shownProgress = 0.0;         // read by the bar on the message thread
    std::atomic<double> progress { 0.0 };
    std::mutex statusLock;
    juce::String status;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProgressWindow)
};

} // namespace Halvorin
