// `install FILE` and `click SOUND` given several --device: the image or the
// sound on each device named, through the machinery of `upgrade --all`.

#include "../support/TestSupport.h"
#include "../support/ToolFixtures.h"
#include "../support/ToolProcess.h"

#include <UpdateCommandLine.h>

using namespace HalvorinTest;
using Halvorin::UpdateCommandLine;

namespace
{
    // Each call is a process of its own that has ended when this returns. The simulated devices
    // outlast it in the folder's devices.json, which is how one call sees what an earlier one did.
    ToolRun runTool (const ScratchFolder& folder, const juce::StringArray& arguments)
    {
        return ToolProcess (folder, arguments).finish();
    }

    /** The flash of the simulated device at this place in the state file. */
    juce::MemoryBlock storedFlash (const ScratchFolder& folder, int device)
    {
        // Places count from 0 in the order given to --sim: 0 is the device at 1-1, 1 the one at
        // 1-2.
        const auto state = juce::JSON::parse (folder.getFile ("devices.json").loadFileAsString());
        juce::MemoryBlock flash;
        // This is JUCE's own text form, with the size in front, and not standard Base64.
        flash.fromBase64Encoding (state["devices"][device]["flash"].toString());
        return flash;
    }

    /** Each device's code in the document's "results", by socket. */
    juce::String resultCodes (const juce::var& document)
    {
        juce::StringArray codes;

        // Entries keep the document's order, so a comparison also pins the order of the results. A
        // document without results gives an empty string.
        for (int i = 0; i < document["results"].size(); ++i)
            codes.add (document["results"][i]["portPath"].toString() + " " + document["results"][i]["code"].toString());

        return codes.joinIntoString (", ");
    }

    /** The sockets and results of the record's entries (the test run's
        record is shared by its tests): those after the first `skipped`, sorted. */
    juce::String recorded (const ScratchFolder& folder, int skipped)
    {
        // The record is read through the program itself, so the tests do not depend on where or
        // how it is stored.
        const auto history = juce::JSON::parse (runTool (folder, { "history", "--json" }).out);
        juce::StringArray entries;

        // With 3 entries before a run, reading starts at index 3, the first new one. This relies
        // on new entries being added at the end.
        for (int i = skipped; i < history["entries"].size(); ++i)
            entries.add (history["entries"][i]["socket"].toString() + " " + history["entries"][i]["result"].toString());

        // Runs that go on at the same time may end in either order; sorting makes the text the
        // same each time.
        entries.sort (false);
        return entries.joinIntoString (", ");
    }

    // Call it before a run and pass the result to recorded() as `skipped`; a count taken
    // afterwards would hide the run's own entries.
    int recordSize (const ScratchFolder& folder)
    {
        return juce::JSON::parse (runTool (folder, { "history", "--json" }).out)["entries"].size();
    }
}

TEST (UpdateCommandLine, SeveralDevicesOnlyWhereTheyMeanSomething)
{
    struct Row { juce::StringArray arguments; juce::String error; };

    // An empty error means that the line is accepted, as in the first two rows. The others pair a
    // refused line with its message.
    const Row rows[] = {
        { { "install", "a.fw", "--device", "1-1", "--device", "1-2.3", "--jobs", "2" }, {} },
        { { "click", "--slot", "1", "a.wav", "--device", "1-1", "--device=1-2" }, {} },
        { { "install", "a.fw", "--device", "1-1", "--device", "1-1" }, "the USB port 1-1 is named more than once" },
        { { "click", "--slot", "1", "a.wav", "--device", "1-2", "--device", "1-1", "--device", "1-2" }, "the USB port 1-2 is named more than once" },
        { { "upgrade", "--device", "1-1", "--device", "1-2" }, "the option --device is given more than once" },
        { { "rollback", "--device", "1-1", "--device", "1-2" }, "the option --device is given more than once" },
        { { "install", "--from-cache", "2.1", "--device", "1-1", "--device", "1-2" }, "the option --device is given more than once" },
        { { "click", "--restore", "2", "--device", "1-1", "--device", "1-2" }, "the option --device is given more than once" },
        { { "install", "-", "--device", "1-1", "--device", "1-2" },
          "an image from standard input ('-') can be read once, for one device: name its file to install it on several" },
        { { "install", "a.fw", "--device", "1-1", "--jobs", "2" }, "--jobs goes with several --device: one device is updated at a time" },
        { { "upgrade", "--jobs", "2" }, "--jobs goes with --all: one device is updated at a time" },
        { { "check", "--device", "1-1", "--device", "1-2", "--jobs", "2" }, "unknown option '--jobs' for the command check" },
    };

    // The whole message is compared, so new wording in the parser has to be followed here.
    for (const auto& row : rows)
        EXPECT_EQ (UpdateCommandLine::parse (row.arguments).error, row.error) << row.arguments.joinIntoString (" ");

    const auto line = UpdateCommandLine::parse ({ "install", "a.fw", "--device", "1-2", "--device", "1-1" });
    // An assertion and not an expectation, because the next lines index the list.
    ASSERT_EQ (line.devices.size(), 2u);
    // Devices stay in the order they were named, not sorted: 1-2 came first.
    EXPECT_EQ (line.devices[0].toString(), "1-2");
    EXPECT_EQ (line.devices[1].toString(), "1-1");
}

// Two devices, one image, both at once: each written by its own run, each
// with its own record entry.
TEST (SeveralNamedDevices, InstallOneImageOnTwoAtOnce)
{
    ScratchFolder folder;
    // The first simulated device sits at 1-1, the second at 1-2; the later calls find both without
    // repeating --sim.
    ASSERT_EQ (runTool (folder, { "devices", "--sim", "zinda2:normal:2.0,zinda2:normal:2.0" }).exitStatus, 0);
    // 16 is the Zinda II's device ID, printed elsewhere as 0x10. An image for another model would
    // be refused by both devices.
    const auto image = ToolFixtures::writeImage (folder, "good.fw", 16, "2.3");
    const auto recordBefore = recordSize (folder);

    // --jobs 2 lets both runs go on at once and --yes answers the question beforehand. The
    // progress events go to standard error, one JSON object a line, apart from the result document
    // on standard output.
    const auto run = runTool (folder, { "install", image.getFullPathName(), "--device", "1-1", "--device", "1-2", "--jobs", "2",
                                        "--yes", "--json", "--json-progress" });
    EXPECT_EQ (run.exitStatus, 0) << run.err;
    const auto document = juce::JSON::parse (run.out);
    EXPECT_EQ (document["code"].toString(), "updated") << run.out;
    EXPECT_EQ (resultCodes (document), "1-1 updated, 1-2 updated") << run.out;
    EXPECT_EQ (document["results"][1]["firmwareAfter"].toString(), "2.3");
    // A new process lists the devices, so these versions are the stored ones and not just what the
    // run reported.
    EXPECT_EQ (runTool (folder, { "devices" }).out, "1-1: Zinda II, normal mode, firmware 2.3\n1-2: Zinda II, normal mode, firmware 2.3\n");
    EXPECT_EQ (recorded (folder, recordBefore), "1-1 updated, 1-2 updated");

    // At once: the second run started before the first ended.
    int firstEnded = -1, secondStarted = -1;
    // Both runs write to one stream, so a line's place in this list can serve as its time.
    const auto events = juce::StringArray::fromLines (run.err);

    for (int i = 0; i < events.size(); ++i)
    {
        const auto event = juce::JSON::parse (events[i]);

        // The tests for `< 0` keep the first match of each kind. A line with another event matches
        // neither branch.
        if (event["event"].toString() == "run-end" && event["device"].toString() == "1-1" && firstEnded < 0)
            firstEnded = i;
        else if (event["event"].toString() == "run-start" && event["device"].toString() == "1-2" && secondStarted < 0)
            secondStarted = i;
    }

    // Needed besides the comparison below: a start that was never seen stays at -1 and would count
    // as earlier than the end.
    EXPECT_GE (secondStarted, 0) << run.err;
    EXPECT_LT (secondStarted, firstEnded) << run.err;

    // A downgrade without its option is each device's refusal: nothing written.
    const auto older = ToolFixtures::writeImage (folder, "older.fw", 16, "2.2");
    const auto held = runTool (folder, { "install", older.getFullPathName(), "--device", "1-1", "--device", "1-2", "-y", "--json" });
    // 5 is the status for missing consent: -y answers the question, but does not allow going from
    // 2.3 down to 2.2.
    EXPECT_EQ (held.exitStatus, 5) << held.err;
    const auto heldBack = juce::JSON::parse (held.out);
    EXPECT_EQ (heldBack["code"].toString(), "downgrade-not-allowed") << held.out;
    EXPECT_EQ (resultCodes (heldBack), "1-1 downgrade-not-allowed, 1-2 downgrade-not-allowed");
    EXPECT_EQ (heldBack["message"]["text"].toString(), "Nothing was written to 2 of the 2 devices without its consent: see each device's entry in \"results\".");
    EXPECT_EQ (runTool (folder, { "devices" }).out, "1-1: Zinda II, normal mode, firmware 2.3\n1-2: Zinda II, normal mode, firmware 2.3\n");

    // By default one after another.
    const auto oneByOne = runTool (folder, { "install", older.getFullPathName(), "--device", "1-2", "--device", "1-1", "-y", "--allow-downgrade" });
    EXPECT_EQ (oneByOne.exitStatus, 0) << oneByOne.err;
    EXPECT_TRUE (oneByOne.out.contains ("1-2   Zinda II  2.3     2.2    updated\n1-1   Zinda II  2.3     2.2    updated\n")) << oneByOne.out;
    EXPECT_TRUE (oneByOne.out.endsWith ("FW 2.2 was installed on both devices.\n")) << oneByOne.out;
}

// The engine judges the image for each device: one of another model is
// that device's refusal, a socket without a device that socket's outcome,
// and the others are written.
TEST (SeveralNamedDevices, EachDeviceIsJudgedAlone)
{
    ScratchFolder folder;
    // The Cadentor is second in the list and so sits at 1-2; nothing is at 1-7.
    ASSERT_EQ (runTool (folder, { "devices", "--sim", "zinda2:normal:2.0,cadentor:normal:2.0" }).exitStatus, 0);
    // Taken before the run, so that the Cadentor's flash can be compared byte for byte afterwards.
    const auto cadentorFlash = storedFlash (folder, 1);
    const auto image = ToolFixtures::writeImage (folder, "zinda.fw", 16, "2.3");
    const auto recordBefore = recordSize (folder);

    const auto run = runTool (folder, { "install", image.getFullPathName(), "--device", "1-2", "--device", "1-7", "--device", "1-1",
                                        "--jobs", "3", "--yes", "--json" });
    // The failures decide the status, although 1-1 was updated.
    EXPECT_EQ (run.exitStatus, 1) << run.err;
    const auto document = juce::JSON::parse (run.out);
    EXPECT_EQ (document["code"].toString(), "devices-failed") << run.out;
    // Results come in the order of the --device options, even with three jobs at once.
    EXPECT_EQ (resultCodes (document), "1-2 file-invalid, 1-7 no-device, 1-1 updated") << run.out;
    EXPECT_EQ (document["results"][0]["message"]["text"].toString(),
               "The firmware file '" + image.getFullPathName() + "' is for the Zinda II, but the connected device is a Cadentor");
    EXPECT_EQ (document["results"][1]["message"]["text"].toString(), "No device is connected at USB port 1-7");

    EXPECT_EQ (runTool (folder, { "devices" }).out, "1-1: Zinda II, normal mode, firmware 2.3\n1-2: Cadentor, normal mode, firmware 2.0\n");
    EXPECT_EQ (storedFlash (folder, 1), cadentorFlash);
    // The refused device and the empty socket leave no entry in the record.
    EXPECT_EQ (recorded (folder, recordBefore), "1-1 updated");

    // The text: a table, then each refusal on standard error after its socket.
    const auto text = runTool (folder, { "install", image.getFullPathName(), "--device", "1-2", "--device", "1-7", "-y", "--allow-reinstall" });
    EXPECT_EQ (text.exitStatus, 1);
    EXPECT_TRUE (text.out.contains ("1-2   Cadentor  2.0     2.0    file-invalid\n")) << text.out;
    EXPECT_TRUE (text.err.contains ("1-7: No device connected: No device is connected at USB port 1-7\n")) << text.err;
}

// Without --yes and without a terminal to ask on, nothing is written to any
// device; on a terminal one question lists each device and what it gets.
TEST (SeveralNamedDevices, AskedOnceOrNotWrittenAtAll)
{
    ScratchFolder folder;
    ASSERT_EQ (runTool (folder, { "devices", "--sim", "zinda2:normal:2.0,zinda2:normal:2.0" }).exitStatus, 0);
    // Both flashes are kept, since an unchanged version number alone would not show that no page
    // was touched.
    const auto flash = std::make_pair (storedFlash (folder, 0), storedFlash (folder, 1));
    const auto image = ToolFixtures::writeImage (folder, "good.fw", 16, "2.3");
    const auto recordBefore = recordSize (folder);

    const auto refused = runTool (folder, { "install", image.getFullPathName(), "--device", "1-1", "--device", "1-2", "--json" });
    // The same status as for a downgrade held back: no device failed, consent was missing.
    EXPECT_EQ (refused.exitStatus, 5) << refused.err;
    const auto document = juce::JSON::parse (refused.out);
    EXPECT_EQ (document["code"].toString(), "not-confirmed") << refused.out;
    EXPECT_EQ (resultCodes (document), "1-1 not-confirmed, 1-2 not-confirmed");
    EXPECT_EQ (storedFlash (folder, 0), flash.first);
    EXPECT_EQ (storedFlash (folder, 1), flash.second);
    EXPECT_EQ (recorded (folder, recordBefore), "");

   #if ! JUCE_WINDOWS
    // The answer n is typed at the prompt. On Windows this helper returns an empty run, so the
    // block is left out there.
    const auto asked = ToolProcess::runOnTerminal (folder, { "install", image.getFullPathName(), "--device", "1-1", "--device", "1-2" },
                                                   "[y/N] ", "n\n", true);
    EXPECT_EQ (asked.run.exitStatus, 5);
    // The lines end in CR LF because a terminal puts a carriage return before each newline the
    // program writes.
    EXPECT_TRUE (asked.screen.contains ("1-1: Zinda II, normal mode, firmware 2.0: install FW 2.3\r\n"
                                        "1-2: Zinda II, normal mode, firmware 2.0: install FW 2.3\r\n")) << asked.screen;
    EXPECT_TRUE (asked.screen.contains ("Install FW 2.3 from '" + image.getFullPathName() + "' on both devices, one after another? [y/N] "))
        << asked.screen;
    // The first and last place of the prompt agree only if it was shown once, not once for each
    // device.
    EXPECT_EQ (asked.screen.indexOf ("[y/N]"), asked.screen.lastIndexOf ("[y/N]")) << asked.screen;
    EXPECT_EQ (storedFlash (folder, 0), flash.first);
   #endif
}

TEST (SeveralNamedDevices, AClickOnTwoDevices)
{
    ScratchFolder folder;
    // One device of each model: unlike a firmware image, one sound serves both.
    ASSERT_EQ (runTool (folder, { "devices", "--sim", "zinda2:normal:2.0,cadentor:normal:2.1" }).exitStatus, 0);
    const auto audio = folder.getFile ("click.wav");
    ASSERT_TRUE (ToolFixtures::writeClickSound (audio));

    const auto run = runTool (folder, { "click", "--slot", "2", audio.getFullPathName(), "--device", "1-1", "--device", "1-2",
                                        "--jobs", "2", "-y", "--json" });
    EXPECT_EQ (run.exitStatus, 0) << run.err;
    const auto document = juce::JSON::parse (run.out);
    EXPECT_EQ (document["code"].toString(), "click-uploaded") << run.out;
    EXPECT_EQ (resultCodes (document), "1-1 click-uploaded, 1-2 click-uploaded") << run.out;
    // The whole name is kept, extension included, between the prefix and a new .wav: click.wav
    // becomes processed_click.wav.wav.
    EXPECT_EQ (document["processedFile"].toString(), folder.getFile ("processed_click.wav.wav").getFullPathName());

    // Slot 2's pages hold the click on each device; its firmware stays.
    const auto slotPage = (int) Halvorin::CustomAudioClick (Halvorin::CustomAudioClick::CLICK_2).getFirstFirmwarePageNumber();

    for (int device = 0; device < 2; ++device)
    {
        const auto flash = storedFlash (folder, device);
        // The flash is one run of 1024-byte pages, so a slot at page 40, say, would start at byte
        // 40960.
        const auto* bytes = static_cast<const juce::uint8*> (flash.getData()) + slotPage * 1024;
        // Erased flash reads as 0xFF throughout, so a single other byte shows that the page was
        // written. Only the slot's first page is looked at.
        EXPECT_FALSE (std::all_of (bytes, bytes + 1024, [] (juce::uint8 b) { return b == 0xFF; })) << device;
    }

    // The two devices began on different versions, and each must still show its own after the
    // upload.
    EXPECT_EQ (runTool (folder, { "devices" }).out, "1-1: Zinda II, normal mode, firmware 2.0\n1-2: Cadentor, normal mode, firmware 2.1\n");
}
