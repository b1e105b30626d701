// Test entry: every test process gets a private home folder, so the module
// log and anything else JUCE writes under ~ never touch the real user's, and
// the main thread is JUCE's message thread.

#include "TestSupport.h"

#include <cstdlib>

int main (int argc, char** argv)
{
    char folderTemplate[] = "/tmp/halvorin-test-home-XXXXXX";
    const char* home = mkdtemp (folderTemplate);

    if (home == nullptr)
        return 2;

    setenv ("HOME", home, 1);

    testing::InitGoogleTest (&argc, argv);

    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
        // Let posted work (asynchronous log lines and the like) finish.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);
    }

    juce::File (home).deleteRecursively();
    return result;
}
