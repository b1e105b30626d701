#pragma once

#include "UmockdevUsbTree.h"

#include <SimulatedBus.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

namespace HalvorinTest
{

/** The ALSA sequencer of a Linux kernel at /dev/snd/seq in a umockdev
    testbed, for the real alsa-lib and the framework's ALSA MIDI code: every
    open of the node is a user client; the system client 0 has its Timer and
    Announce ports and announces clients and ports as they come and go; every
    device of the simulated bus in normal mode is a kernel client named after
    the device, with its port named as the USB-MIDI driver names it and a
    sound card in sysfs under its USB interface; and so is each of the bus's
    other MIDI ports. Events reach a device's firmware through the simulator's
    USB-MIDI face, and its replies come back as the kernel's MIDI event
    encoder splits them.

    umockdev's node never becomes ready for poll(), so the test program gets
    the kernel's poll for the node from this bridge (it defines poll, open and
    close, which pass everything else on). Reads never block: the framework
    opens the sequencer non-blocking. Needs the umockdev preload library. */
/** Which of the process's files are the sequencer node's. */
constexpr int trackedFiles = 4096;
extern std::atomic<bool> sequencerFiles[trackedFiles];

class UmockdevSequencerBridge
{
public:
    /** Serves the sequencer in this testbed (one the USB bridge may share). */
    explicit UmockdevSequencerBridge (UMockdevTestbed* testbed);
    ~UmockdevSequencerBridge();

    /** Brings the kernel clients in line with the bus (done on every change
        of the bus's presence). */
    void sync();

    /** The kernel's encoder ends a SysEx event after 256 bytes; a test may
        split every reply at another size to prove the reassembly. */
    void setSysExSplitSize (int bytes);

    /** The sequencer requests served so far, by name ("SUBSCRIBE_PORT",
        "read", "write"). */
    std::vector<std::string> requestLog();

    /** The client number of the device's sequencer client now, or -1. */
    int clientOf (const Halvorin::Simulation::SimulatedDevice& device);

    /** The SysEx events the devices' ports have sent. */
    int sysExEventsFromDevices();

    /** The name a client had when it ended (or has now). */
    std::string clientName (int number);

    /** The events the Announce port has sent, as "CLIENT_START 20",
        "PORT_EXIT 20:0", "PORT_SUBSCRIBED 20:0>128:0". */
    std::vector<std::string> announcements();

    /** A device's sequencer client appears this long after the device
        arrives in normal mode (USB enumeration, the card's registration, the
        first time a module's loading); 0, the default: at once. */
    void setArrivalDelayMs (int ms);

    /** Its port follows the client's start this long after; 0: at once,
        though a reader may still come between the two announcements. */
    void setPortDelayMs (int ms);

    /** Another program's burst: right behind the next reply of a device,
        before any reader runs, this many note events leave the other
        program's port for its subscribers. */
    void floodBehindNextReply (int client, int port, int events);

    /** How many events the client lost to a full input queue. */
    int eventsLostBy (int client);

    static constexpr int kernelSplitSize = 256;

    struct Client;
    struct Port;

    /** For the poll, open and close of the test program; null while no bridge lives. */
    static UmockdevSequencerBridge* active();

    /** Whether the file may be one of the node's: a lock-free look, for the
        close and poll of everything in the process (ThreadSanitizer's own
        reports among them, which must not meet the bridge's locks). */
    static bool mayBeSequencerFile (int fd)
    {
        return fd >= 0 && fd < trackedFiles && sequencerFiles[fd].load (std::memory_order_acquire);
    }
    bool isSequencerPath (const char* path) const;
    void fileOpened (int fd);
    /** Ends the file's client; returns how long the close takes (the
        device's output drained when it was its last writer), in ms. */
    int fileClosed (int fd);
    /** Runs one request of the test program on a file of the node, as the
        kernel serves a client's requests: one at a time, and a request that
        closes the last writer of a device's port returns once its output
        has drained. */
    int serveRequest (int fd, const std::function<int()>& request);
    /** A copy of the event descriptor that is readable while the client
        behind this file has events to read, or -1 when the file is none of
        ours. */
    int readinessOf (int fd);

private:
    struct Address
    {
        int client, port;
        bool operator== (const Address& other) const { return client == other.client && port == other.port; }
    };

    struct Subscription
    {
        Address sender, dest;
        bool exclusive = false;
    };

    static int handleIoctl (UMockdevIoctlBase*, UMockdevIoctlClient*, void* bridge);
    static int handleRead (UMockdevIoctlBase*, UMockdevIoctlClient*, void* bridge);
    static int handleWrite (UMockdevIoctlBase*, UMockdevIoctlClient*, void* bridge);
    static void clientConnected (UMockdevIoctlBase*, UMockdevIoctlClient*, void* bridge);
    static void clientVanished (UMockdevIoctlBase*, UMockdevIoctlClient*, void* bridge);

    // With the lock held:
    void serveIoctl (UMockdevIoctlClient* connection);
    void serveRead (UMockdevIoctlClient* connection);
    void serveWrite (UMockdevIoctlClient* connection);
    Client* clientOfConnection (UMockdevIoctlClient* connection);
    Client* findClient (int number);
    Port* findPort (const Address& address);
    Client& addClient (int number, bool kernel, const std::string& name);
    void removeClient (int number);
    int addPort (Client& client, int number, const std::string& name, unsigned capability, unsigned type);
    void removePort (Client& client, int number);
    void addPendingPorts();
    void scheduleDeviceReading (Client& device);
    void deviceReads (Client& device, const unsigned char* data, int dataLength);
    int drainTimeOf (const Client& device) const;
    void writerMayHaveLeft (Address port);
    void lastWriterLeft (Client& device);
    void announce (int type, Address what, Address other = {});
    int deliver (const std::vector<unsigned char>& event, const unsigned char* data, int dataLength);
    int deliverTo (Address dest, std::vector<unsigned char> event, const unsigned char* data, int dataLength);
    void receiveOnDevicePort (Client& client, const std::vector<unsigned char>& event, const unsigned char* data, int dataLength);
    void emitFromDevice (int clientNumber, int session, const juce::MidiMessage& message);

    void addCardInSysfs (Client& client);
    void removeCardFromSysfs (Client& client);

    Halvorin::Simulation::SimulatedBus& bus;
    UMockdevTestbed* testbed = nullptr;
    UMockdevIoctlBase* handler = nullptr;
    std::string rootDirectory;
    std::shared_ptr<UmockdevUsbTree> usbTree;   // shared with the USB bridge: one socket, two faces

    std::mutex lock;
    std::map<int, std::unique_ptr<Client>> clients;
    std::vector<Subscription> subscriptions;
    std::vector<std::string> requests, announced;
    std::map<int, std::string> lastNames;

    std::mutex fileLock;                // taken by every close(), also under the lock
    std::map<int, int> clientOfFile;    // the test program's open files of the node
    std::map<int, std::shared_ptr<std::mutex>> requestLocks;   // one per file: its client's requests in turn
    int requester = -1;                 // the client whose request is being served
    std::map<int, int> closingMs;       // how long a client's request or close drains a device's output
    int splitSize = kernelSplitSize;
    int arrivalDelayMs = 0, portDelayMs = 0;
    int floodClient = -1, floodPort = 0, floodEvents = 0;
    std::map<std::string, juce::uint32> arrivals;   // devices whose client is still to come, and when
    int sysExEvents = 0;
    int listenerId = 0;
};

} // namespace HalvorinTest
