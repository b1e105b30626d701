/*
 * Plays the computer's USB and MIDI connections for simulated devices, which move between normal
 * mode, bootloader mode and unplugged. A restart command arriving by MIDI takes a device off the
 * bus and brings it back in its bootloader; one arriving by bulk transfer leads back to the normal
 * firmware. Delayed steps run one at a time on a scheduler thread. Separate mutexes guard the
 * devices and the wire, the scheduled events, and the listeners. The device lock is released
 * before listeners are called or events scheduled, so that both may ask the bus about its devices.
 */
#include "SimulatedBus.h"

#include <algorithm>
#include <utility>

namespace Halvorin::Simulation
{

using Mode = SimulatedDevice::Mode;

SimulatedBus& SimulatedBus::get()
{
    // Made on first use and destroyed at program exit, where the destructor ends the scheduler
    // thread.
    static SimulatedBus bus;
    return bus;
}

SimulatedBus::~SimulatedBus()
{
    {
        // Set under the lock, or the scheduler could test the flag, miss the wake-up and sleep on
        // while join() waits. Events still queued are dropped.
        std::lock_guard<std::mutex> guard (schedulerLock);
        stopScheduler = true;
    }

    schedulerWake.notify_all();

    if (schedulerThread.joinable())
        schedulerThread.join();
}

// Back to an empty bus. The order matters: queued events hold references to devices, so the queue
// is emptied and a running event waited for before the devices are destroyed. Listeners stay
// registered.
void SimulatedBus::reset()
{
    {
        std::lock_guard<std::mutex> guard (schedulerLock);
        scheduled.clear();
    }

    waitUntilIdle();

    {
        std::lock_guard<std::mutex> guard (lock);
        // References handed out by addDevice() end here.
        devices.clear();
        otherMidiPorts.clear();
        nextSerial = 1;
        departuresNotYetListed.clear();
        timeoutWaitMs = -1;
        transferLatencyMs = 0;
        packetsInFrame.clear();
        translatorFreeAtUs.clear();
    }

    // Threads in waitWhileOnUsb() find their device gone from the list and return.
    presenceChangedOnUsb.notify_all();

    {
        std::lock_guard<std::mutex> guard (listenerLock);

        // Called with listenerLock held: a listener that adds or removes listeners would deadlock.
        for (auto& listener : resetListeners)
            listener();
    }

    notifyPresenceListeners();
}

SimulatedDevice& SimulatedBus::addDevice (int hardwareId, juce::uint16 versionBlob, Mode mode, const juce::String& usbPortPath)
{
    auto device = std::make_unique<SimulatedDevice> (hardwareId, versionBlob, mode);
    device->usbPortPath = usbPortPath;
    return plugInNew (std::move (device));
}

void SimulatedBus::moveToSocket (SimulatedDevice& device, const juce::String& usbPortPath)
{
    // Read before the device is unplugged, which overwrites it. A device that was already
    // unplugged stays so, in its new socket.
    const auto mode = modeOf (device);
    unplug (device);
    {
        std::lock_guard<std::mutex> guard (lock);
        device.usbPortPath = usbPortPath;
    }
    plugIn (device, mode);
}

// Starts in bootloader mode because devicesOnUsb() lists no other; in normal mode it would count
// among the MIDI devices.
SimulatedDevice& SimulatedBus::addOtherUsbDevice (int vendorId, int productId)
{
    // Its ids are set before it arrives: whoever watches the bus sees them at once.
    auto device = std::make_unique<SimulatedDevice> (0, 0xFFFF, Mode::bootloader);
    device->vendorId = vendorId;
    device->productId = productId;
    return plugInNew (std::move (device));
}

SimulatedDevice& SimulatedBus::plugInNew (std::unique_ptr<SimulatedDevice> newDevice)
{
    SimulatedDevice* device = nullptr;
    {
        std::lock_guard<std::mutex> guard (lock);
        // An arrival brings the listing up to date, so departures still shown are dropped with it.
        departuresNotYetListed.clear();
        devices.push_back (std::move (newDevice));
        // The list owns each device through a pointer of its own, so this address holds when the
        // list grows.
        device = devices.back().get();
        // Also the default socket: a device with serial 3 and no path given sits at "1-3".
        device->serial = nextSerial++;

        if (device->usbPortPath.isEmpty())
            device->usbPortPath = "1-" + juce::String (device->serial);
    }

    notifyPresenceListeners();
    return *device;
}

// The way devices are plugged in, unplugged and restarted. Waiting threads and listeners are told
// only after the lock is released, as they take it themselves to look.
void SimulatedBus::changeMode (SimulatedDevice& device, Mode mode)
{
    {
        std::lock_guard<std::mutex> guard (lock);
        departuresNotYetListed.clear();

        // Compared with the old mode, so this must come before the assignment below. A new normal
        // session makes sendMidiToDevice() ignore connections opened before the restart; asking
        // for normal mode twice does not start another.
        if (mode == Mode::bootloader)
            device.enterBootloader();
        else if (mode == Mode::normal && device.mode != Mode::normal)
            ++device.normalSession;

        if (mode != device.mode)
        {
            // MIDI connections do not outlive a change of mode, nor does what was waiting to be
            // sent.
            device.midiInputsOpen = 0;
            device.midiWaitingInDevice.clear();
        }

        device.mode = mode;
    }

    presenceChangedOnUsb.notify_all();
    notifyPresenceListeners();
}

SimulatedDevice::Mode SimulatedBus::modeOf (const SimulatedDevice& device)
{
    std::lock_guard<std::mutex> guard (lock);
    return device.mode;
}

// An unplugged device stays in the list, so references to it hold and it can be plugged in again.
void SimulatedBus::unplug (SimulatedDevice& device)               { changeMode (device, Mode::unplugged); }
void SimulatedBus::plugIn (SimulatedDevice& device, Mode mode)    { changeMode (device, mode); }

void SimulatedBus::restartIntoBootloader (SimulatedDevice& device)
{
    // Gone from the bus at once, back after its entry delay. The event keeps a reference, which
    // reset() honours by emptying the queue first.
    unplug (device);
    schedule (device.bootloaderEntryDelayMs, [this, &device] { plugIn (device, Mode::bootloader); });
}

void SimulatedBus::restartIntoNormalFirmware (SimulatedDevice& device)
{
    unplug (device);

    if (device.neverComesBackAfterRestart)
        return;

    // Without a stored firmware version the bootloader does not start the
    // firmware: the device comes back in bootloader mode.
    const auto mode = device.versionBlob == 0xFFFF ? Mode::bootloader : Mode::normal;
    // The mode was settled when the restart began: a version changed during the delay does not
    // alter it.
    schedule (device.restartDelayMs, [this, &device, mode] { plugIn (device, mode); });
}

//==============================================================================
void SimulatedBus::schedule (int delayMs, std::function<void()> function)
{
    // The thread is started by the first event, so a bus without delayed steps has none.
    std::lock_guard<std::mutex> guard (schedulerLock);

    if (! schedulerThread.joinable())
        schedulerThread = std::thread ([this] { runScheduler(); });

    // Ordered by due time, so that the scheduler finds the next event at the front. A negative
    // delay counts as 0.
    scheduled.emplace (juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, delayMs), std::move (function));
    // The thread may be asleep until a later event: it has to look again in case this one is due
    // sooner.
    schedulerWake.notify_all();
}

// Looks at the queue afresh after each wake-up, since a wait may end early, for a new event or for
// none.
void SimulatedBus::runScheduler()
{
    std::unique_lock<std::mutex> guard (schedulerLock);

    while (! stopScheduler)
    {
        if (scheduled.empty())
        {
            schedulerWake.wait (guard);
            continue;
        }

        const auto now = juce::Time::getMillisecondCounter();
        const auto next = scheduled.begin()->first;

        if (next > now)
        {
            // With the next event due at 1500 and now 1480, it sleeps at most 20 ms.
            schedulerWake.wait_for (guard, std::chrono::milliseconds (next - now));
            continue;
        }

        auto function = std::move (scheduled.begin()->second);
        scheduled.erase (scheduled.begin());
        // Counted before the lock is let go: otherwise waitUntilIdle() could see an empty queue
        // while the event still runs.
        ++runningEvents;
        // Events run unlocked because they schedule others, as a restart does for the return of
        // its device.
        guard.unlock();
        function();
        guard.lock();
        --runningEvents;
        schedulerWake.notify_all();
    }
}

// True once nothing is queued or running, including what running events schedule in turn; false
// when the time runs out first. Called from inside an event it can only time out, as that event
// counts as running.
bool SimulatedBus::waitUntilIdle (int timeoutMs)
{
    std::unique_lock<std::mutex> guard (schedulerLock);
    return schedulerWake.wait_for (guard, std::chrono::milliseconds (timeoutMs),
                                   [this] { return scheduled.empty() && runningEvents == 0; });
}

//==============================================================================
std::vector<SimulatedDevice*> SimulatedBus::devicesInNormalMode()
{
    std::lock_guard<std::mutex> guard (lock);
    std::vector<SimulatedDevice*> result;

    for (auto& device : devices)
        if (device->mode == Mode::normal)
            result.push_back (device.get());

    return result;
}

void SimulatedBus::addOtherMidiPort (const juce::String& name)
{
    {
        std::lock_guard<std::mutex> guard (lock);
        otherMidiPorts.add (name);
    }

    notifyPresenceListeners();
}

juce::StringArray SimulatedBus::getOtherMidiPorts()
{
    std::lock_guard<std::mutex> guard (lock);
    return otherMidiPorts;
}

// The caller holds `lock`. Null for a serial that no device has.
SimulatedDevice* SimulatedBus::findBySerial (int serial)
{
    for (auto& device : devices)
        if (device->serial == serial)
            return device.get();

    return nullptr;
}

// Returns the device's replies with the delay of each, for the caller to deliver; nothing is
// waited for here. Messages other than SysEx are neither recorded nor answered.
std::vector<SimulatedBus::MidiReply> SimulatedBus::sendMidiToDevice (int serial, int normalSession, const juce::MidiMessage& message)
{
    if (! message.isSysEx())
        return {};

    std::vector<MidiReply> replies;
    SimulatedDevice* restarting = nullptr;
    {
        std::lock_guard<std::mutex> guard (lock);
        auto* device = findBySerial (serial);

        // A connection from before a restart carries the old session number: what it sends reaches
        // nobody.
        if (device == nullptr || device->mode != Mode::normal || device->normalSession != normalSession)
            return {};

        const auto* data = message.getSysExData();
        const int size = message.getSysExDataSize();
        // Recorded before it is judged, so commands that get no answer are kept too.
        device->receivedSysEx.emplace_back (data, (size_t) size);

        const juce::uint8 identityRequest[] = { 0x7E, 0x7F, 0x06, 0x01 };

        if (SimulatedDevice::isRestartToBootloaderCommand (data, size))
        {
            // Only noted here; the restart is scheduled once the lock is released.
            restarting = device;
        }
        else if (size == (int) sizeof (identityRequest) && std::equal (data, data + size, identityRequest))
        {
            // The universal identity request other MIDI programs send.
            const juce::uint8 maker[] = { HALVORIN_SYSEX_MANUFACTURER_ID };
            // SysEx data bytes hold 7 bits, so the version is split: 0x0203 is sent as 0x03, then
            // 0x04 (515 = 4 * 128 + 3).
            const juce::uint8 identity[] = { 0x7E, 0x7F, 0x06, 0x02, maker[0], maker[1], maker[2],
                                             (juce::uint8) (device->hardwareId & 0x7F), 0x00, 0x01, 0x00,
                                             (juce::uint8) (device->versionBlob & 0x7F), (juce::uint8) ((device->versionBlob >> 7) & 0x7F), 0x00 };

            // Keeps silent like the other replies but does not use up their count.
            if (device->repliesBeforeSilence != 0 && device->midiReplyFault != SimulatedDevice::MidiReplyFault::noReply)
                replies.push_back ({ device->replyDelayMs, juce::MidiMessage::createSysExMessage (identity, (int) sizeof (identity)) });
        }
        else
        {
            auto reply = device->sysExReplyTo (data, size);
            using Fault = SimulatedDevice::MidiReplyFault;

            // At 0 the device is silent, a positive count falls with each reply, a negative one
            // never runs out. Read before the count is lowered, so that a count of 1 still lets
            // one reply through.
            const bool silenced = device->repliesBeforeSilence == 0;

            if (! reply.empty() && device->repliesBeforeSilence > 0)
                --device->repliesBeforeSilence;

            if (! reply.empty() && ! silenced && device->midiReplyFault != Fault::noReply)
            {
                int delay = device->replyDelayMs;

                if (device->midiReplyFault == Fault::otherMessagesFirst)
                {
                    replies.push_back ({ delay, juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100) });
                    replies.push_back ({ delay, juce::MidiMessage::midiClock() });
                    // Puts the true reply behind the others: with a delay of 10 they come at 10
                    // and it at 15.
                    delay += 5;
                }

                if (device->midiReplyFault == Fault::foreignSysExFirst)
                {
                    const juce::uint8 identity[] = { 0x7E, 0x7F, 0x06, 0x02, 0x00, 0x21, 0x5B, 0x10, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00 };
                    const juce::uint8 otherMaker[] = { 0x00, 0x20, 0x29, 0x02, 0x0C, 0x0E, 0x01, 0x00, 0x02, 0x01 };
                    replies.push_back ({ delay, juce::MidiMessage::createSysExMessage (identity, (int) sizeof (identity)) });
                    // Two well-formed messages that are not the awaited reply: an identity answer
                    // and one under another manufacturer's id.
                    replies.push_back ({ delay, juce::MidiMessage::createSysExMessage (otherMaker, (int) sizeof (otherMaker)) });
                    delay += 5;
                }

                if (device->midiReplyFault == Fault::shortReply)
                    reply.resize (7);

                // Replaces the usual delay, not added to it.
                if (device->midiReplyFault == Fault::lateReply)
                    delay = device->lateReplyMs;

                // The device's clock and active sensing go out between the
                // reply's bytes, as real-time bytes may.
                if (device->realTimeBytesInReply)
                    for (const auto& [at, byte] : { std::pair { 200, 0xFE }, std::pair { 100, 0xF8 } })
                        if ((int) reply.size() > at)
                            reply.insert (reply.begin() + at, (juce::uint8) byte);

                // JUCE puts the F0 and F7 around these bytes. The real-time bytes above went in
                // back to front, so that the second did not shift the place of the first before it
                // was used: a reply of 250 bytes has 0xF8 at 100 and 0xFE at 201.
                replies.push_back ({ delay, juce::MidiMessage::createSysExMessage (reply.data(), (int) reply.size()) });
            }
        }
    }

    // The device leaves from the scheduler thread some 10 ms later, not in the middle of the
    // sender's call.
    if (restarting != nullptr)
        schedule (10, [this, restarting] { restartIntoBootloader (*restarting); });

    return replies;
}

int SimulatedBus::addPresenceListener (std::function<void()> listener)
{
    std::lock_guard<std::mutex> guard (listenerLock);
    presenceListeners[nextListenerId] = std::move (listener);
    return nextListenerId++;
}

void SimulatedBus::removePresenceListener (int id)
{
    // Notifying holds this lock throughout, so once this returns the listener is not running and
    // is not called again. For the same reason a listener must not remove itself.
    std::lock_guard<std::mutex> guard (listenerLock);
    presenceListeners.erase (id);
}

void SimulatedBus::notifyPresenceListeners()
{
    std::lock_guard<std::mutex> guard (listenerLock);

    for (auto& listener : presenceListeners)
        listener.second();
}

//==============================================================================
void SimulatedBus::setTransferLatencyMs (int ms)
{
    std::lock_guard<std::mutex> guard (lock);
    transferLatencyMs = ms;
}

int SimulatedBus::getTransferLatencyMs()
{
    std::lock_guard<std::mutex> guard (lock);
    return transferLatencyMs;
}

void SimulatedBus::setTimeoutWaitMs (int ms)
{
    std::lock_guard<std::mutex> guard (lock);
    timeoutWaitMs = ms;
}

int SimulatedBus::getTimeoutWaitMs()
{
    std::lock_guard<std::mutex> guard (lock);
    return timeoutWaitMs;
}

void SimulatedBus::addSingleTranslatorHub (const juce::String& hubPortPath)
{
    std::lock_guard<std::mutex> guard (lock);
    // 0 means free at once. A hub already known keeps its time.
    translatorFreeAtUs.emplace (hubPortPath, 0);
}

namespace
{
    juce::int64 wireClockUs()
    {
        using namespace std::chrono;
        // A steady clock: setting the computer's time does not stretch or shorten a transfer.
        return duration_cast<microseconds> (steady_clock::now().time_since_epoch()).count();
    }
}

// Makes the caller wait as long as its transfer would take. The place on the wire is booked under
// the lock and the time slept outside it, so that transfers of several devices overlap and compete
// for the same frames.
void SimulatedBus::carryOnWire (const SimulatedDevice& device, int length)
{
    juce::int64 overAtUs = 0;
    {
        std::lock_guard<std::mutex> guard (lock);

        if (transferLatencyMs <= 0)
            return;

        const auto now = wireClockUs();
        const auto latencyUs = (juce::int64) transferLatencyMs * 1000;
        // Rounded up: one byte more than a full packet costs two, and an empty transfer still
        // costs one.
        const auto packets = juce::jmax (1, (length + bulkPacketBytes - 1) / bulkPacketBytes);
        auto startUs = now;

        // A single translator on the way (the hub the device is behind, or
        // one further up) takes one transfer at a time: each waits its turn
        // and holds it until its answer.
        const auto path = device.usbPortPath;
        juce::int64* translator = nullptr;

        // The dot keeps "1-1" from matching "1-10": only sockets below the hub, such as "1-1.2",
        // share its translator.
        for (auto& [hub, freeAtUs] : translatorFreeAtUs)
            if (path.startsWith (hub + "."))
                translator = &freeAtUs;

        if (translator != nullptr)
            startUs = juce::jmax (startUs, *translator);

        // The packets go into the frames of the bus with room left, from the
        // frame the transfer starts in; a transfer whose last packet only
        // fits into a later frame is over no earlier than that frame.
        auto& frames = packetsInFrame[path.upToFirstOccurrenceOf ("-", false, false).getIntValue()];
        // Frames are kept for each bus, the number before the dash. Those before the previous
        // frame can take no more packets and are dropped, so the table does not grow.
        frames.erase (frames.begin(), frames.lower_bound (now / frameMicroseconds - 1));
        auto frame = startUs / frameMicroseconds;

        // With 3 places left and 5 packets, 3 go here and 2 move on; a full frame takes none.
        // `frame` ends as the one that holds the last packet.
        for (int left = packets; left > 0; )
        {
            auto& used = frames[frame];
            const auto taken = juce::jmin (left, bulkPacketsPerFrame - used);
            used += taken;
            left -= taken;

            if (left > 0)
                ++frame;
        }

        // Whichever is later: with frames of 1000 us, a start at 5000 and 1 ms latency gives 6000,
        // but a last packet in frame 8 makes it 8000.
        overAtUs = juce::jmax (startUs + latencyUs, frame * frameMicroseconds);

        if (translator != nullptr)
            *translator = overAtUs;
    }

    // The clock is read again, as time has passed since the booking; a moment already gone by
    // means no sleep.
    std::this_thread::sleep_for (std::chrono::microseconds (overAtUs - wireClockUs()));
}

// Each device comes with its session, so that a caller can later tell whether it has left and come
// back since.
std::vector<SimulatedBus::UsbPresence> SimulatedBus::devicesOnUsb()
{
    std::lock_guard<std::mutex> guard (lock);
    std::vector<UsbPresence> present;

    for (auto& device : devices)
        if (device->mode == Mode::bootloader)
            present.push_back ({ device.get(), device->usbSession });

    return present;
}

bool SimulatedBus::stillOnUsb (const SimulatedDevice& device, int session)
{
    std::lock_guard<std::mutex> guard (lock);
    return isOnUsb (&device, session);
}

bool SimulatedBus::isOnUsb (const SimulatedDevice* device, int session) const
{
    // The caller holds `lock`. The address is compared first and the device read only on a match,
    // so a pointer from before a reset() is not followed.
    return std::any_of (devices.begin(), devices.end(), [&] (const auto& candidate)
                        { return candidate.get() == device && device->mode == Mode::bootloader && device->usbSession == session; });
}

// One bulk transfer. Empty when the device is not on the bus in this session; otherwise the
// device's outcome, with any departure or restart it asked for carried out after the lock is
// released.
std::optional<SimulatedDevice::WireOutcome> SimulatedBus::transferOnWire (SimulatedDevice& device, int session, bool in,
                                                                         juce::uint8* data, int length)
{
    SimulatedDevice::WireOutcome outcome;
    bool left = false, restarting = false, lateRead = false;

    {
        std::lock_guard<std::mutex> guard (lock);

        if (! isOnUsb (&device, session))
            return std::nullopt;

        // Taken and cleared in one step, so only the first read after the restart command is the
        // late one. The device is not asked in that case.
        if (in && std::exchange (device.restartAnswerUnread, false))
            lateRead = true;
        else
            outcome = device.bulkTransfer (in, data, length);

        if (std::exchange (device.unplugRequested, false))
        {
            // Set directly: changeMode() would take the lock held here and clear the departure
            // noted next.
            device.mode = Mode::unplugged;
            departuresNotYetListed.push_back ({ &device, session });
            left = true;
        }

        restarting = std::exchange (device.restartRequested, false);

        // Marks the next read as the one that finds the device gone.
        if (restarting && device.restartAnswerReadAfterDepartureAs != 0)
            device.restartAnswerUnread = true;
    }

    // The host comes for the answer only after the device has gone with it.
    if (lateRead)
    {
        // Ends when the restart scheduled by the earlier command takes the device off the bus. It
        // takes `lock` itself, so it must stay outside the block above.
        waitWhileOnUsb (device, session);
        std::lock_guard<std::mutex> guard (lock);
        // The answer nobody fetched must not be read in the next session.
        device.pendingAnswers.clear();
        return SimulatedDevice::WireOutcome { SimulatedDevice::WireOutcome::Status::leftBus, 0,
                                              device.restartAnswerReadAfterDepartureAs };
    }

    if (left)
    {
        presenceChangedOnUsb.notify_all();
        notifyPresenceListeners();
        // The listing lags behind the departure: the entry goes after this delay, unless an
        // arrival or change of mode clears it sooner.
        schedule (hotplugLagMs, [this, departure = UsbPresence { &device, session }] { forgetDeparture (departure); });
    }

    // The bootloader answers its restart command, then leaves the bus. A
    // second restart command within that time does not restart it twice, and
    // a device pulled out meanwhile does not come back on its own.
    if (restarting)
        schedule (20, [this, &device, session]
        {
            if (stillOnUsb (device, session))
                restartIntoNormalFirmware (device);
        });

    return outcome;
}

// The bus as a listing shows it, which may be out of date: devices that left during a transfer
// still appear, under their old session. Those unplugged by changeMode() vanish at once.
std::vector<SimulatedBus::UsbPresence> SimulatedBus::devicesListedOnUsb()
{
    std::lock_guard<std::mutex> guard (lock);
    std::vector<UsbPresence> listed;

    for (auto& device : devices)
        for (const auto& entry : departuresNotYetListed)
            if (entry.device == device.get())
                listed.push_back (entry);

    for (auto& device : devices)
        if (device->mode == Mode::bootloader)
            listed.push_back ({ device.get(), device->usbSession });

    return listed;
}

// The caller holds `lock`.
bool SimulatedBus::isListedOnUsb (const SimulatedDevice* device, int session) const
{
    return isOnUsb (device, session)
        || std::any_of (departuresNotYetListed.begin(), departuresNotYetListed.end(),
                        [&] (const UsbPresence& entry) { return entry.device == device && entry.session == session; });
}

void SimulatedBus::forgetDeparture (UsbPresence departure)
{
    {
        std::lock_guard<std::mutex> guard (lock);
        const auto entry = std::find_if (departuresNotYetListed.begin(), departuresNotYetListed.end(), [&] (const UsbPresence& e)
                                         { return e.device == departure.device && e.session == departure.session; });

        // Already cleared by a later change, which told the listeners itself.
        if (entry == departuresNotYetListed.end())
            return;

        departuresNotYetListed.erase (entry);
    }

    notifyPresenceListeners();
}

void SimulatedBus::waitWhileOnUsb (const SimulatedDevice& device, int session)
{
    std::unique_lock<std::mutex> guard (lock);
    // No time limit: it ends through a change of mode, a departure during a transfer or a reset(),
    // which all signal this condition.
    presenceChangedOnUsb.wait (guard, [&] { return ! isOnUsb (&device, session); });
}

void SimulatedBus::addResetListener (std::function<void()> listener)
{
    std::lock_guard<std::mutex> guard (listenerLock);
    // Stays for the life of the bus: there is no way to remove it, so what it captures must live
    // as long.
    resetListeners.push_back (std::move (listener));
}

} // namespace Halvorin::Simulation
