/*
 * Reads a tool's output back from files, and captures a run inside this process by pointing
 * descriptors 1 and 2 at files while it lasts. The change holds for the whole process, so output
 * from other threads lands there too.
 */
#include "ToolRun.h"
#include "ScratchFolder.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace HalvorinTest
{

juce::String ToolRun::readOutput (const juce::File& file)
{
   #if JUCE_WINDOWS
    return file.loadFileAsString().replace ("\r\n", "\n");
   #else
    return file.loadFileAsString();
   #endif
}

ToolRun ToolRun::inThisProcess (const std::function<int()>& tool)
{
    ScratchFolder folder;
    const auto outFile = folder.getFile ("out.txt"), errFile = folder.getFile ("err.txt");
    std::fflush (stdout);
    std::fflush (stderr);
    const int savedOut = dup (1), savedErr = dup (2);
    const int out = open (outFile.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open (errFile.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2 (out, 1);
    dup2 (err, 2);

    ToolRun run;
    run.exitStatus = tool();

    // Text still buffered by the C library must leave before the descriptors are restored, or it
    // would miss the files.
    std::fflush (stdout);
    std::fflush (stderr);
    dup2 (savedOut, 1);
    dup2 (savedErr, 2);

    for (const int fd : { savedOut, savedErr, out, err })
        close (fd);

    run.out = readOutput (outFile);
    run.err = readOutput (errFile);
    return run;
}

} // namespace HalvorinTest
