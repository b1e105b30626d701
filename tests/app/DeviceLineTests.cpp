// The window while it waits and between checks: what it says it waits for
// and its Cancel, the line that follows the devices, and the keys its boxes
// take. In the program's window content under Xvfb, on the simulated
// devices and a firmware server on loopback.

#include "DialogTest.h"
#include "../support/SilentServer.h"

using namespace HalvorinTest;

namespace
{
    /** The line's text once it is `expected`, or what it was after the time. */
    juce::String lineWithin (MainComponent& main, const juce::String& expected, int timeoutMs)
    {
        runMessageLoopUntil ([&] { return main.getDeviceLineText() == expected; }, timeoutMs);
        return main.getDeviceLineText();
    }

    class DeviceLineTest : public DialogTest
    {
    protected:
        void SetUp() override
        {
            DialogTest::SetUp();
            followsDevices = true;
        }

        /** The plug's change, noticed in a second. */
        static constexpr int followMs = 1000;
    };
}

TEST_F (DeviceLineTest, FollowsADevicePluggedInRestartedAndPulledOut)
{
    publish (DeviceID::HWID_ZINDA_II, { "2.0" });
    auto& main = mainComponent();
    EXPECT_EQ (lineWithin (main, "No device connected", 3000), "No device connected");
    saveScreenshot (main, "window-no-device");

    auto& device = bus.addDevice (16, 0x0100, Mode::normal, "1-2");
    makeDevicesQuick (device);
    EXPECT_EQ (lineWithin (main, "Zinda II, FW 2.0, USB port 1-2", followMs), "Zinda II, FW 2.0, USB port 1-2");
    EXPECT_EQ (main.getDeviceButtonText(), "");
    saveScreenshot (main, "window-device");

    bus.restartIntoBootloader (device);
    EXPECT_EQ (lineWithin (main, "Zinda II, FW 2.0, USB port 1-2, in update mode", followMs + device.bootloaderEntryDelayMs),
               "Zinda II, FW 2.0, USB port 1-2, in update mode");

    bus.unplug (device);
    EXPECT_EQ (lineWithin (main, "No device connected", followMs), "No device connected");

    // Back in its bootloader without valid firmware: named so, with the
    // button that recovers it; nothing starts before it is pressed.
    auto& blank = bus.addDevice (16, 0xFFFF, Mode::bootloader, "1-3");
    makeDevicesQuick (blank);
    EXPECT_EQ (lineWithin (main, "Zinda II in update mode without valid firmware, USB port 1-3", followMs),
               "Zinda II in update mode without valid firmware, USB port 1-3");
    EXPECT_EQ (main.getDeviceButtonText(), "Recover...");
    saveScreenshot (main, "window-recover");
    runMessageLoopUntil ([] { return false; }, 1000);
    EXPECT_EQ (currentDialog(), nullptr);
    EXPECT_FALSE (blank.versionBlob != 0xFFFF);

    ASSERT_TRUE (pressWindowButton (main, "Recover..."));
    expectDialog (waitForDialog (30000), { "Firmware update successful", "Your Zinda II has been successfully updated to FW 2.0.",
                                           { "Close" }, Icon::InfoIcon }, "recovered");
    EXPECT_TRUE (holdsImage (blank, "2.0"));
    press ("Close");
    EXPECT_EQ (lineWithin (main, "Zinda II, FW 2.0, USB port 1-3", 5000), "Zinda II, FW 2.0, USB port 1-3");
}

// Where the system tells USB arrivals and departures (Linux), the devices
// are listed only after such news or a change of the MIDI ports; where it
// does not (Windows), at every tick. The line follows either way.
TEST_F (DeviceLineTest, ListsTheDevicesAfterNewsWhereTheSystemTellsIt)
{
    publish (DeviceID::HWID_ZINDA_II, { "2.0" });

    for (const bool hotplugNews : { true, false })
    {
        SCOPED_TRACE (hotplugNews ? "with hotplug news" : "without hotplug news");
        window = nullptr;
        bus.reset();
        simulatedLibusb().setHotplugSupported (hotplugNews);
        auto& main = mainComponent();

        auto& device = bus.addDevice (16, 0x0100, Mode::normal, "1-2");
        makeDevicesQuick (device);
        ASSERT_EQ (lineWithin (main, "Zinda II, FW 2.0, USB port 1-2", followMs), "Zinda II, FW 2.0, USB port 1-2");

        const auto listingsBefore = simulatedLibusb().getCounters().deviceListCalls;
        runMessageLoopUntil ([] { return false; }, 1500);
        const auto listingsWhileNothingChanged = simulatedLibusb().getCounters().deviceListCalls - listingsBefore;

        if (hotplugNews)
            EXPECT_EQ (listingsWhileNothingChanged, 0);
        else
            EXPECT_GE (listingsWhileNothingChanged, 3);

        bus.restartIntoBootloader (device);
        EXPECT_EQ (lineWithin (main, "Zinda II, FW 2.0, USB port 1-2, in update mode", followMs + device.bootloaderEntryDelayMs),
                   "Zinda II, FW 2.0, USB port 1-2, in update mode");
        bus.unplug (device);
        EXPECT_EQ (lineWithin (main, "No device connected", followMs), "No device connected");
    }
}

// A USB list that cannot be read says nothing of the devices: the line
// keeps what it knew, and the device is not asked, until a list can be read
// again.
TEST_F (DeviceLineTest, AListThatCannotBeReadChangesNothing)
{
    publish (DeviceID::HWID_ZINDA_II, { "2.0" });
    auto& main = mainComponent();
    auto& zinda = bus.addDevice (16, 0x0100, Mode::normal, "1-2");
    makeDevicesQuick (zinda);
    const juce::String line ("Zinda II, FW 2.0, USB port 1-2");
    ASSERT_EQ (lineWithin (main, line, followMs), line);
    const auto asked = [&] { std::lock_guard<std::mutex> guard (bus.getLock()); return zinda.receivedSysEx.size(); };
    const auto askedBefore = asked();

    simulatedLibusb().failNext (SimulatedLibusb::Call::getDeviceList, -11, 3);   // LIBUSB_ERROR_NO_MEM
    bus.addOtherMidiPort ("Another synth");   // news of a change
    bool changed = false;
    runMessageLoopUntil ([&] { changed = changed || main.getDeviceLineText() != line; return false; }, 1500);
    EXPECT_FALSE (changed);
    EXPECT_EQ (main.getDeviceLineText(), line);
    // News is followed by one question to the device (a re-plug between two
    // looks lists the same), once the list can be read; not one a failure.
    EXPECT_LE (asked(), askedBefore + 1) << "the device was asked again for each failed list";
}

TEST_F (DeviceLineTest, ANewerVersionShowsTheButtonAndNothingElseOpens)
{
    publish (DeviceID::HWID_ZINDA_II, { "2.1" });
    auto& main = mainComponent();
    bus.addDevice (16, 0x0100, Mode::normal, "1-2");

    const juce::String expected ("Zinda II, FW 2.0, USB port 1-2: FW 2.1 available");
    EXPECT_EQ (lineWithin (main, expected, followMs + 2000), expected);
    EXPECT_EQ (main.getDeviceButtonText(), "Update...");
    saveScreenshot (main, "window-update-available");

    runMessageLoopUntil ([] { return false; }, 1500);
    EXPECT_EQ (currentDialog(), nullptr);
    EXPECT_FALSE (main.isCheckInProgress());

    // The button leads to the offer the check makes.
    ASSERT_TRUE (pressWindowButton (main, "Update..."));
    expectDialog (waitForDialog(), { "New firmware available", "The current firmware of your Zinda II is FW 2.0\n\nNew firmware available: FW 2.1",
                                     { "Upgrade", "See Changelog", "Close" }, Icon::InfoIcon }, "offer");
    // Its icon whole beside the text, not cut off at the corner.
    auto* box = currentDialog();
    const auto look = box->createComponentSnapshot (box->getLocalBounds(), true, 1.0f);
    const auto background = box->findColour (juce::AlertWindow::backgroundColourId);
    EXPECT_EQ (look.getPixelAt (6, 6), background);
    EXPECT_EQ (look.getPixelAt (12, 48), background) << "the icon reaches the box's edge";
    EXPECT_NE (look.getPixelAt (24, 48), background) << "no icon";
    press ("Close");
}

// A device is asked once when it arrives and not while it stays; the
// catalogue at most once per arrival and once an hour for each model.
TEST_F (DeviceLineTest, TheBackgroundLooksKeepTheirLimits)
{
    publish (DeviceID::HWID_ZINDA_II, { "2.1" });
    publish (DeviceID::HWID_CADENTOR, { "2.1" });
    auto& main = mainComponent();
    const juce::String zindaLine ("Zinda II, FW 2.0, USB port 1-2: FW 2.1 available");

    auto& zinda = bus.addDevice (16, 0x0100, Mode::normal, "1-2");
    ASSERT_EQ (lineWithin (main, zindaLine, followMs + 2000), zindaLine);
    EXPECT_EQ (catalogueRequests(), 1);

    const auto sysExAfterArrival = [&] { std::lock_guard<std::mutex> guard (bus.getLock()); return zinda.receivedSysEx.size(); }();
    EXPECT_GE (sysExAfterArrival, 1u);
    runMessageLoopUntil ([] { return false; }, 2000);
    EXPECT_EQ ([&] { std::lock_guard<std::mutex> guard (bus.getLock()); return zinda.receivedSysEx.size(); }(), sysExAfterArrival)
        << "a device that stays is not asked again";

    // Pulled out and plugged in again twice: the catalogue is not asked again.
    for (int i = 0; i < 2; ++i)
    {
        bus.unplug (zinda);
        ASSERT_EQ (lineWithin (main, "No device connected", followMs), "No device connected");
        bus.plugIn (zinda, Mode::normal);
        ASSERT_EQ (lineWithin (main, zindaLine, followMs + 2000), zindaLine);
    }

    EXPECT_EQ (catalogueRequests(), 1);

    // Another model has a catalogue of its own.
    bus.unplug (zinda);
    auto& cadentor = bus.addDevice (1, 0x0100, Mode::normal, "1-4");
    const juce::String cadentorLine ("Cadentor, FW 2.0, USB port 1-4: FW 2.1 available");
    ASSERT_EQ (lineWithin (main, cadentorLine, followMs + 2000), cadentorLine);
    EXPECT_EQ (catalogueRequests(), 2);

    // A press of the check asks the server every time.
    ASSERT_TRUE (check().has_value());
    press ("Close");
    EXPECT_EQ (catalogueRequests(), 3);

    // Once its time is up, the next arrival asks again; a device that stays
    // does not.
    main.setBackgroundCatalogueLifetime (1000);
    runMessageLoopUntil ([] { return false; }, 1200);
    EXPECT_EQ (catalogueRequests(), 3);
    bus.unplug (cadentor);
    ASSERT_EQ (lineWithin (main, "No device connected", followMs), "No device connected");
    bus.plugIn (cadentor, Mode::normal);
    ASSERT_EQ (lineWithin (main, cadentorLine, followMs + 2000), cadentorLine);
    EXPECT_EQ (catalogueRequests(), 4);
}

TEST_F (DeviceLineTest, ProblemsAndSeveralDevices)
{
    struct Row
    {
        const char* name;
        std::function<void (SimulatedBus&)> arrange;
        const char* expected;
    };

    const Row rows[] = {
        { "two devices, each with its port",
          [] (auto& b) { b.addDevice (16, 0x0100, Mode::normal, "1-2"); b.addDevice (1, 0x0100, Mode::normal, "1-3"); },
          "Multiple devices connected: Zinda II at USB port 1-2; Cadentor at USB port 1-3" },
        { "one in its bootloader beside one on its firmware",
          [] (auto& b) { b.addDevice (16, 0x0100, Mode::normal, "1-2"); b.addDevice (1, 0x0100, Mode::bootloader, "1-4.1"); },
          "Multiple devices connected: Zinda II at USB port 1-2; Cadentor in update mode at USB port 1-4.1" },
        { "a device that does not answer",
          [] (auto& b) { b.addDevice (16, 0x0100, Mode::normal, "1-2").midiReplyFault = SimulatedDevice::MidiReplyFault::noReply; },
          "Failed to communicate with device" },
        { "an old Cadentor",
          [] (auto& b) { b.addDevice (1, 0x0100, Mode::normal, "1-5").oldFirmwareFormat = true; },
          "Cadentor with an old bootloader, USB port 1-5: upgrade bootloader first" },
    };

    auto& main = mainComponent();

    for (const auto& row : rows)
    {
        bus.reset();
        ASSERT_EQ (lineWithin (main, "No device connected", 3000), "No device connected") << row.name;
        row.arrange (bus);
        EXPECT_EQ (lineWithin (main, row.expected, 6000), row.expected) << row.name;
        EXPECT_EQ (main.getDeviceButtonText(), "") << row.name;

        if (juce::String (row.name).startsWith ("two devices"))
            saveScreenshot (main, "window-several-devices");
    }
}

TEST_F (DeviceLineTest, AfterAFailedRunTheLineSaysHowToFinish)
{
    // A home deep enough that the log's path is longer than the line at the
    // window's default width: it breaks after a separator, never inside a name.
    const auto deepConfig = juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                                .getChildFile ("a-musician-with-a-rather-long-name/settings-of-this-computer/.config");
    const HalvorinTest::ScopedEnvironmentVariable config ("XDG_CONFIG_HOME", deepConfig.getFullPathName().toRawUTF8());
    publish (DeviceID::HWID_ZINDA_II, { "2.1" });
    auto& main = mainComponent();
    auto& device = bus.addDevice (16, 0x0100, Mode::normal, "1-2");
    makeDevicesQuick (device);
    {
        // Its pages' programming fails: the run leaves it in its bootloader, its version erased.
        const std::lock_guard<std::mutex> guard (bus.getLock());
        device.failCrcChecksFrom = 3;
        device.failCrcChecksCount = 2;
    }
    ASSERT_TRUE (check().has_value());
    press ("Upgrade");
    const auto failed = waitForDialog (30000);
    ASSERT_TRUE (failed.has_value());
    EXPECT_EQ (failed->title, "Firmware update failed");
    press ("Close");

    const auto log = "\nLog: " + Halvorin::HvnFileLogger::getLogFileLocation().getFullPathName();
    const auto connected = "Your Zinda II is in update mode and safe: keep it connected and press Update to finish" + log;
    EXPECT_EQ (lineWithin (main, connected, followMs + 1000), connected);
    EXPECT_EQ (main.getDeviceButtonText(), "Update...");
    saveScreenshot (main, "window-after-failed-run");
    {
        // Put together again, the lines give the whole text: each break is a
        // line feed or a space of the text, or follows a path's separator.
        const auto lines = main.getDeviceLineDrawnLines();
        ASSERT_GT (lines.size(), 3) << lines.joinIntoString ("|");
        juce::String rebuilt (lines[0]);

        for (int i = 1; i < lines.size(); ++i)
        {
            if (rebuilt.endsWithChar ('/') && connected.startsWith (rebuilt + lines[i]))
                rebuilt << lines[i];
            else if (connected.startsWith (rebuilt + " " + lines[i]))
                rebuilt << " " << lines[i];
            else if (connected.startsWith (rebuilt + "\n" + lines[i]))
                rebuilt << "\n" << lines[i];
            else
                ADD_FAILURE() << "cut inside a word: \"" << lines[i - 1] << "\" | \"" << lines[i] << "\"";
        }

        EXPECT_EQ (rebuilt, connected);
    }

    bus.unplug (device);
    const auto gone = "Your Zinda II is in update mode and safe: plug it in again and press Update to finish" + log;
    EXPECT_EQ (lineWithin (main, gone, followMs), gone);
    EXPECT_EQ (main.getDeviceButtonText(), "");

    // Finished: the line names the device again.
    bus.plugIn (device, Mode::bootloader);
    {
        const std::lock_guard<std::mutex> guard (bus.getLock());
        device.failCrcChecksCount = 0;
    }
    ASSERT_EQ (lineWithin (main, connected, followMs), connected);
    ASSERT_TRUE (pressWindowButton (main, "Update..."));
    expectDialog (waitForDialog (30000), { "Firmware update successful", "Your Zinda II has been successfully updated to FW 2.1.",
                                           { "Close" }, Icon::InfoIcon }, "finished");
    press ("Close");
    EXPECT_EQ (lineWithin (main, "Zinda II, FW 2.1, USB port 1-2", 5000), "Zinda II, FW 2.1, USB port 1-2");
}

// The check and its run ask the device twice before the first write: the
// check, and the run's own check that it is still the device offered; and
// the catalogue once for the check and once more for the run.
TEST_F (DeviceLineTest, TheCheckAndItsRunAskTheDeviceLittle)
{
    publish (DeviceID::HWID_ZINDA_II, { "2.1" });
    auto& main = mainComponent();
    auto& device = bus.addDevice (16, 0x0100, Mode::normal, "1-2");
    makeDevicesQuick (device);
    const juce::String line ("Zinda II, FW 2.0, USB port 1-2: FW 2.1 available");
    ASSERT_EQ (lineWithin (main, line, followMs + 2000), line);

    const auto asked = [&] { std::lock_guard<std::mutex> guard (bus.getLock()); return (int) device.receivedSysEx.size(); };
    const auto askedOnArrival = asked();
    const auto cataloguesOnArrival = catalogueRequests();

    ASSERT_TRUE (check().has_value());
    press ("Upgrade");
    expectDialog (waitForDialog (30000), { "Firmware update successful", "Your Zinda II has been successfully updated to FW 2.1.\n\n"
                                           "Your Zinda II had FW 2.0 before this update.", { "Close" }, Icon::InfoIcon }, "updated");
    press ("Close");

    int beforeTheWrite = 0;
    {
        std::lock_guard<std::mutex> guard (bus.getLock());

        for (size_t i = (size_t) askedOnArrival; i < device.receivedSysEx.size(); ++i, ++beforeTheWrite)
            if (SimulatedDevice::isRestartToBootloaderCommand (static_cast<const juce::uint8*> (device.receivedSysEx[i].getData()),
                                                               (int) device.receivedSysEx[i].getSize()))
                break;
    }

    EXPECT_EQ (beforeTheWrite, 2);
    EXPECT_EQ (catalogueRequests() - cataloguesOnArrival, 2);
}

// A run that wrote everything but did not see the device come back leaves
// nothing to finish: the line follows the device as it reappears, on the
// firmware it was given, never guessing it is in update mode.
TEST_F (DeviceLineTest, AfterADeviceThatCameBackLateTheLineFollowsIt)
{
    publish (DeviceID::HWID_ZINDA_II, { "2.1" });
    auto& main = mainComponent();
    auto& device = bus.addDevice (16, 0x0100, Mode::normal, "1-2");
    makeDevicesQuick (device);
    {
        const std::lock_guard<std::mutex> guard (bus.getLock());
        device.neverComesBackAfterRestart = true;
    }
    ASSERT_TRUE (check().has_value());
    press ("Upgrade");
    // Written and checked: no failure to try again, and no way back offered.
    expectDialog (waitForDialog (60000),
                  { "Firmware written, restart not confirmed",
                    "FW 2.1 was written to your Zinda II and checked, but the device was not seen on its firmware after its restart.\n\n"
                    "Plug it in again to confirm: the line at the foot of the window then shows the version it runs.\n\n"
                    "Details: Update was successful, but failed to reconnect to the device after restarting",
                    { "Close" }, Icon::WarningIcon }, "not seen again");
    saveScreenshot (*juce::Component::getCurrentlyModalComponent(), "window-written-not-confirmed");
    expectTextWithinBox (*currentDialog(), "not seen again");
    press ("Close");
    EXPECT_EQ (lineWithin (main, "No device connected", followMs + 1000), "No device connected");

    // It comes back, late, on its new firmware.
    bus.waitUntilIdle();
    {
        const std::lock_guard<std::mutex> guard (bus.getLock());
        device.neverComesBackAfterRestart = false;
    }
    bus.plugIn (device, Mode::normal);
    EXPECT_EQ (lineWithin (main, "Zinda II, FW 2.1, USB port 1-2", followMs + 3000), "Zinda II, FW 2.1, USB port 1-2");
}

// The result box keeps its text; the line says which slot the click went to.
TEST_F (DeviceLineTest, AClickUploadsSlotIsOnTheLine)
{
    ScratchFolder files;
    auto& device = bus.addDevice (1, FirmwareVersion (juce::String ("2.1")).getVersionBlob(), Mode::normal, "1-2");
    makeDevicesQuick (device);
    auto& main = mainComponent();
    ASSERT_EQ (lineWithin (main, "Cadentor, FW 2.1, USB port 1-2", 3000), "Cadentor, FW 2.1, USB port 1-2");

    main.openFile (writeClickSource (files.getFile ("click.wav")));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return main.getCustomClickWindow() != nullptr; }, 5000));
    auto& click = main.getCustomClickWindow()->getClickComponent();

    for (auto* child : click.getChildren())
        if (auto* slots = dynamic_cast<juce::ComboBox*> (child))
            slots->setSelectedId (3);

    ASSERT_TRUE (pressWindowButton (click, "Upload"));
    expectDialog (waitForDialog (30000), { "Custom click upload successful", "The custom click has been successfully uploaded to your Cadentor."
                                           "\n\nThe sound as loaded was saved as '" + files.getFile ("processed_click.wav.wav").getFullPathName() + "'.",
                                           { "Close" }, Icon::InfoIcon }, "uploaded");
    press ("Close");

    const juce::String expected ("Cadentor, FW 2.1, USB port 1-2; custom click uploaded to slot 3");
    EXPECT_EQ (lineWithin (main, expected, 5000), expected);

    // Until the device goes.
    bus.unplug (device);
    ASSERT_EQ (lineWithin (main, "No device connected", followMs), "No device connected");
    bus.plugIn (device, Mode::normal);
    EXPECT_EQ (lineWithin (main, "Cadentor, FW 2.1, USB port 1-2", followMs + 1000), "Cadentor, FW 2.1, USB port 1-2");
}

// Two boxes stacked on one another show one icon, the front one's; the one
// behind shows its own again once it is in front.
TEST_F (DialogTest, StackedBoxesShowOneIcon)
{
    publish (DeviceID::HWID_CADENTOR, { "2.1" });
    bus.addDevice (1, 0x0101, Mode::normal);
    ASSERT_TRUE (check().has_value());
    press ("Close");
    auto& main = mainComponent();

    const auto showsIcon = [] (juce::AlertWindow& box)
    {
        const auto look = box.createComponentSnapshot (box.getLocalBounds(), true, 1.0f);
        return look.getPixelAt (30, 64) != box.findColour (juce::AlertWindow::backgroundColourId);
    };

    const LaunchedRun clickOnCadentor { LaunchedRun::Kind::click, "Cadentor", {}, {}, 0, false, {} };
    main.showRunResult (clickOnCadentor, true, {});
    ASSERT_TRUE (waitForDialog().has_value());
    juce::Component::SafePointer<juce::AlertWindow> behind (currentDialog());
    main.showRunResult (clickOnCadentor, false, "The device disconnected during communication, please check your USB connection");
    ASSERT_TRUE (runMessageLoopUntil ([&] { return juce::ModalComponentManager::getInstance()->getNumModalComponents() == 2; }, 5000));
    processPendingMessages();
    auto* front = dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent());
    ASSERT_NE (front, nullptr);
    ASSERT_NE (front, behind.getComponent());
    EXPECT_TRUE (showsIcon (*front));
    EXPECT_FALSE (showsIcon (*behind));

    front->exitModalState (0);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return juce::Component::getCurrentlyModalComponent() == behind.getComponent(); }, 5000));
    EXPECT_TRUE (showsIcon (*behind));
}

// Cancel during a check: the window is ready again at once, no box follows,
// and the check's thread is free again within a second.
TEST_F (DialogTest, CancelEndsACheckThatWaits)
{
    SilentServer silent;

    struct Row
    {
        const char* name;
        bool silentServer;
        std::function<void (SimulatedBus&)> arrange;
        const char* activity;
    };

    const Row rows[] = {
        { "a Cadentor that does not answer", false,
          [] (auto& b) { b.addDevice (1, 0x0100, Mode::normal).midiReplyFault = SimulatedDevice::MidiReplyFault::noReply; },
          "Looking for your device..." },
        { "a server that does not answer", true, [] (auto& b) { b.addDevice (16, 0x0100, Mode::normal); },
          "Asking the firmware server..." },
    };

    for (const auto& row : rows)
    {
        window = nullptr;
        serverRoot = row.silentServer ? silent.getRootAddress() : juce::String();
        bus.reset();
        row.arrange (bus);
        auto& main = mainComponent();

        ASSERT_TRUE (pressWindowButton (main, "Check for updates...")) << row.name;
        ASSERT_TRUE (runMessageLoopUntil ([&] { return main.getActivityText() == row.activity; }, 5000))
            << row.name << ": " << main.getActivityText();
        runMessageLoopUntil ([] { return false; }, 300); // well into the wait

        if (row.silentServer)
            saveScreenshot (main, "window-asking-server");
        else
            saveScreenshot (main, "window-looking-for-device");

        ASSERT_TRUE (pressWindowButton (main, "Cancel")) << row.name;
        EXPECT_FALSE (main.isCheckInProgress()) << row.name;
        EXPECT_EQ (main.getActivityText(), "") << row.name;
        EXPECT_FALSE (pressWindowButton (main, "Cancel")) << row.name << ": Cancel still shown";
        EXPECT_TRUE (runMessageLoopUntil ([&] { return ! main.isWorkerBusy(); }, 1000)) << row.name;

        // No box comes from it later, and the next check starts at once.
        runMessageLoopUntil ([] { return false; }, 3500);
        EXPECT_EQ (currentDialog(), nullptr) << row.name;
        ASSERT_TRUE (pressWindowButton (main, "Check for updates...")) << row.name;
        EXPECT_TRUE (main.isCheckInProgress()) << row.name;
        pressWindowButton (main, "Cancel");
        runMessageLoopUntil ([&] { return ! main.isWorkerBusy(); }, 3000);
    }

    // Once the device answers, a check after a cancelled one ends in its box.
    window = nullptr;
    serverRoot = {};
    bus.reset();
    publish (DeviceID::HWID_CADENTOR, { "2.1" });
    auto& cadentor = bus.addDevice (1, 0x0100, Mode::normal);
    cadentor.midiReplyFault = SimulatedDevice::MidiReplyFault::noReply;
    auto& main = mainComponent();
    ASSERT_TRUE (pressWindowButton (main, "Check for updates..."));
    runMessageLoopUntil ([] { return false; }, 300);
    ASSERT_TRUE (pressWindowButton (main, "Cancel"));
    {
        std::lock_guard<std::mutex> guard (bus.getLock());
        cadentor.midiReplyFault = SimulatedDevice::MidiReplyFault::none;
    }
    const auto offer = check();
    ASSERT_TRUE (offer.has_value());
    EXPECT_EQ (offer->title, "New firmware available");
    EXPECT_EQ (main.getActivityText(), "");
    EXPECT_FALSE (pressWindowButton (main, "Cancel"));
}

// The window goes (its close button, a quit) while its worker asks a device
// that does not answer: the job is ended and waited for before the window's
// parts go, nothing more is sent to the device, and no box of the check
// comes after. (Under the sanitizers, a job or an answer that outlived the
// window would be reported as a use of freed memory.)
TEST_F (DialogTest, ClosingTheWindowDuringACheckEndsItsJob)
{
    auto& cadentor = bus.addDevice (1, 0x0100, Mode::normal);
    cadentor.midiReplyFault = SimulatedDevice::MidiReplyFault::noReply;
    auto& main = mainComponent();
    const auto requests = [&]
    {
        std::lock_guard<std::mutex> guard (bus.getLock());
        return (int) cadentor.receivedSysEx.size();
    };

    // What a whole check asks of it, until its box.
    ASSERT_TRUE (pressWindowButton (main, "Check for updates..."));
    ASSERT_TRUE (waitForDialog (30000).has_value());
    press ("Close");
    const auto wholeCheck = requests();
    ASSERT_GT (wholeCheck, 1);

    ASSERT_TRUE (pressWindowButton (main, "Check for updates..."));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return main.getActivityText() == "Looking for your device..." && requests() > wholeCheck; }, 5000));
    ASSERT_TRUE (main.isWorkerBusy());

    window = nullptr;
    const auto sentWhenGone = requests();
    EXPECT_LT (sentWhenGone - wholeCheck, wholeCheck) << "the check ran to its end";

    // Longer than the device's whole wait.
    runMessageLoopUntil ([] { return false; }, 4000);
    EXPECT_EQ (requests(), sentWhenGone);
    EXPECT_EQ (currentDialog(), nullptr);
}

// The worker on its own, gone while a job runs: the job is told to end and
// waited for, and its answer never runs; nor does an answer that was posted
// and not yet handled when the worker went.
TEST (DeviceWorker, GoingEndsItsJobAndDropsItsAnswer)
{
    for (const bool jobStillRunning : { true, false })
    {
        auto worker = std::make_unique<DeviceWorker>();
        auto* const running = worker.get();
        std::atomic<bool> started { false }, ended { false }, toldToEnd { false };
        bool answered = false;

        worker->post ([&]
        {
            started = true;

            // As a device's wait: in slices, with a stop check, bounded.
            for (int waited = 0; jobStillRunning && waited < 20000 && ! running->isCurrentJobCancelled(); waited += 10)
                juce::Thread::sleep (10);

            toldToEnd = running->isCurrentJobCancelled();
            ended = true;
        }, [&] { answered = true; });

        // No message is handled meanwhile (this is the message thread), so
        // an answer the worker posts waits.
        for (int waited = 0; waited < 10000 && ! (jobStillRunning ? started : ended); waited += 10)
            juce::Thread::sleep (10);

        ASSERT_TRUE (jobStillRunning ? started : ended) << jobStillRunning;

        if (! jobStillRunning)
            juce::Thread::sleep (200); // the answer is posted meanwhile

        worker = nullptr;
        EXPECT_TRUE (ended) << jobStillRunning;

        if (jobStillRunning)
            EXPECT_TRUE (toldToEnd) << "the job ran to its own end";

        runMessageLoopUntil ([] { return false; }, 300);
        EXPECT_FALSE (answered) << jobStillRunning;
    }
}

// A box that asks whether to write to the device takes only a key pressed
// while it shows: Return held down from before (repeating) waits for a new
// press, and Return never takes a downgrade. XTEST keys through the X server.
TEST_F (DialogTest, ABoxAppearingWhileAKeyIsHeldWaitsForANewPress)
{
    publish (DeviceID::HWID_ZINDA_II, { "2.1" });
    publish (DeviceID::HWID_CADENTOR, { "2.1" });
    auto& device = bus.addDevice (16, 0x0100, Mode::normal);
    makeDevicesQuick (device);
    auto& main = mainComponent();

    // Return goes down (and repeats) in the window; the check it waits
    // through then shows its offer while Return is still held.
    xdotool ({ "windowfocus", "--sync", windowId (*window) });
    xdotool ({ "keydown", "Return" });
    ASSERT_TRUE (runMessageLoopUntil ([] { return juce::KeyPress::isKeyCurrentlyDown (juce::KeyPress::returnKey); }, 3000));
    ASSERT_TRUE (pressWindowButton (main, "Check for updates..."));
    const auto offer = waitForDialog();
    ASSERT_TRUE (offer.has_value());
    EXPECT_EQ (offer->title, "New firmware available");
    xdotool ({ "windowfocus", "--sync", windowId (*currentDialog()) });

    // Held through the key's repeats, then let go: nothing is taken.
    runMessageLoopUntil ([] { return false; }, 1500);
    xdotool ({ "keyup", "Return" });
    runMessageLoopUntil ([] { return false; }, 500);
    ASSERT_NE (currentDialog(), nullptr) << "a held Return answered the box";
    EXPECT_FALSE (main.isCheckInProgress());

    // A new press takes "Upgrade".
    xdotool ({ "key", "Return" });
    expectDialog (waitForDialog (30000), { "Firmware update successful", "Your Zinda II has been successfully updated to FW 2.1.\n\n"
                                           "Your Zinda II had FW 2.0 before this update.", { "Close" }, Icon::InfoIcon },
                  "upgraded");
    press ("Close");

    // A downgrade: Return takes nothing, Escape closes the box.
    bus.reset();
    bus.addDevice (1, 0x0102, Mode::normal);
    ASSERT_TRUE (pressWindowButton (main, "Check for updates..."));
    const auto downgrade = waitForDialog();
    ASSERT_TRUE (downgrade.has_value());
    ASSERT_EQ (downgrade->title, "Different firmware available");
    xdotool ({ "windowfocus", "--sync", windowId (*currentDialog()) });
    xdotool ({ "key", "Return" });
    runMessageLoopUntil ([] { return false; }, 700);
    ASSERT_NE (currentDialog(), nullptr) << "Return took the downgrade";
    EXPECT_FALSE (main.isCheckInProgress());
    xdotool ({ "key", "Escape" });
    EXPECT_TRUE (runMessageLoopUntil ([] { return currentDialog() == nullptr; }, 3000));
    runMessageLoopUntil ([] { return false; }, 500);
    EXPECT_FALSE (main.isCheckInProgress());
    EXPECT_EQ (currentDialog(), nullptr);
}

// A quit asked for while the device is being written: no question, the
// window stays and says it is stopping safely, the run ends at its next safe
// point with its record entry written, and only then does the program quit.
// The next start offers the device's recovery on its line.
TEST_F (DeviceLineTest, AQuitDuringWritingStopsSafelyThenQuits)
{
    publish (DeviceID::HWID_ZINDA_II, { "2.1" });
    auto& device = bus.addDevice (16, 0x0100, Mode::normal, "1-2");
    makeDevicesQuick (device);
    bus.setTransferLatencyMs (20);   // half a minute of writing
    auto& main = mainComponent();
    ASSERT_EQ (lineWithin (main, "Zinda II, FW 2.0, USB port 1-2: FW 2.1 available", 5000), "Zinda II, FW 2.0, USB port 1-2: FW 2.1 available");

    const auto offer = check();
    ASSERT_TRUE (offer.has_value());
    ASSERT_EQ (offer->title, "New firmware available");
    press ("Upgrade");

    const auto& progressWindow = main.getProgressWindow();
    // The quit comes once the device holds no valid firmware any more: the
    // progress line can show the writing a moment before the first command.
    const auto writingHasBegun = [&]
    {
        const std::lock_guard<std::mutex> guard (bus.getLock());
        return device.versionBlob == 0xFFFF;
    };
    ASSERT_TRUE (runMessageLoopUntil ([&] { return progressWindow.getShownLines()[1].contains ("Writing page") && writingHasBegun(); }, 20000))
        << progressWindow.getShownLines().joinIntoString (" | ");

    int quits = 0;
    juce::uint32 quitAtMs = 0;
    const auto askedAtMs = juce::Time::getMillisecondCounter();
    main.quitWhenSafe ([&] { ++quits; quitAtMs = juce::Time::getMillisecondCounter(); });
    EXPECT_EQ (quits, 0);
    processPendingMessages();
    EXPECT_EQ (progressWindow.getShownLines()[0], Halvorin::ProgressWindow::stoppingText);
    saveScreenshot (*juce::Component::getCurrentlyModalComponent(), "progress-stopping");
    main.quitWhenSafe ([&] { ++quits; });   // a second request, as a second Ctrl-C

    ASSERT_TRUE (runMessageLoopUntil ([&] { return quits > 0; }, 15000));
    // A page being written is finished first, and the device sent back
    // where it can be; the rest of the writing (many seconds here) is not.
    EXPECT_LT (quitAtMs - askedAtMs, 5000u);
    runMessageLoopUntil ([] { return false; }, 300);
    EXPECT_EQ (quits, 1);
    EXPECT_EQ (currentDialog(), nullptr) << "a result box before the quit";

    window = nullptr;
    const auto record = makeUpgrader (nullptr)->readRecord();
    ASSERT_FALSE (record.entries.empty());
    EXPECT_EQ (record.entries.back().result, "stopped");
    EXPECT_EQ (record.entries.back().run, "upgrade");
    {
        std::lock_guard<std::mutex> guard (bus.getLock());
        EXPECT_NE (device.versionBlob, 0x0100) << "the stop came before anything was written";
    }

    // The next start.
    auto& next = mainComponent();
    EXPECT_TRUE (runMessageLoopUntil ([&] { return next.getDeviceButtonText() == "Recover..."; }, 10000)) << next.getDeviceLineText();
}

// A re-plug between two looks, with another firmware or another model at the
// same socket: the line follows each, and a check's answer is on the line as
// soon as its box shows.
TEST_F (DeviceLineTest, FollowsAQuickReplugAndTheChecksOwnAnswer)
{
    publish (DeviceID::HWID_ZINDA_II, { "2.1" });
    publish (DeviceID::HWID_CADENTOR, { "2.1" });
    auto& main = mainComponent();
    auto& device = bus.addDevice (16, 0x0101, Mode::normal, "1-2");
    makeDevicesQuick (device);
    ASSERT_EQ (lineWithin (main, "Zinda II, FW 2.1, USB port 1-2", 3000), "Zinda II, FW 2.1, USB port 1-2");

    // Out and in again at once, as the demo's "Apply (re-plug)" does.
    bus.unplug (device);
    {
        const std::lock_guard<std::mutex> guard (bus.getLock());
        device.versionBlob = 0x0100;
    }
    bus.plugIn (device, Mode::normal);
    EXPECT_EQ (lineWithin (main, "Zinda II, FW 2.0, USB port 1-2: FW 2.1 available", followMs + 1000),
               "Zinda II, FW 2.0, USB port 1-2: FW 2.1 available");

    bus.unplug (device);
    auto& cadentor = bus.addDevice (1, 0x0101, Mode::normal, "1-2");
    makeDevicesQuick (cadentor);
    EXPECT_EQ (lineWithin (main, "Cadentor, FW 2.1, USB port 1-2", followMs + 1000), "Cadentor, FW 2.1, USB port 1-2");

    // Swapped again, and checked before the line could look: the box and
    // the line say the same.
    bus.unplug (cadentor);
    bus.plugIn (device, Mode::normal);
    pressWindowButton (main, "Check for updates...");
    const auto box = waitForDialog();
    ASSERT_TRUE (box.has_value());
    EXPECT_EQ (box->title, "New firmware available");
    EXPECT_EQ (main.getDeviceLineText(), "Zinda II, FW 2.0, USB port 1-2: FW 2.1 available");
    press ("Close");
}

namespace
{
    juce::String focusedButtonText()
    {
        auto* button = dynamic_cast<juce::Button*> (juce::Component::getCurrentlyFocusedComponent());
        return button != nullptr ? button->getButtonText() : juce::String();
    }
}

// The keyboard alone: Tab walks the controls in reading order with a ring
// drawn, Space and Return press the focused button, Escape cancels a check;
// in a box Tab moves the focus too, and Return still never downgrades; the
// click window closes on Escape.
TEST_F (DeviceLineTest, TheKeyboardReachesEveryControl)
{
    publish (DeviceID::HWID_ZINDA_II, { "2.1" });
    auto& silentDevice = bus.addDevice (1, 0x0100, Mode::normal, "1-2");
    silentDevice.midiReplyFault = SimulatedDevice::MidiReplyFault::noReply;
    auto& main = mainComponent();
    xdotool ({ "windowfocus", "--sync", windowId (main) });

    xdotool ({ "key", "Tab" });
    EXPECT_EQ (focusedButtonText(), "Check for updates...");
    // The ring: the button's edge in the focus colour.
    const auto look = main.createComponentSnapshot (main.getLocalBounds(), true, 1.0f);
    EXPECT_EQ (look.getPixelAt (77, 55).getRed(), juce::Colours::lightskyblue.getRed());
    saveScreenshot (main, "window-keyboard-focus");
    xdotool ({ "key", "Tab" });
    EXPECT_EQ (focusedButtonText(), "Close");
    xdotool ({ "key", "shift+Tab" });
    EXPECT_EQ (focusedButtonText(), "Check for updates...");

    // Space starts the check, Escape cancels it.
    xdotool ({ "key", "space" });
    ASSERT_TRUE (runMessageLoopUntil ([&] { return main.getActivityText() == "Looking for your device..."; }, 5000));
    xdotool ({ "key", "Escape" });
    EXPECT_TRUE (runMessageLoopUntil ([&] { return ! main.isCheckInProgress(); }, 2000));
    runMessageLoopUntil ([] { return false; }, 500);
    EXPECT_EQ (currentDialog(), nullptr);

    // Return presses the focused button; in the box Tab walks its buttons.
    bus.unplug (silentDevice);
    auto& device = bus.addDevice (16, 0x0100, Mode::normal, "1-3");
    makeDevicesQuick (device);
    runMessageLoopUntil ([&] { return ! main.isWorkerBusy(); }, 5000);
    xdotool ({ "windowfocus", "--sync", windowId (main) });
    ASSERT_TRUE (runMessageLoopUntil ([&] { return main.getDeviceLineText().startsWith ("Zinda II, FW 2.0"); }, 5000));

    while (focusedButtonText() != "Check for updates...")
        xdotool ({ "key", "Tab" });

    xdotool ({ "key", "Return" });
    auto offer = waitForDialog();
    ASSERT_TRUE (offer.has_value());
    ASSERT_EQ (offer->title, "New firmware available");
    xdotool ({ "windowfocus", "--sync", windowId (*currentDialog()) });
    EXPECT_EQ (focusedButtonText(), "Upgrade");   // the one Return takes
    xdotool ({ "key", "Tab" });
    EXPECT_EQ (focusedButtonText(), "See Changelog");
    xdotool ({ "key", "Tab" });
    EXPECT_EQ (focusedButtonText(), "Close");
    saveScreenshot (*currentDialog(), "box-keyboard-focus");
    xdotool ({ "key", "space" });
    EXPECT_TRUE (runMessageLoopUntil ([] { return currentDialog() == nullptr; }, 3000));
    runMessageLoopUntil ([] { return false; }, 500);
    EXPECT_EQ (currentDialog(), nullptr) << "Close started something";
    EXPECT_EQ (bus.modeOf (device), Mode::normal);

    // A downgrade: Return on its focused button takes nothing.
    {
        const std::lock_guard<std::mutex> guard (bus.getLock());
        device.versionBlob = 0x0103;
    }
    bus.unplug (device);
    bus.plugIn (device, Mode::normal);
    ASSERT_TRUE (runMessageLoopUntil ([&] { return main.getDeviceLineText().startsWith ("Zinda II, FW 2.3"); }, 5000));
    pressWindowButton (main, "Check for updates...");
    offer = waitForDialog();
    ASSERT_TRUE (offer.has_value());
    ASSERT_EQ (offer->title, "Different firmware available");
    xdotool ({ "windowfocus", "--sync", windowId (*currentDialog()) });
    runMessageLoopUntil ([] { return focusedButtonText().isEmpty(); }, 2000);
    EXPECT_EQ (focusedButtonText(), "");   // not the downgrade
    xdotool ({ "key", "Tab" });
    EXPECT_EQ (focusedButtonText(), "Downgrade");
    xdotool ({ "key", "Return" });
    runMessageLoopUntil ([] { return false; }, 500);
    EXPECT_NE (currentDialog(), nullptr) << "Return took the downgrade";
    xdotool ({ "key", "Escape" });
    EXPECT_TRUE (runMessageLoopUntil ([] { return currentDialog() == nullptr; }, 3000));
    EXPECT_EQ (bus.modeOf (device), Mode::normal);

    // The click window: Escape closes it.
    ScratchFolder files;
    main.openFile (writeClickSource (files.getFile ("click.wav")));
    ASSERT_TRUE (runMessageLoopUntil ([&] { return main.getCustomClickWindow() != nullptr; }, 5000));
    runMessageLoopUntil ([] { return false; }, 300);
    xdotool ({ "windowfocus", "--sync", windowId (*main.getCustomClickWindow()) });
    xdotool ({ "key", "Escape" });
    EXPECT_TRUE (runMessageLoopUntil ([&] { return main.getCustomClickWindow() == nullptr; }, 3000));
}

// At any size the window can be given (maximised, middling, tiny), the
// controls keep a usable size and none covers another.
TEST_F (DeviceLineTest, AnySizeKeepsTheControlsApartAndUsable)
{
    auto& main = mainComponent();
    ASSERT_EQ (lineWithin (main, "No device connected", 3000), "No device connected");

    struct Size
    {
        const char* name;
        juce::StringArray size;
    };

    for (const auto& row : { Size { "maximised", { "100%", "100%" } }, Size { "700 x 400", { "700", "400" } },
                             Size { "150 x 103", { "150", "103" } }, Size { "330 x 170", { "330", "170" } } })
    {
        // The test's window has a title bar of its own: the content gets the size.
        const auto withFrame = [] (const juce::String& value, int add) { return value.endsWithChar ('%') ? value : juce::String (value.getIntValue() + add); };
        xdotool ({ "windowsize", "--sync", windowId (main), withFrame (row.size[0], window->getWidth() - main.getWidth()),
                   withFrame (row.size[1], window->getHeight() - main.getHeight()) });
        runMessageLoopUntil ([] { return false; }, 300);

        juce::Array<juce::Component*> controls;
        juce::Component* line = nullptr;

        for (auto* child : main.getChildren())
            if (auto* button = dynamic_cast<juce::TextButton*> (child); button != nullptr && button->isVisible())
                controls.add (button);
            else if (dynamic_cast<juce::Label*> (child) == nullptr && child->isVisible())
                line = child;

        ASSERT_EQ (controls.size(), 2) << row.name;
        ASSERT_NE (line, nullptr);
        const auto usableWidth = juce::jmin (100, main.getWidth() - 16);

        for (auto* control : controls)
        {
            EXPECT_TRUE (main.getLocalBounds().contains (control->getBounds())) << row.name << ": " << control->getBounds().toString();
            EXPECT_GE (control->getHeight(), 22) << row.name;
            EXPECT_LE (control->getHeight(), 40) << row.name;
            EXPECT_GE (control->getWidth(), usableWidth) << row.name;
            EXPECT_LE (control->getWidth(), 360) << row.name;
            EXPECT_FALSE (control->getBounds().intersects (line->getBounds())) << row.name << ": the device line is covered";
            // The strip where a check says what it waits for.
            EXPECT_GE (control->getY(), 24) << row.name;
        }

        EXPECT_FALSE (controls[0]->getBounds().intersects (controls[1]->getBounds())) << row.name;
        saveScreenshot (main, juce::String ("window-size-") + juce::String (row.name).replace (" x ", "x").replace (" ", "-"));
    }

    // Back at the first size: the first layout, with the line's text drawn.
    EXPECT_EQ (main.getLocalBounds(), juce::Rectangle<int> (0, 0, 330, 170));
    const auto look = main.createComponentSnapshot (main.getLocalBounds(), true, 1.0f);
    int textPixels = 0;

    for (int y = 140; y < 170; ++y)
        for (int x = 8; x < 200; ++x)
            textPixels += look.getPixelAt (x, y) != juce::Colours::darkgrey ? 1 : 0;

    EXPECT_GT (textPixels, 50) << "the device line is not drawn";
}

// Without the system's MIDI service no device in normal mode can be found:
// the line and the check say so, the check with the fix, never "No device
// connected".
TEST_F (DeviceLineTest, AMissingMidiServiceIsSaidWithItsFix)
{
    midiServiceProblem = "The ALSA sequencer cannot be opened (No such file or directory): load its kernel module with 'sudo modprobe snd-seq'";
    auto& main = mainComponent();
    EXPECT_EQ (lineWithin (main, "MIDI service not available", 3000), "MIDI service not available");

    const auto box = check();
    ASSERT_TRUE (box.has_value());
    EXPECT_EQ (box->title, "MIDI service not available");
    EXPECT_TRUE (box->text.contains (midiServiceProblem)) << box->text;
    saveScreenshot (*currentDialog(), "window-midi-service-missing");
    press ("Close");
    EXPECT_EQ (main.getDeviceLineText(), "MIDI service not available");
}
