/*
 * Checks that DeviceID accepts just the ids 1 and 16, turns other numbers into the invalid id by
 * construction and assignment alike, and gives matching texts for each.
 */
#include "../support/TestSupport.h"

using Halvorin::DeviceID;

TEST (DeviceID, KeepsOnlyKnownModels)
{
    // The last value is 65537: cut to 16 bits it would become 1 and pass for a Cadentor, so the
    // check must come before any narrowing.
    for (int value : { 2, 15, 17, -1, 0, 0x10000 + 1 })
    {
        DeviceID fromConstructor (value);
        // Starts out valid, so the assignment has to overwrite the old id rather than ignore the
        // unknown value.
        DeviceID assigned (DeviceID::HWID_CADENTOR);
        assigned = value;
        EXPECT_FALSE (fromConstructor.isValid()) << value;
        EXPECT_TRUE (assigned == DeviceID::HWID_INVALID) << value;
        EXPECT_TRUE (fromConstructor == DeviceID()) << value;
    }

    EXPECT_TRUE (DeviceID (1) == DeviceID::HWID_CADENTOR);
    EXPECT_TRUE (DeviceID (16) == DeviceID::HWID_ZINDA_II);
    EXPECT_TRUE (DeviceID (16) != DeviceID (1));

    const DeviceID original (16);
    const DeviceID copy (original);
    EXPECT_TRUE (copy == original);
}

TEST (DeviceID, Texts)
{
    struct Row { int id; const char* pretty; const char* compact; const char* hex; const char* decimal; };

    for (const auto& row : { Row { 1, "Cadentor", "cadentor", "1", "1" },
                             Row { 16, "Zinda II", "zinda2", "10", "16" },
                             Row { 0, "Invalid", "invalid", "0", "0" },
                             Row { 7, "Invalid", "invalid", "0", "0" } })
    {
        // An unknown number is not kept: 7 prints as "0", just like 0 itself.
        DeviceID id (row.id);
        EXPECT_EQ (id.toStringPretty(), row.pretty);
        EXPECT_EQ (id.toStringCompact(), row.compact);
        EXPECT_EQ (id.toStringHex(), row.hex);
        EXPECT_EQ (id.toStringDecimal(), row.decimal);
    }

    const auto all = DeviceID::getAllPossibleDevices();
    ASSERT_EQ (all.size(), 2);
    EXPECT_EQ (all[0], DeviceID::HWID_CADENTOR);
    EXPECT_EQ (all[1], DeviceID::HWID_ZINDA_II);
}
