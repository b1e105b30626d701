/*
 * Drives firmware upgrades and click uploads against simulated MIDI devices and a local firmware
 * server. A worker's callbacks store their result in `outcome`, and the message loop runs until
 * its call count grows, which is how a test learns that a run ended. The image check then compares
 * the simulated flash with what the server publishes. Device fields are read and set under the bus
 * lock, a plain mutex, so a caller must not already hold it.
 */
#include "UpgradeEngineTest.h"

namespace HalvorinTest
{

juce::File writeClickSource (const juce::File& file)
{
    juce::WavAudioFormat wav;
    file.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream> (file);
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), 44100.0, 1, 16, {}, 0));
    // The writer owns the stream from here and deletes it; keeping both pointers would delete it
    // twice.
    stream.release();
    juce::AudioBuffer<float> buffer (1, 6000);
    // At 44100 Hz the 6000 samples last about 136 ms, and the envelope falls to exp (-4), about 2
    // % of its start, so the sound ends almost silent.
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        buffer.setSample (0, i, 0.6f * std::sin ((float) i * 0.05f) * std::exp (-(float) i / 1500.0f));
    writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
    return file;
}

std::unique_ptr<FirmwareUpgrader> UpgradeEngineTest::makeWorker (RunProgress* progressToUse, const juce::String& serverRoot)
{
    // The first callback reports a firmware run, the second a click upload: the flag after the
    // count tells them apart.
    return std::make_unique<FirmwareUpgrader> (
        [this] (bool success, const juce::String& message) { outcome = { outcome.calls + 1, false, success, message }; },
        [this] (bool success, const juce::String& message) { outcome = { outcome.calls + 1, true, success, message }; },
        new Halvorin::MIDISysExComm (makePortLayer()),
        serverRoot.isNotEmpty() ? serverRoot : firmware.getRootAddress(), progressToUse);
}

std::unique_ptr<Upgrader> UpgradeEngineTest::makeUpgrader (RunProgress* progressToUse, const juce::String& serverRoot)
{
    return std::make_unique<Upgrader> (
        [this] (bool success, const juce::String& message) { outcome = { outcome.calls + 1, false, success, message }; },
        [this] (bool success, const juce::String& message) { outcome = { outcome.calls + 1, true, success, message }; },
        new Halvorin::MIDISysExComm (makePortLayer()),
        serverRoot.isNotEmpty() ? serverRoot : firmware.getRootAddress(), progressToUse);
}

std::unique_ptr<Halvorin::MidiPortLayer> UpgradeEngineTest::makePortLayer()
{
    return std::make_unique<Halvorin::Simulation::SimulatedMidiPortLayer>();
}

bool UpgradeEngineTest::waitForOutcome (int timeoutMs)
{
    // The wait is for a higher count, so the callback of an earlier run, already counted, does not
    // end it.
    const int callsBefore = outcome.calls;
    return runMessageLoopUntil ([&] { return outcome.calls > callsBefore; }, timeoutMs);
}

bool UpgradeEngineTest::checkAndUpgrade (FirmwareUpgrader& worker, const juce::String& version)
{
    if (! worker.checkIfDeviceConnected (false) || ! worker.checkIfDeviceIsStillConnected())
        return false;

    juce::StringArray list;

    if (! worker.getFirmwareList (list))
        return false;

    worker.setFirmwareTargetVersion (version);
    worker.launchRun();
    // The success flag is read only after a new callback, so one left by an earlier run cannot
    // pass for this one.
    return waitForOutcome() && outcome.success;
}

::testing::AssertionResult UpgradeEngineTest::holdsImage (SimulatedDevice& device, const juce::String& version)
{
    std::lock_guard<std::mutex> guard (SimulatedBus::get().getLock());
    const FirmwareVersion target (version);

    if (device.versionBlob != target.getVersionBlob())
        return ::testing::AssertionFailure() << "stored version 0x" << juce::String::toHexString (device.versionBlob);

    juce::Array<juce::uint32> present;

    for (const auto& page : FirmwareServer::pagesOf (version))
    {
        present.add (page.number);

        if (device.flash[page.number] != page.words || device.pageStoredEncrypted[page.number] != page.encrypted)
            return ::testing::AssertionFailure() << "page " << page.number << " differs";
    }

    // An image for 2.1 with pages 4 and 5, for example, leaves 6 to 31 to check: a word left there
    // by older firmware fails the comparison.
    for (const auto page : Halvorin::FirmwareDownloader::getEmptyCodePageNumbers (target, present))
        for (const auto word : device.flash[page])
            if (word != SimulatedDevice::erasedWord)
                return ::testing::AssertionFailure() << "code page " << page << " is not erased";

    return ::testing::AssertionSuccess();
}

SimulatedDevice& UpgradeEngineTest::freshZindaOffered21 (FirmwareServer& server, Mode mode)
{
    bus.reset();
    server.publish (DeviceID::HWID_ZINDA_II, "2.1", FirmwareServer::makeImage (DeviceID::HWID_ZINDA_II, "2.1"));
    auto& device = bus.addDevice (16, FirmwareVersion (juce::String ("2.0")).getVersionBlob(), mode);
    makeDevicesQuick (device);
    outcome = {};
    return device;
}

void UpgradeEngineTest::makeDevicesQuick (SimulatedDevice& device)
{
    bus.setTimeoutWaitMs (5);
    std::lock_guard<std::mutex> guard (bus.getLock());
    device.restartDelayMs = 1;
    device.bootloaderEntryDelayMs = 1;
    device.replyDelayMs = 1;
}

} // namespace HalvorinTest
