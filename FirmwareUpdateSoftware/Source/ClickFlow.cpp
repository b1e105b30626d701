/*
 * Takes a sound file to the device as a chain of callbacks: the file is described, a window offers
 * its click, and an upload leads through the device query and the bootloader check to the launch
 * of the run. Each step starts from the answer of the one before, so a refusal ends the chain with
 * nothing launched. The samples travel by value, as the window they came from may be closed or
 * replaced meanwhile.
 */
#include "ClickFlow.h"

#include "UpdateDialogFlow.h"

ClickFlow::ClickFlow (Halvorin::Upgrader& upgraderToUse, CheckSession& sessionToUse, UpdateDialogFlow& runsToUse)
    : upgrader (upgraderToUse), session (sessionToUse), runs (runsToUse)
{
}

void ClickFlow::openCustomClick (const juce::File& file)
{
    Halvorin::AudioClickProcessor reader;
    Halvorin::AudioClickProcessor::SourceFacts facts;

    if (! reader.describeFile (file, facts))
    {
        session.showDialog (juce::MessageBoxIconType::WarningIcon, Halvorin::UserMessages::audioFileRefused (reader.getLastErrorMsg()), { "Close" });
        return;
    }

    // The number is taken before the new window exists: a close posted by window 1 that arrives
    // once window 2 is open compares 1 with 2 and does nothing.
    const auto close = [weakThis = juce::WeakReference<ClickFlow> (this), opened = ++clickWindowsOpened]
    {
        // Later: this is called from inside the window.
        juce::MessageManager::callAsync ([weakThis, opened]
        {
            if (weakThis != nullptr && weakThis->clickWindowsOpened == opened)
                weakThis->clickWindow = nullptr;
        });
    };

    // Emptied first, because the assignment alone would construct the new window while the old one
    // still stood.
    clickWindow = nullptr;
    clickWindow = std::make_unique<CustomClickWindow> (new CustomClickComponent (file, facts,
                                                                                 [this] (const juce::File& f, int slot, const std::vector<juce::int16>& shownClick)
                                                                                 { uploadCustomClick (f, slot, shownClick); },
                                                                                 close),
                                                       close);
}

void ClickFlow::uploadCustomClick (const juce::File& file, int slot, const std::vector<juce::int16>& shownClick)
{
    session.findUsableDevice ([this, file, slot, shownClick] (const Halvorin::Upgrader::device_info& info)
    {
        session.whenBootloaderCanBeOpened (info, [weakThis = juce::WeakReference<ClickFlow> (this), file, slot, shownClick, info]
        {
            if (weakThis != nullptr)
                weakThis->startClickUpload (file, slot, shownClick, info);
        });
    });
}

void ClickFlow::startClickUpload (const juce::File& file, int slot, const std::vector<juce::int16>& shownClick,
                                  const Halvorin::Upgrader::device_info& info)
{
    // The samples that were shown are uploaded; the file is not converted again with options that
    // may have changed.
    if (! upgrader.prepareUploadOfConvertedClick (shownClick, file))
    {
        session.showDialog (juce::MessageBoxIconType::WarningIcon, Halvorin::UserMessages::audioFileRefused (upgrader.getLastErrorMsg()), { "Close" });
        return;
    }

    runs.launchClickUpload (info, slot, Halvorin::AudioClickProcessor::getProcessedFileFor (file));
}
