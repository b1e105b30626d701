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

        // The shipping link over the same layer finds nothing.
        MIDISysExComm link;
        EXPECT_FALSE (link.isDeviceConnected());
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1200); // one port-list poll
    }

    EXPECT_EQ (capture.finish(), "");
}
