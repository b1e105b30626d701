#pragma once

namespace Halvorin
{

/** One run per device across programs: the window and `halvorin-update`, or
    two terminals, must never interleave their exchanges with one device. A
    program that writes to a device holds this lock, keyed by the device's
    socket, from the start of its run to its end; the system lets it go when
    the program dies. On Linux and macOS a locked file in the user's runtime
    folder, on Windows a named mutex of the session. */
class DeviceRunLock
{
public:
    DeviceRunLock() = default;
    ~DeviceRunLock()    { release(); }

    /** Takes the lock of the device at this socket (an empty path: a device
        whose socket is not known). False when another program holds it:
        `holder` then names that program and its process, as far as known;
        or when the lock cannot be taken at all (its folder not private to
        the user, its file a link or another user's): getProblem() says why. */
    bool acquire (const UsbPortPath& socket, juce::String& holder);

    /** Why the last acquire() could not take the lock at all; empty when it
        took it or another program holds it. */
    const juce::String& getProblem() const   { return problem; }

    /** Lets the lock go; nothing when none is held. */
    void release();

    bool isHeld() const;

    /** Whether a run of this process holds the lock of this socket, or let
        it go after `sinceMs` (juce::Time::getMillisecondCounter()): a device
        that another run here updates, or has just ended with, which may come
        and go there. */
    static bool isHeldInThisProcessSince (const UsbPortPath& socket, juce::uint32 sinceMs);

    /** Who holds the lock of the device at this socket, as acquire() would
        find it (as describeHolder() names it): another program, or another
        lock of this process; empty when none is held. Takes nothing and
        makes no file. */
    static juce::String findHolder (const UsbPortPath& socket);

    /** The name the lock has for this socket: only characters that are safe
        in a file or mutex name. */
    static juce::String nameFor (const UsbPortPath& socket);

    /** How this process is named to another that finds the lock held. */
    static juce::String describeThisProcess();

    /** What another program wrote of itself into the lock, as plain text on
        one line ("another program" when it says nothing usable). */
    static juce::String describeHolder (const juce::MemoryBlock& written);

private:
    /** The sockets' lock names this process holds, kept in both platforms'
        acquire() and release(). */
    static void noteHeldHere (const juce::String& name, bool held);
    static bool isHeldHere (const juce::String& name, std::optional<juce::uint32> orLetGoSinceMs = {});

    juce::String problem;
    juce::String heldName;

   #if JUCE_WINDOWS
    void* mutex = nullptr;
    juce::File holderFile;
   #else
    int descriptor = -1;
   #endif

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceRunLock)
};

} // namespace Halvorin
