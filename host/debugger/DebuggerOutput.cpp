/*
 * Writes text to standard error and flushes at once; null is ignored.
 */
#include "host/debugger/DebuggerOutput.h"

#include <cstdio>

namespace host {
void OutputDebugString(const char* text)
{
    if (!text) return;
    fputs(text, stderr);
    fflush(stderr);
}
}
