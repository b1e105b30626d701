/*
 * Builds, prints and orders the path that names a USB socket by its bus and the chain of hub ports
 * leading to it. Both parsers, one for the kernel's text form and one for Windows location paths,
 * only extract numbers and leave the range checks to the constructor.
 */
namespace Halvorin
{

UsbPortPath::UsbPortPath (int busNumber, const std::vector<int>& portNumbers)
{
    const auto inRange = [] (int number) { return number >= 1 && number <= 255; };

    // One bad number rejects the whole path: the constructor returns before bus or ports is set.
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
        // Zero stands for malformed text, because the constructor refuses it: "1-2.x" yields ports
        // 2 and 0, so no path results. A value such as 300 passes here and fails there.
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

UsbPortPath UsbPortPath::fromWindowsLocationPaths (const juce::StringArray& deviceLocationPaths,
                                                  const std::vector<juce::StringArray>& hostControllers)
{
    // A device also has paths through the firmware's tables ("ACPI(_SB_)#...");
    // only the one through a root hub names its ports.
    const juce::String rootHub ("#USBROOT(");

    for (const auto& location : deviceLocationPaths)
    {
        const auto rootHubAt = location.indexOfIgnoreCase (rootHub);

        // A match at 0 would leave no controller in front to look up.
        if (rootHubAt <= 0)
            continue;

        const auto controller = location.substring (0, rootHubAt);
        auto nodes = juce::StringArray::fromTokens (location.substring (rootHubAt + 1), "#", {});
        // For "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(3)#USB(2)#USBMI(0)" the controller is
        // "PCIROOT(0)#PCI(1400)"; the root hub node is dropped here, and the loop collects 3 and
        // 2, then stops at USBMI.
        nodes.remove (0);
        std::vector<int> portNumbers;

        for (const auto& node : nodes)
        {
            const auto number = node.fromFirstOccurrenceOf ("(", false, false).upToLastOccurrenceOf (")", false, false);

            // Below the device come its interfaces (USBMI), which share its port.
            if (! node.startsWithIgnoreCase ("USB(") || ! node.endsWithChar (')') || number.isEmpty()
                || number.length() > 3 || ! number.containsOnly ("0123456789"))
                break;

            portNumbers.push_back (number.getIntValue());
        }

        // The bus number is the controller's place in the list, counted from 1, so paths compare
        // correctly only when built from lists in the same order.
        for (size_t index = 0; index < hostControllers.size(); ++index)
            for (const auto& controllerLocation : hostControllers[index])
                if (controllerLocation.equalsIgnoreCase (controller))
                    return UsbPortPath ((int) index + 1, portNumbers);
    }

    return {};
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
    // Numbers are compared, not text: 1-2 comes before 1-2.1, and that before 1-10.
    return std::tie (bus, ports) < std::tie (other.bus, other.ports);
}

} // namespace Halvorin
