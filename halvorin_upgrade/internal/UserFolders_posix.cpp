namespace Halvorin
{

namespace
{
    /** An XDG base folder: the variable when it names an absolute path (a
        relative one is ignored, as the XDG rules say), else under home. */
    juce::File xdgFolder (const char* variable, const char* underHome)
    {
        const auto named = juce::SystemStats::getEnvironmentVariable (variable, {});

        if (juce::File::isAbsolutePath (named))
            return juce::File (named);

        return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (underHome);
    }
}

juce::File UserFolders::getDataFolder()
{
    return xdgFolder ("XDG_DATA_HOME", ".local/share").getChildFile ("halvorin-firmware-update");
}

juce::File UserFolders::getCacheFolder()
{
    return xdgFolder ("XDG_CACHE_HOME", ".cache").getChildFile ("halvorin-firmware-update");
}

} // namespace Halvorin
