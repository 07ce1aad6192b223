/*
 * Keeps the latest formatted debug lines in a ring that grows to kDebugEventLogEntries and then
 * overwrites itself, and reads them back by age.
 */
#include "debug/EventLog.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Entry {
    int32_t category;
    std::string line;
};
// A ring: once full, each new line replaces the oldest.
std::vector<Entry> s_entries;
int32_t s_oldest = 0;

} // namespace

void Debug_LogEvent(int32_t category, const char* fmt, ...)
{
    char buffer[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buffer, sizeof buffer, fmt, ap);
    va_end(ap);
    if (int32_t(s_entries.size()) < kDebugEventLogEntries) {
        s_entries.push_back({category, buffer});
        return;
    }
    s_entries[size_t(s_oldest)] = {category, buffer};
    // Slot s_oldest now holds the newest line, so the next slot becomes the oldest; 4095 wraps to
    // 0.
    s_oldest = (s_oldest + 1) % kDebugEventLogEntries;
}

int32_t Debug_EventLogCount() { return int32_t(s_entries.size()); }

const char* Debug_EventLogLine(int32_t i, int32_t* category)
{
    if (category) *category = -1;
    if (i < 0 || i >= int32_t(s_entries.size())) return nullptr;
    const Entry& e = s_entries[size_t((s_oldest + i) % int32_t(s_entries.size()))];
    if (category) *category = e.category;
    return e.line.c_str();
}

void Debug_EventLogClear()
{
    s_entries.clear();
    // Refilling appends from slot 0, so the oldest index must return there too.
    s_oldest = 0;
}
