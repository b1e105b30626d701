#pragma once

#include <juce_events/juce_events.h>

/** Carries the files of a later launch of the program to the window already
    open ("Open with" on a file while the program runs): JUCE's Linux build
    ends a second instance without passing its command line on. The channel
    is a socket in $XDG_RUNTIME_DIR, a folder only its user can enter; the
    listener also takes files only from a process of its own user. */
class OpenFileChannel : private juce::Thread
{
public:
    /** `socketName`: the socket's file name, one per program. */
    explicit OpenFileChannel (const juce::String& socketName);
    ~OpenFileChannel() override;

    enum class Claim
    {
        listening,      // this process is the first: later launches reach it
        handedOver,     // another process listens and has taken the files
        unavailable     // no channel: no runtime folder, or another process listens and no file was given
    };

    /** Run before the framework starts: listens, or hands the (absolute)
        paths to the process that listens already. Without paths a listening
        process is left alone. */
    Claim claim (const juce::StringArray& paths);

    /** claim() for a program's command line: `paths` become its file
        arguments (see toPaths()). */
    Claim claimForCommandLine (int argc, const char* const* argv, juce::StringArray& paths);

    /** From now on, what arrives goes to `receiver` on the message thread
        (what arrived before is in the socket's queue, and comes now). */
    void startReceiving (std::function<void (const juce::StringArray& paths)> receiver);

    /** Before the message thread ends: nothing more is taken. */
    void stopReceiving();

    /** The socket's place; a file that does not exist when there is no
        runtime folder. */
    juce::File getSocketFile() const;

    /** The program's arguments as absolute paths: file names (relative ones
        taken from `workingDirectory`) and file:// addresses; options are
        skipped, and "--" ends them. */
    static juce::StringArray toPaths (const juce::StringArray& arguments, const juce::File& workingDirectory);

    /** The longest message taken, and how long a sender may take to send it. */
    static constexpr int maxMessageBytes = 64 * 1024;
    static constexpr int senderTimeoutMs = 3000;
    /** How long a launch waits for the window to take its files: longer than
        a sender that stalls may hold the listener up. */
    static constexpr int answerTimeoutMs = 10000;

private:
    void run() override;
    void receiveFrom (int connection);
    enum class HandOver { taken, nobodyListens, failed };
    HandOver handOver (const juce::StringArray& paths) const;
    bool listen();

    const juce::String socketName;
    int listeningSocket = -1;
    juce::uint64 socketIdentity = 0;
    std::function<void (const juce::StringArray&)> receiver;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OpenFileChannel)
};
