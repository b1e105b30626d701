namespace Halvorin
{

namespace
{
    /** The session's runtime folder (only an absolute path is one), else a
        folder of the user's own: never a folder other users can enter. Empty
        with the reason in `problem` when it is not private to the user. */
    juce::File getLockFolder (juce::String& problem)
    {
        const auto* runtime = std::getenv ("XDG_RUNTIME_DIR");

        if (runtime != nullptr && *runtime == '/')
        {
            const juce::File session (juce::String::fromUTF8 (runtime));
            problem = PrivateFolder::check (session, "$XDG_RUNTIME_DIR");

            if (problem.isNotEmpty())
                return {};

            return session.getChildFile ("halvorin-firmware-update");
        }

        return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getChildFile ("Halvorin")
                   .getChildFile ("halvorin-firmware-update");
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
    release();
    problem.clear();

    // A lock that cannot be taken refuses the run: another program could be
    // writing to the device, and nothing would tell.
    const auto refuse = [this] (const juce::String& why)
    {
        problem = why;
        HvnFileLogger::log (*this, "No lock for the run: " + why);
        return false;
    };

    const auto folder = getLockFolder (problem);

    if (problem.isNotEmpty())
        return refuse (problem);

    if (const auto folderProblem = PrivateFolder::prepare (folder); folderProblem.isNotEmpty())
        return refuse (folderProblem);

    const auto file = folder.getChildFile (nameFor (socket) + ".lock");
    const int opened = ::open (file.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);

    if (opened < 0)
        return refuse ("cannot open " + file.getFullPathName() + ": " + juce::String (std::strerror (errno)));

    struct stat info {};

    if (::fstat (opened, &info) != 0 || ! S_ISREG (info.st_mode) || info.st_uid != ::geteuid())
    {
        ::close (opened);
        return refuse (file.getFullPathName() + " is not a file of yours");
    }

    if (::flock (opened, LOCK_EX | LOCK_NB) != 0)
    {
        const auto error = errno;

        if (error != EWOULDBLOCK)
        {
            ::close (opened);
            return refuse ("cannot lock " + file.getFullPathName() + ": " + juce::String (std::strerror (error)));
        }

        char written[256];
        const auto size = ::pread (opened, written, sizeof (written), 0);
        ::close (opened);
        holder = describeHolder (juce::MemoryBlock (written, size > 0 ? (size_t) size : 0));
        return false;
    }

    descriptor = opened;
    heldName = nameFor (socket);
    noteHeldHere (heldName, true);
    const auto me = describeThisProcess().toStdString();

    if (::ftruncate (descriptor, 0) != 0 || ::pwrite (descriptor, me.data(), me.size(), 0) != (ssize_t) me.size())
        HvnFileLogger::log (*this, "The run's lock " + file.getFullPathName() + " does not say who holds it");

    return true;
}

juce::String DeviceRunLock::findHolder (const UsbPortPath& socket)
{
    juce::String problem;
    const auto folder = getLockFolder (problem);

    if (problem.isNotEmpty())
        return {};

    const auto file = folder.getChildFile (nameFor (socket) + ".lock");
    const int opened = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);

    if (opened < 0)
        return {};

    struct stat info {};
    juce::String holder;

    // A shared lock only for as long as it takes to see whether an exclusive one is held.
    if (::fstat (opened, &info) == 0 && S_ISREG (info.st_mode) && info.st_uid == ::geteuid())
    {
        if (::flock (opened, LOCK_SH | LOCK_NB) == 0)
        {
            ::flock (opened, LOCK_UN);
        }
        else if (errno == EWOULDBLOCK)
        {
            char written[256];
            const auto size = ::pread (opened, written, sizeof (written), 0);
            holder = describeHolder (juce::MemoryBlock (written, size > 0 ? (size_t) size : 0));
        }
    }

    ::close (opened);
    return holder;
}

void DeviceRunLock::release()
{
    if (descriptor < 0)
        return;

    // Emptied first: a program that finds it free reads no stale holder.
    [[maybe_unused]] const auto emptied = ::ftruncate (descriptor, 0);
    ::close (descriptor);
    descriptor = -1;
    noteHeldHere (std::exchange (heldName, {}), false);
}

} // namespace Halvorin
