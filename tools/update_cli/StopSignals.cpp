#include "StopSignals.h"

namespace Halvorin
{

std::atomic<int> StopSignals::received { 0 };
std::atomic<int> StopSignals::first { 0 };

void StopSignals::count (int signalNumber)
{
    int none = 0;
    first.compare_exchange_strong (none, signalNumber);
    received.fetch_add (1);
}

} // namespace Halvorin
