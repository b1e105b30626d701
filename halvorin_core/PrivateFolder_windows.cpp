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
    if (! folder.createDirectory())
        return "cannot make " + folder.getFullPathName();

    return check (folder, folder.getFullPathName());
}

} // namespace Halvorin
