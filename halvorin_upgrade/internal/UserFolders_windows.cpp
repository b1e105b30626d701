/*
 * Finds the user's folders on Windows and writes, extends and locks the files kept there. A
 * replacement goes through a sibling that is moved over the old file; an addition works on the
 * file in place and cuts it back when it fails. Additions rely on the caller holding the folder's
 * Lock, since the size read at the start is the point a failed write returns to.
 */
namespace Halvorin
{

juce::File UserFolders::getDataFolder()
{
    // %APPDATA%: roams with the user, as a record of their devices should.
    // The variable first, as for the cache: a user (or a test) may point it elsewhere.
    const auto roaming = juce::SystemStats::getEnvironmentVariable ("APPDATA", {});
    // An unset or relative variable falls back to the folder Windows names.
    const auto base = juce::File::isAbsolutePath (roaming) ? juce::File (roaming)
                                                          : juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory);
    return base.getChildFile ("Halvorin").getChildFile ("Firmware Update");
}

juce::File UserFolders::getCacheFolder()
{
    // %LOCALAPPDATA%: images can be fetched again, they need not roam.
    const auto local = juce::SystemStats::getEnvironmentVariable ("LOCALAPPDATA", {});
    const auto base = juce::File::isAbsolutePath (local) ? juce::File (local)
                                                        : juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory);
    return base.getChildFile ("Halvorin").getChildFile ("Firmware Update").getChildFile ("Cache");
}

} // namespace Halvorin

namespace Halvorin
{

bool UserFolders::replaceWhole (const juce::File& file, const void* data, size_t size)
{
    const auto sibling = partialSiblingOf (file);
    bool written = false;

    {
        // The inner scope closes the stream before the move, which an open handle could block.
        juce::FileOutputStream out (sibling);

        // The stream's flush goes to the disk (FlushFileBuffers) before the rename.
        written = out.openedOk() && out.write (data, size);
        out.flush();
        // The stream buffers, so a full disk may show only at the flush: the status is read after
        // it.
        written = written && out.getStatus().wasOk();
    }

    written = written && ::MoveFileExW (sibling.getFullPathName().toWideCharPointer(), file.getFullPathName().toWideCharPointer(),
                                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;

    if (! written)
        sibling.deleteFile();

    return written;
}

bool UserFolders::appendLine (const juce::File& file, const void* data, size_t size)
{
    if (file.isSymbolicLink() || (file.exists() && ! file.existsAsFile()))
        return false;

    // A missing file has size 0: nothing is read, `last` stays a line break and none is added.
    const auto sizeBefore = file.getSize();
    char last = '\n';

    if (sizeBefore > 0)
    {
        juce::FileInputStream in (file);

        if (! in.openedOk() || ! in.setPosition (sizeBefore - 1) || in.read (&last, 1) != 1)
            return false;
    }

    bool appended = false;

    {
        juce::FileOutputStream out (file);
        appended = out.openedOk() && (last == '\n' || out.writeByte ('\n')) && out.write (data, size);
        out.flush();
        appended = appended && out.getStatus().wasOk();

        // What a short write took would read as a damaged line: taken back.
        if (! appended && out.openedOk())
        {
            // If 30 of 80 bytes reached a file of 120, it is cut back to 120.
            out.setPosition (sizeBefore);
            out.truncate();
        }
    }

    return appended;
}

UserFolders::Lock::~Lock()
{
    // Closing the handle also gives up the lock.
    if (handle != nullptr)
        ::CloseHandle ((HANDLE) handle);
}

bool UserFolders::Lock::acquire (const juce::File& folder, int timeoutMs, juce::String& problem)
{
    // One object takes the lock once: a second call would overwrite the handle and leak the first.
    jassert (handle == nullptr);
    const auto file = folder.getChildFile (fileName);
    // Opened shared, so that a second program gets as far as waiting for the lock.
    const auto opened = ::CreateFileW (file.getFullPathName().toWideCharPointer(), GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);

    if (opened == INVALID_HANDLE_VALUE)
    {
        problem = "cannot use the lock " + file.getFullPathName();
        return false;
    }

    for (const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;;)
    {
        OVERLAPPED start {};

        // Byte 0 stands for the whole file; Windows lets it be locked even when the file is empty.
        if (::LockFileEx (opened, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &start))
        {
            handle = opened;
            return true;
        }

        if (juce::Time::getMillisecondCounter() >= deadline)
        {
            problem = "another program of yours held " + file.getFullPathName() + " for more than " + juce::String (timeoutMs / 1000) + " s";
            ::CloseHandle (opened);
            return false;
        }

        juce::Thread::sleep (10);
    }
}

} // namespace Halvorin
