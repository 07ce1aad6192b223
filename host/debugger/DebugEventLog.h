// The remote debugger's event log, kept here until the debugger link lands:
// formatted lines with a category (2 game and room, 4 graphics), at most
// 4096 entries, the oldest dropped first. Main thread only.
#pragma once

#include <cstdint>
#include <string>

constexpr int32_t DEBUG_EVENT_LOG_CAPACITY = 4096;

void Debug_LogEvent(int32_t category, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

struct DebugLogEntry {
    int32_t category;
    std::string text;
};
int32_t DebugEventLog_Count();
// Entry i, oldest first; null outside the log.
const DebugLogEntry* DebugEventLog_Get(int32_t i);
void DebugEventLog_Clear();
