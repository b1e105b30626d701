#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <halvorin_upgrade/halvorin_upgrade.h>

#include "DeviceWorker.h"

/** The "History" window's content: what this computer's runs put on each
    device, as the record tells, newest first; and, for the device connected,
    the way back to the version it had before its last update where that
    version can be had (kept here or published). The record, the device and
    the server are read on the window's worker. */
class HistoryView : public juce::Component,
                    private juce::Timer
{
public:
    static constexpr const char* title = "History";

    HistoryView (Halvorin::Upgrader& upgrader, DeviceWorker& worker, std::function<void()> onGoBack, std::function<void()> onClose);
    ~HistoryView() override;

    /** Reads the record and asks the device again (on the worker). */
    void reload();
    bool isLoading() const                      { return loadJob != 0; }

    /** The entries shown, one a line, newest first. */
    juce::String getEntriesText() const         { return entries.getText(); }
    /** What the view says of the way back. */
    juce::String getWayBackText() const         { return wayBack.getText(); }
    /** The way back's button text while it shows, else empty. */
    juce::String getGoBackButtonText() const    { return goBackButton.isVisible() ? goBackButton.getButtonText() : juce::String(); }

    /** The newest entries shown; the tool's history lists them all. */
    static constexpr int maxEntriesShown = 200;

    void paint (juce::Graphics& g) override;
    void resized() override;

private:
    void timerCallback() override;

    Halvorin::Upgrader& upgrader;
    DeviceWorker& worker;

    juce::Label heading, wayBack;
    juce::TextEditor entries;
    juce::TextButton goBackButton, closeButton { "Close" };
    int loadJob = 0;
    bool runWasGoing = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HistoryView)
};
