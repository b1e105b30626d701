namespace Halvorin
{

juce::String JsonText::write (const juce::var& value, bool oneLine)
{
    // The framework's output escapes each backslash, so an escape is always
    // a backslash and the one after it.
    const auto written = juce::JSON::toString (value, oneLine);
    juce::String json;
    json.preallocateBytes (written.getNumBytesAsUTF8());

    for (auto character = written.getCharPointer(); ! character.isEmpty();)
    {
        const auto first = character.getAndAdvance();

        if (first != '\\' || character.isEmpty())
        {
            json << juce::String::charToString (first);
            continue;
        }

        const auto escaped = character.getAndAdvance();
        json << (escaped == 'a' ? juce::String ("\\u0007") : "\\" + juce::String::charToString (escaped));
    }

    return json;
}

} // namespace Halvorin
