#pragma once

#include <juce_events/juce_events.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

/** The thread on which the window talks to its device and the firmware
    server, so that the message thread never waits for them. One job runs at
    a time, in the order posted; a job's answer runs on the message thread
    before the next job starts, so that what it does there (a launch, a box)
    never meets another job on the upgrade module. */
class DeviceWorker : private juce::Thread
{
public:
    DeviceWorker();

    /** stop() */
    ~DeviceWorker() override;

    /** Asks the job in progress to end and waits for it; no answer and no
        job runs after this. For an owner whose jobs use its members: call it
        before they go. */
    void stop();

    /** Work on this thread, then its answer on the message thread (not called
        when the job was cancelled). Returns the job's number, for cancel().
        Call on the message thread. */
    int post (std::function<void()> inBackground, std::function<void()> thenOnMessageThread);

    /** The job is dropped if it has not started; if it is running it is to
        end as soon as it can (isCurrentJobCancelled()) and its answer is
        dropped. Jobs posted after it still run. Call on the message thread. */
    void cancel (int job);

    /** For the running job's own stop checks. Any thread. */
    bool isCurrentJobCancelled() const     { return shared->cancelled.load(); }

    /** A job is queued, running, or waiting for its answer to be handled. */
    bool isBusy() const;

private:
    void run() override;

    struct Job
    {
        int number = 0;
        std::function<void()> inBackground, thenOnMessageThread;
    };

    /** What a posted answer still reaches after the worker is gone. */
    struct Shared
    {
        std::atomic<bool> cancelled { false };
        std::atomic<bool> alive { true };
        juce::WaitableEvent answerHandled;
    };

    mutable std::mutex lock;
    std::deque<Job> jobs;
    int runningJob = 0;   // 0: none
    int lastJobNumber = 0;
    const std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    juce::WaitableEvent jobPosted;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DeviceWorker)
};
