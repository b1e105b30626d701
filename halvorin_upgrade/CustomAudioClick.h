#pragma once

namespace Halvorin
{

/** One of the device's four custom click slots; each is 8 device pages from
    page 96 up. */
class CustomAudioClick
{
public:
    enum click_id : juce::int32
    {
        CLICK_NONE = 0,
        CLICK_1 = 1,
        CLICK_2 = 2,
        CLICK_3 = 3,
        CLICK_4 = 4
    };

    CustomAudioClick() = default;
    CustomAudioClick (click_id value) { update (value); }
    CustomAudioClick (const CustomAudioClick& other) { update (other.clickId); }

    CustomAudioClick& operator= (click_id value) { return update (value); }
    CustomAudioClick& operator= (const CustomAudioClick& other) { return update (other.clickId); }

    CustomAudioClick& update (int value);

    bool isValid() const { return clickId != CLICK_NONE; }
    click_id getClickId() const { return clickId; }

    juce::uint32 getFirstFirmwarePageNumber() const;

private:
    click_id clickId = CLICK_NONE;
};

} // namespace Halvorin
