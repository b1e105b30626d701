#include "UpdateCommandLine.h"

namespace Halvorin
{

namespace
{
    using Command = UpdateCommandLine::Command;

    Command commandNamed (const juce::String& name)
    {
        if (name == "devices")  return Command::devices;
        if (name == "check")    return Command::check;
        if (name == "upgrade")  return Command::upgrade;
        if (name == "install")  return Command::install;
        if (name == "click")    return Command::click;
        if (name == "help")     return Command::help;
        return Command::none;
    }

    /** Which flags a command takes. */
    bool takes (Command command, const juce::String& option)
    {
        if (option == "--server")
            return true;

        switch (command)
        {
            case Command::devices:  return option == "--json";
            case Command::check:    return option == "--json" || option == "--beta" || option == "--alpha";
            case Command::upgrade:  return option == "--beta" || option == "--alpha" || option == "--yes";
            case Command::install:  return option == "--sha256" || option == "--yes";
            case Command::click:
                return option == "--slot" || option == "--fade-in" || option == "--fade-out" || option == "--normalise"
                       || option == "--resample";
            case Command::help:
            case Command::none:
            default:
                return false;
        }
    }

    bool takesValue (const juce::String& option)
    {
        return option == "--server" || option == "--sha256" || option == "--slot";
    }
}

const char* UpdateCommandLine::getUsage()
{
    return "usage: halvorin-update [--server URL] COMMAND [OPTIONS]\n"
           "\n"
           "  devices [--json]\n"
           "      The connected device: model, mode, firmware version, and any problem.\n"
           "  check [--beta] [--alpha] [--json]\n"
           "      The firmware published for the device and whether an update is available.\n"
           "  upgrade [VERSION] [--beta] [--alpha] [--yes]\n"
           "      Installs VERSION from the server (by default the newest), also an older one.\n"
           "  install FILE.fw [--sha256 HEX] [--yes]\n"
           "      Installs a firmware image file, after every check a download gets.\n"
           "  click --slot 1-4 AUDIOFILE [--fade-in] [--fade-out] [--normalise] [--resample]\n"
           "      Uploads a custom click sound into one of the device's four slots.\n"
           "\n"
           "  --server URL   another firmware server root (for example a staging server)\n"
           "  --yes          do not ask for confirmation (needed when not on a terminal)\n"
           "\n"
           "Exit status: 0 success (check: up to date), 1 failure, 2 usage error,\n"
           "3 check: an update is available.\n";
}

UpdateCommandLine UpdateCommandLine::refuse (const juce::String& error)
{
    UpdateCommandLine line;
    line.error = error;
    return line;
}

UpdateCommandLine UpdateCommandLine::parse (const juce::StringArray& arguments)
{
    UpdateCommandLine line;
    juce::StringArray operands;
    juce::StringArray options;
    juce::StringArray values;

    const auto fail = [&line] (const juce::String& message)
    {
        line.command = Command::none;
        line.error = message;
        return line;
    };

    for (int i = 0; i < arguments.size(); ++i)
    {
        const auto& argument = arguments[i];

        if (argument == "-h" || argument == "--help")
        {
            line.command = Command::help;
            return line;
        }

        if (! argument.startsWith ("--") || argument == "--")
        {
            operands.add (argument);
            continue;
        }

        auto option = argument.upToFirstOccurrenceOf ("=", false, false);
        juce::String value;

        if (argument.containsChar ('='))
            value = argument.fromFirstOccurrenceOf ("=", false, false);
        else if (takesValue (option))
        {
            if (i + 1 >= arguments.size())
                return fail ("the option " + option + " needs a value");

            value = arguments[++i];
        }

        options.add (option);
        values.add (value);
    }

    if (operands.isEmpty())
        return fail ("no command given");

    line.command = commandNamed (operands[0]);

    if (line.command == Command::none)
        return fail ("unknown command '" + operands[0] + "'");

    if (line.command == Command::help)
        return line;

    const auto commandName = operands[0];
    operands.remove (0);

    for (int i = 0; i < options.size(); ++i)
    {
        const auto& option = options[i];
        const auto& value = values[i];

        if (! takes (line.command, option))
            return fail ("unknown option '" + option + "' for the command " + commandName);

        if (value.isNotEmpty() && ! takesValue (option))
            return fail ("the option " + option + " takes no value");

        if (option == "--server")
        {
            if (! (value.startsWith ("http://") || value.startsWith ("https://")) || value.containsAnyOf (" \t\r\n"))
                return fail ("the server address must be an http:// or https:// address");

            line.serverRootAddress = value.endsWithChar ('/') ? value : value + "/";
        }
        else if (option == "--json")       line.json = true;
        else if (option == "--beta")       line.beta = true;
        else if (option == "--alpha")      line.alpha = true;
        else if (option == "--yes")        line.yes = true;
        else if (option == "--fade-in")    line.fadeIn = true;
        else if (option == "--fade-out")   line.fadeOut = true;
        else if (option == "--normalise")  line.normalise = true;
        else if (option == "--resample")   line.resample = true;
        else if (option == "--sha256")
        {
            line.sha256 = value.toLowerCase();

            if (line.sha256.length() != 64 || ! line.sha256.containsOnly ("0123456789abcdef"))
                return fail ("the SHA-256 digest must be 64 hexadecimal digits");
        }
        else if (option == "--slot")
        {
            if (value.length() != 1 || ! value.containsOnly ("1234"))
                return fail ("the click slot must be 1, 2, 3 or 4");

            line.slot = value.getIntValue();
        }
    }

    const auto operandsExpected = [&] (int most, const char* what) -> bool
    {
        if (operands.size() > most)
        {
            line.error = "unexpected argument '" + operands[most] + "'";
            return false;
        }

        if (operands.size() < most && what != nullptr)
        {
            line.error = juce::String (what) + " is missing";
            return false;
        }

        return true;
    };

    switch (line.command)
    {
        case Command::devices:
        case Command::check:
            if (! operandsExpected (0, nullptr))
                return fail (line.error);
            break;

        case Command::upgrade:
            if (! operandsExpected (1, nullptr))
                return fail (line.error);

            if (operands.size() == 1)
            {
                FirmwareVersion version;

                if (! version.initFromStr (operands[0].trim().toLowerCase()))
                    return fail ("'" + operands[0] + "' is not a firmware version (for example 2.1 or 2.2-beta)");

                line.version = version.toString();
            }
            break;

        case Command::install:
        case Command::click:
            if (! operandsExpected (1, line.command == Command::install ? "the firmware file" : "the audio file"))
                return fail (line.error);

            if (line.command == Command::click && line.slot == 0)
                return fail ("the click slot is missing (--slot 1-4)");

            line.file = juce::File::getCurrentWorkingDirectory().getChildFile (operands[0]);
            break;

        case Command::help:
        case Command::none:
        default:
            break;
    }

    return line;
}

} // namespace Halvorin
