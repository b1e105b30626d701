#pragma once

namespace Halvorin
{

/** What the window and the tool say of the record and the kept images and
    clicks, written once for both. */
class RecordMessages
{
public:
    /** The line beside an offer of a kept image. */
    static juce::String keptImageLine();

    /** The question when the catalogue could not be fetched and an image is
        kept for the device: what it is, and whether to install it. */
    static UserMessages::Message offlineOffer (const juce::String& deviceName, const FirmwareVersion& current,
                                               const FirmwareVersion& kept);

    /** The result box's button that puts the earlier version back. */
    static juce::String goBackButton (const FirmwareVersion& before);

    /** Why there is no going back: the record does not tell what the device had before. */
    static UserMessages::Message noEarlierVersion (const juce::String& deviceName, const FirmwareVersion& current);

    /** "Your Zinda II had FW 2.0 before this update" (empty when not known). */
    static juce::String hadBefore (const juce::String& deviceName, const FirmwareVersion& before);

    /** "Your Zinda II had FW 2.0 before FW 2.1." */
    static juce::String hadBeforeVersion (const juce::String& deviceName, const FirmwareVersion& before, const FirmwareVersion& current);

    /** An entry of a run that ended before anything was written (a busy
        device, a failed download): its line names no firmware as not installed. */
    static bool wroteNothing (const RecordEntry& entry);

    /** One entry as a line: when, which device, what happened. Outside text
        (paths, the user's texts) shown inert. */
    static juce::String describe (const RecordEntry& entry);

    /** The device's last entries, newest first, one a line (at most `count`). */
    static juce::String describeLast (const std::vector<RecordEntry>& deviceEntries, int count);
};

} // namespace Halvorin
