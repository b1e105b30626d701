namespace Halvorin
{

namespace
{
    // A mutex carries no text: its holder names itself in a file beside it.
    juce::File getHolderFile (const UsbPortPath& socket)
    {
        return juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("HalvorinFirmwareUpdate")
                   .getChildFile (DeviceRunLock::nameFor (socket) + ".holder");
    }
}

juce::String DeviceRunLock::describeThisProcess()
{
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFileName()
           + " (process " + juce::String ((juce::int64) ::GetCurrentProcessId()) + ")";
}

bool DeviceRunLock::isHeld() const
{
    return mutex != nullptr;
}

bool DeviceRunLock::acquire (const UsbPortPath& socket, juce::String& holder)
{
    release();
    problem.clear();
    // "Local\": the programs of this user's session.
    const auto name = "Local\\HalvorinFirmwareUpdate-" + nameFor (socket);

    // A thread that holds a mutex takes it again at once: the sockets this
    // process holds are refused as any other program's are.
    if (isHeldHere (nameFor (socket)))
    {
        holder = describeThisProcess();
        return false;
    }

    auto* const handle = ::CreateMutexW (nullptr, FALSE, name.toWideCharPointer());

    if (handle == nullptr)
    {
        // A lock that cannot be taken refuses the run.
        problem = "cannot make the mutex " + name + " (error " + juce::String ((juce::int64) ::GetLastError()) + ")";
        HvnFileLogger::log (*this, "No lock for the run: " + problem);
        return false;
    }

    const auto waited = ::WaitForSingleObject (handle, 0);

    if (waited == WAIT_TIMEOUT)
    {
        ::CloseHandle (handle);
        juce::MemoryBlock written;
        OutsideFile::read (getHolderFile (socket), OutsideFile::Accept::regularFiles, 256, written);
        holder = describeHolder (written);
        return false;
    }

    // Abandoned: its holder died during a run, and the lock is ours now.
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED)
    {
        ::CloseHandle (handle);
        problem = "cannot take the mutex " + name;
        HvnFileLogger::log (*this, "No lock for the run: " + problem);
        return false;
    }

    mutex = handle;
    heldName = nameFor (socket);
    noteHeldHere (heldName, true);
    holderFile = getHolderFile (socket);
    holderFile.getParentDirectory().createDirectory();
    holderFile.replaceWithText (describeThisProcess());
    return true;
}

juce::String DeviceRunLock::findHolder (const UsbPortPath& socket)
{
    const auto name = "Local\\HalvorinFirmwareUpdate-" + nameFor (socket);

    // As acquire() finds it: held by another lock of this process.
    if (isHeldHere (nameFor (socket)))
        return describeThisProcess();

    auto* const handle = ::OpenMutexW (SYNCHRONIZE, FALSE, name.toWideCharPointer());

    if (handle == nullptr)
        return {};

    juce::String holder;
    const auto waited = ::WaitForSingleObject (handle, 0);

    if (waited == WAIT_TIMEOUT)
    {
        juce::MemoryBlock written;
        OutsideFile::read (getHolderFile (socket), OutsideFile::Accept::regularFiles, 256, written);
        holder = describeHolder (written);
    }
    else if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED)
    {
        ::ReleaseMutex (handle);
    }

    ::CloseHandle (handle);
    return holder;
}

void DeviceRunLock::release()
{
    if (mutex == nullptr)
        return;

    holderFile.deleteFile();
    ::ReleaseMutex (mutex);
    ::CloseHandle (mutex);
    mutex = nullptr;
    noteHeldHere (std::exchange (heldName, {}), false);
}

} // namespace Halvorin
