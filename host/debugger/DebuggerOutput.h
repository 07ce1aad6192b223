// Stand-in for the system debugger's output string channel. Linux has no
// such channel; text goes to standard error, where a debugger or a log
// collector attached to the process sees it.
#pragma once

namespace host {
void OutputDebugString(const char* text);
}
