// Test entry: every test process gets a private home folder, so the module
// log and anything else JUCE writes under ~ never touch the real user's, and
// the main thread is JUCE's message thread.

#include "TestSupport.h"

#include <cstdlib>
#include <utility>

// Whether a device sent into its bootloader can be opened there is known
// without a question as root (CI) or with the udev rule, and otherwise once
// one was opened before: tests start as on such a computer, so that they do
// not depend on who runs them. (Tests of the question make a home of their own.)
static void actAsIfABootloaderWasOpenedBefore()
{
    Halvorin::HvnFileLogger::getLogFileLocation().getSiblingFile ("bootloader-opened").create();
}

#if JUCE_WINDOWS
// Each test process gets its own user folders: the record of runs and the
// kept images follow %APPDATA% and %LOCALAPPDATA%, and so, in the tests' Wine
// prefix (cmake/windows/test-under-wine.sh), do the folders Windows names,
// with the module log; the temporary folder (the runs' holder notes)
// follows %TMP%. So tests run side by side, each starting without a log.
int main (int argc, char** argv)
{
    const auto folders = juce::File::createTempFile ("halvorin-test-folders");
    folders.createDirectory();

    for (const auto& [variable, name] : { std::pair<const char*, const char*> { "APPDATA", "AppData\\Roaming" },
                                          { "LOCALAPPDATA", "AppData\\Local" }, { "TMP", "Temp" }, { "TEMP", "Temp" } })
    {
        // Windows names a folder of the user's only once it exists.
        folders.getChildFile (name).createDirectory();
        _putenv_s (variable, folders.getChildFile (name).getFullPathName().toRawUTF8());
    }

    testing::InitGoogleTest (&argc, argv);

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        Halvorin::HvnFileLogger::getLogFileLocation().deleteFile();
        actAsIfABootloaderWasOpenedBefore();
        result = RUN_ALL_TESTS();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    }

    folders.deleteRecursively();
    return result;
}
#else
#include "WindowManagerAtoms.h"

/** The framework ignores X errors while its windowing lives, and gives back
    the handler it found when it goes: at the end of a test, a request about
    a window already gone (BadWindow) would otherwise meet Xlib's default
    handler, which ends the process with a failure after the test passed. */
static int ignoreXError (Display*, XErrorEvent*) { return 0; }

int main (int argc, char** argv)
{
    XSetErrorHandler (&ignoreXError);

    char folderTemplate[] = "/tmp/halvorin-test-home-XXXXXX";
    const char* home = mkdtemp (folderTemplate);

    if (home == nullptr)
        return 2;

    setenv ("HOME", home, 1);
    // The program's per-session files (the runs' device locks, the window's
    // file channel) are this process's own: tests run side by side.
    setenv ("XDG_RUNTIME_DIR", home, 1);
    actAsIfABootloaderWasOpenedBefore();
    auto* atomKeeper = HalvorinTest::internWindowManagerAtoms();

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
