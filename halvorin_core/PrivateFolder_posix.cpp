namespace Halvorin
{

juce::String PrivateFolder::check (const juce::File& folder, const juce::String& shownName)
{
    struct stat info {};

    if (::lstat (folder.getFullPathName().toRawUTF8(), &info) != 0)
        return shownName + " cannot be read: " + juce::String (std::strerror (errno));

    if (S_ISLNK (info.st_mode))
        return shownName + " is a symbolic link, not a folder of its own";

    if (! S_ISDIR (info.st_mode))
        return shownName + " is not a folder";

    if (info.st_uid != ::geteuid())
        return shownName + " belongs to another user";

    if ((info.st_mode & 077) != 0)
        return shownName + " is open to other users (its mode must be 0700)";

    return {};
}

juce::String PrivateFolder::prepare (const juce::File& folder)
{
    const auto path = folder.getFullPathName();

    // The framework fails where another run (of this program or another)
    // makes a folder on the way at the same time: it is there all the same.
    const auto parent = folder.getParentDirectory();

    for (int attempt = 0; attempt < 3 && ! parent.isDirectory(); ++attempt)
        parent.createDirectory();

    if (! parent.isDirectory())
        return "cannot make " + parent.getFullPathName();

    if (::mkdir (path.toRawUTF8(), 0700) != 0 && errno != EEXIST)
        return "cannot make " + path + ": " + juce::String (std::strerror (errno));

    struct stat info {};

    // Only the user's own real folder is made private; check() names anything else.
    if (::lstat (path.toRawUTF8(), &info) == 0 && S_ISDIR (info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) != 0)
        ::chmod (path.toRawUTF8(), info.st_mode & 0700);

    return check (folder, path);
}

} // namespace Halvorin
