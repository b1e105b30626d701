#pragma once

namespace Halvorin
{

/** News of devices in bootloader mode arriving on USB and leaving it, from
    the USB library's hotplug events, where the platform has them (Linux;
    not Windows, where a program must look at the device list itself). It
    opens nothing and sends nothing. */
class UsbHotplugWatch
{
public:
    UsbHotplugWatch() = default;
    ~UsbHotplugWatch();

    /** Calls `changed` after each arrival or departure of a device in
        bootloader mode, until stop(). It runs on a thread of the watch's or
        on a thread of the program inside a USB transfer, so it must only
        take note (an atomic flag, an asynchronous message) and return.
        False where the platform gives no such events: then nothing is
        called and the program has to look for itself. A watch already
        running is stopped first. */
    bool start (std::function<void()> changed);

    /** No call of `changed` begins after this returns. */
    void stop();

private:
    friend struct UsbHotplugCallback;
    void handleEvents();
    void tellChange();
    void forgetChangeFunction();

    std::mutex changeLock;
    std::function<void()> onChange;   // under changeLock
    int callbackHandle = 0;   // the library's handle of the registered callback
    std::atomic<bool> stopRequested { false };
    std::thread thread;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UsbHotplugWatch)
};

} // namespace Halvorin
