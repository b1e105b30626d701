// The update check's dialogs in the program's real window (under Xvfb), on
// the simulated devices and a firmware server on loopback.

#include "DialogTest.h"

using namespace HalvorinTest;

namespace
{
    /** A stub browser first on PATH that notes the address it is asked to open. */
    class BrowserStub
    {
    public:
        BrowserStub()
        {
            const auto stub = folder.getFile ("xdg-open");
            stub.replaceWithText ("#!/bin/sh\necho \"$1\" >> \"" + opened.getFullPathName() + "\"\n", false, false, "\n");
            stub.setExecutePermission (true);
        }

        /** What was opened, once `count` pages were (or the time is up), in
            alphabetical order: each page opens in a process of its own, and
            a later one can note its page first. */
        juce::StringArray openedPages (int count) const
        {
            juce::StringArray lines;
            runMessageLoopUntil ([&]
            {
                lines.clear();
                lines.addLines (opened.loadFileAsString().trim());
                lines.removeEmptyStrings();
                return lines.size() >= count;
            }, 5000);
            lines.sort (false);
            return lines;
        }

    private:
        ScratchFolder folder;
        juce::File opened = folder.getFile ("opened.txt");
        const ScopedEnvironmentVariable path { "PATH", (folder.folder.getFullPathName() + ":" + juce::String (getenv ("PATH"))).toRawUTF8() };
    };

}

TEST (Dialogs, ButtonPositionsAndPages)
{
   #if JUCE_LINUX
    // Two buttons: first 1, second 0; three: first 1, second 2, third 0.
    EXPECT_EQ (CheckSession::getButtonPosition (1, 2), 0);
    EXPECT_EQ (CheckSession::getButtonPosition (0, 2), 1);
    EXPECT_EQ (CheckSession::getButtonPosition (1, 3), 0);
    EXPECT_EQ (CheckSession::getButtonPosition (2, 3), 1);
    EXPECT_EQ (CheckSession::getButtonPosition (0, 3), 2);
   #else
    // The system's own boxes report each button's position.
    for (int position = 0; position < 3; ++position)
        EXPECT_EQ (CheckSession::getButtonPosition (position, 3), position);
   #endif

    EXPECT_EQ (CheckSession::getWebPage (CheckSession::changelogPath).toString (false),
               juce::String (HALVORIN_WEBSITE_URL).trimCharactersAtEnd ("/") + "/pages/zinda-firmware-changelog");
}

TEST_F (DialogTest, ProblemsEndTheCheckWithOneDialog)
{
    struct Row
    {
        const char* name;
        std::function<void (SimulatedBus&)> arrange;
        Dialog expected;
        int catalogueRequests;
    };

    const Row rows[] = {
        { "nothing connected", [] (auto&) {},
          { "No device connected", "No Halvorin device detected over USB. Please make sure your device is connected.\n\n"
                                   "See the Zinda manual for more troubleshooting information.", { "Close" }, Icon::WarningIcon }, 0 },
        { "a device that does not answer", [] (auto& b) { b.addDevice (16, 0x0100, Mode::normal).midiReplyFault = SimulatedDevice::MidiReplyFault::noReply; },
          { "Failed to communicate with device", "A Halvorin device was detected with errors:\nFailed to communicate with the device via USB-MIDI"
                                                 "\n\nPlease try restarting this application.\n\nSee also the Zinda manual for more troubleshooting information.",
            { "Close" }, Icon::WarningIcon }, 0 },
        { "two devices, one an old Cadentor", [] (auto& b) { b.addDevice (16, 0x0100, Mode::normal); b.addDevice (1, 0x0100, Mode::normal).oldFirmwareFormat = true; },
          { "Multiple devices connected", "Multiple Halvorin devices are connected, please connect one device only.", { "Close" }, Icon::WarningIcon }, 0 },
        { "no firmware published for the model", [] (auto& b) { b.addDevice (16, 0x0100, Mode::normal); },
          { "Failed to download firmware list", "The list of available firmwares for your device could not be retrieved:\n\n"
                                                "There seems to be no firmware available for your device Zinda II - please contact support",
            { "Close" }, Icon::WarningIcon }, 1 },
    };

    for (const auto& row : rows)
    {
        bus.reset();
        row.arrange (bus);
        const int requestsBefore = catalogueRequests();
        expectDialog (check(), row.expected, row.name);
        EXPECT_EQ (catalogueRequests() - requestsBefore, row.catalogueRequests) << row.name;

        // Close starts nothing.
        press ("Close");
        runMessageLoopUntil ([] { return false; }, 100);
        EXPECT_EQ (currentDialog(), nullptr) << row.name;
    }
}

TEST_F (DialogTest, OldBootloaderUpToDateAndTheirPages)
{
   #if JUCE_WINDOWS
    GTEST_SKIP() << "Windows opens web pages through the shell, which no stub on PATH stands in for";
   #endif
    BrowserStub browser;
    publish (DeviceID::HWID_ZINDA_II, { "2.1" });

    auto& cadentor = bus.addDevice (1, 0x0100, Mode::normal);
    cadentor.oldFirmwareFormat = true;
    expectDialog (check(), { "Upgrade bootloader first",
                             "Your Cadentor has an old bootloader, please upgrade it first, then go back here to update the firmware.",
                             { "Bootloader Upgrade Instructions", "Close" }, Icon::InfoIcon }, "old bootloader");
    EXPECT_EQ (catalogueRequests(), 0);
    press ("Bootloader Upgrade Instructions");

    bus.reset();
    bus.addDevice (16, 0x0101, Mode::normal);
    expectDialog (check(), { "Up to date", "Your Zinda II already has the latest firmware.\n\nCurrent firmware version: FW 2.1",
                             { "See Changelog", "Close" }, Icon::InfoIcon }, "up to date");
    press ("See Changelog");

    juce::StringArray expected { CheckSession::getWebPage (CheckSession::bootloaderInstructionsPath).toString (false),
                                 CheckSession::getWebPage (CheckSession::changelogPath).toString (false) };
    expected.sort (false);
    EXPECT_EQ (browser.openedPages (2), expected);
}

TEST_F (DialogTest, OffersAndTheirResults)
{
    publish (DeviceID::HWID_ZINDA_II, { "2.1", "2.3-beta" });
    publish (DeviceID::HWID_CADENTOR, { "2.1" });

    // Older: an upgrade, through the progress window to the result box.
    auto& device = bus.addDevice (16, 0x0100, Mode::normal);
    expectDialog (check(), { "New firmware available", "The current firmware of your Zinda II is FW 2.0\n\nNew firmware available: FW 2.1",
                             { "Upgrade", "See Changelog", "Close" }, Icon::InfoIcon }, "older");
    press ("Upgrade");
    expectDialog (waitForDialog (30000), { "Firmware update successful", "Your Zinda II has been successfully updated to FW 2.1.\n\nYour Zinda II had FW 2.0 before this update.",
                                           { "Close" }, Icon::InfoIcon }, "upgraded (2.0 is neither kept nor published: no way back)");
    EXPECT_TRUE (holdsImage (device, "2.1"));
    press ("Close");

    // A beta of the newest release's number counts as older.
    bus.reset();
    bus.addDevice (16, FirmwareVersion (juce::String ("2.1-beta")).getVersionBlob(), Mode::normal);
    const auto beta = check();
    ASSERT_TRUE (beta.has_value());
    EXPECT_EQ (beta->title, "New firmware available");
    press ("Close");

    // Newer than the newest release: a downgrade offer; then a failed run.
    bus.reset();
    auto& newer = bus.addDevice (1, 0x0102, Mode::normal);
    expectDialog (check(), { "Different firmware available",
                             "The current firmware of your Cadentor is FW 2.2. The latest public firmware available is version 2.1."
                             "\n\nDo you want to DOWNGRADE your device to FW 2.1?",
                             { "Downgrade", "See Changelog", "Close" }, Icon::InfoIcon }, "newer");
    {
        std::lock_guard<std::mutex> guard (bus.getLock());
        newer.failCrcChecksFrom = 1;
        newer.failCrcChecksCount = 1;
    }
    press ("Downgrade");
    expectDialog (waitForDialog (30000), { "Firmware update failed",
                                           "The update of your Cadentor to FW 2.1 failed, please try again or contact support.\n\n"
                                           "Error: The firmware '2.1' seems to be invalid, please try again and contact support",
                                           { "Close" }, Icon::WarningIcon }, "downgrade failed");
    press ("Close");

    // No valid version: upgraded without a question.
    bus.reset();
    auto& blank = bus.addDevice (1, 0xFFFF, Mode::bootloader);
    expectDialog (check(), { "Firmware update successful", "Your Cadentor has been successfully updated to FW 2.1.",
                             { "Close" }, Icon::InfoIcon }, "no version");
    EXPECT_TRUE (holdsImage (blank, "2.1"));
}

// The offer shows; meanwhile the device is unplugged and an identical one
// (same model, same firmware, same mode) is plugged in at another socket, or
// it comes back at its socket in its bootloader. "Upgrade" asks again and
// finds it: not the device the offer was for, so nothing is written to it.
TEST_F (DialogTest, AnIdenticalDeviceAtAnotherSocketIsNotTheOneOffered)
{
    publish (DeviceID::HWID_ZINDA_II, { "2.1" });

    struct Row { const char* name; Mode mode; bool sameSocketOtherMode; };

    for (const auto& row : { Row { "normal mode", Mode::normal, false }, Row { "bootloader", Mode::bootloader, false },
                             Row { "back in its bootloader at its socket", Mode::normal, true } })
    {
        const auto name = row.name;
        const auto mode = row.mode;
        bus.reset();
        auto& device = bus.addDevice (16, FirmwareVersion (juce::String ("2.0")).getVersionBlob(), mode, "1-2");
        makeDevicesQuick (device);
        const auto offer = check();
        ASSERT_TRUE (offer.has_value()) << name;
        ASSERT_EQ (offer->title, "New firmware available") << name;

        if (row.sameSocketOtherMode)
        {
            bus.unplug (device);
            bus.plugIn (device, Mode::bootloader);
        }
        else
        {
            bus.moveToSocket (device, "1-3");
        }

        processPendingMessages();
        std::size_t trafficBefore = 0, sysExBefore = 0;
        {
            std::lock_guard<std::mutex> guard (bus.getLock());
            trafficBefore = device.traffic.size();
            sysExBefore = device.receivedSysEx.size();
        }

        press ("Upgrade");
        const auto changed = waitForDialog (30000);
        ASSERT_TRUE (changed.has_value()) << name;
        EXPECT_EQ (changed->text, "The device has changed - please start over") << name << ": " << changed->title;
        press ("Close");

        // Asked again (its version, over MIDI or USB), and nothing written.
        std::lock_guard<std::mutex> guard (bus.getLock());
        EXPECT_EQ (device.versionBlob, FirmwareVersion (juce::String ("2.0")).getVersionBlob()) << name;

        for (size_t i = trafficBefore; i < device.traffic.size(); ++i)
            EXPECT_TRUE (device.traffic[i].code == 0x10 || device.traffic[i].code == 0x11) << name << ": command " << device.traffic[i].code;

        for (size_t i = sysExBefore; i < device.receivedSysEx.size(); ++i)
            EXPECT_FALSE (SimulatedDevice::isRestartToBootloaderCommand (static_cast<const juce::uint8*> (device.receivedSysEx[i].getData()),
                                                                         (int) device.receivedSysEx[i].getSize())) << name;
    }
}

// The window starts no click upload, but reports one: both result boxes.
TEST_F (DialogTest, ClickUploadResultBoxes)
{
    publish (DeviceID::HWID_CADENTOR, { "2.1" });
    bus.addDevice (1, 0x0101, Mode::normal);
    ASSERT_TRUE (check().has_value()); // up to date: the device's name is known
    press ("Close");
    auto* component = dynamic_cast<MainComponent*> (window->getContentComponent());
    ASSERT_NE (component, nullptr);

    const LaunchedRun clickOnCadentor { LaunchedRun::Kind::click, "Cadentor", {}, {}, 0, false, {} };
    component->showRunResult (clickOnCadentor, true, {});
    expectDialog (waitForDialog(), { "Custom click upload successful", "The custom click has been successfully uploaded to your Cadentor.",
                                     { "Close" }, Icon::InfoIcon }, "uploaded");
    press ("Close");

    component->showRunResult (clickOnCadentor, false, "The device disconnected during communication, please check your USB connection");
    expectDialog (waitForDialog(), { "Custom click upload failed",
                                     "The upload of the custom click to your Cadentor failed, please try again or contact support.\n\n"
                                     "Error: The device disconnected during communication, please check your USB connection",
                                     { "Close" }, Icon::WarningIcon }, "failed");
    press ("Close");
}

// Quitting the program during an upgrade (the window and its component go)
// ends the run within a second, even in a download that would take minutes.
TEST_F (DialogTest, QuittingDuringARunEndsItPromptly)
{
    const auto image = FirmwareServer::makeImage (DeviceID::HWID_ZINDA_II, "2.1");
    firmware.http.serveTrickle ("/firmware-zinda2-2.1.fw", image.getSize(), 10, 4);
    firmware.publish (DeviceID::HWID_ZINDA_II, "2.1", image);
    auto& device = bus.addDevice (16, 0x0100, Mode::normal);

    const auto offer = check();
    ASSERT_TRUE (offer.has_value());
    ASSERT_EQ (offer->title, "New firmware available");
    press ("Upgrade");

    const auto downloading = [this]
    {
        const auto targets = firmware.http.getRequestTargets();
        return std::find (targets.begin(), targets.end(), "/firmware-zinda2-2.1.fw") != targets.end();
    };
    ASSERT_TRUE (runMessageLoopUntil (downloading, 10000));
    runMessageLoopUntil ([] { return false; }, 300);

    const auto quit = juce::Time::getMillisecondCounter();
    window = nullptr;
    EXPECT_LT (juce::Time::getMillisecondCounter() - quit, 1500u);
    std::lock_guard<std::mutex> guard (bus.getLock());
    EXPECT_EQ (device.versionBlob, 0x0100);
}

// A device in normal mode is sent into its bootloader only where the program
// will be able to open it there. Once the system refused it a device in its
// bootloader, the offer's button says so with the fix and writes nothing.
// (Where it cannot be known, as an ordinary user without the rule, the user
// decides: a question; as root, the access is known.)
TEST_F (DialogTest, AnUpdateStartsOnlyWhereTheBootloaderCanBeOpened)
{
    using Halvorin::Simulation::SimulatedLibusb;
    publish (DeviceID::HWID_ZINDA_II, { "2.1" });
    const auto denied = Halvorin::UserMessages::usbAccessDenied();

    // The system refuses to open a device in its bootloader: said so at the check.
    auto& refused = bus.addDevice (1, 0x0100, Mode::bootloader, "1-5");
    SimulatedLibusb::get().failNext (SimulatedLibusb::Call::open, -3, 1000);
    expectDialog (check(), { denied.title, denied.text, { "Close" }, Icon::WarningIcon }, "refused at the check");
    saveScreenshot (*currentDialog(), "window-usb-access-denied");
    press ("Close");
    bus.unplug (refused);
    SimulatedLibusb::get().failNext (SimulatedLibusb::Call::open, 0, 0);

    auto& device = bus.addDevice (16, 0x0100, Mode::normal);
    makeDevicesQuick (device);
    ASSERT_TRUE (check().has_value());
    press ("Upgrade");
    expectDialog (waitForDialog(), { denied.title, denied.text, { "Close" }, Icon::WarningIcon }, "refused before the restart");
    press ("Close");
    runMessageLoopUntil ([] { return false; }, 300);
    EXPECT_EQ (bus.modeOf (device), Mode::normal);
    {
        std::lock_guard<std::mutex> guard (bus.getLock());
        EXPECT_EQ (device.versionBlob, 0x0100);
    }
}

#if ! JUCE_WINDOWS
TEST_F (DialogTest, WhereTheBootloaderAccessCannotBeKnownTheUserDecides)
{
    using Halvorin::UsbAccess;

    if (UsbAccess::isRoot() || UsbAccess::findUdevRule (UsbAccess::getSystemUdevRuleFolders()).existsAsFile())
        GTEST_SKIP() << "as root, or with the udev rule installed, the access is known here (the tool's test of this runs as an ordinary user)";

    UsbAccess::getOpenedMarker().deleteFile();
    publish (DeviceID::HWID_ZINDA_II, { "2.1" });
    auto& device = bus.addDevice (16, 0x0100, Mode::normal);
    makeDevicesQuick (device);
    const auto question = Halvorin::UserMessages::usbAccessUnknown ("Zinda II");

    ASSERT_TRUE (check().has_value());
    press ("Upgrade");
    expectDialog (waitForDialog(), { question.title, question.text, { "Continue", "Cancel" }, Icon::WarningIcon }, "asked");
    press ("Continue");
    expectDialog (waitForDialog (30000), { "Firmware update successful", "Your Zinda II has been successfully updated to FW 2.1.\n\nYour Zinda II had FW 2.0 before this update.",
                                           { "Close" }, Icon::InfoIcon }, "updated");
    press ("Close");
    EXPECT_TRUE (UsbAccess::wasOpenedBefore());
}
#endif

// Without the server's list: its failure as before, then the image kept
// from an earlier update, said to be a kept one. After an update the result
// box says what the device had, and its button puts that version back.
TEST_F (DialogTest, TheKeptImageWithoutTheServerAndTheWayBack)
{
    publish (DeviceID::HWID_ZINDA_II, { "2.0", "2.1" });
    auto& device = bus.addDevice (16, 0x0100, Mode::normal);
    makeDevicesQuick (device);

    ASSERT_TRUE (check().has_value());
    press ("Upgrade");
    expectDialog (waitForDialog (30000), { "Firmware update successful", "Your Zinda II has been successfully updated to FW 2.1."
                                           "\n\nYour Zinda II had FW 2.0 before this update.",
                                           { "Close", "Go back to FW 2.0" }, Icon::InfoIcon }, "upgraded");
    press ("Go back to FW 2.0");
    expectDialog (waitForDialog (30000), { "Firmware update successful", "Your Zinda II has been successfully updated to FW 2.0."
                                           "\n\nYour Zinda II had FW 2.1 before this update.",
                                           { "Close", "Go back to FW 2.1" }, Icon::InfoIcon }, "went back");
    EXPECT_TRUE (holdsImage (device, "2.0"));
    press ("Close");
    // Close beside the way back starts nothing.
    runMessageLoopUntil ([] { return false; }, 500);
    EXPECT_FALSE (mainComponent().isCheckInProgress());
    EXPECT_EQ (currentDialog(), nullptr);

    // The server lists nothing any more: both images were kept.
    firmware.withdraw (DeviceID::HWID_ZINDA_II, "2.0");
    firmware.withdraw (DeviceID::HWID_ZINDA_II, "2.1");
    const auto failure = check();
    ASSERT_TRUE (failure.has_value());
    EXPECT_EQ (failure->title, "Failed to download firmware list");
    press ("Close");
    const auto keptLine = Halvorin::RecordMessages::keptImageLine();
    expectDialog (waitForDialog(), { "Firmware kept on this computer",
                                     "The list of firmware could not be read from the server, but this computer keeps firmware for your Zinda II."
                                     "\n\nInstall FW 2.1 on your Zinda II (it has FW 2.0)?\n\n" + keptLine,
                                     { "Install", "Cancel" }, Icon::QuestionIcon }, "kept offered");
    press ("Install");
    expectDialog (waitForDialog (30000), { "Firmware update successful", "Your Zinda II has been successfully updated to FW 2.1."
                                           "\n\nYour Zinda II had FW 2.0 before this update.",
                                           { "Close", "Go back to FW 2.0" }, Icon::InfoIcon }, "kept installed");
    EXPECT_TRUE (holdsImage (device, "2.1"));

    // Back, from the kept image: no server needed.
    press ("Go back to FW 2.0");
    expectDialog (waitForDialog (30000), { "Firmware update successful", "Your Zinda II has been successfully updated to FW 2.0."
                                           "\n\nYour Zinda II had FW 2.1 before this update.",
                                           { "Close", "Go back to FW 2.1" }, Icon::InfoIcon }, "back from the kept image");
    EXPECT_TRUE (holdsImage (device, "2.0"));
    press ("Close");

    // A device left in its bootloader without firmware gets what it had before.
    {
        const std::lock_guard<std::mutex> guard (bus.getLock());
        device.versionBlob = 0xFFFF;
    }
    bus.reset();
    auto& blank = bus.addDevice (16, 0xFFFF, Mode::bootloader);
    makeDevicesQuick (blank);
    ASSERT_TRUE (check().has_value());
    press ("Close");
    expectDialog (waitForDialog(), { "Firmware kept on this computer",
                                     "The list of firmware could not be read from the server, but this computer keeps firmware for your Zinda II."
                                     "\n\nYour Zinda II holds no valid firmware. Install FW 2.0 now?\n\n" + keptLine,
                                     { "Install", "Cancel" }, Icon::QuestionIcon }, "recovery offered");
    press ("Install");
    expectDialog (waitForDialog (30000), { "Firmware update successful", "Your Zinda II has been successfully updated to FW 2.0.",
                                           { "Close" }, Icon::InfoIcon }, "recovered");
    EXPECT_TRUE (holdsImage (blank, "2.0"));
}

// Every box that ends a run, laid out by the window's look as it shows them:
// its text wraps within the box, long error texts included.
TEST_F (DialogTest, EveryResultBoxsTextLiesWithinTheBox)
{
    using Halvorin::RunOutcome;
    using Halvorin::UserMessages;
    const FirmwareVersion target (juce::String ("2.1"));
    const juce::String reconnect ("Update was successful, but failed to reconnect to the device after restarting");
    const juce::String writeError ("Failed to program page 37 of the firmware: the device did not answer in time "
                                   "(support info: bootloader 1.2, command 0x05, result RESULT_TIMEOUT)");
    // As long as a failure's text gets with a deep log path and the support
    // info of several retries: there the framework's wrap width meets its
    // bound of the screen's width.
    juce::String longError (writeError);
    for (int retry = 1; retry <= 6; ++retry)
        longError << "; retry " << retry << ": the device did not answer in time, see "
                  << "/home/a-musician-with-a-long-name/.local/state/halvorin/halvorin_modules.log";

    // A word longer than a line can be: a kept image's path, deep down.
    const juce::String deepPath ("/home/a-musician/" + juce::String::repeatedString ("a-folder-with-a-long-name/", 4) + "zinda-ii-2.1.fw");
    const juce::String unreadable ("The firmware file '" + deepPath + "' could not be read");

    RunOutcome notBack;
    notBack.code = RunOutcome::Code::notBackAfterRestart;
    notBack.written = RunOutcome::Written::all;

    const struct { const char* name; UserMessages::Message message; Icon icon; } boxes[] = {
        { "written, not seen again", UserMessages::upgradeEnded (notBack, "Zinda II", target, reconnect, {}), Icon::WarningIcon },
        { "written, not seen again, way back lost",
          UserMessages::upgradeEnded (notBack, "Zinda II", target, reconnect, "the disk is full"), Icon::WarningIcon },
        { "updated", UserMessages::upgradeFinished (true, "Zinda II", target, {}, {}), Icon::InfoIcon },
        { "written, not seen again, long details", UserMessages::upgradeEnded (notBack, "Zinda II", target, longError, {}),
          Icon::WarningIcon },
        { "update failed", UserMessages::upgradeFinished (false, "Cadentor", target, writeError, {}), Icon::WarningIcon },
        { "update failed, long details", UserMessages::upgradeFinished (false, "Cadentor", target, longError, {}), Icon::WarningIcon },
        { "update failed, a path longer than a line", UserMessages::upgradeFinished (false, "Cadentor", target, unreadable, {}),
          Icon::WarningIcon },
        { "click uploaded", UserMessages::clickUploadFinished (true, "Cadentor", {}), Icon::InfoIcon },
        { "click failed", UserMessages::clickUploadFinished (false, "Cadentor", writeError), Icon::WarningIcon },
    };

    auto& main = mainComponent();

    for (const auto& box : boxes)
    {
        std::unique_ptr<juce::AlertWindow> shown (main.getLookAndFeel().createAlertWindow (box.message.title, box.message.text, "Close", {}, {},
                                                                                          box.icon, 1, &main));
        ASSERT_NE (shown, nullptr) << box.name;
        expectTextWithinBox (*shown, box.name);
    }
}
