#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace HalvorinTest
{

/** Sets (or, with a null value, removes) an environment variable for the
    life of the object; the old value comes back after it. */
class ScopedEnvironmentVariable
{
public:
    ScopedEnvironmentVariable (const char* name, const char* value);
    ~ScopedEnvironmentVariable();

private:
    const juce::String name;
    std::optional<juce::String> oldValue;
};

} // namespace HalvorinTest
