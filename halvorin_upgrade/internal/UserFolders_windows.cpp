namespace Halvorin
{

juce::File UserFolders::getDataFolder()
{
    // %APPDATA%: roams with the user, as a record of their devices should.
    // The variable first, as for the cache: a user (or a test) may point it elsewhere.
    const auto roaming = juce::SystemStats::getEnvironmentVariable ("APPDATA", {});
    const auto base = juce::File::isAbsolutePath (roaming) ? juce::File (roaming)
                                                          : juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory);
    return base.getChildFile ("Halvorin").getChildFile ("Firmware Update");
}

juce::File UserFolders::getCacheFolder()
{
    // %LOCALAPPDATA%: images can be fetched again, they need not roam.
    const auto local = juce::SystemStats::getEnvironmentVariable ("LOCALAPPDATA", {});
    const auto base = juce::File::isAbsolutePath (local) ? juce::File (local)
                                                        : juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory);
    return base.getChildFile ("Halvorin").getChildFile ("Firmware Update").getChildFile ("Cache");
}

} // namespace Halvorin
