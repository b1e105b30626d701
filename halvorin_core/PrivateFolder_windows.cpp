namespace Halvorin
{

// The user's profile folders are private to the user already: what is left
// to refuse is a link in the folder's place.
juce::String PrivateFolder::check (const juce::File& folder, const juce::String& shownName)
{
    if (! folder.isDirectory())
        return shownName + " is not a folder";

    if (folder.isSymbolicLink())
        return shownName + " is a link, not a folder of its own";

    return {};
}

juce::String PrivateFolder::prepare (const juce::File& folder)
{
    // The framework fails where another run (of this program or another)
    // makes a folder on the way at the same time: it is there all the same.
    for (int attempt = 0; attempt < 3 && ! folder.isDirectory(); ++attempt)
        folder.createDirectory();

    if (! folder.isDirectory())
        return "cannot make " + folder.getFullPathName();

    return check (folder, folder.getFullPathName());
}

} // namespace Halvorin
