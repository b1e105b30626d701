#include <juce_gui_basics/juce_gui_basics.h>

#include "MainComponent.h"

#include <X11/Xlib.h>

#include <cstdio>

class FirmwareUpdateApplication : public juce::JUCEApplication
{
public:
    FirmwareUpdateApplication() = default;

    const juce::String getApplicationName() override       { return "Halvorin Firmware Update"; }
    const juce::String getApplicationVersion() override    { return "1.3.0"; }
    bool moreThanOneInstanceAllowed() override             { return false; }

    void initialise (const juce::String&) override
    {
        mainWindow = std::make_unique<MainWindow> (getApplicationName());
    }

    void shutdown() override
    {
        // Also reached when a second instance exits before initialise() ran.
        mainWindow = nullptr;
    }

    void anotherInstanceStarted (const juce::String&) override {}

    void systemRequestedQuit() override
    {
        quit();
    }

    class MainWindow : public juce::DocumentWindow
    {
    public:
        explicit MainWindow (const juce::String& name)
            : DocumentWindow (name,
                              juce::Desktop::getInstance().getDefaultLookAndFeel()
                                  .findColour (juce::ResizableWindow::backgroundColourId),
                              DocumentWindow::allButtons)
        {
            setUsingNativeTitleBar (true);
            setContentOwned (new MainComponent(), true);
            setResizable (true, true);
            centreWithSize (getWidth(), getHeight());
            setVisible (true);
        }

        ~MainWindow() override = default;

        void closeButtonPressed() override
        {
            juce::JUCEApplication::getInstance()->systemRequestedQuit();
        }

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

private:
    std::unique_ptr<MainWindow> mainWindow;
};

static juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new FirmwareUpdateApplication();
}

int main (int argc, char* argv[])
{
    // JUCE would crash creating the window without an X server; say why instead.
    if (auto* display = XOpenDisplay (nullptr))
    {
        XCloseDisplay (display);
    }
    else
    {
        std::fprintf (stderr, "Halvorin Firmware Update: no display (cannot open the X display '%s')\n",
                      std::getenv ("DISPLAY") != nullptr ? std::getenv ("DISPLAY") : "");
        return 1;
    }

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
