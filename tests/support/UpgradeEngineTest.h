#pragma once

#include "FirmwareServer.h"
#include "RecordingProgress.h"
#include "SimulatorTest.h"
#include "WaitSkipper.h"

#include <SimulatedMidiPortLayer.h>
#include <halvorin_upgrade/halvorin_upgrade_internal.h>

namespace HalvorinTest
{

using Halvorin::BootloaderComm;
using Halvorin::DeviceID;
using Halvorin::FirmwareUpgrader;
using Halvorin::FirmwareVersion;
using Halvorin::Upgrader;
using Page = Halvorin::FirmwareImageBuilder::Page;
using RunProgress = Halvorin::RunProgress;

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
    std::unique_ptr<Upgrader> makeUpgrader (RunProgress* progressToUse, const juce::String& serverRoot = {});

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
