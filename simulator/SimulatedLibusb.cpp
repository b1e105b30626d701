// The libusb-1.0 functions the product uses, over the simulated bus. Linked
// instead of the real library by the tests and the demo; compiled against the
// real <libusb.h> so that signatures and codes are libusb's own.

#include "SimulatedBus.h"
#include "LibusbErrorTexts.h"

#include <libusb.h>

using Halvorin::Simulation::SimulatedBus;

extern "C"
{

int LIBUSB_CALL libusb_init (libusb_context** context)
{
    if (context != nullptr)
        *context = nullptr; // the default context is the only one simulated

    return SimulatedBus::get().usbInit();
}

void LIBUSB_CALL libusb_exit (libusb_context*)
{
    SimulatedBus::get().usbExit();
}

ssize_t LIBUSB_CALL libusb_get_device_list (libusb_context*, libusb_device*** list)
{
    return (ssize_t) SimulatedBus::get().usbGetDeviceList (list);
}

void LIBUSB_CALL libusb_free_device_list (libusb_device** list, int unrefDevices)
{
    SimulatedBus::get().usbFreeDeviceList (list, unrefDevices);
}

int LIBUSB_CALL libusb_get_device_descriptor (libusb_device* device, struct libusb_device_descriptor* descriptor)
{
    return SimulatedBus::get().usbGetDeviceDescriptor (device, descriptor);
}

int LIBUSB_CALL libusb_open (libusb_device* device, libusb_device_handle** handle)
{
    return SimulatedBus::get().usbOpen (device, handle);
}

void LIBUSB_CALL libusb_close (libusb_device_handle* handle)
{
    SimulatedBus::get().usbClose (handle);
}

int LIBUSB_CALL libusb_get_configuration (libusb_device_handle* handle, int* configuration)
{
    return SimulatedBus::get().usbGetConfiguration (handle, configuration);
}

int LIBUSB_CALL libusb_set_configuration (libusb_device_handle* handle, int configuration)
{
    return SimulatedBus::get().usbSetConfiguration (handle, configuration);
}

int LIBUSB_CALL libusb_claim_interface (libusb_device_handle* handle, int interfaceNumber)
{
    return SimulatedBus::get().usbClaimInterface (handle, interfaceNumber);
}

int LIBUSB_CALL libusb_release_interface (libusb_device_handle* handle, int interfaceNumber)
{
    return SimulatedBus::get().usbReleaseInterface (handle, interfaceNumber);
}

int LIBUSB_CALL libusb_bulk_transfer (libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                                      int length, int* transferred, unsigned int timeout)
{
    return SimulatedBus::get().usbBulkTransfer (handle, endpoint, data, length, transferred, timeout);
}

const char* LIBUSB_CALL libusb_strerror (int errorCode)
{
    return Halvorin::Simulation::libusbErrorText (errorCode);
}

} // extern "C"
