/*
 * Builds, parses, prints and orders port paths. The parser does not refuse bad numbers itself: it
 * turns each into 0, which the constructor's range check then rejects. Bus and ports are set
 * together or not at all, so a bus of 0 marks the empty path throughout.
 */
namespace Halvorin
{

UsbPortPath::UsbPortPath (int busNumber, const std::vector<int>& portNumbers)
{
    const auto inRange = [] (int number) { return number >= 1 && number <= 255; };

    if (! inRange (busNumber) || portNumbers.empty() || (int) portNumbers.size() > maxPortNumbers
        || ! std::all_of (portNumbers.begin(), portNumbers.end(), inRange))
        return;

    bus = busNumber;
    ports = portNumbers;
}

UsbPortPath UsbPortPath::fromText (const juce::String& text)
{
    // Digits only, without signs or leading zeros, as the kernel writes them.
    const auto number = [] (const juce::String& digits)
    {
        // Three digits at most keep the conversion clear of overflow. "999" still passes here and
        // is refused by the constructor, as is the 0 returned for "02" or "2:1".
        if (digits.isEmpty() || digits.length() > 3 || ! digits.containsOnly ("0123456789") || digits[0] == '0')
            return 0;

        return digits.getIntValue();
    };

    if (! text.containsChar ('-'))
        return {};

    const auto busNumber = number (text.upToFirstOccurrenceOf ("-", false, false));
    std::vector<int> portNumbers;

    for (const auto& port : juce::StringArray::fromTokens (text.fromFirstOccurrenceOf ("-", false, false), ".", {}))
        portNumbers.push_back (number (port));

    return UsbPortPath (busNumber, portNumbers);
}

juce::String UsbPortPath::toString() const
{
    if (! isValid())
        return {};

    juce::StringArray numbers;

    for (const auto port : ports)
        numbers.add (juce::String (port));

    return juce::String (bus) + "-" + numbers.joinIntoString (".");
}

bool UsbPortPath::operator< (const UsbPortPath& other) const
{
    // An empty path, with bus 0, sorts before every valid one.
    return std::tie (bus, ports) < std::tie (other.bus, other.ports);
}

} // namespace Halvorin
