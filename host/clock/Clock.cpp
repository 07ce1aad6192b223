/*
 * Reads the monotonic clock as nanoseconds: 2 s and 5 ns count as 2000000005, or 2000000
 * microseconds.
 */
#include "host/clock/Clock.h"

#include <ctime>

namespace host {

int64_t Clock_Counter()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t Clock_Frequency() { return 1000000000; }

int64_t Clock_Microseconds() { return Clock_Counter() / 1000; }

} // namespace host
