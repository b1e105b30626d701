/*
 * Creates a folder under a name not yet taken and deletes it with all its contents at the end.
 */
#include "ScratchFolder.h"

namespace HalvorinTest
{

ScratchFolder::ScratchFolder()
    : folder (juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                  .getNonexistentChildFile ("scratch", "", false))
{
    folder.createDirectory();
}

ScratchFolder::~ScratchFolder()
{
    folder.deleteRecursively();
}

} // namespace HalvorinTest
