#pragma once

#include <halvorin_upgrade/halvorin_upgrade.h>

#include <cstdio>
#include <mutex>

namespace Halvorin
{

/** A run's progress on the command line: on a terminal that can rewrite a
    line, one line that keeps being rewritten with the status text and a bar;
    elsewhere (a pipe, a log, TERM=dumb) one plain line per status text. */
class TerminalProgress : public RunProgress
{
public:
    /** Writes to this stream; `interactive` chooses the rewritten line. */
    TerminalProgress (std::FILE* stream, bool interactive);

    void setTitle (const juce::String& title) override;
    void runStarted() override;
    void runEnded() override;
    void setStatusMessage (const juce::String& message) override;
    void setProgress (double progress) override;

    /** Starts every line of the next runs (title and status lines) with
        this, as "1-2: " names the device of a run among several. */
    void setLinePrefix (const juce::String& prefix);

    /** A line of its own between the progress lines (a stop request's notice). */
    void note (const juce::String& text);

    /** The line on a terminal this many columns wide. */
    static juce::String renderLine (const juce::String& status, double progress, int columns);

private:
    void redraw();
    int getColumns() const;

    std::FILE* const stream;
    const bool interactive;
    std::mutex lock;
    juce::String title, status, linePrefix;
    double progress = 0.0;
    bool running = false;
    bool lineOpen = false;
};

} // namespace Halvorin
