#pragma once

namespace Halvorin
{

/** JSON text for the program's own documents and files. The framework's
    writer puts U+0007 out as "\a", which JSON does not have; every other
    character it writes as JSON allows. Its reader takes each "\uXXXX" on its
    own, so a character outside the first plane (written as two) comes back
    as two halves, and a lone half stays in the text: neither is text a
    terminal or a JSON reader takes. */
class JsonText
{
public:
    /** The value as JSON text, every character written as JSON allows;
        `oneLine` keeps it on a single line (no line breaks or indentation).
        In time linear in the text's length. */
    static juce::String write (const juce::var& value, bool oneLine = true);

    /** Parses JSON text; every text in it is whole: the two halves of a
        character are joined, a lone half becomes U+FFFD. */
    static juce::Result parse (const juce::String& text, juce::var& value);

    /** The text with its halves of characters joined and lone halves as U+FFFD. */
    static juce::String joinSurrogates (const juce::String& text);
};

} // namespace Halvorin
