/*
 * Passes calls straight to an owned Bootloader, adding no checks, state or translation: results,
 * responses and error text are what that object gives. Most calls go to its protocol methods,
 * while the port path queries at the end reach the LL_ methods it inherits from LowLevelUSB. All
 * of them share one USB connection, so questions about the last command or the last look describe
 * whichever call came before.
 */
namespace Halvorin
{

// Building the Bootloader also runs its LowLevelUSB base constructor, which initialises libusb, so
// creating this object already touches the USB library.
BootloaderComm::BootloaderComm() : bootloader (std::make_unique<Bootloader>()) {}
// Defaulted here because the header only forward declares Bootloader, and unique_ptr needs the
// complete type to delete it.
BootloaderComm::~BootloaderComm() = default;

BootloaderComm::command_result_t BootloaderComm::getVersionOrID (BL_Command command, juce::uint16& value)
{
    return bootloader->getVersionOrID (command, value);
}

BootloaderComm::command_result_t BootloaderComm::sendSimpleCommand (BL_Command command, BL_Response& response)
{
    return bootloader->sendSimpleCommand (command, response);
}

BootloaderComm::command_result_t BootloaderComm::sendSimpleCommandWithData (BL_Command command, juce::uint32 data,
                                                                            BL_Response& response)
{
    return bootloader->sendSimpleCommandWithData (command, data, response);
}

BootloaderComm::command_result_t BootloaderComm::sendAesIV (const juce::uint32* iv, BL_Response& response)
{
    return bootloader->sendAesIV (iv, response);
}

BootloaderComm::command_result_t BootloaderComm::sendPageData (BL_Command command, const juce::uint32* data,
                                                               BL_Response& response)
{
    return bootloader->sendPageData (command, data, response);
}

juce::String BootloaderComm::getErrorInfoString()                       { return bootloader->getErrorInfoString(); }
BootloaderComm::command_result_t BootloaderComm::isDeviceConnected()    { return bootloader->isDeviceConnected(); }
bool BootloaderComm::areMultipleDevicesFound()                          { return bootloader->areMultipleDevicesFound(); }
bool BootloaderComm::wasAccessDenied()                                  { return bootloader->wasAccessDenied(); }
bool BootloaderComm::wasLastCommandSentWhole()                          { return bootloader->wasLastCommandSentWhole(); }
bool BootloaderComm::hasOpenedADevice()                                 { return bootloader->hasOpenedADevice(); }
bool BootloaderComm::wasRefusedSinceOpened()                            { return bootloader->wasRefusedSinceOpened(); }
void BootloaderComm::restrictToPortPath (const UsbPortPath& path)       { bootloader->restrictToPortPath (path); }
// Answers from the paths stored by the last look; listPortPaths() below asks the library afresh.
std::vector<UsbPortPath> BootloaderComm::getPortPathsFound()            { return bootloader->LL_getPortPathsFound(); }
bool BootloaderComm::listPortPaths (std::vector<UsbPortPath>& paths)   { return bootloader->LL_listPortPaths (paths); }
UsbPortPath BootloaderComm::getConnectedPortPath()                      { return bootloader->LL_getConnectedPortPath(); }

} // namespace Halvorin
