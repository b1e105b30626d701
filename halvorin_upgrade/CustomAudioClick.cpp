/*
 * Turns a slot number into its first device page, such as 112 for slot 3; numbers outside 1 to 4
 * give 0xFFFF.
 */
namespace Halvorin
{

CustomAudioClick& CustomAudioClick::update (int value)
{
    clickId = (value >= CLICK_1 && value <= CLICK_4) ? static_cast<click_id> (value) : CLICK_NONE;
    return *this;
}

juce::uint32 CustomAudioClick::getFirstFirmwarePageNumber() const
{
    return isValid() ? 96u + 8u * static_cast<juce::uint32> (clickId - 1) : 0xFFFFu;
}

} // namespace Halvorin
