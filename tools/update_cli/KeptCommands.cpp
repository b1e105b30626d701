/*
 * Lists what is stored on this computer, the runs in the record or the clicks kept from uploads,
 * without asking a device. Both commands work alike: they read through the session's engine, skip
 * entries of other sockets when --device names one, and give each remaining entry to the report
 * both as a line of text and as structured data. Finding nothing is a normal outcome with its own
 * text, not a failure.
 */
#include "KeptCommands.h"

namespace Halvorin
{

using Code = ToolOutcome::Code;

ToolOutcome KeptCommands::history()
{
    const auto& socket = session.commandLine.device;
    const auto contents = session.upgrader.readRecord();
    const auto recordFile = session.upgrader.getRecordFile();
    juce::Array<juce::var> entries;
    int shown = 0;

    // An invalid socket means that --device was not given, and then nothing is filtered out.
    for (const auto& entry : contents.entries)
    {
        if (socket.isValid() && entry.socket != socket)
            continue;

        entries.add (entry.toVar());
        session.report.say (RecordMessages::describe (entry) + "\n");
        ++shown;
    }

    session.report.set ("record", recordFile.getFullPathName());
    session.report.set ("entries", entries);
    // Counted over the whole record, even with --device: the count is not narrowed to one socket.
    session.report.set ("damagedLines", contents.damagedLines);

    juce::String text;

    if (shown == 0)
        text << "No run is recorded" << (socket.isValid() ? " for the device at USB port " + socket.toString() : juce::String()) << ".\n";

    text << "The record: " << OutsideText::shown (recordFile.getFullPathName());

    if (contents.damagedLines > 0)
        text << " (" << contents.damagedLines << " damaged line(s) skipped)";

    return { Code::historyShown, { {}, text } };
}

ToolOutcome KeptCommands::listClicks()
{
    const auto& socket = session.commandLine.device;
    juce::Array<juce::var> listed;

    for (const auto& kept : session.upgrader.listKeptClicks())
    {
        if (socket.isValid() && kept.socket != socket)
            continue;

        auto* object = new juce::DynamicObject();
        object->setProperty ("model", kept.model.toStringPretty());
        // Null when the socket is not known, so that a script can tell this from a real path.
        object->setProperty ("socket", kept.socket.isValid() ? juce::var (kept.socket.toString()) : juce::var());
        object->setProperty ("slot", kept.slot);
        object->setProperty ("file", kept.file.getFullPathName());
        // ISO 8601 for scripts; the line for people below shows date and 24-hour time without
        // seconds.
        object->setProperty ("kept", kept.kept.toISO8601 (true));
        listed.add (object);

        session.report.say (kept.model.toStringPretty() + " at " + ToolReport::portPathText (kept.socket) + ", slot " + juce::String (kept.slot)
                            + ": '" + OutsideText::shown (kept.file.getFullPathName()) + "' (kept " + kept.kept.toString (true, true, false, true) + ")\n");
    }

    session.report.set ("clicks", listed);
    const auto folder = OutsideText::shown (session.upgrader.getKeptClicksFolder().getFullPathName());

    // With nothing listed, the folder is named so the user can look there; otherwise the text
    // tells how to restore one.
    if (listed.isEmpty())
        return { Code::clicksListed, { {}, "No click is kept" + (socket.isValid() ? " for the device at USB port " + socket.toString() : juce::String())
                                               + ".\nThe clicks uploaded are kept in " + folder } };

    return { Code::clicksListed, { {}, "Put one back with: click --restore SLOT [--device PATH]" } };
}

} // namespace Halvorin
