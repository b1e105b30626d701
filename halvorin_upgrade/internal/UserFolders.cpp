namespace Halvorin
{

bool UserFolders::replaceWhole (const juce::File& file, const void* data, size_t size)
{
    if (! file.getParentDirectory().createDirectory())
        return false;

    const juce::TemporaryFile sibling (file, juce::TemporaryFile::useHiddenFile);

    {
        juce::FileOutputStream out (sibling.getFile());

        if (! out.openedOk() || ! out.write (data, size))
            return false;

        out.flush();

        if (out.getStatus().failed())
            return false;
    }

    return sibling.overwriteTargetFileWithTemporary();
}

} // namespace Halvorin
