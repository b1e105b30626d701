#pragma once

namespace Halvorin
{

/** JSON text for the program's own documents and files. The framework's
    writer puts U+0007 out as "\a", which JSON does not have; every other
    character it writes as JSON allows. */
class JsonText
{
public:
    /** The value as JSON text, every character written as JSON allows;
        `oneLine` keeps it on a single line (no line breaks or indentation). */
    static juce::String write (const juce::var& value, bool oneLine = true);
};

} // namespace Halvorin
