#pragma once

#include <halvorin_upgrade/halvorin_upgrade_internal.h>

#include <mutex>
#include <vector>

namespace HalvorinTest
{

/** What a run showed: its status lines, progress values and phases in
    order. (The titles are checked on the real progress window.) */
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
    void setPhase (const Halvorin::RunPhase& phase) override     { const std::lock_guard<std::mutex> g (lock); phases.push_back (phase); }

    juce::StringArray getStatuses()       { const std::lock_guard<std::mutex> g (lock); return statuses; }
    std::vector<double> getValues()       { const std::lock_guard<std::mutex> g (lock); return values; }
    std::vector<Halvorin::RunPhase> getPhases() { const std::lock_guard<std::mutex> g (lock); return phases; }
    /** The phases' texts, each once where it was told again unchanged;
        those told while the device was being written marked with a "!". */
    juce::StringArray getPhaseLines()
    {
        const std::lock_guard<std::mutex> g (lock);
        juce::StringArray lines;

        for (size_t i = 0; i < phases.size(); ++i)
            if (i == 0 || phases[i] != phases[i - 1])
                lines.add ((phases[i].isDeviceBeingWritten() ? "! " : "") + phases[i].getText());

        return lines;
    }
    void clear()                          { const std::lock_guard<std::mutex> g (lock); statuses.clear(); values.clear(); phases.clear(); }

    /** Called on the worker's thread with each status line: a test's way to
        act at a point of the run. Set it before the run. */
    std::function<void (const juce::String&)> onStatus;

private:
    std::mutex lock;
    juce::StringArray statuses;
    std::vector<double> values;
    std::vector<Halvorin::RunPhase> phases;
};

} // namespace HalvorinTest
