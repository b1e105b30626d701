#pragma once

namespace Halvorin
{

/** Whether this program may open a device in its bootloader on this computer:
    asked before a device in normal mode is sent there, since one the program
    then cannot open stays in its bootloader until the user mends the system. */
class UsbAccess
{
public:
    using Expectation = BootloaderAccess;

    /** Refused when the system refused a device in bootloader mode since the
        program last opened one; granted when it opened one, as root, or with
        the udev rule installed; unknown otherwise (on Windows until a device
        in bootloader mode was opened: nothing else tells whether its driver
        is installed). */
    static Expectation judge (bool refusedSinceOpened, bool openedBefore, bool ruleFound, bool asRoot);

    /** The folders udev reads rules from (none on Windows). */
    static juce::Array<juce::File> getSystemUdevRuleFolders();

    /** A rule among these folders for the devices in bootloader mode; none: a
        file that does not exist. */
    static juce::File findUdevRule (const juce::Array<juce::File>& folders);

    static bool isRoot();

    /** A device in bootloader mode was opened by this program on this
        computer (by this user), in this process or an earlier one. */
    static bool wasOpenedBefore();
    static void rememberOpened();

    /** Where that is remembered: beside the module log. */
    static juce::File getOpenedMarker();
};

} // namespace Halvorin
