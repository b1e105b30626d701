#pragma once

namespace Halvorin
{

/** One run in the record of runs: what was put on which device, and how it
    ended. */
struct RecordEntry
{
    /** A longer line is no entry of ours: its texts are cut to maxTextLength
        characters when written, and shorter where the line's bytes need it. */
    static constexpr int maxLineBytes = 16 * 1024;
    static constexpr int maxTextLength = 2000;
    /** The entry format; a line of a newer one is skipped (and counted). */
    static constexpr int formatVersion = 1;

    juce::Time time;
    juce::String run;             // "upgrade", "downgrade", "reinstall", "install", "click"
    DeviceID model;
    UsbPortPath socket;           // invalid where the system did not say
    FirmwareVersion before;       // invalid: none valid, or not known
    FirmwareVersion after;        // invalid: not confirmed (a failed run)
    juce::String sha256;          // of the image; empty for a click
    juce::String source;          // the catalogue's image address or the file's path
    bool fromCache = false;       // the image was the one kept from an earlier run
    int slot = 0;                 // a click's slot (1-4), 0 for firmware
    juce::String clickSource;     // the click's sound file
    juce::String result;          // "updated", "update-failed", "click-uploaded", "click-upload-failed", "stopped"
    juce::String text;            // what the user was told (empty on success)
    juce::String support;         // a failure's support text: the device, the run and the last log lines
    juce::String log;             // a failure's log file

    bool succeeded() const        { return result == "updated" || result == "click-uploaded"; }
    bool isFirmwareRun() const    { return slot == 0; }

    /** The entry as its line's JSON object, its texts cut to textLength characters. */
    juce::var toVar (int textLength = maxTextLength) const;
    /** The entry's line as written: at most maxLineBytes, its line break included. */
    juce::String toLine() const;
    /** An entry from a line's object; nothing for one that is not a whole entry. */
    static std::optional<RecordEntry> fromVar (const juce::var& object);
};

/** What a read of the record found: the entries, oldest first, and the lines skipped. */
struct RecordContents
{
    /** Above this the record drops its oldest entries. */
    static constexpr juce::int64 boundBytes = 4 * 1024 * 1024;

    std::vector<RecordEntry> entries;
    int damagedLines = 0;
    juce::int64 bytes = 0;
};

} // namespace Halvorin
