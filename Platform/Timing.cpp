/*
 * Converts the host counter to microseconds elapsed since the reading Timing_Init stored.
 */
#include "Platform/Timing.h"

#include "host/clock/Clock.h"

int64_t g_TimingStart = 0;

void Timing_Init() { g_TimingStart = host::Clock_Counter(); }

int64_t Timing_Time()
{
    const int64_t elapsed = host::Clock_Counter() - g_TimingStart;
    const int64_t frequency = host::Clock_Frequency();
    // Split to keep elapsed x 1,000,000 from overflowing.
    return (elapsed / frequency) * 1000000 + (elapsed % frequency) * 1000000 / frequency;
}
