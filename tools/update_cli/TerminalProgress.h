#pragma once

#include <halvorin_upgrade/halvorin_upgrade.h>

#include <condition_variable>
#include <functional>
#include <cstdio>
#include <mutex>
#include <thread>

namespace Halvorin
{

/** A run's progress on the command line, in one of three forms:
    - on a terminal that can rewrite a line: each status text on a line of
      its own, under it one line that keeps being rewritten with what the run
      does now, the time it has taken and a bar, fitted to the terminal's width;
    - elsewhere (a pipe, a log, TERM=dumb): the status texts, each phase with
      its percentage every 10 %, and the time each status took;
    - for programs that drive the tool: one JSON object a line for the run's
      start and end, each status, each phase's start and end, and its
      progress at most four times a second;
    - or none at all, the notes aside. */
class TerminalProgress : public RunProgress
{
public:
    /** silent: nothing but the notes (--quiet). */
    enum class Style { rewrittenLine, plainLines, jsonEvents, silent };

    /** Writes to this stream in this form. */
    TerminalProgress (std::FILE* stream, Style style);
    ~TerminalProgress() override;

    void setTitle (const juce::String& title) override;
    void runStarted() override;
    void runEnded() override;
    /** The run-end event carries the run's code. */
    void runOutcome (const RunOutcome& outcome) override;
    void setStatusMessage (const juce::String& message) override;
    void setProgress (double progress) override;
    /** The phase of the run shown last (of one run at a time). */
    RunPhase getPhase();
    void setPhase (const RunPhase& phase) override;

    /** The form chosen at construction, or another from now on. */
    void setStyle (Style newStyle);

    /** The device the next runs write: named in the JSON events, and, when
        `namedInLines` (a run among several), at the start of every line. */
    void setDevice (const UsbPortPath& device, bool namedInLines);

    /** A line of its own between the progress lines (a stop request's notice);
        as a JSON event, of this name (a log line's: "log"). */
    void note (const juce::String& text, const juce::String& event = "note");

    /** The progress of one run among several at once (`name`: the device as
        the lines call it, its socket first), on this stream and in this form:
        in plain lines each line starts with the socket, JSON events name the
        device, and on a terminal each running device has a line of its own
        (name, phase, time, bar), rewritten in place; when its run ends, a
        last line with its outcome stays above those of the others. */
    std::unique_ptr<RunProgress> forOneOfSeveralRuns (const UsbPortPath& device, const juce::String& name);

    /** The rewritten line on a terminal this many columns wide: the phase
        first, then the time, then a bar that shrinks (and goes) for it. */
    static juce::String renderLine (const juce::String& phase, const juce::String& elapsed, double progress, int columns);

    /** The fewest columns a bar takes where it is shown. */
    static constexpr int narrowestBar = 5;
    /** The least time between two progress events. */
    static constexpr double eventIntervalSeconds = 0.25;

private:
    class BoardRow;
    /** One running device's line on the terminal. */
    struct BoardLine
    {
        const BoardRow* row;
        juce::String name, text;
        double progress = 0.0, startMs = 0.0;
    };

    void changeBoardLine (const BoardRow* row, const std::function<void (BoardLine&)>& change);
    void endBoardLine (const BoardRow* row, const juce::String& code);
    /** Draws the lines that stay, then the running devices' lines over those drawn before. */
    void drawBoard();

    void redraw();
    void endStatus();
    void endPhase();
    /** A line of its own (the title, a status), or the event that tells it. */
    void announce (const juce::String& event, const juce::Identifier& field, const juce::String& text);
    void writeEvent (const juce::String& event, juce::DynamicObject::Ptr fields);
    juce::DynamicObject::Ptr phaseFields() const;
    void writeProgressEventIfDue();
    void writeLine (const juce::String& text);
    double secondsSince (double startMs) const;
    juce::String currentLineLabel() const;
    int getColumns() const;
    void tick();

    std::FILE* const stream;
    Style style;
    std::mutex lock;
    juce::String endCode;   // the ended run's, for its run-end event
    juce::String title, status, linePrefix, device;
    RunPhase phase;
    double progress = 0.0;
    double runProgress = 0.0;   // over the whole run, for programs
    double runStartMs = 0.0, statusStartMs = 0.0, phaseStartMs = 0.0, lastEventMs = -1.0e9;
    int plainTenthsShown = -1;
    bool running = false;
    bool lineOpen = false;

    std::vector<BoardLine> board;
    juce::StringArray boardLinesToKeep;   // ended devices' last lines, drawn above the board once
    int boardLinesDrawn = 0;

    // Moves the time on in the rewritten line through the steps that have
    // no progress of their own (a restart, an erase).
    std::thread ticker;
    std::condition_variable tickerWake;
    bool tickerToEnd = false;
};

} // namespace Halvorin
