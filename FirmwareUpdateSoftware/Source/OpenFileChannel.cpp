/*
 * Passes file paths from a newly started process to one already running, over a Unix domain
 * socket; under Windows there is no socket and claim() reports unavailable. claim() tries
 * handOver() first and turns to listen() when nobody answers at the socket. The process that got
 * Claim::listening calls startReceiving(), whose thread takes one connection at a time.
 * receiveFrom() then checks the sender, splits the message and posts the paths to the message
 * thread. A message is the greeting followed by zero-terminated paths, and its end is the sender
 * closing its writing side.
 */
#include "OpenFileChannel.h"

#include <halvorin_core/halvorin_core.h>

#if ! JUCE_WINDOWS
 #include <cerrno>
 #include <cstring>
 #include <fcntl.h>
 #include <poll.h>
 #include <sys/socket.h>
 #include <sys/stat.h>
 #include <sys/un.h>
 #include <unistd.h>
#endif

juce::StringArray OpenFileChannel::toPaths (const juce::StringArray& arguments, const juce::File& workingDirectory)
{
    juce::StringArray paths;
    bool optionsEnded = false;

    // In /home/u, the arguments "-v a.fw -- -b.fw" give /home/u/a.fw and /home/u/-b.fw: "-v" is
    // skipped, and after "--" a leading dash belongs to a file name. A lone "-" counts as a file
    // name too, and empty arguments are dropped.
    for (const auto& argument : arguments)
    {
        if (! optionsEnded && argument == "--")
            optionsEnded = true;
        else if (! optionsEnded && argument.startsWithChar ('-') && argument != "-")
            continue;
        else if (argument.startsWithIgnoreCase ("file://"))
            paths.add (juce::URL (argument).getLocalFile().getFullPathName());
        else if (argument.isNotEmpty())
            paths.add (workingDirectory.getChildFile (argument).getFullPathName());
    }

    return paths;
}

OpenFileChannel::Claim OpenFileChannel::claimForCommandLine (int argc, const char* const* argv, juce::StringArray& paths)
{
    // Relative names are resolved here, in the launching process: the listener has a working
    // directory of its own, and receiveFrom() drops paths that are not absolute.
    paths = toPaths (Halvorin::CommandLineArguments::read (argc, argv), juce::File::getCurrentWorkingDirectory());
    return claim (paths);
}

#if JUCE_WINDOWS
// The framework hands a later launch's command line to the running instance
// there (anotherInstanceStarted): no channel of our own.
OpenFileChannel::OpenFileChannel (const juce::String& name) : juce::Thread ("Open file channel"), socketName (name) {}
OpenFileChannel::~OpenFileChannel() = default;
juce::File OpenFileChannel::getSocketFile() const { return {}; }
OpenFileChannel::Claim OpenFileChannel::claim (const juce::StringArray&) { return Claim::unavailable; }
void OpenFileChannel::startReceiving (std::function<void (const juce::StringArray&)> newReceiver) { receiver = std::move (newReceiver); }
void OpenFileChannel::stopReceiving() {}
void OpenFileChannel::run() {}
#else
namespace
{
    // What a message starts with, and the answer that says it was taken.
    const char* const greeting = "halvorin-open-files 1\n";
    const char* const taken = "taken\n";

    bool makeAddress (const juce::File& file, sockaddr_un& address)
    {
        const auto path = file.getFullPathName();
        address = {};
        address.sun_family = AF_UNIX;

        // An empty path is what getSocketFile() leads to without a runtime folder. The >= keeps
        // one byte for the terminating zero: with a 108-byte sun_path, 107 bytes fit and 108 are
        // refused.
        if (path.isEmpty() || (size_t) path.getNumBytesAsUTF8() >= sizeof (address.sun_path))
            return false;

        // Copies no terminator; the zero after the path comes from clearing the address above.
        std::memcpy (address.sun_path, path.toRawUTF8(), (size_t) path.getNumBytesAsUTF8());
        return true;
    }

    // Tells one socket file from a later one of the same name by device and inode: device 2 with
    // inode 5 gives 0x200000005. 0 means that no socket is there.
    juce::uint64 identityOf (const juce::File& file)
    {
        struct stat info {};

        if (::lstat (file.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISSOCK (info.st_mode))
            return 0;

        return ((juce::uint64) info.st_dev << 32) ^ (juce::uint64) info.st_ino;
    }

    /** Waits for the socket to be ready; false on time-out or error. */
    bool waitFor (int socket, short events, int timeoutMs)
    {
        pollfd entry { socket, events, 0 };

        for (;;)
        {
            const auto result = ::poll (&entry, 1, timeoutMs);

            if (result < 0 && errno == EINTR)
                continue;

            // A hang-up or an error on the socket also counts as ready; the send or receive that
            // follows then reports it.
            return result > 0;
        }
    }

    bool sendAll (int socket, const char* data, size_t size)
    {
        while (size > 0)
        {
            if (! waitFor (socket, POLLOUT, OpenFileChannel::senderTimeoutMs))
                return false;

            // Without MSG_NOSIGNAL, a peer that has gone away would raise SIGPIPE, which by
            // default ends the whole process.
            const auto sent = ::send (socket, data, size, MSG_NOSIGNAL);

            if (sent < 0 && (errno == EINTR || errno == EAGAIN))
                continue;

            if (sent <= 0)
                return false;

            data += sent;
            size -= (size_t) sent;
        }

        return true;
    }

    /** Everything the peer sends until it closes its side; false when it
        takes too long or sends too much. */
    bool receiveAll (int socket, juce::MemoryBlock& received, int timeoutMs)
    {
        char buffer[4096];

        for (;;)
        {
            if (! waitFor (socket, POLLIN, timeoutMs))
                return false;

            const auto count = ::recv (socket, buffer, sizeof (buffer), 0);

            if (count < 0 && (errno == EINTR || errno == EAGAIN))
                continue;

            if (count < 0)
                return false;

            // The peer has closed its writing side: the one way a message ends well.
            if (count == 0)
                return true;

            if (received.getSize() + (size_t) count > (size_t) OpenFileChannel::maxMessageBytes)
                return false;

            received.append (buffer, (size_t) count);
        }
    }
}

OpenFileChannel::OpenFileChannel (const juce::String& name)
    : juce::Thread ("Open file channel"), socketName (name)
{
}

OpenFileChannel::~OpenFileChannel()
{
    // run() polls and accepts on listeningSocket, so the thread is stopped before the descriptor
    // is closed.
    stopThread (2000);

    if (listeningSocket >= 0)
    {
        ::close (listeningSocket);

        // Only our own: a later instance may have taken the name over.
        const auto file = getSocketFile();

        // An identity of 0 is tested first, because identityOf() also gives 0 when the file is
        // gone.
        if (socketIdentity != 0 && identityOf (file) == socketIdentity)
            ::unlink (file.getFullPathName().toRawUTF8());
    }
}

juce::File OpenFileChannel::getSocketFile() const
{
    const auto* runtime = std::getenv ("XDG_RUNTIME_DIR");

    // Only an absolute path: anything else is not the session's folder.
    if (runtime == nullptr || *runtime != '/')
        return {};

    return juce::File (juce::String::fromUTF8 (runtime)).getChildFile (socketName);
}

OpenFileChannel::Claim OpenFileChannel::claim (const juce::StringArray& paths)
{
    if (getSocketFile() == juce::File())
        return Claim::unavailable;

    // Two launches at once (several files opened together) race for the
    // name: the loser finds the winner listening on the next round.
    for (int attempt = 0; attempt < 40; ++attempt)
    {
        const auto answer = handOver (paths);

        if (answer == HandOver::taken)
            return Claim::handedOver;

        // This is also the answer when a listener was reached but there were no paths to give it,
        // so such a launch never tries to bind.
        if (answer == HandOver::failed)
            return Claim::unavailable;

        if (listen())
            return Claim::listening;

        // Only a name already in use is worth another round; the error is the one listen() leaves
        // in errno.
        if (errno != EADDRINUSE)
            return Claim::unavailable;

        // Between its bind() and its listen(), the winner's socket exists but refuses connections,
        // so an early refusal does not prove the file stale. The first removal can come on attempt
        // 2, after three sleeps, at least 150 ms in.
        juce::Thread::sleep (50);

        // A socket nobody listens on after a while is left from a program
        // that ended without removing it.
        if (attempt >= 2 && handOver ({}) == HandOver::nobodyListens)
            ::unlink (getSocketFile().getFullPathName().toRawUTF8());
    }

    return Claim::unavailable;
}

OpenFileChannel::HandOver OpenFileChannel::handOver (const juce::StringArray& paths) const
{
    sockaddr_un address;

    if (! makeAddress (getSocketFile(), address))
        return HandOver::failed;

    const auto socket = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);

    if (socket < 0)
        return HandOver::failed;

    const std::unique_ptr<int, void (*) (int*)> closer (new int (socket), [] (int* s) { ::close (*s); delete s; });

    // Refused means a socket file without a listener, ENOENT no file at all. Both let claim() try
    // to listen; other errors end it.
    if (::connect (socket, (const sockaddr*) &address, sizeof (address)) != 0)
        return errno == ECONNREFUSED || errno == ENOENT ? HandOver::nobodyListens : HandOver::failed;

    // Someone listens; without files there is nothing to tell it.
    if (paths.isEmpty())
        return HandOver::failed;

    juce::MemoryOutputStream message;
    message << greeting;

    for (const auto& path : paths)
    {
        // The byte count leaves out the terminator, so the zero is written separately. It can
        // separate paths because no path contains one: "/a" and "/b" after the 22-byte greeting
        // make 28 bytes.
        message.write (path.toRawUTF8(), (size_t) path.getNumBytesAsUTF8());
        message.writeByte (0);
    }

    if (! sendAll (socket, (const char*) message.getData(), message.getDataSize()))
        return HandOver::failed;

    ::shutdown (socket, SHUT_WR);

    // The half close above ends the listener's receiveAll(), while this side can still read the
    // answer.
    juce::MemoryBlock answer;
    const auto expected = std::strlen (taken);

    // The listener closes without a word when it rejects a message, so an empty answer is a
    // failure like any other mismatch.
    if (! receiveAll (socket, answer, OpenFileChannel::answerTimeoutMs) || answer.getSize() != expected || std::memcmp (answer.getData(), taken, expected) != 0)
        return HandOver::failed;

    return HandOver::taken;
}

bool OpenFileChannel::listen()
{
    sockaddr_un address;
    const auto file = getSocketFile();

    if (! makeAddress (file, address))
        return false;

    // Non-blocking, so that accept4() in run() cannot hang when a client leaves between the poll
    // and the accept.
    const auto socket = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);

    if (socket < 0)
        return false;

    // Only our user, whatever the umask.
    const auto oldMask = ::umask (0177);
    // The mask leaves the socket file with mode 0600. It applies to the whole process, hence its
    // return right after the bind.
    const auto bound = ::bind (socket, (const sockaddr*) &address, sizeof (address)) == 0;
    const auto bindError = errno;
    ::umask (oldMask);

    if (! bound || ::listen (socket, 16) != 0)
    {
        ::close (socket);
        errno = bound ? errno : bindError;
        return false;
    }

    listeningSocket = socket;
    socketIdentity = identityOf (file);
    return true;
}

void OpenFileChannel::startReceiving (std::function<void (const juce::StringArray&)> newReceiver)
{
    // Set before the thread starts, since receiveFrom() reads it there without a lock.
    receiver = std::move (newReceiver);

    if (listeningSocket >= 0)
        startThread();
}

void OpenFileChannel::stopReceiving()
{
    stopThread (2000);
}

void OpenFileChannel::run()
{
    while (! threadShouldExit())
    {
        // The short wait lets the thread notice a request to stop within about 200 ms while no one
        // connects.
        if (! waitFor (listeningSocket, POLLIN, 200))
            continue;

        const auto connection = ::accept4 (listeningSocket, nullptr, nullptr, SOCK_CLOEXEC);

        if (connection < 0)
            continue;

        receiveFrom (connection);
        ::close (connection);
    }
}

void OpenFileChannel::receiveFrom (int connection)
{
    ucred peer {};
    socklen_t size = sizeof (peer);

    // The kernel supplies the peer's user, so the sender cannot choose it in the message.
    if (::getsockopt (connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid())
        return;

    juce::MemoryBlock received;

    if (! receiveAll (connection, received, senderTimeoutMs))
        return;

    const auto greetingLength = std::strlen (greeting);
    const auto* data = static_cast<const char*> (received.getData());

    if (received.getSize() < greetingLength || std::memcmp (data, greeting, greetingLength) != 0)
        return;

    juce::StringArray paths;
    size_t start = greetingLength;

    // Each zero byte closes one path; bytes after the last zero are ignored.
    for (size_t i = start; i < received.getSize(); ++i)
    {
        if (data[i] != 0)
            continue;

        const auto path = juce::String::fromUTF8 (data + start, (int) (i - start));

        if (juce::File::isAbsolutePath (path))
            paths.add (path);

        start = i + 1;
    }

    if (paths.isEmpty())
        return;

    // "Taken" means accepted for delivery: it is sent before the receiver has run.
    sendAll (connection, taken, std::strlen (taken));

    // The receiver and the paths are copied into the call, which may run after this method has
    // returned and refers to nothing in the channel.
    juce::MessageManager::callAsync ([receiverCopy = receiver, paths]
    {
        if (receiverCopy)
            receiverCopy (paths);
    });
}
#endif
