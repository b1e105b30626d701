/*
 * Emulates the ALSA sequencer node /dev/snd/seq inside a umockdev testbed, so that a test program
 * meets simulated MIDI devices as kernel clients with ports. sync() turns the simulated bus's
 * devices into sound cards and clients, while each open of the node becomes a user client with an
 * input queue of its own. Writes pass through deliver() to other clients' queues or into a
 * device's output buffer, which scheduled steps empty a millisecond at a time; the device's
 * answers return through emitFromDevice(). Clients, subscriptions and logs are guarded by one
 * mutex, the table from file descriptors to clients by a second. The file functions at the end let
 * the program's open, close, request and poll calls follow the right client and wait while a
 * device drains.
 */
#include "UmockdevSequencerBridge.h"

#include <umockdev.h>

#include <sound/asequencer.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace HalvorinTest
{

using Halvorin::Simulation::SimulatedBus;
using Halvorin::Simulation::SimulatedDevice;

namespace
{
    // Used as the size of a header, as the unit that data is padded to on reading, and as the size
    // of a cell when queue space is counted.
    constexpr int eventSize = (int) sizeof (snd_seq_event);
    static_assert (eventSize == 28, "the sequencer's event is 28 bytes on every ABI");

    // What the kernel keeps to itself (include/sound/seq_kernel.h and seq_clientmgr.c).
    constexpr unsigned extMask = 0xC0000000u;
    // A write whose variable event claims this length or more is refused before its data is looked
    // at.
    constexpr int maxVariableLength = 0x3fffffff;   // SNDRV_SEQ_MAX_EVENT_LEN
    // Card and port names are cut to this many characters before they are stored, so a long
    // product name can lose its jack part in the port's name.
    constexpr int rawMidiNameLength = 31;           // a raw MIDI substream's name, and a card's short name
    constexpr int maxClients = 192;                 // SNDRV_SEQ_MAX_CLIENTS
    constexpr int firstUserClient = 128;            // SNDRV_SEQ_DYNAMIC_CLIENTS_BEGIN
    constexpr int firstCardClient = 16;             // SNDRV_SEQ_GLOBAL_CLIENTS
    constexpr int clientsPerCard = 4;               // SNDRV_SEQ_CLIENTS_PER_CARD
    // Counted in cells, not in events: an empty queue takes 200 fixed events, but just 18 SysEx
    // events of 256 bytes, as each of those needs 11 cells (18 x 11 = 198).
    constexpr int fifoCells = 200;                  // SNDRV_SEQ_DEFAULT_CLIENT_EVENTS
    constexpr int throughClient = 14;               // snd-seq-dummy's "Midi Through"
    constexpr int usbFrameMs = 1;                   // a full-speed device's next chance to send
    constexpr int rawMidiOutputBuffer = 4096;       // the USB-MIDI driver's output buffer
    // This sets the pace at which output leaves: a full buffer of 4096 bytes is gone after 86
    // steps of 1 ms.
    constexpr int deviceReadsPerMs = 48;            // 16 USB-MIDI packets of 3 bytes a frame
    constexpr int drainTimeoutMs = 10000;           // snd_rawmidi_drain_output's wait

    // The sequencer's own request for the poll of the test program: which
    // client is behind this file. No kernel driver has it.
    constexpr unsigned long whichClientRequest = _IOR ('S', 0xEF, int);

    // Both bits belong together: a subscription made by another client is refused unless the port
    // has the whole mask, not just one bit of it.
    constexpr unsigned readable = SNDRV_SEQ_PORT_CAP_READ | SNDRV_SEQ_PORT_CAP_SUBS_READ;
    constexpr unsigned writable = SNDRV_SEQ_PORT_CAP_WRITE | SNDRV_SEQ_PORT_CAP_SUBS_WRITE;

    // Fixed events carry everything in their 28 bytes; a variable one has separate data whose
    // length is in data.ext.len. Queue accounting, reading and writing all branch on this.
    bool isVariable (const snd_seq_event& event)
    {
        return (event.flags & SNDRV_SEQ_EVENT_LENGTH_MASK) == SNDRV_SEQ_EVENT_LENGTH_VARIABLE;
    }

    // One cell for the header and as many as the data fills, rounded up: 30 bytes take 1 + 57 / 28
    // = 3 cells, 28 bytes take 2, and no data takes 1. deliverTo() adds this number and
    // serveRead() subtracts it, so both must use the same formula.
    int cellsOf (int dataLength) { return 1 + (dataLength + eventSize - 1) / eventSize; }

    // Gives the text for the request log. Null means that the request is left out of the log,
    // which keeps the bridge's own question out of what the tests see.
    const char* nameOf (unsigned long request)
    {
        switch (request)
        {
            case SNDRV_SEQ_IOCTL_PVERSION:          return "PVERSION";
            case SNDRV_SEQ_IOCTL_USER_PVERSION:     return "USER_PVERSION";
            case SNDRV_SEQ_IOCTL_CLIENT_ID:         return "CLIENT_ID";
            case SNDRV_SEQ_IOCTL_SYSTEM_INFO:       return "SYSTEM_INFO";
            case SNDRV_SEQ_IOCTL_RUNNING_MODE:      return "RUNNING_MODE";
            case SNDRV_SEQ_IOCTL_GET_CLIENT_INFO:   return "GET_CLIENT_INFO";
            case SNDRV_SEQ_IOCTL_SET_CLIENT_INFO:   return "SET_CLIENT_INFO";
            case SNDRV_SEQ_IOCTL_CREATE_PORT:       return "CREATE_PORT";
            case SNDRV_SEQ_IOCTL_DELETE_PORT:       return "DELETE_PORT";
            case SNDRV_SEQ_IOCTL_GET_PORT_INFO:     return "GET_PORT_INFO";
            case SNDRV_SEQ_IOCTL_SET_PORT_INFO:     return "SET_PORT_INFO";
            case SNDRV_SEQ_IOCTL_SUBSCRIBE_PORT:    return "SUBSCRIBE_PORT";
            case SNDRV_SEQ_IOCTL_UNSUBSCRIBE_PORT:  return "UNSUBSCRIBE_PORT";
            case SNDRV_SEQ_IOCTL_QUERY_SUBS:        return "QUERY_SUBS";
            case SNDRV_SEQ_IOCTL_QUERY_NEXT_CLIENT: return "QUERY_NEXT_CLIENT";
            case SNDRV_SEQ_IOCTL_QUERY_NEXT_PORT:   return "QUERY_NEXT_PORT";
            case whichClientRequest:                return nullptr; // the bridge's own
            default:                                return "other";
        }
    }

    // Gives the first word of a line in the announcement log; announce() adds the numbers.
    const char* announcementName (int type)
    {
        switch (type)
        {
            case SNDRV_SEQ_EVENT_CLIENT_START:      return "CLIENT_START";
            case SNDRV_SEQ_EVENT_CLIENT_EXIT:       return "CLIENT_EXIT";
            case SNDRV_SEQ_EVENT_PORT_START:        return "PORT_START";
            case SNDRV_SEQ_EVENT_PORT_EXIT:         return "PORT_EXIT";
            case SNDRV_SEQ_EVENT_PORT_SUBSCRIBED:   return "PORT_SUBSCRIBED";
            case SNDRV_SEQ_EVENT_PORT_UNSUBSCRIBED: return "PORT_UNSUBSCRIBED";
            default:                                return "?";
        }
    }

    // Errors are positive errno values here, with a result of -1. addPort() and deliver() return
    // them negated, so their callers turn the sign before they come here.
    void complete (UMockdevIoctlClient* connection, long result, int error = 0)
    {
        umockdev_ioctl_client_complete (connection, result, error);
    }

    // Set near the end of the constructor and cleared first in the destructor, so active() gives
    // null outside that span.
    std::atomic<UmockdevSequencerBridge*> activeBridge { nullptr };
}

// One flag per file descriptor, changed together with clientOfFile under fileLock. Being atomic, a
// flag can also be read without that lock, which spares calls on unrelated files the wait.
std::atomic<bool> sequencerFiles[trackedFiles] {};

struct UmockdevSequencerBridge::Port
{
    int number = 0;
    std::string name;
    // The capability bits decide who may subscribe; the type bits are reported to callers, and
    // also decide the channel count of a kernel client's port.
    unsigned capability = 0, type = 0;
    // 16 on a kernel client's MIDI port; for a user client's port, whatever its creator asked for.
    int midiChannels = 0;
    // Its raw MIDI held by another program: listed as ever, but the
    // driver's open refuses a subscription in that direction.
    bool refusesWriters = false, refusesReaders = false;
};

// Kernel and user clients share this type. A user client has a connection, a queue and an eventfd;
// a kernel client of a simulated device has the device pointer, the output buffer and the card's
// data; the fields of the other kind keep their defaults.
struct UmockdevSequencerBridge::Client
{
    // Owns a copy of the variable data, because the writer's buffer is not the queue's to keep. It
    // stays empty for fixed events.
    struct Queued
    {
        snd_seq_event event;
        std::vector<unsigned char> data;
    };

    int number = 0;
    bool kernel = false;
    std::string name;
    // -1 marks a client that belongs to no card, such as System and Midi Through. sync() goes by a
    // card above 0 to tell which kernel clients it may remove.
    int card = -1;
    unsigned filter = 0;
    // One bit for each of the 256 event types, consulted only while filter has
    // SNDRV_SEQ_FILTER_USE_EVENT set.
    unsigned char eventFilter[32] {};
    int eventLost = 0;
    std::map<int, Port> ports;

    // A user client: the open file behind it and its input queue.
    UMockdevIoctlClient* connection = nullptr;
    std::deque<Queued> fifo;
    // The sum of the cells of all events in fifo. It has to change with every push, pop and clear,
    // or the queue would report overflow too early or too late.
    int cellsQueued = 0;
    // Stays set from the first lost event until the next read, which reports the loss and empties
    // the queue.
    bool overflow = false;
    int readiness = -1;     // an eventfd, readable while the queue holds events

    // A kernel client of a card: the device behind it (or one of the bus's
    // other MIDI ports), and a SysEx on its way to the device.
    SimulatedDevice* device = nullptr;
    // Tells one run of a device from the next. Scheduled callbacks carry the session they were
    // made in and do nothing when it no longer matches.
    int session = 0;
    std::vector<unsigned char> towardsDevice;
    std::deque<unsigned char> outputBuffer;   // the driver's, towards the device
    // True while a read step is waiting on the bus, so that several writes within a millisecond do
    // not start several readers and drain the buffer too fast.
    bool readingScheduled = false;
    bool stopsReading = false;
    // The first counts whole SysEx messages down to a stall: -1 means no stall, 0 stalled. The
    // second remembers the device's setting it was started from, so that a repeated sync() does
    // not start the count again.
    int readsBeforeStall = -1, stallSetting = -1;
    // With nobody reading from its port the driver stops reading the
    // device's endpoint: what the device sends waits in it.
    std::vector<juce::MidiMessage> waitingInDevice;
    // Its port, on its way after the client's start.
    std::string pendingPortName;
    // A time of the millisecond counter, which wraps; compare it by the signed difference, not
    // with less-than.
    juce::uint32 portsDue = 0;
    // Kept here until the port exists, then copied to it by addPendingPorts().
    bool refusesWriters = false, refusesReaders = false;
    std::string sysPath, portPath, signature;
    // The handle that usbTree gave when the card was added, needed to take the same entry out
    // again.
    long usbEntryId = 0;    // the card's USB device in the testbed's tree
};

//==============================================================================
UmockdevSequencerBridge* UmockdevSequencerBridge::active() { return activeBridge.load(); }

// Takes its own reference to the testbed, released at the end of the destructor.
UmockdevSequencerBridge::UmockdevSequencerBridge (UMockdevTestbed* testbedToUse)
    : bus (SimulatedBus::get()), testbed (static_cast<UMockdevTestbed*> (g_object_ref (testbedToUse)))
{
    // The string belongs to the caller, so it is copied into rootDirectory and freed.
    auto* root = umockdev_testbed_get_root_dir (testbed);
    rootDirectory = root;
    g_free (root);
    usbTree = UmockdevUsbTree::forTestbed (testbed);

    GError* error = nullptr;
    umockdev_testbed_add_from_string (testbed, "P: /devices/virtual/sound/seq\nN: snd/seq\nE: DEVNAME=/dev/snd/seq\n"
                                               "E: SUBSYSTEM=sound\nA: dev=116:1\n", &error);
    g_clear_error (&error);

    {
        const std::lock_guard<std::mutex> guard (lock);
        auto& system = addClient (0, true, "System");
        addPort (system, SNDRV_SEQ_PORT_SYSTEM_TIMER, "Timer", SNDRV_SEQ_PORT_CAP_WRITE | readable, 0);
        addPort (system, SNDRV_SEQ_PORT_SYSTEM_ANNOUNCE, "Announce", readable, 0);
        auto& through = addClient (throughClient, true, "Midi Through");
        addPort (through, 0, "Midi Through Port-0",
                 readable | writable | SNDRV_SEQ_PORT_CAP_SYNC_READ | SNDRV_SEQ_PORT_CAP_SYNC_WRITE | SNDRV_SEQ_PORT_CAP_DUPLEX,
                 SNDRV_SEQ_PORT_TYPE_MIDI_GENERIC | SNDRV_SEQ_PORT_TYPE_SOFTWARE | SNDRV_SEQ_PORT_TYPE_PORT);
        // Adding the two built-in clients has logged their starts; the log is emptied so that it
        // begins with what happens after construction.
        announced.clear();
    }

    // The handlers are connected before the node is attached, so that the first open already finds
    // clientConnected() in place.
    handler = umockdev_ioctl_base_new();
    g_signal_connect (handler, "handle-ioctl", G_CALLBACK (handleIoctl), this);
    g_signal_connect (handler, "handle-read", G_CALLBACK (handleRead), this);
    g_signal_connect (handler, "handle-write", G_CALLBACK (handleWrite), this);
    g_signal_connect (handler, "client-connected", G_CALLBACK (clientConnected), this);
    g_signal_connect (handler, "client-vanished", G_CALLBACK (clientVanished), this);

    // A failure is printed and the constructor goes on: the bridge then still follows the bus, but
    // its handler does not serve the node.
    if (! umockdev_testbed_attach_ioctl (testbed, "/dev/snd/seq", handler, &error))
    {
        g_printerr ("umockdev: cannot serve /dev/snd/seq: %s\n", error->message);
        g_clear_error (&error);
    }

    // The clients follow the bus at once: the tests arrange devices and then
    // list ports, and a real system's enumeration delay is not what they ask.
    listenerId = bus.addPresenceListener ([this] { sync(); });
    activeBridge = this;
    // The listener hears of changes from here on; this call takes in the devices that were there
    // before it.
    sync();
}

// New events are cut off first: active() gives null, the bus stops calling sync(), and the node is
// detached. The eventfds are closed after that, when the node can no longer write to them.
UmockdevSequencerBridge::~UmockdevSequencerBridge()
{
    activeBridge = nullptr;
    bus.removePresenceListener (listenerId);
    umockdev_testbed_detach_ioctl (testbed, "/dev/snd/seq", nullptr);
    g_object_unref (handler);

    for (auto& entry : clients)
        if (entry.second->readiness >= 0)
            ::close (entry.second->readiness);

    g_object_unref (testbed);
}

// Sets how many bytes of a device's SysEx go into one event. It applies to messages sent from now
// on, not to events already queued. At 1, each byte becomes an event of its own.
void UmockdevSequencerBridge::setSysExSplitSize (int bytes)
{
    const std::lock_guard<std::mutex> guard (lock);
    splitSize = std::max (1, bytes);
}

// With 0 a device gets its client in the same sync() that first sees it. A negative value counts
// as 0.
void UmockdevSequencerBridge::setArrivalDelayMs (int ms)
{
    const std::lock_guard<std::mutex> guard (lock);
    arrivalDelayMs = std::max (0, ms);
}

// Applies to cards added from now on; a card already waiting for its port keeps the time it was
// given.
void UmockdevSequencerBridge::setPortDelayMs (int ms)
{
    const std::lock_guard<std::mutex> guard (lock);
    portDelayMs = std::max (0, ms);
}

// Arms a single burst of note-ons that emitFromDevice() sends right after the next SysEx message
// from any device that has a reader. If one client reads both ports and its queue is empty, a
// 10-byte reply takes 2 cells, 198 notes fill the rest, and the 199th is lost and marks the
// overflow.
void UmockdevSequencerBridge::floodBehindNextReply (int client, int port, int events)
{
    const std::lock_guard<std::mutex> guard (lock);
    floodClient = client;
    floodPort = port;
    floodEvents = events;
}

// Gives 0 for a client that does not exist. The client itself can set the count through
// SET_CLIENT_INFO, so it is not necessarily the total since it opened.
int UmockdevSequencerBridge::eventsLostBy (int number)
{
    const std::lock_guard<std::mutex> guard (lock);
    auto* client = findClient (number);
    return client != nullptr ? client->eventLost : 0;
}

// Returns a copy, as the node's handlers keep adding to the list under the lock.
std::vector<std::string> UmockdevSequencerBridge::requestLog()
{
    const std::lock_guard<std::mutex> guard (lock);
    return requests;
}

std::vector<std::string> UmockdevSequencerBridge::announcements()
{
    const std::lock_guard<std::mutex> guard (lock);
    return announced;
}

// Counts events after splitting, not messages: 600 bytes sent in pieces of 256 count as 3. An
// event counts even when a full queue then loses it.
int UmockdevSequencerBridge::sysExEventsFromDevices()
{
    const std::lock_guard<std::mutex> guard (lock);
    return sysExEvents;
}

// Falls back to the name the number last had, so that a test can still ask after the client has
// gone.
std::string UmockdevSequencerBridge::clientName (int number)
{
    const std::lock_guard<std::mutex> guard (lock);

    if (auto* client = findClient (number))
        return client->name;

    return lastNames[number];
}

// Finds the client by the device's address. Gives -1 while the device has no client, for instance
// while its arrival delay still runs.
int UmockdevSequencerBridge::clientOf (const SimulatedDevice& device)
{
    const std::lock_guard<std::mutex> guard (lock);

    for (auto& entry : clients)
        if (entry.second->device == &device)
            return entry.first;

    return -1;
}

//==============================================================================
// The kernel clients follow the bus: a device in normal mode is a sound card
// with a sequencer client; when it leaves, or restarts, the card goes, and
// comes back as a new card and client.

void UmockdevSequencerBridge::sync()
{
    // A copy of what sync() needs from a device, taken under the bus's lock, so that the
    // comparison below works on one consistent state.
    struct Present
    {
        SimulatedDevice* device;
        int session;
        std::string product, jack, portPath;
        bool noOutput, noInput, stopsReading;
        int readsBeforeStall;
    };

    std::vector<Present> present;
    const auto devices = bus.devicesInNormalMode();
    const auto others = bus.getOtherMidiPorts();
    {
        const std::lock_guard<std::mutex> busGuard (bus.getLock());

        // The list was made before the lock was taken, so the mode is checked again now that it
        // cannot change.
        for (auto* device : devices)
            if (device->mode == SimulatedDevice::Mode::normal)
                present.push_back ({ device, device->normalSession, device->getMidiProductName().toStdString(),
                                     device->midiJackName.toStdString(), device->usbPortPath.toStdString(),
                                     device->outputOpenFails, device->inputOpenFails, device->stopsReadingMidi,
                                     device->midiReadsBeforeStall });
    }

    const auto now = juce::Time::getMillisecondCounter();
    bool portsLater = false;
    {
        const std::lock_guard<std::mutex> guard (lock);

        // Gone: removed with their ports and subscriptions, and announced.
        std::vector<int> leaving;

        // What makes a card a different card when it changes. A device "Synth" without a jack name
        // on port 1-2 that refuses output gives "Synth||1-2|o". The stall settings are left out on
        // purpose of the match: they are updated in place, without a new client.
        const auto signatureOf = [] (const Present& p)
        {
            return p.product + "|" + p.jack + "|" + p.portPath + "|" + (p.noOutput ? "o" : "") + (p.noInput ? "i" : "");
        };

        // Adds the device's address and session, so that a restart within the delay counts as a
        // new arrival with a full delay of its own.
        const auto arrivalOf = [&] (const Present& p)
        {
            return signatureOf (p) + "@" + std::to_string ((std::uintptr_t) p.device) + "/" + std::to_string (p.session);
        };

        // A test that renames a device after plugging it in has it enumerated again.
        const auto isTheClientOf = [&] (const Client& client, const Present& p)
        {
            return p.device == client.device && p.session == client.session && client.signature == signatureOf (p);
        };

        for (auto& entry : clients)
        {
            // Not a structured binding: clang 14 cannot capture one in a lambda.
            const auto number = entry.first;
            const auto& client = entry.second;

            // Two kinds of client can leave: one whose device is gone, restarted or changed, and
            // one for another MIDI port whose name is no longer listed. The card test keeps System
            // and Midi Through out of the second group.
            if ((client->device != nullptr
                 && std::none_of (present.begin(), present.end(), [&] (const Present& p) { return isTheClientOf (*client, p); }))
                || (client->kernel && client->card > 0 && client->device == nullptr
                    && std::none_of (others.begin(), others.end(), [&] (const juce::String& name) { return name.toStdString() == client->name; })))
                leaving.push_back (number);
        }

        // The numbers were collected first because removeClient() erases from the map that the
        // loop above walks through.
        for (auto number : leaving)
        {
            // A client for another MIDI port has no sysfs path and so no entry to remove. This
            // comes before removeClient(), which destroys the entry's handle along with the
            // client.
            if (auto& client = clients[number]; ! client->sysPath.empty())
                removeCardFromSysfs (*client);

            removeClient (number);
        }

        // Arrivals still on their way: forgotten when their device left.
        for (auto pending = arrivals.begin(); pending != arrivals.end();)
            pending = std::any_of (present.begin(), present.end(), [&] (const Present& p) { return arrivalOf (p) == pending->first; })
                          ? std::next (pending) : arrivals.erase (pending);

        const auto cardInUse = [this] (int card)
        {
            return std::any_of (clients.begin(), clients.end(), [card] (const auto& entry) { return entry.second->card == card; });
        };

        // Null when the cards' clients are used up (the kernel has no client
        // for a card past them).
        const auto addCard = [&] (const std::string& name) -> Client*
        {
            // The lowest free number is taken, so a card that leaves and returns can get the same
            // number again.
            int card = 1; // card 0 is the machine's own sound card, without MIDI

            while (cardInUse (card))
                ++card;

            // Card 1 gets client 16 + 4 x 1 = 20 and card 27 gets 124. Card 28 would get 128,
            // where the user clients begin, so it is refused.
            if (firstCardClient + clientsPerCard * card >= firstUserClient)
                return nullptr;

            // addClient() announces the start before card is set, which is harmless to the order
            // of things because the lock is held until sync() has filled in the rest.
            auto& client = addClient (firstCardClient + clientsPerCard * card, true, name.substr (0, rawMidiNameLength));
            client.card = card;
            return &client;
        };

        for (const auto& p : present)
        {
            if (const auto known = std::find_if (clients.begin(), clients.end(), [&] (const auto& entry) { return isTheClientOf (*entry.second, p); });
                known != clients.end())
            {
                auto& client = *known->second;

                // Compared with the setting, not with the running count: a count that has gone
                // from 3 to 1 stays at 1 until a test changes the device's setting.
                if (client.stallSetting != p.readsBeforeStall)
                    client.readsBeforeStall = client.stallSetting = p.readsBeforeStall;

                // A device that stalled by its count stays stalled through later syncs, as its
                // count is 0.
                client.stopsReading = p.stopsReading || client.readsBeforeStall == 0;
                // A device that has begun to read again has no step waiting, so one is started for
                // what is still in its buffer.
                scheduleDeviceReading (*known->second);
                continue;
            }

            // The client comes after USB's enumeration and the card's
            // registration (the first time after a module loads as well).
            if (arrivalDelayMs > 0)
            {
                // try_emplace leaves an existing entry alone, so the due time is fixed when the
                // device is first seen and later syncs do not push it back.
                const auto pending = arrivals.try_emplace (arrivalOf (p), now + (juce::uint32) arrivalDelayMs);

                // One wake-up per arrival is enough; it is scheduled by the sync() that made the
                // entry.
                if (pending.second)
                    bus.schedule (arrivalDelayMs, [this] { sync(); });

                // The signed difference stays right when the counter wraps: with now at 0xFFFFFFFE
                // and a due time of 5 it is -7, so the device still waits.
                if ((int) (now - pending.first->second) < 0)
                    continue;

                // The entry has done its work; left in place, it would let the same arrival in
                // without a delay later on.
                arrivals.erase (pending.first);
            }

            auto* added = addCard (p.product);

            // All card clients are taken: the device stays on the bus without a client, and a
            // later sync() tries again.
            if (added == nullptr)
                continue;

            auto& client = *added;
            client.device = p.device;
            client.session = p.session;
            client.signature = signatureOf (p);
            client.portPath = p.portPath;
            client.sysPath = UmockdevUsbTree::sysfsPathOf (p.portPath);
            client.portsDue = now + (juce::uint32) portDelayMs;
            // The USB-MIDI driver names a port "<card> <jack>", or "<card> MIDI <n>"
            // when the device names no jack, in a raw MIDI substream's name.
            client.pendingPortName = (p.product + (p.jack.empty() ? " MIDI 1" : " " + p.jack)).substr (0, rawMidiNameLength);
            // Needs the card number, device, port path and sysfs path, so it follows their
            // assignment.
            addCardInSysfs (client);
            client.refusesWriters = p.noOutput;
            client.refusesReaders = p.noInput;
            client.stopsReading = p.stopsReading || p.readsBeforeStall == 0;
            client.readsBeforeStall = client.stallSetting = p.readsBeforeStall;
            portsLater = portsLater || portDelayMs > 0;
        }

        // Other MIDI ports are known by name alone. They get a card and a port without either
        // delay, and no device that would read what is written to them.
        for (const auto& name : others)
        {
            const auto known = std::any_of (clients.begin(), clients.end(), [&] (const auto& entry)
                                            { return entry.second->kernel && entry.second->card > 0 && entry.second->device == nullptr
                                                     && entry.second->name == name.toStdString(); });

            if (auto* client = known ? nullptr : addCard (name.toStdString()))
            {
                client->pendingPortName = name.toStdString().substr (0, rawMidiNameLength);
                client->portsDue = now;
            }
        }
    }

    // The ports are not due yet, so the call below passes over them; this later sync() adds them.
    // With no delay the same call adds them right away.
    if (portsLater)
        bus.schedule (portDelayMs, [this] { sync(); });

    // The client's start and its port's are announced one after the other;
    // a reader may see the client without its port in between.
    addPendingPorts();
}

// Takes the lock anew after sync() has released it, so that a request can be served between the
// two announcements. Call it without the lock held.
void UmockdevSequencerBridge::addPendingPorts()
{
    const std::lock_guard<std::mutex> guard (lock);
    const auto now = juce::Time::getMillisecondCounter();
    const unsigned devicePort = readable | writable | SNDRV_SEQ_PORT_CAP_SYNC_READ | SNDRV_SEQ_PORT_CAP_SYNC_WRITE | SNDRV_SEQ_PORT_CAP_DUPLEX;
    const unsigned hardware = SNDRV_SEQ_PORT_TYPE_MIDI_GENERIC | SNDRV_SEQ_PORT_TYPE_HARDWARE | SNDRV_SEQ_PORT_TYPE_PORT;

    for (auto& entry : clients)
    {
        auto& client = *entry.second;

        // An empty name means that the client has its port already, or is not a card's client at
        // all.
        if (client.pendingPortName.empty() || (int) (now - client.portsDue) < 0)
            continue;

        // One port carries both directions. A port another program holds
        // (its raw MIDI open) keeps all its capabilities; only subscribing
        // to it fails.
        addPort (client, 0, client.pendingPortName, devicePort, hardware);
        // Copied to the port because the check happens there, when a first reader or writer
        // subscribes.
        client.ports[0].refusesWriters = client.refusesWriters;
        client.ports[0].refusesReaders = client.refusesReaders;
        // Marks the port as made; otherwise the next sync() would try to add port 0 again.
        client.pendingPortName.clear();
    }
}

void UmockdevSequencerBridge::addCardInSysfs (Client& client)
{
    // As the kernel lays out a USB audio device: the device, its audio
    // interface, and the card under the interface (/sys/class/sound/cardN
    // links to it).
    const auto usbName = client.sysPath.substr (client.sysPath.rfind ('/') + 1);
    // The testbed's "P:" lines leave out the leading /sys, so its four characters are cut off.
    const auto devicePath = client.sysPath.substr (4);
    // For a path that ends in 1-2.3 the interface is 1-2.3:1.0, and the devpath below is what
    // follows the dash, 2.3.
    const auto interfacePath = devicePath + "/" + usbName + ":1.0";
    const auto card = std::to_string (client.card);
    int vendorId = 0, productId = 0;
    {
        // Copied under the bus's lock, which is released before the records are built.
        const std::lock_guard<std::mutex> busGuard (bus.getLock());
        vendorId = client.device->vendorId;
        productId = client.device->productId;
    }

    char ids[64];
    // The masks keep each ID to four hex digits, so the text is at most 35 characters and fits the
    // buffer. The product ID is written one higher than the device's own: 0x0012 appears as 0013,
    // and 0xFFFF wraps to 0000.
    std::snprintf (ids, sizeof ids, "A: idVendor=%04x\nA: idProduct=%04x\n", vendorId & 0xFFFF, (productId + 1) & 0xFFFF);

    // Ordered from the outside in: the USB device, its interface, then the card below the
    // interface.
    const std::vector<std::string> records {
        "P: " + devicePath + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: busnum=" + std::to_string (UmockdevUsbTree::busOf (client.portPath))
            + "\nA: devpath=" + usbName.substr (usbName.find ('-') + 1) + "\n" + ids + "A: product=" + client.name + "\n",
        "P: " + interfacePath + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceClass=01\nA: bInterfaceSubClass=03\n",
        "P: " + interfacePath + "/sound/card" + card + "\nE: SUBSYSTEM=sound\nA: number=" + card + "\nA: id=" + usbName + "\n",
    };

    // The handle is kept so that removeCardFromSysfs() takes out this entry, together with its
    // link.
    client.usbEntryId = usbTree->add (client.portPath, records, false, { "/sys/class/sound/card" + card });
}

void UmockdevSequencerBridge::removeCardFromSysfs (Client& client)
{
    usbTree->remove (client.usbEntryId);
}

//==============================================================================
UmockdevSequencerBridge::Client& UmockdevSequencerBridge::addClient (int number, bool kernel, const std::string& name)
{
    // Needs the lock. The announcement follows the insertion, so the client can be found by the
    // time the subscribers are told.
    auto client = std::make_unique<Client>();
    client->number = number;
    client->kernel = kernel;
    client->name = name;

    // A kernel client has no file to poll, so its readiness stays at -1. The eventfd is
    // non-blocking so that serveRead() can reset it without waiting when its counter is already 0.
    if (! kernel)
        client->readiness = eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);

    auto& added = *(clients[number] = std::move (client));
    announce (SNDRV_SEQ_EVENT_CLIENT_START, { number, 0 });
    return added;
}

// Takes the ports down first, then the client, so the log shows every PORT_EXIT before the
// CLIENT_EXIT.
void UmockdevSequencerBridge::removeClient (int number)
{
    auto* client = findClient (number);

    // A number that has already gone is passed over quietly.
    if (client == nullptr)
        return;

    // The port numbers are copied because removePort() erases from the map they come from.
    std::vector<int> ports;

    for (auto& entry : client->ports)
        ports.push_back (entry.first);

    for (auto port : ports)
        removePort (*client, port);

    if (client->readiness >= 0)
        ::close (client->readiness);

    // Saved before the erase destroys the client; clientName() answers from here afterwards.
    lastNames[number] = client->name;
    clients.erase (number);
    // Sent after the erase, so the leaving client is not among the receivers.
    announce (SNDRV_SEQ_EVENT_CLIENT_EXIT, { number, 0 });
}

// Returns the port's number, or -EBUSY when the requested number is taken. With ports 0 and 2 in
// use, a negative number gives port 1.
int UmockdevSequencerBridge::addPort (Client& client, int number, const std::string& name, unsigned capability, unsigned type)
{
    // Without a given number, the lowest one free.
    if (number < 0)
    {
        number = 0;

        while (client.ports.count (number) != 0)
            ++number;
    }
    else if (client.ports.count (number) != 0)
    {
        return -EBUSY;
    }

    auto& port = client.ports[number];
    port.number = number;
    // The sequencer's name field has 64 bytes, one of them for the closing null.
    port.name = name.substr (0, 63);
    port.capability = capability;
    port.type = type;
    port.midiChannels = (type & SNDRV_SEQ_PORT_TYPE_MIDI_GENERIC) != 0 && client.kernel ? 16 : 0;
    announce (SNDRV_SEQ_EVENT_PORT_START, { client.number, number });
    return number;
}

// Drops the port's subscriptions in both directions, tells the other ends and announces the exit.
// Removal comes first, because writerMayHaveLeft() looks at the subscriptions that remain.
void UmockdevSequencerBridge::removePort (Client& client, int number)
{
    const Address address { client.number, number };
    std::vector<Subscription> dropped;

    subscriptions.erase (std::remove_if (subscriptions.begin(), subscriptions.end(), [&] (const Subscription& s)
                                         {
                                             if (! (s.sender == address) && ! (s.dest == address))
                                                 return false;

                                             // Kept aside, as the far ends can be told only once
                                             // the list is complete and the port is gone.
                                             dropped.push_back (s);
                                             return true;
                                         }),
                         subscriptions.end());

    client.ports.erase (number);

    // The port at the other end of each subscription is told, not the
    // Announce port's subscribers.
    for (const auto& s : dropped)
    {
        // The removed port was the sender here, so the port it wrote to may have lost its last
        // writer and have to drain.
        if (! (s.dest == address))
            writerMayHaveLeft (s.dest);

        const auto other = s.sender == address ? s.dest : s.sender;
        snd_seq_event event {};
        event.type = SNDRV_SEQ_EVENT_PORT_UNSUBSCRIBED;
        event.flags = SNDRV_SEQ_EVENT_LENGTH_FIXED;
        event.queue = SNDRV_SEQ_QUEUE_DIRECT;
        event.source = { SNDRV_SEQ_CLIENT_SYSTEM, SNDRV_SEQ_PORT_SYSTEM_ANNOUNCE };
        event.dest = { (unsigned char) other.client, (unsigned char) other.port };
        // The notice names both ends of the lost connection; source and dest of the event itself
        // say who sends the notice and who gets it.
        event.data.connect.sender = { (unsigned char) s.sender.client, (unsigned char) s.sender.port };
        event.data.connect.dest = { (unsigned char) s.dest.client, (unsigned char) s.dest.port };
        std::vector<unsigned char> bytes (eventSize);
        std::memcpy (bytes.data(), &event, eventSize);

        // Kernel clients are left out. Midi Through would send the notice on to its own readers.
        if (auto* otherClient = findClient (other.client); otherClient != nullptr && ! otherClient->kernel)
            deliverTo (other, bytes, nullptr, 0);
    }

    announce (SNDRV_SEQ_EVENT_PORT_EXIT, address);
}

// Null when there is no such client. The pointer holds until removeClient() is called for it, so
// do not keep it beyond the lock; scheduled callbacks keep the number and look it up again.
UmockdevSequencerBridge::Client* UmockdevSequencerBridge::findClient (int number)
{
    const auto found = clients.find (number);
    return found != clients.end() ? found->second.get() : nullptr;
}

UmockdevSequencerBridge::Port* UmockdevSequencerBridge::findPort (const Address& address)
{
    auto* client = findClient (address.client);

    if (client == nullptr)
        return nullptr;

    const auto found = client->ports.find (address.port);
    return found != client->ports.end() ? &found->second : nullptr;
}

// Kernel clients have a null connection, so a real connection cannot match one.
UmockdevSequencerBridge::Client* UmockdevSequencerBridge::clientOfConnection (UMockdevIoctlClient* connection)
{
    for (auto& entry : clients)
        if (entry.second->connection == connection)
            return entry.second.get();

    return nullptr;
}

// Writes a line to the log, whether or not anyone listens, and sends the event to the Announce
// port's subscribers. The lines read "CLIENT_START 20", "PORT_START 20:0" or "PORT_SUBSCRIBED
// 20:0>128:0".
void UmockdevSequencerBridge::announce (int type, Address what, Address other)
{
    // The system client's Announce port tells its subscribers.
    snd_seq_event event {};
    event.type = (unsigned char) type;
    event.flags = SNDRV_SEQ_EVENT_LENGTH_FIXED;
    event.queue = SNDRV_SEQ_QUEUE_DIRECT;
    event.source = { SNDRV_SEQ_CLIENT_SYSTEM, SNDRV_SEQ_PORT_SYSTEM_ANNOUNCE };
    event.dest = { SNDRV_SEQ_ADDRESS_SUBSCRIBERS, 0 };

    std::string text = announcementName (type);
    text += " " + std::to_string (what.client);

    if (type == SNDRV_SEQ_EVENT_PORT_SUBSCRIBED || type == SNDRV_SEQ_EVENT_PORT_UNSUBSCRIBED)
    {
        event.data.connect.sender = { (unsigned char) what.client, (unsigned char) what.port };
        event.data.connect.dest = { (unsigned char) other.client, (unsigned char) other.port };
        text += ":" + std::to_string (what.port) + ">" + std::to_string (other.client) + ":" + std::to_string (other.port);
    }
    else
    {
        event.data.addr = { (unsigned char) what.client, (unsigned char) what.port };

        if (type == SNDRV_SEQ_EVENT_PORT_START || type == SNDRV_SEQ_EVENT_PORT_EXIT)
            text += ":" + std::to_string (what.port);
    }

    announced.push_back (text);
    std::vector<unsigned char> bytes (eventSize);
    std::memcpy (bytes.data(), &event, eventSize);
    deliver (bytes, nullptr, 0);
}

//==============================================================================
// Events: from a writer's port to its subscribers (or one named client), into
// user clients' queues and kernel clients' ports.

int UmockdevSequencerBridge::deliver (const std::vector<unsigned char>& bytes, const unsigned char* data, int dataLength)
{
    // Returns 0 or a negative errno. An error comes back only for an event addressed to one port;
    // with subscribers, one reader's full queue neither stops the others nor reaches the writer.
    // The lock must be held.
    snd_seq_event event;
    std::memcpy (&event, bytes.data(), eventSize);

    // A broadcast is accepted and goes nowhere.
    if (event.dest.client != SNDRV_SEQ_ADDRESS_SUBSCRIBERS)
        return event.dest.client == SNDRV_SEQ_ADDRESS_BROADCAST ? 0 : deliverTo ({ event.dest.client, event.dest.port }, bytes, data, dataLength);

    // An event nobody subscribed to goes nowhere, and that is no error.
    const Address source { event.source.client, event.source.port };
    std::vector<Address> receivers;

    for (const auto& s : subscriptions)
        if (s.sender == source)
            receivers.push_back (s.dest);

    for (const auto& dest : receivers)
        deliverTo (dest, bytes, data, dataLength);

    return 0;
}

int UmockdevSequencerBridge::deliverTo (Address dest, std::vector<unsigned char> bytes, const unsigned char* data, int dataLength)
{
    auto* client = findClient (dest.client);

    if (client == nullptr || findPort (dest) == nullptr)
        return -ENOENT;

    snd_seq_event event;
    std::memcpy (&event, bytes.data(), eventSize);
    // The reader sees its own port here instead of the subscribers' address the event was sent
    // with.
    event.dest = { (unsigned char) dest.client, (unsigned char) dest.port };

    // Kernel clients have no queue or filter: the bytes go straight on to the device's buffer or
    // through Midi Through.
    if (client->kernel)
    {
        receiveOnDevicePort (*client, bytes, data, dataLength);
        return 0;
    }

    // The client's event filter (alsa-lib's snd_seq_set_client_event_filter).
    if ((client->filter & SNDRV_SEQ_FILTER_USE_EVENT) != 0 && (client->eventFilter[event.type / 8] & (1u << (event.type % 8))) == 0)
        return 0;

    // A filtered event returned above, so it takes no space and cannot cause an overflow.
    const int cells = isVariable (event) ? cellsOf (dataLength) : 1;

    // The event is dropped whole. Those already queued stay for the moment, but the next read
    // throws them away and reports the loss instead.
    if (client->cellsQueued + cells > fifoCells)
    {
        ++client->eventLost;
        client->overflow = true;
        return -ENOMEM;
    }

    // The data is copied below, since the pointer is valid just for this call.
    Client::Queued queued { event, {} };

    if (isVariable (event))
        queued.data.assign (data, data + dataLength);

    client->fifo.push_back (std::move (queued));
    client->cellsQueued += cells;
    // Each write adds 1 to the eventfd's counter, and any value above 0 makes it readable.
    // serveRead() brings it back to 0 when the queue is empty.
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write (client->readiness, &one, sizeof one);
    return 0;
}

void UmockdevSequencerBridge::receiveOnDevicePort (Client& client, const std::vector<unsigned char>& bytes,
                                                   const unsigned char* data, int dataLength)
{
    snd_seq_event event;
    std::memcpy (&event, bytes.data(), eventSize);

    // Midi Through sends on what it gets.
    if (client.number == throughClient)
    {
        // The event goes out again as if 14:0 had sent it, to that port's own subscribers. A copy
        // is changed because the bytes belong to the caller.
        auto copy = bytes;
        auto* header = reinterpret_cast<snd_seq_event*> (copy.data());
        header->source = { (unsigned char) throughClient, 0 };
        header->dest = { SNDRV_SEQ_ADDRESS_SUBSCRIBERS, 0 };
        deliver (copy, data, dataLength);
        return;
    }

    // The driver decodes the events into its raw MIDI output buffer, which
    // the device empties at its pace; what does not fit is cut off without
    // a word (the sequencer's MIDI client does not wait for room). The
    // firmware answers whole SysEx messages and ignores everything else.
    if (client.device == nullptr || event.type != SNDRV_SEQ_EVENT_SYSEX || ! isVariable (event))
        return;

    // With 4090 bytes waiting there is room for 6, so a 10-byte message loses its last 4, its F7
    // among them.
    const auto room = std::max (0, rawMidiOutputBuffer - (int) client.outputBuffer.size());
    client.outputBuffer.insert (client.outputBuffer.end(), data, data + std::min (room, dataLength));
    scheduleDeviceReading (client);
}

// Starts one read step, which takes up to 48 bytes a millisecond later and then starts the next
// while bytes remain: 100 bytes go in steps of 48, 48 and 4. It is called with the lock held and
// the step takes that lock itself, so the bus must not run the step inside schedule().
void UmockdevSequencerBridge::scheduleDeviceReading (Client& client)
{
    if (client.readingScheduled || client.outputBuffer.empty() || client.stopsReading)
        return;

    client.readingScheduled = true;
    // The number and session are captured instead of the client, which may be destroyed before the
    // step runs.
    bus.schedule (1, [this, number = client.number, session = client.session]
    {
        const std::lock_guard<std::mutex> guard (lock);

        if (auto* reader = findClient (number); reader != nullptr && reader->session == session)
        {
            // Cleared before the stall check, so that a later sync() can start reading again once
            // the device recovers.
            reader->readingScheduled = false;

            if (reader->stopsReading)
                return;

            const auto count = std::min ((int) reader->outputBuffer.size(), deviceReadsPerMs);
            std::vector<unsigned char> taken (reader->outputBuffer.begin(), reader->outputBuffer.begin() + count);
            // Taken out before the bytes are handled; if they bring on the stall, what is left in
            // the buffer stays there.
            reader->outputBuffer.erase (reader->outputBuffer.begin(), reader->outputBuffer.begin() + count);
            deviceReads (*reader, taken.data(), count);
            scheduleDeviceReading (*reader);
        }
    });
}

int UmockdevSequencerBridge::drainTimeOf (const Client& device) const
{
    // Closing the last writer drains the output: at the device's pace, or
    // until the driver gives up after 10 s.
    if (device.outputBuffer.empty())
        return 0;

    // 96 bytes give 96 / 48 + 1 = 3 ms. The extra millisecond covers a last step that is not full.
    return device.stopsReading ? drainTimeoutMs : (int) device.outputBuffer.size() / deviceReadsPerMs + 1;
}

// Call it after the subscription has been erased, or the writer that is leaving would still be
// counted. Ports without a simulated device behind them have nothing to drain.
void UmockdevSequencerBridge::writerMayHaveLeft (Address port)
{
    auto* device = findClient (port.client);

    if (device != nullptr && device->device != nullptr
        && std::none_of (subscriptions.begin(), subscriptions.end(), [&] (const Subscription& s) { return s.dest == port; }))
        lastWriterLeft (*device);
}

void UmockdevSequencerBridge::lastWriterLeft (Client& device)
{
    // Worked out before the buffer is cleared, as an empty buffer would give 0 and the wait for a
    // stalled device would vanish.
    const auto drain = drainTimeOf (device);

    // A stalled device will not take these bytes, so they are dropped once the wait is over. A
    // reading device keeps its buffer, and its steps go on emptying it.
    if (device.stopsReading)
        device.outputBuffer.clear();

    // Filed under the client whose request or close is being served; serveRequest() or
    // fileClosed() picks it up. When one close ends several outputs, the longest wait counts, not
    // the sum.
    closingMs[requester] = std::max (closingMs[requester], drain);
}

// Puts the byte stream back together into SysEx messages, across as many steps as a message takes,
// and hands each whole one to the firmware.
void UmockdevSequencerBridge::deviceReads (Client& client, const unsigned char* data, int dataLength)
{
    for (int i = 0; i < dataLength; ++i)
    {
        const auto byte = data[i];

        // A new start drops whatever was collected before, such as a message that lost its end to
        // a full buffer.
        if (byte == 0xF0)
            client.towardsDevice.clear();

        client.towardsDevice.push_back (byte);

        // The front is checked so that stray bytes with an F7 after them are not taken for a
        // message; they stay until the next F0 clears them.
        if (byte == 0xF7 && client.towardsDevice.front() == 0xF0)
        {
            // With a count of 2, the second message brings it to 0 and stops the reading, but that
            // message itself is still answered.
            if (client.readsBeforeStall > 0 && --client.readsBeforeStall == 0)
                client.stopsReading = true;

            const juce::MidiMessage message (client.towardsDevice.data(), (int) client.towardsDevice.size());
            client.towardsDevice.clear();
            // Copied out of the client, because the device may leave before the callback runs.
            const auto number = client.number;
            const auto serial = client.device->serial;
            const auto session = client.session;

            // The firmware's answer comes on the simulator's thread, without
            // the sequencer's lock (which the bus's may not follow).
            bus.schedule (0, [this, number, serial, session, message]
            {
                // Each reply gets its own delay, and emitFromDevice() checks the session once more
                // when that time comes.
                for (auto& reply : bus.sendMidiToDevice (serial, session, message))
                    bus.schedule (reply.delayMs, [this, number, session, m = reply.message] { emitFromDevice (number, session, m); });
            });
        }
    }
}

// Turns a device's message into sequencer events for its port's readers. It takes the lock itself,
// so it must be called without it.
void UmockdevSequencerBridge::emitFromDevice (int clientNumber, int session, const juce::MidiMessage& message)
{
    const std::lock_guard<std::mutex> guard (lock);
    auto* client = findClient (clientNumber);

    // The device may have left (or restarted) since it answered.
    if (client == nullptr || client->device == nullptr || client->session != session)
        return;

    const int inputPort = 0;

    // Nobody reads from its port: the driver leaves the device's endpoint
    // alone, and the device keeps what it has to say.
    if (std::none_of (subscriptions.begin(), subscriptions.end(), [&] (const Subscription& s) { return s.sender == Address { clientNumber, inputPort }; }))
    {
        // Kept in order of arrival, until the first reader's SUBSCRIBE_PORT request sends them on.
        client->waitingInDevice.push_back (message);
        return;
    }

    // Completes the fields common to all events. With bytes it makes a variable event, whose data
    // travels beside the header; the pointer in the header is set to null so that no address of
    // this process goes out.
    const auto send = [&] (snd_seq_event event, const unsigned char* bytes, int length)
    {
        event.queue = SNDRV_SEQ_QUEUE_DIRECT;
        event.source = { (unsigned char) clientNumber, (unsigned char) inputPort };
        event.dest = { SNDRV_SEQ_ADDRESS_SUBSCRIBERS, 0 };
        std::vector<unsigned char> header (eventSize);

        if (bytes != nullptr)
        {
            event.flags = SNDRV_SEQ_EVENT_LENGTH_VARIABLE;
            event.data.ext.len = (unsigned) length;
            event.data.ext.ptr = nullptr;
        }

        std::memcpy (header.data(), &event, eventSize);
        deliver (header, bytes, length);
    };

    const auto* raw = message.getRawData();
    const int size = message.getRawDataSize();

    if (size > 0 && raw[0] == 0xF0)
    {
        // The kernel's MIDI event encoder: a SysEx event ends at F7 or when
        // its buffer (256 bytes) is full, and the next one goes on from
        // there; a real-time byte in between is an event of its own at once,
        // ahead of the SysEx bytes still in the buffer.
        std::vector<unsigned char> buffered;

        // F0 01 F8 02 F7 gives a clock event first and then one SysEx event, F0 01 02 F7. A
        // message of 600 bytes in pieces of 256 gives events of 256, 256 and 88 bytes.
        for (int i = 0; i < size; ++i)
        {
            if (raw[i] >= 0xF8)
            {
                snd_seq_event event {};
                event.flags = SNDRV_SEQ_EVENT_LENGTH_FIXED;
                // Clock and active sensing are passed on; other real-time bytes are taken out of
                // the SysEx and dropped.
                event.type = raw[i] == 0xF8 ? SNDRV_SEQ_EVENT_CLOCK : raw[i] == 0xFE ? SNDRV_SEQ_EVENT_SENSING : SNDRV_SEQ_EVENT_NONE;

                if (event.type != SNDRV_SEQ_EVENT_NONE)
                    send (event, nullptr, 0);

                continue;
            }

            buffered.push_back (raw[i]);

            // The last condition sends out the rest of a message that does not end in F7.
            if ((int) buffered.size() == splitSize || raw[i] == 0xF7 || i == size - 1)
            {
                ++sysExEvents;
                snd_seq_event event {};
                event.type = SNDRV_SEQ_EVENT_SYSEX;
                send (event, buffered.data(), (int) buffered.size());
                buffered.clear();
            }
        }

        // Sent under the same hold of the lock as the reply, so no read can make room in between.
        // The count runs down to 0, so the burst comes once.
        for (; floodEvents > 0; --floodEvents)
        {
            snd_seq_event event {};
            event.type = SNDRV_SEQ_EVENT_NOTEON;
            event.flags = SNDRV_SEQ_EVENT_LENGTH_FIXED;
            event.queue = SNDRV_SEQ_QUEUE_DIRECT;
            event.source = { (unsigned char) floodClient, (unsigned char) floodPort };
            event.dest = { SNDRV_SEQ_ADDRESS_SUBSCRIBERS, 0 };
            // Channel 0, note 60, velocity 100; release velocity and duration are 0.
            event.data.note = { 0, 60, 100, 0, 0 };
            std::vector<unsigned char> bytes (eventSize);
            std::memcpy (bytes.data(), &event, eventSize);
            deliver (bytes, nullptr, 0);
        }

        return;
    }

    snd_seq_event event {};
    event.flags = SNDRV_SEQ_EVENT_LENGTH_FIXED;

    // The arguments make JUCE go by the status byte alone: a note-on with velocity 0 counts as a
    // note-on here, and the reader gets it as one.
    if (message.isMidiClock())
    {
        event.type = SNDRV_SEQ_EVENT_CLOCK;
    }
    else if (message.isNoteOn (true) || message.isNoteOff (false))
    {
        event.type = (raw[0] & 0xF0) == 0x90 ? SNDRV_SEQ_EVENT_NOTEON : SNDRV_SEQ_EVENT_NOTEOFF;
        event.data.note.channel = (unsigned char) (raw[0] & 0x0F);
        event.data.note.note = raw[1];
        event.data.note.velocity = raw[2];
    }
    else
    {
        // Other kinds of message are not translated and do not reach the readers.
        return;
    }

    send (event, nullptr, 0);
}

//==============================================================================
int UmockdevSequencerBridge::handleIoctl (UMockdevIoctlBase*, UMockdevIoctlClient* connection, void* bridge)
{
    // The pointer is the one given to g_signal_connect. The serve functions expect the lock to be
    // held and complete the request themselves; TRUE tells umockdev that it was handled.
    auto& self = *static_cast<UmockdevSequencerBridge*> (bridge);
    const std::lock_guard<std::mutex> guard (self.lock);
    self.serveIoctl (connection);
    return TRUE;
}

int UmockdevSequencerBridge::handleRead (UMockdevIoctlBase*, UMockdevIoctlClient* connection, void* bridge)
{
    auto& self = *static_cast<UmockdevSequencerBridge*> (bridge);
    const std::lock_guard<std::mutex> guard (self.lock);
    self.serveRead (connection);
    return TRUE;
}

int UmockdevSequencerBridge::handleWrite (UMockdevIoctlBase*, UMockdevIoctlClient* connection, void* bridge)
{
    auto& self = *static_cast<UmockdevSequencerBridge*> (bridge);
    const std::lock_guard<std::mutex> guard (self.lock);
    self.serveWrite (connection);
    return TRUE;
}

void UmockdevSequencerBridge::clientConnected (UMockdevIoctlBase*, UMockdevIoctlClient* connection, void* bridge)
{
    // Every open of the node is a new user client, numbered from 128.
    auto& self = *static_cast<UmockdevSequencerBridge*> (bridge);
    const std::lock_guard<std::mutex> guard (self.lock);
    // The lowest free number from 128 to 191, so 64 files can be open at once. A connection beyond
    // that gets no client, and its requests are answered with ENXIO.
    int number = firstUserClient;

    while (number < maxClients && self.findClient (number) != nullptr)
        ++number;

    if (number < maxClients)
        self.addClient (number, false, "Client-" + std::to_string (number)).connection = connection;
}

void UmockdevSequencerBridge::clientVanished (UMockdevIoctlBase*, UMockdevIoctlClient* connection, void* bridge)
{
    // Closing the file ends the client: its ports and subscriptions go.
    auto& self = *static_cast<UmockdevSequencerBridge*> (bridge);
    const std::lock_guard<std::mutex> guard (self.lock);

    if (auto* client = self.clientOfConnection (connection))
    {
        // removeClient() files a drain time under requester. Nobody waits for it on this path, so
        // it is erased right after.
        self.requester = client->number;
        self.removeClient (client->number);
        self.closingMs.erase (client->number);
    }
}

void UmockdevSequencerBridge::serveIoctl (UMockdevIoctlClient* connection)
{
    const auto request = umockdev_ioctl_client_get_request (connection);
    auto* argument = umockdev_ioctl_client_get_arg (connection);
    auto* self = clientOfConnection (connection);
    GError* error = nullptr;

    // Logged before any check, so refused requests appear as well.
    if (const auto* name = nameOf (request))
        requests.push_back (name);

    if (self == nullptr)
        return complete (connection, -1, ENXIO);

    // Any output that this request closes is then charged to this client, and serveRequest() waits
    // for it.
    requester = self->number;

    // The null pointer passed in carries just the type; the result points to umockdev's copy of
    // the caller's structure, and what is written there goes back to the caller.
    const auto resolve = [&] (auto* type) -> decltype (type)
    {
        using Struct = std::remove_pointer_t<decltype (type)>;
        return reinterpret_cast<Struct*> (umockdev_ioctl_data_resolve (argument, 0, sizeof (Struct), &error)->data);
    };

    // Shared by the queries for one client and for the next one, so both give the same picture.
    const auto fillClientInfo = [] (const Client& client, snd_seq_client_info& info)
    {
        info.client = client.number;
        info.type = client.kernel ? KERNEL_CLIENT : USER_CLIENT;
        std::memset (info.name, 0, sizeof info.name);
        // copy() adds no closing null; the cleared field supplies it, since at most 63 of the 64
        // bytes are written.
        client.name.copy (info.name, sizeof info.name - 1);
        info.filter = client.filter;
        info.event_lost = client.eventLost;
        std::memcpy (info.event_filter, client.eventFilter, sizeof info.event_filter);
        info.num_ports = (int) client.ports.size();
        info.pid = client.kernel ? -1 : (int) getpid();
        info.card = client.kernel ? client.card : -1;
        info.midi_version = 0;
        std::memset (info.reserved, 0, sizeof info.reserved);
    };

    const auto fillPortInfo = [] (const Client& client, const Port& port, snd_seq_port_info& info, const std::vector<Subscription>& subs)
    {
        info.addr = { (unsigned char) client.number, (unsigned char) port.number };
        std::memset (info.name, 0, sizeof info.name);
        port.name.copy (info.name, sizeof info.name - 1);
        info.capability = port.capability;
        info.type = port.type;
        info.midi_channels = port.midiChannels;
        info.midi_voices = info.synth_voices = 0;
        const Address address { client.number, port.number };
        // Counted afresh from the subscriptions: readers are those where the port sends, writers
        // those where it receives. There is no second counter to keep in step.
        info.read_use = (int) std::count_if (subs.begin(), subs.end(), [&] (const Subscription& s) { return s.sender == address; });
        info.write_use = (int) std::count_if (subs.begin(), subs.end(), [&] (const Subscription& s) { return s.dest == address; });
        info.kernel = nullptr;
        info.flags = 0;
        info.time_queue = 0;
    };

    switch (request)
    {
        case SNDRV_SEQ_IOCTL_PVERSION:
            *resolve ((int*) nullptr) = SNDRV_SEQ_VERSION;
            return complete (connection, 0);

        case SNDRV_SEQ_IOCTL_USER_PVERSION:
            return complete (connection, 0);

        case SNDRV_SEQ_IOCTL_CLIENT_ID:
            *resolve ((int*) nullptr) = self->number;
            return complete (connection, 0);

        // fileOpened() asks this to learn which client is behind a new file descriptor.
        case whichClientRequest:
            *resolve ((int*) nullptr) = self->number;
            return complete (connection, 0);

        case SNDRV_SEQ_IOCTL_SYSTEM_INFO:
        {
            auto* info = resolve ((snd_seq_system_info*) nullptr);
            std::memset (info, 0, sizeof *info);
            info->queues = 32;
            info->clients = maxClients;
            info->ports = 254;
            info->channels = 256;
            // Counts the kernel clients too, System and Midi Through included.
            info->cur_clients = (int) clients.size();
            info->cur_queues = 0;
            return complete (connection, 0);
        }

        case SNDRV_SEQ_IOCTL_RUNNING_MODE:
        {
            auto* info = resolve ((snd_seq_running_info*) nullptr);

            if (findClient (info->client) == nullptr)
                return complete (connection, -1, ENOENT);

            // cpu_mode is the size of the caller's long: on a 64-bit machine 4 and 8 pass and 16
            // is refused. Big-endian callers are turned away.
            if (info->big_endian != 0 || info->cpu_mode > sizeof (long))
                return complete (connection, -1, EINVAL);

            return complete (connection, 0);
        }

        case SNDRV_SEQ_IOCTL_GET_CLIENT_INFO:
        {
            auto* info = resolve ((snd_seq_client_info*) nullptr);
            auto* client = findClient (info->client);

            if (client == nullptr)
                return complete (connection, -1, ENOENT);

            fillClientInfo (*client, *info);
            return complete (connection, 0);
        }

        case SNDRV_SEQ_IOCTL_SET_CLIENT_INFO:
        {
            auto* info = resolve ((snd_seq_client_info*) nullptr);

            // A client may change its own record and no other.
            if (info->client != self->number)
                return complete (connection, -1, EPERM);

            if (info->type != USER_CLIENT)
                return complete (connection, -1, EINVAL);

            // An empty name keeps the old one. The length is limited because the field may come
            // without a closing null.
            if (info->name[0] != 0)
                self->name.assign (info->name, strnlen (info->name, sizeof info->name - 1));

            self->filter = info->filter;
            // The caller's value replaces the count, so writing 0 resets it.
            self->eventLost = info->event_lost;
            std::memcpy (self->eventFilter, info->event_filter, sizeof self->eventFilter);
            return complete (connection, 0);
        }

        case SNDRV_SEQ_IOCTL_QUERY_NEXT_CLIENT:
        {
            // From the number after the one given: a zeroed info starts at 1.
            auto* info = resolve ((snd_seq_client_info*) nullptr);
            // Anything below 0 counts as -1, from which the search finds client 0, System. To walk
            // the list, a caller passes the structure back until it gets ENOENT.
            const auto next = clients.upper_bound (std::max (-1, info->client));

            if (next == clients.end())
                return complete (connection, -1, ENOENT);

            fillClientInfo (*next->second, *info);
            return complete (connection, 0);
        }

        case SNDRV_SEQ_IOCTL_CREATE_PORT:
        {
            auto* info = resolve ((snd_seq_port_info*) nullptr);

            if (info->addr.client != self->number)
                return complete (connection, -1, EPERM);

            // A kernel pointer is for drivers inside the kernel; a program must leave it null.
            if (info->kernel != nullptr)
                return complete (connection, -1, EINVAL);

            const bool given = (info->flags & SNDRV_SEQ_PORT_FLG_GIVEN_PORT) != 0;
            const auto number = addPort (*self, given ? info->addr.port : -1,
                                         std::string (info->name, strnlen (info->name, sizeof info->name)), info->capability, info->type);

            if (number < 0)
                return complete (connection, -1, -number);

            // addPort() gives a user client's port 0 channels; the creator's own number replaces
            // that.
            self->ports[number].midiChannels = info->midi_channels;
            // Filled in again so that the caller learns the number it was given.
            fillPortInfo (*self, self->ports[number], *info, subscriptions);
            return complete (connection, 0);
        }

        case SNDRV_SEQ_IOCTL_DELETE_PORT:
        {
            auto* info = resolve ((snd_seq_port_info*) nullptr);

            if (info->addr.client != self->number)
                return complete (connection, -1, EPERM);

            if (self->ports.count (info->addr.port) == 0)
                return complete (connection, -1, ENOENT);

            removePort (*self, info->addr.port);
            return complete (connection, 0);
        }

        case SNDRV_SEQ_IOCTL_GET_PORT_INFO:
        case SNDRV_SEQ_IOCTL_QUERY_NEXT_PORT:
        {
            auto* info = resolve ((snd_seq_port_info*) nullptr);
            auto* client = findClient (info->addr.client);

            if (client == nullptr)
                return complete (connection, -1, ENXIO);

            // Asking for the next port after 0 starts the search at 1; ports need not be numbered
            // without gaps.
            const auto port = request == SNDRV_SEQ_IOCTL_GET_PORT_INFO ? client->ports.find (info->addr.port)
                                                                       : client->ports.lower_bound ((unsigned char) (info->addr.port + 1)); // 255 wraps to 0

            if (port == client->ports.end())
                return complete (connection, -1, ENOENT);

            fillPortInfo (*client, port->second, *info, subscriptions);
            return complete (connection, 0);
        }

        case SNDRV_SEQ_IOCTL_SUBSCRIBE_PORT:
        case SNDRV_SEQ_IOCTL_UNSUBSCRIBE_PORT:
        {
            auto* subscription = resolve ((snd_seq_port_subscribe*) nullptr);
            const Address sender { subscription->sender.client, subscription->sender.port };
            const Address dest { subscription->dest.client, subscription->dest.port };
            auto* senderPort = findPort (sender);
            auto* destPort = findPort (dest);
            const bool subscribing = request == SNDRV_SEQ_IOCTL_SUBSCRIBE_PORT;

            // The same missing port gives EINVAL when subscribing and ENXIO when unsubscribing.
            if (senderPort == nullptr || destPort == nullptr)
                return complete (connection, -1, subscribing ? EINVAL : ENXIO);

            // A third client may connect only what exports; each side must
            // allow it unless the caller is that side.
            if (self->number != sender.client && self->number != dest.client
                && ((senderPort->capability | destPort->capability) & SNDRV_SEQ_PORT_CAP_NO_EXPORT) != 0)
                return complete (connection, -1, EPERM);

            // A client may use its own port whatever its bits say; the check protects ports of
            // others.
            if (self->number != sender.client && (senderPort->capability & readable) != readable)
                return complete (connection, -1, EPERM);

            if (self->number != dest.client && (destPort->capability & writable) != writable)
                return complete (connection, -1, EPERM);

            const auto existing = std::find_if (subscriptions.begin(), subscriptions.end(), [&] (const Subscription& s)
                                                { return s.sender == sender && s.dest == dest; });

            if (subscribing)
            {
                // The sender's readers and the receiver's writers: an
                // exclusive subscription must be alone in both, and keeps
                // every other out until it ends.
                const bool exclusive = (subscription->flags & SNDRV_SEQ_PORT_SUBS_EXCLUSIVE) != 0;
                // Both lists are taken before the new subscription is added, so an empty one below
                // means that this is the first in its direction.
                std::vector<Subscription> readers, writers;
                std::copy_if (subscriptions.begin(), subscriptions.end(), std::back_inserter (readers), [&] (const Subscription& s) { return s.sender == sender; });
                std::copy_if (subscriptions.begin(), subscriptions.end(), std::back_inserter (writers), [&] (const Subscription& s) { return s.dest == dest; });
                const auto holdsAlone = [] (const std::vector<Subscription>& group)
                {
                    return std::any_of (group.begin(), group.end(), [] (const Subscription& s) { return s.exclusive; });
                };

                if (existing != subscriptions.end() || holdsAlone (readers) || holdsAlone (writers)
                    || (exclusive && (! readers.empty() || ! writers.empty())))
                    return complete (connection, -1, EBUSY);

                // The first subscription in a direction opens the driver's raw
                // MIDI substream, which another program may have.
                if ((destPort->refusesWriters && writers.empty()) || (senderPort->refusesReaders && readers.empty()))
                    return complete (connection, -1, EAGAIN);

                // The flag is stored because it goes on barring others for as long as the
                // subscription lasts.
                subscriptions.push_back ({ sender, dest, exclusive });
                announce (SNDRV_SEQ_EVENT_PORT_SUBSCRIBED, sender, dest);

                // The driver reads the device's endpoint again: what waited
                // in the device comes with the next USB frames.
                if (auto* device = findClient (sender.client); readers.empty() && device != nullptr && device->device != nullptr
                                                                 && ! device->waitingInDevice.empty())
                {
                    // The message list is taken under the lock but sent without it, since
                    // emitFromDevice() locks for itself. If the reader has left again by then, the
                    // messages go back to waiting in the device.
                    bus.schedule (usbFrameMs, [this, number = device->number, session = device->session]
                    {
                        std::vector<juce::MidiMessage> waiting;
                        {
                            const std::lock_guard<std::mutex> guard (lock);

                            if (auto* client = findClient (number); client != nullptr && client->session == session)
                                std::swap (waiting, client->waitingInDevice);
                        }

                        for (const auto& message : waiting)
                            emitFromDevice (number, session, message);
                    });
                }
            }
            else
            {
                if (existing == subscriptions.end())
                    return complete (connection, -1, ENOENT);

                // Erased before the check for a last writer, which counts the subscriptions that
                // remain.
                subscriptions.erase (existing);
                announce (SNDRV_SEQ_EVENT_PORT_UNSUBSCRIBED, sender, dest);
                writerMayHaveLeft (dest);
            }

            return complete (connection, 0);
        }

        case SNDRV_SEQ_IOCTL_QUERY_SUBS:
        {
            // The subscriptions of a port, one by index: those reading from
            // it, or those writing to it, and the address at their other end.
            auto* query = resolve ((snd_seq_query_subs*) nullptr);
            const Address root { query->root.client, query->root.port };

            if (findPort (root) == nullptr)
                return complete (connection, -1, ENXIO);

            // Any type other than READ is answered with the port's writers.
            const bool readers = query->type == SNDRV_SEQ_QUERY_SUBS_READ;
            std::vector<Address> others;

            for (const auto& s : subscriptions)
                if (readers ? s.sender == root : s.dest == root)
                    others.push_back (readers ? s.dest : s.sender);

            // Set before the index is checked, so the number is filled in even when the index is
            // out of range. With 2 subscriptions, indexes 0 and 1 are answered and 2 gives ENOENT.
            query->num_subs = (int) others.size();

            if (query->index < 0 || query->index >= (int) others.size())
                return complete (connection, -1, ENOENT);

            query->addr = { (unsigned char) others[(size_t) query->index].client, (unsigned char) others[(size_t) query->index].port };
            query->queue = 0;
            query->flags = 0;
            return complete (connection, 0);
        }

        default:
            // Printed so that a test that needs a further request shows which one it is.
            g_printerr ("sequencer: request 0x%lx is not served\n", request);
            return complete (connection, -1, ENOTTY);
    }
}

void UmockdevSequencerBridge::serveRead (UMockdevIoctlClient* connection)
{
    auto* client = clientOfConnection (connection);
    auto* argument = umockdev_ioctl_client_get_arg (connection);
    requests.push_back ("read");

    if (client == nullptr)
        return complete (connection, -1, ENXIO);

    // The loss is reported once and the whole queue goes with it: events that were still waiting
    // are not delivered afterwards. The next read starts afresh.
    if (client->overflow)
    {
        client->overflow = false;
        client->fifo.clear();
        client->cellsQueued = 0;
        return complete (connection, -1, ENOSPC);
    }

    // As many whole events as fit, each variable one followed by its data
    // padded to whole events; never part of one.
    auto* buffer = argument->data;
    const auto count = (long) argument->data_len;
    long result = 0;

    while (! client->fifo.empty() && count - result >= eventSize)
    {
        auto& queued = client->fifo.front();
        const int dataLength = (int) queued.data.size();
        // 30 bytes of data are padded to 57 / 28 x 28 = 56, so the event takes 84 bytes of the
        // buffer.
        const int padded = isVariable (queued.event) ? (dataLength + eventSize - 1) / eventSize * eventSize : 0;

        if (count - result < eventSize + padded)
            break;

        auto event = queued.event;

        if (isVariable (event))
        {
            // The top two bits are flags for the kernel's own use and not part of the length a
            // reader may see.
            event.data.ext.len &= ~extMask;
            event.data.ext.ptr = nullptr;
        }

        std::memcpy (buffer + result, &event, eventSize);
        // The padding is zeroed first and the data copied over its beginning, so the reader gets
        // no leftover bytes.
        std::memset (buffer + result + eventSize, 0, (size_t) padded);

        if (dataLength > 0)
            std::memcpy (buffer + result + eventSize, queued.data.data(), (size_t) dataLength);

        result += eventSize + padded;
        // Gives back exactly what deliverTo() counted for this event.
        client->cellsQueued -= isVariable (queued.event) ? cellsOf (dataLength) : 1;
        client->fifo.pop_front();
    }

    if (client->fifo.empty())
    {
        std::uint64_t value = 0;
        // A single read sets the eventfd's counter to 0 however many events were added. While
        // events remain it is left alone, so polling still reports the file as readable.
        [[maybe_unused]] const auto read = ::read (client->readiness, &value, sizeof value);
    }

    // An empty queue is answered at once. Waiting here would hold the lock that every delivery
    // needs.
    if (result == 0)
        return complete (connection, -1, EAGAIN);

    complete (connection, result);
}

void UmockdevSequencerBridge::serveWrite (UMockdevIoctlClient* connection)
{
    auto* client = clientOfConnection (connection);
    auto* argument = umockdev_ioctl_client_get_arg (connection);
    requests.push_back ("write");

    if (client == nullptr)
        return complete (connection, -1, ENXIO);

    // Only whole events; a variable one's data follows it unpadded.
    const auto* buffer = argument->data;
    const auto count = (long) argument->data_len;
    long written = 0;
    // The answer when the first event is already malformed or cannot be sent; a failed direct
    // delivery puts its own error here.
    int error = EINVAL;

    while (count - written >= eventSize)
    {
        // Copied because the source, and sometimes the destination and queue, are changed below.
        std::vector<unsigned char> bytes (buffer + written, buffer + written + eventSize);
        auto* event = reinterpret_cast<snd_seq_event*> (bytes.data());
        // Whatever the writer put there, the event carries the writer's own client number.
        event->source.client = (unsigned char) client->number;
        long length = eventSize;
        const unsigned char* data = nullptr;
        int dataLength = 0;

        const auto lengthType = event->flags & SNDRV_SEQ_EVENT_LENGTH_MASK;
        // The types from SysEx to the last of the five USR_VAR ones must come with variable length
        // and all others must not; the test below refuses either mismatch.
        const bool variableType = event->type >= SNDRV_SEQ_EVENT_SYSEX && event->type < SNDRV_SEQ_EVENT_USR_VAR0 + 5;

        if ((lengthType == SNDRV_SEQ_EVENT_LENGTH_FIXED && variableType)
            || (lengthType == SNDRV_SEQ_EVENT_LENGTH_VARIABLE
                && (! variableType || (int) (event->data.ext.len & ~extMask) >= maxVariableLength)))
            break;

        // Skipped, but counted as written, so the caller does not send it again.
        if (event->type == SNDRV_SEQ_EVENT_NONE)
        {
            written += length;
            continue;
        }

        if (isVariable (*event))
        {
            dataLength = (int) (event->data.ext.len & ~extMask);

            // An event with 10 bytes of data needs 38 bytes; if fewer remain, it is not sent in
            // part.
            if (dataLength + length > count - written)
                break;

            data = buffer + written + eventSize;
            length += dataLength;
        }

        // An older way to address the subscribers, through the queue field; it is rewritten to the
        // form that deliver() knows.
        if (event->queue == SNDRV_SEQ_ADDRESS_SUBSCRIBERS)
        {
            event->dest.client = SNDRV_SEQ_ADDRESS_SUBSCRIBERS;
            event->queue = SNDRV_SEQ_QUEUE_DIRECT;
        }

        // Sending to subscribers needs a source port that the writer really has, as the
        // subscribers are found by it.
        if (event->dest.client == SNDRV_SEQ_ADDRESS_SUBSCRIBERS && client->ports.count (event->source.port) == 0)
            break;

        // There are no queues here: only direct events are delivered.
        if (event->queue != SNDRV_SEQ_QUEUE_DIRECT)
            break;

        // ENOENT when the addressed port does not exist, ENOMEM when its reader's queue is full.
        if (const auto delivered = deliver (bytes, data, dataLength); delivered < 0 && event->dest.client != SNDRV_SEQ_ADDRESS_SUBSCRIBERS)
        {
            error = -delivered;
            break;
        }

        written += length;
    }

    // Events before a bad one have been delivered, so the count is returned in place of the error.
    // If the second of two 28-byte events fails, the result is 28, and the error shows when the
    // caller tries the rest.
    if (written > 0)
        return complete (connection, written);

    complete (connection, -1, error);
}

//==============================================================================
// The poll of the test program's files of the node.

bool UmockdevSequencerBridge::isSequencerPath (const char* path) const
{
    return path != nullptr && std::strcmp (path, "/dev/snd/seq") == 0;
}

void UmockdevSequencerBridge::fileOpened (int fd)
{
    int number = -1;

    // The request passes through the node's handler, which takes the bridge's lock, so this must
    // run without it. A file of another kind, or one without a client, fails here and stays
    // untracked.
    if (fd >= trackedFiles || ::ioctl (fd, whichClientRequest, &number) != 0)
        return;

    const std::lock_guard<std::mutex> guard (fileLock);
    clientOfFile[fd] = number;
    sequencerFiles[fd] = true;
}

// Ends the client behind the file and returns how many milliseconds its output needs to drain; the
// wait itself is left to the caller. Gives 0 for a file that is not tracked.
int UmockdevSequencerBridge::fileClosed (int fd)
{
    if (! mayBeSequencerFile (fd))
        return 0;

    int number = -1;
    {
        const std::lock_guard<std::mutex> guard (fileLock);
        const auto file = clientOfFile.find (fd);

        if (file == clientOfFile.end())
            return 0;

        number = file->second;
        clientOfFile.erase (file);
        // A request still under way shares ownership of its mutex, so it can finish after the
        // entry is gone.
        requestLocks.erase (fd);
        sequencerFiles[fd] = false;
    }

    // The kernel ends the client when its file is closed; umockdev tells of
    // a closed node only when the process ends.
    const std::lock_guard<std::mutex> guard (lock);
    // Makes removeClient() file the drain time under the closing client, where it is picked up two
    // lines below.
    requester = number;
    removeClient (number);
    const auto drain = closingMs[number];
    closingMs.erase (number);
    return drain;
}

// Runs one call on the file, then sleeps for as long as the output it closed needs to drain. A
// file that is not tracked is simply passed through.
int UmockdevSequencerBridge::serveRequest (int fd, const std::function<int()>& request)
{
    std::shared_ptr<std::mutex> order;
    int number = -1;
    {
        const std::lock_guard<std::mutex> guard (fileLock);
        const auto file = clientOfFile.find (fd);

        if (file == clientOfFile.end())
            return request();

        number = file->second;
        auto& entry = requestLocks[fd];

        if (entry == nullptr)
            entry = std::make_shared<std::mutex>();

        order = entry;
    }

    // The kernel serves one request of a client at a time, and closing the
    // last writer of a device's port waits there until its output drained
    // (the client's other requests wait behind it; other clients do not).
    const std::lock_guard<std::mutex> inOrder (*order);
    // Made while neither lock nor fileLock is held, because the handler that serves it takes lock.
    const auto result = request();
    int drain = 0;
    {
        const std::lock_guard<std::mutex> guard (lock);
        // Read and erased in one go, so that the next request does not wait for the same drain
        // again.
        drain = closingMs[number];
        closingMs.erase (number);
    }

    // Sleeps with just this file's mutex held, so requests on other files go on.
    if (drain > 0)
        std::this_thread::sleep_for (std::chrono::milliseconds (drain));

    return result;
}

// Gives the caller a file descriptor of its own to poll, which it has to close. It shares its
// counter with the client's eventfd, so it becomes readable when an event is queued. The result is
// -1 when the file is not tracked or its client has ended.
int UmockdevSequencerBridge::readinessOf (int fd)
{
    if (! mayBeSequencerFile (fd))
        return -1;

    int number = -1;
    {
        const std::lock_guard<std::mutex> guard (fileLock);
        const auto file = clientOfFile.find (fd);

        if (file == clientOfFile.end())
            return -1;

        number = file->second;
    }

    // A copy: the client may end while its file is polled.
    const std::lock_guard<std::mutex> guard (lock);
    auto* client = findClient (number);
    return client != nullptr ? fcntl (client->readiness, F_DUPFD_CLOEXEC, 0) : -1;
}

} // namespace HalvorinTest
