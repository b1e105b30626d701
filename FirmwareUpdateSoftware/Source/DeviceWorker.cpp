#include "DeviceWorker.h"

DeviceWorker::DeviceWorker() : juce::Thread ("Device checks")
{
    startThread();
}

DeviceWorker::~DeviceWorker()
{
    stop();
}

void DeviceWorker::stop()
{
    shared->alive = false;
    shared->cancelled = true;
    signalThreadShouldExit();
    jobPosted.signal();
    shared->answerHandled.signal();

    // Every exchange and fetch is bounded and looks at the stop check, so
    // the thread ends; it is never killed in the middle of a USB exchange.
    stopThread (-1);
}

int DeviceWorker::post (std::function<void()> inBackground, std::function<void()> thenOnMessageThread)
{
    int number = 0;
    {
        const std::lock_guard<std::mutex> guard (lock);
        number = ++lastJobNumber;
        jobs.push_back ({ number, std::move (inBackground), std::move (thenOnMessageThread) });
    }

    jobPosted.signal();
    return number;
}

void DeviceWorker::cancel (int job)
{
    const std::lock_guard<std::mutex> guard (lock);

    if (job == runningJob && job != 0)
        shared->cancelled = true;

    jobs.erase (std::remove_if (jobs.begin(), jobs.end(), [job] (const Job& j) { return j.number == job; }), jobs.end());
}

bool DeviceWorker::isBusy() const
{
    const std::lock_guard<std::mutex> guard (lock);
    return runningJob != 0 || ! jobs.empty();
}

void DeviceWorker::run()
{
    while (! threadShouldExit())
    {
        Job job;
        {
            const std::lock_guard<std::mutex> guard (lock);

            if (! jobs.empty())
            {
                job = std::move (jobs.front());
                jobs.pop_front();
                runningJob = job.number;
                shared->cancelled = false;
            }
        }

        if (job.number == 0)
        {
            jobPosted.wait (200);
            continue;
        }

        if (job.inBackground)
            job.inBackground();

        if (! threadShouldExit() && ! shared->cancelled)
        {
            shared->answerHandled.reset();

            // The answer may start a run or open a box: nothing else may use
            // the upgrade module until it is done.
            juce::MessageManager::callAsync ([state = shared, answer = std::move (job.thenOnMessageThread)]
            {
                if (state->alive && ! state->cancelled && answer)
                    answer();

                state->answerHandled.signal();
            });

            while (! threadShouldExit() && ! shared->answerHandled.wait (100)) {}
        }

        const std::lock_guard<std::mutex> guard (lock);
        runningJob = 0;
    }
}
