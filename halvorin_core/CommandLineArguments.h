#pragma once

namespace Halvorin
{

/** A program's arguments as text. On Linux a file name is any bytes, while
    commands, options and their values are text: an argument that is not
    UTF-8 can only be a path. It is opened for reading here and stands as the
    open file (/proc/self/fd/N) for the rest of the process; one that cannot
    be opened stands as a readable form of its bytes, which names no file.
    On Windows, names are UTF-16 and come from the wide command line. */
class CommandLineArguments
{
public:
    /** The arguments without the program's name. */
    static juce::StringArray read (int argc, const char* const* argv);

    /** The path as the user gave it, for a file that read() opened (or one
        in the folder opened with it): its bytes in their readable form
        ("/home/ana/caf\\xe9.wav"), so that what is shown and recorded is
        the name given, not the descriptor. Any other file's full path. */
    static juce::String nameAsGiven (const juce::File& file);

    /** The folder a file is in: for a file that read() opened, that folder,
        opened with it (a folder whose name is not UTF-8 has no other path
        here); for any other, its parent. */
    static juce::File folderOf (const juce::File& file);

    /** Names a file opened otherwise (standard input) as nameAsGiven() says it. */
    static void nameOpenedFile (const juce::File& opened, const juce::String& given);
};

} // namespace Halvorin
