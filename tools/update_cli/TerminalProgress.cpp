/*
 * Turns a run's title, status and progress into lines on a C stream, either rewriting one line or
 * printing one per status. The methods that change state hold one mutex, so calls from different
 * threads do not mix their output. lineOpen records that the cursor stands at the end of an
 * unfinished bar line; whatever prints a full line next must end that one first.
 */
#include "TerminalProgress.h"

#if JUCE_WINDOWS
 #include <io.h>
 #include <windows.h>
#else
 #include <sys/ioctl.h>
 #include <unistd.h>
#endif

namespace Halvorin
{

TerminalProgress::TerminalProgress (std::FILE* streamToUse, bool isInteractive)
    : stream (streamToUse), interactive (isInteractive)
{
}

void TerminalProgress::setTitle (const juce::String& newTitle)
{
    const std::lock_guard<std::mutex> guard (lock);
    title = newTitle;
}

void TerminalProgress::setLinePrefix (const juce::String& prefix)
{
    const std::lock_guard<std::mutex> guard (lock);
    linePrefix = prefix;
}

void TerminalProgress::runStarted()
{
    const std::lock_guard<std::mutex> guard (lock);
    running = true;
    status.clear();
    progress = 0.0;
    std::fprintf (stream, "%s\n", (linePrefix + title).toRawUTF8());
    std::fflush (stream);
}

void TerminalProgress::runEnded()
{
    const std::lock_guard<std::mutex> guard (lock);
    running = false;

    if (lineOpen)
        std::fputc ('\n', stream);

    lineOpen = false;
    std::fflush (stream);
}

void TerminalProgress::setStatusMessage (const juce::String& message)
{
    const std::lock_guard<std::mutex> guard (lock);

    // A repeated text returns before the reset below, so it neither prints again nor throws the
    // bar back to nothing.
    if (message == status)
        return;

    status = message;
    // A new phase starts from nothing: its line must not show the last
    // phase's full bar before its own first step.
    progress = 0.0;

    if (interactive)
        redraw();
    else
        std::fprintf (stream, "%s\n", (linePrefix + status).toRawUTF8());

    std::fflush (stream);
}

void TerminalProgress::setProgress (double newProgress)
{
    const std::lock_guard<std::mutex> guard (lock);
    const auto clamped = juce::jlimit (0.0, 1.0, newProgress);

    // Only whole percents change what a terminal shows.
    if (! interactive || (int) (clamped * 100.0) == (int) (progress * 100.0))
    {
        progress = clamped;
        return;
    }

    progress = clamped;
    redraw();
    std::fflush (stream);
}

void TerminalProgress::note (const juce::String& text)
{
    const std::lock_guard<std::mutex> guard (lock);

    if (lineOpen)
        std::fputc ('\n', stream);

    std::fprintf (stream, "%s\n", text.toRawUTF8());
    lineOpen = false;

    // Puts the bar back under the note, but not after the run, when no runEnded() would follow to
    // close the line.
    if (interactive && running)
        redraw();

    std::fflush (stream);
}

// Expects the caller to hold the lock and to flush afterwards.
void TerminalProgress::redraw()
{
    // Carriage return, the line, then clear what a longer line left.
    std::fprintf (stream, "\r%s\033[K", renderLine (linePrefix + status, progress, getColumns()).toRawUTF8());
    lineOpen = true;
}

int TerminalProgress::getColumns() const
{
   #if JUCE_WINDOWS
    CONSOLE_SCREEN_BUFFER_INFO console {};

    // The window's edges are both inclusive, hence the 1: 0 to 119 is 120 columns. Asking at each
    // redraw follows a resized window; a stream that is no console gets 80.
    if (GetConsoleScreenBufferInfo ((HANDLE) _get_osfhandle (_fileno (stream)), &console) != 0)
        return console.srWindow.Right - console.srWindow.Left + 1;
   #else
    winsize size {};

    if (ioctl (fileno (stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
   #endif

    return 80;
}

juce::String TerminalProgress::renderLine (const juce::String& status, double progress, int columns)
{
    constexpr int barWidth = 30;
    const auto filled = juce::roundToInt (juce::jlimit (0.0, 1.0, progress) * barWidth);
    const auto bar = " [" + juce::String::repeatedString ("#", filled) + juce::String::repeatedString ("-", barWidth - filled)
                     + "] " + juce::String (juce::roundToInt (juce::jlimit (0.0, 1.0, progress) * 100.0)).paddedLeft (' ', 3) + "%";

    // One column spare: a line that fills the terminal wraps on some terminals.
    const auto room = juce::jmax (0, columns - 1 - bar.length());
    auto text = status;

    if (text.length() > room)
        text = room > 3 ? text.substring (0, room - 3) + "..." : juce::String();

    return text.paddedRight (' ', room) + bar;
}

} // namespace Halvorin
