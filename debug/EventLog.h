// The debugger's event log: short lines about what the game did (rooms,
// surfaces ...) for the remote debugger to show. Until the debugger link
// exists the log only keeps the most recent lines. Main thread only.
#pragma once

#include <cstdint>

constexpr int32_t kDebugEventLogEntries = 4096;
// Categories.
constexpr int32_t kDebugEventGameAndRoom = 2;
constexpr int32_t kDebugEventGraphics = 4;

void Debug_LogEvent(int32_t category, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Lines kept, oldest first (at most kDebugEventLogEntries).
int32_t Debug_EventLogCount();
// Line i and its category; null and -1 outside the log.
const char* Debug_EventLogLine(int32_t i, int32_t* category = nullptr);
void Debug_EventLogClear();
