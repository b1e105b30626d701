/*
 * Translates the parts of a run's outcome between enum values and the fixed names used in text.
 * Codes go through one table, which both nameOf() and fromName() search, so the two directions
 * cannot disagree. Written and DeviceAfter have no table: their nameOf() switches hold the names,
 * and the reverse lookups try each value against them.
 */
namespace Halvorin
{

// The table is built on the first call and lives until the program ends, so the returned reference
// may be kept. The names are also data: RecordMessages::wroteNothing() looks up a recorded result
// by them, and RecordEntry::succeeded() compares with "updated" and "click-uploaded" literally.
// Renaming one would make entries already recorded read differently.
const std::vector<RunOutcome::CodeRow>& RunOutcome::getCodeTable()
{
    using W = Written;
    // The third column is an upper limit, not what a given run wrote: a stopped run has W::part
    // although it may have ended before the first page.
    static const std::vector<CodeRow> table {
        { Code::updated,                     "updated",                         W::all,     "the device was updated and confirmed the version" },
        { Code::clickUploaded,               "click-uploaded",                  W::all,     "the click was uploaded and the device is back on its firmware" },
        { Code::deviceBusy,                  "device-busy",                     W::nothing, "another program is updating the device; nothing was written" },
        { Code::deviceChanged,               "device-changed",                  W::nothing, "the device is not the one asked about (unplugged, another one, another version or mode)" },
        { Code::notPublished,                "not-published",                   W::nothing, "the version asked for is not in the catalogue fetched for the run" },
        { Code::downloadFailed,              "download-failed",                 W::nothing, "the catalogue or the image could not be fetched" },
        { Code::imageInvalid,                "image-invalid",                   W::nothing, "the image failed a check (digest, format, CRCs)" },
        { Code::usbAccessDenied,             "usb-access-denied",               W::nothing, "the system does not let the program open the device in its bootloader" },
        { Code::restartIntoUpdateModeFailed, "restart-into-update-mode-failed", W::nothing, "the device did not arrive in its bootloader, or answered wrongly there" },
        { Code::verifyFailed,                "verify-failed",                   W::nothing, "the image's pages were not accepted by the device before anything was written" },
        { Code::writeFailed,                 "write-failed",                    W::part,    "writing the firmware failed; the device waits in its bootloader for the next try" },
        { Code::clickUploadFailed,           "click-upload-failed",             W::part,    "writing the click failed" },
        { Code::notBackAfterRestart,         "not-back-after-restart",          W::all,     "everything was written, but the device did not come back on its firmware in time" },
        { Code::versionNotConfirmed,         "version-not-confirmed",           W::all,     "the device came back with another version than the one written" },
        { Code::stopped,                     "stopped",                         W::part,    "the run was stopped on request" },
        { Code::startFailed,                 "start-failed",                    W::nothing, "the run could not be started" },
    };

    return table;
}

const char* RunOutcome::nameOf (Code code)
{
    for (const auto& row : getCodeTable())
        if (row.code == code)
            return row.name;

    // Reached when a code has no row, so a new enumerator needs one too. Debug builds stop here;
    // others go on with an empty name.
    jassertfalse;
    return "";
}

// The match is exact, capitals included: "Updated" gives nothing.
std::optional<RunOutcome::Code> RunOutcome::fromName (const juce::String& name)
{
    for (const auto& row : getCodeTable())
        if (name == row.name)
            return row.code;

    return std::nullopt;
}

const char* RunOutcome::nameOf (Written written)
{
    switch (written)
    {
        case Written::all:      return "all";
        case Written::part:     return "part";
        // Shares the default's answer, so a value outside the enum also reads as "nothing".
        case Written::nothing:
        default:                return "nothing";
    }
}

const char* RunOutcome::nameOf (DeviceAfter after)
{
    switch (after)
    {
        case DeviceAfter::onFirmware:    return "firmware";
        case DeviceAfter::inBootloader:  return "bootloader";
        case DeviceAfter::notSeen:
        default:                         return "not-seen";
    }
}

std::optional<RunOutcome::Written> RunOutcome::writtenFromName (const juce::String& name)
{
    // Compares with what nameOf() returns, so each name is spelled in one place. A value added to
    // the enum must join this list as well, or its name would not be read back.
    for (const auto written : { Written::nothing, Written::part, Written::all })
        if (name == nameOf (written))
            return written;

    return std::nullopt;
}

std::optional<RunOutcome::DeviceAfter> RunOutcome::deviceAfterFromName (const juce::String& name)
{
    // The names differ from the enumerators: "firmware" gives onFirmware, while "onFirmware" gives
    // nothing. This list too must hold every value that is to be read back.
    for (const auto after : { DeviceAfter::notSeen, DeviceAfter::onFirmware, DeviceAfter::inBootloader })
        if (name == nameOf (after))
            return after;

    return std::nullopt;
}

} // namespace Halvorin
