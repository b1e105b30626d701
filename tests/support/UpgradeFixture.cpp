/*
 * Builds the shared world of the firmware upgrade tests: a loopback server that lists and serves
 * images, a helper thread that cuts a worker's waits short, and a fixture that makes workers on
 * simulated MIDI ports. publish stores an image and its catalogue entry; a worker fetches both and
 * writes the image to a simulated device, whose flash holdsImage then compares with the pagesOf
 * pattern that makeImage built from. Run results arrive through callbacks that overwrite outcome,
 * so a test waits for them on the message loop. The catalogue and the bus each have their own
 * lock.
 */
#include "UpgradeFixture.h"

#include <httplib.h>

namespace HalvorinTest
{

FirmwareServer::FirmwareServer()
{
    http.handle ("/", [this] (const httplib::Request& request, httplib::Response& response)
    {
        // A request without deviceid yields an empty string, which atoi turns into 0, so it
        // matches no entry unless one was published for model 0.
        const int model = std::atoi (request.get_param_value ("deviceid").c_str());
        const bool beta = request.has_param ("beta"), alpha = request.has_param ("alpha");
        juce::StringArray listed;
        {
            const std::lock_guard<std::mutex> guard (lock);

            for (const auto& entry : entries)
            {
                const FirmwareVersion version (entry.version);

                // Only the presence of a switch counts, not its value. With 2.1 and 2.2-beta
                // published for a model, a plain request lists 2.1 and one with beta lists both.
                if (entry.model == model && (beta || ! version.isBetaVersion()) && (alpha || ! version.isAlphaVersion()))
                    listed.add (entry.version + ":" + entry.digest);
            }
        }

        response.set_content (("FWLIST:" + listed.joinIntoString (";")).toStdString(), "text/plain");
    });
}

void FirmwareServer::publish (DeviceID model, const juce::String& version, const juce::MemoryBlock& image,
                              std::optional<std::string> served)
{
    const FirmwareVersion parsed (version);
    const auto folder = parsed.isBetaVersion() ? "beta/" : (parsed.isAlphaVersion() ? "alpha/" : "");
    const auto path = "/" + juce::String (folder).toStdString() + "firmware-" + model.toStringCompact().toStdString()
                      + "-" + version.toStdString() + ".fw";

    if (served.has_value())
        http.serve (path, *served);
    else
        http.serve (path, image);

    // The image is served before its entry is added, so a version a client finds in the list can
    // be fetched. A second publish of the same version adds a second entry; it replaces nothing.
    const std::lock_guard<std::mutex> guard (lock);
    entries.push_back ({ (int) model.getHardwareId(), version, Halvorin::FirmwareImageBuilder::sha256 (image) });
}

void FirmwareServer::withdraw (DeviceID model, const juce::String& version)
{
    const std::lock_guard<std::mutex> guard (lock);
    entries.erase (std::remove_if (entries.begin(), entries.end(), [&] (const Entry& entry)
                   { return entry.model == (int) model.getHardwareId() && entry.version == version; }),
                   entries.end());
}

std::vector<Page> FirmwareServer::pagesOf (const juce::String& version)
{
    std::vector<Page> pages;
    // Contents depend on the version, so a device still holding another version's pages fails the
    // comparison in holdsImage.
    const auto seed = (juce::uint32) FirmwareVersion (version).getVersionBlob();

    for (const auto& [number, encrypted] : { std::pair { 4u, true }, std::pair { 5u, false } })
    {
        Page page { number, encrypted, {} };

        // The unsigned arithmetic wraps modulo 2^32. A seed of 0x101 gives 0x01059497 as word 0 of
        // page 4 and 0x01069498 as word 0 of page 5; later words step by 0x9E3779B9.
        for (size_t i = 0; i < page.words.size(); ++i)
            page.words[i] = seed * 0x01000193u + number * 0x10001u + (juce::uint32) i * 0x9E3779B9u;

        pages.push_back (page);
    }

    return pages;
}

juce::MemoryBlock FirmwareServer::makeImage (DeviceID model, const juce::String& version)
{
    return Halvorin::FirmwareImageBuilder::build ((int) model.getHardwareId(), FirmwareVersion (version).getVersionBlob(),
                                                  { 0x01020304, 0x05060708, 0x090A0B0C, 0x0D0E0F10 }, pagesOf (version));
}

//==============================================================================
WaitSkipper::WaitSkipper (juce::Thread& workerToWake) : worker (workerToWake)
{
    thread = std::thread ([this]
    {
        while (! stop)
        {
            // Long enough that the worker's 30 restart polls still outlast a
            // simulated restart on a loaded machine (a sanitizer build, many
            // sweeps at once): the polls end as soon as the device is back.
            std::this_thread::sleep_for (std::chrono::milliseconds (25));
            // A notify that comes while the worker is not waiting stays pending, so its next wait
            // returns at once.
            worker.notify();
        }
    });
}

WaitSkipper::~WaitSkipper()
{
    // The flag must be set before the join, or the loop would not end. The worker has to outlive
    // this object, since the thread calls notify on it.
    stop = true;
    thread.join();
}

//==============================================================================
juce::File writeClickSource (const juce::File& file)
{
    juce::WavAudioFormat wav;
    // FileOutputStream writes at the end of an existing file, so an old one has to go first.
    file.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream> (file);
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), 44100.0, 1, 16, {}, 0));
    // The writer owns the stream now; keeping it in the unique_ptr as well would delete it twice.
    stream.release();
    juce::AudioBuffer<float> buffer (1, 6000);
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        buffer.setSample (0, i, 0.6f * std::sin ((float) i * 0.05f) * std::exp (-(float) i / 1500.0f));
    writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
    return file;
}

std::unique_ptr<FirmwareUpgrader> UpgradeEngineTest::makeWorker (RunProgress* progressToUse, const juce::String& serverRoot)
{
    return std::make_unique<FirmwareUpgrader> (
        [this] (bool success, const juce::String& message) { outcome = { outcome.calls + 1, false, success, message }; },
        [this] (bool success, const juce::String& message) { outcome = { outcome.calls + 1, true, success, message }; },
        new Halvorin::MIDISysExComm (makePortLayer()),
        serverRoot.isNotEmpty() ? serverRoot : firmware.getRootAddress(), progressToUse);
}

std::unique_ptr<Upgrader> UpgradeEngineTest::makeUpgrader (RunProgress* progressToUse)
{
    return std::make_unique<Upgrader> (
        [this] (bool success, const juce::String& message) { outcome = { outcome.calls + 1, false, success, message }; },
        [this] (bool success, const juce::String& message) { outcome = { outcome.calls + 1, true, success, message }; },
        new Halvorin::MIDISysExComm (makePortLayer()),
        firmware.getRootAddress(), progressToUse);
}

std::unique_ptr<Halvorin::MidiPortLayer> UpgradeEngineTest::makePortLayer()
{
    return std::make_unique<Halvorin::Simulation::SimulatedMidiPortLayer>();
}

bool UpgradeEngineTest::waitForOutcome (int timeoutMs)
{
    // Comparing with the count so far, not with zero, lets one fixture wait for a second run.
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
    // A time-out stops here, so success is read only after this run's own callback has set it.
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

    for (const auto page : Halvorin::FirmwareDownloader::getEmptyCodePageNumbers (target, present))
        for (const auto word : device.flash[page])
            if (word != SimulatedDevice::erasedWord)
                return ::testing::AssertionFailure() << "code page " << page << " is not erased";

    return ::testing::AssertionSuccess();
}

SimulatedDevice& UpgradeEngineTest::freshZindaOffered21 (FirmwareServer& server, Mode mode)
{
    // The bus is reset before the device is added, and outcome is cleared at the end, so no result
    // of an earlier run carries over.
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
