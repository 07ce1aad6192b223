// The runtime error channel as seen from runtime support. The interpreter
// installs its own reporter once it exists; until then errors are printed on
// the main output channel and end the process, so that a failure is never
// silently swallowed.
#pragma once

using PlatformErrorReporter = void (*)(const char* text);

// Reports a formatted error (formatted into 1024 bytes, cut beyond). Returns
// only when the installed reporter returns.
void Platform_Error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Installs a reporter (null restores the default, which prints
// "ERROR!!! :: %s\n" and exits with code 1).
void Platform_SetErrorReporter(PlatformErrorReporter reporter);
