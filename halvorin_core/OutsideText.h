#pragma once

namespace Halvorin
{

/** Text from bytes that came from outside (a server, a file, the command
    line). The framework's strings assume valid UTF-8 and read past the end of
    a sequence cut short, so such bytes are checked before they become text. */
class OutsideText
{
public:
    /** The bytes as text when they are valid UTF-8 without a NUL; nothing otherwise. */
    static std::optional<juce::String> fromBytes (const void* data, size_t size);

    /** The bytes as text when they are, as hexadecimal digits otherwise (for log lines). */
    static juce::String describe (const void* data, size_t size);

    /** Text from outside (a port name, a file name, server bytes, another
        program's words) as it may be shown: every control character (C0,
        DEL and C1) as a visible escape ("\n", "\r", "\t", "\x1b",
        "\u009b"), so that it stays on one line and no terminal, log reader
        or box takes it for a command. Everything else is kept. */
    static juce::String shown (const juce::String& text);
};

} // namespace Halvorin
