// The views beside the program's window (under Xvfb, on the simulated
// devices, keys through the X server): the versions that can be installed,
// the history of what this computer put on each device, and one device
// chosen among several.

#include "DialogTest.h"
#include "../support/ScopedEnvironmentVariable.h"
#include "../support/ScratchFolder.h"

using namespace HalvorinTest;

namespace
{
    bool windowHasFocus (juce::Component& component)
    {
        auto* top = dynamic_cast<juce::TopLevelWindow*> (component.getTopLevelComponent());
        return top != nullptr && top->getPeer() != nullptr && top->getPeer()->isFocused() && top->isActiveWindow();
    }

    /** Focus into the window that holds this component, through the X server,
        as a person's click gives it. A box that just closed may hand the
        focus back to the window it belonged to a moment later: the focus is
        given again until it stays. */
    void focusWindowOf (juce::Component& component)
    {
        const auto window = windowId (*component.getTopLevelComponent());

        for (int attempt = 0; attempt < 5; ++attempt)
        {
            // The pointer over it too: where the focus follows the pointer, keys go there.
            xdotool ({ "mousemove", "--window", window, "20", "20" });
            xdotool ({ "windowfocus", "--sync", window });

            if (runMessageLoopUntil ([&] { return windowHasFocus (component); }, 1000))
            {
                runMessageLoopUntil ([] { return false; }, 150);

                if (windowHasFocus (component))
                    return;
            }
        }

        ADD_FAILURE() << "the window " << component.getTopLevelComponent()->getName() << " did not keep the focus";
    }

    /** The key pressed through the X server with `target` holding the focus. */
    void keyInto (juce::Component& target, const juce::String& key)
    {
        focusWindowOf (target);
        target.grabKeyboardFocus();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return target.hasKeyboardFocus (true); }, 3000));
        xdotool ({ "key", key });
    }

    template <typename ComponentType>
    ComponentType* findIn (juce::Component& parent, const std::function<bool (ComponentType&)>& matches)
    {
        for (auto* child : parent.getChildren())
        {
            if (auto* typed = dynamic_cast<ComponentType*> (child); typed != nullptr && matches (*typed))
                return typed;

            if (auto* inside = findIn<ComponentType> (*child, matches))
                return inside;
        }

        return nullptr;
    }

    juce::Button* buttonIn (juce::Component& parent, const juce::String& text)
    {
        return findIn<juce::Button> (parent, [&text] (juce::Button& b) { return b.getButtonText() == text && b.isShowing(); });
    }

    juce::StringArray rowsOf (const VersionsView& view)
    {
        juce::StringArray rows;

        for (int i = 0; i < (int) view.getRows().size(); ++i)
            rows.add (view.getRowText (i));

        return rows;
    }

    juce::uint16 versionOf (SimulatedDevice& device)
    {
        const std::lock_guard<std::mutex> guard (SimulatedBus::get().getLock());
        return device.versionBlob;
    }

    class ViewsTest : public DialogTest
    {
    protected:
        VersionsView& openVersions()
        {
            auto& main = mainComponent();
            auto* button = buttonIn (main, "Versions...");
            EXPECT_NE (button, nullptr);
            button->triggerClick();
            EXPECT_TRUE (runMessageLoopUntil ([&] { return main.getViews().getVersionsWindow() != nullptr; }, 3000));
            auto& view = *dynamic_cast<VersionsView*> (main.getViews().getVersionsWindow()->getContentComponent());
            waitUntilLoaded (view);
            return view;
        }

        HistoryView& openHistory()
        {
            auto& main = mainComponent();
            auto* button = buttonIn (main, "History...");
            EXPECT_NE (button, nullptr);
            button->triggerClick();
            EXPECT_TRUE (runMessageLoopUntil ([&] { return main.getViews().getHistoryWindow() != nullptr; }, 3000));
            auto& view = *dynamic_cast<HistoryView*> (main.getViews().getHistoryWindow()->getContentComponent());
            waitUntilLoaded (view);
            return view;
        }

        template <typename View>
        void waitUntilLoaded (View& view)
        {
            // A run's end reloads the view on its next tick.
            runMessageLoopUntil ([] { return false; }, 300);
            EXPECT_TRUE (runMessageLoopUntil ([&] { return ! view.isLoading(); }, 20000));
        }

        /** Chooses the row by xdotool (Home, then Down), then Return asks for its install. */
        void chooseRowByKeys (VersionsView& view, int row)
        {
            auto* list = findIn<juce::ListBox> (view, [] (juce::ListBox&) { return true; });
            ASSERT_NE (list, nullptr);
            keyInto (*list, "Home");

            for (int i = 0; i < row; ++i)
                xdotool ({ "key", "Down" });

            ASSERT_TRUE (runMessageLoopUntil ([&] { return list->getSelectedRow() == row; }, 3000));
        }
    };
}

// Every version published (betas on request) and every image kept, each
// installable with the consent its way asks: a reinstall and a downgrade
// named so, Return never taking a downgrade; a beta fetched from the
// catalogue of its kind; a kept image without downloading it again.
TEST_F (ViewsTest, VersionsListsPublishedAndKeptAndInstallsEachWithItsConsent)
{
    publish (DeviceID::HWID_ZINDA_II, { "2.0", "2.1", "2.2-beta", "2.3-alpha" });
    auto& device = bus.addDevice (16, 0x0100, Mode::normal, "1-2");
    makeDevicesQuick (device);

    auto* view = &openVersions();
    EXPECT_EQ (rowsOf (*view), juce::StringArray ({ "FW 2.1: published", "FW 2.0: published, on your device" }));
    saveScreenshot (*view, "window-versions");

    // The betas and alphas on request, from the catalogue that lists them.
    auto* toggle = buttonIn (*view, "Show betas and alphas");
    ASSERT_NE (toggle, nullptr);
    keyInto (*toggle, "Return");
    ASSERT_TRUE (runMessageLoopUntil ([&] { return toggle->getToggleState(); }, 3000));
    waitUntilLoaded (*view);
    EXPECT_EQ (rowsOf (*view), juce::StringArray ({ "FW 2.3-alpha (alpha): published", "FW 2.2-beta (beta): published", "FW 2.1: published",
                                                    "FW 2.0: published, on your device" }));
    EXPECT_TRUE (firmware.http.getRequestTargets().back().find ("beta=1&alpha=1") != std::string::npos);

    // Each installed, after a check that read the public catalogue: its run
    // looks its version up in the catalogue of its kind.
    const struct { int row; const char* version; const char* question; } prereleases[] {
        { 1, "2.2-beta", "Your Zinda II has FW 2.0.\n\nDo you want to upgrade it to FW 2.2-beta from the firmware server?" },
        { 0, "2.3-alpha", "Your Zinda II has FW 2.2-beta.\n\nDo you want to upgrade it to FW 2.3-alpha from the firmware server?" },
    };

    for (const auto& prerelease : prereleases)
    {
        // The view reads its catalogue after a run; the check comes after that.
        waitUntilLoaded (*view);
        ASSERT_TRUE (check().has_value());
        press ("Close");
        chooseRowByKeys (*view, prerelease.row);
        EXPECT_EQ (view->getInstallButtonText(), "Upgrade...");
        xdotool ({ "key", "Return" });
        expectDialog (waitForDialog(), { juce::String ("Install FW ") + prerelease.version, prerelease.question,
                                         { "Upgrade", "Cancel" }, Icon::QuestionIcon }, prerelease.version);
        press ("Upgrade");
        const auto done = waitForDialog (30000);
        ASSERT_TRUE (done.has_value());
        EXPECT_EQ (done->title, "Firmware update successful") << prerelease.version << ": " << done->text;
        EXPECT_TRUE (holdsImage (device, prerelease.version));
        press ("Close");
    }

    // Now kept here, and on the device; the server withdraws the alpha.
    firmware.withdraw (DeviceID::HWID_ZINDA_II, "2.3-alpha");
    waitUntilLoaded (*view);
    view->reload();
    waitUntilLoaded (*view);
    EXPECT_EQ (rowsOf (*view), juce::StringArray ({ "FW 2.3-alpha (alpha): kept on this computer, on your device",
                                                    "FW 2.2-beta (beta): published, kept on this computer", "FW 2.1: published",
                                                    "FW 2.0: published" }));

    // The kept image again: a reinstall, named so, with nothing downloaded.
    const auto requestsBefore = firmware.http.getRequestTargets().size();
    chooseRowByKeys (*view, 0);
    EXPECT_EQ (view->getInstallButtonText(), "Reinstall...");
    xdotool ({ "key", "Return" });
    expectDialog (waitForDialog(), { "Install FW 2.3-alpha",
                                     "Your Zinda II has FW 2.3-alpha already.\n\nDo you want to install it AGAIN from the image kept on this computer?",
                                     { "Reinstall", "Cancel" }, Icon::QuestionIcon }, "reinstall asked");
    press ("Reinstall");
    const auto reinstalled = waitForDialog (30000);
    ASSERT_TRUE (reinstalled.has_value());
    EXPECT_EQ (reinstalled->title, "Firmware update successful");
    press ("Close");

    for (auto i = requestsBefore; i < firmware.http.getRequestTargets().size(); ++i)
        EXPECT_TRUE (firmware.http.getRequestTargets()[i].find (".fw") == std::string::npos) << firmware.http.getRequestTargets()[i];

    // A downgrade: named so, and Return does not take it.
    waitUntilLoaded (*view);
    chooseRowByKeys (*view, 3);
    EXPECT_EQ (view->getInstallButtonText(), "Downgrade...");
    xdotool ({ "key", "Return" });
    expectDialog (waitForDialog(), { "Install FW 2.0", "Your Zinda II has the newer FW 2.3-alpha.\n\nDo you want to DOWNGRADE it to FW 2.0 from the firmware server?",
                                     { "Downgrade", "Cancel" }, Icon::QuestionIcon }, "downgrade asked");
    focusWindowOf (*currentDialog());
    xdotool ({ "key", "Return" });
    runMessageLoopUntil ([] { return false; }, 500);
    ASSERT_NE (currentDialog(), nullptr) << "Return took the downgrade";
    EXPECT_EQ (versionOf (device), FirmwareVersion ("2.3-alpha").getVersionBlob());
    press ("Downgrade");
    const auto downgraded = waitForDialog (30000);
    ASSERT_TRUE (downgraded.has_value());
    EXPECT_EQ (downgraded->title, "Firmware update successful");
    EXPECT_TRUE (holdsImage (device, "2.0"));
    press ("Close");

    // Cancel asks nothing of the device.
    waitUntilLoaded (*view);
    chooseRowByKeys (*view, 2);
    xdotool ({ "key", "Return" });
    ASSERT_TRUE (waitForDialog().has_value());
    press ("Cancel");
    runMessageLoopUntil ([] { return false; }, 300);
    EXPECT_FALSE (mainComponent().isCheckInProgress());
    EXPECT_TRUE (holdsImage (device, "2.0"));

    // Without the server's list, what is kept here is still offered.
    for (const auto* version : { "2.0", "2.1", "2.2-beta" })
        firmware.withdraw (DeviceID::HWID_ZINDA_II, version);

    view->reload();
    waitUntilLoaded (*view);
    EXPECT_EQ (rowsOf (*view), juce::StringArray ({ "FW 2.3-alpha (alpha): kept on this computer", "FW 2.2-beta (beta): kept on this computer",
                                                    "FW 2.0: kept on this computer, on your device" }));
    EXPECT_TRUE (view->getStatusText().contains ("\nFailed to download firmware list: ")) << view->getStatusText();
    EXPECT_TRUE (view->getStatusText().endsWith ("\nThe images kept on this computer can still be installed.")) << view->getStatusText();

    // Escape closes the view.
    focusWindowOf (*view);
    xdotool ({ "key", "Escape" });
    EXPECT_TRUE (runMessageLoopUntil ([&] { return mainComponent().getViews().getVersionsWindow() == nullptr; }, 3000));
}

// The keyboard reaches the views after the update's own buttons, and opens them.
TEST_F (ViewsTest, TheKeyboardReachesTheViewsAfterTheUpdatesButtons)
{
    auto& main = mainComponent();
    focusWindowOf (main);
    const auto focusedText = []
    {
        auto* button = dynamic_cast<juce::Button*> (juce::Component::getCurrentlyFocusedComponent());
        return button != nullptr ? button->getButtonText() : juce::String();
    };

    for (const auto* expected : { "Check for updates...", "Close", "Versions...", "History..." })
    {
        xdotool ({ "key", "Tab" });
        EXPECT_TRUE (runMessageLoopUntil ([&] { return focusedText() == expected; }, 3000)) << expected << ", not " << focusedText();
    }

    xdotool ({ "key", "Return" });
    EXPECT_TRUE (runMessageLoopUntil ([&] { return main.getViews().getHistoryWindow() != nullptr; }, 3000));
}

// Without a device, or with several and none chosen, the view says so and offers nothing.
TEST_F (ViewsTest, VersionsWithoutAUsableDeviceOffersNothing)
{
    publish (DeviceID::HWID_ZINDA_II, { "2.1" });
    auto& view = openVersions();
    EXPECT_TRUE (view.getRows().empty());
    EXPECT_EQ (view.getStatusText(), "No device connected");

    bus.addDevice (16, 0x0100, Mode::normal, "1-2");
    bus.addDevice (16, 0x0100, Mode::normal, "1-3");
    processPendingMessages();
    view.reload();
    waitUntilLoaded (view);
    EXPECT_TRUE (view.getRows().empty());
    EXPECT_TRUE (view.getStatusText().startsWith ("Multiple devices connected: ")) << view.getStatusText();
    EXPECT_TRUE (view.getStatusText().endsWith ("Choose one in the main window.")) << view.getStatusText();
}

// The changelog opens in the browser; where none can be opened, the view
// says so and shows the address to copy. The desktop's opener is replaced
// by one that records its argument, then by one that finds no browser.
TEST_F (ViewsTest, TheChangelogOpensInTheBrowserOrShowsItsAddress)
{
    ScratchFolder bin;
    const auto opened = bin.getFile ("opened");
    const auto opener = bin.getFile ("xdg-open");
    const auto path = bin.folder.getFullPathName() + ":" + juce::SystemStats::getEnvironmentVariable ("PATH", "/usr/bin:/bin");
    ScopedEnvironmentVariable searchPath ("PATH", path.toRawUTF8());

    publish (DeviceID::HWID_ZINDA_II, { "2.1" });
    auto& device = bus.addDevice (16, 0x0100, Mode::normal, "1-2");
    makeDevicesQuick (device);
    auto& view = openVersions();
    const auto page = CheckSession::getWebPage (CheckSession::changelogPath).toString (true);

    struct Case
    {
        const char* name;
        juce::String script;
        bool browserOpened;
    };

    const Case cases[] {
        { "a browser", "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.getFullPathName() + "'\nexit 0\n", true },
        { "no browser", "#!/bin/sh\nprintf '%s' \"$1\" > '" + opened.getFullPathName() + "'\necho 'xdg-open: no method available' >&2\nexit 3\n", false },
        { "no opener at all", {}, false },
    };

    for (const auto& c : cases)
    {
        opened.deleteFile();
        opener.deleteFile();

        if (c.script.isNotEmpty())
        {
            ASSERT_TRUE (opener.replaceWithText (c.script, false, false, "\n"));
            ASSERT_TRUE (opener.setExecutePermission (true));
        }

        // Without a script: nothing called xdg-open anywhere on the path.
        std::optional<ScopedEnvironmentVariable> bare;

        if (c.script.isEmpty())
            bare.emplace ("PATH", bin.folder.getFullPathName().toRawUTF8());

        auto* button = buttonIn (view, "See Changelog");
        ASSERT_NE (button, nullptr);
        button->triggerClick();
        ASSERT_TRUE (runMessageLoopUntil ([&] { return c.browserOpened ? opened.existsAsFile() : view.getAddressShown().isNotEmpty(); }, 10000)) << c.name;
        runMessageLoopUntil ([] { return false; }, 200);

        if (c.script.isNotEmpty())
        {
            EXPECT_EQ (opened.loadFileAsString(), page) << c.name << ": the address, as one argument";
        }

        EXPECT_EQ (view.getAddressShown(), c.browserOpened ? juce::String() : page) << c.name;
        EXPECT_EQ (view.getStatusText().contains (VersionsView::noBrowserText), ! c.browserOpened) << c.name;

        if (! c.browserOpened && c.script.isNotEmpty())
            saveScreenshot (view, "window-versions-no-browser");
    }
}

// What this computer put on each device, newest first; the way back only
// where it leads (a version kept here or published), and through it.
TEST_F (ViewsTest, HistoryNewestFirstWithTheWayBackWhereItLeads)
{
    publish (DeviceID::HWID_ZINDA_II, { "2.0", "2.1" });
    auto& device = bus.addDevice (16, 0x0100, Mode::normal, "1-2");
    makeDevicesQuick (device);

    auto* history = &openHistory();
    EXPECT_TRUE (history->getEntriesText().startsWith ("No run is recorded on this computer.")) << history->getEntriesText();
    EXPECT_EQ (history->getGoBackButtonText(), "");
    EXPECT_EQ (history->getWayBackText(), Halvorin::RecordMessages::noEarlierVersion ("Zinda II", FirmwareVersion ("2.0")).text);

    ASSERT_TRUE (check().has_value());
    press ("Upgrade");
    ASSERT_TRUE (waitForDialog (30000).has_value());
    press ("Close");

    // FW 2.0 was never downloaded here; withdrawn, there is no way back to it.
    firmware.withdraw (DeviceID::HWID_ZINDA_II, "2.0");
    history->reload();
    waitUntilLoaded (*history);
    auto lines = juce::StringArray::fromLines (history->getEntriesText());
    EXPECT_TRUE (lines[0].contains ("Zinda II at 1-2: upgrade FW 2.0 -> FW 2.1")) << lines[0];
    EXPECT_TRUE (lines[0].endsWith (": updated")) << lines[0];
    EXPECT_EQ (history->getWayBackText(), "Your Zinda II had FW 2.0 before FW 2.1. That version is neither kept on this computer nor published any more: "
                                          "there is no way back to it.");
    EXPECT_EQ (history->getGoBackButtonText(), "");

    // Published again: the way back, and through it.
    publish (DeviceID::HWID_ZINDA_II, { "2.0" });
    history->reload();
    waitUntilLoaded (*history);
    EXPECT_EQ (history->getWayBackText(), "Your Zinda II had FW 2.0 before FW 2.1.");
    EXPECT_EQ (history->getGoBackButtonText(), "Go back to FW 2.0");
    saveScreenshot (*history, "window-history");

    auto* goBack = buttonIn (*history, "Go back to FW 2.0");
    ASSERT_NE (goBack, nullptr);
    keyInto (*goBack, "Return");
    const auto wentBack = waitForDialog (30000);
    ASSERT_TRUE (wentBack.has_value());
    EXPECT_EQ (wentBack->title, "Firmware update successful");
    EXPECT_TRUE (holdsImage (device, "2.0"));
    press ("Close");

    // The run's entry on top; both images are kept now, so the way back leads again.
    waitUntilLoaded (*history);
    lines = juce::StringArray::fromLines (history->getEntriesText());
    EXPECT_TRUE (lines[0].contains ("downgrade FW 2.1 -> FW 2.0")) << lines[0];
    EXPECT_TRUE (lines[1].contains ("upgrade FW 2.0 -> FW 2.1")) << lines[1];
    EXPECT_EQ (history->getGoBackButtonText(), "Go back to FW 2.1");

    // "Close" closes it.
    auto* close = buttonIn (*history, "Close");
    ASSERT_NE (close, nullptr);
    close->triggerClick();
    EXPECT_TRUE (runMessageLoopUntil ([&] { return mainComponent().getViews().getHistoryWindow() == nullptr; }, 3000));
}

// A full record: the newest entries, and how many older ones the tool lists.
TEST_F (ViewsTest, HistoryShowsTheNewestEntriesOfAFullRecord)
{
    Halvorin::RecordEntry entry;
    entry.run = "upgrade";
    entry.model = DeviceID::HWID_ZINDA_II;
    entry.socket = Halvorin::UsbPortPath::fromText ("1-2");
    entry.result = "updated";
    juce::MemoryOutputStream record;
    const int count = HistoryView::maxEntriesShown + 50;

    for (int i = 0; i < count; ++i)
    {
        // Oldest first, as the record keeps them; each names its place.
        entry.time = juce::Time (2026, 0, 1, 12, 0) + juce::RelativeTime::minutes (i);
        entry.before = FirmwareVersion ((juce::uint16) (0x0100 + i % 100));
        entry.after = FirmwareVersion ((juce::uint16) (0x0100 + (i + 1) % 100));
        record << entry.toLine();
    }

    const auto file = Halvorin::RunRecord::getDefaultFile();
    ASSERT_TRUE (file.getParentDirectory().createDirectory());
    ASSERT_TRUE (file.replaceWithData (record.getData(), record.getDataSize()));

    auto& history = openHistory();
    const auto lines = juce::StringArray::fromLines (history.getEntriesText());
    ASSERT_GT (lines.size(), HistoryView::maxEntriesShown);
    EXPECT_TRUE (lines[0].startsWith (entry.time.toString (true, true, false, true))) << lines[0];
    EXPECT_EQ (lines[HistoryView::maxEntriesShown], "... and 50 older entries: 'halvorin-update history' lists them all.");
}

// Several devices: each listed in the device line; with none chosen the
// check gives the box of several devices; one chosen by keys is checked
// and updated alone.
TEST_F (ViewsTest, OneOfTwoDevicesChosenIsCheckedAndUpdatedAlone)
{
    followsDevices = true;
    publish (DeviceID::HWID_ZINDA_II, { "2.0", "2.1" });
    auto& first = bus.addDevice (16, 0x0100, Mode::normal, "1-2");
    auto& second = bus.addDevice (16, 0x0100, Mode::normal, "1-3");
    makeDevicesQuick (first);
    makeDevicesQuick (second);
    auto& main = mainComponent();
    auto& chooser = main.getDeviceChooser();

    ASSERT_TRUE (runMessageLoopUntil ([&] { return chooser.isShowing() && chooser.getNumItems() == 3; }, 10000));
    EXPECT_EQ (chooser.getItemText (0), DeviceChooser::noneChosen);
    EXPECT_EQ (chooser.getItemText (1), "Zinda II at USB port 1-2");
    EXPECT_EQ (chooser.getItemText (2), "Zinda II at USB port 1-3");
    ASSERT_TRUE (runMessageLoopUntil ([&] { return main.getDeviceLineText().startsWith ("Multiple devices connected"); }, 10000));

    // None chosen: the box of several devices.
    const auto several = check();
    ASSERT_TRUE (several.has_value());
    EXPECT_EQ (several->title, "Multiple devices connected");
    press ("Close");

    // The second, chosen with the keyboard.
    keyInto (chooser, "Down");
    xdotool ({ "key", "Down" });
    xdotool ({ "key", "Down" });
    ASSERT_TRUE (runMessageLoopUntil ([&] { return chooser.getChosen() == Halvorin::UsbPortPath::fromText ("1-3"); }, 3000))
        << chooser.getText();
    ASSERT_TRUE (runMessageLoopUntil ([&] { return main.getDeviceLineText().startsWith ("Zinda II, FW 2.0, USB port 1-3"); }, 10000))
        << main.getDeviceLineText();
    saveScreenshot (main, "window-device-chosen");

    const auto offer = check();
    ASSERT_TRUE (offer.has_value());
    EXPECT_EQ (offer->title, "New firmware available");
    press ("Upgrade");
    const auto done = waitForDialog (30000);
    ASSERT_TRUE (done.has_value());
    EXPECT_EQ (done->title, "Firmware update successful");
    press ("Close");
    EXPECT_TRUE (holdsImage (second, "2.1"));
    EXPECT_EQ (versionOf (first), 0x0100) << "the device not chosen was written";

    // Still the one chosen after its run; pulled out, none is.
    EXPECT_EQ (chooser.getChosen(), Halvorin::UsbPortPath::fromText ("1-3"));
    bus.unplug (second);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return ! chooser.isVisible(); }, 10000));
    EXPECT_FALSE (chooser.getChosen().isValid());
    ASSERT_TRUE (runMessageLoopUntil ([&] { return main.getDeviceLineText().startsWith ("Zinda II, FW 2.0, USB port 1-2"); }, 10000))
        << main.getDeviceLineText();
}
