#pragma once

namespace Halvorin
{

/** What a run is doing at a moment, in the user's words: a line beside the
    status text (which keeps its own words, as the log does), so that the
    steps that show no progress of their own still say what goes on. */
class RunPhase
{
public:
    /** The phases in the order a run meets them. */
    enum class Id
    {
        none,
        downloading,                // fetching the image from the server
        restartingIntoUpdateMode,   // the device restarts into its bootloader
        checkingImage,              // every page checked by the device before anything is written
        writing,                    // erasing the old version, then the pages: the device's firmware is being replaced
        finishingWrite,             // the unused pages erased, the new version written
        restartingWithNewFirmware,  // back to the firmware just written
        checkingWritten,            // the device asked which version it now runs
        writingClick,               // the click's pages
        restartingDevice,           // back to the firmware after a click
        returningToFirmware         // after a failure, the device sent back to its firmware
    };

    RunPhase() = default;
    /** A phase; `item` of `items` counts its pages where it has them. */
    RunPhase (Id id, int item = 0, int items = 0);

    Id getId() const noexcept                { return id; }
    int getItem() const noexcept             { return item; }
    int getItems() const noexcept            { return items; }

    /** A stable name for programs that read the tool's progress ("writing"). */
    juce::String getName() const;
    /** The line a user reads ("Writing page 37 of 124"). */
    juce::String getText() const;
    /** True while an interruption would leave the device without its
        firmware or click: the moment to say "Do not unplug your device". */
    bool isDeviceBeingWritten() const;
    /** True once everything is written and the device is on its way back to
        it: a stop then comes too late to stop anything, and the run is
        carried to its end. */
    bool isPastTheWrite() const noexcept;

    /** How far a whole run has come at the start of this phase's page, 0 to
        1, each phase weighted by the time it takes; negative for a phase off
        the run's way (the return to the firmware after a failure). */
    double getRunProgress() const;

    /** The same phase, counts aside: a new page is not a new phase. */
    bool isSamePhaseAs (const RunPhase& other) const noexcept  { return id == other.id; }

    bool operator== (const RunPhase& other) const noexcept { return id == other.id && item == other.item && items == other.items; }
    bool operator!= (const RunPhase& other) const noexcept { return ! operator== (other); }

    /** What the progress window shows under the phase while a device is being written. */
    static constexpr const char* doNotUnplugText = "Do not unplug your device";

    /** Elapsed time as a user reads it: "0:07", "1:02:03". */
    static juce::String formatElapsed (double seconds);

private:
    Id id = Id::none;
    int item = 0, items = 0;
};

} // namespace Halvorin
