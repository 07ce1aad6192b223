// Engine time: microseconds since start-up from the high-resolution counter.
// The frame loop paces frames with it; jobs, randomize and profiling read it.
#pragma once

#include <cstdint>

// The counter's reading at start-up (in counter units), unchanged for the run.
extern int64_t g_TimingStart;

// Stores the counter's reading in g_TimingStart; start-up calls it once before
// anything else reads the clock.
void Timing_Init();

// (counter now - g_TimingStart) x 1,000,000 / frequency. Never fails.
int64_t Timing_Time();
