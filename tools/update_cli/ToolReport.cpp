/*
 * Collects one command's result and writes it as a single JSON document or as plain text. Fields
 * gather in `document` from the constructor on, through begin(), set() and the device methods, and
 * finish() adds the outcome and writes it all in one piece. begin() has to come before say(),
 * writeResults() and finish(), which read the command line it keeps. Text leaves through
 * writeOut() and writeError(); both remember the first error of their stream, and finish() turns a
 * remembered one into a failing exit status.
 */
#include "ToolReport.h"

#include "Console.h"

#include <cerrno>
#include <cmath>
#include <cstring>

namespace Halvorin
{

namespace
{
    // The returned var takes a counted reference to the new object, so nobody has to delete it.
    juce::var messageToJson (const UserMessages::Message& message)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("title", message.title);
        object->setProperty ("text", message.text);
        return object;
    }
}

ToolReport::ToolReport (juce::String name)
    : programName (std::move (name)), startedMs (juce::Time::getMillisecondCounterHiRes())
{
    // The fields every document starts with.
    document->setProperty ("schema", jsonSchemaVersion);
    // Reads the member, because the parameter `name` has been moved from by now.
    document->setProperty ("program", programName);
    // Null until begin() fills it in.
    document->setProperty ("command", juce::var());
}

// Keeps a pointer and no copy, so the command line has to live until finish() has returned. A
// command without a name leaves "command" null.
void ToolReport::begin (const UpdateCommandLine& line)
{
    commandLine = &line;
    const auto command = UpdateCommandLine::getName (line.command);
    document->setProperty ("command", command.isNotEmpty() ? juce::var (command) : juce::var());
}

const std::vector<ToolReport::Field>& ToolReport::getFieldTable()
{
    // Built once, on the first call, and in this order: resultParts copies deviceParts, and the
    // table uses both.
    static const std::vector<const char*> deviceParts { "model", "hardwareId", "mode", "firmware", "oldBootloader", "queried", "portPath", "chosen" };
    static const std::vector<const char*> resultParts = []
    {
        // A copy, so the names added below do not reach deviceParts: 8 device fields and 5 more
        // give 13 for a result.
        auto parts = deviceParts;

        for (const auto* each : { "code", "exitStatus", "message", "target", "firmwareAfter" })
            parts.push_back (each);

        return parts;
    }();

    // These names repeat the keys that deviceToJson(), writeResults(), messageToJson() and
    // finish() write directly into their objects, past the check in set(). A key added or renamed
    // there has to be changed here as well.
    static const std::vector<Field> table {
        { "schema", {} }, { "program", {} }, { "command", {} }, { "code", {} }, { "exitStatus", {} },
        { "message", { "title", "text" } }, { "log", {} }, { "time", {} }, { "seconds", {} },
        { "devices", deviceParts }, { "device", deviceParts },
        { "published", {} }, { "latest", {} }, { "target", {} }, { "firmwareAfter", {} }, { "serverFailure", {} },
        { "processedFile", {} }, { "results", resultParts }, { "usage", {} },
        { "checks", { "name", "ok", "neededForUpdate", "found", "fix", "warning" } },
        { "keptOffer", {} }, { "kept", {} }, { "fromCache", {} }, { "rollbackTo", {} },
        { "record", {} }, { "entries", {} }, { "damagedLines", {} },
        { "clicks", { "model", "socket", "slot", "file", "kept" } }, { "restoredFrom", {} },
    };

    return table;
}

void ToolReport::set (const juce::Identifier& field, const juce::var& value)
{
    // Checks in debug builds that the field is in the table; elsewhere an unlisted name goes into
    // the document unnoticed.
    jassert (std::any_of (getFieldTable().begin(), getFieldTable().end(), [&field] (const Field& each) { return field == juce::Identifier (each.name); }));
    document->setProperty (field, value);
}

juce::String ToolReport::portPathText (const UsbPortPath& path)
{
    return path.isValid() ? path.toString() : juce::String ("?");
}

juce::String ToolReport::getUnplacedText()
{
    // Where the system does not say which USB port a device in normal mode
    // uses (no sysfs); a device in its bootloader is always placed.
    return "The system does not say which USB port a device in normal mode uses, so --device and --all "
           "cannot tell it from the others: unplug all devices but the one to update, then run the command again.";
}

// The first case that fits wins, so the order matters: a port held by another program, then a
// device under update elsewhere, then one that gave no answer. Only a device past all three is
// described by its firmware.
juce::String ToolReport::describeDevice (const Upgrader::device_info& info)
{
    // Listed, but another program holds its port: it could not be asked.
    if (! info.firmwareVersion.isValid() && info.midiPortInUse.isValid())
        return info.midiPortInUse.toStringPretty() + ", normal mode, " + getPortInUseText();

    // Stands before the communication error, so that a device with both is said to be under update
    // and not to be silent.
    if (info.beingUpdatedBy.isNotEmpty())
        return (info.deviceID.isValid() ? info.deviceID.toStringPretty() : juce::String ("Unknown model")) + ", "
               + (info.inBootloaderMode ? "bootloader" : "normal") + " mode, being updated by " + info.beingUpdatedBy;

    // A device the system does not place is listed as seen, not asked.
    if (info.communicationError)
        return (info.deviceID.isValid() ? info.deviceID.toStringPretty() : juce::String ("Unknown model")) + ", "
               + (info.inBootloaderMode ? "bootloader" : "normal") + " mode, "
               + (info.portPath.isValid() ? "not answering" : "not asked");

    return info.deviceID.toStringPretty() + ", " + (info.inBootloaderMode ? "bootloader" : "normal") + " mode, "
           + (info.firmwareVersion.isValid() ? "firmware " + info.firmwareVersion.toString() : juce::String ("no valid firmware"))
           + (info.oldCadentorConnected ? ", old bootloader (to be upgraded first)" : "");
}

// Sets the same eight keys for every device and gives null for what is not known, so a reader can
// tell "no" from "not asked": `oldBootloader` is false for a device asked and found without one,
// null for a device merely seen.
juce::var ToolReport::deviceToJson (const Upgrader::device_info& info, bool asked, bool chosen)
{
    const bool known = info.deviceID.isValid();
    auto* device = new juce::DynamicObject();
    device->setProperty ("model", known ? juce::var (info.deviceID.toStringPretty()) : juce::var());
    device->setProperty ("hardwareId", known ? juce::var ((int) info.deviceID.getHardwareId()) : juce::var());
    device->setProperty ("mode", info.inBootloaderMode ? "bootloader" : "normal");
    device->setProperty ("firmware", asked && info.firmwareVersion.isValid() ? juce::var (info.firmwareVersion.toString()) : juce::var());
    device->setProperty ("oldBootloader", asked ? juce::var (info.oldCadentorConnected) : juce::var());
    // Says more than `asked`: a device that was asked but gave a communication error, or is being
    // updated by another program, gets false here.
    device->setProperty ("queried", asked && ! info.communicationError && info.beingUpdatedBy.isEmpty());
    device->setProperty ("portPath", info.portPath.isValid() ? juce::var (info.portPath.toString()) : juce::var());
    device->setProperty ("chosen", chosen);
    return device;
}

void ToolReport::setDevice (const Upgrader::device_info& info)
{
    document->setProperty ("device", info.deviceID.isValid() ? deviceToJson (info, true, true) : juce::var());
}

// Marks a device as chosen only if it is alone in the list: with two devices and oneIsChosen set,
// both get false. No devices give an empty list, not null.
void ToolReport::setDevices (const std::vector<Upgrader::device_info>& devices, bool oneIsChosen)
{
    juce::Array<juce::var> listed;

    for (const auto& info : devices)
        listed.add (deviceToJson (info, true, oneIsChosen && devices.size() == 1));

    document->setProperty ("devices", listed);
}

void ToolReport::setDeviceAndOthers (const Upgrader::device_info& info, const std::vector<DeviceSeen>& present)
{
    // With several devices connected and no choice made, `info` may still name one of them; it is
    // then listed as asked, but "device" becomes null.
    const auto chosen = info.deviceID.isValid() && ! info.multipleDevicesConnected;
    const auto seenOnly = [] (const DeviceSeen& other)
    {
        // Carries over just what the listing knows. Passing false for `asked` then turns firmware
        // and bootloader facts into null, so the defaults of this fresh object are not reported as
        // findings.
        Upgrader::device_info seen;
        seen.deviceID = other.deviceID;
        seen.inBootloaderMode = other.inBootloaderMode;
        seen.portPath = other.portPath;
        return deviceToJson (seen, false, false);
    };

    juce::Array<juce::var> devices;
    // Starts as true when no device was asked: nothing waits for its place then, and everything in
    // `present` goes out as merely seen.
    bool askedListed = ! info.deviceID.isValid();

    // The one asked stands where the listing has it; a device the system
    // does not place cannot be found there, so the look's own list serves.
    if (info.portPath.isValid() || ! info.deviceID.isValid())
    {
        for (const auto& other : present)
        {
            // The port path is what ties the two lists together. With 1-1, 1-2 and 1-3 present and
            // `info` at 1-2, the result is seen, asked, seen, in that order.
            if (! askedListed && other.portPath == info.portPath)
            {
                devices.add (deviceToJson (info, true, chosen));
                askedListed = true;
            }
            else
            {
                devices.add (seenOnly (other));
            }
        }
    }

    // Reached when the asked device has no port path, or when its path does not occur in
    // `present`.
    if (! askedListed)
    {
        // In the second case the loop has already added all of `present`; without clearing,
        // devices that are also in otherDevices would be listed twice.
        devices.clear();
        devices.add (deviceToJson (info, true, chosen));

        for (const auto& other : info.otherDevices)
            devices.add (seenOnly (other));
    }

    document->setProperty ("devices", devices);
    document->setProperty ("device", chosen ? deviceToJson (info, true, true) : juce::var());
}

// Dropped with --json, so that standard output holds nothing but the document.
void ToolReport::say (const juce::String& text)
{
    if (! commandLine->json)
        writeOut (text);
}

void ToolReport::sayOnTheWay (const juce::String& text)
{
    if (! commandLine->quiet)
        say (text);
}

void ToolReport::writeOut (const juce::String& text)
{
    // Cleared so that the code remembered below belongs to this write and not to an earlier call.
    errno = 0;
    wroteOut = wroteOut || text.isNotEmpty();

    // Started without it: the null device stands in, and takes anything.
    if (Console::wasClosedAtStart (1) && text.isNotEmpty() && outputError == 0)
        outputError = EBADF;

    // The flush brings a full disk or a closed pipe to light here and not at exit, when the status
    // is already decided. Only the first error is kept, and EIO stands in when errno was left at
    // 0, since 0 means that nothing was lost.
    if ((std::fputs (text.toRawUTF8(), stdout) < 0 || std::fflush (stdout) != 0 || std::ferror (stdout) != 0) && outputError == 0)
        outputError = errno != 0 ? errno : EIO;
}

// Works as writeOut() does, but leaves wroteOut alone, which speaks of standard output only.
void ToolReport::writeError (const juce::String& text)
{
    errno = 0;

    // Empty text does not count as lost: a command without failures may pass it with the stream
    // closed.
    if (Console::wasClosedAtStart (2) && text.isNotEmpty() && errorStreamError == 0)
        errorStreamError = EBADF;

    if ((std::fputs (text.toRawUTF8(), stderr) < 0 || std::fflush (stderr) != 0 || std::ferror (stderr) != 0) && errorStreamError == 0)
        errorStreamError = errno != 0 ? errno : EIO;
}

int ToolReport::failIfOutputLost (int exitStatus) const
{
    if (outputError == 0 && errorStreamError == 0)
        return exitStatus;

    // Prints directly and does not look at the result: the status is a failure already. If both
    // streams lost something, this branch is the one taken.
    if (outputError != 0)
    {
        std::fprintf (stderr, "%s: The result could not be written to standard output: %s\n", programName.toRawUTF8(), std::strerror (outputError));
        std::fflush (stderr);
    }
    else
    {
        std::fprintf (stdout, "%s: The result could not be written to standard error: %s\n", programName.toRawUTF8(), std::strerror (errorStreamError));
        std::fflush (stdout);
    }

    // A stop still ends by its signal, for the script around the tool.
    return exitStatus >= ToolOutcome::exitStoppedBySignal ? exitStatus : ToolOutcome::exitFailure;
}

// Builds the "results" list and the text table in one pass. `withTarget` picks the columns: BEFORE
// and AFTER for a run that installs, otherwise FIRMWARE and LATEST.
void ToolReport::writeResults (const std::vector<DeviceResult>& results, bool withTarget)
{
    juce::Array<juce::var> listed;
    // The headings are the first row, so they count for the column widths, and rows.front() below
    // exists even without results.
    std::vector<juce::StringArray> rows { { "PATH", "MODEL", withTarget ? "BEFORE" : "FIRMWARE", withTarget ? "AFTER" : "LATEST", "RESULT" } };
    const auto versionText = [] (const FirmwareVersion& version, bool known)
    {
        // Keeps two cases apart: "?" for a version that could not be learned, "none" for a device
        // known to have no valid firmware.
        return ! known ? juce::String ("?") : version.isValid() ? version.toString() : juce::String ("none");
    };

    for (const auto& result : results)
    {
        const auto& info = result.before;
        // The holder owns the object that `entry` points into, so it has to stay in scope while
        // the fields are added.
        const auto entryHolder = deviceToJson (info, true, false);
        auto* entry = entryHolder.getDynamicObject();
        entry->setProperty ("code", result.outcome.getCodeName());
        entry->setProperty ("exitStatus", result.outcome.getExitStatus());
        entry->setProperty ("message", messageToJson (result.outcome.message));
        entry->setProperty ("target", result.target.isValid() ? juce::var (result.target.toString()) : juce::var());

        if (withTarget)
            entry->setProperty ("firmwareAfter", versionOrNull (result.after, result.afterKnown));

        listed.add (entryHolder);
        // LATEST passes the target's own validity as `known`, so a missing target shows as "?" and
        // never as "none".
        rows.push_back ({ portPathText (info.portPath),
                          info.deviceID.isValid() ? info.deviceID.toStringPretty() : juce::String ("?"),
                          versionText (info.firmwareVersion, ! info.communicationError),
                          withTarget ? versionText (result.after, result.afterKnown) : versionText (result.target, result.target.isValid()),
                          result.outcome.getCodeName() });
    }

    document->setProperty ("results", listed);

    std::vector<int> widths (rows.front().size(), 0);

    for (const auto& row : rows)
        for (size_t column = 0; column < widths.size(); ++column)
            widths[column] = juce::jmax (widths[column], row[(int) column].length());

    // A line between the table and what stands above it, if anything does.
    juce::String table (wroteOut ? "\n" : "");

    for (const auto& row : rows)
    {
        juce::String text;

        // Pads each column but the last to its widest cell and two spaces: if the longest path is
        // "1-2.3", 5 characters, the column takes 7.
        for (size_t column = 0; column < widths.size(); ++column)
            text << (column + 1 < widths.size() ? row[(int) column].paddedRight (' ', widths[column] + 2) : row[(int) column]);

        table << text.trimEnd() << "\n";
    }

    say (table);

    // What each device that did not get through was told, as a single run
    // would say it: on standard error, where failures go.
    if (commandLine->json)
        return;

    juce::String failures;

    // Folds each message onto one line. Double breaks are replaced first, or they would leave two
    // spaces: "A\n\nB\nC" becomes "A B C".
    for (const auto& result : results)
        if (result.outcome.isFailure() && result.outcome.message.text.isNotEmpty())
            failures << programName << ": " << portPathText (result.before.portPath) << ": "
                     << (result.outcome.message.title.isNotEmpty() ? result.outcome.message.title + ": " : juce::String())
                     << result.outcome.message.text.replace ("\n\n", " ").replace ("\n", " ") << "\n";

    writeError (failures);
}

// Merges "not known" and "no firmware" into null, which the text table shows as "?" and "none".
juce::var ToolReport::versionOrNull (const FirmwareVersion& version, bool known)
{
    return known && version.isValid() ? juce::var (version.toString()) : juce::var();
}

juce::String ToolReport::toJson (const juce::var& value)
{
    return JsonText::write (value);
}

// The last call for a command. Each way out passes through failIfOutputLost(), so a write lost at
// any earlier point also changes the returned status.
int ToolReport::finish (const ToolOutcome& result)
{
    const auto logFile = HvnFileLogger::getLogFileLocation().getFullPathName();

    // Plain help has no outcome text to add; only lost writes are looked for.
    if (commandLine->command == UpdateCommandLine::Command::help && ! commandLine->json)
        return failIfOutputLost (result.getExitStatus());

    if (commandLine->json)
    {
        document->setProperty ("code", result.getCodeName());
        // Fixed before the document is written: if that write fails, only the returned status
        // tells of it.
        document->setProperty ("exitStatus", result.getExitStatus());
        document->setProperty ("message", messageToJson (result.message));
        document->setProperty ("log", logFile);
        // When the result was reached, and how long the command took to reach it.
        document->setProperty ("time", juce::Time::getCurrentTime().toISO8601 (true));
        // Rounds to whole milliseconds before dividing, so 1234.567 ms gives 1.235. The lower
        // bound keeps the figure from going negative.
        document->setProperty ("seconds", std::round (juce::jmax (0.0, juce::Time::getMillisecondCounterHiRes() - startedMs)) / 1000.0);
        writeOut (toJson (juce::var (document.get())) + "\n");
        return failIfOutputLost (result.getExitStatus());
    }

    juce::StringArray lines;

    if (result.message.title.isNotEmpty())
        lines.add (result.message.title);

    // Split at its line breaks, so that a failure can put the program's name before each line.
    if (result.message.text.isNotEmpty())
        lines.addLines (result.message.text);

    // A success goes to standard output without the program's name, and --quiet does not silence
    // it, as say() looks at --json alone.
    if (! result.isFailure())
    {
        if (! lines.isEmpty())
            say (lines.joinIntoString ("\n") + "\n");

        return failIfOutputLost (result.getExitStatus());
    }

    if (result.is (ToolOutcome::Code::usageError))
        lines.add ("Run '" + programName + " --help' for the commands and options.");
    else if (result.message.text.contains ("contact support"))
        lines.add ("The log for support: " + logFile);

    juce::String text;

    // Blank lines stay blank, so paragraphs remain apart without a lone program name between them.
    for (const auto& each : lines)
        text << (each.isEmpty() ? juce::String() : programName + ": " + each) << "\n";

    writeError (text);
    return failIfOutputLost (result.getExitStatus());
}

} // namespace Halvorin
