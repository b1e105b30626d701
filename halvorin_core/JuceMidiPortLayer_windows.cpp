namespace Halvorin
{

namespace
{
    // GUID_DEVINTERFACE_USB_HOST_CONTROLLER, which MinGW's headers lack.
    const GUID usbHostControllerInterface { 0x3abf6f2d, 0x71c4, 0x462a, { 0x8a, 0x92, 0x1e, 0x68, 0x61, 0xe6, 0xaf, 0x27 } };

    struct DeviceInfoSet
    {
        explicit DeviceInfoSet (HDEVINFO setToOwn) : set (setToOwn) {}
        ~DeviceInfoSet()                { if (isValid()) SetupDiDestroyDeviceInfoList (set); }
        bool isValid() const            { return set != INVALID_HANDLE_VALUE; }

        HDEVINFO set;
        JUCE_DECLARE_NON_COPYABLE (DeviceInfoSet)
    };

    juce::StringArray readLocationPaths (DEVINST node)
    {
        ULONG type = 0, size = 0;

        if (CM_Get_DevNode_Registry_PropertyW (node, CM_DRP_LOCATION_PATHS, &type, nullptr, &size, 0) != CR_BUFFER_SMALL
            || type != REG_MULTI_SZ || size == 0)
            return {};

        // Two more characters: the list always ends with two terminators, even where the system's does not.
        std::vector<WCHAR> text (size / sizeof (WCHAR) + 2, 0);
        size = (ULONG) ((text.size() - 2) * sizeof (WCHAR));

        if (CM_Get_DevNode_Registry_PropertyW (node, CM_DRP_LOCATION_PATHS, &type, text.data(), &size, 0) != CR_SUCCESS)
            return {};

        juce::StringArray paths;

        for (auto* path = text.data(); *path != 0; path += wcslen (path) + 1)
            paths.add (juce::String (path));

        return paths;
    }

    juce::String readDeviceInstanceId (DEVINST node)
    {
        WCHAR id[MAX_DEVICE_ID_LEN + 1] = {};
        return CM_Get_Device_IDW (node, id, MAX_DEVICE_ID_LEN, 0) == CR_SUCCESS ? juce::String (id) : juce::String();
    }

    // In the order libusb numbers buses: the system's present devices with
    // interfaces, each that offers a host controller's interface.
    std::vector<juce::StringArray> listHostControllers()
    {
        std::vector<juce::StringArray> controllers;
        const DeviceInfoSet all (SetupDiGetClassDevsW (nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));

        if (! all.isValid())
            return controllers;

        for (DWORD index = 0;; ++index)
        {
            SP_DEVINFO_DATA device {};
            device.cbSize = sizeof (device);

            if (! SetupDiEnumDeviceInfo (all.set, index, &device))
                break;

            SP_DEVICE_INTERFACE_DATA controllerInterface {};
            controllerInterface.cbSize = sizeof (controllerInterface);

            if (SetupDiEnumDeviceInterfaces (all.set, &device, &usbHostControllerInterface, 0, &controllerInterface))
                controllers.push_back (readLocationPaths (device.DevInst));
        }

        return controllers;
    }

    DEVINST findInterfaceDevice (HDEVINFO set, const juce::String& interfacePath)
    {
        SP_DEVICE_INTERFACE_DATA deviceInterface {};
        deviceInterface.cbSize = sizeof (deviceInterface);

        if (! SetupDiOpenDeviceInterfaceW (set, interfacePath.toWideCharPointer(), 0, &deviceInterface))
            return 0;

        // Asked without room for the path, the call fails but names the device.
        SP_DEVINFO_DATA device {};
        device.cbSize = sizeof (device);
        SetupDiGetDeviceInterfaceDetailW (set, &deviceInterface, nullptr, 0, nullptr, &device);
        return device.DevInst;
    }
}

UsbPortPath JuceMidiPortLayer::findUsbPortPathOfInterface (const juce::String& interfacePath)
{
    const DeviceInfoSet set (SetupDiCreateDeviceInfoList (nullptr, nullptr));

    if (! set.isValid() || ! interfacePath.startsWith ("\\\\?\\"))
        return {};

    auto node = findInterfaceDevice (set.set, interfacePath);

    // The framework numbers ports that share one interface ("...\global-2").
    const auto numbered = interfacePath.fromLastOccurrenceOf ("-", false, false);

    if (node == 0 && interfacePath.containsChar ('-') && numbered.isNotEmpty() && numbered.containsOnly ("0123456789"))
        node = findInterfaceDevice (set.set, interfacePath.upToLastOccurrenceOf ("-", false, false));

    if (node == 0)
        return {};

    const auto controllers = listHostControllers();

    // The port may belong to a node below the USB device (its MIDI interface,
    // a software device); never above it, where the hubs are.
    for (int depth = 0; depth < 8; ++depth)
    {
        const auto path = UsbPortPath::fromWindowsLocationPaths (readLocationPaths (node), controllers);

        if (path.isValid())
            return path;

        const auto id = readDeviceInstanceId (node);

        if (id.startsWithIgnoreCase ("USB\\") && ! id.containsIgnoreCase ("&MI_"))
            return {};

        DEVINST parent = 0;

        if (CM_Get_Parent (&parent, node, 0) != CR_SUCCESS)
            return {};

        node = parent;
    }

    return {};
}

} // namespace Halvorin
