#include "SimulatedDeviceStore.h"

#include <DemoSetup.h>

namespace Halvorin::Simulation
{

namespace
{
    using Mode = SimulatedDevice::Mode;

    juce::String modeName (Mode mode)
    {
        switch (mode)
        {
            case Mode::bootloader:  return "bootloader";
            case Mode::unplugged:   return "unplugged";
            case Mode::normal:
            default:                return "normal";
        }
    }

    std::optional<Mode> modeNamed (const juce::String& name)
    {
        if (name == "normal")      return Mode::normal;
        if (name == "bootloader")  return Mode::bootloader;
        if (name == "unplugged")   return Mode::unplugged;
        return std::nullopt;
    }

    constexpr size_t flashBytes = sizeof (std::array<std::array<juce::uint32, SimulatedDevice::pageWords>, SimulatedDevice::numPages>);
}

bool SimulatedDeviceStore::parseDescriptions (const juce::String& text, std::vector<Description>& devices, juce::String& error)
{
    devices.clear();

    if (text == "none")
        return true;

    for (const auto& item : juce::StringArray::fromTokens (text, ",", ""))
    {
        const auto fields = juce::StringArray::fromTokens (item, ":", "");
        Description device;
        const auto model = fields[0].toLowerCase();
        const auto mode = modeNamed (fields[1].toLowerCase());
        device.hardwareId = model == "cadentor" ? 1 : (model == "zinda2" ? 16 : 0);

        if (fields.size() < 3 || fields.size() > 4 || device.hardwareId == 0 || ! mode.has_value() || *mode == Mode::unplugged
            || (fields.size() == 4 && fields[3] != "old"))
        {
            error = "a simulated device is MODEL:MODE:VERSION[:old], with MODEL cadentor or zinda2, MODE normal or "
                    "bootloader, VERSION such as 2.0 or none; not '" + item + "'";
            return false;
        }

        device.mode = *mode;
        device.oldFirmwareFormat = fields.size() == 4;

        if (fields[2] != "none")
        {
            const auto number = fields[2].upToFirstOccurrenceOf ("-", false, false);
            const auto kind = fields[2].fromFirstOccurrenceOf ("-", true, false);
            const auto major = number.upToFirstOccurrenceOf (".", false, false);
            const auto minor = number.fromFirstOccurrenceOf (".", false, false);
            const auto isPart = [] (const juce::String& part)
            { return part.isNotEmpty() && part.length() <= 3 && part.containsOnly ("0123456789") && part.getIntValue() < 128; };

            device.versionBlob = SimulatedFirmwareServer::blobOf (fields[2]);

            if (! isPart (major) || ! isPart (minor) || ! (kind.isEmpty() || kind == "-beta" || kind == "-alpha"))
            {
                error = "'" + fields[2] + "' is not a firmware version";
                return false;
            }
        }

        devices.push_back (device);
    }

    return true;
}

juce::File SimulatedDeviceStore::getDefaultFile()
{
    const juce::File cacheHome (juce::SystemStats::getEnvironmentVariable ("XDG_CACHE_HOME", {}));
    const auto base = juce::File::isAbsolutePath (cacheHome.getFullPathName())
                          ? cacheHome
                          : juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".cache");
    return base.getChildFile ("halvorin-update-demo").getChildFile ("devices.json");
}

SimulatedDeviceStore::SimulatedDeviceStore (juce::File fileToUse) : file (std::move (fileToUse)) {}

SimulatedDevice& SimulatedDeviceStore::add (SimulatedBus& bus, const Description& description)
{
    const auto plugged = description.mode == Mode::unplugged ? Mode::normal : description.mode;
    auto& device = bus.addDevice (description.hardwareId, description.versionBlob, plugged);

    if (description.oldFirmwareFormat)
    {
        const std::lock_guard<std::mutex> guard (bus.getLock());
        device.oldFirmwareFormat = true;
    }

    if (description.mode == Mode::unplugged)
        bus.unplug (device);

    return device;
}

bool SimulatedDeviceStore::plugIn (SimulatedBus& bus, const std::optional<std::vector<Description>>& described, juce::String& error)
{
    devices.clear();

    if (described.has_value())
    {
        for (const auto& description : *described)
            devices.push_back (&add (bus, description));

        return true;
    }

    if (! file.existsAsFile())
    {
        devices.push_back (&add (bus, { DemoSetup::deviceHardwareId, Mode::normal,
                                        SimulatedFirmwareServer::blobOf (DemoSetup::deviceVersion), false }));
        return true;
    }

    const auto state = juce::JSON::parse (file.loadFileAsString());
    const auto* list = state["devices"].getArray();

    if (list == nullptr)
    {
        error = "The simulated devices in " + file.getFullPathName() + " cannot be read; start afresh with --sim-reset";
        return false;
    }

    for (const auto& stored : *list)
    {
        Description description;
        description.hardwareId = stored["hardwareId"];
        description.versionBlob = (juce::uint16) (int) stored["versionBlob"];
        description.oldFirmwareFormat = stored["oldFirmwareFormat"];
        const auto mode = modeNamed (stored["mode"].toString());
        juce::MemoryBlock flash;

        if ((description.hardwareId != 1 && description.hardwareId != 16) || ! mode.has_value()
            || ! flash.fromBase64Encoding (stored["flash"].toString()) || flash.getSize() != flashBytes)
        {
            error = "The simulated devices in " + file.getFullPathName() + " cannot be read; start afresh with --sim-reset";
            return false;
        }

        description.mode = *mode;
        auto& device = add (bus, description);
        const std::lock_guard<std::mutex> guard (bus.getLock());
        std::memcpy (device.flash.data(), flash.getData(), flashBytes);

        if (const auto* encrypted = stored["encryptedPages"].getArray())
            for (const auto& page : *encrypted)
                if ((int) page >= 0 && (int) page < SimulatedDevice::numPages)
                    device.pageStoredEncrypted[(size_t) (int) page] = true;

        devices.push_back (&device);
    }

    return true;
}

bool SimulatedDeviceStore::save (SimulatedBus& bus, juce::String& error)
{
    bus.waitUntilIdle();
    juce::Array<juce::var> list;

    for (auto* device : devices)
    {
        const auto mode = bus.modeOf (*device);
        const std::lock_guard<std::mutex> guard (bus.getLock());
        auto* stored = new juce::DynamicObject();
        juce::Array<juce::var> encrypted;

        for (int page = 0; page < SimulatedDevice::numPages; ++page)
            if (device->pageStoredEncrypted[(size_t) page])
                encrypted.add (page);

        stored->setProperty ("hardwareId", device->hardwareId);
        stored->setProperty ("mode", modeName (mode));
        stored->setProperty ("versionBlob", (int) device->versionBlob);
        stored->setProperty ("oldFirmwareFormat", device->oldFirmwareFormat);
        stored->setProperty ("flash", juce::MemoryBlock (device->flash.data(), flashBytes).toBase64Encoding());
        stored->setProperty ("encryptedPages", encrypted);
        list.add (stored);
    }

    auto* state = new juce::DynamicObject();
    state->setProperty ("devices", list);

    if (! file.getParentDirectory().createDirectory() || ! file.replaceWithText (juce::JSON::toString (state), false, false, "\n"))
    {
        error = "Cannot write the simulated devices to " + file.getFullPathName();
        return false;
    }

    return true;
}

} // namespace Halvorin::Simulation
