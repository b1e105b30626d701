/*
 * Turns the calls of a run into text on a stdio stream, in the form the style picks: a rewritten
 * terminal line, plain lines, JSON objects, or nothing but notes. A run goes from runStarted
 * through statuses, phases and progress to runOutcome and runEnded; the state is stored first,
 * then written at once as far as the style shows it. One mutex guards what is shared with a ticker
 * thread that redraws about once a second, and the helpers that write or draw expect it to be
 * held. Several runs at once on a terminal share a board of lines redrawn together; in the other
 * styles such a run gets its own instance on the same stream.
 */
#include "TerminalProgress.h"

#include <cmath>

#if JUCE_WINDOWS
 #include <io.h>
 #include <windows.h>
#else
 #include <sys/ioctl.h>
 #include <unistd.h>
#endif

namespace Halvorin
{

namespace
{
    double nowMs()                      { return juce::Time::getMillisecondCounterHiRes(); }
    // Three decimals for the JSON numbers: 1.23456 becomes 1.235.
    double rounded (double value)       { return std::round (value * 1000.0) / 1000.0; }
    // Clamped before it is scaled, so 1.2 gives 100 and -0.5 gives 0; 0.426 rounds to 43. Redraws
    // are decided by comparing these whole numbers.
    int wholePercent (double progress)  { return juce::roundToInt (juce::jlimit (0.0, 1.0, progress) * 100.0); }
}

// The stream stays the caller's: it is not closed here and must outlive this object.
TerminalProgress::TerminalProgress (std::FILE* streamToUse, Style styleToUse)
    : stream (streamToUse), style (styleToUse), runStartMs (nowMs())   // the notes before a run count from the tool's start
{
}

// Ends the ticker before the members it reads go away. A std::thread destroyed while still
// joinable would terminate the program.
TerminalProgress::~TerminalProgress()
{
    {
        // The flag changes under the lock, so tick() cannot test it, miss the notification and
        // then sleep on for a second. The join stays outside the lock, because tick() needs the
        // lock to return from its wait.
        const std::lock_guard<std::mutex> guard (lock);
        tickerToEnd = true;
    }

    tickerWake.notify_all();

    if (ticker.joinable())
        ticker.join();
}

// Kept until runStarted announces it, so it has to be set before the run starts.
void TerminalProgress::setTitle (const juce::String& newTitle)
{
    const std::lock_guard<std::mutex> guard (lock);
    title = newTitle;
}

// Best set before runStarted, which decides by the style whether this run needs the ticker.
void TerminalProgress::setStyle (Style newStyle)
{
    const std::lock_guard<std::mutex> guard (lock);
    style = newStyle;
}

void TerminalProgress::setDevice (const UsbPortPath& newDevice, bool namedInLines)
{
    const std::lock_guard<std::mutex> guard (lock);
    // An invalid path clears the name, which also leaves the prefix empty even with namedInLines
    // set.
    device = newDevice.isValid() ? newDevice.toString() : juce::String();
    linePrefix = namedInLines && device.isNotEmpty() ? device + ": " : juce::String();
}

void TerminalProgress::runStarted()
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        running = true;
        status.clear();
        phase = {};
        progress = runProgress = 0.0;
        runStartMs = statusStartMs = phaseStartMs = nowMs();
        // Far enough in the past that the first progress event of the run is due at once.
        lastEventMs = -1.0e9;

        announce ("run-start", "title", title);
        std::fflush (stream);

        // Only the rewritten line needs its time moved on between calls. A ticker that is still
        // joinable is kept, since assigning to a joinable std::thread terminates the program.
        if (style != Style::rewrittenLine || ticker.joinable())
            return;

        // Must be false before the thread starts: runEnded leaves it true, and tick() would then
        // return at once.
        tickerToEnd = false;
    }

    ticker = std::thread ([this] { tick(); });
}

// Has to come before runEnded, which writes the code into its event and then clears it for the
// next run.
void TerminalProgress::runOutcome (const RunOutcome& outcome)
{
    const std::lock_guard<std::mutex> guard (lock);
    endCode = outcome.getCodeName();
}

void TerminalProgress::runEnded()
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        // Both read the status, phase and start times of the run, so they come before the resets
        // below. This order also puts the last phase-end event ahead of run-end.
        endStatus();
        endPhase();

        if (style == Style::jsonEvents)
        {
            juce::DynamicObject::Ptr fields (new juce::DynamicObject());
            fields->setProperty ("seconds", rounded (secondsSince (runStartMs)));

            if (endCode.isNotEmpty())
                fields->setProperty ("code", endCode);

            writeEvent ("run-end", fields);
        }

        running = false;
        endCode.clear();
        status.clear();
        phase = {};
        tickerToEnd = true;
        std::fflush (stream);
    }

    // Woken and joined after the lock is released, as in the destructor; joining under it would
    // deadlock with tick().
    tickerWake.notify_all();

    if (ticker.joinable())
        ticker.join();
}

void TerminalProgress::setStatusMessage (const juce::String& message)
{
    const std::lock_guard<std::mutex> guard (lock);

    // A repeated text is dropped whole, so it neither restarts the status's time nor resets the
    // bar.
    if (message == status)
        return;

    // Closes the old line while phase and progress still belong to it, so what stays on screen is
    // the old status's last state.
    endStatus();
    // The phases that follow say what this status does.
    endPhase();
    phase = {};
    status = message;
    statusStartMs = nowMs();
    // A new status starts from nothing: its line must not show the last
    // one's full bar before its own first step.
    progress = 0.0;
    plainTenthsShown = 0;

    announce ("status", "text", status);

    if (style == Style::rewrittenLine)
        redraw();

    std::fflush (stream);
}

RunPhase TerminalProgress::getPhase()
{
    const std::lock_guard<std::mutex> guard (lock);
    return phase;
}

// Takes two kinds of change: a new phase, which ends the old one and restarts the phase's time,
// and a change within the same phase, which updates the label or may yield a progress event but
// leaves the start time alone.
void TerminalProgress::setPhase (const RunPhase& newPhase)
{
    const std::lock_guard<std::mutex> guard (lock);

    if (newPhase == phase)
        return;

    const auto isNew = ! newPhase.isSamePhaseAs (phase);

    // Before phase is overwritten, because the phase-end event takes its name and duration from
    // the old one.
    if (isNew)
        endPhase();

    phase = newPhase;
    runProgress = juce::jmax (runProgress, phase.getRunProgress());   // never backwards, a return to the firmware included

    if (isNew)
        phaseStartMs = nowMs();

    switch (style)
    {
        case Style::rewrittenLine:
            redraw();
            break;

        case Style::plainLines:
            if (isNew)
                writeLine (currentLineLabel());
            break;

        case Style::jsonEvents:
            if (isNew)
                writeEvent ("phase-start", phaseFields());
            else
                writeProgressEventIfDue();
            break;

        case Style::silent:
            break;
    }

    std::fflush (stream);
}

// Takes a fraction from 0 to 1 and clamps what lies outside. What is written depends on the style:
// a changed whole percent, a newly reached tenth, or an event when one is due.
void TerminalProgress::setProgress (double newProgress)
{
    const std::lock_guard<std::mutex> guard (lock);
    const auto clamped = juce::jlimit (0.0, 1.0, newProgress);
    const auto before = progress;
    progress = clamped;

    switch (style)
    {
        case Style::rewrittenLine:
            // Only whole percents change what a terminal shows.
            if (wholePercent (clamped) != wholePercent (before))
                redraw();
            break;

        case Style::plainLines:
        {
            // Every tenth once, as far as the bar has come (a bar that starts
            // again counts again).
            if (clamped < before)
                plainTenthsShown = 0;

            // The small addend catches sums that fall just short of a tenth: 0.1 added eight times
            // gives 0.7999999999999999, which would otherwise count as 7 instead of 8.
            const auto tenths = (int) std::floor (clamped * 10.0 + 1.0e-9);

            // A jump writes one line, not those it skipped: from 0.25 to 0.57 the next line says
            // 50 %.
            if (tenths > plainTenthsShown)
            {
                plainTenthsShown = tenths;
                writeLine (currentLineLabel() + " (" + juce::String (tenths * 10) + " %)");
            }
            break;
        }

        case Style::jsonEvents:
            writeProgressEventIfDue();
            break;

        case Style::silent:
            break;
    }

    std::fflush (stream);
}

// Writes in every style, silent included. On a terminal it has to fit in between lines that are
// being rewritten, so it clears or closes them first and draws them again below.
void TerminalProgress::note (const juce::String& text, const juce::String& event)
{
    const std::lock_guard<std::mutex> guard (lock);

    if (style == Style::jsonEvents)
    {
        juce::DynamicObject::Ptr fields (new juce::DynamicObject());
        fields->setProperty ("text", text);
        writeEvent (event, fields);
        std::fflush (stream);
        return;
    }

    if (boardLinesDrawn > 0)
    {
        // Above the running devices' lines, which are drawn again under it.
        std::fprintf (stream, "\033[%dF\033[J", boardLinesDrawn);
        // The cursor already stands where the board began. With the old count, drawBoard would
        // move up again and overwrite the note.
        boardLinesDrawn = 0;
        std::fprintf (stream, "%s\n", text.toRawUTF8());
        drawBoard();
        std::fflush (stream);
        return;
    }

    if (lineOpen)
        std::fputc ('\n', stream);

    // Cleared before writeLine, which would otherwise add a second newline.
    lineOpen = false;
    writeLine (text);

    // Outside a run there is no progress to show, and a redraw would leave an open line behind.
    if (style == Style::rewrittenLine && running && status.isNotEmpty())
        redraw();

    std::fflush (stream);
}

//==============================================================================
class TerminalProgress::BoardRow : public RunProgress
{
public:
    BoardRow (TerminalProgress& boardToUse, const juce::String& nameToUse) : board (boardToUse)
    {
        // The first change adds the line. The lambdas in this class may capture by reference
        // because changeBoardLine calls them before it returns.
        board.changeBoardLine (this, [&nameToUse] (BoardLine& line) { line.name = nameToUse; });
    }

    // Covers a run dropped without runEnded; after runEnded the line is gone and endBoardLine
    // returns without writing.
    ~BoardRow() override { board.endBoardLine (this, code); }

    void setTitle (const juce::String&) override {}
    void runStarted() override                          { board.changeBoardLine (this, [] (BoardLine& line) { line.startMs = nowMs(); }); }
    void runEnded() override                            { board.endBoardLine (this, code); }
    void runOutcome (const RunOutcome& outcome) override { code = outcome.getCodeName(); }

    void setStatusMessage (const juce::String& message) override
    {
        board.changeBoardLine (this, [&message] (BoardLine& line) { line.text = message; line.progress = 0.0; });
    }

    void setProgress (double progress) override
    {
        board.changeBoardLine (this, [progress] (BoardLine& line) { line.progress = juce::jlimit (0.0, 1.0, progress); });
    }

    void setPhase (const RunPhase& phase) override
    {
        // A phase of none keeps the last text, so the status message stays visible until a real
        // phase replaces it.
        board.changeBoardLine (this, [&phase] (BoardLine& line) { if (phase.getId() != RunPhase::Id::none) line.text = phase.getText(); });
    }

private:
    TerminalProgress& board;
    juce::String code;
};

std::unique_ptr<RunProgress> TerminalProgress::forOneOfSeveralRuns (const UsbPortPath& forDevice, const juce::String& name)
{
    Style styleNow;
    {
        // Held just to read the style. The BoardRow constructor takes the same mutex through
        // changeBoardLine, and locking it twice on one thread would deadlock.
        const std::lock_guard<std::mutex> guard (lock);
        styleNow = style;
    }

    if (styleNow == Style::rewrittenLine)
        return std::make_unique<BoardRow> (*this, name);

    // Has its own lock and run state but shares the stream, so its lines can fall between those of
    // other runs.
    auto lines = std::make_unique<TerminalProgress> (stream, styleNow);
    lines->setDevice (forDevice, true);
    return lines;
}

// Finds the row's line, or appends one, applies the change and redraws the whole board if
// something visible differs. A new start time alone does not redraw; the next draw shows it.
void TerminalProgress::changeBoardLine (const BoardRow* row, const std::function<void (BoardLine&)>& change)
{
    bool startTicker = false;
    {
        const std::lock_guard<std::mutex> guard (lock);
        auto line = std::find_if (board.begin(), board.end(), [row] (const BoardLine& each) { return each.row == row; });

        if (line == board.end())
            line = board.insert (board.end(), BoardLine { row, {}, {}, 0.0, nowMs() });

        // A copy, since the change is made in place and the two are compared afterwards.
        const auto before = *line;
        change (*line);

        // Only whole percents and new texts change what a terminal shows.
        if (line->text == before.text && line->name == before.name && wholePercent (line->progress) == wholePercent (before.progress))
            return;

        drawBoard();
        std::fflush (stream);
        startTicker = ! ticker.joinable();
        tickerToEnd = false;
    }

    if (startTicker)
        ticker = std::thread ([this] { tick(); });
}

void TerminalProgress::endBoardLine (const BoardRow* row, const juce::String& code)
{
    const std::lock_guard<std::mutex> guard (lock);
    const auto line = std::find_if (board.begin(), board.end(), [row] (const BoardLine& each) { return each.row == row; });

    if (line == board.end())
        return;

    // Built before the erase, which invalidates the iterator. Without a code the line reads "ended
    // after" and the time.
    boardLinesToKeep.add (line->name + ": " + (code.isNotEmpty() ? code : juce::String ("ended")) + " after "
                          + RunPhase::formatElapsed (secondsSince (line->startMs)));
    board.erase (line);
    drawBoard();
    std::fflush (stream);
}

// With three lines drawn and one run just ended, the cursor goes up three, one kept line and two
// running ones are written, and the count becomes 2. The next draw then starts below the kept
// line, which stays in the scrollback. Callers flush.
void TerminalProgress::drawBoard()
{
    // Back to the first line drawn; the lines that stay, then the running
    // devices' lines, each cleared to its end; then what an ended line left.
    juce::String out;

    // Skipped for zero, which terminals take as one line up, over text that is not the board's.
    if (boardLinesDrawn > 0)
        out << "\033[" << boardLinesDrawn << "F";

    for (const auto& kept : boardLinesToKeep)
        out << "\r" << kept << "\033[K\n";

    const auto columns = getColumns();

    for (const auto& line : board)
        out << "\r" << renderLine (line.name + ": " + line.text, RunPhase::formatElapsed (secondsSince (line.startMs)), line.progress, columns)
            << "\033[K\n";

    out << "\033[J";
    boardLinesToKeep.clear();
    boardLinesDrawn = (int) board.size();
    std::fputs (out.toRawUTF8(), stream);
}

//==============================================================================
void TerminalProgress::endStatus()
{
    if (status.isEmpty())
        return;

    if (style == Style::rewrittenLine && lineOpen)
    {
        // Brings time and bar up to date once more, because changes below a whole percent were not
        // drawn.
        redraw();
        std::fputc ('\n', stream);
        lineOpen = false;
    }
    else if (style == Style::plainLines)
    {
        writeLine (linePrefix + "  took " + juce::String (secondsSince (statusStartMs), 1) + " s");
    }
}

void TerminalProgress::endPhase()
{
    if (style != Style::jsonEvents || phase.getId() == RunPhase::Id::none)
        return;

    juce::DynamicObject::Ptr fields (new juce::DynamicObject());
    fields->setProperty ("phase", phase.getName());
    fields->setProperty ("seconds", rounded (secondsSince (phaseStartMs)));
    writeEvent ("phase-end", fields);
}

void TerminalProgress::announce (const juce::String& event, const juce::Identifier& field, const juce::String& text)
{
    if (style == Style::jsonEvents)
    {
        juce::DynamicObject::Ptr fields (new juce::DynamicObject());
        fields->setProperty (field, text);
        writeEvent (event, fields);
    }
    else if (style != Style::silent)
    {
        writeLine (linePrefix + text);
    }
}

juce::DynamicObject::Ptr TerminalProgress::phaseFields() const
{
    juce::DynamicObject::Ptr fields (new juce::DynamicObject());
    fields->setProperty ("phase", phase.getName());
    fields->setProperty ("text", phase.getText());
    fields->setProperty ("runProgress", rounded (runProgress));

    if (phase.getItems() > 0)
    {
        fields->setProperty ("page", phase.getItem());
        fields->setProperty ("pages", phase.getItems());
    }

    return fields;
}

// Events that come too early are dropped, not queued; the next one due carries the current values.
// Calls at 0, 100, 200 and 300 ms write at 0 and 300. The interval runs on across phases.
void TerminalProgress::writeProgressEventIfDue()
{
    if (phase.getId() == RunPhase::Id::none || nowMs() - lastEventMs < eventIntervalSeconds * 1000.0)
        return;

    auto fields = phaseFields();
    fields->setProperty ("progress", rounded (progress));
    writeEvent ("progress", fields);
    lastEventMs = nowMs();
}

void TerminalProgress::writeEvent (const juce::String& event, juce::DynamicObject::Ptr fields)
{
    juce::DynamicObject::Ptr line (new juce::DynamicObject());
    line->setProperty ("event", event);
    // Set even without a device, as an empty value, so that the events share the same leading
    // fields.
    line->setProperty ("device", device.isNotEmpty() ? juce::var (device) : juce::var());
    line->setProperty ("elapsed", rounded (secondsSince (runStartMs)));

    for (const auto& field : fields->getProperties())
        line->setProperty (field.name, field.value);

    // Text and newline go out in one call, because instances for several runs share the stream but
    // not the lock, and separate calls could interleave.
    std::fprintf (stream, "%s\n", JsonText::write (juce::var (line.get())).toRawUTF8());
}

void TerminalProgress::writeLine (const juce::String& text)
{
    if (lineOpen)
        std::fputc ('\n', stream);

    lineOpen = false;
    std::fprintf (stream, "%s\n", text.toRawUTF8());
}

double TerminalProgress::secondsSince (double startMs) const
{
    return juce::jmax (0.0, (nowMs() - startMs) / 1000.0);
}

juce::String TerminalProgress::currentLineLabel() const
{
    // The rewritten line stands under its status, which need not be repeated.
    if (phase.getId() == RunPhase::Id::none)
        return linePrefix + "  " + (style == Style::plainLines ? status : juce::String());

    return linePrefix + "  " + phase.getText();
}

// Leaves the cursor on the line without a newline and marks it open, so the next ordinary line has
// to end it first. The time shown is the run's, not the phase's.
void TerminalProgress::redraw()
{
    // Carriage return, the line, then clear what a longer line left.
    std::fprintf (stream, "\r%s\033[K",
                  renderLine (currentLineLabel(), RunPhase::formatElapsed (secondsSince (runStartMs)), progress, getColumns()).toRawUTF8());
    lineOpen = true;
}

void TerminalProgress::tick()
{
    std::unique_lock<std::mutex> guard (lock);

    while (! tickerToEnd)
    {
        // Releases the lock while waiting, so the run's calls get through. An early wake-up costs
        // no more than an extra redraw.
        tickerWake.wait_for (guard, std::chrono::seconds (1));

        // The flag is tested again after the wait, so nothing is drawn once the end has been asked
        // for.
        if (! tickerToEnd && running && lineOpen)
        {
            redraw();
            std::fflush (stream);
        }

        if (! tickerToEnd && ! board.empty())
        {
            drawBoard();
            std::fflush (stream);
        }
    }
}

int TerminalProgress::getColumns() const
{
   #if JUCE_WINDOWS
    CONSOLE_SCREEN_BUFFER_INFO console {};

    // The visible window, not the scroll buffer. Both edges are inclusive: 0 to 119 is 120
    // columns. The call fails for a stream that is not a console, which leads to the 80 below.
    if (GetConsoleScreenBufferInfo ((HANDLE) _get_osfhandle (_fileno (stream)), &console) != 0)
        return console.srWindow.Right - console.srWindow.Left + 1;
   #else
    winsize size {};

    if (ioctl (fileno (stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
   #endif

    return 80;
}

// For 80 columns, a 20-character phase, "0:42" and 0.5, the tail takes 10 and room is 69. The bar
// gets its full 30, 15 of them filled, and the phase is padded to 36: 36 + 33 + 10 = 79.
juce::String TerminalProgress::renderLine (const juce::String& phaseText, const juce::String& elapsed, double progress, int columns)
{
    constexpr int widestBar = 30;
    const auto tail = " " + elapsed + " " + juce::String (wholePercent (progress)).paddedLeft (' ', 3) + "%";

    // One column spare: a line that fills the terminal wraps on some terminals.
    const auto room = juce::jmax (0, columns - 1 - tail.length());
    // The 3 are the space and the two brackets. At 40 columns with the same tail, room is 29: a
    // 20-character phase leaves a bar of 6, a 22-character one leaves 4 and so none.
    const auto barWidth = juce::jmin (widestBar, room - phaseText.length() - 3);

    if (barWidth < narrowestBar)
    {
        auto text = phaseText;

        if (text.length() > room)
            text = room > 3 ? text.substring (0, room - 3) + "..." : juce::String();

        return text.paddedRight (' ', room) + tail;
    }

    // Rounded apart from the percentage: 0.99 of 30 is 29.7 and fills the bar while the number
    // still says 99.
    const auto filled = juce::roundToInt (juce::jlimit (0.0, 1.0, progress) * barWidth);
    return phaseText.paddedRight (' ', room - barWidth - 3) + " [" + juce::String::repeatedString ("#", filled)
           + juce::String::repeatedString ("-", barWidth - filled) + "]" + tail;
}

} // namespace Halvorin
