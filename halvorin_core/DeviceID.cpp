/*
 * Reduces each number it is given to a known model or HWID_INVALID, so the text methods switch
 * over named values alone.
 */
namespace Halvorin
{

DeviceID& DeviceID::update (int value)
{
    // 16 is kept as HWID_ZINDA_II, while 2 matches no model and is held as HWID_INVALID.
    hardwareId = (value == HWID_CADENTOR || value == HWID_ZINDA_II) ? static_cast<hwid> (value)
                                                                      : HWID_INVALID;
    return *this;
}

juce::String DeviceID::toStringPretty() const
{
    switch (hardwareId)
    {
        case HWID_CADENTOR: return "Cadentor";
        case HWID_ZINDA_II: return "Zinda II";
        case HWID_INVALID:  break;
    }
    return "Invalid";
}

juce::String DeviceID::toStringCompact() const
{
    switch (hardwareId)
    {
        case HWID_CADENTOR: return "cadentor";
        case HWID_ZINDA_II: return "zinda2";
        case HWID_INVALID:  break;
    }
    return "invalid";
}

// Without a prefix: 16 gives "10", so callers add the "0x" themselves.
juce::String DeviceID::toStringHex() const       { return juce::String::toHexString (static_cast<int> (hardwareId)); }
juce::String DeviceID::toStringDecimal() const   { return juce::String (static_cast<int> (hardwareId)); }

juce::Array<DeviceID::hwid> DeviceID::getAllPossibleDevices()
{
    // The order counts: the device search goes through the models in this sequence.
    return { HWID_CADENTOR, HWID_ZINDA_II };
}

} // namespace Halvorin
