#include "SimulatedDeviceStore.h"

#include <DemoSetup.h>
#include <halvorin_core/halvorin_core.h>

#include <cmath>
#include <cstdio>

#if JUCE_WINDOWS
 #include <windows.h>
#else
 #include <fcntl.h>
 #include <sys/file.h>
 #include <unistd.h>
#endif

namespace Halvorin::Simulation
{

namespace
{
    using Mode = SimulatedDevice::Mode;

    // modeNamed() must read back each word written here. A mode added to the enum but not to this
    // switch would be saved as "normal".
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

    // Matches exactly, so parseDescriptions() lower-cases the user's text first. "unplugged" is
    // known here because the file may hold it, although parseDescriptions() refuses it.
    std::optional<Mode> modeNamed (const juce::String& name)
    {
        if (name == "normal")      return Mode::normal;
        if (name == "bootloader")  return Mode::bootloader;
        if (name == "unplugged")   return Mode::unplugged;
        return std::nullopt;
    }

    /** A number the file gives as a whole number in [low, high]; nothing for
        any other value (a fraction, 1e300, text). */
    std::optional<int> wholeNumber (const juce::var& value, int low, int high)
    {
        // The type is tested first because a var holding text would also convert to a number: the
        // text "16" is refused, the numbers 16 and 16.0 are taken.
        if (! (value.isInt() || value.isInt64() || value.isDouble()))
            return std::nullopt;

        const auto number = (double) value;

        // The range is written as a negation so that NaN, for which both comparisons are false, is
        // refused too. It is checked before the cast, so the cast meets no value an int cannot
        // hold. With 0 to 255, both 256 and 2.5 give nothing.
        if (! (number >= low && number <= high) || number != std::floor (number))
            return std::nullopt;

        return (int) number;
    }

    /** The deepest nesting of brackets outside strings. */
    int nestingDepth (const juce::String& text)
    {
        // Counts in a plain loop, so the text can be measured before the recursive parser sees it.
        // For {"devices":[{"encryptedPages":[3]}]} the depth goes 1, 2, 3, 4; that is the deepest
        // save() writes, and within maxNesting.
        int depth = 0, deepest = 0;
        bool inString = false, escaped = false;

        for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        {
            const auto c = *p;

            if (inString)
            {
                // An escaped quote does not end the string: in "a\"[" the bracket is still text
                // and is not counted.
                if (escaped)
                    escaped = false;
                else if (c == '\\')
                    escaped = true;
                else if (c == '"')
                    inString = false;

                continue;
            }

            if (c == '"')
                inString = true;
            else if (c == '[' || c == '{')
                deepest = juce::jmax (deepest, ++depth);
            else if (c == ']' || c == '}')
                --depth;
        }

        return deepest;
    }

    // One device's whole flash in bytes: pages times words times 4. plugIn() refuses a stored
    // flash of any other size, because it then copies exactly this many bytes.
    constexpr size_t flashBytes = sizeof (std::array<std::array<juce::uint32, SimulatedDevice::pageWords>, SimulatedDevice::numPages>);
}

bool SimulatedDeviceStore::isPortPath (const juce::String& text)
{
    return Halvorin::UsbPortPath::fromText (text).isValid();
}

namespace
{
    /** Gives each device without a socket the first free one of 1-1, 1-2, ...;
        false when two devices name one socket. */
    bool assignPortPaths (std::vector<SimulatedDeviceStore::Description>& devices, juce::String& error)
    {
        juce::StringArray taken;

        // All named sockets are collected before any is handed out, so a device without one cannot
        // take a socket that is named later in the list. Empty names are no duplicates of each
        // other.
        for (const auto& device : devices)
        {
            if (device.usbPortPath.isNotEmpty() && taken.contains (device.usbPortPath))
            {
                error = "two simulated devices are plugged in at USB port " + device.usbPortPath;
                return false;
            }

            taken.add (device.usbPortPath);
        }

        int next = 1;

        for (auto& device : devices)
        {
            if (device.usbPortPath.isNotEmpty())
                continue;

            // next never has to go back, as every lower number is taken by then. With sockets "",
            // "1-1", "" the first device gets 1-2 and the last 1-3.
            while (taken.contains ("1-" + juce::String (next)))
                ++next;

            device.usbPortPath = "1-" + juce::String (next);
            taken.add (device.usbPortPath);
        }

        return true;
    }
}

// Stops at the first bad item with the reason in error. devices may then hold the items before it,
// so the list means nothing after a false.
bool SimulatedDeviceStore::parseDescriptions (const juce::String& text, std::vector<Description>& devices, juce::String& error)
{
    devices.clear();

    if (text == "none")
        return true;

    for (const auto& described : juce::StringArray::fromTokens (text, ",", ""))
    {
        // Without an @, item is the whole text and socket is empty, which asks for a free socket
        // later. "zinda2:normal:2.0@1-2.3" splits into "zinda2:normal:2.0" and "1-2.3".
        const auto item = described.upToFirstOccurrenceOf ("@", false, false);
        const auto socket = described.fromFirstOccurrenceOf ("@", false, false);

        if (described.containsChar ('@') && socket != "?" && ! isPortPath (socket))
        {
            error = "'" + socket + "' is not a USB port path (such as 1-2 or 1-2.3, or ? where the system does not say it)";
            return false;
        }

        const auto fields = juce::StringArray::fromTokens (item, ":", "");
        Description device;
        // An index past the end of a StringArray gives an empty string, so these reads may come
        // before the field count is checked; a text that is too short fails the test below.
        const auto model = fields[0].toLowerCase();
        const auto mode = modeNamed (fields[1].toLowerCase());
        // 0 marks an unknown model. The ids 1 and 16 are also the two that plugIn() accepts from
        // the file, so a new model has to be added in both places.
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

        // "none" leaves versionBlob at its default, 0xFFFF.
        if (fields[2] != "none")
        {
            const auto number = fields[2].upToFirstOccurrenceOf ("-", false, false);
            // Keeps the hyphen: "2.1-beta" gives "2.1" and "-beta". A bare "2.1-" gives the kind
            // "-" and is refused instead of passing as 2.1.
            const auto kind = fields[2].fromFirstOccurrenceOf ("-", true, false);
            const auto major = number.upToFirstOccurrenceOf (".", false, false);
            const auto minor = number.fromFirstOccurrenceOf (".", false, false);
            // Three digits at most keep the conversion from overflowing. "127" passes and "128"
            // fails; "2.0.1" fails because its minor part is "0.1".
            const auto isPart = [] (const juce::String& part)
            { return part.isNotEmpty() && part.length() <= 3 && part.containsOnly ("0123456789") && part.getIntValue() < 128; };

            device.versionBlob = SimulatedFirmwareServer::blobOf (fields[2]);

            if (! isPart (major) || ! isPart (minor) || ! (kind.isEmpty() || kind == "-beta" || kind == "-alpha"))
            {
                error = "'" + fields[2] + "' is not a firmware version";
                return false;
            }
        }

        // "?" leaves the socket empty, so assignPortPaths() still finds the device a place on the
        // bus; only midiPortPlaced records that the system does not tell it.
        device.midiPortPlaced = socket != "?";
        device.usbPortPath = device.midiPortPlaced ? socket : juce::String();
        devices.push_back (device);
    }

    return assignPortPaths (devices, error);
}

juce::File SimulatedDeviceStore::getDefaultFile()
{
    // The base-directory rules: a relative path in the variable is ignored.
    const auto cacheHome = juce::SystemStats::getEnvironmentVariable ("XDG_CACHE_HOME", {});
    // An unset variable comes back empty and so leads to ~/.cache as well.
    const auto base = cacheHome.startsWithChar ('/')
                          ? juce::File (cacheHome)
                          : juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".cache");
    return base.getChildFile ("halvorin-update-demo").getChildFile ("devices.json");
}

SimulatedDeviceStore::SimulatedDeviceStore (juce::File fileToUse) : file (std::move (fileToUse)) {}

struct SimulatedDeviceStore::HeldLock
{
    enum class Attempt { taken, heldElsewhere, failed };

   #if JUCE_WINDOWS
    HANDLE handle = INVALID_HANDLE_VALUE;
    ~HeldLock() { if (handle != INVALID_HANDLE_VALUE) CloseHandle (handle); }

    /** Opened without sharing: a second open fails while this one lasts. */
    Attempt tryTake (const juce::File& lockFile)
    {
        handle = CreateFileW (lockFile.getFullPathName().toWideCharPointer(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);

        if (handle != INVALID_HANDLE_VALUE)
            return Attempt::taken;

        return GetLastError() == ERROR_SHARING_VIOLATION ? Attempt::heldElsewhere : Attempt::failed;
    }
   #else
    int descriptor = -1;
    ~HeldLock() { if (descriptor >= 0) close (descriptor); }

    Attempt tryTake (const juce::File& lockFile)
    {
        if (descriptor < 0)
            descriptor = open (lockFile.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);

        if (descriptor < 0)
            return Attempt::failed;

        return flock (descriptor, LOCK_EX | LOCK_NB) == 0 ? Attempt::taken : Attempt::heldElsewhere;
    }
   #endif
};

SimulatedDeviceStore::~SimulatedDeviceStore() = default;

bool SimulatedDeviceStore::takeLock (juce::String& error)
{
    const auto lockFile = file.getSiblingFile (file.getFileName() + ".lock");
    auto lock = std::make_unique<HeldLock>();
    const auto giveUpAt = juce::Time::getMillisecondCounter() + (juce::uint32) lockWaitMs;
    bool told = false;

    for (;;)
    {
        const auto attempt = lock->tryTake (lockFile);

        if (attempt == HeldLock::Attempt::taken)
            break;

        if (attempt == HeldLock::Attempt::failed)
        {
            error = "Cannot lock the simulated devices in " + file.getFullPathName();
            return false;
        }

        if (juce::Time::getMillisecondCounter() > giveUpAt)
        {
            error = "The simulated devices in " + file.getFullPathName() + " are in use by another halvorin-update-demo";
            return false;
        }

        if (! told)
        {
            std::fputs ("Another halvorin-update-demo uses these simulated devices: waiting for it to end...\n", stderr);
            std::fflush (stderr);
            told = true;
        }

        juce::Thread::sleep (50);
    }

    heldLock = std::move (lock);
    return true;
}

SimulatedDevice& SimulatedDeviceStore::add (SimulatedBus& bus, const Description& description)
{
    const auto plugged = description.mode == Mode::unplugged ? Mode::normal : description.mode;
    auto& device = bus.addDevice (description.hardwareId, description.versionBlob, plugged, description.usbPortPath);

    {
        const std::lock_guard<std::mutex> guard (bus.getLock());
        device.oldFirmwareFormat = description.oldFirmwareFormat;
        device.midiPortPlaced = description.midiPortPlaced;
        device.midiJackName = description.midiJackName;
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
                                        SimulatedFirmwareServer::blobOf (DemoSetup::deviceVersion), false, DemoSetup::devicePortPath }));
        return true;
    }

    const auto state = readState();
    const auto* list = state.has_value() ? (*state)["devices"].getArray() : nullptr;

    if (list == nullptr)
    {
        error = unreadableText();
        return false;
    }

    // Everything is checked before the first device is plugged in.
    std::vector<std::pair<Description, juce::MemoryBlock>> read;
    std::vector<Description> descriptions;

    for (const auto& stored : *list)
    {
        Description description;
        const auto hardwareId = wholeNumber (stored["hardwareId"], 0, 255);
        const auto versionBlob = wholeNumber (stored["versionBlob"], 0, 0xFFFF);
        const auto mode = modeNamed (stored["mode"].toString());
        juce::MemoryBlock flash;

        if (! hardwareId.has_value() || (*hardwareId != 1 && *hardwareId != 16) || ! versionBlob.has_value() || ! mode.has_value()
            || ! flash.fromBase64Encoding (stored["flash"].toString()) || flash.getSize() != flashBytes)
        {
            error = unreadableText();
            return false;
        }

        description.hardwareId = *hardwareId;
        description.versionBlob = (juce::uint16) *versionBlob;
        description.oldFirmwareFormat = stored["oldFirmwareFormat"];
        description.mode = *mode;
        description.usbPortPath = stored["portPath"].toString();   // none in a file of an earlier version
        description.midiPortPlaced = ! stored.hasProperty ("midiPortPlaced") || (bool) stored["midiPortPlaced"];

        if (stored.hasProperty ("midiJackName"))
            description.midiJackName = stored["midiJackName"].toString();

        if (description.usbPortPath.isNotEmpty() && ! isPortPath (description.usbPortPath))
        {
            error = unreadableText();
            return false;
        }

        read.emplace_back (description, std::move (flash));
        descriptions.push_back (description);
    }

    if (! assignPortPaths (descriptions, error))
    {
        error = unreadableText();
        return false;
    }

    for (size_t i = 0; i < read.size(); ++i)
        read[i].first.usbPortPath = descriptions[i].usbPortPath;

    for (auto& [description, flash] : read)
    {

        auto& device = add (bus, description);
        const std::lock_guard<std::mutex> guard (bus.getLock());
        std::memcpy (device.flash.data(), flash.getData(), flashBytes);
        devices.push_back (&device);
    }

    for (size_t i = 0; i < read.size(); ++i)
    {
        auto& device = *devices[i];
        const std::lock_guard<std::mutex> guard (bus.getLock());

        if (const auto* encrypted = (*list)[(int) i]["encryptedPages"].getArray())
            for (const auto& page : *encrypted)
                if (const auto number = wholeNumber (page, 0, SimulatedDevice::numPages - 1))
                    device.pageStoredEncrypted[(size_t) *number] = true;
    }

    return true;
}

juce::String SimulatedDeviceStore::unreadableText() const
{
    return "The simulated devices in " + file.getFullPathName() + " cannot be read; start afresh with --sim-reset";
}

std::optional<juce::var> SimulatedDeviceStore::readState() const
{
    juce::MemoryBlock bytes;

    if (Halvorin::OutsideFile::read (file, Halvorin::OutsideFile::Accept::regularFiles, maxFileBytes, bytes) != Halvorin::OutsideFile::Read::complete)
        return std::nullopt;

    const auto text = Halvorin::OutsideText::fromBytes (bytes.getData(), bytes.getSize());

    if (! text.has_value() || nestingDepth (*text) > maxNesting)
        return std::nullopt;

    juce::var state;

    if (juce::JSON::parse (*text, state).failed())
        return std::nullopt;

    return state;
}

bool SimulatedDeviceStore::canSave (juce::String& error) const
{
    const auto folder = file.getParentDirectory();

    // The folder is created in order to be tested, so an empty one may stay behind. An existing
    // file needs write access of its own; for a new one the folder's counts.
    if (folder.createDirectory() && folder.isDirectory() && ! file.isDirectory()
        && (file.existsAsFile() ? file.hasWriteAccess() : folder.hasWriteAccess()))
        return true;

    error = "Cannot write the simulated devices to " + file.getFullPathName();
    return false;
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
        stored->setProperty ("portPath", device->usbPortPath);
        stored->setProperty ("midiPortPlaced", device->midiPortPlaced);
        stored->setProperty ("midiJackName", device->midiJackName);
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
