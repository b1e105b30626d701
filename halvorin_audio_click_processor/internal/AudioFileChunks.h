#pragma once

namespace Halvorin
{

/** The chunk structure of a RIFF (WAV, RF64) or IFF (AIFF) file, checked
    before the framework's readers see it: they allocate what a chunk's
    length field claims, so a few crafted bytes could ask for gigabytes. */
class AudioFileChunks
{
public:
    /** False when a chunk (other than the sample data, which may legally
        claim more than was written) claims more bytes than the file holds.
        Files of other formats, and files too short to have chunks, pass. */
    static bool fitInStream (juce::InputStream& stream);
};

} // namespace Halvorin
