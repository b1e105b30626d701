#pragma once

#include <halvorin_upgrade/halvorin_upgrade.h>

namespace Halvorin
{

/** The arguments of halvorin-update, read and checked before anything
    reaches a device. */
class UpdateCommandLine
{
public:
    enum class Command { none, help, devices, check, upgrade, install, click };

    /** Reads the arguments (without the program name); on a usage error the
        result's `error` says what is wrong. */
    static UpdateCommandLine parse (const juce::StringArray& arguments);

    /** A command line refused for this reason. */
    static UpdateCommandLine refuse (const juce::String& error);

    static const char* getUsage();

    Command command = Command::none;
    juce::String error;

    juce::String serverRootAddress;     // empty: the maker's server
    bool json = false;
    bool beta = false;
    bool alpha = false;
    bool yes = false;
    juce::String version;               // upgrade: empty for the newest
    juce::File file;                    // install: the image; click: the audio file
    juce::String sha256;                // install: empty when not given
    int slot = 0;                       // click: 1 to 4
    bool fadeIn = false, fadeOut = false, normalise = false, resample = false;
};

} // namespace Halvorin
