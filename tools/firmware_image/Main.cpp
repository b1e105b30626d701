// halvorin-fwimage: builds and inspects ".fw" firmware images.

#include "FirmwareImageBuilder.h"

#include <iostream>

using namespace Halvorin;

namespace
{
    // Written by hand, so it has to be kept in step with the option names in build and inspect and
    // the page syntax in parsePage.
    const char* usage =
        "usage:\n"
        "  halvorin-fwimage build --device cadentor|zinda2|ID --version VERSION [--iv W0,W1,W2,W3]\n"
        "                         [--page N[e]=FILE | --page N[e]=fill:WORD]... -o OUT.fw\n"
        "      Builds an image and prints its catalogue entry (VERSION:SHA256).\n"
        "      N is the device page (4-127), 'e' marks its data as encrypted; FILE holds up to\n"
        "      1024 bytes of page data (the rest is 0xFF), fill: repeats one 32-bit word.\n"
        "  halvorin-fwimage inspect FILE.fw [--version VERSION] [--device ID] [--sha256 HEX]\n"
        "      Describes the image and applies the program's validation; by default against\n"
        "      the header's own version and model and the file's own digest.\n"
        "      Exit status 0 when valid, 1 when not.\n"
        "  halvorin-fwimage entry FILE.fw\n"
        "      Prints the catalogue entry of an image, with the version from its header.\n"
        "  halvorin-fwimage --help | --version\n";

    // Returns the exit status so that callers can write "return fail (...)". The 2 keeps a failed
    // command apart from the 1 that inspect gives for an invalid image, and stderr keeps the
    // message out of captured results.
    int fail (const juce::String& message)
    {
        std::cerr << "halvorin-fwimage: " << message << "\nRun 'halvorin-fwimage --help' for the commands and options.\n";
        return 2;
    }

    // Text other than the two names is read as a decimal number, and gives 0 if it does not start
    // with one. That differs from the -1 that build and inspect use for "no device given".
    int parseDevice (const juce::String& text)
    {
        if (text.equalsIgnoreCase ("cadentor"))  return DeviceID::HWID_CADENTOR;
        if (text.equalsIgnoreCase ("zinda2"))    return DeviceID::HWID_ZINDA_II;
        return text.getIntValue();
    }

    // Parses through 64 bits so that the upper half of the range survives: both 4294967295 and
    // 0xFFFFFFFF give the same word. Larger values keep their low 32 bits.
    juce::uint32 parseWord (const juce::String& text)
    {
        return text.startsWithIgnoreCase ("0x") ? (juce::uint32) text.substring (2).getHexValue64()
                                                : (juce::uint32) text.getLargeIntValue();
    }

    // Splits at the first "=", so a file name may contain more of them. "12e=fill:0xFF" gives page
    // 12, marked encrypted, with all 256 words set to 0x000000FF. The error text is set only when
    // the result is false.
    bool parsePage (const juce::String& argument, FirmwareImageBuilder::Page& page, juce::String& error)
    {
        auto numberText = argument.upToFirstOccurrenceOf ("=", false, false);
        const auto source = argument.fromFirstOccurrenceOf ("=", false, false);
        page.encrypted = numberText.endsWithIgnoreCase ("e");

        if (page.encrypted)
            numberText = numberText.dropLastCharacters (1);

        // containsOnly is true for an empty string, hence the separate test for a missing number.
        // An argument without "=" leaves the source empty and is refused here too.
        if (! numberText.containsOnly ("0123456789") || numberText.isEmpty() || source.isEmpty())
        {
            error = "bad page: " + argument;
            return false;
        }

        page.number = (juce::uint32) numberText.getLargeIntValue();

        if (source.startsWith ("fill:"))
        {
            page.words.fill (parseWord (source.substring (5)));
            return true;
        }

        juce::MemoryBlock data;

        // The limit of 1024 bytes is exactly the 256 words of a page, which keeps the memcpy below
        // inside the array. getChildFile takes an absolute path as it is.
        if (OutsideFile::read (juce::File::getCurrentWorkingDirectory().getChildFile (source), OutsideFile::Accept::streamsToo, 1024, data) != OutsideFile::Read::complete)
        {
            error = "cannot read up to 1024 bytes of page data from " + source;
            return false;
        }

        // Filled before the copy so that a short file is padded: after 10 bytes of data, the
        // remaining 1014 bytes of the page stay 0xFF.
        page.words.fill (0xFFFFFFFF);
        std::memcpy (page.words.data(), data.getData(), data.getSize());
        return true;
    }

    /** Never more than an image can hold: the path may name a pipe or a
        device, whose size the file system does not know. */
    bool loadImage (const juce::String& path, juce::MemoryBlock& image, juce::String& error)
    {
        // Sets the error only on failure; entry relies on its own text surviving a successful
        // load.
        switch (OutsideFile::read (juce::File::getCurrentWorkingDirectory().getChildFile (path), OutsideFile::Accept::streamsToo,
                                   FirmwareDownloader::maxImageBytes, image))
        {
            case OutsideFile::Read::complete:    return true;
            case OutsideFile::Read::tooLarge:    error = "the file is larger than any firmware image can be"; return false;
            case OutsideFile::Read::unreadable:
            case OutsideFile::Read::notAccepted:
            default:                             error = "cannot read the image file"; return false;
        }
    }

    int build (const juce::StringArray& args)
    {
        // Stays negative until --device is given, which the check after the loop looks for.
        int device = -1;
        FirmwareVersion version;
        std::array<juce::uint32, 4> iv {};
        std::vector<FirmwareImageBuilder::Page> pages;
        juce::String output;

        for (int i = 0; i < args.size(); ++i)
        {
            const auto& option = args[i];
            // StringArray returns an empty string for an index past the end, so this is harmless
            // before the missing value is reported below.
            const auto value = args[i + 1];

            if (i + 1 >= args.size())
                return fail ("missing value after " + option);

            if (option == "--device")
                device = parseDevice (value);
            else if (option == "--version")
            {
                if (! version.initFromStr (value))
                    return fail ("not a firmware version: " + value);
            }
            else if (option == "--iv")
            {
                const auto words = juce::StringArray::fromTokens (value, ",", "");

                // Missing words are refused rather than taken as zero: "1,2,3" fails, while "1, 2,
                // 3, 4" passes because each word is trimmed.
                if (words.size() != 4)
                    return fail ("the IV takes four words");

                for (int w = 0; w < 4; ++w)
                    iv[(size_t) w] = parseWord (words[w].trim());
            }
            else if (option == "--page")
            {
                FirmwareImageBuilder::Page page;
                juce::String error;

                if (! parsePage (value, page, error))
                    return fail (error);

                // Each --page adds a record, in command-line order, whereas a repeated --device or
                // -o replaces the earlier value.
                pages.push_back (page);
            }
            else if (option == "-o")
                output = value;
            else
                return fail ("unknown option " + option);

            // Steps over the value; the loop's own increment then moves to the next option.
            ++i;
        }

        // Pages are not required: without any, the image is just the header and global CRC, 36
        // bytes.
        if (device < 0 || ! version.isValid() || output.isEmpty())
            return fail ("build needs --device, --version and -o");

        const auto image = FirmwareImageBuilder::build (device, version.getVersionBlob(), iv, pages);
        const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (output);

        // JUCE writes a temporary file first and then swaps it in, so a failed write does not
        // leave a half-written output. The catalogue entry is printed only after this has
        // succeeded.
        if (! file.replaceWithData (image.getData(), image.getSize()))
            return fail ("cannot write " + output);

        std::cout << FirmwareImageBuilder::catalogueEntry (version.getVersionString(), image) << "\n";
        return 0;
    }

    int inspect (const juce::StringArray& args)
    {
        juce::MemoryBlock image;
        // Set in advance for the case without arguments, where loadImage is never called.
        juce::String error = "cannot read the image file";

        if (args.isEmpty() || ! loadImage (args[0], image, error))
            return fail (error);

        juce::String version, sha256;
        int device = -1;

        // Starts at 1 because args[0] is the image, then takes option and value in pairs.
        for (int i = 1; i + 1 < args.size(); i += 2)
        {
            if (args[i] == "--version")       version = args[i + 1];
            else if (args[i] == "--device")   device = parseDevice (args[i + 1]);
            else if (args[i] == "--sha256")   sha256 = args[i + 1];
            else return fail ("unknown option " + args[i]);
        }

        // Options not given are passed on as empty strings or -1, which the builder replaces with
        // the image's own values.
        const auto inspection = FirmwareImageBuilder::inspect (image, version, device, sha256);
        std::cout << inspection.report;
        return inspection.valid ? 0 : 1;
    }

    int entry (const juce::StringArray& args)
    {
        juce::MemoryBlock image;
        juce::String error = "cannot read the image file";

        // 16 bytes reach just past the version field, which is read below from bytes 14 and 15. An
        // image shorter than that is reported with the text set above.
        if (args.isEmpty() || ! loadImage (args[0], image, error) || image.getSize() < 16)
            return fail (error);

        // Only the version is read from the header; the image is not validated here, which is what
        // inspect does.
        const auto blob = juce::ByteOrder::littleEndianShort (static_cast<const juce::uint8*> (image.getData()) + 14);
        std::cout << FirmwareImageBuilder::catalogueEntry (FirmwareVersion::versionBlobToString (blob), image) << "\n";
        return 0;
    }
}

int main (int argc, char* argv[])
{
    // Has to live until main returns, because the commands below run while JUCE is initialised.
    juce::ScopedJuceInitialiser_GUI juce;
    auto args = CommandLineArguments::read (argc, argv);

    // Copied before the removal, so the command functions see only their own arguments. With no
    // arguments at all this is an empty string, which leads to the usage text below with status 0.
    const auto command = args[0];
    args.remove (0);

    if (command == "build")    return build (args);
    if (command == "inspect")  return inspect (args);
    if (command == "entry")    return entry (args);

    if (command == "--version")
    {
        std::cout << "halvorin-fwimage " << HALVORIN_VERSION << "\n";
        return 0;
    }

    if (command.isEmpty() || command == "--help" || command == "-h" || command == "help")
    {
        std::cout << usage;
        return 0;
    }

    return fail ("unknown command '" + command + "'");
}
