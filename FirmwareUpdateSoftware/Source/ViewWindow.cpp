/*
 * Shows one view in a top-level window of its own, sized to the content it owns, and turns both
 * ways of closing into one callback, leaving the deletion to the owner.
 */
#include "ViewWindow.h"

ViewWindow::ViewWindow (const juce::String& title, juce::Component* content, std::function<void()> onClose)
    : DocumentWindow (title, juce::Colours::darkgrey, DocumentWindow::closeButton), closeAction (std::move (onClose))
{
    setUsingNativeTitleBar (true);
    // With true the window takes the content's size, so the content needs one before it gets here.
    setContentOwned (content, true);
    setResizable (true, false);
    setResizeLimits (360, 240, 2000, 1400);
    centreWithSize (getWidth(), getHeight());
    setVisible (true);
    toFront (true);
}

void ViewWindow::closeButtonPressed()
{
    if (closeAction)
        closeAction();
}

bool ViewWindow::keyPressed (const juce::KeyPress& key)
{
    if (key == juce::KeyPress::escapeKey)
    {
        closeButtonPressed();
        return true;
    }

    return DocumentWindow::keyPressed (key);
}
