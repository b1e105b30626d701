#include "OpenFileChannel.h"

#include <halvorin_core/halvorin_core.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
    // What a message starts with, and the answer that says it was taken.
    // Each path follows as a mark, its UTF-8 bytes and a NUL: withDescriptor
    // when one of the message's descriptors (in order) is that file open.
    const char* const greeting = "halvorin-open-files 2\n";
    const char* const taken = "taken\n";
    const char withDescriptor = '+', byNameOnly = '-';

    struct ScopedDescriptor
    {
        explicit ScopedDescriptor (int fd) : descriptor (fd) {}
        ~ScopedDescriptor() { if (descriptor >= 0) ::close (descriptor); }
        const int descriptor;
        JUCE_DECLARE_NON_COPYABLE (ScopedDescriptor)
    };

    struct ScopedDescriptors
    {
        ScopedDescriptors() = default;
        ~ScopedDescriptors() { for (const auto fd : descriptors) ::close (fd); }
        std::vector<int> descriptors;
        JUCE_DECLARE_NON_COPYABLE (ScopedDescriptors)
    };

    bool makeAddress (const juce::File& file, sockaddr_un& address)
    {
        const auto path = file.getFullPathName();
        address = {};
        address.sun_family = AF_UNIX;

        if (path.isEmpty() || (size_t) path.getNumBytesAsUTF8() >= sizeof (address.sun_path))
            return false;

        std::memcpy (address.sun_path, path.toRawUTF8(), (size_t) path.getNumBytesAsUTF8());
        return true;
    }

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

            return result > 0;
        }
    }

    /** All of it; the descriptors go with its first bytes. */
    bool sendAll (int socket, const char* data, size_t size, const std::vector<int>& descriptors = {})
    {
        std::vector<char> control (descriptors.empty() ? 0 : CMSG_SPACE (sizeof (int) * descriptors.size()));
        bool descriptorsSent = descriptors.empty();

        while (size > 0)
        {
            if (! waitFor (socket, POLLOUT, OpenFileChannel::senderTimeoutMs))
                return false;

            iovec part { const_cast<char*> (data), size };
            msghdr message {};
            message.msg_iov = &part;
            message.msg_iovlen = 1;

            if (! descriptorsSent)
            {
                message.msg_control = control.data();
                message.msg_controllen = control.size();
                auto* header = CMSG_FIRSTHDR (&message);
                header->cmsg_level = SOL_SOCKET;
                header->cmsg_type = SCM_RIGHTS;
                header->cmsg_len = CMSG_LEN (sizeof (int) * descriptors.size());
                std::memcpy (CMSG_DATA (header), descriptors.data(), sizeof (int) * descriptors.size());
            }

            const auto sent = ::sendmsg (socket, &message, MSG_NOSIGNAL);

            if (sent < 0 && (errno == EINTR || errno == EAGAIN))
                continue;

            if (sent <= 0)
                return false;

            descriptorsSent = true;
            data += sent;
            size -= (size_t) sent;
        }

        return true;
    }

    /** Everything the peer sends until it closes its side, with the
        descriptors it sends (when `descriptors` is given; else none is
        taken); false when it takes too long, sends too much, or more
        descriptors than a message carries. */
    bool receiveAll (int socket, juce::MemoryBlock& received, int timeoutMs, std::vector<int>* descriptors = nullptr)
    {
        char buffer[4096];
        std::vector<char> control (CMSG_SPACE (sizeof (int) * OpenFileChannel::maxDescriptors));
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

        for (;;)
        {
            // The limit is the whole message's: a byte now and then does not renew it.
            const auto now = juce::Time::getMillisecondCounter();

            if (now >= deadline || ! waitFor (socket, POLLIN, (int) (deadline - now)))
                return false;

            iovec part { buffer, sizeof (buffer) };
            msghdr message {};
            message.msg_iov = &part;
            message.msg_iovlen = 1;

            if (descriptors != nullptr)
            {
                message.msg_control = control.data();
                message.msg_controllen = control.size();
            }

            // Descriptors not asked for are closed by the system (MSG_CTRUNC).
            const auto count = ::recvmsg (socket, &message, MSG_CMSG_CLOEXEC);

            if (count < 0 && (errno == EINTR || errno == EAGAIN))
                continue;

            if (count < 0)
                return false;

            if (descriptors != nullptr)
                for (auto* header = CMSG_FIRSTHDR (&message); header != nullptr; header = CMSG_NXTHDR (&message, header))
                    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
                        for (size_t i = 0; i < (header->cmsg_len - CMSG_LEN (0)) / sizeof (int); ++i)
                        {
                            int fd = -1;
                            std::memcpy (&fd, CMSG_DATA (header) + i * sizeof (int), sizeof (int));
                            descriptors->push_back (fd);
                        }

            if ((message.msg_flags & MSG_CTRUNC) != 0)
                return false;

            if (count == 0)
                return true;

            if (received.getSize() + (size_t) count > (size_t) OpenFileChannel::maxMessageBytes)
                return false;

            received.append (buffer, (size_t) count);
        }
    }

    bool isOfThisUser (int connection)
    {
        ucred peer {};
        socklen_t size = sizeof (peer);
        return ::getsockopt (connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
    }

    /** Taking the socket over (and removing it) happens only under this lock,
        so that two launches that find it stale never both listen. */
    class ChannelLock
    {
    public:
        explicit ChannelLock (const juce::File& socketFile)
            : descriptor (::open ((socketFile.getFullPathName() + ".lock").toRawUTF8(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600))
        {
            for (int waited = 0; descriptor >= 0 && ! held && waited < OpenFileChannel::lockTimeoutMs; waited += 10)
            {
                held = ::flock (descriptor, LOCK_EX | LOCK_NB) == 0;

                if (! held)
                    juce::Thread::sleep (10);
            }
        }

        ~ChannelLock()
        {
            if (descriptor >= 0)
                ::close (descriptor); // and with it the lock
        }

        bool isHeld() const { return held; }

    private:
        const int descriptor;
        bool held = false;

        JUCE_DECLARE_NON_COPYABLE (ChannelLock)
    };

    enum class Probe { listening, stale, nothing, failed };

    constexpr const char* descriptorPathPrefix = "/proc/self/fd/";

    /** What is at the socket's place, seen by connecting to it. */
    Probe probe (const juce::File& socketFile)
    {
        sockaddr_un address;
        const ScopedDescriptor socket (::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));

        if (! makeAddress (socketFile, address) || socket.descriptor < 0)
            return Probe::failed;

        if (::connect (socket.descriptor, (const sockaddr*) &address, sizeof (address)) == 0)
            return Probe::listening;

        return errno == ECONNREFUSED ? Probe::stale : errno == ENOENT ? Probe::nothing : Probe::failed;
    }

    /** The path the window reads a handed-over file by: its name when that
        names the same file here, else the descriptor, kept open for the rest
        of the process (a file may be read again, for a question's answer).
        Empty: a file the launch could not open that we could, so its name
        means something else here. */
    juce::String resolve (const juce::String& name, int descriptor)
    {
        if (descriptor < 0)
            return ::access (name.toRawUTF8(), F_OK) == 0 ? juce::String() : name;

        struct stat sent {}, named {};

        if (::fstat (descriptor, &sent) == 0 && ::stat (name.toRawUTF8(), &named) == 0
            && sent.st_dev == named.st_dev && sent.st_ino == named.st_ino)
        {
            ::close (descriptor);
            return name;
        }

        return descriptorPathPrefix + juce::String (descriptor);
    }
}

OpenFileChannel::OpenFileChannel (const juce::String& name)
    : juce::Thread ("Open file channel"), socketName (name)
{
}

OpenFileChannel::~OpenFileChannel()
{
    stopThread (2000);

    for (const auto& handOver : keptDescriptors)
        for (const auto descriptor : handOver)
            ::close (descriptor);

    if (listeningSocket >= 0)
    {
        ::close (listeningSocket);

        // Only our own: a later instance may have taken the name over.
        const auto file = getSocketFile();
        const ChannelLock lock (file);

        if (lock.isHeld() && socketIdentity != 0 && identityOf (file) == socketIdentity)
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

bool OpenFileChannel::isPrivateFolder()
{
    // Another user who can enter the folder could listen in our place, learn
    // every file opened and make each launch end without a word.
    // (The texts leave the variable's value out: it is outside text.)
    if (Halvorin::PrivateFolder::check (getSocketFile().getParentDirectory(), "$XDG_RUNTIME_DIR").isEmpty())
        return true;

    problem = "the folder $XDG_RUNTIME_DIR is not private to you (it must be your own folder, not a symbolic link, "
              "with mode 0700), so files opened while the program runs are not handed to it";
    return false;
}

OpenFileChannel::Claim OpenFileChannel::claim (const juce::StringArray& paths)
{
    problem = {};

    if (getSocketFile() == juce::File() || ! isPrivateFolder())
        return Claim::unavailable;

    // Two launches at once (several files opened together) race for the
    // name: the loser finds the winner listening on the next round.
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        const auto answer = handOver (paths);

        if (answer == HandOver::taken)
            return Claim::handedOver;

        if (answer == HandOver::listensWithoutFiles)
            return Claim::alreadyOpen;

        if (answer == HandOver::failed)
            return Claim::unavailable;

        const ChannelLock lock (getSocketFile());

        if (! lock.isHeld())
        {
            problem = "another launch of the program holds its lock in $XDG_RUNTIME_DIR for too long";
            return Claim::unavailable;
        }

        // Under the lock nobody else takes the socket over: a socket that
        // nobody listens on is left from a program that ended without
        // removing it, and is ours to replace.
        const auto found = probe (getSocketFile());

        if (found == Probe::listening)
            continue;

        if (found == Probe::stale && identityOf (getSocketFile()) != 0)
            ::unlink (getSocketFile().getFullPathName().toRawUTF8());

        return listen() ? Claim::listening : Claim::unavailable;
    }

    return Claim::unavailable;
}

OpenFileChannel::HandOver OpenFileChannel::handOver (const juce::StringArray& paths)
{
    sockaddr_un address;

    if (! makeAddress (getSocketFile(), address))
        return HandOver::failed;

    const ScopedDescriptor socket (::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));

    if (socket.descriptor < 0)
        return HandOver::failed;

    if (::connect (socket.descriptor, (const sockaddr*) &address, sizeof (address)) != 0)
        return errno == ECONNREFUSED || errno == ENOENT ? HandOver::nobodyListens : HandOver::failed;

    // Whoever listens must be us: another user's listener would learn the
    // paths, and answer to end the launch.
    if (! isOfThisUser (socket.descriptor))
    {
        problem = "the program's socket in $XDG_RUNTIME_DIR is held by another user's program, so the files were not handed over";
        return HandOver::failed;
    }

    // Someone listens; without files there is nothing to tell it.
    if (paths.isEmpty())
        return HandOver::listensWithoutFiles;

    // Each file goes open: its name may mean something else over there
    // (/proc/self/fd/N, /dev/fd/N). Without blocking: a named pipe.
    juce::MemoryOutputStream message;
    ScopedDescriptors files;
    message << greeting;

    for (const auto& path : paths)
    {
        const auto fd = (int) files.descriptors.size() < maxDescriptors
                            ? ::open (path.toRawUTF8(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1;

        if (fd >= 0)
            files.descriptors.push_back (fd);

        // The name's bytes as given, not this process's descriptor path:
        // the window shows them, and saves beside the file by them.
        const auto name = Halvorin::CommandLineArguments::bytesAsGiven (juce::File (path));
        message.writeByte (fd >= 0 ? withDescriptor : byNameOnly);
        message.write (name.data(), name.size());
        message.writeByte (0);
    }

    if (! sendAll (socket.descriptor, (const char*) message.getData(), message.getDataSize(), files.descriptors))
        return HandOver::failed;

    ::shutdown (socket.descriptor, SHUT_WR);

    juce::MemoryBlock answer;
    const auto expected = std::strlen (taken);

    if (! receiveAll (socket.descriptor, answer, OpenFileChannel::answerTimeoutMs) || answer.getSize() != expected
        || std::memcmp (answer.getData(), taken, expected) != 0)
    {
        problem = "the program already open did not take the files in time, so they are opened in a window of their own";
        return HandOver::failed;
    }

    return HandOver::taken;
}

bool OpenFileChannel::listen()
{
    sockaddr_un address;
    const auto file = getSocketFile();

    if (! makeAddress (file, address))
        return false;

    const auto socket = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);

    if (socket < 0)
        return false;

    // Only our user, whatever the umask.
    const auto oldMask = ::umask (0177);
    const auto bound = ::bind (socket, (const sockaddr*) &address, sizeof (address)) == 0;
    ::umask (oldMask);

    if (! bound || ::listen (socket, 16) != 0)
    {
        ::close (socket);
        return false;
    }

    listeningSocket = socket;
    socketIdentity = identityOf (file);
    return true;
}

void OpenFileChannel::startReceiving (std::function<void (const juce::StringArray&)> newReceiver)
{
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
    if (! isOfThisUser (connection))
        return;

    juce::MemoryBlock received;
    ScopedDescriptors sent;

    if (! receiveAll (connection, received, senderTimeoutMs, &sent.descriptors))
        return;

    const auto greetingLength = std::strlen (greeting);
    const auto* data = static_cast<const char*> (received.getData());

    if (received.getSize() < greetingLength || std::memcmp (data, greeting, greetingLength) != 0)
        return;

    struct Entry { juce::String name; bool opened; std::string bytes; };
    std::vector<Entry> entries;
    size_t start = greetingLength;

    for (size_t i = start; i < received.getSize(); ++i)
    {
        if (data[i] != 0)
            continue;

        // An entry is its mark, then its name: one without a mark has no
        // name to read either (its length would be -1).
        const auto mark = i > start ? data[start] : 0;

        if (mark != withDescriptor && mark != byNameOnly)
            return;

        const std::string bytes (data + start + 1, i - start - 1);
        entries.push_back ({ Halvorin::OutsideText::fromBytes (bytes.data(), bytes.size()).value_or (juce::String()),
                             mark == withDescriptor, bytes });
        start = i + 1;
    }

    const auto opened = (size_t) std::count_if (entries.begin(), entries.end(), [] (const Entry& e) { return e.opened; });

    if (start != received.getSize() || opened != sent.descriptors.size())
        return;

    juce::StringArray paths;
    std::vector<int> kept;
    size_t next = 0;

    for (const auto& entry : entries)
    {
        const auto descriptor = entry.opened ? sent.descriptors[next++] : -1;

        // A name that is not UTF-8 stands as its open file, named as given,
        // with its folder opened by its bytes.
        if (entry.name.isEmpty() && ! entry.bytes.empty() && entry.bytes[0] == '/')
        {
            if (const auto path = Halvorin::CommandLineArguments::openNamed (entry.bytes, descriptor); path.isNotEmpty())
            {
                paths.add (path);

                if (descriptor >= 0)
                    kept.push_back (descriptor);
            }

            continue;
        }

        if (! juce::File::isAbsolutePath (entry.name))
        {
            if (descriptor >= 0)
                ::close (descriptor);

            continue;
        }

        if (const auto path = resolve (entry.name, descriptor); path.isNotEmpty())
        {
            paths.add (path);

            if (path.startsWith (descriptorPathPrefix))
                kept.push_back (descriptor);
        }
        else
            Halvorin::HvnFileLogger::log (*this, "A file the later launch could not open names another here; not opened: " + entry.name);
    }

    // resolve() has closed or kept each descriptor; those of hand-overs
    // long past are closed now, so that descriptors do not pile up.
    sent.descriptors.clear();
    keptDescriptors.push_back (std::move (kept));

    while ((int) keptDescriptors.size() > keptHandOvers)
    {
        for (const auto descriptor : keptDescriptors.front())
        {
            Halvorin::CommandLineArguments::forgetOpened (juce::File (descriptorPathPrefix + juce::String (descriptor)));
            ::close (descriptor);
        }

        keptDescriptors.erase (keptDescriptors.begin());
    }

    if (paths.isEmpty())
        return;

    sendAll (connection, taken, std::strlen (taken));

    juce::MessageManager::callAsync ([receiverCopy = receiver, paths]
    {
        if (receiverCopy)
            receiverCopy (paths);
    });
}
