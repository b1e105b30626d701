// The program's window under Xvfb on the simulated devices: finding the
// dialog it shows, pressing its buttons, and the window itself.
#pragma once

#include "../support/UpgradeEngineTest.h"

#include "MainComponent.h"

namespace HalvorinTest
{
using Icon = juce::MessageBoxIconType;

struct Dialog
{
    juce::String title, text;
    juce::StringArray buttons;
    Icon icon = Icon::NoIcon;
};

inline juce::AlertWindow* currentDialog()
{
    for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
        if (auto* window = dynamic_cast<juce::AlertWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
            if (window->isCurrentlyModal() && window->getName() != "Firmware update in progress"
                && window->getName() != "Click upload in progress")
                return window;

    return nullptr;
}

inline std::optional<Dialog> waitForDialog (int timeoutMs = 20000)
{
    if (! runMessageLoopUntil ([] { return currentDialog() != nullptr; }, timeoutMs))
        return std::nullopt;

    auto* window = currentDialog();
    Dialog dialog { window->getName(), window->getDescription().fromFirstOccurrenceOf (window->getName() + ". ", false, false),
                    {}, window->getAlertType() };

    for (auto* child : window->getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*> (child))
            dialog.buttons.add (button->getButtonText());

    return dialog;
}

inline void press (const juce::String& buttonText)
{
    if (auto* window = currentDialog())
        window->triggerButtonClick (buttonText);

    runMessageLoopUntil ([] { return currentDialog() == nullptr; }, 5000);
}

/** Presses the button of the window's content that shows this text. */
inline bool pressWindowButton (juce::Component& content, const juce::String& text)
{
    for (auto* child : content.getChildren())
    {
        if (auto* button = dynamic_cast<juce::TextButton*> (child))
        {
            if (button->getButtonText() == text && button->isVisible() && button->isEnabled())
            {
                button->triggerClick(); // posted: handled by the loop
                processPendingMessages();
                return true;
            }
        }
        else if (child->isVisible() && pressWindowButton (*child, text))
        {
            return true;
        }
    }

    return false;
}

/** Where a test saves a window's look in each state, when asked to
    (HALVORIN_SCREENSHOTS names a folder); the docs' pictures come from there. */
inline void saveScreenshot (juce::Component& content, const juce::String& name)
{
    const juce::File folder (juce::SystemStats::getEnvironmentVariable ("HALVORIN_SCREENSHOTS", {}));

    if (folder.getFullPathName().isEmpty() || ! folder.isDirectory())
        return;

    const auto image = content.createComponentSnapshot (content.getLocalBounds(), true, 1.0f);
    auto file = folder.getChildFile (name + ".png");
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat().writeImageToStream (image, out);
}

/** Where a box's drawn text ends, measured on its pixels: the rightmost
    column and the lowest row right of the icon that are nearer the text's
    colour than the background's, and the top of its buttons. */
struct BoxTextExtent
{
    int right = -1, bottom = -1, boxWidth = 0, buttonsTop = 0;
};

inline BoxTextExtent measureBoxText (juce::AlertWindow& box)
{
    BoxTextExtent extent;
    extent.boxWidth = box.getWidth();
    extent.buttonsTop = box.getHeight();

    for (auto* child : box.getChildren())
        if (dynamic_cast<juce::Button*> (child) != nullptr)
            extent.buttonsTop = juce::jmin (extent.buttonsTop, child->getY());

    const auto image = box.createComponentSnapshot (box.getLocalBounds(), true, 1.0f);
    const float text = box.findColour (juce::AlertWindow::textColourId).getPerceivedBrightness();
    const float background = box.findColour (juce::AlertWindow::backgroundColourId).getPerceivedBrightness();

    // Right of the icon, inside the outline, above the buttons.
    for (int y = 4; y < extent.buttonsTop; ++y)
        for (int x = 70; x < image.getWidth() - 3; ++x)
        {
            const float here = image.getPixelAt (x, y).getPerceivedBrightness();

            if (std::abs (here - text) < std::abs (here - background))
            {
                extent.right = juce::jmax (extent.right, x);
                extent.bottom = juce::jmax (extent.bottom, y);
            }
        }

    return extent;
}

/** The text lies within the box, clear of its right edge and of its buttons. */
inline void expectTextWithinBox (juce::AlertWindow& box, const char* name)
{
    const auto extent = measureBoxText (box);
    EXPECT_GT (extent.right, 70) << name << ": no text found";
    EXPECT_LT (extent.right, extent.boxWidth - 10) << name << ": the text runs to the box's right edge";
    EXPECT_LT (extent.bottom, extent.buttonsTop) << name << ": the text runs into the buttons";

    // Its buttons stay inside it, in its middle.
    juce::Rectangle<int> buttons;

    for (auto* child : box.getChildren())
        if (dynamic_cast<juce::Button*> (child) != nullptr)
            buttons = buttons.isEmpty() ? child->getBounds() : buttons.getUnion (child->getBounds());

    EXPECT_TRUE (box.getLocalBounds().contains (buttons)) << name << ": " << buttons.toString();
    EXPECT_NEAR (buttons.getCentreX(), box.getWidth() / 2, 2) << name;
}

class DialogTest : public UpgradeEngineTest
{
protected:
    void SetUp() override
    {
        // There the program's boxes are the system's own task dialogs, which
        // run a message loop of their own on this thread until answered.
        HALVORIN_SKIP_ON_WINDOWS ("Windows shows the boxes as its own task dialogs, which these in-process tests cannot answer");
        UpgradeEngineTest::SetUp();
    }

    void TearDown() override
    {
        // A box left open would be taken for the next test's.
        while (auto* dialog = currentDialog())
        {
            dialog->exitModalState (0);
            runMessageLoopUntil ([dialog] { return currentDialog() != dialog; }, 2000);
        }

        window = nullptr;
        UpgradeEngineTest::TearDown();
    }

    void publish (DeviceID model, std::initializer_list<const char*> versions)
    {
        for (const auto* version : versions)
            firmware.publish (model, version, FirmwareServer::makeImage (model, version));
    }

    /** The program's content, in a window of its own; the boxes' tests
        leave the device line's looks out, which ask the device and the
        server of their own and would be counted with the check's. */
    MainComponent& mainComponent()
    {
        if (window == nullptr)
        {
            window = std::make_unique<juce::DocumentWindow> ("Dialog test", juce::Colours::darkgrey, 0);
            auto ports = std::make_unique<Halvorin::Simulation::SimulatedMidiPortLayer>();
            ports->setServiceProblem (midiServiceProblem);
            auto* content = new MainComponent (new Halvorin::MIDISysExComm (std::move (ports)),
                                               serverRoot.isNotEmpty() ? serverRoot : firmware.getRootAddress());
            content->setFollowsDevices (followsDevices);
            window->setContentOwned (content, true);
            window->setVisible (true);
        }

        processPendingMessages(); // the link's port lists follow the bus
        return *dynamic_cast<MainComponent*> (window->getContentComponent());
    }

    /** A press of "Check for updates...", and the dialog it ends in. */
    std::optional<Dialog> check()
    {
        pressWindowButton (mainComponent(), "Check for updates...");
        return waitForDialog();
    }

    int catalogueRequests()
    {
        int count = 0;
        for (const auto& target : firmware.http.getRequestTargets())
            count += target.rfind ("/?deviceid=", 0) == 0 ? 1 : 0;
        return count;
    }

    std::unique_ptr<juce::DocumentWindow> window;
    bool followsDevices = false;
    juce::String serverRoot;   // empty: `firmware`
    juce::String midiServiceProblem;   // empty: the MIDI service can be used
};



inline void expectDialog (const std::optional<Dialog>& shown, const Dialog& expected, const char* name)
{
    ASSERT_TRUE (shown.has_value()) << name;
    EXPECT_EQ (shown->title, expected.title) << name;
    EXPECT_EQ (shown->text, expected.text) << name;
    EXPECT_EQ (shown->buttons, expected.buttons) << name;
    EXPECT_EQ (shown->icon, expected.icon) << name;
}

/** XTEST keys, as a person's keyboard gives them (xdotool's key commands);
    the window goes on taking events meanwhile. */
inline void xdotool (const juce::StringArray& arguments)
{
    juce::StringArray command { "xdotool" };
    command.addArray (arguments);
    juce::ChildProcess process;
    ASSERT_TRUE (process.start (command));
    runMessageLoopUntil ([&] { return ! process.isRunning(); }, 5000);
}

/** The X window of a component, as xdotool names it. */
inline juce::String windowId (juce::Component& component)
{
    return juce::String ((juce::int64) (juce::pointer_sized_int) component.getWindowHandle());
}

} // namespace HalvorinTest
