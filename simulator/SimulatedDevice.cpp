/*
 * Plays both firmwares of a device: the bootloader, which takes commands over bulk transfers, and
 * the normal firmware, which answers SysEx queries. Bytes written by the host pass from
 * bulkTransfer(), which applies faults tied to a transfer, to receiveCommandBytes(), which checks
 * the frame and applies faults tied to a command, and on to handleCommand(), which changes flash,
 * version or IV. Answers wait in a queue until a read collects them. Unplugging and restarting are
 * merely requested through flags that the bus acts on after the transfer. Nothing here locks, so
 * callers must hold the bus lock while others may use the device.
 */
#include "SimulatedDevice.h"

#include <halvorin_core/halvorin_core.h>

#include <algorithm>
#include <cstring>

namespace Halvorin::Simulation
{

namespace
{
    // Puts the inverted low 16 bits above the value so that the host can check it: 0x1234 becomes
    // 0xEDCB1234. Higher bits of the value are dropped.
    juce::uint32 complementedHalfword (int value)
    {
        const auto v = static_cast<juce::uint32> (value) & 0xFFFF;
        return ((~v & 0xFFFF) << 16) | v;
    }

    // SysEx data bytes must stay below 0x80, so 16 bits travel as four nibbles, lowest first:
    // 0x1234 becomes 04 03 02 01.
    void appendNibbles (std::vector<juce::uint8>& bytes, int value)
    {
        for (int shift = 0; shift < 16; shift += 4)
            bytes.push_back (static_cast<juce::uint8> ((value >> shift) & 0x0F));
    }

    // The SysEx patterns below use the first three bytes.
    const juce::uint8 manufacturerId[] = { HALVORIN_SYSEX_MANUFACTURER_ID };
}

SimulatedDevice::SimulatedDevice (int id, juce::uint16 blob, Mode initialMode)
    : hardwareId (id), versionBlob (blob), mode (initialMode)
{
    for (auto& page : flash)
        page.fill (erasedWord);

    // The first arrival is counted here, because the bus adds a new device without going through
    // changeMode().
    if (mode == Mode::bootloader)
        enterBootloader();
    else if (mode == Mode::normal)
        ++normalSession;
}

juce::String SimulatedDevice::getMidiProductName() const
{
    return midiPortBaseName.isNotEmpty() ? midiPortBaseName : DeviceID (hardwareId).toStringPretty();
}

juce::String SimulatedDevice::getMidiPortName() const
{
    // A base name "Foo" gives "Foo MIDI 1", or "Foo Left" with the jack name "Left". The separate
    // input and output names below replace this whole text, not just the jack part.
    return getMidiProductName() + (midiJackName.isNotEmpty() ? " " + midiJackName : juce::String (" MIDI 1"));
}

juce::String SimulatedDevice::getMidiOutputName() const
{
    return midiOutputName.isNotEmpty() ? midiOutputName : getMidiPortName();
}

juce::String SimulatedDevice::getMidiInputName() const
{
    return midiInputName.isNotEmpty() ? midiInputName : getMidiPortName();
}

bool SimulatedDevice::isRestartToBootloaderCommand (const juce::uint8* data, int size)
{
    const juce::uint8 expected[] = { manufacturerId[0], manufacturerId[1], manufacturerId[2], 0x4D, 0x17, 0x2A };
    // The size is compared first, so a shorter message is not read past its end.
    return size == (int) sizeof (expected) && std::equal (expected, expected + sizeof (expected), data);
}

void SimulatedDevice::enterBootloader()
{
    mode = Mode::bootloader;
    // Handles from the previous stay hold the old number and so count as gone. Flash, version and
    // the transfer count carry over; the protocol state does not.
    ++usbSession;
    restartAnswerUnread = false;
    resetBootloaderState();
}

void SimulatedDevice::configure (int configuration)
{
    activeConfiguration = configuration;
    // The host loses the IV, unread answers and a half-sent page, but the session stays the same,
    // so its handle remains valid.
    resetBootloaderState();
}

void SimulatedDevice::resetBootloaderState()
{
    aesIV.reset();
    pendingAnswers.clear();
    resetPageReception();
}

void SimulatedDevice::resetPageReception()
{
    // After this the next chunk must be 0x70, and a CRC check or page write fails until a new page
    // is complete.
    receivedChunks = 0;
    receivedPageComplete = false;
}

std::vector<int> SimulatedDevice::commandCodes() const
{
    std::vector<int> codes;

    for (const auto& command : traffic)
        codes.push_back (command.code);

    return codes;
}

SimulatedDevice::WireOutcome SimulatedDevice::bulkTransfer (bool in, juce::uint8* data, int length)
{
    using Status = WireOutcome::Status;
    using Kind = UsbFault::Kind;

    // Counted before the lookup, so a fault's number is compared with this transfer's own. If two
    // faults name the same transfer, the first in the list applies.
    ++transferCount;
    const auto fault = std::find_if (usbFaults.begin(), usbFaults.end(),
                                     [this] (const auto& f) { return f.atTransfer == transferCount; });
    const auto faultIs = [&] (Kind kind) { return fault != usbFaults.end() && fault->kind == kind; };

    // An answer is one little-endian word; a buffer too small for it babbles.
    const auto deliver = [&] (juce::uint32 word, int maxBytes) -> WireOutcome
    {
        if (length < 4)
            return { Status::babble, 0 };

        // 0xC0 goes out as C0 00 00 00, and a short transfer of two bytes delivers C0 00.
        const juce::uint8 bytes[4] = { (juce::uint8) word, (juce::uint8) (word >> 8),
                                       (juce::uint8) (word >> 16), (juce::uint8) (word >> 24) };
        const int moved = juce::jmin (4, maxBytes);
        std::memcpy (data, bytes, (size_t) moved);
        return { Status::completed, moved };
    };

    if (faultIs (Kind::unplug))
    {
        // The device leaves before the transfer does anything: a command is not received, and an
        // answer is not taken.
        unplugRequested = true;
        return { Status::leftBus, 0, fault->errorCode };
    }

    // Even when some bytes are reported as moved, a command does not reach the parser and a queued
    // answer stays there for the next read.
    if (faultIs (Kind::timeout))
        return { Status::nak, juce::jmin (fault->bytesMoved, length) };

    if (in && faultIs (Kind::babble))
    {
        // The answer is used up although the host gets filler bytes instead. On a write this fault
        // has no effect.
        takeAnswer();
        std::memset (data, 0xAB, (size_t) length);
        return { Status::babble, length };
    }

    if (! in)
    {
        // The parser sees just the part that moved: 8 bytes cut to 6 are a broken frame, while 8
        // cut to 4 are a valid frame without its data.
        const int moved = faultIs (Kind::shortTransfer) ? juce::jmin (fault->bytesMoved, length) : length;

        // A zero-length packet carries no command.
        if (moved > 0)
            receiveCommandBytes (data, moved);

        // A command fault can pull the device out while its command is being received, so the
        // bytes count as moved but the transfer still fails.
        if (unplugRequested)
            return { Status::leftBus, moved, -4 /* LIBUSB_ERROR_NO_DEVICE */ };

        return { Status::completed, moved };
    }

    if (faultIs (Kind::wrongAnswer))
    {
        // The real answer is discarded, and the false one is delivered even if none was waiting.
        takeAnswer();
        return deliver (fault->answer, 4);
    }

    // The word leaves the queue even if the buffer is too small or the transfer is cut short, so
    // the rest of it cannot be read later.
    if (auto word = takeAnswer())
        return deliver (*word, faultIs (Kind::shortTransfer) ? fault->bytesMoved : 4);

    return { Status::nak, 0 };
}

std::optional<juce::uint32> SimulatedDevice::takeAnswer()
{
    if (pendingAnswers.empty())
        return std::nullopt;

    const auto word = pendingAnswers.front();
    pendingAnswers.pop_front();
    return word;
}

void SimulatedDevice::receiveCommandBytes (const juce::uint8* bytes, int length)
{
    // A new command normally discards what the host has not read. With keepsUnreadAnswers the host
    // gets the older answer first and is one behind.
    if (! keepsUnreadAnswers)
        pendingAnswers.clear();

    if (length < 4 || length % 4 != 0)
    {
        traffic.push_back ({ -1, {}, transferCount });
        answer (answerBrokenFrame);
        return;
    }

    std::vector<juce::uint32> words;

    for (int i = 0; i < length; i += 4)
        words.push_back (juce::ByteOrder::littleEndianInt (bytes + i));

    // The first word holds, from the lowest byte, A5, the code, 5A and the inverted code: command
    // 0x20 is 0xDF5A20A5.
    const auto frame = words[0];
    const int code = static_cast<int> ((frame >> 8) & 0xFF);
    const bool frameOk = (frame & 0xFF) == 0xA5 && ((frame >> 16) & 0xFF) == 0x5A
                         && ((frame >> 24) & 0xFF) == (~static_cast<juce::uint32> (code) & 0xFF);

    // Recorded before command faults apply, so tests also see commands that a fault swallows.
    // Broken frames appear with code -1.
    traffic.push_back ({ frameOk ? code : -1, std::vector<juce::uint32> (words.begin() + 1, words.end()), transferCount });

    if (! frameOk)
    {
        answer (answerBrokenFrame);
        return;
    }

    // A fault with no times left is passed over, so several faults for one command take effect one
    // after the other.
    const auto fault = std::find_if (commandFaults.begin(), commandFaults.end(),
                                     [code] (const auto& f) { return f.command == code && f.times > 0; });

    if (fault != commandFaults.end())
    {
        --fault->times;

        // The command is neither carried out nor answered.
        if (fault->kind == CommandFault::Kind::unplug)
        {
            unplugRequested = true;
            return;
        }
    }

    const auto answersBefore = pendingAnswers.size();
    handleCommand (code, words.data() + 1, static_cast<int> (words.size()) - 1);

    // The command has taken effect by now, and just its answer is removed or replaced. Comparing
    // sizes protects older unread answers if the command added none.
    if (fault != commandFaults.end() && pendingAnswers.size() > answersBefore)
    {
        pendingAnswers.pop_back();

        if (fault->kind == CommandFault::Kind::wrongAnswer)
            answer (fault->answer);
    }
}

void SimulatedDevice::handleCommand (int code, const juce::uint32* data, int numData)
{
    // The count leaves out the frame word. This must pass before data is indexed, and it sends the
    // error answer itself, so callers simply return.
    const auto expectData = [&] (int count)
    {
        if (numData == count)
            return true;

        answer (answerBrokenFrame);
        return false;
    };

    // Data words travel with their complements.
    const auto complementsOk = [&] (int count)
    {
        // Needs twice count words: with 4, words 0 to 3 are checked against 4 to 7. A value of 5
        // needs 0xFFFFFFFA.
        for (int i = 0; i < count; ++i)
            if (data[count + i] != ~data[i])
                return false;

        return true;
    };

    // A page arrives as 17 chunks of 15 words, filling words 0 to 254, and 0x81 brings the last
    // word.
    if (code >= 0x70 && code <= 0x80)
    {
        if (! expectData (15))
            return;

        const int chunk = code - 0x70;

        // Starting over with 0x70 in the middle of a page is refused too, but the reset makes the
        // following 0x70 acceptable.
        if (chunk != receivedChunks)
        {
            resetPageReception();
            answer (answerChunkOutOfOrder);
            return;
        }

        std::copy (data, data + 15, receivedPage.begin() + 15 * chunk);
        receivedChunks = chunk + 1;
        receivedPageComplete = false;
        answer (0xC1);
        return;
    }

    switch (code)
    {
        case 0x81:
            if (! expectData (1))
                return;

            if (receivedChunks != 17)
            {
                resetPageReception();
                answer (answerChunkOutOfOrder);
                return;
            }

            receivedPage[pageWords - 1] = data[0];
            // The next page may now start at 0x70, while this one stays available to 0x30 and 0x37
            // until a new chunk arrives.
            receivedChunks = 0;
            receivedPageComplete = true;
            answer (0xC0);
            return;

        case 0x10:
        case 0x11:
            // An erased version, 0xFFFF, is reported as 0x0000FFFF.
            if (expectData (0))
                answer (complementedHalfword (code == 0x10 ? bootloaderReportedId.value_or (hardwareId) : versionBlob));
            return;

        case 0x01:
            if (expectData (0))
            {
                // The bus restarts the device a little later, which leaves the host time to read
                // the answer.
                restartRequested = true;
                answer (0xC0);
            }
            return;

        case 0x02:
        case 0x17:
            if (expectData (0))
                answer (0xC0);
            return;

        case 0x21:
            if (expectData (0))
            {
                // Until 0x27 stores a version, a restart leads back into the bootloader.
                versionBlob = 0xFFFF;
                answer (0xC0);
            }
            return;

        case 0x38:
            if (! expectData (8))
                return;

            if (! complementsOk (4))
            {
                answer (answerBrokenFrame);
                return;
            }

            // Kept for later page writes, and lost when the bootloader state is reset.
            aesIV = std::array<juce::uint32, 4> { data[0], data[1], data[2], data[3] };
            answer (0xC0);
            return;

        // These four share one data format, a value and its complement, which is checked once
        // after this switch.
        case 0x20:
        case 0x27:
        case 0x30:
        case 0x37:
            break;

        default:
            answer (answerRefused);
            return;
    }

    if (! expectData (2))
        return;

    if (! complementsOk (1))
    {
        answer (answerBrokenFrame);
        return;
    }

    const auto value = data[0];

    switch (code)
    {
        case 0x20:
            if (value >= numPages)
                return answer (answerRefused);

            flash[value].fill (erasedWord);
            pageStoredEncrypted[value] = false;
            return answer (0xC0);

        case 0x27:
            versionBlob = storesVersionInstead.value_or (static_cast<juce::uint16> (value));
            return answer (0xC0);

        case 0x30:
        {
            ++crcChecks;
            // With failCrcChecksFrom at 3 and failCrcChecksCount at 2, checks 3 and 4 fail
            // whatever the data. Zero turns this off. Checks that fail on their own are counted as
            // well.
            const bool forcedFailure = failCrcChecksFrom > 0 && crcChecks >= failCrcChecksFrom
                                       && crcChecks < failCrcChecksFrom + failCrcChecksCount;
            const bool matches = receivedPageComplete
                                 && CRC32::calculate (receivedPage.data(), receivedPage.size()) == value;
            return answer (matches && ! forcedFailure ? 0xC7 : 0xD7);
        }

        case 0x37:
        {
            // The top bit marks an encrypted page and the rest is its number: 0x80000005 is page
            // 5, encrypted, and needs an IV sent beforehand.
            const auto page = value & 0x7FFFFFFF;
            const bool encrypted = (value & 0x80000000) != 0;

            // Pages 0-3 hold the bootloader itself.
            if (page < 4 || page >= numPages || ! receivedPageComplete || (encrypted && ! aesIV.has_value()))
                return answer (answerRefused);

            // Stored exactly as received, without decryption; the flag beside it records which
            // kind it was.
            flash[page] = receivedPage;
            pageStoredEncrypted[page] = encrypted;
            return answer (0xC0);
        }

        default:
            return;
    }
}

// An empty reply means that the firmware stays silent. Old and current firmware each answer their
// own query and ignore the other's.
std::vector<juce::uint8> SimulatedDevice::sysExReplyTo (const juce::uint8* data, int size) const
{
    const auto is = [&] (std::initializer_list<juce::uint8> expected)
    {
        return size == (int) expected.size() && std::equal (expected.begin(), expected.end(), data);
    };

    const juce::uint8 m0 = manufacturerId[0], m1 = manufacturerId[1], m2 = manufacturerId[2];
    std::vector<juce::uint8> reply;

    if (is ({ m0, m1, m2, 0x09, 0x36, 0x7A }) && ! oldFirmwareFormat)
    {
        // Eight bytes in all, four for the id and four for the version.
        appendNibbles (reply, midiReportedId.value_or (hardwareId));
        appendNibbles (reply, versionBlob);
    }
    else if (is ({ 0x7A, 0x2F, 0x10, 0x6B }) && oldFirmwareFormat)
    {
        // An error-data dump whose last four bytes carry minor and major.
        reply.assign ((size_t) oldReplyLength, 0x11);
        // Minor is in bits 0 to 6 and major in bits 7 to 13: 0x0105 is major 2, minor 5, and the
        // reply ends in 05 00 02 00. The reply length must be at least 4 for these bytes to fit.
        const int major = (versionBlob >> 7) & 0x7F, minor = versionBlob & 0x7F;
        const size_t n = reply.size();
        reply[n - 4] = (juce::uint8) (minor & 0x0F);
        reply[n - 3] = (juce::uint8) ((minor >> 4) & 0x0F);
        reply[n - 2] = (juce::uint8) (major & 0x0F);
        reply[n - 1] = (juce::uint8) ((major >> 4) & 0x0F);
    }

    return reply;
}

} // namespace Halvorin::Simulation
