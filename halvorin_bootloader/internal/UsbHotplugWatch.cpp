namespace Halvorin
{

struct UsbHotplugCallback
{
    static int LIBUSB_CALL deviceChanged (libusb_context*, libusb_device*, libusb_hotplug_event, void* watch)
    {
        static_cast<UsbHotplugWatch*> (watch)->tellChange();
        return 0;   // stay registered
    }
};

UsbHotplugWatch::~UsbHotplugWatch()
{
    stop();
}

bool UsbHotplugWatch::start (std::function<void()> changed)
{
    stop();

    if (libusb_has_capability (LIBUSB_CAP_HAS_HOTPLUG) == 0 || libusb_init (nullptr) != 0)
        return false;

    {
        const std::lock_guard<std::mutex> guard (changeLock);
        onChange = std::move (changed);
    }

    const auto events = (libusb_hotplug_event) (LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
    libusb_hotplug_callback_handle handle = 0;
    const auto result = libusb_hotplug_register_callback (nullptr, events, (libusb_hotplug_flag) 0, LowLevelUSB::vendorId,
                                                          LowLevelUSB::productId, LIBUSB_HOTPLUG_MATCH_ANY,
                                                          &UsbHotplugCallback::deviceChanged, this, &handle);

    if (result != LIBUSB_SUCCESS)
    {
        HvnFileLogger::log (*this, "Error in libusb_hotplug_register_callback: " + juce::String (libusb_strerror (result)));
        forgetChangeFunction();
        libusb_exit (nullptr);
        return false;
    }

    callbackHandle = handle;
    stopRequested = false;
    thread = std::thread ([this] { handleEvents(); });
    return true;
}

void UsbHotplugWatch::stop()
{
    if (! thread.joinable())
        return;

    stopRequested = true;
    // Also wakes the thread from its wait for events.
    libusb_hotplug_deregister_callback (nullptr, callbackHandle);
    thread.join();
    forgetChangeFunction();
    libusb_exit (nullptr);
}

void UsbHotplugWatch::forgetChangeFunction()
{
    // A call that another thread's event handling began ends first.
    const std::lock_guard<std::mutex> guard (changeLock);
    onChange = nullptr;
}

void UsbHotplugWatch::tellChange()
{
    const std::lock_guard<std::mutex> guard (changeLock);

    if (onChange != nullptr)
        onChange();
}

void UsbHotplugWatch::handleEvents()
{
    juce::Thread::setCurrentThreadName ("USB hotplug");

    // The callback runs inside the library's event handling, here or in a
    // transfer of another thread; a short wait bounds how long stop() takes
    // when its wake-up comes before the wait began.
    while (! stopRequested)
    {
        timeval wait { 0, 200 * 1000 };
        libusb_handle_events_timeout_completed (nullptr, &wait, nullptr);
    }
}

} // namespace Halvorin
