#pragma once

namespace Halvorin
{

/** A folder of the user's own that no other user may enter: the one rule for
    every folder the program keeps files, locks or sockets in. Another user
    who can write there could plant a link, take a lock or listen in the
    program's place. */
class PrivateFolder
{
public:
    /** Why the folder is not private to this user (missing, not a folder, a
        symbolic link, another user's, open to others); empty when it is.
        The texts name the folder by `shownName`. */
    static juce::String check (const juce::File& folder, const juce::String& shownName);

    /** Makes the folder when it is missing (mode 0700; its parents as usual),
        makes one of the user's own that others may enter private, then
        check(). */
    static juce::String prepare (const juce::File& folder);
};

} // namespace Halvorin
