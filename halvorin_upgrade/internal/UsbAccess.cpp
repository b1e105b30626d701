namespace Halvorin
{

UsbAccess::Expectation UsbAccess::judge (bool refusedSinceOpened, bool openedBefore, bool ruleFound, bool asRoot)
{
    if (refusedSinceOpened)
        return Expectation::refused;

    // A device opened proves it, whatever gave the right (a rule of another
    // name, a group); root may open any device.
    return openedBefore || ruleFound || asRoot ? Expectation::granted : Expectation::unknown;
}

juce::Array<juce::File> UsbAccess::getSystemUdevRuleFolders()
{
   #if JUCE_WINDOWS
    return {};
   #else
    return { juce::File ("/etc/udev/rules.d"), juce::File ("/run/udev/rules.d"), juce::File ("/usr/local/lib/udev/rules.d"),
             juce::File ("/usr/lib/udev/rules.d"), juce::File ("/lib/udev/rules.d") };
   #endif
}

juce::File UsbAccess::findUdevRule (const juce::Array<juce::File>& folders)
{
    const auto vendor = juce::String::toHexString (LowLevelUSB::vendorId).paddedLeft ('0', 4);
    const auto product = juce::String::toHexString (LowLevelUSB::productId).paddedLeft ('0', 4);

    for (const auto& folder : folders)
    {
        for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "*.rules"))
        {
            // Rule files are small; a bound keeps a stray large file from
            // being read whole.
            if (file.getSize() > 256 * 1024)
                continue;

            juce::StringArray lines;
            lines.addLines (file.loadFileAsString());

            for (const auto& ruleLine : lines)
            {
                const auto rule = ruleLine.trim().toLowerCase();

                if (! rule.startsWithChar ('#') && rule.contains ("\"" + vendor + "\"") && rule.contains ("\"" + product + "\""))
                    return file;
            }
        }
    }

    return {};
}

juce::File UsbAccess::getOpenedMarker()
{
    // Only the proof is kept: a refusal is known afresh by each process, and
    // a stale one must never stop an update.
    return HvnFileLogger::getLogFileLocation().getSiblingFile ("bootloader-opened");
}

bool UsbAccess::wasOpenedBefore()
{
    return getOpenedMarker().existsAsFile();
}

void UsbAccess::rememberOpened()
{
    const auto marker = getOpenedMarker();

    if (! marker.existsAsFile())
        marker.create();
}

bool UsbAccess::isRoot()
{
   #if JUCE_WINDOWS
    return false;
   #else
    return ::geteuid() == 0;
   #endif
}

} // namespace Halvorin
