/*
 * Turns a phase and its page counts into wording, a flag for the time of writing and a figure for
 * the whole run, which are read from one constant table through rowOf(). A phase's texts and its
 * share of the run are therefore changed in its row. isPastTheWrite() is the exception: it names
 * its phases itself, so a new phase needs a decision there as well. The formatting of elapsed time
 * uses no phase and no state.
 */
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
        // Through a firmware run the ranges join end to end from 0 to 1. The click's two phases
        // share that scale and overlap them, 0.1 to 0.85 and then 0.85 to 1. A negative start
        // marks a phase without a share.
        double runFrom, runTo;     // its share of a whole run, by the time it takes on a full image
    };

    // One row a phase: its name for programs, its words for people,
    // whether the device is without a complete firmware (or click)
    // meanwhile, and its share of a whole run.
    constexpr PhaseRow phaseRows[] = {
        { RunPhase::Id::none,                      "",                             "",                                 nullptr,                           false, -1.0, -1.0 },
        { RunPhase::Id::downloading,               "downloading",                  "Downloading the firmware",         nullptr,                           false, 0.0, 0.05 },
        { RunPhase::Id::restartingIntoUpdateMode,  "restarting-into-update-mode",  "Restarting into update mode",      nullptr,                           false, 0.05, 0.1 },
        { RunPhase::Id::checkingImage,             "checking-image",               "Checking the image",               "Checking the image: page %d of %d", false, 0.1, 0.4 },
        { RunPhase::Id::writing,                   "writing",                      "Writing the firmware",             "Writing page %d of %d",           true, 0.4, 0.85 },
        { RunPhase::Id::finishingWrite,            "finishing-write",              "Finishing the firmware",           nullptr,                           true, 0.85, 0.9 },
        { RunPhase::Id::restartingWithNewFirmware, "restarting-with-new-firmware", "Restarting with the new firmware", nullptr,                           false, 0.9, 0.97 },
        { RunPhase::Id::checkingWritten,           "checking-written",             "Checking what was written",        nullptr,                           false, 0.97, 1.0 },
        { RunPhase::Id::writingClick,              "writing-click",                "Writing the click",                "Writing click page %d of %d",     true, 0.1, 0.85 },
        { RunPhase::Id::restartingDevice,          "restarting-device",            "Restarting the device",            nullptr,                           false, 0.85, 1.0 },
        { RunPhase::Id::returningToFirmware,       "returning-to-firmware",        "Sending the device back to its firmware", nullptr,                    false, -1.0, -1.0 },
    };

    // The reference points into the constant table, so it stays valid after the call.
    const PhaseRow& rowOf (RunPhase::Id id)
    {
        for (const auto& row : phaseRows)
            if (row.id == id)
                return row;

        // An id without a row is treated as none: empty texts, no writing, negative progress. This
        // relies on none staying the first row.
        return phaseRows[0];
    }
}

RunPhase::RunPhase (Id phaseId, int itemNumber, int itemCount) : id (phaseId), item (itemNumber), items (itemCount) {}

juce::String RunPhase::getName() const   { return rowOf (id).name; }

juce::String RunPhase::getText() const
{
    const auto& row = rowOf (id);

    // Without a count the plain words are used, so writing with 0 items reads "Writing the
    // firmware" and not "Writing page 0 of 0".
    if (row.countedText == nullptr || items <= 0)
        return row.text;

    // Each call fills the first "%d" still left, so the item has to go in before the count: 3 and
    // 10 give "Checking the image: page 3 of 10".
    return juce::String (row.countedText).replaceFirstOccurrenceOf ("%d", juce::String (item)).replaceFirstOccurrenceOf ("%d", juce::String (items));
}

bool RunPhase::isDeviceBeingWritten() const   { return rowOf (id).writesDevice; }

bool RunPhase::isPastTheWrite() const noexcept
{
    return id == Id::restartingWithNewFirmware || id == Id::checkingWritten || id == Id::restartingDevice;
}

double RunPhase::getRunProgress() const
{
    const auto& row = rowOf (id);

    if (row.runFrom < 0.0)
        return -1.0;

    // Pages count from 1 and the figure is for the start of a page, hence item - 1. Writing page
    // 63 of 124 gives 62 / 124 = 0.5, and so 0.4 + 0.45 * 0.5 = 0.625. The limits keep an item of
    // 0 at the start of the phase.
    const auto withinPhase = items > 0 ? juce::jlimit (0.0, 1.0, (double) (item - 1) / (double) items) : 0.0;
    return row.runFrom + (row.runTo - row.runFrom) * withinPhase;
}

juce::String RunPhase::formatElapsed (double seconds)
{
    // Negative times count as 0 and fractions are dropped, so 59.9 shows as "0:59".
    const auto whole = (juce::int64) juce::jmax (0.0, seconds);
    const auto s = juce::String (whole % 60).paddedLeft ('0', 2);

    // Below an hour the minutes lead and are not padded; from 3600 on they are, after the hours:
    // 3599 gives "59:59", 3600 gives "1:00:00".
    if (whole < 3600)
        return juce::String (whole / 60) + ":" + s;

    return juce::String (whole / 3600) + ":" + juce::String ((whole / 60) % 60).paddedLeft ('0', 2) + ":" + s;
}

} // namespace Halvorin
