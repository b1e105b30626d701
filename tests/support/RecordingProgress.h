#pragma once

#include <halvorin_upgrade/halvorin_upgrade.h>

#include <mutex>
#include <vector>

namespace HalvorinTest
{

/** What a run showed: its status lines and progress values in order. (The
    titles are checked on the real progress window.) */
class RecordingProgress : public Halvorin::RunProgress
{
public:
    void setTitle (const juce::String&) override {}
    void runStarted() override {}
    void runEnded() override {}
    void setStatusMessage (const juce::String& message) override
    {
        {
            const std::lock_guard<std::mutex> g (lock);
            statuses.add (message);
        }

        if (onStatus)
            onStatus (message);
    }
    void setProgress (double value) override                     { const std::lock_guard<std::mutex> g (lock); values.push_back (value); }

    juce::StringArray getStatuses()       { const std::lock_guard<std::mutex> g (lock); return statuses; }
    std::vector<double> getValues()       { const std::lock_guard<std::mutex> g (lock); return values; }
    void clear()                          { const std::lock_guard<std::mutex> g (lock); statuses.clear(); values.clear(); }

    /** Called on the worker's thread with each status line: a test's way to
        act at a point of the run. Set it before the run. */
    std::function<void (const juce::String&)> onStatus;

private:
    std::mutex lock;
    juce::StringArray statuses;
    std::vector<double> values;
};

} // namespace HalvorinTest
