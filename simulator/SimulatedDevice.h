#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <deque>
#include <optional>
#include <vector>

namespace Halvorin::Simulation
{

/** One simulated Cadentor or Zinda II: its identity, stored firmware version,
    flash pages and mode, and the device side of both protocols (bootloader
    over USB, SysEx over USB-MIDI). It is owned and driven by SimulatedBus,
    which holds the lock around every call. */
class SimulatedDevice
{
public:
    enum class Mode { normal, bootloader, unplugged };

    static constexpr int numPages = 128;
    static constexpr int pageWords = 256;
    static constexpr juce::uint32 erasedWord = 0xFFFFFFFF;

    /** Answers the device gives to commands it refuses; none of them is a
        code the host expects. */
    static constexpr juce::uint32 answerBrokenFrame = 0xE0;
    static constexpr juce::uint32 answerChunkOutOfOrder = 0xE1;
    static constexpr juce::uint32 answerRefused = 0xE3;

    struct Command
    {
        int code;
        std::vector<juce::uint32> data;
        int atTransfer = 0;   // the number of the transfer that brought it
    };

    /** A fault of the USB face, hit by the bulk transfer with this number
        (counting every bulk transfer to the device from 1). */
    struct UsbFault
    {
        enum class Kind
        {
            unplug,         // the device leaves the bus; the transfer fails with errorCode
            timeout,        // LIBUSB_ERROR_TIMEOUT after bytesMoved bytes; the device sees nothing
            shortTransfer,  // success, but only bytesMoved bytes move
            wrongAnswer,    // an IN transfer delivers `answer` instead of the real response
            babble          // an IN transfer gets more bytes than asked: LIBUSB_ERROR_OVERFLOW
        };

        Kind kind;
        int atTransfer;
        int errorCode = -4;
        int bytesMoved = 0;
        juce::uint32 answer = 0;
    };

    /** A fault hit by the next `times` commands with this code: the command
        is carried out, then answered with `answer` instead, or not answered,
        or the device is pulled out as the command arrives (before it acts). */
    struct CommandFault
    {
        enum class Kind { wrongAnswer, noAnswer, unplug };

        int command;
        Kind kind;
        int times = 1;
        juce::uint32 answer = 0;
    };

    SimulatedDevice (int hardwareId, juce::uint16 versionBlob, Mode mode);

    //==============================================================================
    // Identity and storage
    int hardwareId;
    juce::uint16 versionBlob;
    std::optional<int> bootloaderReportedId;  // a bootloader that reports another id
    std::array<std::array<juce::uint32, pageWords>, numPages> flash;
    std::array<bool, numPages> pageStoredEncrypted {};
    Mode mode;

    /** USB descriptor ids; another product id makes a device we must not count. */
    int vendorId = 0x28E9;
    int productId = 0xA1E4;
    int activeConfiguration = 1;

    //==============================================================================
    // Bootloader face
    std::array<juce::uint32, pageWords> receivedPage {};
    int receivedChunks = 0;
    bool receivedPageComplete = false;
    std::optional<std::array<juce::uint32, 4>> aesIV;  // since entering the bootloader
    std::deque<juce::uint32> pendingAnswers;  // waiting in the IN endpoint, oldest first
    /** Whether an answer the host did not read stays in the IN endpoint when
        the next command arrives (not known of the real bootloader); by
        default it is dropped. */
    bool keepsUnreadAnswers = false;
    bool restartRequested = false;  // 0x01 was accepted; the bus restarts the device
    std::vector<Command> traffic;
    int transferCount = 0;
    int usbSession = 0;  // grows on every arrival on the bus; stale handles see NO_DEVICE
    std::vector<UsbFault> usbFaults;
    std::vector<CommandFault> commandFaults;
    bool unplugRequested = false;       // a command fault pulled the device out; the bus does it
    std::optional<juce::uint16> storesVersionInstead;  // a version write that stores another blob
    int crcChecks = 0;
    int failCrcChecksFrom = 0;  // 1-based CRC check number from which checks fail; 0: none
    int failCrcChecksCount = 0;

    /** What one bulk transfer did on the wire. */
    struct WireOutcome
    {
        enum class Status
        {
            completed,  // `moved` bytes moved
            nak,        // `moved` bytes moved, then the device took or gave nothing more: the host times out
            leftBus,    // the device left the bus during the transfer; the host sees `errorCode`
            babble      // an IN transfer got more bytes than asked (`moved` is the buffer's size)
        };

        Status status = Status::completed;
        int moved = 0;
        int errorCode = 0;  // a libusb code, for leftBus
    };

    /** One bulk transfer to (OUT) or from (IN) the bootloader, with the
        fault of its number. Leaving the bus and restarting are flagged
        (unplugRequested, restartRequested) for the bus to carry out. */
    WireOutcome bulkTransfer (bool in, juce::uint8* data, int length);

    /** Handles the bytes of one bulk OUT transfer (a whole command). */
    void receiveCommandBytes (const juce::uint8* bytes, int length);

    /** Takes the pending answer for a bulk IN transfer, if there is one. */
    std::optional<juce::uint32> takeAnswer();

    /** Called on every entry into bootloader mode. */
    void enterBootloader();

    /** Sets the configuration; like any reset, it forgets what resetBootloaderState() does. */
    void configure (int configuration);

    /** What a reset forgets: the IV, pending answers, a page in reception. */
    void resetBootloaderState();

    std::vector<int> commandCodes() const;

    //==============================================================================
    // Normal-mode (USB-MIDI) face
    int serial = 0;                   // set by the bus; numbers the MIDI ports
    int normalSession = 0;            // grows on every arrival in normal mode
    juce::String midiPortBaseName;    // the product name; empty: the model's display name
    juce::String midiJackName { "Commands" }; // empty: the firmware names no jack
    juce::String midiOutputName;      // empty: the port name (see getMidiPortName)
    juce::String midiInputName;       // empty: the port name
    juce::String usbPortPath;         // bus and ports ("1-2.3"); the bus gives "1-<serial>"
    bool oldFirmwareFormat = false;   // old Cadentor firmware: answers only the old request
    int oldReplyLength = 164;         // data bytes of the old error-data dump
    std::optional<int> midiReportedId;
    bool outputOpenFails = false;
    bool inputOpenFails = false;
    /** The firmware takes no more MIDI from the host (busy, or hung): what
        is sent waits in the system's buffer, which closing the port drains;
        or it does so after reading this many SysEx messages (-1: never). */
    bool stopsReadingMidi = false;
    int midiReadsBeforeStall = -1;
    /** The system tells which USB port its MIDI ports belong to (Linux, from
        sysfs); false as on Windows, which places only the bootloader. */
    bool midiPortPlaced = true;

    /** otherMessagesFirst: a note and a clock before the reply; foreignSysExFirst:
        SysEx that another program on the port gets from the device (a universal
        identity reply, another maker's message) before the reply. */
    enum class MidiReplyFault { none, noReply, lateReply, shortReply, otherMessagesFirst, foreignSysExFirst };
    MidiReplyFault midiReplyFault = MidiReplyFault::none;
    int lateReplyMs = 700;
    int repliesBeforeSilence = -1;    // answers this many requests, then none; -1: no limit
    int replyDelayMs = 5;
    /** The device sends its clock (F8) and active sensing (FE) amid a long
        reply's bytes (after its 100th and 200th data byte); only the
        emulated sequencer's encoder takes them apart as the kernel does. */
    bool realTimeBytesInReply = false;
    /** The host reads the device's MIDI endpoint only while some port reads
        its input: meanwhile what the firmware sends waits in the device, and
        goes out in the USB frame after a port is opened again. Both are
        forgotten when the device leaves normal mode. */
    int midiInputsOpen = 0;
    std::vector<juce::MemoryBlock> midiWaitingInDevice;   // each message's bytes
    /** Lives as long as this device: a bus reset numbers its devices anew,
        so a port of one that is gone may name a new one. */
    std::shared_ptr<char> lifetime = std::make_shared<char>();

    std::vector<juce::MemoryBlock> receivedSysEx;  // data bytes of every SysEx received

    /** The SysEx reply data bytes this device gives to a message; empty when
        it does not answer. */
    std::vector<juce::uint8> sysExReplyTo (const juce::uint8* data, int size) const;

    //==============================================================================
    // Restarts
    /** How long the device is off the bus after a restart command before it
        arrives in the other mode: a real one re-enumerates (and, in normal
        mode, the system binds its MIDI driver) in one to a few seconds, more
        behind a hub. The defaults are those of a device plugged in directly;
        tests that are not about restarts make them quick. */
    int restartDelayMs = 1500;          // bootloader -> normal firmware
    int bootloaderEntryDelayMs = 1000;  // normal firmware -> bootloader
    bool neverComesBackAfterRestart = false;
    /** A host slower than the bootloader's departure after its restart
        command (a loaded machine, a sanitizer build, USB pass-through): the
        answer to 0x01 is read only once the device has left the bus, and the
        host then sees this libusb code (-4 no device, or -1 I/O error).
        0: the host reads the answer in time. */
    int restartAnswerReadAfterDepartureAs = 0;
    bool restartAnswerUnread = false;  // set by the bus while such an answer waits

    /** The product name: the name of the device's sound card and sequencer client. */
    juce::String getMidiProductName() const;

    /** Its one port, as the Linux USB-MIDI driver names it: "<product> <jack>",
        or "<product> MIDI 1" when the firmware names no jack. */
    juce::String getMidiPortName() const;

    juce::String getMidiOutputName() const;
    juce::String getMidiInputName() const;

    /** The data bytes of the SysEx that restarts the device into its bootloader. */
    static bool isRestartToBootloaderCommand (const juce::uint8* data, int size);

private:
    void answer (juce::uint32 word) { pendingAnswers.push_back (word); }
    void handleCommand (int code, const juce::uint32* data, int numData);
    void resetPageReception();
};

} // namespace Halvorin::Simulation
