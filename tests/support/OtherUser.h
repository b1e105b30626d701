#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace HalvorinTest
{

/** A second user of this computer, made for one test and removed after it:
    what another person on the machine can do to a user's files and locks.
    Only root can make one; a test without it is skipped with that reason. */
class OtherUser
{
public:
    OtherUser();
    ~OtherUser();

    /** Empty when the user exists; else why the test cannot have one. */
    const juce::String& getProblem() const   { return problem; }

    unsigned int getUid() const               { return uid; }
    unsigned int getGid() const               { return gid; }

    /** Runs `action` in a child process as this user and waits for it: its exit code (-1 when it died). */
    int runAs (const std::function<int()>& action) const;

    /** Starts `action` in a child process as this user, without waiting: its process id. */
    int startAs (const std::function<int()>& action) const;

    /** Makes the file or folder this user's. */
    bool give (const juce::File& file) const;

private:
    juce::String name, problem;
    unsigned int uid = 0, gid = 0;
};

} // namespace HalvorinTest
