#pragma once

namespace Halvorin
{

/** A firmware version: the 16-bit blob the device, the image header and the
    bootloader carry (kind in bits 15-14, major in 13-7, minor in 6-0, 0xFFFF
    for none) and its canonical text such as "2.13-beta". */
class FirmwareVersion
{
public:
    static constexpr juce::uint16 invalidBlob = 0xFFFF;

    FirmwareVersion() = default;
    explicit FirmwareVersion (juce::uint16 blob) { initFromBlob (blob); }
    explicit FirmwareVersion (const juce::String& text) { initFromStr (text); }
    // Every field follows from the blob, so copying them is copying the blob.
    FirmwareVersion (const FirmwareVersion&) = default;
    FirmwareVersion (FirmwareVersion&&) noexcept = default;
    FirmwareVersion& operator= (const FirmwareVersion&) = default;
    FirmwareVersion& operator= (FirmwareVersion&&) noexcept = default;

    bool initFromStr (const juce::String& text);
    bool initFromBlob (juce::uint16 blob);

    juce::String toString() const            { return getVersionString(); }
    juce::String getVersionString() const    { return versionString; }
    juce::uint16 getVersionBlob() const      { return versionBlob; }
    bool isValid() const                     { return versionBlob != invalidBlob; }
    bool isBetaVersion() const               { return betaFlag; }
    bool isAlphaVersion() const              { return alphaFlag; }

    bool operator== (const FirmwareVersion& other) const { return versionBlob == other.versionBlob; }
    bool operator> (const FirmwareVersion& other) const  { return compareBlobs (versionBlob, other.versionBlob) > 0; }

    static juce::String versionBlobToString (juce::uint16 blob);
    static juce::uint16 versionStringToBlob (const juce::String& text);
    static int compareBlobs (juce::uint16 a, juce::uint16 b);

private:
    void store (juce::uint16 blob, const juce::String& text);

    juce::uint16 versionBlob = invalidBlob;
    juce::String versionString { "Invalid firmware" };
    bool betaFlag = false;
    bool alphaFlag = false;
};

} // namespace Halvorin
