// MainComponent's views beside it: the versions that can be installed, the
// history of what this computer put on each device, and with several
// devices the one chosen.

#include "MainComponent.h"

namespace
{
    using ViewWindowMember = std::unique_ptr<ViewWindow> MainComponent::*;

    /** Opens the view's window in `member`; its close actions delete that
        window later (they are called from inside it), and only that one. */
    void openViewWindow (MainComponent& owner, ViewWindowMember member, const juce::String& title,
                         const std::function<juce::Component* (std::function<void()> close)>& makeView)
    {
        auto which = std::make_shared<ViewWindow*> (nullptr);
        const std::function<void()> close = [safeOwner = juce::Component::SafePointer<MainComponent> (&owner), member, which]
        {
            juce::MessageManager::callAsync ([safeOwner, member, which]
            {
                if (safeOwner != nullptr && ((*safeOwner).*member).get() == *which)
                    ((*safeOwner).*member).reset();
            });
        };

        owner.*member = std::make_unique<ViewWindow> (title, makeView (close), close);
        *which = (owner.*member).get();
    }
}

void MainComponent::showViewButtons (bool show)
{
    versionsButton.setVisible (show);
    historyButton.setVisible (show);
}

void MainComponent::layOutViewButtons (juce::Rectangle<int> top)
{
    historyButton.setBounds (top.removeFromRight (76));
    top.removeFromRight (4);
    versionsButton.setBounds (top.removeFromRight (76));
}

void MainComponent::showVersions()
{
    if (versionsWindow != nullptr)
    {
        versionsWindow->toFront (true);
        return;
    }

    openViewWindow (*this, &MainComponent::versionsWindow, VersionsView::title, [this] (std::function<void()> close) -> juce::Component*
    {
        return new VersionsView (upgrader, worker, getWebPage (changelogPath),
                                 [this] (const Halvorin::Upgrader::device_info& device, const Halvorin::FirmwareVersion& version, bool kept)
                                 { offerVersion (device, version, kept); },
                                 std::move (close));
    });
}

void MainComponent::showHistory()
{
    if (historyWindow != nullptr)
    {
        historyWindow->toFront (true);
        return;
    }

    openViewWindow (*this, &MainComponent::historyWindow, HistoryView::title, [this] (std::function<void()> close) -> juce::Component*
    {
        return new HistoryView (upgrader, worker,
                                [safeThis = juce::Component::SafePointer<MainComponent> (this)]
                                {
                                    if (safeThis != nullptr && ! safeThis->upgrader.isRunInProgress() && ! safeThis->isCheckInProgress())
                                        safeThis->goBackToEarlierVersion();
                                },
                                std::move (close));
    });
}

void MainComponent::offerVersion (const Halvorin::Upgrader::device_info& device, const Halvorin::FirmwareVersion& version, bool fromKeptImage)
{
    using Messages = Halvorin::UserMessages;

    if (upgrader.isRunInProgress() || isCheckInProgress())
        return;

    // The consents of every install: a downgrade and a reinstall are named so,
    // and Return never takes a downgrade.
    const auto verdict = Messages::judge (device.firmwareVersion, version);

    showDialog (juce::MessageBoxIconType::QuestionIcon,
                Messages::installVersionQuestion (verdict, device.deviceID.toStringPretty(), device.firmwareVersion, version, fromKeptImage),
                { Messages::installFileAction (verdict), "Cancel" },
                [safeThis = juce::Component::SafePointer<MainComponent> (this), device, version, fromKeptImage] (int position)
                {
                    if (position != 0 || safeThis == nullptr || safeThis->upgrader.isRunInProgress())
                        return;

                    safeThis->whenBootloaderCanBeOpened (device, [safeThis, device, version, fromKeptImage]
                    {
                        if (safeThis == nullptr)
                            return;

                        // A kept image is checked again against its digest; the
                        // server's is looked up by the run, which checks itself
                        // that the device is still the one asked.
                        if (fromKeptImage)
                            safeThis->installKeptImage (device, version);
                        else
                            safeThis->launchUpgrade (device, version);
                    });
                },
                verdict == Messages::Verdict::downgradeAvailable ? -1 : 0);
}

void MainComponent::concernOnly (const Halvorin::UsbPortPath& socket)
{
    // Through the worker, after what it is doing with the upgrade module; a
    // run keeps to its own device (the chooser cannot be reached during one).
    worker.post ([this, socket]
    {
        if (! upgrader.isRunInProgress())
            upgrader.restrictToDevice (socket);
    },
    [this] { lookAgain(); });
}
