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
};

} // namespace Halvorin
