#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/** A window of its own beside the main window for one of its views (the
    versions, the history), so that the main window keeps its size and its
    buttons. Escape and the title bar's close button close it. */
class ViewWindow : public juce::DocumentWindow
{
public:
    /** Owns `content`; `onClose` is called for the title bar's close button
        and Escape, and the owner then deletes the window (later, not from
        inside the call). */
    ViewWindow (const juce::String& title, juce::Component* content, std::function<void()> onClose);

    void closeButtonPressed() override;
    bool keyPressed (const juce::KeyPress& key) override;

private:
    std::function<void()> closeAction;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ViewWindow)
};
