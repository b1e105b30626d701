#pragma once

namespace Halvorin
{

/** The program's modal progress window: a title, a status line and a
    progress bar, no cancel button; made afresh for each run (so that it opens
    above the program's other windows) and gone when the run ends. It needs a
    display. */
class ProgressWindow : public RunProgress,
                       private juce::Timer
{
public:
    explicit ProgressWindow (const juce::String& initialTitle);
    ~ProgressWindow() override;

    void setTitle (const juce::String& title) override;
    void runStarted() override;
    void runEnded() override;
    void setStatusMessage (const juce::String& message) override;
    void setProgress (double progress) override;

private:
    void timerCallback() override;

    juce::String title;
    std::unique_ptr<juce::AlertWindow> window;
    double shownProgress = 0.0;         // read by the bar on the message thread
    std::atomic<double> progress { 0.0 };
    std::mutex statusLock;
    juce::String status;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProgressWindow)
};

} // namespace Halvorin
