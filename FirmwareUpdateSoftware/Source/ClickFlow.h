#pragma once

#include "CheckSession.h"
#include "CustomClickWindow.h"

class UpdateDialogFlow;

/** A sound opened with the program: the "Custom click" window, and the
    upload of the click it shows into the slot chosen there. */
class ClickFlow
{
public:
    ClickFlow (Halvorin::Upgrader& upgrader, CheckSession& session, UpdateDialogFlow& runs);

    /** The "Custom click" window for the sound (replacing one open), or the
        box that says why the file cannot be used. */
    void openCustomClick (const juce::File& file);

    /** The "Custom click" window while it is open, else null. */
    CustomClickWindow* getCustomClickWindow() const   { return clickWindow.get(); }

private:
    void uploadCustomClick (const juce::File& file, int slot, const std::vector<juce::int16>& shownClick);
    void startClickUpload (const juce::File& file, int slot, const std::vector<juce::int16>& shownClick,
                           const Halvorin::Upgrader::device_info& info);

    Halvorin::Upgrader& upgrader;
    CheckSession& session;
    UpdateDialogFlow& runs;

    std::unique_ptr<CustomClickWindow> clickWindow;
    int clickWindowsOpened = 0; // so that a late close concerns only its own window

    JUCE_DECLARE_WEAK_REFERENCEABLE (ClickFlow)
    JUCE_DECLARE_NON_COPYABLE (ClickFlow)
};
