#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <halvorin_upgrade/halvorin_upgrade.h>

/** The main window's content: "Check for updates..." and "Close", the update
    check with its dialogs, and the result box after an upgrade. */
class MainComponent : public juce::Component
{
public:
    /** The program: the system's MIDI ports and the maker's firmware server. */
    MainComponent();

    /** On another MIDI link (the module's to delete) and firmware server: the
        demo's simulated device and loopback server, and tests. */
    MainComponent (Halvorin::MIDISysExComm* midiLink, const juce::String& serverRootAddress);

    ~MainComponent() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    /** The update check, from the device query to the dialog that ends it. */
    void refreshDeviceAndFW();

    /** The result box of a firmware upgrade or a click upload. */
    void upgradeFinishedCallback (bool success, const juce::String& message, bool isClickUpload);

    /** A page of the maker's web site. */
    static juce::URL getWebPage (const juce::String& path);

    /** The 0-based position of the pressed button among `numButtons`, from
        what the framework's asynchronous message box reports. */
    static int getButtonPosition (int reportedResult, int numButtons);

    static constexpr const char* bootloaderInstructionsPath = "/pages/upgrade-the-cadentor-bootloader";
    static constexpr const char* changelogPath = "/pages/zinda-firmware-changelog";

private:
    void showDialog (juce::MessageBoxIconType icon, const Halvorin::UserMessages::Message& message,
                     const juce::StringArray& buttons, std::function<void (int position)> onButton = {});

    // First, so that it is built first and destroyed last.
    Halvorin::Upgrader upgrader;

    juce::TextButton checkForUpdatesButton { "Check for updates..." };
    juce::TextButton closeButton { "Close" };

    // What the last check found, for the result box after an upgrade.
    juce::String deviceName;
    Halvorin::FirmwareVersion currentVersion;
    Halvorin::FirmwareVersion latestVersion;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainComponent)
};
