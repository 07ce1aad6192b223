// Linux stand-in for the high-resolution performance counter: a monotonic
// count and its frequency in counts per second.
#pragma once

#include <cstdint>

namespace host {

int64_t Clock_Counter();
int64_t Clock_Frequency();

// The counter in microseconds.
int64_t Clock_Microseconds();

} // namespace host
