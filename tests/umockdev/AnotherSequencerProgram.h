#pragma once

#include <vector>

typedef struct _snd_seq snd_seq_t;

namespace HalvorinTest
{

/** Another MIDI program on the same sequencer (an editor, a music program):
    a client of its own, opened through alsa-lib as any program opens one,
    with one port that may read from a device's port and write to it. It
    never reads what it receives (its own queue is its problem). */
class AnotherSequencerProgram
{
public:
    AnotherSequencerProgram();
    ~AnotherSequencerProgram();

    int client() const;
    int port() const { return ownPort; }

    /** Subscribes to the device's port both ways, each direction exclusively
        if asked: the sequencer's error (0 or a negative errno) of the first
        that fails. */
    int subscribeBothWays (int deviceClient, int devicePort, bool readAlone = false, bool writeAlone = false);

    /** Connects this program's port to another client's port, as a program
        that sends to every port it sees. */
    int connectTo (int otherClient, int otherPort);

    /** Sends a SysEx (F0 ... F7, whole) to the port's subscribers at once. */
    int sendSysEx (const std::vector<unsigned char>& message);

    /** The types of the events that have reached it since the last call. */
    std::vector<int> takeEventTypes();

    /** The address of the first port named so, or {-1, -1}. */
    std::pair<int, int> findPort (const char* name);

private:
    snd_seq_t* sequencer = nullptr;
    int ownPort = -1;
};

} // namespace HalvorinTest
