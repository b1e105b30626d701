#include <juce_gui_basics/juce_gui_basics.h>

#include "MainComponent.h"

#if JUCE_LINUX
 #include <X11/Xlib.h>
#endif

#include <atomic>
#include <csignal>
#include <cstdio>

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
}

class FirmwareUpdateApplication : public juce::JUCEApplication,
                                  private juce::Timer
{
public:
    FirmwareUpdateApplication() = default;

    const juce::String getApplicationName() override       { return "Halvorin Firmware Update"; }
    const juce::String getApplicationVersion() override    { return "1.3.0"; }
   #if JUCE_WINDOWS
    bool moreThanOneInstanceAllowed() override             { return false; }
   #else
    // The framework's own lock is one file for every user of the machine:
    // the open-file channel keeps one window per user and session instead.
    bool moreThanOneInstanceAllowed() override             { return true; }
   #endif

    void initialise (const juce::String&) override
    {
        // A termination request (logout, kill, a service manager), Ctrl-C or
        // a closed terminal that started the program quits like the close
        // button, so that a running upgrade is stopped at its next stop check
        // and the USB library is shut down.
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

        mainWindow = std::make_unique<MainWindow> (getApplicationName());

        if (auto* content = dynamic_cast<MainComponent*> (mainWindow->getContentComponent()))
            content->openFilesFrom (openFileChannel, filesToOpen);
    }

    void timerCallback() override
    {
        if (! terminationRequested)
            return;

        stopTimer();
        systemRequestedQuit();
    }

    void shutdown() override
    {
        // Also reached when a second instance exits before initialise() ran.
        if (openFileChannel != nullptr)
            openFileChannel->stopReceiving();

        mainWindow = nullptr;
    }

    /** Where the framework passes a later launch's command line on (Windows;
        on Linux the open-file channel does it): its files are opened. */
    void anotherInstanceStarted (const juce::String& commandLine) override
    {
        juce::StringArray arguments;
        arguments.addTokens (commandLine, " ", "\"");
        arguments.removeEmptyStrings();

        for (auto& argument : arguments)
            argument = argument.unquoted();

        if (mainWindow != nullptr)
            if (auto* content = dynamic_cast<MainComponent*> (mainWindow->getContentComponent()))
                content->openFiles (OpenFileChannel::toPaths (arguments, juce::File::getCurrentWorkingDirectory()));
    }

    /** Every quit request (the close buttons, the system's, a signal): a
        run going on is first stopped at its next safe point. */
    void systemRequestedQuit() override
    {
        if (mainWindow != nullptr)
            if (auto* content = dynamic_cast<MainComponent*> (mainWindow->getContentComponent()))
                return content->quitWhenSafe ([] { quit(); });

        quit();
    }

    class MainWindow : public juce::DocumentWindow
    {
    public:
        explicit MainWindow (const juce::String& name)
            : DocumentWindow (name,
                              juce::Desktop::getInstance().getDefaultLookAndFeel()
                                  .findColour (juce::ResizableWindow::backgroundColourId),
                              DocumentWindow::allButtons)
        {
            setUsingNativeTitleBar (true);
            setContentOwned (new MainComponent(), true);
            setResizable (true, true);
            centreWithSize (getWidth(), getHeight());
            setVisible (true);
        }

        ~MainWindow() override = default;

        void closeButtonPressed() override
        {
            juce::JUCEApplication::getInstance()->systemRequestedQuit();
        }

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

private:
    std::unique_ptr<MainWindow> mainWindow;
};

static juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new FirmwareUpdateApplication();
}

#if JUCE_LINUX
// JUCE would crash creating the window without an X server; say why instead.
static bool graphicalSessionIsAvailable()
{
    if (auto* display = XOpenDisplay (nullptr))
    {
        XCloseDisplay (display);
        return true;
    }

    const char* name = std::getenv ("DISPLAY");

    if (name == nullptr || *name == 0)
        std::fprintf (stderr, "Halvorin Firmware Update: no graphical session was found (DISPLAY is not set). "
                              "This program needs one: start it from your desktop.\n");
    else
        std::fprintf (stderr, "Halvorin Firmware Update: the graphical session's display '%s' cannot be opened. "
                              "This program needs one: start it from your desktop.\n", name);

    return false;
}
#endif

int main (int argc, char* argv[])
{
   #if JUCE_LINUX
    if (! graphicalSessionIsAvailable())
        return 1;
   #endif

    // A file opened while the program runs goes to its window.
    OpenFileChannel channel ("halvorin-firmware-update.socket");

    const auto claim = channel.claimForCommandLine (argc, argv, filesToOpen);

    if (claim == OpenFileChannel::Claim::handedOver)
        return 0;

    if (claim == OpenFileChannel::Claim::alreadyOpen)
    {
        std::fprintf (stderr, "Halvorin Firmware Update: the program is open already in this session: "
                              "its window takes the files opened with the program.\n");
        return 0;
    }

    if (channel.getProblem().isNotEmpty())
        std::fprintf (stderr, "Halvorin Firmware Update: %s.\n", channel.getProblem().toRawUTF8());

    openFileChannel = &channel;
    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    // The framework reads Windows' own (wide) command line there.
   #if JUCE_WINDOWS
    const auto status = juce::JUCEApplicationBase::main();
   #else
    const auto status = juce::JUCEApplicationBase::main (argc, (const char**) argv);
   #endif
    openFileChannel = nullptr;
    return status;
}
