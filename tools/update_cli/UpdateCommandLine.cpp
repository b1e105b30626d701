#include "UpdateCommandLine.h"

namespace Halvorin
{

namespace
{
    using Command = UpdateCommandLine::Command;
    using DeviceNeed = UpdateCommandLine::DeviceNeed;

    /** A command: what it is called, which devices it concerns, the options
        it takes besides those every command takes (and --device, --all as
        its devices allow), and its lines in the help text. */
    struct CommandRow
    {
        Command command;
        const char* name;
        DeviceNeed deviceNeed;
        juce::StringArray options;
        bool takesFile;
        const char* synopsis;
        const char* help;
    };

    const std::vector<CommandRow>& getCommandTable()
    {
        static const std::vector<CommandRow> table {
            { Command::devices, "devices", DeviceNeed::every, {}, false,
              "devices",
              "Every device found: USB port path, model, mode, firmware version." },
            { Command::check, "check", DeviceNeed::oneOrAll, { "--beta", "--alpha" }, false,
              "check [--device PATH | --all] [--beta] [--alpha]",
              "The firmware published for the device and whether an update is available." },
            { Command::upgrade, "upgrade", DeviceNeed::oneOrAll, { "--beta", "--alpha", "--yes", "--allow-downgrade", "--allow-reinstall", "--offline" }, false,
              "upgrade [VERSION] [--device PATH | --all] [--beta] [--alpha] [-y] [--allow-downgrade] [--allow-reinstall] [--offline]",
              "Installs VERSION from the server (by default the newest). With --all: the\n"
              "newest on every device, one after another, those in bootloader mode\n"
              "first. With --offline: from the images kept on this computer, without\n"
              "the server (a device without valid firmware gets the version it had\n"
              "before)." },
            { Command::install, "install", DeviceNeed::one, { "--sha256", "--yes", "--allow-downgrade", "--allow-reinstall", "--from-cache" }, true,
              "install FILE.fw | --from-cache VERSION [--device PATH] [--sha256 HEX] [-y] [--allow-downgrade] [--allow-reinstall]",
              "Installs a firmware image file, or the image of VERSION kept on this\n"
              "computer, after every check a download gets." },
            { Command::click, "click", DeviceNeed::one, { "--slot", "--yes", "--fade-in", "--fade-out", "--normalise", "--resample", "--restore" }, true,
              "click --slot 1-4 AUDIOFILE | --restore 1-4 [--device PATH] [-y] [--fade-in] [--fade-out] [--normalise] [--resample]",
              "Uploads a custom click sound into one of the device's four slots; with\n"
              "--restore, the click kept from the last upload into that slot again." },
            { Command::rollback, "rollback", DeviceNeed::one, { "--yes", "--allow-downgrade" }, false,
              "rollback [--device PATH] [-y] [--allow-downgrade]",
              "Puts the version back that the device had before its last update (the\n"
              "kept image, or the server's)." },
            { Command::history, "history", DeviceNeed::kept, {}, false,
              "history [--device PATH]",
              "What this computer's runs put on each device, newest last." },
            { Command::clicks, "clicks", DeviceNeed::kept, {}, false,
              "clicks [--device PATH]",
              "The clicks kept from earlier uploads, by device and slot." },
            { Command::doctor, "doctor", DeviceNeed::system, {}, false,
              "doctor",
              "Checks what an update needs: USB access, the MIDI service, the device,\n"
              "the firmware server, the log; says how to mend what is missing." },
            { Command::help, "help", DeviceNeed::none, {}, false, nullptr, nullptr },
            { Command::version, "version", DeviceNeed::none, {}, false, nullptr, nullptr },
        };

        return table;
    }

    const CommandRow* findRow (Command command)
    {
        for (const auto& row : getCommandTable())
            if (row.command == command)
                return &row;

        return nullptr;
    }

    Command commandNamed (const juce::String& name)
    {
        for (const auto& row : getCommandTable())
            if (name == row.name)
                return row.command;

        return Command::none;
    }

    /** Edits (a letter added, left out or changed) that turn one word into the other. */
    int editDistance (const juce::String& a, const juce::String& b)
    {
        std::vector<int> row ((size_t) b.length() + 1);

        for (int j = 0; j <= b.length(); ++j)
            row[(size_t) j] = j;

        for (int i = 1; i <= a.length(); ++i)
        {
            int diagonal = row[0];
            row[0] = i;

            for (int j = 1; j <= b.length(); ++j)
            {
                const auto above = row[(size_t) j];
                row[(size_t) j] = juce::jmin (above + 1, row[(size_t) j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1));
                diagonal = above;
            }
        }

        return row[(size_t) b.length()];
    }

    /** An unknown command, with the command it was most likely meant to be. */
    juce::String unknownCommandText (const juce::String& typed)
    {
        juce::String closest;
        int closestDistance = 3;   // two slips at most

        for (const auto& row : getCommandTable())
        {
            const auto distance = editDistance (typed.toLowerCase(), row.name);

            if (distance < closestDistance)
            {
                closest = row.name;
                closestDistance = distance;
            }
        }

        return "unknown command '" + typed + "'" + (closest.isNotEmpty() ? " (did you mean '" + closest + "'?)" : juce::String());
    }

    /** The words of `text` on lines of at most `width` columns, the later ones indented by `indent`. */
    juce::String wrapped (const juce::String& text, int width, int indent)
    {
        juce::String result, line;

        for (const auto& word : juce::StringArray::fromTokens (text, " ", ""))
        {
            if (line.isNotEmpty() && line.length() + 1 + word.length() > width)
            {
                result << line << "\n";
                line = juce::String::repeatedString (" ", indent);
            }

            line << (line.trim().isEmpty() ? word : " " + word);
        }

        return result + line;
    }

    /** The options of more than one command, explained once. */
    struct OptionHelp { const char* option; const char* help; bool everyCommand = false; };

    const std::vector<OptionHelp>& getOptionHelp()
    {
        static const std::vector<OptionHelp> options {
            { "--device PATH",      "the device at this USB port path (as 'devices' lists it, for example 1-2 or 1-2.3); needed when several are connected" },
            { "--all",              "check or upgrade every device connected, one after another" },
            { "--beta",             "also offer the beta firmware published for the device (test releases)" },
            { "--alpha",            "also offer the alpha firmware published for the device (early tests)" },
            { "-y, --yes",          "do not ask for confirmation (needed when not on a terminal)" },
            { "--allow-downgrade",  "agree to install a version older than the device's" },
            { "--allow-reinstall",  "with --yes, agree to install the version the device has" },
            { "--offline",          "upgrade: from the images kept on this computer, without the server" },
            { "--sha256 HEX",       "install the file only if its SHA-256 digest is this one" },
            { "--from-cache VERSION", "install: the image of VERSION kept on this computer" },
            { "--slot 1-4",         "click: the slot that receives the sound" },
            { "--restore 1-4",      "click: upload the click kept from the last upload into this slot again" },
            { "--fade-in",          "click: fade the sound in over its first 31 samples" },
            { "--fade-out",         "click: fade the sound out over its last 64 samples" },
            { "--normalise",        "click: raise the sound to full scale" },
            { "--resample",         "click: convert the sound to the device's playback rate (without it, the samples are played at the device's rate: a sound recorded at another rate plays higher or lower)" },
            { "--json",             "one JSON document on standard output, whatever the outcome", true },
            { "--json-progress",    "the run's progress as JSON events on standard error, one a line", true },
            { "-q, --quiet",        "only the result: no progress, no lines before the question", true },
            { "-v, --verbose",      "show the log's lines as they are written", true },
            { "--server URL",       "another firmware server root (for example a staging server)", true },
            { "-h, --help",         "this text; 'help COMMAND' or 'COMMAND --help': the command's own", true },
            { "--version",          "the program's version", true },
        };

        return options;
    }

    /** An option's lines in the help: its name, and its text from column 25
        on lines that end before column 80. */
    juce::String optionLines (const OptionHelp& option)
    {
        constexpr int textColumn = 24;
        const juce::String name (option.option);
        const auto padded = (name.startsWith ("--") ? "      " : "  ") + name;
        const auto indent = juce::String::repeatedString (" ", textColumn);
        const auto text = juce::StringArray::fromLines (wrapped (option.help, 79 - textColumn, 0));
        juce::String lines (padded.length() < textColumn ? padded.paddedRight (' ', textColumn) : padded + "\n" + indent);

        for (int i = 0; i < text.size(); ++i)
            lines << (i == 0 ? "" : indent) << text[i] << "\n";

        return lines;
    }

    /** Whether a command takes an option. */
    bool takes (Command command, const juce::String& option)
    {
        if (option == "--server" || option == "--json" || option == "--json-progress" || option == "--quiet" || option == "--verbose")
            return true;

        const auto* row = findRow (command);

        if (row == nullptr)
            return false;

        if (option == "--device")
            return row->deviceNeed == DeviceNeed::one || row->deviceNeed == DeviceNeed::oneOrAll || row->deviceNeed == DeviceNeed::kept;

        if (option == "--all")
            return row->deviceNeed == DeviceNeed::oneOrAll;

        return row->options.contains (option);
    }

    bool takesValue (const juce::String& option)
    {
        return option == "--server" || option == "--sha256" || option == "--slot" || option == "--device" || option == "--from-cache"
               || option == "--restore";
    }

    /** Whether the help of a command lists this option of the table (those
        of every command stand apart). */
    bool isOptionOf (const CommandRow& row, const OptionHelp& option)
    {
        // "-y, --yes" is --yes; "--slot 1-4" is --slot.
        const auto name = juce::String (option.option).fromLastOccurrenceOf (", ", false, false).upToFirstOccurrenceOf (" ", false, false);
        return ! option.everyCommand && takes (row.command, name);
    }

    /** The long form of a one-letter flag; empty for an unknown letter. */
    juce::String longFormOf (juce::juce_wchar letter)
    {
        switch (letter)
        {
            case 'y': return "--yes";
            case 'h': return "--help";
            case 'v': return "--verbose";
            case 'q': return "--quiet";
            default:  return {};
        }
    }
}

juce::String UpdateCommandLine::getName (Command command)
{
    const auto* row = findRow (command);
    return row != nullptr ? row->name : "";
}

UpdateCommandLine::DeviceNeed UpdateCommandLine::getDeviceNeed (Command command)
{
    const auto* row = findRow (command);
    return row != nullptr ? row->deviceNeed : DeviceNeed::none;
}

bool UpdateCommandLine::takesFile (Command command)
{
    const auto* row = findRow (command);
    return row != nullptr && row->takesFile;
}

bool UpdateCommandLine::readsFile() const
{
    return takesFile (command) && fromCache.isEmpty() && restoreSlot == 0;
}

juce::String UpdateCommandLine::getUsage (const juce::String& programName)
{
    juce::String commands;

    for (const auto& row : getCommandTable())
    {
        if (row.synopsis == nullptr)
            continue;

        commands << "  " << wrapped (row.synopsis, 79, 4 + juce::String (row.name).length() + 1) << "\n";

        for (const auto& helpLine : juce::StringArray::fromLines (row.help))
            commands << "      " << helpLine << "\n";
    }

    juce::String options;

    for (const auto& option : getOptionHelp())
        options << optionLines (option);

    return "usage: " + programName + " [OPTIONS] COMMAND [OPTIONS] [--] [ARGUMENTS]\n"
           "\n"
           + commands +
           "\n"
           + options +
           "\n"
           "Exit status:\n"
           "  0    success; check: the device is up to date\n"
           "  1    failure (no device, several devices, an old bootloader, the server, the\n"
           "       file, or a run that failed; a failed run leaves the device recoverable);\n"
           "       --all: a device failed (the others were still updated)\n"
           "  2    usage error: the command line was refused before any device, file or\n"
           "       server was asked anything\n"
           "  3    check: an update is available (or the device holds no valid firmware);\n"
           "       --all: for at least one device\n"
           "  4    check: only an older version than the device's is published (--all: for\n"
           "       at least one device, and none has an update)\n"
           "  5    not confirmed: the question was declined or could not be asked, or a\n"
           "       downgrade lacks --allow-downgrade (a reinstall with --yes lacks\n"
           "       --allow-reinstall); the device was asked for its model and version,\n"
           "       nothing was written to it\n"
           "  128+N  stopped by signal N during a run (130: Ctrl-C)\n"
           "\n"
           "The log for support:\n  " + HvnFileLogger::getLogFileLocation().getFullPathName() + "\n";
}

juce::String UpdateCommandLine::getCommandUsage (const juce::String& programName, Command command)
{
    const auto* row = findRow (command);

    if (row == nullptr || row->synopsis == nullptr)
        return getUsage (programName);

    juce::String options;

    for (const auto& option : getOptionHelp())
        if (isOptionOf (*row, option))
            options << optionLines (option);

    juce::String common;

    for (const auto& option : getOptionHelp())
        if (option.everyCommand)
            common << optionLines (option);

    juce::String text (wrapped ("usage: " + programName + " " + row->synopsis, 79, 4) + "\n\n");

    for (const auto& helpLine : juce::StringArray::fromLines (row->help))
        text << "  " << helpLine << "\n";

    if (options.isNotEmpty())
        text << "\n" << options;

    return text + "\nOptions of every command:\n" + common
           + "\nThe exit statuses: " + programName + " --help\n"
           + "The log for support:\n  " + HvnFileLogger::getLogFileLocation().getFullPathName() + "\n";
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

    // A refusal names the argument it refuses: shown inert, as typed.
    const auto fail = [&line] (const juce::String& message)
    {
        line.command = Command::none;
        line.error = OutsideText::shown (message);
        return line;
    };

    // Options first, wherever they stand; the JSON wish counts even for a
    // command line refused later.
    for (int i = 0; i < arguments.size(); ++i)
    {
        const auto& argument = arguments[i];

        if (argument == "--")
        {
            for (++i; i < arguments.size(); ++i)
                operands.add (arguments[i]);

            break;
        }

        if (argument.length() > 1 && argument[0] == '-' && argument[1] != '-')
        {
            for (int k = 1; k < argument.length(); ++k)
            {
                const auto option = longFormOf (argument[k]);

                if (option.isEmpty())
                    return fail ("unknown option '-" + juce::String::charToString (argument[k]) + "'");

                options.add (option);
                values.add ({});
            }

            continue;
        }

        if (! argument.startsWith ("--"))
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
        line.json = line.json || option == "--json";
    }

    const auto asksForHelp = ! operands.isEmpty() && commandNamed (operands[0]) == Command::help;

    if (options.contains ("--help") || asksForHelp)
    {
        // "help check" and "check --help": the help of that command.
        const auto topic = asksForHelp ? operands[1] : operands[0];

        if (topic.isNotEmpty() && commandNamed (topic) == Command::none && asksForHelp)
            return fail (unknownCommandText (topic));

        line.command = Command::help;
        line.helpTopic = commandNamed (topic);
        return line;
    }

    if (options.contains ("--version") || (! operands.isEmpty() && commandNamed (operands[0]) == Command::version))
    {
        line.command = Command::version;
        return line;
    }

    if (operands.isEmpty())
        return fail ("no command given");

    line.command = commandNamed (operands[0]);

    if (line.command == Command::none)
        return fail (unknownCommandText (operands[0]));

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
        else if (option == "--device")
        {
            line.device = UsbPortPath::fromText (value);

            if (! line.device.isValid())
                return fail ("'" + value + "' is not a USB port path (for example 1-2 or 1-2.3, as 'devices' lists them)");
        }
        else if (option == "--all")              line.all = true;
        else if (option == "--verbose")          line.verbose = true;
        else if (option == "--quiet")            line.quiet = true;
        else if (option == "--json-progress")    line.jsonProgress = true;
        else if (option == "--beta")             line.beta = true;
        else if (option == "--alpha")            line.alpha = true;
        else if (option == "--yes")              line.yes = true;
        else if (option == "--allow-downgrade")  line.allowDowngrade = true;
        else if (option == "--allow-reinstall")  line.allowReinstall = true;
        else if (option == "--fade-in")          line.fadeIn = true;
        else if (option == "--fade-out")         line.fadeOut = true;
        else if (option == "--normalise")        line.normalise = true;
        else if (option == "--resample")         line.resample = true;
        else if (option == "--sha256")
        {
            line.sha256 = value.toLowerCase();

            if (line.sha256.length() != 64 || ! line.sha256.containsOnly ("0123456789abcdef"))
                return fail ("the SHA-256 digest must be 64 hexadecimal digits");
        }
        else if (option == "--slot" || option == "--restore")
        {
            if (value.length() != 1 || ! value.containsOnly ("1234"))
                return fail ("the click slot must be 1, 2, 3 or 4");

            (option == "--slot" ? line.slot : line.restoreSlot) = value.getIntValue();
        }
        else if (option == "--offline")          line.offline = true;
        else if (option == "--from-cache")
        {
            FirmwareVersion named;

            if (! named.initFromStr (value.trim().toLowerCase()))
                return fail ("'" + value + "' is not a firmware version (for example 2.1 or 2.2-beta)");

            line.fromCache = named.toString();
        }
    }

    if (line.all && line.device.isValid())
        return fail ("--all and --device exclude each other");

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
        case Command::doctor:
        case Command::history:
        case Command::clicks:
        case Command::rollback:
            if (! operandsExpected (0, nullptr))
                return fail (line.error);
            break;

        case Command::upgrade:
            if (! operandsExpected (1, nullptr))
                return fail (line.error);

            if (operands.size() == 1 && line.all)
                return fail ("a version cannot be named with --all: each model has versions of its own");

            if (line.offline && (line.all || line.beta || line.alpha))
                return fail ("--offline takes the images kept on this computer: it goes with neither --all, --beta nor --alpha");

            if (operands.size() == 1)
            {
                FirmwareVersion named;

                if (! named.initFromStr (operands[0].trim().toLowerCase()))
                    return fail ("'" + operands[0] + "' is not a firmware version (for example 2.1 or 2.2-beta)");

                line.version = named.toString();
            }
            break;

        case Command::install:
        case Command::click:
            if (line.fromCache.isNotEmpty() || line.restoreSlot != 0)
            {
                if (line.restoreSlot != 0 && line.slot != 0 && line.slot != line.restoreSlot)
                    return fail ("--restore puts a slot's click back into that slot: --slot cannot name another");

                if (line.fromCache.isNotEmpty() && line.sha256.isNotEmpty())
                    return fail ("--from-cache takes the image by the SHA-256 it is kept under: --sha256 cannot name another");

                if (! operandsExpected (0, nullptr))
                    return fail ("'" + operands[0] + "' cannot be named with " + (line.fromCache.isNotEmpty() ? "--from-cache" : "--restore")
                                 + ": the kept one is taken");

                line.slot = juce::jmax (line.slot, line.restoreSlot);
                break;
            }

            if (! operandsExpected (1, line.command == Command::install ? "the firmware file" : "the audio file"))
                return fail (line.error);

            if (line.command == Command::click && line.slot == 0)
                return fail ("the click slot is missing (--slot 1-4)");

            line.file = juce::File::getCurrentWorkingDirectory().getChildFile (operands[0]);
            break;

        case Command::help:
        case Command::version:
        case Command::none:
        default:
            break;
    }

    return line;
}

} // namespace Halvorin
