namespace Halvorin
{

namespace
{
    /** An XDG base folder: the variable when it names an absolute path (a
        relative one is ignored, as the XDG rules say), else under home. */
    juce::File xdgFolder (const char* variable, const char* underHome)
    {
        const auto named = juce::SystemStats::getEnvironmentVariable (variable, {});

        if (juce::File::isAbsolutePath (named))
            return juce::File (named);

        return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (underHome);
    }
}

juce::File UserFolders::getDataFolder()
{
    return xdgFolder ("XDG_DATA_HOME", ".local/share").getChildFile ("halvorin-firmware-update");
}

juce::File UserFolders::getCacheFolder()
{
    return xdgFolder ("XDG_CACHE_HOME", ".cache").getChildFile ("halvorin-firmware-update");
}

} // namespace Halvorin

namespace Halvorin
{

namespace
{
    juce::String systemError()
    {
        return juce::String (std::strerror (errno));
    }

    bool writeAll (int descriptor, const void* data, size_t size)
    {
        const auto* bytes = static_cast<const char*> (data);

        while (size > 0)
        {
            const auto written = ::write (descriptor, bytes, size);

            if (written < 0 && errno == EINTR)
                continue;

            // A write that takes nothing (or fails) is a full disk or a file system gone: no retry.
            if (written <= 0)
                return false;

            bytes += written;
            size -= (size_t) written;
        }

        return true;
    }

    /** Opens a kept file: never through a link, never waiting on a pipe, only a regular file. */
    int openKeptFile (const juce::File& file, int flags)
    {
        const int descriptor = ::open (file.getFullPathName().toRawUTF8(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
        struct stat info {};

        if (descriptor >= 0 && (::fstat (descriptor, &info) != 0 || ! S_ISREG (info.st_mode)))
        {
            ::close (descriptor);
            return -1;
        }

        return descriptor;
    }

    void syncFolder (const juce::File& folder)
    {
        const int descriptor = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

        if (descriptor >= 0)
        {
            ::fsync (descriptor);
            ::close (descriptor);
        }
    }
}

bool UserFolders::replaceWhole (const juce::File& file, const void* data, size_t size)
{
    const auto sibling = partialSiblingOf (file);
    const auto siblingPath = sibling.getFullPathName().toRawUTF8();
    const int descriptor = ::open (siblingPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);

    if (descriptor < 0)
        return false;

    // On the disk before the rename: after a power cut the file is the old one or the new one, whole.
    bool written = writeAll (descriptor, data, size) && ::fsync (descriptor) == 0;
    written = ::close (descriptor) == 0 && written;
    written = written && ::rename (siblingPath, file.getFullPathName().toRawUTF8()) == 0;

    if (! written)
        ::unlink (siblingPath);
    else
        syncFolder (file.getParentDirectory());

    return written;
}

bool UserFolders::appendLine (const juce::File& file, const void* data, size_t size)
{
    const int descriptor = openKeptFile (file, O_RDWR | O_APPEND | O_CREAT);

    if (descriptor < 0)
        return false;

    struct stat info {};
    char last = '\n';
    bool appended = ::fstat (descriptor, &info) == 0;

    // A line cut short before (a kill, a full disk) is ended here, so that
    // only it is lost, not this one with it.
    if (appended && info.st_size > 0 && ::pread (descriptor, &last, 1, info.st_size - 1) != 1)
        appended = false;

    appended = appended && (last == '\n' || writeAll (descriptor, "\n", 1)) && writeAll (descriptor, data, size);

    // What a short write took would read as a damaged line: taken back (the caller's lock keeps others out).
    if (! appended)
    {
        [[maybe_unused]] const auto truncated = ::ftruncate (descriptor, info.st_size);
    }

    appended = ::close (descriptor) == 0 && appended;
    return appended;
}

UserFolders::Lock::~Lock()
{
    if (descriptor >= 0)
        ::close (descriptor);
}

bool UserFolders::Lock::acquire (const juce::File& folder, int timeoutMs, juce::String& problem)
{
    jassert (descriptor < 0);
    const auto file = folder.getChildFile (fileName);
    const int opened = openKeptFile (file, O_RDWR | O_CREAT);
    struct stat info {};

    if (opened < 0 || ::fstat (opened, &info) != 0 || info.st_uid != ::geteuid())
    {
        problem = "cannot use the lock " + file.getFullPathName() + ": " + (opened < 0 ? systemError() : juce::String ("it belongs to another user"));

        if (opened >= 0)
            ::close (opened);

        return false;
    }

    for (const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;;)
    {
        if (::flock (opened, LOCK_EX | LOCK_NB) == 0)
        {
            descriptor = opened;
            return true;
        }

        const auto error = errno;

        if ((error != EWOULDBLOCK && error != EINTR) || juce::Time::getMillisecondCounter() >= deadline)
        {
            errno = error;
            problem = error == EWOULDBLOCK ? "another program of yours held " + file.getFullPathName() + " for more than "
                                                 + juce::String (timeoutMs / 1000) + " s"
                                           : "cannot lock " + file.getFullPathName() + ": " + systemError();
            ::close (opened);
            return false;
        }

        juce::Thread::sleep (10);
    }
}

} // namespace Halvorin
