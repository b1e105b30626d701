#pragma once

namespace Halvorin
{

/** The record of what this computer's runs put on each device: one JSON
    object a line ("runs.jsonl" in the user's data folder), so that a write
    cut short by a kill or a full disk loses at most its own line. It is
    bounded (the oldest entries go once it passes maxBytes) and never trusted
    when read: a line that is not a whole entry is skipped and counted. */
class RunRecord
{
public:
    /** Above this the oldest entries are dropped, down to trimmedBytes
        (about 10,000 and 7,500 entries of a usual size). */
    static constexpr juce::int64 maxBytes = 4 * 1024 * 1024;
    static constexpr juce::int64 trimmedBytes = 3 * 1024 * 1024;
    /** A longer line is no entry of ours: its texts are cut to maxTextLength
        characters when written, and shorter where the line's bytes need it. */
    static constexpr int maxLineBytes = 16 * 1024;
    static constexpr int maxTextLength = 2000;
    /** The entry format; a line of a newer one is skipped (and counted). */
    static constexpr int formatVersion = 1;

    /** One run: what was put on which device, and how it ended. */
    struct Entry
    {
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
        static std::optional<Entry> fromVar (const juce::var& object);
    };

    /** What a read found: the entries, oldest first, and the lines skipped. */
    struct Contents
    {
        std::vector<Entry> entries;
        int damagedLines = 0;
        juce::int64 bytes = 0;
    };

    /** The record in this file (by default the user's). */
    explicit RunRecord (juce::File file = getDefaultFile());

    static juce::File getDefaultFile();
    const juce::File& getFile() const   { return file; }

    /** Adds the entry as one line (after a line break when the last write
        was cut short), dropping the oldest once the file is too large. The
        file is never reached through a link, and its lock (beside it, the
        user's own) is waited for a bounded time. False, with the reason in
        getProblem(), when the entry could not be added whole. */
    bool append (const Entry& entry);

    /** Why the last append() failed; empty after one that succeeded. */
    const juce::String& getProblem() const   { return problem; }

    /** Every entry that can be read, at most the last maxBytes * 2 of the file. */
    Contents read() const;

    /** The entries of one device, newest first: its model, and its socket
        where both sides know one. */
    static std::vector<Entry> ofDevice (const std::vector<Entry>& entries, DeviceID model, const UsbPortPath& socket);

    /** The firmware the device last held that a run knew of (entries newest
        first, as ofDevice() gives them): what a run put on it, or what it had
        before a run that failed. Invalid when the record knows none. */
    static FirmwareVersion lastKnownFirmware (const std::vector<Entry>& deviceEntries);

    /** The last firmware run that put `current` on the device and had
        another version before it: what "go back" goes back from. */
    static std::optional<Entry> lastUpdateTo (const std::vector<Entry>& deviceEntries, const FirmwareVersion& current);

private:
    /** Keeps the newest lines that fit in trimmedBytes, written whole. */
    void trim() const;

    juce::File file;
    juce::String problem;
};

} // namespace Halvorin
