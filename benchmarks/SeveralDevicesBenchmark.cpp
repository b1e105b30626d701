// `upgrade --all --jobs N` on 1, 2, 4 and 8 simulated Zinda IIs at 1 ms per
// transfer: on one full-speed bus (19 bulk packets a frame for all of them),
// and behind a hub with a single transaction translator (one transfer at a
// time to its ports). The demo build, in a process of its own: the wall time
// as a ratio to one device on the same wiring, the host CPU time per device,
// and the peak resident memory.

#include <benchmark/benchmark.h>

#include <juce_core/juce_core.h>

#include <map>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
    struct Measured
    {
        double wallSeconds = 0, cpuSeconds = 0, peakMegabytes = 0;
        int exitStatus = -1;
    };

    /** The tool's peak resident memory since its exec, as far as read: the
        memory of the process it was forked from does not count. */
    double peakSinceExecMegabytes (pid_t pid)
    {
        const auto status = juce::File ("/proc/" + juce::String (pid) + "/status").loadFileAsString();
        return status.fromFirstOccurrenceOf ("VmHWM:", false, false).trim().getIntValue() / 1024.0;
    }

    Measured upgradeAllAtOnce (int devices, bool behindSingleTranslatorHub)
    {
        const juce::TemporaryFile home;
        home.getFile().createDirectory();
        juce::StringArray descriptions;

        for (int i = 1; i <= devices; ++i)
            descriptions.add ("zinda2:normal:2.0@" + juce::String (behindSingleTranslatorHub ? "1-4." : "1-") + juce::String (i));

        std::vector<std::string> arguments { HALVORIN_UPDATE_DEMO_PATH, "upgrade", "--all", "--yes", "--jobs", std::to_string (devices),
                                             "--sim-latency", "1", "--sim-state", home.getFile().getChildFile ("devices.json").getFullPathName().toStdString(),
                                             "--sim", descriptions.joinIntoString (",").toStdString() };

        if (behindSingleTranslatorHub)
        {
            arguments.emplace_back ("--sim-single-tt");
            arguments.emplace_back ("1-4");
        }

        const auto homeVariable = "HOME=" + home.getFile().getFullPathName().toStdString();
        const auto start = juce::Time::getHighResolutionTicks();
        const pid_t pid = fork();

        if (pid == 0)
        {
            const int quiet = open ("/dev/null", O_WRONLY);
            dup2 (quiet, 1);
            dup2 (quiet, 2);
            std::vector<char*> argv;

            for (auto& argument : arguments)
                argv.push_back (argument.data());

            argv.push_back (nullptr);
            putenv (const_cast<char*> (homeVariable.c_str()));
            unsetenv ("XDG_CONFIG_HOME");
            unsetenv ("XDG_DATA_HOME");
            unsetenv ("XDG_CACHE_HOME");
            execv (argv[0], argv.data());
            _exit (127);
        }

        Measured measured;
        int status = 0;
        rusage usage {};

        while (true)
        {
            measured.peakMegabytes = juce::jmax (measured.peakMegabytes, peakSinceExecMegabytes (pid));

            if (wait4 (pid, &status, WNOHANG, &usage) == pid)
                break;

            juce::Thread::sleep (20);
        }

        measured.wallSeconds = juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks() - start);
        measured.cpuSeconds = (double) usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + (double) usage.ru_stime.tv_sec
                              + usage.ru_stime.tv_usec / 1e6;
        measured.exitStatus = WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
        return measured;
    }

    /** One device's wall time on each wiring, for the ratios. */
    std::map<bool, double>& wallOfOne()
    {
        static std::map<bool, double> seconds;
        return seconds;
    }
}

static void UpgradeAllAtOnce (benchmark::State& state)
{
    const auto devices = (int) state.range (0);
    const bool singleTranslator = state.range (1) != 0;
    Measured measured;

    for (auto _ : state)
    {
        measured = upgradeAllAtOnce (devices, singleTranslator);
        state.SetIterationTime (measured.wallSeconds);

        if (measured.exitStatus != 0)
            state.SkipWithError ("the tool did not update every device");
    }

    if (devices == 1)
        wallOfOne()[singleTranslator] = measured.wallSeconds;

    if (const auto one = wallOfOne().find (singleTranslator); one != wallOfOne().end() && one->second > 0)
        state.counters["ratio_to_one"] = measured.wallSeconds / one->second;

    state.counters["cpu_s_per_device"] = measured.cpuSeconds / devices;
    state.counters["peak_MB"] = measured.peakMegabytes;
    state.counters["peak_MB_per_device"] = measured.peakMegabytes / devices;
}
BENCHMARK (UpgradeAllAtOnce)->ArgNames ({ "devices", "single_tt_hub" })
    ->Args ({ 1, 0 })->Args ({ 2, 0 })->Args ({ 4, 0 })->Args ({ 8, 0 })
    ->Args ({ 1, 1 })->Args ({ 2, 1 })->Args ({ 4, 1 })->Args ({ 8, 1 })
    ->UseManualTime()->Unit (benchmark::kSecond)->Iterations (1);
