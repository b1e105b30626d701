/*
 * Wraps an owned click component in a resizable window whose close button and Escape both end in
 * one callback, so the owner decides when to delete it.
 */
#include "CustomClickWindow.h"

CustomClickWindow::CustomClickWindow (CustomClickComponent* content, std::function<void()> onClose)
    : DocumentWindow (title, juce::Colours::darkgrey, DocumentWindow::closeButton), closeAction (std::move (onClose))
{
    setUsingNativeTitleBar (true);
    // The window takes the content's size here, which the centring below reads back.
    setContentOwned (content, true);
    content->setFocusContainerType (FocusContainerType::keyboardFocusContainer);
    setWantsKeyboardFocus (true);
    setResizable (true, false);
    // Smaller, its labels and options would no longer fit their texts.
    setResizeLimits (560, 420, 2000, 1200);
    centreWithSize (getWidth(), getHeight());
    setVisible (true);
}

void CustomClickWindow::closeButtonPressed()
{
    if (closeAction)
        closeAction();
}

bool CustomClickWindow::keyPressed (const juce::KeyPress& key)
{
    if (key.isKeyCode (juce::KeyPress::escapeKey))
    {
        closeButtonPressed();
        return true;
    }

    // Only while nothing inside the content has the focus; after that Tab falls through to the
    // usual traversal.
    if (key.isKeyCode (juce::KeyPress::tabKey) && ! getContentComponent()->hasKeyboardFocus (true))
    {
        if (auto traverser = getContentComponent()->createKeyboardFocusTraverser())
            if (auto* first = traverser->getDefaultComponent (getContentComponent()))
                first->grabKeyboardFocus();

        return true;
    }

    return DocumentWindow::keyPressed (key);
}

CustomClickComponent& CustomClickWindow::getClickComponent() const
{
    // The cast holds because the constructor takes no other content type.
    return *static_cast<CustomClickComponent*> (getContentComponent());
}
