/*
 * Puts two buttons in a row and opens a view in its own window for each, with at most one window
 * per view. Both go through open(), which raises a window already there, or builds the view and
 * hands it a function that closes it. What a view asks for comes back through callbacks that reach
 * the update flow only while this component exists.
 */
#include "WindowViews.h"

WindowViews::WindowViews (Halvorin::Upgrader& upgraderToUse, DeviceWorker& workerToUse, UpdateDialogFlow& flow)
    : upgrader (upgraderToUse), worker (workerToUse), updateFlow (flow)
{
    addAndMakeVisible (versionsButton);
    addAndMakeVisible (historyButton);
    // As the window's other buttons: a click leaves the focus where the keyboard put it.
    for (auto* button : { &versionsButton, &historyButton })
        button->setMouseClickGrabsKeyboardFocus (false);

    versionsButton.onClick = [this] { showVersions(); };
    historyButton.onClick = [this] { showHistory(); };
}

void WindowViews::resized()
{
    auto area = getLocalBounds();
    // The 4 pixels are the gap: a width of 156 leaves (156 - 4) / 2 = 76 for each button.
    historyButton.setBounds (area.removeFromRight ((area.getWidth() - 4) / 2));
    area.removeFromRight (4);
    versionsButton.setBounds (area);
}

void WindowViews::open (WindowMember member, const juce::String& title,
                        const std::function<juce::Component* (std::function<void()> close)>& makeView)
{
    if (this->*member != nullptr)
    {
        (this->*member)->toFront (true);
        return;
    }

    // Filled in once the window exists, because the view needs its close function before there is
    // a window to name.
    auto which = std::make_shared<ViewWindow*> (nullptr);
    const std::function<void()> close = [safeThis = juce::Component::SafePointer<WindowViews> (this), member, which]
    {
        juce::MessageManager::callAsync ([safeThis, member, which]
        {
            // A second request queued for the same window finds the member empty, which differs
            // from the remembered pointer, and does nothing.
            if (safeThis != nullptr && ((*safeThis).*member).get() == *which)
                ((*safeThis).*member).reset();
        });
    };

    this->*member = std::make_unique<ViewWindow> (title, makeView (close), close);
    *which = (this->*member).get();
}

void WindowViews::showVersions()
{
    open (&WindowViews::versionsWindow, VersionsView::title, [this] (std::function<void()> close) -> juce::Component*
    {
        return new VersionsView (upgrader, worker, CheckSession::getWebPage (CheckSession::changelogPath),
                                 [safeThis = juce::Component::SafePointer<WindowViews> (this)]
                                 (const Halvorin::Upgrader::device_info& device, const Halvorin::FirmwareVersion& version, bool kept)
                                 {
                                     if (safeThis != nullptr)
                                         safeThis->updateFlow.offerVersion (device, version, kept);
                                 },
                                 std::move (close));
    });
}

void WindowViews::showHistory()
{
    open (&WindowViews::historyWindow, HistoryView::title, [this] (std::function<void()> close) -> juce::Component*
    {
        return new HistoryView (upgrader, worker,
                                [safeThis = juce::Component::SafePointer<WindowViews> (this)]
                                {
                                    // Checked at the moment of the press, as a run may have
                                    // started since the window was opened.
                                    if (safeThis != nullptr && ! safeThis->upgrader.isRunInProgress())
                                        safeThis->updateFlow.goBackToEarlierVersion();
                                },
                                std::move (close));
    });
}
