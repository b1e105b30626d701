/*
 * Starts the browser on a background thread and reports the outcome on the message thread. open()
 * leaves the address and the callback under the lock, run() takes them from there, and launch()
 * does the waiting. The shared flag cleared by the destructor silences an answer still queued.
 */
#include "WebPageOpener.h"

WebPageOpener::WebPageOpener() : juce::Thread ("Web page opener")
{
}

WebPageOpener::~WebPageOpener()
{
    *alive = false;
    stopThread (2000);
}

void WebPageOpener::open (const juce::URL& page, std::function<void (bool)> answer)
{
    {
        const juce::ScopedLock guard (lock);
        address = page.toString (true);
        pendingAnswer = std::move (answer);
    }

    if (isThreadRunning())
        stopThread (2000);

    startThread();
}

void WebPageOpener::run()
{
    juce::String page;
    std::function<void (bool)> answer;
    {
        const juce::ScopedLock guard (lock);
        page = address;
        answer = std::exchange (pendingAnswer, {});
    }

    const bool opened = launch (page);

    if (threadShouldExit() || ! answer)
        return;

    // The lambda holds its own reference to the flag, so reading it is valid even after this
    // object has gone.
    juce::MessageManager::callAsync ([answer, opened, stillThere = alive]
    {
        if (*stillThere)
            answer (opened);
    });
}

bool WebPageOpener::launch (const juce::String& page)
{
   #if JUCE_LINUX || JUCE_BSD
    // The desktop's opener, given the address as one argument: it ends with
    // a failure when no browser can be started (no desktop, none installed).
    juce::ChildProcess opener;

    if (! opener.start (juce::StringArray { "xdg-open", page }, 0))
        return false;

    for (int waited = 0; waited < startWaitMs; waited += 20)
    {
        if (! opener.isRunning())
            return opener.getExitCode() == 0;

        if (threadShouldExit())
        {
            opener.kill();
            return false;
        }

        juce::Thread::sleep (20);
    }

    // Still running after 500 looks 20 ms apart (10000 / 20), which counts as opened.
    return true;
   #else
    return juce::URL (page).launchInDefaultBrowser();
   #endif
}
