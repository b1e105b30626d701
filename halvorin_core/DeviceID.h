/*
 * Holds one checked hardware id and gives it out as a number or as text. Constructors and
 * assignments go through update(), so the private field can hold no value outside the enum. A
 * default object starts out invalid.
 */
#pragma once

namespace Halvorin
{

/** The device model, identified by its hardware id. Any value other than a
    known model is held as HWID_INVALID. */
class DeviceID
{
public:
    enum hwid : juce::int32
    {
        HWID_INVALID = 0,
        HWID_CADENTOR = 1,
        HWID_ZINDA_II = 16
    };

    DeviceID() = default;
    DeviceID (hwid value) { update (value); }
    DeviceID (int value) { update (value); }
    // Goes through update() like the other constructors; an invalid source gives an invalid copy.
    DeviceID (const DeviceID& other) { update (other.hardwareId); }

    DeviceID& operator= (hwid value) { return update (value); }
    DeviceID& operator= (int value) { return update (value); }
    DeviceID& operator= (const DeviceID& other) { return update (other.hardwareId); }

    DeviceID& update (int value);

    bool isValid() const { return hardwareId != HWID_INVALID; }
    hwid getHardwareId() const { return hardwareId; }

    bool operator== (hwid value) const { return hardwareId == value; }
    // Compares what is held, not what was passed in: DeviceID (2) equals DeviceID (3), as both are
    // held as HWID_INVALID.
    bool operator== (const DeviceID& other) const { return hardwareId == other.hardwareId; }
    bool operator!= (const DeviceID& other) const { return ! operator== (other); }

    juce::String toStringPretty() const;
    juce::String toStringCompact() const;
    juce::String toStringHex() const;
    juce::String toStringDecimal() const;

    static juce::Array<hwid> getAllPossibleDevices();

private:
    hwid hardwareId = HWID_INVALID;
};

} // namespace Halvorin
