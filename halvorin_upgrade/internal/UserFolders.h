#pragma once

namespace Halvorin
{

/** Where the program keeps what it remembers for the user: the record of
    runs and the kept clicks in the user's data folder, the verified images
    in the user's cache folder. */
class UserFolders
{
public:
    /** $XDG_DATA_HOME (or ~/.local/share) /halvorin-firmware-update; on
        Windows %APPDATA%\Halvorin\Firmware Update. */
    static juce::File getDataFolder();

    /** $XDG_CACHE_HOME (or ~/.cache) /halvorin-firmware-update; on Windows
        %LOCALAPPDATA%\Halvorin\Firmware Update\Cache. */
    static juce::File getCacheFolder();

    /** Writes the text into the file by a sibling written first and renamed
        over it: a reader (or a kill) never meets half a file. */
    static bool replaceWhole (const juce::File& file, const void* data, size_t size);
};

} // namespace Halvorin
