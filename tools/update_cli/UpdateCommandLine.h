#pragma once

#include <halvorin_upgrade/halvorin_upgrade.h>

namespace Halvorin
{

/** The arguments of halvorin-update, read and checked before anything
    reaches a device. Options may come anywhere; "--" ends them; the flags
    -y, -h, -q and -v may be bundled ("-yv"). */
class UpdateCommandLine
{
public:
    enum class Command { none, help, version, devices, check, upgrade, install, click, doctor, history, clicks, rollback };

    /** Which devices a command concerns, and so whether it takes --device and --all. */
    enum class DeviceNeed
    {
        none,       // help, version: nothing is asked
        system,     // doctor: the computer and whatever is plugged in
        kept,       // history, clicks: what this computer keeps; no device is asked, --device picks one's
        every,      // devices: every device found
        one,        // the one device, or the one at --device
        oneOrAll    // as one, or every device with --all
    };

    static DeviceNeed getDeviceNeed (Command command);

    /** The most devices --jobs updates at a time. */
    static constexpr int maxJobs = 32;

    /** The command's operand is a file to read (install, click), unless
        the command line takes what is kept instead (--from-cache, --restore). */
    static bool takesFile (Command command);
    /** Whether this command line reads a file (takesFile, and nothing kept instead). */
    bool readsFile() const;
    /** Whether this command line may name several devices with --device:
        an image file or a sound put on each of them. */
    bool takesSeveralDevices() const;

    /** Reads the arguments (without the program name); on a usage error the
        result's `error` says what is wrong (and `json` whether a JSON answer
        was asked for before it). */
    static UpdateCommandLine parse (const juce::StringArray& arguments);

    /** A command line refused for this reason. */
    static UpdateCommandLine refuse (const juce::String& error);

    /** The help text, for the program of this name. */
    static juce::String getUsage (const juce::String& programName);
    /** The help of one command: its synopsis, what it does, its options and those of every command. */
    static juce::String getCommandUsage (const juce::String& programName, Command command);

    /** The options a command takes besides those every command takes, as
        typed ("--sha256"; "-y" beside "--yes"); for Command::none, those every
        command takes. The completion and the manual page are held to these. */
    static juce::StringArray getOptionWords (Command command);

    /** Every command's name as typed, help and version included. */
    static juce::StringArray getCommandNames();

    /** The command's name as typed ("upgrade"); empty for none. */
    static juce::String getName (Command command);

    Command command = Command::none;
    Command helpTopic = Command::none;  // help: the command whose help was asked for; none: all
    juce::String error;

    juce::String serverRootAddress;     // empty: the maker's server
    bool json = false;
    bool verbose = false;
    bool quiet = false;                 // only the result: no progress, no lines before the question
    bool jsonProgress = false;          // the run's progress as JSON events on standard error
    bool beta = false;
    bool alpha = false;
    bool yes = false;
    bool allowDowngrade = false;
    bool allowReinstall = false;        // install the version the device has again, with --yes
    UsbPortPath device;                 // --device: the one device concerned (the first named); empty for the one connected
    std::vector<UsbPortPath> devices;   // every --device, in the order given (install, click: several)
    bool all = false;                   // --all: every device connected, one after another
    int jobs = 1;                       // --all, several --device: how many devices are updated at a time
    juce::String version;               // upgrade: empty for the newest
    juce::File file;                    // install: the image; click: the audio file
    bool fileFromStandardInput = false; // install -: the image comes on standard input
    juce::String sha256;                // install: empty when not given
    int slot = 0;                       // click: 1 to 4
    bool offline = false;               // upgrade: from the images kept, without the server
    juce::String fromCache;             // install: the kept image of this version instead of a file
    int restoreSlot = 0;                // click: the click kept for this slot instead of a file
    bool fadeIn = false, fadeOut = false, normalise = false, resample = false;
};

} // namespace Halvorin
