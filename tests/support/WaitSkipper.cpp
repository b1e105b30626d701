#include "WaitSkipper.h"

namespace HalvorinTest
{

WaitSkipper::WaitSkipper (juce::Thread& workerToWake) : worker (workerToWake)
{
    thread = std::thread ([this]
    {
        while (! stop)
        {
            // Long enough that the worker's 30 restart polls still outlast a
            // simulated restart on a loaded machine (a sanitizer build, many
            // sweeps at once): the polls end as soon as the device is back.
            std::this_thread::sleep_for (std::chrono::milliseconds (25));
            worker.notify();
        }
    });
}

WaitSkipper::~WaitSkipper()
{
    stop = true;
    thread.join();
}

} // namespace HalvorinTest
