/*
 * Turns the words typed after the program's name into an UpdateCommandLine, and writes the help
 * from the same data. Two static tables, one of commands and one of options, drive both: takes()
 * joins them to say which command accepts which option, and the synopses, the help and the
 * suggestions for misspelt words walk their rows. parse() goes in stages: it splits options from
 * operands, answers help and version, finds the command, applies the options through their rows,
 * then checks combinations and operands. A refusal at any stage returns a line without a command
 * and with an error text.
 */
#include "UpdateCommandLine.h"

namespace Halvorin
{

namespace
{
    using Command = UpdateCommandLine::Command;
    using DeviceNeed = UpdateCommandLine::DeviceNeed;

    /** A command: what it is called, which devices it concerns, what it
        takes besides options (its operands, as its synopsis shows them, with
        any option that stands in for them), and what it does. Which options
        it takes is said by the option rows. */
    struct CommandRow
    {
        Command command;
        // Compared as it stands by commandNamed(), so a command has to be typed in lower case.
        const char* name;
        // Decides through takes() which device options the command accepts: one, oneOrAll and kept
        // take --device, and oneOrAll takes --all as well.
        DeviceNeed deviceNeed;
        // Says what the command can take, not what it was given: readsFile() is false for the same
        // command once --from-cache or --restore stands in for the file.
        bool takesFile;
        // Null and empty differ: null keeps the command out of the usage and gives it no help of
        // its own, "" lists it as a command without operands.
        const char* operands;
        // Broken into lines by hand: the usage indents these lines but does not wrap them.
        const char* help;
    };

    // Built on the first call and kept until the program ends, so the row pointers that findRow()
    // returns stay valid. The order of the rows is the order in the help, and of two names equally
    // close to a misspelt word the earlier row is suggested.
    const std::vector<CommandRow>& getCommandTable()
    {
        static const std::vector<CommandRow> table {
            { Command::devices, "devices", DeviceNeed::every, false, "",
              "Every device found: USB port path, model, mode, firmware version." },
            { Command::check, "check", DeviceNeed::oneOrAll, false, "",
              "The firmware published for the device and whether an update is available." },
            { Command::upgrade, "upgrade", DeviceNeed::oneOrAll, false, "[VERSION]",
              "Installs VERSION from the server (by default the newest). With --all: the\n"
              "newest on every device, one after another, those in bootloader mode\n"
              "first. With --offline: from the images kept on this computer, without\n"
              "the server (a device without valid firmware gets the version it had\n"
              "before)." },
            { Command::install, "install", DeviceNeed::one, true, "FILE.fw | --from-cache VERSION",
              "Installs a firmware image file ('-': read from standard input), or the\n"
              "image of VERSION kept on this computer, after every check a download\n"
              "gets. A file given several --device: on each device named, one after\n"
              "another (or up to --jobs at once), as --all does." },
            { Command::click, "click", DeviceNeed::one, true, "--slot 1-4 AUDIOFILE | --restore 1-4",
              "Uploads a custom click sound into one of the device's four slots; with\n"
              "--restore, the click kept from the last upload into that slot again.\n"
              "A sound given several --device: into that slot of each device named." },
            { Command::rollback, "rollback", DeviceNeed::one, false, "",
              "Puts the version back that the device had before its last update (the\n"
              "kept image, or the server's)." },
            { Command::history, "history", DeviceNeed::kept, false, "",
              "What this computer's runs put on each device, newest last." },
            { Command::clicks, "clicks", DeviceNeed::kept, false, "",
              "The clicks kept from earlier uploads, by device and slot." },
            { Command::doctor, "doctor", DeviceNeed::system, false, "",
              "Checks what an update needs: USB access, the MIDI service, the device,\n"
              "the firmware server, the log; says how to mend what is missing." },
            { Command::help, "help", DeviceNeed::none, false, nullptr, nullptr },
            { Command::version, "version", DeviceNeed::none, false, nullptr, nullptr },
        };

        return table;
    }

    using Line = UpdateCommandLine;

    /** Which commands take an option. */
    enum class Scope
    {
        everyCommand,
        oneDevice,    // --device: the commands about one device, or one device's keepings
        allDevices,   // --all: the commands that can go over every device
        listed        // the commands the row names
    };

    /** An option, declared once: its name, its one-letter form, the name of
        its value (none for a flag), its help, the commands that take it, and
        what it sets (an error text for a value it refuses). The help, the
        synopses and the parse follow from these rows; a test holds the
        completion and the manual page to them. */
    struct OptionRow
    {
        // With its two dashes: findOption() compares the whole name, and unknownOptionText() cuts
        // off the first two characters before it compares.
        const char* name;
        // 0 where the option has no one-letter form.
        char letter;
        // Null makes the option a flag, and parse() goes by this: a flag refuses "=value", any
        // other option takes the next argument when it has no "=".
        const char* valueName;
        const char* help;
        Scope scope;
        // Read for Scope::listed; rows of the other scopes leave it empty.
        std::vector<Command> commands;
        // An empty return means accepted. A plain function pointer, so a row's lambda can capture
        // nothing and writes solely to the line it is handed.
        juce::String (*apply) (Line&, const juce::String& value);
    };

    // Leaves `target` untouched when the value is refused.
    juce::String versionInto (juce::String& target, const juce::String& value)
    {
        FirmwareVersion named;

        if (! named.initFromStr (value.trim().toLowerCase()))
            return "'" + value + "' is not a firmware version (for example 2.1 or 2.2-beta)";

        // The version's own spelling is kept rather than the typed one, so blanks around it or
        // capital letters make no difference later.
        target = named.toString();
        return {};
    }

    // Serves --slot and --restore alike; in both fields 0 stands for "not given", which is why 0
    // is refused as a value.
    juce::String slotInto (int& target, const juce::String& value)
    {
        // Both tests are needed: "12" consists of allowed digits but is too long, and an empty
        // value would pass containsOnly().
        if (value.length() != 1 || ! value.containsOnly ("1234"))
            return "the click slot must be 1, 2, 3 or 4";

        target = value.getIntValue();
        return {};
    }

    // One table for the whole run, as parse() holds pointers to its rows and recognises an option
    // given twice by the row's address. Rows whose lambda returns both a literal and a String
    // spell out the return type, since it could not be deduced.
    const std::vector<OptionRow>& getOptionTable()
    {
        using C = Command;

        static const std::vector<OptionRow> table {
            { "--device", 0, "PATH",
              "the device at this USB port path (as 'devices' lists it, for example 1-2 or 1-2.3); needed when several are connected; "
              "install and click take it once for each of several devices",
              Scope::oneDevice, {},
              [] (Line& line, const juce::String& value) -> juce::String
              {
                  // Parsed before it is compared, so the search for a port named twice compares
                  // paths and not their spelling.
                  const auto path = UsbPortPath::fromText (value);

                  if (! path.isValid())
                      return "'" + value + "' is not a USB port path (for example 1-2 or 1-2.3, as 'devices' lists them)";

                  if (std::find (line.devices.begin(), line.devices.end(), path) != line.devices.end())
                      return "the USB port " + path.toString() + " is named more than once";

                  // The first device named stays in `device`; `devices` holds them all in the
                  // order typed. A valid `device` therefore means that --device was given at least
                  // once.
                  if (! line.device.isValid())
                      line.device = path;

                  line.devices.push_back (path);
                  return {};
              } },
            { "--all", 0, nullptr, "check or upgrade every device connected, one after another",
              Scope::allDevices, {}, [] (Line& line, const juce::String&) { line.all = true; return juce::String(); } },
            { "--jobs", 0, "N", "with --all, or with several --device, update up to N devices at a time (1 to 32; by default one after another)",
              Scope::listed, { C::upgrade, C::install, C::click },
              [] (Line& line, const juce::String& value) -> juce::String
              {
                  // Anything but one or two digits becomes 0, which the range check then refuses.
                  // The length limit also keeps a long row of digits from overflowing the number:
                  // "8" and "08" give 8, "100" gives 0.
                  line.jobs = value.containsOnly ("0123456789") && value.length() <= 2 ? value.getIntValue() : 0;
                  return line.jobs >= 1 && line.jobs <= UpdateCommandLine::maxJobs ? juce::String() : "the number of jobs must be 1 to 32";
              } },
            { "--sha256", 0, "HEX", "install the file only if its SHA-256 digest is this one",
              Scope::listed, { C::install },
              [] (Line& line, const juce::String& value) -> juce::String
              {
                  // Lowered first, so a digest typed in capitals is accepted and kept in one
                  // spelling.
                  line.sha256 = value.toLowerCase();
                  return line.sha256.length() == 64 && line.sha256.containsOnly ("0123456789abcdef")
                             ? juce::String() : "the SHA-256 digest must be 64 hexadecimal digits";
              } },
            { "--beta", 0, nullptr, "also offer the beta firmware published for the device (test releases)",
              Scope::listed, { C::check, C::upgrade }, [] (Line& line, const juce::String&) { line.beta = true; return juce::String(); } },
            { "--alpha", 0, nullptr, "also offer the alpha firmware published for the device (early tests)",
              Scope::listed, { C::check, C::upgrade }, [] (Line& line, const juce::String&) { line.alpha = true; return juce::String(); } },
            { "--yes", 'y', nullptr, "do not ask for confirmation (needed when not on a terminal)",
              Scope::listed, { C::upgrade, C::install, C::click, C::rollback },
              [] (Line& line, const juce::String&) { line.yes = true; return juce::String(); } },
            { "--allow-downgrade", 0, nullptr, "agree to install a version older than the device's",
              Scope::listed, { C::upgrade, C::install, C::rollback },
              [] (Line& line, const juce::String&) { line.allowDowngrade = true; return juce::String(); } },
            { "--allow-reinstall", 0, nullptr, "with --yes, agree to install the version the device has",
              Scope::listed, { C::upgrade, C::install },
              [] (Line& line, const juce::String&) { line.allowReinstall = true; return juce::String(); } },
            { "--offline", 0, nullptr, "upgrade: from the images kept on this computer, without the server",
              Scope::listed, { C::upgrade }, [] (Line& line, const juce::String&) { line.offline = true; return juce::String(); } },
            { "--from-cache", 0, "VERSION", "install: the image of VERSION kept on this computer",
              Scope::listed, { C::install }, [] (Line& line, const juce::String& value) { return versionInto (line.fromCache, value); } },
            { "--slot", 0, "1-4", "click: the slot that receives the sound",
              Scope::listed, { C::click }, [] (Line& line, const juce::String& value) { return slotInto (line.slot, value); } },
            { "--restore", 0, "1-4", "click: upload the click kept from the last upload into this slot again",
              Scope::listed, { C::click }, [] (Line& line, const juce::String& value) { return slotInto (line.restoreSlot, value); } },
            { "--fade-in", 0, nullptr, "click: fade the sound in over its first 31 samples",
              Scope::listed, { C::click }, [] (Line& line, const juce::String&) { line.fadeIn = true; return juce::String(); } },
            { "--fade-out", 0, nullptr, "click: fade the sound out over its last 64 samples",
              Scope::listed, { C::click }, [] (Line& line, const juce::String&) { line.fadeOut = true; return juce::String(); } },
            { "--normalise", 0, nullptr, "click: raise the sound to full scale",
              Scope::listed, { C::click }, [] (Line& line, const juce::String&) { line.normalise = true; return juce::String(); } },
            { "--resample", 0, nullptr,
              "click: convert the sound to the device's playback rate (without it, the samples are played at the device's rate: "
              "a sound recorded at another rate plays higher or lower)",
              Scope::listed, { C::click }, [] (Line& line, const juce::String&) { line.resample = true; return juce::String(); } },
            { "--json", 0, nullptr, "one JSON document on standard output, whatever the outcome",
              Scope::everyCommand, {}, [] (Line& line, const juce::String&) { line.json = true; return juce::String(); } },
            { "--json-progress", 0, nullptr, "the run's progress as JSON events on standard error, one a line",
              Scope::everyCommand, {}, [] (Line& line, const juce::String&) { line.jsonProgress = true; return juce::String(); } },
            { "--quiet", 'q', nullptr, "only the result: no progress, no lines before the question",
              Scope::everyCommand, {}, [] (Line& line, const juce::String&) { line.quiet = true; return juce::String(); } },
            { "--verbose", 'v', nullptr, "show the log's lines as they are written",
              Scope::everyCommand, {}, [] (Line& line, const juce::String&) { line.verbose = true; return juce::String(); } },
            { "--server", 0, "URL", "another firmware server root (for example a staging server)",
              Scope::everyCommand, {},
              [] (Line& line, const juce::String& value) -> juce::String
              {
                  if (! (value.startsWith ("http://") || value.startsWith ("https://")) || value.containsAnyOf (" \t\r\n"))
                      return "the server address must be an http:// or https:// address";

                  // The root is kept with a slash at its end, whether or not one was typed.
                  line.serverRootAddress = value.endsWithChar ('/') ? value : value + "/";
                  return {};
              } },
            // Read before anything else: they answer for the whole command line.
            { "--help", 'h', nullptr, "this text; 'help COMMAND' or 'COMMAND --help': the command's own",
              Scope::everyCommand, {}, [] (Line&, const juce::String&) { return juce::String(); } },
            { "--version", 0, nullptr, "the program's version",
              Scope::everyCommand, {}, [] (Line&, const juce::String&) { return juce::String(); } },
        };

        return table;
    }

    // Takes the full name with its dashes; a shortened form such as "--dev" is not found.
    const OptionRow* findOption (const juce::String& name)
    {
        for (const auto& row : getOptionTable())
            if (name == row.name)
                return &row;

        return nullptr;
    }

    // Null for Command::none, which has no row, so callers test the result before they use it.
    const CommandRow* findRow (Command command)
    {
        for (const auto& row : getCommandTable())
            if (row.command == command)
                return &row;

        return nullptr;
    }

    // Command::none doubles as "no such command", also for an empty name.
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
        // One row of the distance table is enough: row[j] is the distance between the part of `a`
        // read so far and the first j letters of `b`. At the start nothing of `a` is read, so the
        // distance is j letters added.
        std::vector<int> row ((size_t) b.length() + 1);

        for (int j = 0; j <= b.length(); ++j)
            row[(size_t) j] = j;

        for (int i = 1; i <= a.length(); ++i)
        {
            // The value up and to the left, saved before row[0] is overwritten; the first column
            // then counts the i letters of `a` left out.
            int diagonal = row[0];
            row[0] = i;

            for (int j = 1; j <= b.length(); ++j)
            {
                // Still the previous row's value: it is needed for this cell, and as the diagonal
                // of the next one once the cell is overwritten.
                const auto above = row[(size_t) j];
                // The cheapest of leaving a letter out, adding one, or changing one (free when the
                // letters agree). "chek" to "check" gives 1; two swapped letters count as two
                // changes, so "isntall" to "install" gives 2.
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
            // Lowered for the comparison, so "Check", which is refused as a command, is at
            // distance 0 from "check" and gets it as its suggestion.
            const auto distance = editDistance (typed.toLowerCase(), row.name);

            // Strictly smaller, so a distance of 3 suggests nothing and the first of two equally
            // close names stays.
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
            // The 1 is the space before the word. On the first line an overlong word is not split:
            // it stands whole and exceeds the width.
            if (line.isNotEmpty() && line.length() + 1 + word.length() > width)
            {
                result << line << "\n";
                line = juce::String::repeatedString (" ", indent);
            }

            // A line that holds nothing but its indent counts as empty, so its first word gets no
            // extra space in front.
            line << (line.trim().isEmpty() ? word : " " + word);
        }

        // The last line has no line break at its end; callers add their own.
        return result + line;
    }

    // Declared ahead because optionLines() uses it before its definition.
    juce::String helpName (const OptionRow& option);

    /** An option's lines in the help: its name, and its text from column 25
        on lines that end before column 80. */
    juce::String optionLines (const OptionRow& option)
    {
        constexpr int textColumn = 24;
        const auto name = helpName (option);
        // Six spaces stand where "  -y, " would, so the long names start in the same column with
        // or without a letter.
        const auto padded = (name.startsWith ("--") ? "      " : "  ") + name;
        const auto indent = juce::String::repeatedString (" ", textColumn);
        // Wrapped to 79 - 24 = 55 columns without an indent; the loop below puts the indent before
        // each line but the first.
        const auto text = juce::StringArray::fromLines (wrapped (option.help, 79 - textColumn, 0));
        // A name that leaves no gap before the text column gets a line to itself:
        // "--allow-downgrade" comes to 6 + 17 = 23 characters and is padded to 24, "--from-cache
        // VERSION" comes to 26 and its text starts on the next line.
        juce::String lines (padded.length() < textColumn ? padded.paddedRight (' ', textColumn) : padded + "\n" + indent);

        for (int i = 0; i < text.size(); ++i)
            lines << (i == 0 ? "" : indent) << text[i] << "\n";

        return lines;
    }

    /** Whether a command takes an option. */
    bool takes (Command command, const OptionRow& option)
    {
        const auto* row = findRow (command);

        // Parsing and help both ask here, so a synopsis shows the options that parse() accepts for
        // the command.
        switch (option.scope)
        {
            // Needs no row, so it holds for Command::none too.
            case Scope::everyCommand:  return true;
            // The history and the clicks kept on this computer can be narrowed to one device,
            // hence `kept`; `every`, `system` and `none` refuse --device.
            case Scope::oneDevice:     return row != nullptr && (row->deviceNeed == DeviceNeed::one || row->deviceNeed == DeviceNeed::oneOrAll
                                                                 || row->deviceNeed == DeviceNeed::kept);
            case Scope::allDevices:    return row != nullptr && row->deviceNeed == DeviceNeed::oneOrAll;
            case Scope::listed:
            default:                   return std::find (option.commands.begin(), option.commands.end(), command) != option.commands.end();
        }
    }

    /** "-y, --yes", "--sha256 HEX": an option as the help names it. */
    juce::String helpName (const OptionRow& option)
    {
        return (option.letter != 0 ? "-" + juce::String::charToString ((juce::juce_wchar) option.letter) + ", " : juce::String())
               + option.name + (option.valueName != nullptr ? " " + juce::String (option.valueName) : juce::String());
    }

    /** A command's synopsis: its operands, then its options in the table's
        order ("-y" where a letter stands for one; --device and --all as the
        alternative they are). */
    juce::String synopsisOf (const CommandRow& row)
    {
        juce::String synopsis (row.name);
        const juce::String operands (row.operands);

        if (operands.isNotEmpty())
            synopsis << " " << operands;

        // Both results are used without a null test, so the rows "--device" and "--all" must stay
        // in the table under these names.
        const auto* device = findOption ("--device");
        const auto* all = findOption ("--all");

        // Gives "[--device PATH | --all]" for check and "[--device PATH]" for rollback.
        if (takes (row.command, *device))
            synopsis << " [--device " << device->valueName << (takes (row.command, *all) ? " | --all]" : "]");

        for (const auto& option : getOptionTable())
        {
            // Skips what the operands already show, such as --from-cache for install or --slot and
            // --restore for click. --device and --all were written above, and the options of every
            // command stay out of the synopsis.
            if (option.scope != Scope::listed || ! takes (row.command, option) || operands.contains (option.name))
                continue;

            // With these, rollback reads "rollback [--device PATH] [-y] [--allow-downgrade]".
            synopsis << " [" << (option.letter != 0 ? "-" + juce::String::charToString ((juce::juce_wchar) option.letter) : juce::String (option.name))
                     << (option.valueName != nullptr ? " " + juce::String (option.valueName) : juce::String()) << "]";
        }

        return synopsis;
    }

    /** The option a long or one-letter name names; null for none. */
    const OptionRow* optionLettered (juce::juce_wchar letter)
    {
        // The first row with the letter wins, so each letter may stand in the table once.
        for (const auto& row : getOptionTable())
            if (row.letter != 0 && (juce::juce_wchar) row.letter == letter)
                return &row;

        return nullptr;
    }

    /** An unknown option, with the option or command it was most likely meant to be. */
    juce::String unknownOptionText (const juce::String& typed)
    {
        juce::String closest;
        int closestDistance = 3;   // two slips at most
        // The dashes are dropped on both sides of the comparison; otherwise they would count as
        // edits against the command names.
        const auto word = typed.trimCharactersAtStart ("-").toLowerCase();

        for (const auto& row : getOptionTable())
            if (const auto distance = editDistance (word, juce::String (row.name).substring (2)); distance < closestDistance)
            {
                closest = row.name;
                closestDistance = distance;
            }

        // Commands are tried after the options and must be strictly closer, so an option wins a
        // tie. "--upgrade" is near no option and is answered with the command 'upgrade'.
        for (const auto& row : getCommandTable())
            if (const auto distance = editDistance (word, row.name); distance < closestDistance)
            {
                closest = row.name;
                closestDistance = distance;
            }

        return "unknown option '" + typed + "'" + (closest.isNotEmpty() ? " (did you mean '" + closest + "'?)" : juce::String());
    }
}

juce::String UpdateCommandLine::getName (Command command)
{
    // Empty for Command::none.
    const auto* row = findRow (command);
    return row != nullptr ? row->name : "";
}

// For Command::none the options of every command, for a command those that it takes beyond them;
// the two lists do not overlap.
juce::StringArray UpdateCommandLine::getOptionWords (Command command)
{
    juce::StringArray words;

    for (const auto& option : getOptionTable())
    {
        // The first half skips a row when exactly one of "no command asked about" and "an option
        // of every command" holds. For rollback there remain --device, --yes with -y, and
        // --allow-downgrade.
        if ((command == Command::none) != (option.scope == Scope::everyCommand) || (command != Command::none && ! takes (command, option)))
            continue;

        words.add (option.name);

        if (option.letter != 0)
            words.add ("-" + juce::String::charToString ((juce::juce_wchar) option.letter));
    }

    return words;
}

// Includes help and version, which the usage does not list.
juce::StringArray UpdateCommandLine::getCommandNames()
{
    juce::StringArray names;

    for (const auto& row : getCommandTable())
        names.add (row.name);

    return names;
}

UpdateCommandLine::DeviceNeed UpdateCommandLine::getDeviceNeed (Command command)
{
    const auto* row = findRow (command);
    // A command without a row gets the same answer as help and version: no device needed.
    return row != nullptr ? row->deviceNeed : DeviceNeed::none;
}

bool UpdateCommandLine::takesFile (Command command)
{
    const auto* row = findRow (command);
    return row != nullptr && row->takesFile;
}

// Depends on --from-cache and --restore, so the answer holds once the options have been applied.
bool UpdateCommandLine::readsFile() const
{
    return takesFile (command) && fromCache.isEmpty() && restoreSlot == 0;
}

// A kept image or a kept click goes to one device, so --from-cache and --restore rule out several
// --device.
bool UpdateCommandLine::takesSeveralDevices() const
{
    return (command == Command::install || command == Command::click) && readsFile();
}

juce::String UpdateCommandLine::getUsage (const juce::String& programName)
{
    juce::String commands;

    for (const auto& row : getCommandTable())
    {
        // Leaves out help and version, whose own options, --help and --version, are explained
        // further down.
        if (row.operands == nullptr)
            continue;

        // Later lines of a synopsis start two columns right of the first operand: for click the
        // indent is 4 + 5 + 1 = 10, while the first operand stands after 2 + 5 + 1 = 8 characters.
        commands << "  " << wrapped (synopsisOf (row), 79, 4 + juce::String (row.name).length() + 1) << "\n";

        for (const auto& helpLine : juce::StringArray::fromLines (row.help))
            commands << "      " << helpLine << "\n";
    }

    juce::String options;

    for (const auto& option : getOptionTable())
        options << optionLines (option);

    // The exit statuses are plain text here and follow from no table, so a change to what a status
    // means has to be made in this text as well.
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

    // No command, help and version have no page of their own and get the whole usage.
    if (row == nullptr || row->operands == nullptr)
        return getUsage (programName);

    juce::String options, common;

    // Splits the rows in two, so the command's own options come before those that every command
    // shares.
    for (const auto& option : getOptionTable())
        if (option.scope == Scope::everyCommand)
            common << optionLines (option);
        else if (takes (command, option))
            options << optionLines (option);

    juce::String text (wrapped ("usage: " + programName + " " + synopsisOf (*row), 79, 4) + "\n\n");

    for (const auto& helpLine : juce::StringArray::fromLines (row->help))
        text << "  " << helpLine << "\n";

    if (options.isNotEmpty())
        text << "\n" << options;

    return text + "\nOptions of every command:\n" + common
           + "\nThe exit statuses: " + programName + " --help\n"
           + "The log for support:\n  " + HvnFileLogger::getLogFileLocation().getFullPathName() + "\n";
}

// Every field but the error keeps its default.
UpdateCommandLine UpdateCommandLine::refuse (const juce::String& error)
{
    UpdateCommandLine line;
    line.error = error;
    return line;
}

// The order of the stages matters: help and version are answered before options are checked
// against a command, and the combinations are checked after all options are applied, so the order
// in which options were typed does not change the result.
UpdateCommandLine UpdateCommandLine::parse (const juce::StringArray& arguments)
{
    UpdateCommandLine line;
    juce::StringArray operands;
    // Options wait here until the command is known, as they may stand before it; until then it
    // cannot be said whether the command takes them.
    std::vector<std::pair<const OptionRow*, juce::String>> given;

    // A refusal names the argument it refuses: shown inert, as typed.
    const auto fail = [&line] (const juce::String& message)
    {
        // The other fields keep what was read so far, so `json` survives and the refusal can still
        // be told as JSON.
        line.command = Command::none;
        // `message` may be line.error itself, as operandsExpected() fills it first; it is read in
        // full before the assignment replaces it.
        line.error = OutsideText::shown (message);
        return line;
    };

    // Options first, wherever they stand; the JSON wish counts even for a
    // command line refused later.
    for (int i = 0; i < arguments.size(); ++i)
    {
        const auto& argument = arguments[i];

        // Everything after "--" is an operand, so a file whose name starts with a dash can be
        // named.
        if (argument == "--")
        {
            for (++i; i < arguments.size(); ++i)
                operands.add (arguments[i]);

            break;
        }

        // A cluster of letters such as "-qy" means "-q -y". A lone "-" is too short for this and
        // falls through to the operands, where install reads it as standard input.
        if (argument.length() > 1 && argument[0] == '-' && argument[1] != '-')
        {
            for (int k = 1; k < argument.length(); ++k)
            {
                const auto* option = optionLettered (argument[k]);

                // A letter has no place for a value in a cluster, so a row that needs one is
                // refused here.
                if (option == nullptr || option->valueName != nullptr)
                    return fail ("unknown option '-" + juce::String::charToString (argument[k]) + "'");

                given.emplace_back (option, juce::String());
            }

            continue;
        }

        if (! argument.startsWith ("--"))
        {
            operands.add (argument);
            continue;
        }

        // Cut at the first "=", so a value may contain further ones.
        const auto name = argument.upToFirstOccurrenceOf ("=", false, false);
        const auto* option = findOption (name);

        if (option == nullptr)
            return fail (unknownOptionText (name));

        juce::String value;

        if (argument.containsChar ('='))
        {
            value = argument.fromFirstOccurrenceOf ("=", false, false);

            if (option->valueName == nullptr)
                return fail ("the option " + name + " takes no value");
        }
        else if (option->valueName != nullptr)
        {
            if (i + 1 >= arguments.size())
                return fail ("the option " + name + " needs a value");

            // Taken whatever it looks like: in "--device --all" the word "--all" is the value, and
            // is then refused as a port path.
            value = arguments[++i];
        }

        given.emplace_back (option, value);
        // Noted already here because the rows are applied later: help, version and the refusals
        // before that point would otherwise miss it.
        line.json = line.json || name == "--json";
    }

    const auto isGiven = [&given] (const char* name)
    {
        return std::any_of (given.begin(), given.end(), [name] (const auto& each) { return juce::String (each.first->name) == name; });
    };

    // An operand "help" counts in the first place alone.
    const auto asksForHelp = ! operands.isEmpty() && commandNamed (operands[0]) == Command::help;

    if (isGiven ("--help") || asksForHelp)
    {
        // "help check" and "check --help": the help of that command.
        const auto topic = asksForHelp ? operands[1] : operands[0];

        // "help foo" is refused with a suggestion, while "foo --help" goes on and gets the general
        // help, since commandNamed() gives none for it. An index past the end of a StringArray
        // yields an empty string, so a bare "help" or "--help" has an empty topic.
        if (topic.isNotEmpty() && commandNamed (topic) == Command::none && asksForHelp)
            return fail (unknownCommandText (topic));

        // Returns before the options are applied, so a wrong value beside --help does not keep the
        // help from being shown.
        line.command = Command::help;
        line.helpTopic = commandNamed (topic);
        return line;
    }

    // Asked after help, so --help wins when both are given.
    if (isGiven ("--version") || (! operands.isEmpty() && commandNamed (operands[0]) == Command::version))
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
    // From here on operands[0] is the command's first argument.
    operands.remove (0);

    for (size_t i = 0; i < given.size(); ++i)
    {
        const auto& [option, value] = given[i];

        // Checked before the value is applied: an option foreign to the command is refused as
        // such, even when its value is wrong too.
        if (! takes (line.command, *option))
            return fail ("unknown option '" + juce::String (option->name) + "' for the command " + commandName);

        // A value given twice: which one was meant cannot be known.
        if (option->valueName != nullptr && juce::String (option->name) != "--device"
            && std::any_of (given.begin(), given.begin() + (std::ptrdiff_t) i, [option = option] (const auto& each) { return each.first == option; }))
            return fail ("the option " + juce::String (option->name) + " is given more than once");

        // Applied in the order typed; the first value refused ends the parse.
        if (const auto refused = option->apply (line, value); refused.isNotEmpty())
            return fail (refused);
    }

    if (line.all && line.device.isValid())
        return fail ("--all and --device exclude each other");

    // Several devices at once: an image or a sound on each one named.
    if (line.devices.size() > 1 && ! line.takesSeveralDevices())
        return fail ("the option --device is given more than once");

    // "--jobs 1" passes everywhere, as it asks for nothing at once. For upgrade several --device
    // were refused just above, which leaves --all; install and click do not take --all, which
    // leaves several --device.
    if (line.jobs > 1 && ! line.all && line.devices.size() < 2)
        return fail (line.command == Command::upgrade ? "--jobs goes with --all: one device is updated at a time"
                                                      : "--jobs goes with several --device: one device is updated at a time");

    // Tested with exactly one operand, so that a missing or extra one gets its own message further
    // down.
    if (line.devices.size() > 1 && line.command == Command::install && operands.size() == 1 && operands[0] == "-")
        return fail ("an image from standard input ('-') can be read once, for one device: name its file to install it on several");

    // Reports through line.error and a false return, which the caller passes on to fail(). A null
    // `what` makes the operands optional: upgrade passes with no version or one, and install
    // without a file is refused.
    const auto operandsExpected = [&] (int most, const char* what) -> bool
    {
        if (operands.size() > most)
        {
            // operands[most] is the first argument too many.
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

            // Also keeps the version read below from ever standing beside --all.
            if (operands.size() == 1 && line.all)
                return fail ("a version cannot be named with --all: each model has versions of its own");

            if (line.offline && (line.all || line.beta || line.alpha))
                return fail ("--offline takes the images kept on this computer: it goes with neither --all, --beta nor --alpha");

            if (operands.size() == 1)
            {
                FirmwareVersion named;

                // Read the same way as the value of --from-cache, so both are kept in the same
                // spelling.
                if (! named.initFromStr (operands[0].trim().toLowerCase()))
                    return fail ("'" + operands[0] + "' is not a firmware version (for example 2.1 or 2.2-beta)");

                line.version = named.toString();
            }
            break;

        case Command::install:
        case Command::click:
            // The kept image or click takes the place of the file, so this branch accepts no
            // operand and leaves `file` unset.
            if (line.fromCache.isNotEmpty() || line.restoreSlot != 0)
            {
                // The same slot named twice is accepted: "--slot 2 --restore 2" passes, "--slot 1
                // --restore 2" does not.
                if (line.restoreSlot != 0 && line.slot != 0 && line.slot != line.restoreSlot)
                    return fail ("--restore puts a slot's click back into that slot: --slot cannot name another");

                if (line.fromCache.isNotEmpty() && line.sha256.isNotEmpty())
                    return fail ("--from-cache takes the image by the SHA-256 it is kept under: --sha256 cannot name another");

                if (! operandsExpected (0, nullptr))
                    return fail ("'" + operands[0] + "' cannot be named with " + (line.fromCache.isNotEmpty() ? "--from-cache" : "--restore")
                                 + ": the kept one is taken");

                // After the check above, `slot` is either 0 or equal to `restoreSlot`, so the
                // larger one is the slot meant: "--restore 3" alone gives 3. With --from-cache
                // both are 0 and it stays 0.
                line.slot = juce::jmax (line.slot, line.restoreSlot);
                break;
            }

            if (! operandsExpected (1, line.command == Command::install ? "the firmware file" : "the audio file"))
                return fail (line.error);

            // 0 can mean nothing but a missing --slot here, as slotInto() lets 1 to 4 through.
            if (line.command == Command::click && line.slot == 0)
                return fail ("the click slot is missing (--slot 1-4)");

            // Just the bare dash means standard input; a file of that name can be given as "./-".
            if (operands[0] == "-")
            {
                if (line.command != Command::install)
                    return fail ("a sound cannot be read from standard input ('-'): name its file");

               #if JUCE_WINDOWS
                return fail ("an image cannot be read from standard input ('-') here: name its file");
               #else
                // The flag lets the rest of the program tell this from a file named on the command
                // line, as `file` holds an ordinary path in both cases.
                line.fileFromStandardInput = true;
                line.file = juce::File ("/dev/stdin");
                break;
               #endif
            }

            // A relative name is resolved against the current directory, as juce::File works with
            // absolute paths; an absolute name is taken as it is. Whether the file exists is not
            // asked here.
            line.file = juce::File::getCurrentWorkingDirectory().getChildFile (operands[0]);
            break;

        // Not reached in practice: help and version have returned above and none was refused.
        case Command::help:
        case Command::version:
        case Command::none:
        default:
            break;
    }

    return line;
}

} // namespace Halvorin
