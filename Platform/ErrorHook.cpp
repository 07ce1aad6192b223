/*
 * Formats each error on the caller's stack and hands the text to the reporter held in one atomic
 * pointer, where null selects the default.
 */
#include "Platform/ErrorHook.h"

#include "Platform/OutputChannel.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

static void DefaultReporter(const char* text)
{
    g_MainOutput.Output("ERROR!!! :: %s\n", text);
    fflush(stdout);
    std::exit(1);
}

static std::atomic<PlatformErrorReporter> s_reporter{nullptr};

void Platform_Error(const char* fmt, ...)
{
    // Per call, never shared between threads or with the format's arguments.
    char buffer[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    // One load serves both the null test and the call, so a reporter change on another thread
    // cannot fall between them.
    PlatformErrorReporter r = s_reporter.load();
    (r ? r : DefaultReporter)(buffer);
}

void Platform_SetErrorReporter(PlatformErrorReporter reporter) { s_reporter.store(reporter); }
