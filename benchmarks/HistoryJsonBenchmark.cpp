// `history --json` of a record at its trimmed bound (3 MB): every entry
// goes through the program's JSON writer, start to exit, read through a pipe.

#include <benchmark/benchmark.h>

#include <halvorin_upgrade/halvorin_upgrade_internal.h>

#include <sys/wait.h>
#include <unistd.h>

using namespace Halvorin;

namespace
{
    // Repeats one identical line and stops before the line that would pass `bytes`, so the record
    // holds whole lines only: with 300-byte lines and a bound of 1000 it gets 3 lines, 900 bytes.
    void fillRecordTo (juce::int64 bytes)
    {
        RunRecord::Entry entry;
        entry.time = juce::Time::getCurrentTime();
        entry.run = "upgrade";
        entry.model = DeviceID::HWID_ZINDA_II;
        entry.socket = UsbPortPath::fromText ("1-2");
        entry.before = FirmwareVersion (juce::String ("2.0"));
        entry.after = FirmwareVersion (juce::String ("2.1"));
        entry.sha256 = juce::String::repeatedString ("ab", 32);
        entry.source = "https://firmware.halvorin.com/firmware-zinda2-2.1.fw";
        entry.result = "updated";

        const auto line = entry.toLine();
        juce::MemoryOutputStream record;

        while ((juce::int64) (record.getDataSize() + line.getNumBytesAsUTF8()) <= bytes)
            record << line;

        const auto file = RunRecord::getDefaultFile();
        file.getParentDirectory().createDirectory();
        // Replaces whatever record is at the default path; the benchmark deletes the file when it
        // ends.
        file.replaceWithData (record.getData(), record.getDataSize());
    }
}

static void HistoryJson (benchmark::State& state)
{
    fillRecordTo (RunRecord::trimmedBytes);
    const char* tool = HALVORIN_UPDATE_PATH;
    size_t outputBytes = 0;

    for (auto _ : state)
    {
        const auto start = juce::Time::getHighResolutionTicks();
        int out[2];

        if (pipe (out) != 0)
        {
            state.SkipWithError ("no pipe");
            break;
        }

        const pid_t pid = fork();

        if (pid == 0)
        {
            // Once the originals are closed, descriptor 1 is the child's only hold on the pipe, so
            // its exit ends the stream.
            dup2 (out[1], 1);
            close (out[0]);
            close (out[1]);
            execl (tool, tool, "history", "--json", (char*) nullptr);
            // Reached only if execl fails. _exit skips the exit handlers and stdio buffers copied
            // from the benchmark process, and 127 fails the status check below.
            _exit (127);
        }

        // While the parent held this write end open, read() would never report the end.
        close (out[1]);
        char buffer[65536];
        outputBytes = 0;

        // Drain before waitpid: a child blocked on a full pipe could not exit.
        for (ssize_t got; (got = read (out[0], buffer, sizeof (buffer))) > 0;)
            outputBytes += (size_t) got;

        close (out[0]);
        int status = 0;
        waitpid (pid, &status, 0);
        state.SetIterationTime (juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - start));

        // WEXITSTATUS has meaning only after a normal exit, so a signal is ruled out first.
        if (! WIFEXITED (status) || WEXITSTATUS (status) != 0)
            state.SkipWithError ("unexpected exit status");
    }

    state.counters["record_bytes"] = (double) RunRecord::getDefaultFile().getSize();
    state.counters["output_bytes"] = (double) outputBytes;
    RunRecord::getDefaultFile().deleteFile();
}
BENCHMARK (HistoryJson)->UseManualTime()->Unit (benchmark::kMillisecond)->Iterations (5);
