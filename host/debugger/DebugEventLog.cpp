/*
 * Formats each event into a bounded buffer and queues it, dropping the oldest entry once the queue
 * is full.
 */
#include "host/debugger/DebugEventLog.h"

#include <cstdarg>
#include <cstdio>
#include <deque>

namespace {

std::deque<DebugLogEntry> s_log;

} // namespace

void Debug_LogEvent(int32_t category, const char* fmt, ...)
{
    char text[4096];
    va_list args;
    va_start(args, fmt);
    // Text beyond 4095 characters is cut off; a null format logs an empty line.
    vsnprintf(text, sizeof text, fmt != nullptr ? fmt : "", args);
    va_end(args);
    if (s_log.size() >= size_t(DEBUG_EVENT_LOG_CAPACITY)) s_log.pop_front();
    s_log.push_back({category, text});
}

int32_t DebugEventLog_Count() { return int32_t(s_log.size()); }

const DebugLogEntry* DebugEventLog_Get(int32_t i)
{
    return i >= 0 && size_t(i) < s_log.size() ? &s_log[size_t(i)] : nullptr;
}

void DebugEventLog_Clear() { s_log.clear(); }
