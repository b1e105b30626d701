#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <map>

/** The window's look, whose message boxes take a key only when it was
    pressed while the box was showing: a Return held (or repeating, or whose
    release was lost) from the box before never answers the next. Which
    button a fresh Return takes is set for each box; Escape takes the last.
    A box's icon is drawn whole beside its text, not as the framework's large
    one cut off at the corner, and of boxes stacked on one another only the
    front one shows its icon. The button with the keyboard focus shows a
    ring, in the boxes too; there Tab moves it and Space presses it. A box's
    text is wrapped within the box: the framework wraps it for a width that a
    box held to 70 % of the screen may lack once the icon's room is added. */
class GuardedKeysLookAndFeel : public juce::LookAndFeel_V4,
                               private juce::ComponentListener
{
public:
    GuardedKeysLookAndFeel();
    ~GuardedKeysLookAndFeel() override;

    /** For the next box created: the position of the button Return takes, -1 for none. */
    void setReturnButtonOfNextBox (int position)       { nextReturnButton = position; }

    juce::AlertWindow* createAlertWindow (const juce::String& title, const juce::String& message,
                                          const juce::String& button1, const juce::String& button2,
                                          const juce::String& button3, juce::MessageBoxIconType iconType,
                                          int numButtons, juce::Component* associatedComponent) override;

    /** The framework's button, with a ring while it has the keyboard focus. */
    void drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                               bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

    void drawAlertBox (juce::Graphics& g, juce::AlertWindow& alert, const juce::Rectangle<int>& textArea,
                       juce::TextLayout& textLayout) override;

private:
    class FreshKeyGuard;
    /** The boxes behind a box that came or went show their icon as they now stand. */
    void repaintOtherBoxes (juce::Component* except);
    void componentBeingDeleted (juce::Component& box) override;
    /** Lays out the box's text for the room the box leaves it, and makes the
        box tall enough for it. */
    void fitTextInto (juce::AlertWindow& box, const juce::String& message);

    /** The text each box draws, by box. */
    std::map<const juce::Component*, juce::TextLayout> fittedTexts;

    std::vector<std::unique_ptr<FreshKeyGuard>> guards;
    int nextReturnButton = 0;
};
