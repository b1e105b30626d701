/*
 * Wraps the click component in a resizable window that never deletes itself: the close button only
 * calls the owner's action.
 */
#include "CustomClickWindow.h"

CustomClickWindow::CustomClickWindow (CustomClickComponent* content, std::function<void()> onClose)
    : DocumentWindow (title, juce::Colours::darkgrey, DocumentWindow::closeButton), closeAction (std::move (onClose))
{
    setUsingNativeTitleBar (true);
    // The window now owns the content and takes its size from it.
    setContentOwned (content, true);
    setResizable (true, false);
    setResizeLimits (420, 360, 2000, 1200);
    centreWithSize (getWidth(), getHeight());
    setVisible (true);
}

void CustomClickWindow::closeButtonPressed()
{
    if (closeAction)
        closeAction();
}

CustomClickComponent& CustomClickWindow::getClickComponent() const
{
    // The cast relies on the constructor, which sets the only content.
    return *static_cast<CustomClickComponent*> (getContentComponent());
}
