#pragma once

namespace Halvorin
{

/** A file the user named, opened and read by one rule for the window and the
    command line alike. It is opened without blocking and its kind is checked
    before anything is read: a named pipe with no writer or a device would
    otherwise hold the caller for ever. It is read with a bound of our own:
    the size the file system tells means nothing for a pipe, a device or a
    file that grows, so at most the bound and one byte more are ever read. */
class OutsideFile
{
public:
    /** Which kinds of file are taken. */
    enum class Accept
    {
        regularFiles,   // the window: nothing may hold its message thread
        streamsToo      // a command line: a pipe (`install <(curl ...)`) or a device is read as it comes
    };

    enum class Read
    {
        complete,     // the whole file, within the bound
        tooLarge,     // more than maxBytes (only maxBytes + 1 were read)
        notAccepted,  // a named pipe or a device where only regular files are taken
        unreadable    // it does not exist, is a folder, could not be opened or a read failed
    };

    /** The open file, positioned at its start; null with the reason in
        `problem` (never `complete`) when it cannot be opened or is not of an
        accepted kind. A regular file can be repositioned, a stream cannot. */
    static std::unique_ptr<juce::InputStream> open (const juce::File& file, Accept accept, Read& problem);

    /** The whole file, when it fits in maxBytes. */
    static Read read (const juce::File& file, Accept accept, size_t maxBytes, juce::MemoryBlock& contents);

    /** The rest of an open stream, when it fits in maxBytes. */
    static Read readAll (juce::InputStream& stream, size_t maxBytes, juce::MemoryBlock& contents);
};

} // namespace Halvorin
