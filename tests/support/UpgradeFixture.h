#pragma once

#include "SimulatorFixture.h"
#include "TestHttpServer.h"

#include <FirmwareImageBuilder.h>
#include <SimulatedMidiPortLayer.h>
#include <halvorin_upgrade/halvorin_upgrade.h>

namespace HalvorinTest
{

using Halvorin::BootloaderComm;
using Halvorin::DeviceID;
using Halvorin::FirmwareUpgrader;
using Halvorin::FirmwareVersion;
using Halvorin::Upgrader;
using Page = Halvorin::FirmwareImageBuilder::Page;
using RunProgress = Halvorin::RunProgress;

/** What a run showed: its status lines and progress values in order. (The
    titles are checked on the real progress window.) */
class RecordingProgress : public Halvorin::RunProgress
{
public:
    void setTitle (const juce::String&) override {}
    void runStarted() override {}
    void runEnded() override {}
    void setStatusMessage (const juce::String& message) override
    {
        {
            const std::lock_guard<std::mutex> g (lock);
            statuses.add (message);
        }

        if (onStatus)
            onStatus (message);
    }
    void setProgress (double value) override                     { const std::lock_guard<std::mutex> g (lock); values.push_back (value); }

    juce::StringArray getStatuses()       { const std::lock_guard<std::mutex> g (lock); return statuses; }
    std::vector<double> getValues()       { const std::lock_guard<std::mutex> g (lock); return values; }
    void clear()                          { const std::lock_guard<std::mutex> g (lock); statuses.clear(); values.clear(); }

    /** Called on the worker's thread with each status line: a test's way to
        act at a point of the run. Set it before the run. */
    std::function<void (const juce::String&)> onStatus;

private:
    std::mutex lock;
    juce::StringArray statuses;
    std::vector<double> values;
};

/** A firmware server on loopback publishing images for both models; the
    catalogue honours the beta and alpha switches. */
class FirmwareServer
{
public:
    FirmwareServer();

    /** Publishes the image (served as `served` when given) and lists it with
        the digest of `image`. */
    void publish (DeviceID model, const juce::String& version, const juce::MemoryBlock& image,
                  std::optional<std::string> served = std::nullopt);
    /** Takes the version out of the catalogue (its image stays served). */
    void withdraw (DeviceID model, const juce::String& version);

    /** A small valid image: pages 4 (encrypted) and 5, so code pages 6 to 31
        (to 47 after 4.0) are empty. */
    static juce::MemoryBlock makeImage (DeviceID model, const juce::String& version);
    static std::vector<Page> pagesOf (const juce::String& version);

    juce::String getRootAddress() const { return http.getRootAddress(); }
    TestHttpServer http;

private:
    struct Entry { int model; juce::String version; juce::String digest; };
    std::mutex lock;
    std::vector<Entry> entries;
};

/** Wakes a worker's waits (its restart polls) every few milliseconds, so that
    runs do not spend 200 ms per poll; the polls themselves stay as they are. */
class WaitSkipper
{
public:
    explicit WaitSkipper (juce::Thread& workerToWake);
    ~WaitSkipper();

private:
    juce::Thread& worker;
    std::atomic<bool> stop { false };
    std::thread thread;
};

/** A short decaying tone in a WAV file: a click sound to upload. */
juce::File writeClickSource (const juce::File& file);

/** The simulated world and a worker on it. */
class UpgradeEngineTest : public SimulatorTest
{
protected:
    struct Outcome
    {
        int calls = 0;
        bool clickUpload = false;
        bool success = false;
        juce::String message;
    };

    /** On `firmware`, or on another server when its root is given. */
    std::unique_ptr<FirmwareUpgrader> makeWorker (RunProgress* progressToUse, const juce::String& serverRoot = {});
    std::unique_ptr<Upgrader> makeUpgrader (RunProgress* progressToUse);

    /** The MIDI ports the workers use: the simulator's, unless a test runs
        them through the system's. */
    virtual std::unique_ptr<Halvorin::MidiPortLayer> makePortLayer();

    /** Runs the message loop until the run's callback came. */
    bool waitForOutcome (int timeoutMs = 30000);

    /** Checks, fetches the list and upgrades to `version` as the dialogs do. */
    bool checkAndUpgrade (FirmwareUpgrader& worker, const juce::String& version);

    /** The device holds the image's pages, its empty code pages are erased,
        and it stores the version. */
    static ::testing::AssertionResult holdsImage (SimulatedDevice& device, const juce::String& version);

    /** Fast restarts, short time-outs. */
    void makeDevicesQuick (SimulatedDevice& device);

    /** A fresh bus with one quick Zinda II on 2.0 in this mode, and 2.1
        published on `server`; no outcome yet. */
    SimulatedDevice& freshZindaOffered21 (FirmwareServer& server, Mode mode);

    FirmwareServer firmware;
    RecordingProgress progress;
    Outcome outcome;
};

} // namespace HalvorinTest
