#pragma once

#include <juce_events/juce_events.h>

/** Carries the files of a later launch of the program to the window already
    open ("Open with" on a file while the program runs): JUCE's Linux build
    ends a second instance without passing its command line on. The channel
    is a socket in $XDG_RUNTIME_DIR, used only when that folder is the user's
    own and private (mode 0700, not a symbolic link); a launch hands its files
    only to a listener of its own user, and the listener takes them only from
    a process of its own user. Each file goes over open, with its name: a name
    that means something else in the window (one that is not text, which the
    launch knows as /proc/self/fd/N, or /dev/fd/N itself) is read through the
    descriptor handed over. */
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
        alreadyOpen,    // another process of this user's session listens, and no file was given
        unavailable     // no channel: no runtime folder or not a private one, another user's listener,
                        // or a listener that did not take the files
    };

    /** Run before the framework starts: listens, or hands the (absolute)
        paths to the process that listens already. Without paths a listening
        process is left alone. */
    Claim claim (const juce::StringArray& paths);

    /** claim() for a program's command line: `paths` become its file
        arguments (see toPaths()). */
    Claim claimForCommandLine (int argc, const char* const* argv, juce::StringArray& paths);

    /** Why the last claim() found no channel it could use, for the user;
        empty when there was nothing wrong (no runtime folder, or no file to
        hand to a listening process). */
    juce::String getProblem() const     { return problem; }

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

    /** The longest message taken, and how long a sender may take to send
        all of it (not each part: a sender that trickles is cut off too). */
    static constexpr int maxMessageBytes = 64 * 1024;
    static constexpr int senderTimeoutMs = 3000;
    /** How long a launch waits for the window to take its files: longer than
        a sender that stalls may hold the listener up. */
    static constexpr int answerTimeoutMs = 10000;
    /** Files handed over open in one message; the others go by name. */
    static constexpr int maxDescriptors = 64;
    /** How long a launch waits for another to finish taking the socket over. */
    static constexpr int lockTimeoutMs = 5000;
    /** The hand-overs whose files stay open to be read again (a question's
        answer reads its file once more); an older one's are closed. */
    static constexpr int keptHandOvers = 4;

private:
    void run() override;
    void receiveFrom (int connection);
    enum class HandOver { taken, nobodyListens, listensWithoutFiles, failed };
    HandOver handOver (const juce::StringArray& paths);
    bool isPrivateFolder();
    bool listen();

    const juce::String socketName;
    int listeningSocket = -1;
    juce::uint64 socketIdentity = 0;
    juce::String problem;
    std::function<void (const juce::StringArray&)> receiver;
    std::vector<std::vector<int>> keptDescriptors;   // of the last keptHandOvers hand-overs, oldest first

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OpenFileChannel)
};
