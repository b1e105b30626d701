// The program on a simulated device: the real main window and dialogs, a
// firmware server on loopback inside the process, and a second window that
// drives the device. For seeing the program work without a device.

#include "../../FirmwareUpdateSoftware/Source/MainComponent.h"
#include "DeviceControlPanel.h"

#include <DemoSetup.h>
#include <SimulatedFirmwareServer.h>
#include <SimulatedMidiPortLayer.h>

#include <cstdio>

#if JUCE_LINUX
 #include <X11/Xlib.h>
#endif

namespace
{
    // As the program's: files opened with the demo go to its window.
    OpenFileChannel* openFileChannel = nullptr;
    juce::StringArray filesToOpen;

    using Halvorin::Simulation::SimulatedBus;
    using Halvorin::Simulation::SimulatedFirmwareServer;

    class DemoWindow : public juce::DocumentWindow
    {
    public:
        DemoWindow (const juce::String& name, juce::Component* content, bool quitsOnClose)
            : DocumentWindow (name, juce::Colours::darkgrey, DocumentWindow::allButtons), quits (quitsOnClose)
        {
            setUsingNativeTitleBar (true);
            setContentOwned (content, true);
        }

        void closeButtonPressed() override
        {
            if (quits)
                juce::JUCEApplication::getInstance()->systemRequestedQuit();
            else
                setVisible (false);
        }

    private:
        const bool quits;
    };
}

class DemoApplication : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override       { return "Halvorin Firmware Update Demo"; }
    const juce::String getApplicationVersion() override    { return "1.3.0"; }
    bool moreThanOneInstanceAllowed() override             { return false; }
    void anotherInstanceStarted (const juce::String&) override {}

    void initialise (const juce::String&) override
    {
        using Halvorin::Simulation::DemoSetup;
        DemoSetup::publishReleases (server);

        auto& bus = SimulatedBus::get();
        bus.setTransferLatencyMs (DemoSetup::transferLatencyMs);
        auto& device = bus.addDevice (DemoSetup::deviceHardwareId, SimulatedFirmwareServer::blobOf (DemoSetup::deviceVersion),
                                      Halvorin::Simulation::SimulatedDevice::Mode::normal, DemoSetup::devicePortPath);

        mainWindow = std::make_unique<DemoWindow> ("Halvorin Firmware Update Demo",
                                                   new MainComponent (new Halvorin::MIDISysExComm (std::make_unique<Halvorin::Simulation::SimulatedMidiPortLayer>()),
                                                                      server.getRootAddress()),
                                                   true);
        mainWindow->centreWithSize (mainWindow->getWidth(), mainWindow->getHeight());
        mainWindow->setVisible (true);

        controlWindow = std::make_unique<DemoWindow> ("Simulated device", new DeviceControlPanel (device), false);
        // Unplugging the device during a run is what it is there for.
        controlWindow->getProperties().set (Halvorin::ProgressWindow::takesInputDuringRunsProperty, true);
        controlWindow->setTopLeftPosition (mainWindow->getRight() + 20, mainWindow->getY());
        controlWindow->setVisible (true);

        if (auto* content = dynamic_cast<MainComponent*> (mainWindow->getContentComponent()))
            content->openFilesFrom (openFileChannel, filesToOpen);
    }

    void shutdown() override
    {
        if (openFileChannel != nullptr)
            openFileChannel->stopReceiving();

        controlWindow = nullptr;
        mainWindow = nullptr;
        SimulatedBus::get().reset();
    }

    /** As the program's: a run going on is first stopped at its next safe point. */
    void systemRequestedQuit() override
    {
        if (mainWindow != nullptr)
            if (auto* content = dynamic_cast<MainComponent*> (mainWindow->getContentComponent()))
                return content->quitWhenSafe ([] { quit(); });

        quit();
    }

private:
    SimulatedFirmwareServer server;
    std::unique_ptr<DemoWindow> mainWindow, controlWindow;
};

static juce::JUCEApplicationBase* createDemoApplication()
{
    return new DemoApplication();
}

int main (int argc, char* argv[])
{
   #if JUCE_LINUX
    if (auto* display = XOpenDisplay (nullptr))
    {
        XCloseDisplay (display);
    }
    else
    {
        std::fprintf (stderr, "Halvorin Firmware Update Demo: no graphical session was found. This demo needs one.\n");
        return 1;
    }
   #endif

    OpenFileChannel channel ("halvorin-firmware-update-demo.socket");

    if (channel.claimForCommandLine (argc, argv, filesToOpen) == OpenFileChannel::Claim::handedOver)
        return 0;

    if (channel.getProblem().isNotEmpty())
        std::fprintf (stderr, "Halvorin Firmware Update Demo: %s.\n", channel.getProblem().toRawUTF8());

    openFileChannel = &channel;
    juce::JUCEApplicationBase::createInstance = &createDemoApplication;
    // The framework reads Windows' own (wide) command line there.
   #if JUCE_WINDOWS
    const auto status = juce::JUCEApplicationBase::main();
   #else
    const auto status = juce::JUCEApplicationBase::main (argc, (const char**) argv);
   #endif
    openFileChannel = nullptr;
    return status;
}
