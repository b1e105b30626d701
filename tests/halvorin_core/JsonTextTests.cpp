// The program's one JSON writer: numbers as a reader wants them, texts as they are.

#include "../support/TestSupport.h"

// A time in seconds to the millisecond is written as such, never as the
// 15 to 17 digits of its binary value; a text that looks like a number,
// or holds one, is left alone.
TEST (JsonText, WritesEachNumberAsTheShortestTextThatReadsBackTheSame)
{
    struct Case { juce::var value; juce::String written; };
    auto* object = new juce::DynamicObject();
    object->setProperty ("elapsed", 8.783);
    object->setProperty ("note", "8.782999999999999 \"x\" -0.5");
    object->setProperty ("list", juce::Array<juce::var> { 0.1, -2.25, 1.0e-7, 3 });

    const Case cases[] {
        { 8.783, "8.783" },
        { -1234.5, "-1234.5" },
        { 1.5e300, "1.5e+300" },
        { 42, "42" },
        { "1.20", "\"1.20\"" },
        { juce::var (object), "{\"elapsed\": 8.783, \"note\": \"8.782999999999999 \\\"x\\\" -0.5\", \"list\": [0.1, -2.25, 1e-07, 3]}" },
    };

    for (const auto& each : cases)
    {
        const auto written = Halvorin::JsonText::write (each.value);
        EXPECT_EQ (written, each.written);

        // The framework reads only a document (an object or a list).
        if (! written.startsWithChar ('{'))
            continue;

        juce::var read;
        ASSERT_TRUE (Halvorin::JsonText::parse (written, read).wasOk()) << written;
        EXPECT_EQ (Halvorin::JsonText::write (read), written);
    }
}
