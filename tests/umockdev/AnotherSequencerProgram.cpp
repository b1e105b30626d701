/*
 * Opens a separate ALSA sequencer client with one port, through which tests subscribe to a device,
 * send SysEx and collect the types of incoming events. The constructor sets up the handle and port
 * number that the other methods share, and the destructor closes the handle. If opening fails the
 * object still exists: its calls then return -ENODEV, -1, an empty list or {-1, -1} instead of
 * reaching alsa-lib.
 */
#include "AnotherSequencerProgram.h"

#include <alsa/asoundlib.h>

#include <cstring>
#include <tuple>
#include <utility>

namespace HalvorinTest
{

AnotherSequencerProgram::AnotherSequencerProgram()
{
    // Non-blocking mode is what lets takeEventTypes() stop once the queue is empty instead of
    // waiting for another event.
    if (snd_seq_open (&sequencer, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0)
    {
        sequencer = nullptr;
        return;
    }

    snd_seq_set_client_name (sequencer, "Another Program");
    ownPort = snd_seq_create_simple_port (sequencer, "Another Program",
                                          SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ | SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                          SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
}

AnotherSequencerProgram::~AnotherSequencerProgram()
{
    if (sequencer != nullptr)
        snd_seq_close (sequencer);
}

int AnotherSequencerProgram::client() const
{
    return sequencer != nullptr ? snd_seq_client_id (sequencer) : -1;
}

int AnotherSequencerProgram::subscribeBothWays (int deviceClient, int devicePort, bool readAlone, bool writeAlone)
{
    if (sequencer == nullptr || ownPort < 0)
        return -ENODEV;

    const snd_seq_addr_t device { (unsigned char) deviceClient, (unsigned char) devicePort };
    const snd_seq_addr_t own { (unsigned char) client(), (unsigned char) ownPort };

    // The first pass carries device to program, the second program to device, each with its own
    // exclusive flag. If the second fails, the first subscription stays in place.
    for (const auto& [from, to, alone] : { std::tuple { device, own, readAlone }, std::tuple { own, device, writeAlone } })
    {
        snd_seq_port_subscribe_t* subscription = nullptr;
        snd_seq_port_subscribe_alloca (&subscription);
        snd_seq_port_subscribe_set_sender (subscription, &from);
        snd_seq_port_subscribe_set_dest (subscription, &to);
        snd_seq_port_subscribe_set_exclusive (subscription, alone ? 1 : 0);

        if (const auto result = snd_seq_subscribe_port (sequencer, subscription); result < 0)
            return result;
    }

    return 0;
}

int AnotherSequencerProgram::connectTo (int otherClient, int otherPort)
{
    return sequencer != nullptr ? snd_seq_connect_to (sequencer, ownPort, otherClient, otherPort) : -ENODEV;
}

int AnotherSequencerProgram::sendSysEx (const std::vector<unsigned char>& message)
{
    if (sequencer == nullptr)
        return -ENODEV;

    snd_seq_event_t event;
    snd_seq_ev_clear (&event);
    snd_seq_ev_set_source (&event, (unsigned char) ownPort);
    snd_seq_ev_set_subs (&event);
    // Direct delivery bypasses the sequencer's queues, so no timestamp or running queue is needed.
    snd_seq_ev_set_direct (&event);
    // The event only points at the vector's bytes, so the message must outlive the output call
    // below. The cast merely satisfies the macro's non-const pointer.
    snd_seq_ev_set_sysex (&event, (unsigned int) message.size(), const_cast<unsigned char*> (message.data()));
    return snd_seq_event_output_direct (sequencer, &event);
}

std::vector<int> AnotherSequencerProgram::takeEventTypes()
{
    std::vector<int> types;
    snd_seq_event_t* event = nullptr;

    // Each read removes an event, so a second call reports only later arrivals. A negative result,
    // such as -EAGAIN on an empty queue, ends the loop.
    while (sequencer != nullptr && snd_seq_event_input (sequencer, &event) >= 0)
        if (event != nullptr)
            types.push_back (event->type);

    return types;
}

std::pair<int, int> AnotherSequencerProgram::findPort (const char* name)
{
    if (sequencer == nullptr)
        return { -1, -1 };

    snd_seq_client_info_t* clientInfo = nullptr;
    snd_seq_port_info_t* portInfo = nullptr;
    snd_seq_client_info_alloca (&clientInfo);
    snd_seq_port_info_alloca (&portInfo);
    // The query looks for the next higher number, so starting at -1 includes client 0.
    snd_seq_client_info_set_client (clientInfo, -1);

    while (snd_seq_query_next_client (sequencer, clientInfo) >= 0)
    {
        snd_seq_port_info_set_client (portInfo, snd_seq_client_info_get_client (clientInfo));
        // Restarting at -1 for each client keeps its port 0 in the search.
        snd_seq_port_info_set_port (portInfo, -1);

        while (snd_seq_query_next_port (sequencer, portInfo) >= 0)
            if (std::strcmp (snd_seq_port_info_get_name (portInfo), name) == 0)
                return { snd_seq_port_info_get_client (portInfo), snd_seq_port_info_get_port (portInfo) };
    }

    return { -1, -1 };
}

} // namespace HalvorinTest
