// halvorin-update at the edges of a run: stops that come late or twice,
// standard streams it was started without, what a refused command line
// leaves behind, and two demo processes on one set of devices.

#include "../support/ScopedEnvironmentVariable.h"
#include "../support/TestSupport.h"
#include "../support/ToolFixtures.h"
#include "../support/ToolProcess.h"

#include <UpdateCommandLine.h>

#include <csignal>
#include <functional>

#if ! JUCE_WINDOWS
 #include <fcntl.h>
 #include <sys/wait.h>
 #include <unistd.h>
#endif

using namespace HalvorinTest;

namespace
{
    ToolRun runDemo (const ScratchFolder& folder, const juce::StringArray& arguments)
    {
        return ToolProcess (folder, arguments).finish();
    }

    /** Every file and folder below `folder`, as paths relative to it. */
    juce::StringArray everythingBelow (const juce::File& folder)
    {
        juce::StringArray found;

        for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFilesAndDirectories))
            found.add (entry.getFile().getRelativePathFrom (folder));

        found.sort (false);
        return found;
    }

   #if ! JUCE_WINDOWS
    /** The demo tool started with descriptor `closed` (0, 1 or 2) closed, the
        other two of standard output and error into files. */
    ToolRun runWithoutStream (const ScratchFolder& folder, int closed, const juce::StringArray& arguments)
    {
        std::vector<std::string> argv { HALVORIN_UPDATE_DEMO_PATH, "--sim-state", folder.getFile ("devices.json").getFullPathName().toStdString() };

        for (const auto& each : arguments)
            argv.push_back (each.toStdString());

        std::vector<char*> pointers;

        for (auto& each : argv)
            pointers.push_back (each.data());

        pointers.push_back (nullptr);
        const auto outFile = folder.getFile ("stdout.txt"), errFile = folder.getFile ("stderr.txt");
        outFile.deleteFile();
        errFile.deleteFile();
        const auto out = outFile.getFullPathName().toStdString(), err = errFile.getFullPathName().toStdString();
        const auto pid = fork();

        if (pid == 0)
        {
            dup2 (open ("/dev/null", O_RDONLY), 0);
            dup2 (open (out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            dup2 (open (err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            close (closed);
            execv (pointers[0], pointers.data());
            _exit (127);
        }

        int status = 0;
        waitpid (pid, &status, 0);
        ToolRun run;
        run.exitStatus = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
        run.signal = WIFSIGNALED (status) ? WTERMSIG (status) : 0;
        run.out = ToolRun::readOutput (outFile);
        run.err = ToolRun::readOutput (errFile);
        return run;
    }
   #endif
}

// Started without a standard stream (`check >&-`), the tool must not write
// its result into whatever file or socket takes that descriptor later: a
// result that reaches nobody is a failure, said on the stream that is open.
TEST (UpdateToolEdges, AStreamItWasStartedWithoutLosesNoResultSilently)
{
    HALVORIN_SKIP_ON_WINDOWS ("a Windows process started without a standard handle has no descriptor to lose");
   #if ! JUCE_WINDOWS
    struct Case
    {
        int closed;
        juce::StringArray arguments;
        int exitStatus;
        juce::String saidOut, saidErr;   // on the stream still open
    };

    const juce::String lostOut ("halvorin-update-demo: The result could not be written to standard output: Bad file descriptor\n");
    const juce::String lostErr ("halvorin-update-demo: The result could not be written to standard error: Bad file descriptor\n");

    const std::vector<Case> cases {
        { 1, { "check" }, 1, {}, lostOut },
        { 1, { "check", "--json" }, 1, {}, lostOut },
        { 1, { "devices" }, 1, {}, lostOut },
        // The result goes to standard output: only progress is lost.
        { 2, { "upgrade", "--yes" }, 0, "Your Zinda II has been successfully updated to FW 2.1.\n", {} },
        { 0, { "devices" }, 0, "1-1: Zinda II, normal mode, firmware 2.1\n", {} },
        // A failure's text goes to standard error (the devices unplugged).
        { 2, { "check", "--sim", "none" }, 1, lostErr, {} },
    };

    ScratchFolder folder;

    for (const auto& each : cases)
    {
        const auto run = runWithoutStream (folder, each.closed, each.arguments);
        const auto context = "descriptor " + juce::String (each.closed) + " closed, " + each.arguments.joinIntoString (" ");
        EXPECT_EQ (run.exitStatus, each.exitStatus) << context << "\n" << run.out << run.err;

        if (each.saidOut.isNotEmpty())
            EXPECT_TRUE (run.out.endsWith (each.saidOut)) << context << "\n" << run.out;

        if (each.saidErr.isNotEmpty())
            EXPECT_EQ (run.err, each.saidErr) << context;
    }
   #endif
}

// A stop that comes once the last page is written (while the device
// restarts back, or is read back) stops nothing: the run's true outcome is
// reported, whole, however often the stop is asked for, and the tool then
// ends by the signal, so that the loop around it goes no further.
TEST (UpdateToolEdges, AStopAfterTheLastPageReportsTheUpdateAndStillStopsTheLoop)
{
    HALVORIN_SKIP_ON_WINDOWS ("Windows has no signals that one process can send another");
   #if ! JUCE_WINDOWS
    ScratchFolder folder;
    ASSERT_EQ (runDemo (folder, { "devices", "--sim", "zinda2:normal:2.0@1-1,cadentor:normal:2.0@1-2" }).exitStatus, 0);

    // As a terminal starts it: a process group of its own, Ctrl-C sent to
    // the group, bash and the tool alike.
    const juce::String script = "for dev in 1-1 1-2; do\n"
                                "  sh -c 'echo $$ > \"$0\"; exec \"$@\"' \"$PIDS/$dev\" \"$TOOL\" --sim-state \"$STATE\" \\\n"
                                "     upgrade --device \"$dev\" -y --json --sim-latency 20 > \"$PIDS/$dev.json\"\n"
                                "done\n"
                                "echo the loop went on > \"$PIDS/after\"\n";
    const auto pids = folder.getFile ("pids");
    const auto errors = folder.getFile ("loop-errors.txt");
    const auto shell = ToolProcess::startScriptAsATerminalJob (folder, script, errors);
    ASSERT_GT (shell, 0);

    // The device accepted the restart into its new firmware: nothing is
    // left to stop.
    EXPECT_TRUE (runMessageLoopUntil ([&] { return errors.loadFileAsString().contains ("Restarting with the new firmware"); }, 60000))
        << errors.loadFileAsString();
    kill (-shell, SIGINT);
    // And again, while it restarts, reads the device back and reports; and
    // a kill of the tool alone.
    juce::Thread::sleep (300);
    kill (-shell, SIGINT);
    juce::Thread::sleep (300);
    kill (pids.getChildFile ("1-1").loadFileAsString().trim().getIntValue(), SIGTERM);

    int status = 0;
    ASSERT_EQ (waitpid (shell, &status, 0), shell);
    EXPECT_TRUE ((WIFSIGNALED (status) && WTERMSIG (status) == SIGINT) || (WIFEXITED (status) && WEXITSTATUS (status) == 130))
        << "bash's status " << status;
    EXPECT_FALSE (pids.getChildFile ("after").exists());
    EXPECT_FALSE (pids.getChildFile ("1-2").exists());

    // One whole document: the update as it happened, and the stop's status.
    const auto document = juce::JSON::parse (pids.getChildFile ("1-1.json").loadFileAsString());
    EXPECT_EQ (document["code"].toString(), "updated") << pids.getChildFile ("1-1.json").loadFileAsString();
    EXPECT_EQ ((int) document["exitStatus"], 130);
    EXPECT_EQ (document["firmwareAfter"].toString(), "2.1");
    EXPECT_TRUE (document["message"]["text"].toString().contains ("The stop request came after the device was written"))
        << document["message"]["text"].toString();

    // What the tool said when the stop came was as true.
    EXPECT_TRUE (errors.loadFileAsString().contains ("The device is already written, so the run is carried to its end.")) << errors.loadFileAsString();
    EXPECT_FALSE (errors.loadFileAsString().contains ("left as after a failed run")) << errors.loadFileAsString();

    EXPECT_EQ (runDemo (folder, { "devices" }).out, "1-1: Zinda II, normal mode, firmware 2.1\n1-2: Cadentor, normal mode, firmware 2.0\n");
   #endif
}

// A stop during a run, then more while the device is read back and the
// result written: the report still comes whole, and the tool ends by the
// first stop's signal.
TEST (UpdateToolEdges, FurtherStopsWaitForTheReport)
{
    HALVORIN_SKIP_ON_WINDOWS ("Windows has no signals that one process can send another");
   #if ! JUCE_WINDOWS
    ScratchFolder folder;
    ToolProcess tool (folder, { "upgrade", "--yes", "--json", "--sim-latency", "20" });
    ASSERT_TRUE (runMessageLoopUntil ([&tool] { return tool.errorOutputContains ("Writing page 2"); }, 60000));
    tool.signal (SIGTERM);

    for (int i = 0; i < 6; ++i)
    {
        juce::Thread::sleep (150);
        tool.signal (i % 2 == 0 ? SIGINT : SIGTERM);
    }

    const auto stopped = tool.finish();
    EXPECT_EQ (stopped.exitStatus, 143);
    EXPECT_EQ (stopped.signal, SIGTERM);
    const auto document = juce::JSON::parse (stopped.out);
    EXPECT_EQ (document["code"].toString(), "stopped") << stopped.out;
    EXPECT_EQ ((int) document["exitStatus"], 143);
    EXPECT_TRUE (document.hasProperty ("firmwareAfter")) << stopped.out;

    // Left as after a failed run: the next run finishes it.
    EXPECT_EQ (runDemo (folder, { "upgrade", "--yes" }).exitStatus, 0);
    EXPECT_EQ (runDemo (folder, { "devices" }).out, "1-1: Zinda II, normal mode, firmware 2.1\n");
   #endif
}

// Stopped twice before anything was written, the device keeps its firmware,
// and the record says so: nothing written, the version before as after.
TEST (UpdateToolEdges, AStopBeforeTheWriteIsRecordedAsNothingWritten)
{
    HALVORIN_SKIP_ON_WINDOWS ("Windows has no signals that one process can send another");
   #if ! JUCE_WINDOWS
    ScratchFolder folder;
    ToolProcess tool (folder, { "upgrade", "--yes", "--json", "--sim-latency", "20" });
    ASSERT_TRUE (runMessageLoopUntil ([&tool] { return tool.errorOutputContains ("Checking the image: page 2"); }, 60000));
    tool.signal (SIGTERM);
    juce::Thread::sleep (100);
    tool.signal (SIGTERM);

    const auto stopped = tool.finish();
    EXPECT_EQ (stopped.exitStatus, 143);
    EXPECT_EQ (juce::JSON::parse (stopped.out)["code"].toString(), "stopped") << stopped.out;
    EXPECT_EQ (runDemo (folder, { "devices" }).out, "1-1: Zinda II, normal mode, firmware 2.0\n");

    const auto history = runDemo (folder, { "history" });
    EXPECT_TRUE (history.out.contains ("Zinda II at 1-1: upgrade FW 2.0 -> nothing written from '")) << history.out;
    EXPECT_TRUE (history.out.contains ("': stopped - ")) << history.out;
    EXPECT_FALSE (history.out.contains ("not installed")) << history.out;

    const auto entries = juce::JSON::parse (runDemo (folder, { "history", "--json" }).out)["entries"];
    ASSERT_EQ (entries.size(), 1);
    EXPECT_EQ (entries[0]["result"].toString(), "stopped");
    EXPECT_EQ (entries[0]["before"].toString(), "2.0");
    EXPECT_EQ (entries[0]["after"].toString(), "2.0");
    EXPECT_EQ (entries[0]["target"].toString(), "2.1");
    EXPECT_EQ (entries[0]["written"].toString(), "nothing");
   #endif
}

// --help, --version and a refused command line open no log and make no
// folder; the log follows $XDG_CONFIG_HOME where it is set.
TEST (UpdateToolEdges, ARefusedOrHelpedCommandLineLeavesNothingBehind)
{
    ScratchFolder folder;
    const auto home = folder.getFile ("home");
    ASSERT_TRUE (home.createDirectory().wasOk());
    const ScopedEnvironmentVariable homeVariable ("HOME", home.getFullPathName().toRawUTF8());
    const ScopedEnvironmentVariable configHome ("XDG_CONFIG_HOME", nullptr);

    for (const auto& arguments : { juce::StringArray { "--help" }, juce::StringArray { "--version" }, juce::StringArray { "help", "check" },
                                   juce::StringArray { "--bogus" }, juce::StringArray { "upgrade", "--device" } })
    {
        juce::ChildProcess tool;
        juce::StringArray command { HALVORIN_UPDATE_PATH };
        command.addArray (arguments);
        ASSERT_TRUE (tool.start (command));
        tool.readAllProcessOutput();
        EXPECT_TRUE (everythingBelow (home).isEmpty()) << arguments.joinIntoString (" ") << ": " << everythingBelow (home).joinIntoString (", ");
    }

   #if JUCE_LINUX
    const auto config = folder.getFile ("config");
    const ScopedEnvironmentVariable followed ("XDG_CONFIG_HOME", config.getFullPathName().toRawUTF8());
    juce::ChildProcess tool;
    ASSERT_TRUE (tool.start (juce::StringArray { HALVORIN_UPDATE_DEMO_PATH, "--sim-state", folder.getFile ("devices.json").getFullPathName(), "devices" }));
    tool.readAllProcessOutput();
    EXPECT_TRUE (config.getChildFile ("Halvorin/halvorin_modules.log").existsAsFile());
    EXPECT_FALSE (home.getChildFile (".config/Halvorin").exists());
   #endif
}

// Two demo processes on the same simulated devices: the second waits for
// the first to save them, so that neither undoes the other's run.
TEST (UpdateToolEdges, TwoDemosOnOneSetOfDevicesTakeTurns)
{
    ScratchFolder folder;
    ASSERT_EQ (runDemo (folder, { "devices", "--sim", "zinda2:normal:2.0@1-1,cadentor:normal:2.0@1-2" }).exitStatus, 0);

    ScratchFolder secondFolder;
    const auto sharedState = folder.getFile ("devices.json").getFullPathName();
    ToolProcess first (folder, { "upgrade", "--device", "1-1", "--yes", "--sim-latency", "10" });
    ASSERT_TRUE (runMessageLoopUntil ([&first] { return first.errorOutputContains ("Downloading"); }, 60000));

    juce::ChildProcess second;
    ASSERT_TRUE (second.start (juce::StringArray { HALVORIN_UPDATE_DEMO_PATH, "--sim-state", sharedState, "upgrade", "--device", "1-2", "--yes" }));
    const auto secondSaid = second.readAllProcessOutput();
    EXPECT_EQ (second.getExitCode(), 0u) << secondSaid;
    EXPECT_TRUE (secondSaid.contains ("Another halvorin-update-demo uses these simulated devices: waiting for it to end...")) << secondSaid;
    EXPECT_EQ (first.finish().exitStatus, 0);

    EXPECT_EQ (runDemo (folder, { "devices" }).out, "1-1: Zinda II, normal mode, firmware 2.1\n1-2: Cadentor, normal mode, firmware 2.1\n");
}

// Each option is declared once, in the command line's rows: the completion
// offers each command exactly the options the rows give it, and the manual
// page explains exactly the options there are.
TEST (UpdateToolEdges, TheCompletionAndTheManualPageFollowTheOptionRows)
{
    using Halvorin::UpdateCommandLine;
    const auto sorted = [] (juce::StringArray words)
    {
        words.removeEmptyStrings();
        words.removeDuplicates (false);
        words.sort (false);
        return words.joinIntoString (" ");
    };
    const auto completion = juce::File (HALVORIN_SOURCE_DIR).getChildFile ("packaging/bash-completion/halvorin-update").loadFileAsString();

    // `local common="..."` and `check)   options+=" ..." ;;`
    const auto quotedAfter = [&completion] (const juce::String& start)
    {
        return completion.fromFirstOccurrenceOf (start, false, false).upToFirstOccurrenceOf ("\"", false, false);
    };

    EXPECT_EQ (sorted (juce::StringArray::fromTokens (quotedAfter ("local common=\""), " ", "")),
               sorted (UpdateCommandLine::getOptionWords (UpdateCommandLine::Command::none)));

    auto commandsOffered = sorted (juce::StringArray::fromTokens (quotedAfter ("local commands=\""), " ", ""));
    auto commandNames = UpdateCommandLine::getCommandNames();
    commandNames.removeString ("version");   // offered as --version
    EXPECT_EQ (commandsOffered, sorted (commandNames));

    for (const auto& name : commandNames)
    {
        const auto command = UpdateCommandLine::parse ({ name, "--help" }).helpTopic;
        juce::StringArray offered;

        for (const auto& line : juce::StringArray::fromLines (completion))
        {
            const auto pattern = line.trim().upToFirstOccurrenceOf (")", false, false);

            if (line.contains ("options+=\"") && juce::StringArray::fromTokens (pattern, "|", "").contains (name))
                offered.addTokens (line.fromFirstOccurrenceOf ("options+=\"", false, false).upToFirstOccurrenceOf ("\"", false, false), " ", "");
        }

        if (command != UpdateCommandLine::Command::none)
            EXPECT_EQ (sorted (offered), sorted (UpdateCommandLine::getOptionWords (command))) << name;
    }

    // The manual page's OPTIONS: each .TP's first line names the options it explains.
    const auto manual = juce::File (HALVORIN_SOURCE_DIR).getChildFile ("packaging/man/halvorin-update.1").loadFileAsString();
    const auto section = manual.fromFirstOccurrenceOf ("\n.SH OPTIONS\n", false, false).upToFirstOccurrenceOf ("\n.SH ", false, false);
    juce::StringArray explained;
    const auto lines = juce::StringArray::fromLines (section);

    for (int i = 0; i + 1 < lines.size(); ++i)
        if (lines[i] == ".TP")
            for (auto word : juce::StringArray::fromTokens (lines[i + 1].replace ("\\-", "-").replace ("\"", " ").replace (",", " "), " ", ""))
                if (word.startsWithChar ('-'))
                    explained.add (word);

    juce::StringArray every;

    for (const auto& name : UpdateCommandLine::getCommandNames())
        every.addArray (UpdateCommandLine::getOptionWords (UpdateCommandLine::parse ({ name, "--help" }).helpTopic));

    every.addArray (UpdateCommandLine::getOptionWords (UpdateCommandLine::Command::none));
    EXPECT_EQ (sorted (explained), sorted (every));
}

// What the option rows refuse: an option no row has (with the option or
// command it was likely meant to be), a value given twice, a value for a
// flag, a letter that stands for an option with a value.
TEST (UpdateToolEdges, TheOptionRowsRefuseWhatNoRowTakes)
{
    using Halvorin::UpdateCommandLine;
    struct Row { juce::StringArray arguments; juce::String error; };

    for (const auto& row : { Row { { "--devices" }, "unknown option '--devices' (did you mean 'devices'?)" },
                             Row { { "check", "--apha" }, "unknown option '--apha' (did you mean '--alpha'?)" },
                             Row { { "check", "--frobnicate" }, "unknown option '--frobnicate'" },
                             Row { { "check", "--device", "1-1", "--device", "1-2" }, "the option --device is given more than once" },
                             Row { { "click", "--slot", "1", "--slot=2", "a.wav" }, "the option --slot is given more than once" },
                             Row { { "upgrade", "--yes=no" }, "the option --yes takes no value" },
                             Row { { "check", "-x" }, "unknown option '-x'" },
                             Row { { "check", "--yes" }, "unknown option '--yes' for the command check" } })
    {
        EXPECT_EQ (UpdateCommandLine::parse (row.arguments).error, row.error) << row.arguments.joinIntoString (" ");
        EXPECT_EQ (UpdateCommandLine::parse (row.arguments).command, UpdateCommandLine::Command::none);
    }

    // Each flag sets what it names, and only that.
    struct Flag { juce::StringArray arguments; std::function<bool (const UpdateCommandLine&)> set; };
    const auto flagsSet = [] (const UpdateCommandLine& line)
    {
        return (int) line.all + line.beta + line.alpha + line.yes + line.allowDowngrade + line.allowReinstall + line.offline
               + line.fadeIn + line.fadeOut + line.normalise + line.resample + line.json + line.jsonProgress + line.quiet + line.verbose;
    };

    for (const auto& flag : { Flag { { "check", "--all" }, [] (const auto& l) { return l.all; } },
                              Flag { { "check", "--beta" }, [] (const auto& l) { return l.beta; } },
                              Flag { { "check", "--alpha" }, [] (const auto& l) { return l.alpha; } },
                              Flag { { "upgrade", "-y" }, [] (const auto& l) { return l.yes; } },
                              Flag { { "upgrade", "--allow-downgrade" }, [] (const auto& l) { return l.allowDowngrade; } },
                              Flag { { "upgrade", "--allow-reinstall" }, [] (const auto& l) { return l.allowReinstall; } },
                              Flag { { "upgrade", "--offline" }, [] (const auto& l) { return l.offline; } },
                              Flag { { "click", "--slot", "1", "a.wav", "--fade-in" }, [] (const auto& l) { return l.fadeIn; } },
                              Flag { { "click", "--slot", "1", "a.wav", "--fade-out" }, [] (const auto& l) { return l.fadeOut; } },
                              Flag { { "click", "--slot", "1", "a.wav", "--normalise" }, [] (const auto& l) { return l.normalise; } },
                              Flag { { "click", "--slot", "1", "a.wav", "--resample" }, [] (const auto& l) { return l.resample; } },
                              Flag { { "devices", "--json" }, [] (const auto& l) { return l.json; } },
                              Flag { { "devices", "--json-progress" }, [] (const auto& l) { return l.jsonProgress; } },
                              Flag { { "devices", "-q" }, [] (const auto& l) { return l.quiet; } },
                              Flag { { "devices", "-v" }, [] (const auto& l) { return l.verbose; } } })
    {
        const auto line = UpdateCommandLine::parse (flag.arguments);
        EXPECT_TRUE (line.error.isEmpty()) << line.error;
        EXPECT_TRUE (flag.set (line)) << flag.arguments.joinIntoString (" ");
        EXPECT_EQ (flagsSet (line), 1) << flag.arguments.joinIntoString (" ");
    }

    // A flag given twice is still the one flag.
    const auto twice = UpdateCommandLine::parse ({ "upgrade", "-y", "--yes", "-yq" });
    EXPECT_TRUE (twice.error.isEmpty()) << twice.error;
    EXPECT_TRUE (twice.yes && twice.quiet);
}

// Answers that must say what is so: a beta named without --beta, a quiet
// rollback, a record of one entry, a folder given as a file.
TEST (UpdateToolEdges, SmallAnswersSayWhatIsSo)
{
    ScratchFolder folder;
    // A command without a help of its own gets the whole help.
    EXPECT_EQ (runDemo (folder, { "version", "--help" }).out, runDemo (folder, { "--help" }).out);

    // A record of this test's own runs.
    const ScopedEnvironmentVariable dataHome ("XDG_DATA_HOME", folder.getFile ("data").getFullPathName().toRawUTF8());
    const auto beta = runDemo (folder, { "upgrade", "2.2-beta", "--yes" });
    EXPECT_EQ (beta.exitStatus, 1);
    EXPECT_TRUE (beta.err.contains ("FW 2.2-beta is a beta version: add --beta to look for it among the betas published for your Zinda II "
                                    "(published releases: 2.1, 2.0)")) << beta.err;

    const auto aFolder = folder.getFile ("images.fw");
    ASSERT_TRUE (aFolder.createDirectory().wasOk());
    const auto install = runDemo (folder, { "install", aFolder.getFullPathName(), "--yes" });
    EXPECT_EQ (install.exitStatus, 1);
    EXPECT_TRUE (install.err.contains ("'" + aFolder.getFullPathName() + "' is a folder, not a file")) << install.err;

    ASSERT_EQ (runDemo (folder, { "upgrade", "--yes" }).exitStatus, 0);
    EXPECT_TRUE (runDemo (folder, { "doctor" }).out.contains (", 1 entry (at most ")) << runDemo (folder, { "doctor" }).out;

    const auto rollback = runDemo (folder, { "rollback", "-y", "-q", "--allow-downgrade" });
    EXPECT_EQ (rollback.exitStatus, 0) << rollback.err;
    EXPECT_FALSE (rollback.out.contains ("before FW")) << rollback.out;
    EXPECT_TRUE (runDemo (folder, { "doctor" }).out.contains (", 2 entries (at most "));

    // Without -q it says which version it goes back to.
    ASSERT_EQ (runDemo (folder, { "upgrade", "--yes" }).exitStatus, 0);
    const auto told = runDemo (folder, { "rollback", "-y", "--allow-downgrade" });
    EXPECT_EQ (told.exitStatus, 0) << told.err;
    EXPECT_TRUE (told.out.startsWith ("Your Zinda II had FW 2.0 before FW 2.1.\n")) << told.out;
}

// `install -` reads the image from standard input as any file is read: at
// most one image's size, so a pipe works and /dev/zero is refused, not read
// for ever; the record names it. Without --yes there is no one to ask: the
// terminal is not where the image came from.
TEST (UpdateToolEdges, InstallReadsTheImageFromStandardInput)
{
    HALVORIN_SKIP_ON_WINDOWS ("the image comes through a shell's redirection");
    ScratchFolder folder;
    const auto image = ToolFixtures::writeImage (folder, "z23.fw", 16, "2.3").getFullPathName();
    const auto tool = juce::String ("'") + HALVORIN_UPDATE_DEMO_PATH + "' --sim-state '" + folder.getFile ("devices.json").getFullPathName() + "' ";

    struct Case { juce::String script; int exitStatus; juce::String code; juce::String said; };
    const std::vector<Case> cases {
        { tool + "install - -y --json < /dev/zero", 1, "file-invalid", "The firmware file '(standard input)' is too large to be a firmware image" },
        { tool + "install - -y --json < /dev/null", 1, "file-invalid", "The firmware file '(standard input)' is empty" },
        { "cat '" + image + "' | " + tool + "install - --json", 5, "not-confirmed", "there is no terminal to ask on" },
        { tool + "click --slot 1 - -y --json < '" + image + "'", 2, "usage-error", "a sound cannot be read from standard input" },
        { "cat '" + image + "' | " + tool + "install - -y --json", 0, "updated", "successfully updated to FW 2.3" },
    };

    for (const auto& each : cases)
    {
        juce::ChildProcess shell;
        ASSERT_TRUE (shell.start (juce::StringArray { "sh", "-c", each.script + " 2>/dev/null" }));
        const auto out = shell.readAllProcessOutput();
        ASSERT_TRUE (shell.waitForProcessToFinish (60000));
        EXPECT_EQ ((int) shell.getExitCode(), each.exitStatus) << each.script << "\n" << out;
        const auto document = juce::JSON::parse (out);
        EXPECT_EQ (document["code"].toString(), each.code) << each.script;
        EXPECT_TRUE (document["message"]["text"].toString().contains (each.said)) << each.script << "\n" << out;
    }

    const auto entries = juce::JSON::parse (runDemo (folder, { "history", "--json" }).out)["entries"];
    ASSERT_GE (entries.size(), 1);
    EXPECT_EQ (entries[entries.size() - 1]["source"].toString(), "(standard input)");
}
