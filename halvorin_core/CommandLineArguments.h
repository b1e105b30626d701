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

   #if ! JUCE_WINDOWS
    /** Opens a name that is not UTF-8 as read() does (or takes `descriptor`,
        already open on it), with its folder; the path that stands for it
        (/proc/self/fd/N), empty when it cannot be opened. */
    static juce::String openNamed (const std::string& name, int descriptor = -1);
   #endif

    /** Forgets the name of an opened file whose descriptor is about to be
        closed (its number may name another file later), and closes the
        folder opened with it. */
    static void forgetOpened (const juce::File& file);

    /** The path, byte for byte, as given for a file that read() or
        openNamed() opened; any other file's full path. */
    static std::string bytesAsGiven (const juce::File& file);

    /** The file's own name as nameAsGiven() shows it, without its folder. */
    static juce::String fileNameAsGiven (const juce::File& file);

    /** The path, byte for byte, of the file named prefix + the file's own
        name + suffix in the file's folder: for a file that read() opened,
        its name's own bytes in the folder opened with it, which no
        juce::String can hold when they are not UTF-8. */
    static std::string pathBeside (const juce::File& file, const juce::String& prefix, const juce::String& suffix);

    /** The folder a file is in: for a file that read() opened, that folder,
        opened with it (a folder whose name is not UTF-8 has no other path
        here); for any other, its parent. */
    static juce::File folderOf (const juce::File& file);

    /** Names a file opened otherwise (standard input) as nameAsGiven() says it. */
    static void nameOpenedFile (const juce::File& opened, const juce::String& given);
};

} // namespace Halvorin
