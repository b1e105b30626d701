// The program on a simulated device: the real main window and dialogs, a
// firmware server on loopback inside the process, and a second window that
// drives the device. For seeing the program work without a device.

#include "../../FirmwareUpdateSoftware/Source/ApplicationShell.h"
#include "DeviceControlPanel.h"

#include <DemoSetup.h>
#include <SimulatedFirmwareServer.h>
#include <SimulatedMidiPortLayer.h>

namespace
{
    using Halvorin::Simulation::SimulatedBus;
    using Halvorin::Simulation::SimulatedFirmwareServer;

    // Both windows use this class. The flag passed in decides what closing does: the main window
    // ends the program, while the control window is only hidden and its content lives on until
    // shutdown().
    class DemoWindow : public juce::DocumentWindow
    {
    public:
        DemoWindow (const juce::String& name, juce::Component* content, bool quitsOnClose)
            : DocumentWindow (name, juce::Colours::darkgrey, DocumentWindow::allButtons), quits (quitsOnClose)
        {
            setUsingNativeTitleBar (true);
            // The window owns the content from here and takes its size from it, so a component
            // passed in must set its own size in its constructor.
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

// The program's shell, with a name and a socket of its own: the demo runs
// beside the program.
class DemoApplication : public ApplicationShell
{
public:
    const juce::String getApplicationName() override       { return "Halvorin Firmware Update Demo"; }
    const juce::String getApplicationVersion() override    { return JUCE_APPLICATION_VERSION_STRING; }

private:
    MainComponent& createWindows() override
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

        return *static_cast<MainComponent*> (mainWindow->getContentComponent());
    }

    void deleteWindows() override
    {
        controlWindow = nullptr;
        mainWindow = nullptr;
        SimulatedBus::get().reset();
    }

    // Declared before the windows, so it is destroyed after them even if shutdown() did not clear
    // them.
    SimulatedFirmwareServer server;
    std::unique_ptr<DemoWindow> mainWindow, controlWindow;
};

static juce::JUCEApplicationBase* createDemoApplication()
{
    return new DemoApplication();
}

int main (int argc, char* argv[])
{
    return ApplicationShell::main (argc, argv, "Halvorin Firmware Update Demo", "halvorin-firmware-update-demo.socket",
                                   &createDemoApplication);
}
