#pragma once

#include "DeviceWorker.h"
#include "HistoryView.h"
#include "UpdateDialogFlow.h"
#include "VersionsView.h"
#include "ViewWindow.h"

/** The main window's "Versions..." and "History..." and the windows they
    open beside it, one of each at a time. What they install goes through
    the update dialog flow. */
class WindowViews : public juce::Component
{
public:
    WindowViews (Halvorin::Upgrader& upgrader, DeviceWorker& worker, UpdateDialogFlow& updateFlow);

    /** The "Versions" window: what can be installed on the device. */
    void showVersions();
    /** The "History" window: what this computer put on each device. */
    void showHistory();

    /** The view's window while it is open, else null. */
    ViewWindow* getVersionsWindow() const       { return versionsWindow.get(); }
    ViewWindow* getHistoryWindow() const        { return historyWindow.get(); }

    /** The width the two buttons take. */
    static constexpr int width = 156;

    void resized() override;

private:
    using WindowMember = std::unique_ptr<ViewWindow> WindowViews::*;

    /** Opens a view's window in `member`; its close actions delete that
        window later (they are called from inside it), and only that one. */
    void open (WindowMember member, const juce::String& title,
               const std::function<juce::Component* (std::function<void()> close)>& makeView);

    Halvorin::Upgrader& upgrader;
    DeviceWorker& worker;
    UpdateDialogFlow& updateFlow;

    juce::TextButton versionsButton { "Versions..." }, historyButton { "History..." };
    std::unique_ptr<ViewWindow> versionsWindow, historyWindow;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WindowViews)
};
