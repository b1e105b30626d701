#include "ApplicationShell.h"

#if JUCE_LINUX
 #include <X11/Xlib.h>
#endif

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace
{
    // Set by the signal handler, read on the message thread.
    std::atomic<bool> terminationRequested { false };

    // Made in main(), before the framework starts, so that a second launch
    // finds the first listening as early as can be.
    OpenFileChannel* openFileChannel = nullptr;
    juce::StringArray filesToOpen;

    void requestTermination (int)
    {
        terminationRequested = true;
    }

   #if JUCE_LINUX
    // JUCE would crash creating the window without an X server; say why instead.
    bool graphicalSessionIsAvailable (const char* name)
    {
        if (auto* display = XOpenDisplay (nullptr))
        {
            XCloseDisplay (display);
            return true;
        }

        const char* displayName = std::getenv ("DISPLAY");

        if (displayName == nullptr || *displayName == 0)
            std::fprintf (stderr, "%s: no graphical session was found (DISPLAY is not set). "
                                  "This program needs one: start it from your desktop.\n", name);
        else
            std::fprintf (stderr, "%s: the graphical session's display '%s' cannot be opened. "
                                  "This program needs one: start it from your desktop.\n", name, displayName);

        return false;
    }
   #endif
}

int ApplicationShell::main (int argc, char* argv[], const char* name, const char* socketName,
                            juce::JUCEApplicationBase* (*create)())
{
   #if JUCE_LINUX
    if (! graphicalSessionIsAvailable (name))
        return 1;
   #endif

    // A file opened while the program runs goes to its window.
    OpenFileChannel channel (socketName);

    const auto claim = channel.claimForCommandLine (argc, argv, filesToOpen);

    if (claim == OpenFileChannel::Claim::handedOver)
        return 0;

    if (claim == OpenFileChannel::Claim::alreadyOpen)
    {
        std::fprintf (stderr, "%s: the program is open already in this session: "
                              "its window takes the files opened with the program.\n", name);
        return 0;
    }

    if (channel.getProblem().isNotEmpty())
        std::fprintf (stderr, "%s: %s.\n", name, channel.getProblem().toRawUTF8());

    openFileChannel = &channel;
    juce::JUCEApplicationBase::createInstance = create;
    // The framework reads Windows' own (wide) command line there.
   #if JUCE_WINDOWS
    const auto status = juce::JUCEApplicationBase::main();
   #else
    const auto status = juce::JUCEApplicationBase::main (argc, (const char**) argv);
   #endif
    openFileChannel = nullptr;
    return status;
}

bool ApplicationShell::moreThanOneInstanceAllowed()
{
   #if JUCE_WINDOWS
    return false;
   #else
    // The framework's own lock is one file for every user of the machine:
    // the open-file channel keeps one window per user and session instead.
    return true;
   #endif
}

void ApplicationShell::initialise (const juce::String&)
{
   #if JUCE_WINDOWS
    for (const auto number : { SIGTERM, SIGINT })
        std::signal (number, &requestTermination);
   #else
    struct sigaction action {};
    action.sa_handler = &requestTermination;
    action.sa_flags = SA_RESTART;
    sigemptyset (&action.sa_mask);

    for (const auto number : { SIGTERM, SIGINT, SIGHUP, SIGQUIT })
        sigaction (number, &action, nullptr);

    // A closed pipe (the terminal's output, a peer's socket under libcurl,
    // which leaves SIGPIPE to the program) is an error to handle, never
    // the end of the process.
    std::signal (SIGPIPE, SIG_IGN);
   #endif
    startTimer (100);

    mainComponent = &createWindows();
    mainComponent->openFilesFrom (openFileChannel, filesToOpen);
}

void ApplicationShell::timerCallback()
{
    if (! terminationRequested)
        return;

    stopTimer();
    systemRequestedQuit();
}

void ApplicationShell::shutdown()
{
    // Also reached when a second instance exits before initialise() ran.
    if (openFileChannel != nullptr)
        openFileChannel->stopReceiving();

    stopTimer();
    mainComponent = nullptr;
    deleteWindows();
}

void ApplicationShell::systemRequestedQuit()
{
    if (mainComponent != nullptr)
        return mainComponent->quitWhenSafe ([] { quit(); });

    quit();
}

void ApplicationShell::anotherInstanceStarted (const juce::String& commandLine)
{
    juce::StringArray arguments;
    arguments.addTokens (commandLine, " ", "\"");
    arguments.removeEmptyStrings();

    for (auto& argument : arguments)
        argument = argument.unquoted();

    if (mainComponent != nullptr)
        mainComponent->openFiles (OpenFileChannel::toPaths (arguments, juce::File::getCurrentWorkingDirectory()));
}
