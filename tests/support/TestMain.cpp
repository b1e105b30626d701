// Test entry: every test process gets a private home folder, so the module
// log and anything else JUCE writes under ~ never touch the real user's, and
// the main thread is JUCE's message thread.

#include "TestSupport.h"

#include <cstdlib>

// Whether a device sent into its bootloader can be opened there is known
// without a question as root (CI) or with the udev rule, and otherwise once
// one was opened before: tests start as on such a computer, so that they do
// not depend on who runs them. (Tests of the question make a home of their own.)
static void actAsIfABootloaderWasOpenedBefore()
{
    Halvorin::HvnFileLogger::getLogFileLocation().getSiblingFile ("bootloader-opened").create();
}

#if JUCE_WINDOWS
// Windows takes a user's folders from its own settings, not from the
// environment: the tests share the (test) user's, and run one at a time,
// each starting without a module log.
int main (int argc, char** argv)
{
    testing::InitGoogleTest (&argc, argv);

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        Halvorin::HvnFileLogger::getLogFileLocation().deleteFile();
        actAsIfABootloaderWasOpenedBefore();
        result = RUN_ALL_TESTS();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    }

    return result;
}
#else
#include <X11/Xlib.h>

// JUCE uses these window-manager atoms only if they exist, and on a bare X
// server (Xvfb, no window manager) nobody has made them: a JUCE window then
// fails with BadAtom. Any window manager makes them; so do we, and keep our
// connection open, since the server forgets its atoms when its last client
// leaves.
static Display* internWindowManagerAtoms()
{
    auto* display = XOpenDisplay (nullptr);

    if (display != nullptr)
        for (const char* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE",
                                  "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN" })
            XInternAtom (display, name, False);

    return display;
}

int main (int argc, char** argv)
{
    char folderTemplate[] = "/tmp/halvorin-test-home-XXXXXX";
    const char* home = mkdtemp (folderTemplate);

    if (home == nullptr)
        return 2;

    setenv ("HOME", home, 1);
    // The program's per-session files (the runs' device locks, the window's
    // file channel) are this process's own: tests run side by side.
    setenv ("XDG_RUNTIME_DIR", home, 1);
    actAsIfABootloaderWasOpenedBefore();
    auto* atomKeeper = internWindowManagerAtoms();

    testing::InitGoogleTest (&argc, argv);

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
        // Let posted work (asynchronous log lines and the like) finish.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    }

    if (atomKeeper != nullptr)
        XCloseDisplay (atomKeeper);

    juce::File (home).deleteRecursively();
    return result;
}
#endif
