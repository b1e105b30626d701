/*
 * Makes a system account with useradd and runs test actions under it in forked children. The
 * constructor either fills in the ids or sets `problem`, which callers check before using the
 * rest. `runAs` is `startAs` plus a wait, and the destructor removes the account.
 */
#include "OtherUser.h"

#if ! JUCE_WINDOWS
 #include <grp.h>
 #include <pwd.h>
 #include <sys/wait.h>
 #include <unistd.h>
#endif

namespace HalvorinTest
{

#if JUCE_WINDOWS
OtherUser::OtherUser() : problem ("a second user is made on Linux only") {}
OtherUser::~OtherUser() = default;
int OtherUser::runAs (const std::function<int()>&) const { return -1; }
int OtherUser::startAs (const std::function<int()>&) const { return -1; }
bool OtherUser::give (const juce::File&) const { return false; }
#else
OtherUser::OtherUser()
{
    if (::geteuid() != 0)
    {
        problem = "making a second user needs root";
        return;
    }

    // The process id keeps test processes running side by side from choosing the same name.
    name = "hvntest" + juce::String ((int) ::getpid());
    juce::ChildProcess useradd;

    if (! useradd.start (juce::StringArray { "useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", name })
        || ! useradd.waitForProcessToFinish (30000) || useradd.getExitCode() != 0)
    {
        problem = "useradd failed";
        // An empty name tells the destructor that there is no account to delete.
        name.clear();
        return;
    }

    if (const auto* entry = ::getpwnam (name.toRawUTF8()))
    {
        uid = entry->pw_uid;
        gid = entry->pw_gid;
    }
    else
    {
        problem = "the user made cannot be found";
    }
}

OtherUser::~OtherUser()
{
    if (name.isEmpty())
        return;

    juce::ChildProcess userdel;

    if (userdel.start (juce::StringArray { "userdel", name }))
        userdel.waitForProcessToFinish (30000);
}

int OtherUser::startAs (const std::function<int()>& action) const
{
    const auto child = ::fork();

    if (child == 0)
    {
        // Groups go first and the user id last, since after setuid the child may no longer change
        // the others. `_exit` skips the exit handlers and static destructors copied from the
        // parent.
        if (::setgroups (0, nullptr) != 0 || ::setgid ((gid_t) gid) != 0 || ::setuid ((uid_t) uid) != 0)
            ::_exit (126);

        ::_exit (action());
    }

    return (int) child;
}

int OtherUser::runAs (const std::function<int()>& action) const
{
    const auto child = startAs (action);
    int status = 0;

    // A failed fork must not reach waitpid, where -1 would mean any child.
    if (child < 0 || ::waitpid (child, &status, 0) != child)
        return -1;

    // Only the low 8 bits of an exit code survive, so an action returning 256 reads as 0.
    return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
}

bool OtherUser::give (const juce::File& file) const
{
    return ::lchown (file.getFullPathName().toRawUTF8(), (uid_t) uid, (gid_t) gid) == 0;
}
#endif

} // namespace HalvorinTest
