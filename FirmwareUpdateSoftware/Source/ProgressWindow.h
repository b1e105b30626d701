#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <halvorin_upgrade/halvorin_upgrade.h>

#include <atomic>
#include <mutex>

namespace Halvorin
{

/** The program's modal progress window: a title, a status line, a progress
    bar and under it what the run does now with the time it has taken (and
    "Do not unplug your device" while the device is being written); no
    cancel button. Made afresh for each run (so that it opens above the
    program's other windows) and gone when the run ends. It needs a display. */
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
    void setPhase (const RunPhase& phase) override;

    /** The steps the run launched goes through, counted on the phase line
        ("Step 3 of 6"): a firmware run with or without its download, or a
        click upload. */
    enum class Steps { firmwareDownloaded, firmwareAtHand, click };
    void setSteps (Steps stepsOfTheRun);

    /** The phases in which the device is, or may be, in its bootloader:
        unplugging it then can leave it without its firmware. */
    static bool mayBeInBootloader (const RunPhase& phase);

    /** A line of its own until the run ends ("click.wav opens when this run has ended"). */
    void setNote (const juce::String& note);

    /** A quit was asked for: the window says the run is being stopped
        safely, over whatever the run says, until the run ends. */
    void showStopping();

    /** A window whose properties set this to true still takes input during
        a run (the demo's simulated device, which can be unplugged then). */
    static constexpr const char* takesInputDuringRunsProperty = "takesInputDuringRuns";

    /** What the window says while a quit waits for the run to stop. */
    static constexpr const char* stoppingText = "Stopping safely: the program closes when the device is safe";

    /** The texts shown now, for those who check the window: status, phase
        with the elapsed time, and the warning line (empty when none). */
    juce::StringArray getShownLines() const;

private:
    void timerCallback() override;

    juce::String title;
    std::unique_ptr<juce::AlertWindow> window;
    // Children of the alert window, owned here: the window's layout is
    // fixed from the start, so that nothing in it moves as the texts change.
    juce::Label statusLine, phaseLine, elapsedLine, warningLine;
    juce::Component phaseArea;
    double shownProgress = 0.0;         // read by the bar on the message thread
    std::atomic<double> progress { 0.0 };
    mutable std::mutex statusLock;
    juce::String status;
    RunPhase phase;
    double runStartMs = 0.0;
    bool stopping = false;
    juce::String note;
    Steps steps = Steps::firmwareDownloaded;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProgressWindow)
};

} // namespace Halvorin
