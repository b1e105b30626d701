/*
 * Checks how a USB port path is read from text, printed back and ordered. A refused text gives a
 * path that is not valid and prints as an empty string, so one expected string per row covers both
 * checks.
 */
#include "../support/TestSupport.h"

using Halvorin::UsbPortPath;

TEST (UsbPortPath, ReadsOnlyTheKernelsNamesOfDevices)
{
    struct Row { const char* text; const char* read; };
    const Row rows[] = {
        { "1-2", "1-2" },
        { "3-1.4.2", "3-1.4.2" },
        { "1-2.3.4.5.6.7.1", "1-2.3.4.5.6.7.1" },     // seven ports: the deepest a bus allows
        { "255-255", "255-255" },
        { "1-2.3.4.5.6.7.1.2", "" },                  // eight
        { "1-2:1.0", "" },                            // an interface of the device
        { "usb1", "" },                               // the root hub
        { "0000:00:14.0", "" },
        { "1-", "" }, { "-2", "" }, { "1-2.", "" }, { "1-.2", "" }, { "1--2", "" },
        { "01-2", "" }, { "1-02", "" }, { "0-2", "" }, { "1-0", "" }, { "1-256", "" }, { "1-+2", "" },
        { " 1-2", "" }, { "1-2 ", "" }, { "", "" },
    };

    for (const auto& row : rows)
    {
        const auto path = UsbPortPath::fromText (row.text);
        EXPECT_EQ (path.toString(), juce::String (row.read)) << row.text;
        EXPECT_EQ (path.isValid(), juce::String (row.read).isNotEmpty()) << row.text;
    }

    // Paths built from numbers follow the rules of the text form: bus 0, a port 0 anywhere or an
    // empty port list makes the path invalid.
    EXPECT_EQ (UsbPortPath (2, { 1, 4 }).toString(), "2-1.4");
    EXPECT_FALSE (UsbPortPath (1, {}).isValid());
    EXPECT_FALSE (UsbPortPath (0, { 1 }).isValid());
    EXPECT_FALSE (UsbPortPath (1, { 1, 0 }).isValid());
}

TEST (UsbPortPath, OrdersByBusThenPortsAsNumbers)
{
    const auto p = [] (const char* text) { return UsbPortPath::fromText (text); };

    // A path sorts before the paths that extend it, and ports compare as numbers: 1-9 precedes
    // 1-10, while as plain text "1-10" would come first.
    EXPECT_TRUE (p ("1-2") < p ("1-2.1"));
    EXPECT_TRUE (p ("1-2.1") < p ("1-10"));
    EXPECT_TRUE (p ("1-9") < p ("1-10"));
    EXPECT_TRUE (p ("1-10") < p ("2-1"));
    EXPECT_FALSE (p ("1-2") < p ("1-2"));
    EXPECT_TRUE (p ("1-2.3") == UsbPortPath (1, { 2, 3 }));
    EXPECT_TRUE (p ("1-2.3") != p ("1-3.2"));
    EXPECT_TRUE (UsbPortPath() < p ("1-1"));
}
