#include "../support/TestSupport.h"

#include <unistd.h>
#include <fcntl.h>

using Halvorin::JuceMidiPortLayer;
using Halvorin::MIDISysExComm;

namespace
{
    /** Collects what is written to stderr (file descriptor 2) meanwhile. */
    class StderrCapture
    {
    public:
        StderrCapture()
        {
            std::fflush (stderr);
            saved = dup (2);
            const int fd = open (file.getFile().getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2 (fd, 2);
            close (fd);
        }

        juce::String finish()
        {
            std::fflush (stderr);
            dup2 (saved, 2);
            close (saved);
            return file.getFile().loadFileAsString();
        }

    private:
        juce::TemporaryFile file;
        int saved = -1;
    };
}

// There is no MIDI service on the test machines: the system's ports are
// none, and the program must stay quiet about it.
TEST (JuceMidiPortLayer, NoSystemPortsAndNoNoiseOnStderr)
{
    StderrCapture capture;
    {
        JuceMidiPortLayer ports;
        EXPECT_TRUE (ports.getAvailableInputs().isEmpty());
        EXPECT_TRUE (ports.getAvailableOutputs().isEmpty());
        EXPECT_EQ (ports.openOutput ("no such port"), nullptr);

        // What the doctor reports of a machine without the sequencer, quietly.
       #if JUCE_WINDOWS
        EXPECT_EQ (ports.getServiceProblem(), "");
       #else
        if (! juce::File ("/dev/snd/seq").exists())
        {
            EXPECT_EQ (ports.getServiceProblem(), "The ALSA sequencer cannot be opened (No such file or directory): "
                                                  "load its kernel module with 'sudo modprobe snd-seq'");
        }
       #endif

       #if JUCE_WINDOWS
        // Where a port's device interface is unknown or no interface at all, its socket is unknown.
        for (const auto* identifier : { "", "Zinda II", "\\\\?\\usb#vid_28e9&pid_a1e5&mi_00#7&1&0&0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\global",
                                        "\\\\?\\usb#vid_28e9&pid_a1e5&mi_00#7&1&0&0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\global-2" })
            EXPECT_FALSE (ports.getUsbPortPath (identifier).isValid()) << identifier;
       #endif

        // The shipping link over the same layer finds nothing.
        MIDISysExComm link;
        EXPECT_FALSE (link.isDeviceConnected());
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1200); // one port-list poll
    }

    EXPECT_EQ (capture.finish(), "");
}

namespace
{
    /** The shipping layer with port lists a test sets. */
    class FedPortLists : public JuceMidiPortLayer
    {
    public:
        juce::Array<juce::MidiDeviceInfo> getAvailableInputs() override    { const std::lock_guard<std::mutex> g (lock); return inputs; }
        juce::Array<juce::MidiDeviceInfo> getAvailableOutputs() override   { const std::lock_guard<std::mutex> g (lock); return outputs; }

        void set (juce::Array<juce::MidiDeviceInfo> newInputs, juce::Array<juce::MidiDeviceInfo> newOutputs)
        {
            const std::lock_guard<std::mutex> g (lock);
            inputs = std::move (newInputs);
            outputs = std::move (newOutputs);
        }

    private:
        std::mutex lock;
        juce::Array<juce::MidiDeviceInfo> inputs, outputs;
    };
}

TEST (JuceMidiPortLayer, TheWatcherCallsBackOnlyWhenAListChanges)
{
    FedPortLists ports;
    int calls = 0;
    auto connection = ports.addDeviceListChangeCallback ([&calls] { ++calls; });
    const auto poll = [] { juce::MessageManager::getInstance()->runDispatchLoopUntil (JuceMidiPortLayer::portListPollIntervalMs + 300); };

    poll();
    EXPECT_EQ (calls, 0);

    const auto port = [] (const char* name, const char* identifier)
    {
        return juce::Array<juce::MidiDeviceInfo> { juce::MidiDeviceInfo (name, identifier) };
    };

    ports.set ({}, port ("Zinda II Commands 1", "20-0"));
    poll();
    EXPECT_EQ (calls, 1);
    poll();
    EXPECT_EQ (calls, 1);

    ports.set (port ("Zinda II 1", "20-1"), port ("Zinda II Commands 1", "20-0"));
    poll();
    EXPECT_EQ (calls, 2);

    // Same names, other identifiers (the device came back elsewhere).
    ports.set (port ("Zinda II 1", "24-1"), port ("Zinda II Commands 1", "24-0"));
    poll();
    EXPECT_EQ (calls, 3);

    connection.reset();
    ports.set ({}, {});
    poll();
    EXPECT_EQ (calls, 3);
}
