#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/** Opens a web page in the user's browser and tells, on the message thread,
    whether a browser could be opened: the framework's own call says so only
    where the system does (on Linux it cannot tell that no browser is there).
    The browser is started off the message thread, never through a shell. */
class WebPageOpener : private juce::Thread
{
public:
    WebPageOpener();

    /** Ends the wait for a browser still being started; no answer follows. */
    ~WebPageOpener() override;

    /** `opened` follows on the message thread (not after this object has
        gone). A page asked for while one is being opened replaces it. */
    void open (const juce::URL& page, std::function<void (bool opened)> answer);

    /** How long a browser's start is waited for; one still starting then counts as opened. */
    static constexpr int startWaitMs = 10000;

private:
    void run() override;
    bool launch (const juce::String& address);

    juce::CriticalSection lock;
    juce::String address;
    std::function<void (bool)> pendingAnswer;
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>> (true);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebPageOpener)
};
