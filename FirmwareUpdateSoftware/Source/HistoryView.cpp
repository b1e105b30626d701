/*
 * Shows the recorded runs and, for the connected device, whether its earlier version can be had
 * again. reload posts a job that fills a shared result on the worker, and a second function then
 * puts that result into the controls. loadJob holds the job's number while one is under way and 0
 * otherwise. A timer watches for the end of a run and reloads, since both the record and the
 * device have changed by then.
 */
#include "HistoryView.h"

using Messages = Halvorin::UserMessages;
using Record = Halvorin::RecordMessages;

HistoryView::HistoryView (Halvorin::Upgrader& upgraderToAsk, DeviceWorker& workerToUse, std::function<void()> onGoBack,
                          std::function<void()> onClose)
    : upgrader (upgraderToAsk), worker (workerToUse)
{
    for (auto* label : { &heading, &wayBack })
    {
        label->setColour (juce::Label::textColourId, juce::Colours::white);
        label->setFont (juce::Font (13.0f));
        label->setJustificationType (juce::Justification::topLeft);
        label->setMinimumHorizontalScale (1.0f);
        addAndMakeVisible (label);
    }

    heading.setText ("What this computer put on each device, newest first:", juce::dontSendNotification);

    // Read-only text: each line can be selected and copied for support.
    entries.setMultiLine (true, false);
    entries.setReadOnly (true);
    entries.setCaretVisible (false);
    entries.setScrollbarsShown (true);
    entries.setFont (juce::Font (juce::Font::getDefaultMonospacedFontName(), 12.0f, juce::Font::plain));
    addAndMakeVisible (entries);

    goBackButton.onClick = std::move (onGoBack);
    closeButton.onClick = std::move (onClose);
    addChildComponent (goBackButton);
    addAndMakeVisible (closeButton);

    // Counted from 1, since 0 means no explicit order to the framework. Tab goes from the entries
    // to the way back and then to Close.
    int order = 0;
    for (auto* control : std::initializer_list<juce::Component*> { &entries, &goBackButton, &closeButton })
        control->setExplicitFocusOrder (++order);

    setSize (640, 360);
    reload();
    startTimer (250);
}

HistoryView::~HistoryView()
{
    stopTimer();

    // The job's second function uses this view, so the view relies on the cancelling to keep it
    // from being called later.
    if (loadJob != 0)
        worker.cancel (loadJob);
}

void HistoryView::reload()
{
    // A newer reload replaces the one under way, so that an older result does not overwrite the
    // newer one.
    if (loadJob != 0)
        worker.cancel (loadJob);

    // What the job hands to the view. The defaults stand for "no way back", so the job can return
    // early at any step and leave a result that can be shown.
    struct Loaded
    {
        juce::String text;
        Halvorin::Upgrader::device_info info;
        bool usable = false;
        Halvorin::FirmwareVersion before;
        bool leadsSomewhere = false;
    };

    // Shared by both functions below, so it lives until the later of them is done with it.
    auto loaded = std::make_shared<Loaded>();
    wayBack.setText (Messages::lookingForDevice, juce::dontSendNotification);

    // The job may outlive the view (closed meanwhile): it holds only what outlives it.
    loadJob = worker.post ([&upgrader = upgrader, &worker = worker, loaded]
    {
        // Written here: a full record holds some thousand entries.
        const auto contents = upgrader.readRecord();
        // The text is completed before the device is asked, so the record is shown even when no
        // usable device is connected.
        auto& text = loaded->text;
        int shown = 0;

        for (auto entry = contents.entries.rbegin(); entry != contents.entries.rend() && shown < maxEntriesShown; ++entry, ++shown)
            text << Record::describe (*entry) << "\n";

        // With 250 entries, 200 are shown and the line tells of 50 older ones.
        if (contents.entries.empty())
            text << "No run is recorded on this computer.\n";
        else if ((int) contents.entries.size() > shown)
            text << "... and " << (int) contents.entries.size() - shown << " older entries: 'halvorin-update history' lists them all.\n";

        text << "\nThe record: " << Halvorin::OutsideText::shown (upgrader.getRecordFile().getFullPathName());

        if (contents.damagedLines > 0)
            text << " (" << contents.damagedLines << " damaged line(s) skipped)";

        loaded->info = upgrader.getConnectedDeviceInfo();
        loaded->usable = Messages::findProblem (loaded->info) == Messages::Problem::none;

        // Asked again before the server is, so that a closed or reloaded view does not keep the
        // worker busy with a fetch nobody waits for.
        if (! loaded->usable || worker.isCurrentJobCancelled())
            return;

        // The tool's rollback and the result box's way back follow the same rules.
        const auto& info = loaded->info;
        loaded->before = upgrader.getVersionBeforeLastUpdate (info);

        if (! loaded->before.isValid())
            return;

        // Whether the server still publishes it, in the catalogue of its kind
        // (a fetch that fails leaves only the images kept here).
        juce::StringArray published;
        // Called before canGoBackTo for what the fetch makes known; the list it fills is not used
        // here.
        upgrader.getCatalogueOf (info.deviceID, loaded->before.isBetaVersion(), loaded->before.isAlphaVersion(), published);

        if (! worker.isCurrentJobCancelled())
            loaded->leadsSomewhere = upgrader.canGoBackTo (info.deviceID, loaded->before, info.firmwareVersion);
    },
    [this, loaded]
    {
        // Cleared first: the job is done, and neither reload nor the destructor should cancel its
        // number any more.
        loadJob = 0;
        entries.setText (loaded->text, false);
        // Back to the start, where the newest entry is.
        entries.moveCaretToTop (false);

        const auto& info = loaded->info;
        const auto name = info.deviceID.toStringPretty();
        juce::String wayBackText;

        if (! loaded->usable)
            wayBackText = Messages::deviceLine (info, Messages::findProblem (info));
        else if (! loaded->before.isValid())
            wayBackText = Record::noEarlierVersion (name, info.firmwareVersion).text;
        else if (loaded->leadsSomewhere)
            wayBackText = Record::hadBeforeVersion (name, loaded->before, info.firmwareVersion);
        else
            wayBackText = Record::hadBeforeVersion (name, loaded->before, info.firmwareVersion)
                          + " That version is neither kept on this computer nor published any more: there is no way back to it.";

        wayBack.setText (wayBackText, juce::dontSendNotification);
        goBackButton.setButtonText (Record::goBackButton (loaded->before));
        // The text set above may come from an invalid version, but then leadsSomewhere is false
        // and the button stays hidden.
        goBackButton.setVisible (loaded->usable && loaded->leadsSomewhere);
        goBackButton.setEnabled (! upgrader.isRunInProgress());
        // Showing or hiding the button does not lay out the view by itself, and resized places the
        // button only while it is visible.
        resized();
    });
}

void HistoryView::timerCallback()
{
    // A run ended: its entry is in the record, and the device has another version.
    const bool runGoing = upgrader.isRunInProgress();

    // Reloads once for each run seen to end: runWasGoing is true from the tick before and runGoing
    // is false now. The next tick finds both false.
    if (runWasGoing && ! runGoing)
        reload();

    goBackButton.setEnabled (! runGoing);
    runWasGoing = runGoing;
}

void HistoryView::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::darkgrey);
}

void HistoryView::resized()
{
    // Strips are cut off the edges and the entries get what remains. At 640 x 360 the inner area
    // is 620 x 340, less 20, 28, 6, 40 and 4, which leaves 242 for their height.
    auto area = getLocalBounds().reduced (10);
    heading.setBounds (area.removeFromTop (20));

    auto buttons = area.removeFromBottom (28);
    closeButton.setBounds (buttons.removeFromRight (80));
    buttons.removeFromRight (8);

    if (goBackButton.isVisible())
        goBackButton.setBounds (buttons.removeFromRight (juce::jmin (buttons.getWidth(), 160)));

    area.removeFromBottom (6);
    wayBack.setBounds (area.removeFromBottom (40));
    area.removeFromBottom (4);
    entries.setBounds (area);
}
