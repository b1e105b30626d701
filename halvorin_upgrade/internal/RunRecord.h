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
    static constexpr juce::int64 maxBytes = RecordContents::boundBytes;
    static constexpr juce::int64 trimmedBytes = 3 * 1024 * 1024;
    /** A longer line is no entry of ours (RecordEntry::maxLineBytes). */
    static constexpr int maxLineBytes = RecordEntry::maxLineBytes;
    static constexpr int maxTextLength = RecordEntry::maxTextLength;
    static constexpr int formatVersion = RecordEntry::formatVersion;

    using Entry = RecordEntry;
    using Contents = RecordContents;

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
