namespace Halvorin
{

namespace
{
    struct PhaseRow
    {
        RunPhase::Id id;
        const char* name;
        const char* text;
        const char* countedText;   // with its page numbers, where it has them
        bool writesDevice;
    };

    // One row a phase: its name for programs, its words for people, and
    // whether the device is without a complete firmware (or click) meanwhile.
    constexpr PhaseRow phaseRows[] = {
        { RunPhase::Id::none,                      "",                             "",                                 nullptr,                           false },
        { RunPhase::Id::downloading,               "downloading",                  "Downloading the firmware",         nullptr,                           false },
        { RunPhase::Id::restartingIntoUpdateMode,  "restarting-into-update-mode",  "Restarting into update mode",      nullptr,                           false },
        { RunPhase::Id::checkingImage,             "checking-image",               "Checking the image",               "Checking the image: page %d of %d", false },
        { RunPhase::Id::writing,                   "writing",                      "Writing the firmware",             "Writing page %d of %d",           true },
        { RunPhase::Id::finishingWrite,            "finishing-write",              "Finishing the firmware",           nullptr,                           true },
        { RunPhase::Id::restartingWithNewFirmware, "restarting-with-new-firmware", "Restarting with the new firmware", nullptr,                           false },
        { RunPhase::Id::checkingWritten,           "checking-written",             "Checking what was written",        nullptr,                           false },
        { RunPhase::Id::writingClick,              "writing-click",                "Writing the click",                "Writing click page %d of %d",     true },
        { RunPhase::Id::restartingDevice,          "restarting-device",            "Restarting the device",            nullptr,                           false },
        { RunPhase::Id::returningToFirmware,       "returning-to-firmware",        "Sending the device back to its firmware", nullptr,                    false },
    };

    const PhaseRow& rowOf (RunPhase::Id id)
    {
        for (const auto& row : phaseRows)
            if (row.id == id)
                return row;

        return phaseRows[0];
    }
}

RunPhase::RunPhase (Id phaseId, int itemNumber, int itemCount) : id (phaseId), item (itemNumber), items (itemCount) {}

juce::String RunPhase::getName() const   { return rowOf (id).name; }

juce::String RunPhase::getText() const
{
    const auto& row = rowOf (id);

    if (row.countedText == nullptr || items <= 0)
        return row.text;

    return juce::String (row.countedText).replaceFirstOccurrenceOf ("%d", juce::String (item)).replaceFirstOccurrenceOf ("%d", juce::String (items));
}

bool RunPhase::isDeviceBeingWritten() const   { return rowOf (id).writesDevice; }

juce::String RunPhase::formatElapsed (double seconds)
{
    const auto whole = (juce::int64) juce::jmax (0.0, seconds);
    const auto s = juce::String (whole % 60).paddedLeft ('0', 2);

    if (whole < 3600)
        return juce::String (whole / 60) + ":" + s;

    return juce::String (whole / 3600) + ":" + juce::String ((whole / 60) % 60).paddedLeft ('0', 2) + ":" + s;
}

} // namespace Halvorin
