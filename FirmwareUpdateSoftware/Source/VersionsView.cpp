/*
 * Lists the firmware versions published for the connected device together with the images kept on
 * this computer, and hands the chosen one to a callback that does the install. Each load posts a
 * job to the worker; the job fills a shared struct, and its answer rebuilds the rows, the status
 * text and the install button. The button's enabled state also decides whether Return or a double
 * click installs anything. A timer watches for the end of a run and then loads again, because the
 * list and the caption depend on the version the device has.
 */
#include "VersionsView.h"

using Messages = Halvorin::UserMessages;

VersionsView::VersionsView (Halvorin::Upgrader& upgraderToAsk, DeviceWorker& workerToUse, juce::URL changelog,
                            InstallAction onInstall, std::function<void()> onClose)
    : upgrader (upgraderToAsk), worker (workerToUse), changelogPage (std::move (changelog)), installAction (std::move (onInstall))
{
    for (auto* label : { &heading, &status })
    {
        label->setColour (juce::Label::textColourId, juce::Colours::white);
        label->setFont (juce::Font (13.0f));
        label->setJustificationType (juce::Justification::topLeft);
        label->setMinimumHorizontalScale (1.0f);
        addAndMakeVisible (label);
    }

    heading.setText ("The firmware published for your device, and the images kept on this computer:", juce::dontSendNotification);

    list.setRowHeight (22);
    list.setColour (juce::ListBox::backgroundColourId, juce::Colour (0xff3a3a3a));
    list.setWantsKeyboardFocus (true);
    addAndMakeVisible (list);

    showPrereleases.setColour (juce::ToggleButton::textColourId, juce::Colours::white);
    showPrereleases.onClick = [this] { reload(); };
    installButton.onClick = [this] { installSelected(); };
    changelogButton.onClick = [this] { openChangelog(); };
    closeButton.onClick = std::move (onClose);

    for (auto* control : std::initializer_list<juce::Component*> { &showPrereleases, &installButton, &changelogButton, &closeButton })
        addAndMakeVisible (control);

    // Read-only, so that the address can be selected and copied.
    address.setReadOnly (true);
    address.setCaretVisible (false);
    address.setMultiLine (false);
    // Added without being shown: the address appears only once the browser has failed to open the
    // changelog page.
    addChildComponent (address);

    // Tab goes in reading order.
    int order = 0;
    // The first control gets 1, since JUCE reads a focus order of 0 as none set.
    for (auto* control : std::initializer_list<juce::Component*> { &list, &showPrereleases, &installButton, &changelogButton, &address, &closeButton })
        control->setExplicitFocusOrder (++order);

    // setSize runs resized(), so it comes after the children have been added and given their
    // texts.
    setSize (520, 360);
    reload();
    startTimer (250);
}

// The answer of a pending load captures this, so the job is cancelled before the members go.
VersionsView::~VersionsView()
{
    stopTimer();

    if (loadJob != 0)
        worker.cancel (loadJob);
}

// Starts a fresh load in place of a pending one, so that switching the prerelease toggle twice in
// a row leaves one load to answer. A loadJob of 0 means that none is pending.
void VersionsView::reload()
{
    if (loadJob != 0)
        worker.cancel (loadJob);

    // Written by the job and read by its answer. Both hold it through the shared pointer, so the
    // job can still write to it after the view has closed.
    struct Loaded
    {
        Halvorin::Upgrader::device_info info;
        Messages::Problem problem = Messages::Problem::noDevice;
        juce::String error;
        bool listed = false;
        juce::StringArray published;
        juce::String listError;
        std::vector<Halvorin::KeptImage> kept;
    };

    auto loaded = std::make_shared<Loaded>();
    // Read before posting, so that the job works on a plain copy and never touches a component.
    const bool prereleases = showPrereleases.getToggleState();
    status.setText (Messages::lookingForDevice, juce::dontSendNotification);
    updateInstallButton();

    // The job may outlive the view (closed meanwhile): it holds only what outlives it.
    loadJob = worker.post ([&upgrader = upgrader, &worker = worker, loaded, prereleases]
    {
        loaded->info = upgrader.getConnectedDeviceInfo();
        // Copied at once, because the same getter is asked again after the catalogue call for that
        // call's error.
        loaded->error = upgrader.getLastErrorMsg();
        loaded->problem = Messages::findProblem (loaded->info);

        if (loaded->problem != Messages::Problem::none || worker.isCurrentJobCancelled())
            return;

        // Each kept image is checked against its digest as it is listed.
        loaded->kept = upgrader.getKeptImages (loaded->info);
        loaded->listed = upgrader.getCatalogueOf (loaded->info.deviceID, prereleases, prereleases, loaded->published);
        loaded->listError = upgrader.getLastErrorMsg();
    },
    [this, loaded]
    {
        // Cleared before the rows are shown: updateInstallButton() keeps the button disabled while
        // a job is recorded here.
        loadJob = 0;
        showLoaded (loaded->info, loaded->problem, loaded->error, loaded->listed, loaded->published, loaded->listError, loaded->kept);
    });
}

void VersionsView::showLoaded (const Halvorin::Upgrader::device_info& info, Messages::Problem problem, const juce::String& error,
                               bool listed, const juce::StringArray& published, const juce::String& listError,
                               const std::vector<Halvorin::KeptImage>& kept)
{
    device = info;
    deviceUsable = problem == Messages::Problem::none;
    rows.clear();

    if (! deviceUsable)
    {
        // The same words as the device line; with several devices, which to choose.
        deviceStatus = problem == Messages::Problem::multipleDevices ? Messages::deviceLine (info, problem) + ". Choose one in the main window."
                       : problem == Messages::Problem::communicationFailed ? Messages::describe (problem, error).title + ": " + error
                                                                           : Messages::deviceLine (info, problem);
    }
    else
    {
        for (const auto& text : published)
            rows.push_back ({ Halvorin::FirmwareVersion (text), true, false });

        // A version in both sources becomes one row with both flags. Two published versions and
        // two kept ones with one in common give three rows: one published, one both, one kept
        // only.
        for (const auto& image : kept)
        {
            auto known = std::find_if (rows.begin(), rows.end(), [&image] (const Row& row) { return row.version == image.version; });

            if (known != rows.end())
                known->kept = true;
            else
                rows.push_back ({ image.version, false, true });
        }

        // Texts that gave no valid version are dropped before sorting, so the install action never
        // receives one. The sort then puts the newest first.
        rows.erase (std::remove_if (rows.begin(), rows.end(), [] (const Row& row) { return ! row.version.isValid(); }), rows.end());
        std::stable_sort (rows.begin(), rows.end(), [] (const Row& a, const Row& b) { return a.version > b.version; });

        deviceStatus = Messages::deviceLine (info, problem);

        // A failed catalogue does not end the load: the kept images were read before it and stay
        // listed, with the reason in the status.
        if (! listed)
            deviceStatus << "\n" << Messages::listDownloadFailed (listError).title << ": " << listError
                         << (kept.empty() ? juce::String() : juce::String ("\nThe images kept on this computer can still be installed."));
    }

    status.setText (deviceStatus, juce::dontSendNotification);
    // The height of the status label follows from its number of lines, so the layout is redone
    // after the text is set.
    resized();
    list.updateContent();
    // The selection is a row number, which may now stand for another version; keeping it could
    // install something the user did not pick.
    list.deselectAllRows();
    list.repaint();
    // Called explicitly, because clearing an already empty selection sends no
    // selectedRowsChanged().
    updateInstallButton();
}

juce::String VersionsView::getRowText (int rowNumber) const
{
    // A ListBox may ask to paint a row beyond the last one, which gets an empty text.
    if (! juce::isPositiveAndBelow (rowNumber, (int) rows.size()))
        return {};

    const auto& row = rows[(size_t) rowNumber];
    juce::StringArray where;

    if (row.published)
        where.add ("published");

    if (row.kept)
        where.add ("kept on this computer");

    if (device.firmwareVersion.isValid() && row.version == device.firmwareVersion)
        where.add ("on your device");

    const auto kind = row.version.isBetaVersion() ? juce::String (" (beta)") : row.version.isAlphaVersion() ? juce::String (" (alpha)") : juce::String();
    return "FW " + row.version.toString() + kind + ": " + where.joinIntoString (", ");
}

void VersionsView::paintListBoxItem (int rowNumber, juce::Graphics& g, int width, int height, bool selected)
{
    if (selected)
        g.fillAll (juce::Colour (0xff4a6a8a));

    g.setColour (juce::Colours::white);
    g.setFont (juce::Font (13.0f));
    g.drawText (getRowText (rowNumber), 6, 0, width - 12, height, juce::Justification::centredLeft, true);
}

void VersionsView::selectedRowsChanged (int)
{
    updateInstallButton();
}

void VersionsView::returnKeyPressed (int)
{
    installSelected();
}

void VersionsView::listBoxItemDoubleClicked (int, const juce::MouseEvent&)
{
    installSelected();
}

void VersionsView::updateInstallButton()
{
    const auto selected = list.getSelectedRow();
    // With nothing selected getSelectedRow() gives -1, which the range check rejects; rows is
    // therefore indexed below only when chosen is true.
    const bool chosen = deviceUsable && loadJob == 0 && juce::isPositiveAndBelow (selected, (int) rows.size());

    // The button says which way the install goes, as the box that asks will.
    installButton.setButtonText (chosen ? Messages::installFileAction (Messages::judge (device.firmwareVersion, rows[(size_t) selected].version)) + "..."
                                        : juce::String ("Install..."));
    // During a run the caption still names the action, but the button is off; timerCallback()
    // comes back here when the run starts or ends.
    installButton.setEnabled (chosen && ! upgrader.isRunInProgress());
}

// The button, Return and a double click all end here, so testing the button's state holds them to
// the same conditions.
void VersionsView::installSelected()
{
    const auto selected = list.getSelectedRow();

    if (! installButton.isEnabled() || ! juce::isPositiveAndBelow (selected, (int) rows.size()) || ! installAction)
        return;

    // A copy, so that the version stays valid even if rows is rebuilt while the action runs.
    const auto row = rows[(size_t) selected];
    // A kept image needs no network, and is the one the record names.
    installAction (device, row.version, row.kept);
}

void VersionsView::openChangelog()
{
    // The answer may come after the view has closed, hence the safe pointer.
    browser.open (changelogPage, [safeThis = juce::Component::SafePointer<VersionsView> (this)] (bool opened)
    {
        if (safeThis == nullptr)
            return;

        safeThis->address.setText (safeThis->changelogPage.toString (true), false);
        safeThis->address.setVisible (! opened);
        // Built from deviceStatus and not from the label's text, so repeated failures do not pile
        // up the sentence and a later success removes it.
        safeThis->status.setText (opened ? safeThis->deviceStatus : safeThis->deviceStatus + "\n" + noBrowserText, juce::dontSendNotification);
        safeThis->resized();
    });
}

void VersionsView::timerCallback()
{
    // After a run the device has another version: asked again.
    const bool runGoing = upgrader.isRunInProgress();

    // Compares with the previous poll, so the end of a run causes one reload and not one at each
    // tick.
    if (runWasGoing && ! runGoing)
        reload();

    if (runWasGoing != runGoing)
        updateInstallButton();

    runWasGoing = runGoing;
}

void VersionsView::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::darkgrey);
}

void VersionsView::resized()
{
    auto area = getLocalBounds().reduced (10);
    heading.setBounds (area.removeFromTop (20));

    auto buttons = area.removeFromBottom (28);
    // Cut from the right edge, so from left to right they stand as toggle, install, changelog,
    // close. The toggle takes what is left: 184 pixels at the initial width of 520.
    closeButton.setBounds (buttons.removeFromRight (80));
    buttons.removeFromRight (8);
    changelogButton.setBounds (buttons.removeFromRight (110));
    buttons.removeFromRight (8);
    installButton.setBounds (buttons.removeFromRight (110));
    showPrereleases.setBounds (buttons);
    area.removeFromBottom (6);

    if (address.isVisible())
    {
        address.setBounds (area.removeFromBottom (24));
        area.removeFromBottom (4);
    }

    // Two lines ask for 17 * 2 + 6 = 40 pixels. The cap of half the remaining height keeps a long
    // error from squeezing out the list, and an empty text still counts as one line.
    const auto statusLines = juce::jmax (1, juce::StringArray::fromLines (status.getText()).size());
    status.setBounds (area.removeFromBottom (juce::jmin (area.getHeight() / 2, 17 * statusLines + 6)));
    area.removeFromBottom (4);
    list.setBounds (area);
}
