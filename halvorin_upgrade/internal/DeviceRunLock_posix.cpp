/*
 * Implements the run lock with flock() on a file named after the device's socket, in a folder
 * private to the user. acquire() opens the file, tries the lock without waiting and writes this
 * process's name into it; a program that is refused reads that name to tell who holds the device.
 * The open descriptor is the lock: release() or the end of the process closes it. The file itself
 * stays behind, and its existence means nothing.
 */
namespace Halvorin
{

namespace
{
    /** The session's runtime folder (only an absolute path is one), else a
        folder of the user's own: never a folder other users can write to. */
    juce::File getLockFolder()
    {
        const auto* runtime = std::getenv ("XDG_RUNTIME_DIR");
        const auto base = runtime != nullptr && *runtime == '/'
                              ? juce::File (juce::String::fromUTF8 (runtime))
                              : juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getChildFile ("Halvorin");
        return base.getChildFile ("halvorin-firmware-update");
    }
}

juce::String DeviceRunLock::describeThisProcess()
{
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFileName()
           + " (process " + juce::String ((int) ::getpid()) + ")";
}

bool DeviceRunLock::isHeld() const
{
    return descriptor >= 0;
}

bool DeviceRunLock::acquire (const UsbPortPath& socket, juce::String& holder)
{
    // One object holds at most one lock, so an earlier one is given up first, even if the new one
    // is then refused.
    release();
    const auto folder = getLockFolder();
    folder.getParentDirectory().createDirectory();

    // Mode 0700 keeps other users out. A folder that exists already is the normal case after the
    // first run.
    if (::mkdir (folder.getFullPathName().toRawUTF8(), 0700) != 0 && errno != EEXIST)
    {
        // Without a place for the lock, the run goes on as before it existed.
        HvnFileLogger::log (*this, "No lock for the run: cannot make " + folder.getFullPathName() + ": " + juce::String (std::strerror (errno)));
        return true;
    }

    const auto file = folder.getChildFile (nameFor (socket) + ".lock");
    // O_CLOEXEC keeps a started child program from inheriting the descriptor and holding the lock
    // on. O_NOFOLLOW makes the open fail if the name is a symbolic link.
    const int opened = ::open (file.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);

    if (opened < 0)
    {
        HvnFileLogger::log (*this, "No lock for the run: cannot open " + file.getFullPathName() + ": " + juce::String (std::strerror (errno)));
        return true;
    }

    // flock() belongs to the opened file, not the process, so a second DeviceRunLock in the same
    // program is refused too.
    if (::flock (opened, LOCK_EX | LOCK_NB) != 0)
    {
        // Saved at once, because later calls may overwrite errno.
        const auto error = errno;

        if (error != EWOULDBLOCK)
        {
            HvnFileLogger::log (*this, "No lock for the run: cannot lock " + file.getFullPathName() + ": " + juce::String (std::strerror (error)));
            ::close (opened);
            return true;
        }

        // The holder may not have written its name yet: zero bytes or a failed read becomes an
        // empty block, described as "another program".
        char written[256];
        const auto size = ::pread (opened, written, sizeof (written), 0);
        ::close (opened);
        holder = describeHolder (juce::MemoryBlock (written, size > 0 ? (size_t) size : 0));
        return false;
    }

    descriptor = opened;
    const auto me = describeThisProcess().toStdString();

    // Emptied before writing, or a shorter name would leave the tail of a longer one. A failure
    // costs only the name; the lock is held.
    if (::ftruncate (descriptor, 0) != 0 || ::pwrite (descriptor, me.data(), me.size(), 0) != (ssize_t) me.size())
        HvnFileLogger::log (*this, "The run's lock " + file.getFullPathName() + " does not say who holds it");

    return true;
}

void DeviceRunLock::release()
{
    if (descriptor < 0)
        return;

    // Emptied first: a program that finds it free reads no stale holder.
    [[maybe_unused]] const auto emptied = ::ftruncate (descriptor, 0);
    ::close (descriptor);
    descriptor = -1;
}

} // namespace Halvorin
