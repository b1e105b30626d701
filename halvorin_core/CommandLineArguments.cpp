namespace Halvorin
{

namespace
{
    struct OpenedName
    {
        juce::String given;   // the readable form of the bytes given, as a full path
        juce::File folder;    // the folder opened with the file
        std::string bytes;    // the full path given, byte for byte
    };

    std::mutex openedLock;
    std::map<juce::String, OpenedName> opened;   // by the descriptor's path

    /** Bytes as they may be shown: each byte that is not printable ASCII as "\\xNN". */
    juce::String readableForm (const char* bytes, size_t size)
    {
        juce::String readable;

        for (size_t k = 0; k < size; ++k)
        {
            const auto byte = (unsigned char) bytes[k];
            readable << (byte >= 0x20 && byte < 0x7f ? juce::String::charToString ((juce::juce_wchar) byte)
                                                     : "\\x" + juce::String::toHexString ((int) byte).paddedLeft ('0', 2));
        }

        return readable;
    }

}

juce::String CommandLineArguments::nameAsGiven (const juce::File& file)
{
    const auto path = file.getFullPathName();
    const std::lock_guard<std::mutex> guard (openedLock);

    for (const auto& [descriptorPath, name] : opened)
        if (path == descriptorPath || path.startsWith (descriptorPath + "/"))
            return name.given + path.substring (descriptorPath.length());

    return path;
}

#if ! JUCE_WINDOWS
juce::String CommandLineArguments::openNamed (const std::string& name, int descriptor)
{
    // Without blocking: a named pipe opens at once and is read when
    // opened again through its descriptor.
    if (descriptor < 0)
        descriptor = open (name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);

    if (descriptor < 0)
        return {};

    fcntl (descriptor, F_SETFL, fcntl (descriptor, F_GETFL) & ~O_NONBLOCK);
    const auto path = "/proc/self/fd/" + juce::String (descriptor);

    const auto slash = name.find_last_of ('/');
    const auto folderName = slash == std::string::npos ? std::string (".") : slash == 0 ? std::string ("/") : name.substr (0, slash);
    const int folderDescriptor = open (folderName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

    auto given = readableForm (name.data(), name.size());
    auto bytes = name;

    if (! given.startsWithChar ('/'))
    {
        given = juce::File::getCurrentWorkingDirectory().getFullPathName() + "/" + given;
        bytes = juce::File::getCurrentWorkingDirectory().getFullPathName().toStdString() + "/" + name;
    }

    const std::lock_guard<std::mutex> guard (openedLock);
    opened[path] = { given, folderDescriptor >= 0 ? juce::File ("/proc/self/fd/" + juce::String (folderDescriptor)) : juce::File(), bytes };

    if (folderDescriptor >= 0)
        opened[opened[path].folder.getFullPathName()] = { given.upToLastOccurrenceOf ("/", false, false), {}, {} };

    return path;
}
#endif

void CommandLineArguments::forgetOpened (const juce::File& file)
{
    const std::lock_guard<std::mutex> guard (openedLock);
    const auto found = opened.find (file.getFullPathName());

    if (found == opened.end())
        return;

   #if ! JUCE_WINDOWS
    if (const auto folder = found->second.folder; folder != juce::File())
    {
        opened.erase (folder.getFullPathName());
        ::close (folder.getFullPathName().fromLastOccurrenceOf ("/", false, false).getIntValue());
    }
   #endif

    opened.erase (found);
}

std::string CommandLineArguments::bytesAsGiven (const juce::File& file)
{
    const std::lock_guard<std::mutex> guard (openedLock);
    const auto found = opened.find (file.getFullPathName());
    return found != opened.end() && ! found->second.bytes.empty() ? found->second.bytes : file.getFullPathName().toStdString();
}

juce::String CommandLineArguments::fileNameAsGiven (const juce::File& file)
{
    const auto given = nameAsGiven (file);
    return given == file.getFullPathName() ? file.getFileName() : given.fromLastOccurrenceOf ("/", false, false);
}

std::string CommandLineArguments::pathBeside (const juce::File& file, const juce::String& prefix, const juce::String& suffix)
{
    {
        const std::lock_guard<std::mutex> guard (openedLock);
        const auto found = opened.find (file.getFullPathName());

        if (found != opened.end() && found->second.folder != juce::File() && ! found->second.bytes.empty())
            return found->second.folder.getFullPathName().toStdString() + "/" + prefix.toStdString()
                   + found->second.bytes.substr (found->second.bytes.find_last_of ('/') + 1) + suffix.toStdString();
    }

    return file.getParentDirectory().getChildFile (prefix + file.getFileName() + suffix).getFullPathName().toStdString();
}

juce::File CommandLineArguments::folderOf (const juce::File& file)
{
    const std::lock_guard<std::mutex> guard (openedLock);
    const auto found = opened.find (file.getFullPathName());
    return found != opened.end() && found->second.folder != juce::File() ? found->second.folder : file.getParentDirectory();
}

void CommandLineArguments::nameOpenedFile (const juce::File& file, const juce::String& given)
{
    const std::lock_guard<std::mutex> guard (openedLock);
    opened[file.getFullPathName()] = { given, {}, {} };
}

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
        if (const auto path = openNamed (argv[i]); path.isNotEmpty())
        {
            arguments.add (path);
            continue;
        }
       #endif

        const auto readable = readableForm (argv[i], size);
        arguments.add (readable);
    }

    return arguments;
}

} // namespace Halvorin
