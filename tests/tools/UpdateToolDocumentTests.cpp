// What halvorin-update tells programs: the JSON document's fields as the
// manual page and the guide promise them, the devices it lists, and the
// progress events.

#include "../support/TestSupport.h"
#include "../support/ToolFixtures.h"
#include "../support/ToolProcess.h"

#include <ToolReport.h>

#include <set>

using namespace HalvorinTest;
using Halvorin::ToolReport;

namespace
{
    ToolRun runDemo (const ScratchFolder& folder, const juce::StringArray& arguments)
    {
        return ToolProcess (folder, arguments).finish();
    }

    const ToolReport::Field* findField (const juce::String& name)
    {
        for (const auto& field : ToolReport::getFieldTable())
            if (name == field.name)
                return &field;

        return nullptr;
    }

    /** Each field of the document that the table does not have, as
        "field" or "field.part" (a part of its object, or of each object of its list). */
    juce::StringArray fieldsNotInTheTable (const juce::var& document)
    {
        juce::StringArray missing;

        for (const auto& property : document.getDynamicObject()->getProperties())
        {
            const auto name = property.name.toString();
            const auto* field = findField (name);

            if (field == nullptr)
            {
                missing.add (name);
                continue;
            }

            if (field->parts.empty())
                continue;

            juce::Array<juce::var> objects;

            if (auto* list = property.value.getArray())
                objects = *list;
            else
                objects.add (property.value);

            for (const auto& object : objects)
                if (auto* parts = object.getDynamicObject())
                    for (const auto& part : parts->getProperties())
                        if (std::none_of (field->parts.begin(), field->parts.end(), [&part] (const char* each) { return part.name.toString() == each; }))
                            missing.addIfNotAlreadyThere (name + "." + part.name.toString());
        }

        return missing;
    }

    /** The words of a stretch of a manual page: its requests and the font
        marks gone, each name whole. */
    std::set<juce::String> wordsOf (const juce::String& troff)
    {
        std::set<juce::String> words;

        for (const auto& token : juce::StringArray::fromTokens (troff.replace ("\\-", "-"), " \n,;:()\"", ""))
            if (token.isNotEmpty() && ! token.startsWithChar ('.'))
                words.insert (token.trimCharactersAtEnd ("."));

        return words;
    }
}

// The manual page names every field of the tool's table, each object's
// parts under the field that holds them, and no field the tool does not have.
TEST (UpdateToolDocument, TheManualPageNamesEveryFieldOfTheTable)
{
    const auto page = juce::File (HALVORIN_SOURCE_DIR).getChildFile ("packaging/man/halvorin-update.1").loadFileAsString();
    const auto section = page.fromFirstOccurrenceOf ("\n.SH JSON OUTPUT\n", false, false).upToFirstOccurrenceOf ("\n.PP\n", false, false);
    ASSERT_TRUE (section.contains ("\n.TP\n"));

    std::map<juce::String, std::set<juce::String>> described;   // field -> the words that describe it
    std::vector<std::pair<juce::String, juce::String>> items;

    for (const auto& entry : juce::StringArray::fromTokens (section.fromFirstOccurrenceOf (".TP\n", false, false).replace ("\n.TP\n", "\x01"), "\x01", ""))
        items.push_back ({ entry.upToFirstOccurrenceOf ("\n", false, false), entry.fromFirstOccurrenceOf ("\n", false, false) });

    for (const auto& [names, text] : items)
        for (const auto& name : wordsOf (names))
            described[name] = wordsOf (text);

    // "with the fields of devices": those parts are named there.
    for (auto& [name, words] : described)
        if (words.count ("fields") > 0 && words.count ("devices") > 0 && name != "devices")
            words.insert (described["devices"].begin(), described["devices"].end());

    for (const auto& field : ToolReport::getFieldTable())
    {
        ASSERT_EQ (described.count (field.name), 1u) << field.name << " is not in the manual page";

        for (const auto* part : field.parts)
            EXPECT_EQ (described[field.name].count (part), 1u) << field.name << "." << part << " is not in the manual page";

        described.erase (field.name);
    }

    for (const auto& [name, words] : described)
        ADD_FAILURE() << "The manual page describes the field " << name << ", which the tool does not have";
}

// The command-line guide's table of fields is the tool's, both ways.
TEST (UpdateToolDocument, TheGuideNamesEveryFieldOfTheTable)
{
    const auto guide = juce::File (HALVORIN_SOURCE_DIR).getChildFile ("docs/COMMAND-LINE.md").loadFileAsString();
    const auto table = guide.fromFirstOccurrenceOf ("| Field | When | Value |", false, false).upToFirstOccurrenceOf ("\n\n", false, false);
    std::set<juce::String> promised;

    for (const auto& row : juce::StringArray::fromLines (table))
        if (const auto cells = juce::StringArray::fromTokens (row, "|", ""); cells.size() >= 3 && cells[1].trim().startsWithChar ('`'))
            for (const auto& name : juce::StringArray::fromTokens (cells[1], ",", ""))
                promised.insert (name.trim().removeCharacters ("`"));

    ASSERT_GT (promised.size(), 20u);

    for (const auto& field : ToolReport::getFieldTable())
        EXPECT_EQ (promised.erase (field.name), 1u) << field.name << " is not in docs/COMMAND-LINE.md";

    for (const auto& name : promised)
        ADD_FAILURE() << "docs/COMMAND-LINE.md promises the field " << name << ", which the tool does not have";
}

// Whatever a command writes into its document is a field of the table: a
// field added without it would be promised nowhere. Each document also
// says when its result was reached and how long the command took.
TEST (UpdateToolDocument, EveryDocumentHoldsOnlyTheTablesFieldsAndItsTime)
{
    ScratchFolder folder;
    const auto image = ToolFixtures::writeImage (folder, "z23.fw", 16, "2.3");
    const auto sound = folder.getFile ("click.wav");
    ASSERT_TRUE (ToolFixtures::writeClickSound (sound));

    const std::vector<juce::StringArray> commandLines {
        { "devices", "--sim-reset" },
        { "check", "--device", "1-2", "--sim", "zinda2:normal:2.0,cadentor:bootloader:none" },
        { "check", "--all" },
        { "upgrade", "--all", "-y" },
        { "install", image.getFullPathName(), "-y", "--sim", "zinda2:normal:2.1" },
        { "click", "--slot", "2", sound.getFullPathName(), "-y" },
        { "click", "--restore", "2", "-y" },
        { "rollback", "-y", "--allow-downgrade" },
        { "upgrade", "--offline", "-y", "--allow-reinstall" },
        { "check", "--server", "http://127.0.0.1:9/" },
        { "history" },
        { "clicks" },
        { "doctor" },
        { "--help" },
        { "frobnicate" },
    };

    for (auto arguments : commandLines)
    {
        arguments.add ("--json");
        const auto run = runDemo (folder, arguments);
        const auto context = arguments.joinIntoString (" ") + "\n" + run.out;
        const auto document = juce::JSON::parse (run.out);
        ASSERT_TRUE (document.isObject()) << context << run.err;
        EXPECT_EQ (fieldsNotInTheTable (document).joinIntoString (", "), "") << context;

        const auto reached = juce::Time::fromISO8601 (document["time"].toString());
        EXPECT_LT (std::abs ((juce::Time::getCurrentTime() - reached).inSeconds()), 120.0) << context;
        EXPECT_TRUE (document["time"].toString().containsChar ('T')) << context;
        const auto seconds = (double) document["seconds"];
        EXPECT_GE (seconds, 0.0) << context;
        EXPECT_LT (seconds, 600.0) << context;
        EXPECT_DOUBLE_EQ (std::round (seconds * 1000.0) / 1000.0, seconds) << context;
    }
}

// "devices" is every device found, whichever the command is about; that one
// is "device" and marked chosen, and where several refuse a choice none is.
TEST (UpdateToolDocument, DevicesAreEveryDeviceFoundWithTheChosenOneMarked)
{
    struct Case
    {
        juce::StringArray arguments;
        juce::String code;
        juce::StringArray listed;   // the port paths in "devices"
        juce::String chosen;        // "device"'s, empty for null
    };

    const auto devices = "zinda2:normal:2.0@1-1,cadentor:normal:2.1@1-2,zinda2:bootloader:none@1-3";
    const std::vector<Case> cases {
        { { "check", "--device", "1-2", "--sim", devices }, "up-to-date", { "1-3", "1-1", "1-2" }, "1-2" },
        { { "check", "--device", "1-3" }, "no-valid-firmware", { "1-3", "1-1", "1-2" }, "1-3" },
        { { "check", "--device", "9-9" }, "no-device", { "1-3", "1-1", "1-2" }, {} },
        { { "check" }, "several-devices", { "1-3", "1-1", "1-2" }, {} },
        { { "devices" }, "devices-found", { "1-3", "1-1", "1-2" }, {} },
        { { "check", "--sim", "zinda2:normal:2.0@1-4" }, "update-available", { "1-4" }, "1-4" },
        { { "devices" }, "devices-found", { "1-4" }, "1-4" },
    };

    ScratchFolder folder;

    for (auto each : cases)
    {
        each.arguments.add ("--json");
        const auto run = runDemo (folder, each.arguments);
        const auto context = each.arguments.joinIntoString (" ") + "\n" + run.out;
        const auto document = juce::JSON::parse (run.out);
        EXPECT_EQ (document["code"].toString(), each.code) << context;

        juce::StringArray listed, marked;

        for (const auto& device : *document["devices"].getArray())
        {
            listed.add (device["portPath"].toString());

            if ((bool) device["chosen"])
                marked.add (device["portPath"].toString());
        }

        EXPECT_EQ (listed.joinIntoString (" "), each.listed.joinIntoString (" ")) << context;
        EXPECT_EQ (marked.joinIntoString (" "), each.chosen) << context;
        EXPECT_EQ (document["device"].isVoid(), each.chosen.isEmpty()) << context;

        if (each.chosen.isNotEmpty())
        {
            EXPECT_EQ (document["device"]["portPath"].toString(), each.chosen) << context;
            EXPECT_TRUE ((bool) document["device"]["queried"]) << context;
        }
    }
}

// An old bootloader must be upgraded before anything else: `devices` says
// so on the device's line and fails, whether it is alone or among others.
TEST (UpdateToolDocument, AnOldBootloaderIsOneRuleAloneOrAmongOthers)
{
    ScratchFolder folder;
    const juce::String flagged ("Cadentor, normal mode, firmware 1.0, old bootloader (to be upgraded first)\n");

    for (const auto* devices : { "cadentor:normal:1.0:old@1-1", "zinda2:normal:2.0@1-2,cadentor:normal:1.0:old@1-1" })
    {
        const auto run = runDemo (folder, { "devices", "--sim-reset", "--sim", devices });
        EXPECT_EQ (run.exitStatus, 1) << devices;
        EXPECT_TRUE (run.out.contains ("1-1: " + flagged)) << devices << "\n" << run.out;
        EXPECT_TRUE (run.err.contains ("has an old bootloader")) << devices << "\n" << run.err;

        const auto document = juce::JSON::parse (runDemo (folder, { "devices", "--json" }).out);
        EXPECT_EQ (document["code"].toString(), "old-bootloader") << devices;
    }
}

// Progress for programs: every line one JSON object; "elapsed" from the
// run's start (never the machine's uptime) to the millisecond; -v's log
// lines are log events, not notes; run-end carries the run's code; beside
// each phase's progress, the whole run's, from 0 to 1 and never backwards.
TEST (UpdateToolDocument, ProgressEventsCountFromTheRunsStartToTheMillisecond)
{
    ScratchFolder folder;
    const auto run = runDemo (folder, { "upgrade", "-y", "-v", "--json-progress", "--sim-reset" });
    ASSERT_EQ (run.exitStatus, 0) << run.err;

    int logLines = 0;
    juce::String lastEvent, endCode;
    double lastElapsed = 0.0, lastRunProgress = 0.0;

    for (const auto& line : juce::StringArray::fromLines (run.err.trimEnd()))
    {
        const auto event = juce::JSON::parse (line);
        ASSERT_TRUE (event.isObject()) << line;
        lastEvent = event["event"].toString();
        EXPECT_NE (lastEvent, "note") << line;
        logLines += lastEvent == "log" ? 1 : 0;

        const auto elapsed = line.fromFirstOccurrenceOf ("\"elapsed\": ", false, false).upToFirstOccurrenceOf (",", false, false);
        EXPECT_LE (elapsed.fromFirstOccurrenceOf (".", false, false).length(), 3) << line;
        EXPECT_LT ((double) event["elapsed"], 60.0) << line;

        if (lastEvent != "log" && lastEvent != "run-start")
        {
            EXPECT_GE ((double) event["elapsed"], lastElapsed) << line;
        }

        if (lastEvent == "run-start")
        {
            EXPECT_LT ((double) event["elapsed"], 0.1) << line;
        }

        lastElapsed = (double) event["elapsed"];

        if (lastEvent == "phase-start" || lastEvent == "progress")
        {
            const auto runProgress = (double) event["runProgress"];
            EXPECT_TRUE (event.hasProperty ("runProgress")) << line;
            EXPECT_GE (runProgress, lastRunProgress) << line;
            EXPECT_LE (runProgress, 1.0) << line;
            lastRunProgress = runProgress;
        }

        if (lastEvent == "run-end")
            endCode = event["code"].toString();
    }

    EXPECT_GT (logLines, 5);
    EXPECT_GE (lastRunProgress, 0.97);
    EXPECT_EQ (endCode, "updated");
}
