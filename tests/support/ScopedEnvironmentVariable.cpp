/*
 * Saves the variable's value, changes it for the whole process, and puts it back on destruction,
 * so nested objects must end in reverse order.
 */
#include "ScopedEnvironmentVariable.h"

#include <cstdlib>

namespace HalvorinTest
{

#if JUCE_WINDOWS
// Windows' C library: an empty value removes the variable.
static int setenv (const char* name, const char* value, int) { return _putenv_s (name, value); }
static int unsetenv (const char* name) { return _putenv_s (name, ""); }
#endif

ScopedEnvironmentVariable::ScopedEnvironmentVariable (const char* variable, const char* value) : name (variable)
{
    // Copied at once, as setenv may invalidate the pointer. An unset variable leaves `oldValue`
    // without a value.
    if (const auto* old = std::getenv (variable))
        oldValue = juce::String::fromUTF8 (old);

    if (value != nullptr)
        setenv (variable, value, 1);
    else
        unsetenv (variable);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable()
{
    if (oldValue)
        setenv (name.toRawUTF8(), oldValue->toRawUTF8(), 1);
    else
        unsetenv (name.toRawUTF8());
}

} // namespace HalvorinTest
