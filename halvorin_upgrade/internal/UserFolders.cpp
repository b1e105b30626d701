/*
 * Gives the hidden siblings used for replacing kept files their names, recognises them again and
 * sweeps away leftovers. The name and its test share one mark and one digit count, so they must
 * change together.
 */
namespace Halvorin
{

namespace
{
    constexpr const char* partialMark = ".partial-";
}

juce::File UserFolders::partialSiblingOf (const juce::File& file)
{
    // Padding keeps the 16 digits isPartialName() asks for: 0x1f becomes 000000000000001f.
    return file.getSiblingFile ("." + file.getFileName() + partialMark
                                + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()).paddedLeft ('0', 16));
}

juce::String UserFolders::prepareFolder (const juce::File& folder, bool make)
{
    // A link to nothing does not "exist", so it is asked for separately.
    if (! make && ! folder.exists() && ! folder.isSymbolicLink())
        return {};

    return PrivateFolder::prepare (folder);
}

bool UserFolders::isPartialName (const juce::String& fileName)
{
    const auto suffix = fileName.fromLastOccurrenceOf (partialMark, false, false);
    return fileName.startsWithChar ('.') && fileName.contains (partialMark) && suffix.length() == 16
           && suffix.containsOnly ("0123456789abcdef");
}

void UserFolders::sweepPartials (const juce::File& folder)
{
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFiles))
        if (isPartialName (entry.getFile().getFileName()) && ! entry.getFile().isSymbolicLink())
            entry.getFile().deleteFile();
}

} // namespace Halvorin
