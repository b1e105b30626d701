namespace Halvorin
{

HvnFileLogger* HvnFileLogger::getInstance()
{
    static HvnFileLogger instance;
    return &instance;
}

namespace
{
    constexpr const char* logFolderName = "Halvorin";
    constexpr const char* logFileName = "halvorin_modules.log";
}

HvnFileLogger::HvnFileLogger()
    : fileLogger (std::make_unique<juce::FileLogger> (getLogFileLocation(), "-------- START OF LOG --------", 128 * 1024))
{
}

HvnFileLogger::~HvnFileLogger()
{
    juce::Logger::writeToLog (juce::String ("\r\n") + "--------- END OF LOG ---------");
    fileLogger.reset();
}

juce::File HvnFileLogger::getLogFile() const
{
    return fileLogger->getLogFile();
}

juce::File HvnFileLogger::getLogFileLocation()
{
    auto folder = juce::FileLogger::getSystemLogFileFolder();

   #if JUCE_LINUX || JUCE_BSD
    // The framework reads the configuration folder from user-dirs.dirs only;
    // the XDG rules put $XDG_CONFIG_HOME first (an absolute path; a relative
    // one is ignored).
    if (const auto* configHome = std::getenv ("XDG_CONFIG_HOME"); configHome != nullptr && configHome[0] == '/')
        folder = juce::File (juce::CharPointer_UTF8 (configHome));
   #endif

    return folder.getChildFile (logFolderName).getChildFile (logFileName);
}

void HvnFileLogger::setEcho (std::function<void (const juce::String&)> newEcho)
{
    const std::lock_guard<std::mutex> guard (echoLock);
    echo = std::move (newEcho);
}

void HvnFileLogger::write (const juce::String& entry)
{
    // Outside echoLock, which guards the echo function alone.
    fileLogger->logMessage (entry);

    const std::lock_guard<std::mutex> guard (echoLock);

    // Runs with echoLock held, so the echo function must neither call setEcho() nor write a
    // synchronous entry: the mutex is not recursive.
    if (echo)
        echo (entry);
}

juce::String HvnFileLogger::makeSourceTag (juce::String source)
{
    // A GCC or Clang type name such as "N8Halvorin13MIDISysExCommE" becomes "MIDISysExCommE" here
    // and loses its closing E below.
    source = source.removeCharacters ("0123456789").replace ("NHalvorin", "");

    if (source.endsWithChar ('E'))
        source = source.dropLastCharacters (1);

    return ("[" + source + "] ").paddedRight (' ', 26);
}

namespace
{
    thread_local juce::String deviceOfThisThread;
}

HvnFileLogger::ScopedDeviceOnThisThread::ScopedDeviceOnThisThread (const juce::String& device)
    : previous (std::exchange (deviceOfThisThread, device))
{
}

HvnFileLogger::ScopedDeviceOnThisThread::~ScopedDeviceOnThisThread()
{
    deviceOfThisThread = previous;
}

juce::String HvnFileLogger::formatEntry (const juce::String& source, juce::String message,
                                         juce::int64 timeMillis)
{
    const juce::Time time (timeMillis);
    auto entry = time.formatted ("%d %b %H:%M:%S:")
                 + juce::String (time.getMilliseconds()).paddedLeft ('0', 3) + " ";

    if (message[0] == '\n')
    {
        entry = "\r\n" + entry;
        message = message.substring (1);
    }

    // One entry a line: text from outside in a message (a port name, a
    // file name, server bytes) cannot add lines that look like ours.
    const auto device = deviceOfThisThread.isNotEmpty() ? deviceOfThisThread + ": " : juce::String();
    return entry + makeSourceTag (source) + device + OutsideText::shown (message);
}

void HvnFileLogger::writeLog (juce::String source, juce::String message, bool async)
{
    auto entry = formatEntry (source, message, juce::Time::currentTimeMillis());

    if (! async)
    {
        write (entry);
        return;
    }

    // The time was stamped above, so a queued entry can stand in the file below entries with a
    // later time.
    entry << "    (log written async)";
    juce::MessageManager::callAsync ([this, entry]
    {
        // The logger lives until process exit, after the message loop.
        write (entry);
    });
}

} // namespace Halvorin
