#pragma once

namespace Halvorin
{

/** Where the program keeps what it remembers for the user: the record of
    runs and the kept clicks in the user's data folder, the verified images
    in the user's cache folder; and the one way every kept file is written.
    A kept folder is the user's own and private and never a link; a kept
    file is opened without following a link, written whole and checked,
    and flushed to the disk before it replaces the one before it. */
class UserFolders
{
public:
    /** $XDG_DATA_HOME (or ~/.local/share) /halvorin-firmware-update; on
        Windows %APPDATA%\Halvorin\Firmware Update. */
    static juce::File getDataFolder();

    /** $XDG_CACHE_HOME (or ~/.cache) /halvorin-firmware-update; on Windows
        %LOCALAPPDATA%\Halvorin\Firmware Update\Cache. */
    static juce::File getCacheFolder();

    /** Makes the folder when it is missing (private to the user) and says
        why it cannot hold kept files: a link, not a folder, another user's.
        A folder of the user's own that others may enter is made private.
        Empty when it can be used; `make` false leaves a missing folder
        missing (nothing is kept there to read). */
    static juce::String prepareFolder (const juce::File& folder, bool make = true);

    /** Writes the bytes into the file by a sibling (see isPartialName())
        written whole, checked and flushed to the disk, then renamed over it:
        a reader (or a kill) never meets half a file, and a link in the
        file's place is replaced, never followed. */
    static bool replaceWhole (const juce::File& file, const void* data, size_t size);

    /** Adds the bytes at the end of the file (made when missing), never
        following a link: after a line break when the file's last line was
        cut short. A write that does not take every byte is a failure, and
        what it took is taken back. Callers hold the folder's Lock. */
    static bool appendLine (const juce::File& file, const void* data, size_t size);

    /** Whether a file name is one replaceWhole() gives its sibling. */
    static bool isPartialName (const juce::String& fileName);

    /** Removes the siblings that replaceWhole() left in this folder when it
        was killed. Callers hold the folder's Lock. */
    static void sweepPartials (const juce::File& folder);

    /** The lock of one kept folder, shared by the user's programs only: its
        file lies in that folder. */
    class Lock
    {
    public:
        Lock() = default;
        ~Lock();

        /** Takes the lock, waiting at most timeoutMs for another program of
            the user's to let it go. False with the reason in `problem` when it
            cannot be taken: never a silent pass. */
        bool acquire (const juce::File& folder, int timeoutMs, juce::String& problem);

        static constexpr const char* fileName = ".lock";

    private:
       #if JUCE_WINDOWS
        void* handle = nullptr;
       #else
        int descriptor = -1;
       #endif

        JUCE_DECLARE_NON_COPYABLE (Lock)
    };

    /** How long a kept folder's lock is waited for: longer than any append,
        trim or store of another program holds it. */
    static constexpr int lockTimeoutMs = 5000;

private:
    /** A hidden sibling with a name no other program gives: ".NAME.partial-RANDOM". */
    static juce::File partialSiblingOf (const juce::File& file);
};

} // namespace Halvorin
