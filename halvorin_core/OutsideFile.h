#pragma once

namespace Halvorin
{

/** A file the user named, read with a bound of our own: its size as the
    file system tells it means nothing for a pipe, a device or a file that
    grows, so at most the bound and one byte more are ever read. */
class OutsideFile
{
public:
    enum class Read
    {
        complete,     // the whole file, within the bound
        tooLarge,     // more than maxBytes (only maxBytes + 1 were read)
        unreadable    // it could not be opened or a read failed
    };

    static Read read (const juce::File& file, size_t maxBytes, juce::MemoryBlock& contents);
};

} // namespace Halvorin
