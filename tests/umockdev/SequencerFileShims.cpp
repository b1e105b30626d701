// The kernel's poll for the sequencer's node, which umockdev does not give:
// its node is a terminal that never becomes readable. The test program's own
// open, close, poll and ioctl stand before umockdev's and libc's for every library;
// they pass everything else on unchanged. ThreadSanitizer's reports close
// files too: this file is built without its instrumentation, and looks at
// other files without a lock.

#undef _FORTIFY_SOURCE
#include "UmockdevSequencerBridge.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdarg>

namespace
{
    using Bridge = HalvorinTest::UmockdevSequencerBridge;

    template <typename Function>
    Function nextOf (const char* name)
    {
        return reinterpret_cast<Function> (dlsym (RTLD_NEXT, name));
    }

    int opened (const char* path, int fd)
    {
        if (fd >= 0)
            if (auto* bridge = Bridge::active(); bridge != nullptr && bridge->isSequencerPath (path))
                bridge->fileOpened (fd);

        return fd;
    }

    mode_t modeOf (int flags, va_list arguments)
    {
        return (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg (arguments, mode_t) : 0;
    }

    int closeFile (int fd)
    {
        static const auto next = nextOf<int (*) (int)> ("close");
        return next (fd);
    }
}

extern "C"
{

int open (const char* path, int flags, ...)
{
    static const auto next = nextOf<int (*) (const char*, int, ...)> ("open");
    va_list arguments;
    va_start (arguments, flags);
    const auto mode = modeOf (flags, arguments);
    va_end (arguments);
    return opened (path, next (path, flags, mode));
}

int open64 (const char* path, int flags, ...)
{
    static const auto next = nextOf<int (*) (const char*, int, ...)> ("open64");
    va_list arguments;
    va_start (arguments, flags);
    const auto mode = modeOf (flags, arguments);
    va_end (arguments);
    return opened (path, next (path, flags, mode));
}

int __open_2 (const char* path, int flags)
{
    static const auto next = nextOf<int (*) (const char*, int)> ("__open_2");
    return opened (path, next (path, flags));
}

int __open64_2 (const char* path, int flags)
{
    static const auto next = nextOf<int (*) (const char*, int)> ("__open64_2");
    return opened (path, next (path, flags));
}

int close (int fd)
{
    int drainMs = 0;

    if (Bridge::mayBeSequencerFile (fd))
        if (auto* bridge = Bridge::active())
            drainMs = bridge->fileClosed (fd);

    // Closing a device's last writer waits for its output to drain.
    if (drainMs > 0)
        usleep ((useconds_t) drainMs * 1000);

    return closeFile (fd);
}

int ioctl (int fd, unsigned long request, ...)
{
    static const auto next = nextOf<int (*) (int, unsigned long, ...)> ("ioctl");
    va_list arguments;
    va_start (arguments, request);
    auto* argument = va_arg (arguments, void*);
    va_end (arguments);

    if (Bridge::mayBeSequencerFile (fd))
        if (auto* bridge = Bridge::active())
            return bridge->serveRequest (fd, [&] { return next (fd, request, argument); });

    return next (fd, request, argument);
}

int poll (struct pollfd* fds, nfds_t count, int timeout)
{
    static const auto next = nextOf<int (*) (struct pollfd*, nfds_t, int)> ("poll");
    auto* bridge = Bridge::active();

    if (bridge == nullptr || count == 0)
        return next (fds, count, timeout);

    // A file of the sequencer is readable while its client has events, and
    // always writable (the output pool never fills here).
    std::vector<pollfd> asked (fds, fds + count);
    std::vector<int> readiness (count, -1);
    bool ours = false, writableNow = false;

    for (nfds_t i = 0; i < count; ++i)
    {
        if ((readiness[i] = bridge->readinessOf (fds[i].fd)) < 0)
            continue;

        ours = true;
        asked[i].fd = readiness[i];
        asked[i].events = fds[i].events & POLLIN;
        writableNow = writableNow || (fds[i].events & POLLOUT) != 0;
    }

    if (! ours)
        return next (fds, count, timeout);

    auto result = next (asked.data(), count, writableNow ? 0 : timeout);

    if (result >= 0)
    {
        result = 0;

        for (nfds_t i = 0; i < count; ++i)
        {
            fds[i].revents = asked[i].revents;

            if (readiness[i] >= 0)
                fds[i].revents = (short) ((asked[i].revents & POLLIN) | (fds[i].events & POLLOUT));

            if (fds[i].revents != 0)
                ++result;
        }
    }

    for (auto fd : readiness)
        if (fd >= 0)
            closeFile (fd);

    return result;
}

}
