#pragma once

namespace Halvorin
{

/** The process-wide log of the device-side modules: the file
    "halvorin_modules.log" in the folder "Halvorin" of the system log folder.
    Its line format is what support reads, so keep it stable. */
class HvnFileLogger
{
public:
    static HvnFileLogger* getInstance();

    /** Writes one entry. With async the write happens later on the message
        thread, so no file access happens on the calling thread. */
    void writeLog (juce::String source, juce::String message, bool async);

    /** The entry as it goes into the file (without the line ending). */
    static juce::String formatEntry (const juce::String& source, juce::String message,
                                     juce::int64 timeMillis);
    static juce::String makeSourceTag (juce::String source);

    /** Writes under the name of the object's type, as every module does. */
    template <typename Writer>
    static void log (const Writer& writer, const juce::String& message)
    {
        getInstance()->writeLog (typeid (writer).name(), message, false);
    }

    template <typename Writer>
    static void logAsync (const Writer& writer, const juce::String& message)
    {
        getInstance()->writeLog (typeid (writer).name(), message, true);
    }

    /** While it lives, every entry written on this thread names the device
        (its socket) that the thread works for, after the source: several runs
        at once in one process can be read apart. Nothing for an empty name. */
    class ScopedDeviceOnThisThread
    {
    public:
        explicit ScopedDeviceOnThisThread (const juce::String& device);
        ~ScopedDeviceOnThisThread();

    private:
        const juce::String previous;

        JUCE_DECLARE_NON_COPYABLE (ScopedDeviceOnThisThread)
    };

    juce::File getLogFile() const;

    /** Where the log is written, known without opening it. */
    static juce::File getLogFileLocation();

    /** Also hands each entry, as it goes into the file, to this function
        (from the thread that writes it); an empty function ends that. */
    void setEcho (std::function<void (const juce::String& entry)> echo);

private:
    HvnFileLogger();
    ~HvnFileLogger();

    void write (const juce::String& entry);

    std::unique_ptr<juce::FileLogger> fileLogger;
    std::mutex echoLock;
    std::function<void (const juce::String&)> echo;

    JUCE_DECLARE_NON_COPYABLE (HvnFileLogger)
};

} // namespace Halvorin
