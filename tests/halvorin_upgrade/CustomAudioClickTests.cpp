/*
 * Feeds slot numbers through update and checks which count as valid and the firmware page each
 * starts at.
 */
#include "../support/TestSupport.h"
#include <halvorin_upgrade/halvorin_upgrade_internal.h>

using Halvorin::CustomAudioClick;

TEST (CustomAudioClick, SlotsAndPages)
{
    struct Row { int value; bool valid; juce::uint32 firstPage; };

    // Slots lie eight pages apart from page 96: slot 3 starts at 96 + 2 * 8 = 112.
    for (const auto& row : { Row { 0, false, 0xFFFF }, Row { 5, false, 0xFFFF }, Row { -1, false, 0xFFFF },
                             Row { 1, true, 96 }, Row { 2, true, 104 }, Row { 3, true, 112 }, Row { 4, true, 120 } })
    {
        CustomAudioClick click;
        click.update (row.value);
        EXPECT_EQ (click.isValid(), row.valid) << row.value;
        EXPECT_EQ (click.getFirstFirmwarePageNumber(), row.firstPage) << row.value;
        EXPECT_EQ (CustomAudioClick (click).getFirstFirmwarePageNumber(), row.firstPage);
    }

    // CLICK_4 starts at 120, so eight pages end at 127.
    CustomAudioClick last;
    last = CustomAudioClick::CLICK_4;
    EXPECT_EQ (last.getFirstFirmwarePageNumber() + 7, 127u);
}
