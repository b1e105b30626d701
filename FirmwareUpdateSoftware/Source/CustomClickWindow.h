#pragma once

#include "CustomClickComponent.h"

/** The "Custom click" window: a window of its own beside the main window, so
    that the main window keeps its size and its two buttons. */
class CustomClickWindow : public juce::DocumentWindow
{
public:
    static constexpr const char* title = "Custom click";

    /** `onClose` is called for the title bar's close button and "Close"; the
        owner then deletes the window (later, not from inside the call). */
    CustomClickWindow (CustomClickComponent* content, std::function<void()> onClose);

    void closeButtonPressed() override;

    /** Escape closes the window; Tab reaches its controls from the window itself. */
    bool keyPressed (const juce::KeyPress& key) override;

    CustomClickComponent& getClickComponent() const;

private:
    std::function<void()> closeAction;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CustomClickWindow)
};
