/*
 * Builds the sentences about kept images, earlier versions and recorded runs from the values
 * passed in; it holds no state and reads no record itself. The offers and hints work on
 * FirmwareVersion values, while describe() turns a whole RecordEntry into one line, asking
 * wroteNothing() how to word a failed firmware run. describeLast() joins such lines into a list.
 */
namespace Halvorin
{

juce::String RecordMessages::keptImageLine()
{
    return "The image is the one kept on this computer from an earlier update, checked against its SHA-256 again just now.";
}

UserMessages::Message RecordMessages::offlineOffer (const juce::String& deviceName, const FirmwareVersion& current,
                                                    const FirmwareVersion& kept)
{
    // The invalid case has to come first: invalidBlob compares as major 127, so a kept 2.1 would
    // otherwise look older than it and be offered as going back.
    const auto what = ! current.isValid()    ? "Your " + deviceName + " holds no valid firmware. Install FW " + kept.toString() + " now?"
                      : kept > current       ? "Install FW " + kept.toString() + " on your " + deviceName + " (it has FW " + current.toString() + ")?"
                      : kept == current      ? "Reinstall FW " + kept.toString() + " on your " + deviceName + "?"
                                             : "Go back to FW " + kept.toString() + " on your " + deviceName + " (it has FW " + current.toString() + ")?";
    return { "Firmware kept on this computer",
             "The list of firmware could not be read from the server, but this computer keeps firmware for your "
                 + deviceName + ".\n\n" + what + "\n\n" + keptImageLine() };
}

juce::String RecordMessages::goBackButton (const FirmwareVersion& before)
{
    return "Go back to FW " + before.toString();
}

UserMessages::Message RecordMessages::noEarlierVersion (const juce::String& deviceName, const FirmwareVersion& current)
{
    return { "No earlier version known",
             "The record of this computer does not tell which version your " + deviceName + " had before "
                 + (current.isValid() ? "FW " + current.toString() : juce::String ("this"))
                 + ": no run here gave it its present firmware (see 'history')" };
}

juce::String RecordMessages::hadBefore (const juce::String& deviceName, const FirmwareVersion& before)
{
    if (! before.isValid())
        return {};

    return "Your " + deviceName + " had FW " + before.toString() + " before this update";
}

// Expects both versions to be valid, as neither is tested here; an invalid one would read "FW
// Invalid firmware". hadBefore() does test its version.
juce::String RecordMessages::hadBeforeVersion (const juce::String& deviceName, const FirmwareVersion& before, const FirmwareVersion& current)
{
    return "Your " + deviceName + " had FW " + before.toString() + " before FW " + current.toString() + ".";
}

// Looks up the most that a run with this result can have written. "stopped" may have written a
// part, so it gives false even if that run ended early. A result that is not in the table also
// gives false, so nothing is claimed about it.
bool RecordMessages::wroteNothing (const RecordEntry& entry)
{
    const auto code = RunOutcome::fromName (entry.result);

    if (! code.has_value())
        return false;

    for (const auto& row : RunOutcome::getCodeTable())
        if (row.code == *code)
            return row.mostWritten == RunOutcome::Written::nothing;

    // Not reached while fromName() takes its codes from this same table.
    return false;
}

juce::String RecordMessages::describe (const RecordEntry& entry)
{
    const auto versionText = [] (const FirmwareVersion& version) { return version.isValid() ? "FW " + version.toString() : juce::String ("no valid FW"); };
    juce::String line;
    line << entry.time.toString (true, true, false, true) << "  " << entry.model.toStringPretty()
         << (entry.socket.isValid() ? " at " + entry.socket.toString() : juce::String()) << ": ";

    // A successful upgrade reads "upgrade FW 2.0 -> FW 2.1"; one that ended as "device-busy" reads
    // "-> nothing written", and one that ended as "write-failed" reads "-> FW (not installed)",
    // since the version after a failed run is not confirmed.
    if (! entry.isFirmwareRun())
        line << "click into slot " << entry.slot << " from '" << OutsideText::shown (entry.clickSource) << "'";
    else
        line << entry.run << " " << versionText (entry.before) << " -> "
             << (entry.succeeded() ? "FW " + entry.after.toString() : wroteNothing (entry) ? "nothing written" : "FW (not installed)")
             << (entry.source.isNotEmpty() ? " from '" + OutsideText::shown (entry.source) + "'" : juce::String())
             << (entry.fromCache ? " (kept image)" : "");

    line << ": " << entry.result;

    if (entry.text.isNotEmpty())
        line << " - " << OutsideText::shown (entry.text);

    if (! entry.succeeded() && entry.log.isNotEmpty())
        line << " (log: " << OutsideText::shown (entry.log) << ")";

    return line;
}

// Takes the first entries in the order given and does not sort, so the caller must pass them
// newest first; RecordContents holds them oldest first. A count of 0 or less gives an empty text.
juce::String RecordMessages::describeLast (const std::vector<RecordEntry>& deviceEntries, int count)
{
    juce::StringArray lines;

    for (const auto& entry : deviceEntries)
        if (lines.size() < count)
            lines.add (describe (entry));

    return lines.joinIntoString ("\n");
}

} // namespace Halvorin
