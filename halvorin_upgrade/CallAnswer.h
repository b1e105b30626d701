#pragma once

namespace Halvorin
{

/** What a launch or a prepare call of the Upgrader answered: done (a launch:
    its run started, and its callback will report it); failed, the reason in
    getLastErrorMsg(); or refused because a run is going on, which changes
    nothing of that run (its texts, its outcome, what it uses). Reads as true
    only when done, as the plain yes or no of the call. */
class CallAnswer
{
public:
    enum class Code { done, failed, runInProgress };

    CallAnswer (Code answerCode) : code (answerCode) {}
    static CallAnswer of (bool done)     { return done ? Code::done : Code::failed; }

    operator bool() const                { return code == Code::done; }
    bool operator== (Code other) const   { return code == other; }
    bool operator!= (Code other) const   { return code != other; }

    Code code;
};

} // namespace Halvorin
