// The runtime error channel: every error of the engine ends here.
#pragma once

#include <cstddef>
#include <cstdint>

struct VMExecContext;
struct RefString;

extern bool g_ErrorsSuppressed;
extern bool g_ErrorWhileSuppressed;
// Counts runs stopped by a suppressed fatal error: a stopped run's stack top
// is not a result.
extern uint32_t g_FatalStopCount;
extern bool g_ErrorOccurred;
extern RefString* g_LastError;
extern bool g_GameEndingAfterError;
extern bool g_ShowErrorDialogs;
extern bool g_AbortOnAllErrors;
extern bool g_BreakOnError;
extern bool g_ErrorOnWarning;

extern int32_t g_CurrentEventType;
extern int32_t g_CurrentEventNumber;
extern int32_t g_CurrentEventObject;
extern int32_t g_CurrentAction;

void VM_Error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void VM_FatalError(VMExecContext* context, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void VM_Warning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Debug_Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void VM_ReportError(const char* message);
void Error_Show(const char* text, bool mustEnd);
bool Error_ShowDialog(const char* text, bool ignoreAllowed);

// Shader whose compilation error is being reported (g_CurrentEventType -1):
// its name, and whether the fragment stage failed (else the vertex stage).
extern const char* g_ErrorShaderName;
extern bool g_ErrorShaderFragment;

// Set once the variable-name tables exist (pre-scan of the game data): from
// then on an error on the main thread is thrown as a script exception
// instead of being shown.
extern bool g_VariableNameTablesExist;

// What the thrown exception carries.
struct VMErrorReport {
    const char* message;      // the formatted message, "" when absent
    const char* longMessage;  // the whole report, or the header alone when no script runs
    const char* script;       // function name at the error position, the code's name, or "unknown"
    int32_t line;             // 0 when none
    const char* const* stackLines;
    int32_t stackLineCount;
};

// The throw road, installed by the script-exception support: `raise` builds
// the "QBQVLException" struct from the report and throws it (it must not
// return); `isMainThread` tells whether the caller is the main thread. Until
// both are installed, and while g_VariableNameTablesExist is false, every
// error takes the Error_Show road.
using VMErrorRaiseFn = void (*)(const VMErrorReport& report);
using VMIsMainThreadFn = bool (*)();
void VM_SetErrorThrowHook(VMErrorRaiseFn raise, VMIsMainThreadFn isMainThread);

// The remote debugger's wait for an error: returns true when a debugger is
// connected and has taken the text (the dialog is then not shown). Null
// until the debugger link exists.
using ErrorDebuggerWaitFn = bool (*)(const char* text);
void Error_SetDebuggerWaitHook(ErrorDebuggerWaitFn wait);

// Routes Platform_Error (runtime support's error hook) into this channel.
void Error_InstallPlatformReporter();

// Header of a report for the current event, object, room or shader, as
// VM_ReportError builds it (exposed for the exception and debugger paths).
// Writes at most size - 1 bytes and returns `out`.
char* VM_FormatErrorHeader(char* out, size_t size, int32_t actionNumber, const char* message);

// The dialog text as the edit box shows it: a line of 43 underscores
// between CR LF pairs, then the text with tabs widened to 7 spaces and every
// line break (CR, LF, or a pair of them) written as CR LF. The result is
// bounded by twice the text's length plus 256 bytes. Free with QV_FREE.
char* Error_FormatDialogText(const char* text);
