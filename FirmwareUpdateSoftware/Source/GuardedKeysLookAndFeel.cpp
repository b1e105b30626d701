/*
 * Message boxes are built, measured, drawn and guarded against stale key presses here.
 * createAlertWindow lets the framework build the box, drops the guards of boxes that are gone,
 * attaches a FreshKeyGuard, then has fitTextInto lay out the text and resize the box. The guard's
 * keyStateChanged records which presses are new, and keyPressed spends that record to choose a
 * button. fitTextInto leaves its layout in fittedTexts, where drawAlertBox finds it until
 * componentBeingDeleted removes it. A position given to setReturnButtonOfNextBox must be set
 * before the box is created and counts for that one box.
 */
#include "GuardedKeysLookAndFeel.h"

/** Takes every key of a box before its buttons do, and passes on only a
    press of Return or Escape that went down while the box was showing. */
class GuardedKeysLookAndFeel::FreshKeyGuard : public juce::KeyListener
{
public:
    FreshKeyGuard (juce::AlertWindow& box, juce::StringArray buttonTexts, int returnButton)
        : window (&box), buttons (std::move (buttonTexts)), returnPosition (returnButton)
    {
        // A key held now starts as down but not fresh, so it counts only after a release and a new
        // press. A Return still held from the box before thus chooses nothing here, however long
        // it repeats.
        for (auto& key : keys)
            key.down = juce::KeyPress::isKeyCurrentlyDown (key.code);

        for (auto* child : box.getChildren())
            if (auto* button = dynamic_cast<juce::Button*> (child))
            {
                // The framework's shortcuts fire on what it believes is down,
                // a release it never saw included.
                button->clearShortcuts();
                // Key events go to the focused component's listeners first and then climb to its
                // parents, so the guard sits on the buttons as well as on the box.
                button->addKeyListener (this);
            }

        box.addKeyListener (this);

        // The framework's focus starts on the first button; a box whose first
        // button Return never takes (a downgrade) starts on none, so that
        // Return takes nothing until Tab chose a button.
        if (returnPosition < 0)
            juce::MessageManager::callAsync ([safeBox = juce::Component::SafePointer<juce::AlertWindow> (&box)]
            {
                if (safeBox != nullptr)
                {
                    // The box must want the focus itself, or the grab would pass it on to a child
                    // button.
                    safeBox->setWantsKeyboardFocus (true);
                    safeBox->grabKeyboardFocus();
                }
            });
    }

    ~FreshKeyGuard() override
    {
        // A living box outlasts the look here: the guard is taken off it and its look reset, or
        // the box would keep pointers to both.
        if (window == nullptr)
            return;

        for (auto* child : window->getChildren())
            child->removeKeyListener (this);

        window->removeKeyListener (this);
        window->setLookAndFeel (nullptr);
    }

    bool isForAGoneBox() const    { return window == nullptr; }

    juce::AlertWindow* getBox() const   { return window.getComponent(); }

    bool keyStateChanged (bool, juce::Component*) override
    {
        for (auto& key : keys)
        {
            const bool down = juce::KeyPress::isKeyCurrentlyDown (key.code);
            // Fresh begins when a key goes from up to down, and ends with its release or its use
            // in keyPressed. Return held from before: down true, fresh false; released: both
            // false; pressed again: both true; another key's event meanwhile leaves both true.
            key.fresh = down && (key.fresh || ! key.down);
            key.down = down;
        }

        return true;
    }

    // Needs keyStateChanged to have marked the press as fresh first. The box and its buttons share
    // this one handler, so the choice is the same wherever the focus is.
    bool keyPressed (const juce::KeyPress& press, juce::Component*) override
    {
        if (press.isKeyCode (juce::KeyPress::tabKey))
        {
            moveFocus (! press.getModifiers().isShiftDown());
            return true;
        }

        for (auto& key : keys)
        {
            if (! press.isKeyCode (key.code))
                continue;

            // Read and cleared together, so one press chooses at most one button: its repeats find
            // fresh false until the key was released.
            const bool fresh = key.fresh;
            key.fresh = false;
            const int focused = getFocusedPosition();
            // Return takes the button the focus was moved to, but never the
            // one a box keeps from it (a downgrade); Space takes the focused one.
            const int returnTakes = focused < 0 ? returnPosition : (focused == 0 && returnPosition != 0 ? -1 : focused);
            // With two buttons and returnPosition -1, Return gives -1 while the focus is nowhere
            // or on the first button, and 1 on the second. Escape gives 1 in each case, Space the
            // focused position.
            const int position = key.code == juce::KeyPress::returnKey ? returnTakes
                               : key.code == juce::KeyPress::escapeKey ? buttons.size() - 1
                                                                       : focused;

            if (fresh && window != nullptr && juce::isPositiveAndBelow (position, buttons.size()))
                window->triggerButtonClick (buttons[position]);

            // A press that chose nothing is swallowed too; passed on, a stale Return or Escape
            // could still reach the framework's own handling in the box.
            return true;
        }

        return false;
    }

private:
    // Ordered by the texts and not by the box's child order, so that a position here means the
    // same as in `buttons`. This holds as long as each text belongs to exactly one button.
    juce::Array<juce::Button*> getButtons() const
    {
        juce::Array<juce::Button*> found;

        if (window != nullptr)
            for (const auto& text : buttons)
                for (auto* child : window->getChildren())
                    if (auto* button = dynamic_cast<juce::Button*> (child); button != nullptr && button->getButtonText() == text)
                        found.add (button);

        return found;
    }

    /** The position of the button with the keyboard focus, -1: none. */
    int getFocusedPosition() const
    {
        const auto all = getButtons();

        for (int i = 0; i < all.size(); ++i)
            if (all[i]->hasKeyboardFocus (false))
                return i;

        return -1;
    }

    void moveFocus (bool forwards)
    {
        const auto all = getButtons();

        if (all.isEmpty())
            return;

        const int focused = getFocusedPosition();
        // Wraps at both ends; going back adds size - 1 so that the sum is never negative. With
        // three buttons, 2 forwards gives (2 + 1) % 3 = 0, and 0 backwards gives (0 + 2) % 3 = 2.
        // Without a focus, Tab starts at the first button and Shift+Tab at the last.
        const int next = focused < 0 ? (forwards ? 0 : all.size() - 1) : (focused + (forwards ? 1 : all.size() - 1)) % all.size();
        all[next]->grabKeyboardFocus();
    }

    // One watched key; fresh is true only while down is true.
    struct Key
    {
        int code;
        bool down = false, fresh = false;
    };

    // Becomes null when the box is deleted, which may be long before the guard goes: guards of
    // gone boxes are cleared when the next box is created.
    juce::Component::SafePointer<juce::AlertWindow> window;
    const juce::StringArray buttons;
    const int returnPosition;
    Key keys[3] { { juce::KeyPress::returnKey }, { juce::KeyPress::escapeKey }, { juce::KeyPress::spaceKey } };
};

GuardedKeysLookAndFeel::GuardedKeysLookAndFeel() = default;
GuardedKeysLookAndFeel::~GuardedKeysLookAndFeel()
{
    // Boxes still open must not call a listener that is gone. Their guards detach themselves
    // afterwards, when the list is destroyed.
    for (const auto& guard : guards)
        if (auto* box = guard->getBox())
            box->removeComponentListener (this);
}

juce::AlertWindow* GuardedKeysLookAndFeel::createAlertWindow (const juce::String& title, const juce::String& message,
                                                              const juce::String& button1, const juce::String& button2,
                                                              const juce::String& button3, juce::MessageBoxIconType iconType,
                                                              int numButtons, juce::Component* associatedComponent)
{
    auto* box = LookAndFeel_V4::createAlertWindow (title, message, button1, button2, button3, iconType, numButtons,
                                                   associatedComponent);
    // Taken and set back to 0 in one step, so that a box created without a setting lets Return
    // take its first button.
    const int returnButton = std::exchange (nextReturnButton, 0);

    guards.erase (std::remove_if (guards.begin(), guards.end(), [] (const auto& guard) { return guard->isForAGoneBox(); }),
                  guards.end());

    if (box != nullptr)
    {
        juce::StringArray texts { button1, button2, button3 };
        // Keeps the texts of the buttons in use, at least one: with numButtons 2, the range from
        // index 2 is removed and Escape's "last" is button2.
        texts.removeRange (juce::jmax (numButtons, 1), 3);
        guards.push_back (std::make_unique<FreshKeyGuard> (*box, texts, returnButton));
        // Comes before the fitting, which asks the box for its text colour and so for its look's.
        box->setLookAndFeel (this);
        fitTextInto (*box, message);
        box->addComponentListener (this);
        repaintOtherBoxes (box);
    }

    return box;
}

// The boxes are collected at once and only the repaint waits: the posted call holds safe pointers
// and not the look, which may be gone by then. `except` is only compared, so a box being deleted
// can be passed.
void GuardedKeysLookAndFeel::repaintOtherBoxes (juce::Component* except)
{
    // Later: the box in front changes only once the framework has taken it in.
    juce::MessageManager::callAsync ([boxes = [this, except]
                                      {
                                          juce::Array<juce::Component::SafePointer<juce::Component>> found;

                                          for (const auto& guard : guards)
                                              if (auto* other = guard->getBox(); other != nullptr && other != except)
                                                  found.add (other);

                                          return found;
                                      }()]
    {
        for (const auto& box : boxes)
            if (box != nullptr)
                box->repaint();
    });
}

namespace
{
    // The box leaves this much room left of its text for an icon.
    constexpr int iconSpace = 80;
    constexpr int textTop = 30;
    // Free room right of the text, and between the text and the buttons.
    constexpr int textMargin = 20;
    constexpr int gapAboveButtons = 8;
}

void GuardedKeysLookAndFeel::fitTextInto (juce::AlertWindow& box, const juce::String& message)
{
    const bool withIcon = box.getAlertType() != juce::MessageBoxIconType::NoIcon;
    const auto messageFont = getAlertWindowMessageFont();

    juce::AttributedString text;
    text.append (box.getName(), getAlertWindowTitleFont());

    if (message.isNotEmpty())
        text.append ("\n\n" + message, messageFont);

    text.setColour (box.findColour (juce::AlertWindow::textColourId));
    text.setJustification (withIcon ? juce::Justification::topLeft : juce::Justification::centredTop);

    // The framework's own wrap width, kept where the box can give it, so that
    // a box whose text fits looks as the framework draws it.
    const auto widest = (float) juce::jmax (messageFont.getStringWidth (message), messageFont.getStringWidth (box.getName()));
    // For a font height of 16 and a widest text of 400: 300 + 2 * sqrt(6400) = 460, or 420 if the
    // parent is 600 wide.
    const int wrapWidth = juce::jmin (300 + 2 * (int) std::sqrt (messageFont.getHeight() * widest),
                                      (int) ((float) box.getParentWidth() * 0.7f));
    // A box 420 wide leaves 420 - 80 - 20 = 320 for the text with an icon, and 420 - 20 - 20 = 380
    // without.
    const int room = box.getWidth() - (withIcon ? iconSpace : textMargin) - textMargin;

    auto& layout = fittedTexts[&box];
    layout.createLayoutWithBalancedLineLengths (text, (float) wrapWidth);

    if (layout.getWidth() > (float) room)
        layout.createLayoutWithBalancedLineLengths (text, (float) room);

    // A word longer than the room (a deep path) cannot be wrapped: the box
    // widens for it, up to the screen's width.
    const int widthNeeded = juce::jmin ((int) std::ceil (layout.getWidth()) + (box.getWidth() - room), box.getParentWidth() - 2 * textMargin);
    // In that box with an icon, a word 500 wide needs 500 + 100 = 600, so it widens by 180. Text
    // that fits gives 0 here, never a narrower box.
    const int widening = juce::jmax (0, widthNeeded - box.getWidth());

    // The framework puts the buttons at 95 % of the box's height.
    int buttonsTop = box.getHeight();

    for (auto* child : box.getChildren())
        if (dynamic_cast<juce::Button*> (child) != nullptr)
            buttonsTop = juce::jmin (buttonsTop, child->getY());

    // Text 150 high above buttons starting at 160: 30 + 150 + 8 - 160 = 28 missing.
    const int missing = juce::jmax (0, textTop + (int) std::ceil (layout.getHeight()) + gapAboveButtons - buttonsTop);

    if (missing == 0 && widening == 0)
        return;

    // Divided by 0.95 because the buttons' lower edge moves by only 95 % of the growth: 28 missing
    // makes the box 30 taller, which moves them by about 28.
    box.setBounds (box.getBounds().withSizeKeepingCentre (box.getWidth() + widening,
                                                          box.getHeight() + (int) std::ceil ((float) missing / 0.95f)));

    // Half the widening keeps the row of buttons centred; the new height sets their lower edge.
    for (auto* child : box.getChildren())
        if (dynamic_cast<juce::Button*> (child) != nullptr)
            child->setTopLeftPosition (child->getX() + widening / 2, box.proportionOfHeight (0.95f) - child->getHeight());
}

void GuardedKeysLookAndFeel::componentBeingDeleted (juce::Component& box)
{
    // Entries are keyed by address, so one left behind could be found for another box created at
    // the same place.
    fittedTexts.erase (&box);
    repaintOtherBoxes (&box);
}

void GuardedKeysLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                                                   bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    LookAndFeel_V4::drawButtonBackground (g, button, backgroundColour, shouldDrawButtonAsHighlighted, shouldDrawButtonAsDown);

    if (button.hasKeyboardFocus (false))
    {
        g.setColour (juce::Colours::lightskyblue);
        g.drawRoundedRectangle (button.getLocalBounds().toFloat().reduced (1.5f), 4.0f, 3.0f);
    }
}

void GuardedKeysLookAndFeel::drawAlertBox (juce::Graphics& g, juce::AlertWindow& alert, const juce::Rectangle<int>&,
                                           juce::TextLayout& frameworksLayout)
{
    constexpr float cornerSize = 4.0f;

    g.setColour (alert.findColour (juce::AlertWindow::outlineColourId));
    g.drawRoundedRectangle (alert.getLocalBounds().toFloat(), cornerSize, 2.0f);

    const auto bounds = alert.getLocalBounds().reduced (1);
    g.reduceClipRegion (bounds);
    g.setColour (alert.findColour (juce::AlertWindow::backgroundColourId));
    g.fillRoundedRectangle (bounds.toFloat(), cornerSize);

    const auto type = alert.getAlertType();
    int iconSpaceUsed = 0;
    // Boxes stacked on one another show one icon: the front one's.
    const bool inFront = juce::Component::getCurrentlyModalComponent() == &alert || ! alert.isCurrentlyModal (false);

    if (type != juce::MessageBoxIconType::NoIcon && inFront)
    {
        // Ends at 18 + 44 = 62, within the 80 that iconSpace keeps free of text.
        const juce::Rectangle<float> iconArea (18.0f, 26.0f, 44.0f, 44.0f);
        juce::Path icon;
        const bool warning = type == juce::MessageBoxIconType::WarningIcon;

        if (warning)
            icon.addTriangle (iconArea.getCentreX(), iconArea.getY(), iconArea.getRight(), iconArea.getBottom(),
                              iconArea.getX(), iconArea.getBottom());
        else
            icon.addEllipse (iconArea);

        g.setColour (warning ? juce::Colour (0xccff5a1f) : juce::Colour (0xff00b0b9).withAlpha (0.8f));
        g.fillPath (warning ? icon.createPathWithRoundedCorners (4.0f) : icon);

        const auto character = warning ? "!" : type == juce::MessageBoxIconType::InfoIcon ? "i" : "?";
        g.setColour (alert.findColour (juce::AlertWindow::backgroundColourId));
        g.setFont (juce::Font (iconArea.getHeight() * 0.6f, juce::Font::bold));
        // The triangle is widest at its base, so its sign sits 5 lower than the middle.
        g.drawText (character, iconArea.translated (0.0f, warning ? 5.0f : 0.0f), juce::Justification::centred, false);
    }

    // Kept for a box behind as well, whose icon is not drawn: its text stays in place when it
    // comes to the front.
    if (type != juce::MessageBoxIconType::NoIcon)
        iconSpaceUsed = iconSpace;

    const auto fitted = fittedTexts.find (&alert);
    // A box that fitTextInto never measured is drawn with the framework's own layout.
    const auto& textLayout = fitted != fittedTexts.end() ? fitted->second : frameworksLayout;
    g.setColour (alert.findColour (juce::AlertWindow::textColourId));
    textLayout.draw (g, juce::Rectangle<int> (bounds.getX() + iconSpaceUsed, textTop, bounds.getWidth(),
                                              bounds.getHeight() - getAlertWindowButtonHeight() - 20).toFloat());
}
