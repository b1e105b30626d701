/*
 * Writes the outcome of each run as one line of JSON at the end of a file, and reads those lines
 * back into entries. A line is kept within a byte limit when written, and a longer one counts as
 * damaged when read. Appending happens under the folder's lock and cuts the file back to its
 * newest lines once it is too large. Reading takes no lock and skips what it cannot parse, so one
 * bad line does not cost the others. The queries at the end work on entries already read:
 * ofDevice() puts them newest first, and the other two need that order.
 */
namespace Halvorin
{

namespace
{
    // The result can be three characters longer than the limit because of the dots; readText()
    // allows for exactly that.
    juce::String cut (const juce::String& text, int length)
    {
        return text.length() > length ? text.substring (0, length) + "..." : text;
    }

    juce::var versionOrNull (const FirmwareVersion& version)
    {
        return version.isValid() ? juce::var (version.toString()) : juce::var();
    }

    /** A version field: absent or null for none; anything else must be a version. */
    bool readVersion (const juce::var& object, const char* name, FirmwareVersion& version)
    {
        const auto value = object.getProperty (name, {});

        if (value.isVoid())
            return true;

        return value.isString() && version.initFromStr (value.toString());
    }

    /** A text field: absent for empty; anything else must be text. */
    bool readText (const juce::var& object, const char* name, juce::String& text)
    {
        const auto value = object.getProperty (name, {});

        if (value.isVoid())
            return true;

        if (! value.isString())
            return false;

        text = value.toString();
        return text.length() <= RunRecord::maxTextLength + 3;
    }

    // fromVar() refuses a run of any other kind, so a new kind must be added here too, or its
    // lines will count as damaged.
    const juce::StringArray& runKinds()
    {
        static const juce::StringArray kinds { "upgrade", "downgrade", "reinstall", "install", "click" };
        return kinds;
    }

    // An entry's result may be one of these codes or a name that RunOutcome::fromName() knows.
    const juce::StringArray& resultCodes()
    {
        static const juce::StringArray codes { "updated", "update-failed", "click-uploaded", "click-upload-failed", "stopped" };
        return codes;
    }
}

// The length applies only to the free texts; the other fields are written whole. Empty texts at
// the end are left out and read back as empty.
juce::var RecordEntry::toVar (int textLength) const
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("format", formatVersion);
    object->setProperty ("time", time.toISO8601 (true));
    object->setProperty ("run", run);
    object->setProperty ("model", model.toStringPretty());
    object->setProperty ("hwid", (int) model.getHardwareId());
    object->setProperty ("socket", socket.isValid() ? juce::var (socket.toString()) : juce::var());
    object->setProperty ("before", versionOrNull (before));
    object->setProperty ("after", versionOrNull (after));

    if (isFirmwareRun())
    {
        object->setProperty ("sha256", sha256);
        object->setProperty ("source", cut (source, textLength));
        object->setProperty ("fromCache", fromCache);
    }
    else
    {
        object->setProperty ("slot", slot);
        object->setProperty ("clickSource", cut (clickSource, textLength));
    }

    object->setProperty ("result", result);

    if (text.isNotEmpty())     object->setProperty ("text", cut (text, textLength));
    if (support.isNotEmpty())  object->setProperty ("support", cut (support, textLength));
    if (log.isNotEmpty())      object->setProperty ("log", cut (log, textLength));

    return juce::var (object);
}

juce::String RecordEntry::toLine() const
{
    // Escaping makes a character of the texts up to 12 bytes: they are cut
    // until the line fits, so that the reader never takes it for a damaged one.
    for (auto textLength = maxTextLength;; textLength /= 2)
    {
        // Each round halves the limit for all the texts and writes the line again. A limit of 1
        // halves to 0, which leaves only the dots of each text; that line is returned whatever its
        // size, so the loop ends.
        const auto line = JsonText::write (toVar (textLength)) + "\n";

        if ((int) line.getNumBytesAsUTF8() <= maxLineBytes || textLength == 0)
            return line;
    }
}

std::optional<RecordEntry> RecordEntry::fromVar (const juce::var& object)
{
    if (! object.isObject() || ! object["format"].isInt() || (int) object["format"] != formatVersion)
        return std::nullopt;

    RecordEntry entry;
    const auto hwid = object["hwid"];
    // Firmware runs are written without a slot, so a missing one reads as 0, the value the last
    // test below expects for them.
    const auto slotValue = object.getProperty ("slot", 0);
    const auto socketValue = object.getProperty ("socket", {});

    if (! hwid.isInt() || ! slotValue.isInt() || ! object["time"].isString())
        return std::nullopt;

    entry.model = DeviceID ((int) hwid);
    entry.slot = (int) slotValue;
    entry.time = juce::Time::fromISO8601 (object["time"].toString());
    entry.fromCache = (bool) object.getProperty ("fromCache", false);

    if (socketValue.isString())
        entry.socket = UsbPortPath::fromText (socketValue.toString());

    // The order matters: each readText() fills its field before the test after it looks at that
    // field. A time that cannot be parsed comes out as 0 and is refused. The last line ties slot
    // and kind together: a click needs a slot from 1 to 4, and an upgrade with slot 2 is refused.
    const bool whole = entry.model.isValid() && entry.slot >= 0 && entry.slot <= 4 && entry.time.toMilliseconds() > 0
                       && (socketValue.isVoid() || entry.socket.isValid())
                       && readText (object, "run", entry.run) && runKinds().contains (entry.run)
                       && readText (object, "result", entry.result)
                       && (resultCodes().contains (entry.result) || RunOutcome::fromName (entry.result).has_value())
                       && readVersion (object, "before", entry.before) && readVersion (object, "after", entry.after)
                       && readText (object, "sha256", entry.sha256) && (entry.sha256.isEmpty() || (entry.sha256.length() == 64 && entry.sha256.containsOnly ("0123456789abcdef")))
                       && readText (object, "source", entry.source) && readText (object, "clickSource", entry.clickSource)
                       && readText (object, "text", entry.text) && readText (object, "support", entry.support)
                       && readText (object, "log", entry.log)
                       && (entry.run == "click") == (entry.slot != 0);

    if (! whole)
        return std::nullopt;

    return entry;
}

//==============================================================================
RunRecord::RunRecord (juce::File fileToUse) : file (std::move (fileToUse)) {}

juce::File RunRecord::getDefaultFile()
{
    return UserFolders::getDataFolder().getChildFile ("runs.jsonl");
}

// True means that the line was written. A trim that then fails does not change this: the file just
// stays long until a later append trims it.
bool RunRecord::append (const Entry& entry)
{
    // Two programs of the user's may end runs at once; the lock keeps their
    // lines apart and a trim from dropping the other's line.
    const auto folder = file.getParentDirectory();
    UserFolders::Lock lock;
    // The folder is prepared before the lock is asked for in it. The assignment also clears the
    // reason left by an earlier append.
    problem = UserFolders::prepareFolder (folder);

    if (problem.isEmpty() && lock.acquire (folder, UserFolders::lockTimeoutMs, problem))
    {
        // What a trim cut short by a kill left behind.
        UserFolders::sweepPartials (folder);
        const auto line = entry.toLine();

        if (! UserFolders::appendLine (file, line.toRawUTF8(), line.getNumBytesAsUTF8()))
            problem = "cannot write " + file.getFullPathName() + " (a full disk, or not a file of its own)";
        else if (file.getSize() > maxBytes)
            trim();
    }

    return problem.isEmpty();
}

// Each early return leaves the file as it was; it is replaced only once the part to keep has been
// read completely. The caller must hold the folder's lock.
void RunRecord::trim() const
{
    auto problem = OutsideFile::Read::unreadable;
    auto stream = OutsideFile::open (file, OutsideFile::Accept::regularFiles, problem);
    juce::MemoryBlock kept;

    if (stream == nullptr)
        return;

    // The newest lines that fit, from the start of the first whole one.
    const auto readFrom = juce::jmax ((juce::int64) 0, stream->getTotalLength() - trimmedBytes);

    // A file 100 bytes longer than trimmedBytes is read from byte 100, most likely in the middle
    // of a line.
    if (! stream->setPosition (readFrom) || OutsideFile::readAll (*stream, (size_t) trimmedBytes, kept) != OutsideFile::Read::complete)
        return;

    // Closed before its replacement: Windows replaces no file that is open.
    stream.reset();
    const auto* bytes = static_cast<const char*> (kept.getData());
    const auto* firstBreak = readFrom > 0 ? static_cast<const char*> (std::memchr (bytes, '\n', kept.getSize())) : nullptr;
    // With the first line break at offset 40, the kept text starts at 41. When the file was read
    // from its beginning, no break is searched for and nothing is dropped.
    const auto start = firstBreak != nullptr ? (size_t) (firstBreak - bytes) + 1 : (size_t) 0;
    UserFolders::replaceWhole (file, bytes + start, kept.getSize() - start);
}

RunRecord::Contents RunRecord::read() const
{
    Contents contents;
    auto problem = OutsideFile::Read::unreadable;
    auto stream = OutsideFile::open (file, OutsideFile::Accept::regularFiles, problem);

    if (stream == nullptr)
        return contents;

    // A file grown past any bound of ours is read from its end, from a line's start.
    const auto total = stream->getTotalLength();
    // Twice the bound, since a file may be longer than maxBytes until a trim succeeds.
    const auto readFrom = juce::jmax ((juce::int64) 0, total - maxBytes * 2);
    bool skipFirst = readFrom > 0;
    stream->setPosition (readFrom);

    juce::MemoryBlock bytes;

    // Only an unreadable file ends here; after any other outcome the bytes that did arrive are
    // parsed.
    if (OutsideFile::readAll (*stream, (size_t) maxBytes * 2, bytes) == OutsideFile::Read::unreadable)
        return contents;

    contents.bytes = (juce::int64) bytes.getSize();
    const auto* data = static_cast<const char*> (bytes.getData());
    const auto size = bytes.getSize();

    for (size_t lineStart = 0; lineStart < size;)
    {
        const auto* newline = static_cast<const char*> (std::memchr (data + lineStart, '\n', size - lineStart));
        // A last line without a line break, such as one cut short while being written, runs to the
        // end of the data and is judged like the others.
        const auto lineEnd = newline != nullptr ? (size_t) (newline - data) : size;
        const auto length = lineEnd - lineStart;

        // True at most once. The first piece of a file read from its middle is passed over without
        // counting as damaged.
        if (std::exchange (skipFirst, false))
        {
            lineStart = lineEnd + 1;
            continue;
        }

        if (length > 0)
        {
            // A line over the limit is not even parsed and counts as damaged. Blank lines do not
            // get here and are not counted.
            const auto text = length <= (size_t) maxLineBytes ? OutsideText::fromBytes (data + lineStart, length) : std::nullopt;
            juce::var parsed;
            std::optional<Entry> entry;

            if (text.has_value() && JsonText::parse (*text, parsed).wasOk())
                entry = Entry::fromVar (parsed);

            if (entry.has_value())
                contents.entries.push_back (std::move (*entry));
            else
                ++contents.damagedLines;
        }

        // Without a line break this gives size + 1, which ends the loop as well.
        lineStart = lineEnd + 1;
    }

    return contents;
}

// Walks backwards, so the last line appended comes first. A socket unknown on either side matches
// any: only two valid and different sockets tell two devices of one model apart.
std::vector<RunRecord::Entry> RunRecord::ofDevice (const std::vector<Entry>& entries, DeviceID model, const UsbPortPath& socket)
{
    std::vector<Entry> found;

    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry)
        if (entry->model == model && (! socket.isValid() || ! entry->socket.isValid() || entry->socket == socket))
            found.push_back (*entry);

    return found;
}

// Expects the order of ofDevice() and stops at the first firmware run that gives a version. If the
// newest such run failed and started from 1.1, the answer is 1.1, even when an older run succeeded
// with another version.
FirmwareVersion RunRecord::lastKnownFirmware (const std::vector<Entry>& deviceEntries)
{
    for (const auto& entry : deviceEntries)
    {
        if (! entry.isFirmwareRun())
            continue;

        if (entry.succeeded() && entry.after.isValid())
            return entry.after;

        if (entry.before.isValid())
            return entry.before;
    }

    return {};
}

// Failed runs are passed over, and the newest successful one decides alone. If it went from 1.1 to
// 1.2 and the device has 1.2, it is returned; if the device has 1.3, nothing is. A reinstall from
// 1.2 to 1.2 also gives nothing, even with an update from 1.1 before it.
std::optional<RunRecord::Entry> RunRecord::lastUpdateTo (const std::vector<Entry>& deviceEntries, const FirmwareVersion& current)
{
    for (const auto& entry : deviceEntries)
    {
        if (! entry.isFirmwareRun() || ! entry.succeeded())
            continue;

        // Only the run that put the present version there counts: after
        // another one, the record no longer tells what came before.
        if (entry.after == current && entry.before.isValid() && ! (entry.before == current))
            return entry;

        return std::nullopt;
    }

    return std::nullopt;
}

} // namespace Halvorin
