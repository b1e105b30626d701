/*
 * Starts the updater through ApplicationShell::main(), which gets the command line, the program's
 * name, a socket name and a factory for the application object. createWindows() builds the main
 * window and returns a reference to the content inside it. The window owns that content, so the
 * reference ends with deleteWindows().
 */
#include "ApplicationShell.h"

class FirmwareUpdateApplication : public ApplicationShell
{
public:
    FirmwareUpdateApplication() = default;

    const juce::String getApplicationName() override       { return "Halvorin Firmware Update"; }
    const juce::String getApplicationVersion() override    { return JUCE_APPLICATION_VERSION_STRING; }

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
            // The content is deleted with the window and gives it its size (330 x 170 at first),
            // which centreWithSize() below reads back.
            setContentOwned (new MainComponent(), true);
            setResizable (true, true);
            centreWithSize (getWidth(), getHeight());
            setVisible (true);
        }

        ~MainWindow() override = default;

        void closeButtonPressed() override
        {
            // Deletes nothing here: the window goes in deleteWindows().
            juce::JUCEApplication::getInstance()->systemRequestedQuit();
        }

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

private:
    MainComponent& createWindows() override
    {
        mainWindow = std::make_unique<MainWindow> (getApplicationName());
        // The unchecked cast holds because the window's constructor sets a MainComponent as its
        // content.
        return *static_cast<MainComponent*> (mainWindow->getContentComponent());
    }

    void deleteWindows() override
    {
        mainWindow = nullptr;
    }

    std::unique_ptr<MainWindow> mainWindow;
};

static juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new FirmwareUpdateApplication();
}

int main (int argc, char* argv[])
{
    return ApplicationShell::main (argc, argv, "Halvorin Firmware Update", "halvorin-firmware-update.socket",
                                   &juce_CreateApplication);
}
