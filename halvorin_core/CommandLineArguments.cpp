namespace Halvorin
{

juce::StringArray CommandLineArguments::read (int argc, const char* const* argv)
{
    juce::StringArray arguments;

   #if JUCE_WINDOWS
    // argv holds the arguments in the ANSI code page, which loses every
    // character outside it: the wide command line has them all.
    int count = 0;

    if (auto** wide = CommandLineToArgvW (GetCommandLineW(), &count))
    {
        if (count == argc)
            for (int i = 1; i < count; ++i)
                arguments.add (juce::String (wide[i]));

        LocalFree (wide);

        if (count == argc)
            return arguments;
    }
   #endif

    for (int i = 1; i < argc; ++i)
    {
        const auto size = std::strlen (argv[i]);

        if (const auto text = OutsideText::fromBytes (argv[i], size); text.has_value() || size == 0)
        {
            arguments.add (text.value_or (juce::String()));
            continue;
        }

       #if ! JUCE_WINDOWS
        // Without blocking: a named pipe opens at once and is read when
        // opened again through its descriptor.
        const int descriptor = open (argv[i], O_RDONLY | O_NONBLOCK | O_CLOEXEC);

        if (descriptor >= 0)
        {
            fcntl (descriptor, F_SETFL, fcntl (descriptor, F_GETFL) & ~O_NONBLOCK);
            arguments.add ("/proc/self/fd/" + juce::String (descriptor));
            continue;
        }
       #endif

        juce::String readable;

        for (size_t k = 0; k < size; ++k)
        {
            const auto byte = (unsigned char) argv[i][k];
            readable << (byte >= 0x20 && byte < 0x7f ? juce::String::charToString ((juce::juce_wchar) byte)
                                                     : "\\x" + juce::String::toHexString ((int) byte).paddedLeft ('0', 2));
        }

        arguments.add (readable);
    }

    return arguments;
}

} // namespace Halvorin
