// Script exceptions: the try records compiled code makes and removes, the
// throw that unwinds interpreter frames (across nested runs) to the innermost
// handler, the "QBQVLException" struct that describes a runtime error, error
// objects for reference errors, and the end of an exception nothing catches.
//
// Main thread only: the exception state is the interpreter's.
#pragma once

#include <cstdint>

#include "vm/Builtins.h"
#include "vm/RValue.h"

class CScriptObject;
class QBQVLException;

// The exception state. The pending catch itself (flag, target context,
// resume stack position and arguments) is g_PendingCatch of the interpreter.
extern RValue g_ExceptionThrownValue;
// Set by a throw, cleared by "@@finish_catch@@"; while set at the end of a
// finally block the throw goes on.
extern bool g_ExceptionRethrow;

// Installs the throw path into the interpreter (g_VMThrowHandler), the error
// channel's raise hook (runtime errors become "QBQVLException" structs) and
// the reference-error hook. Idempotent.
void Exception_Install();
// Forgets the thrown value, the rethrow flag and the unhandled handler
// (game change, tests).
void Exception_Reset();

// The throw: unwinds frames of the running contexts to the innermost try
// block with a catch or finally part and sets the pending catch. With no
// such block anywhere, a "QBQVLException" struct leaves as the native
// exception and any other value is reported as "Unable to find a handler
// for exception %s\n".
void JS_Throw();
// The thrown value becomes a copy of `value`, the rethrow flag is set, the
// variable-access error flags are cleared, then JS_Throw.
void JS_SetThrownValue(const RValue* value);
// out becomes a new error object: class "Error", "message", "name" and
// "callstack", and in slot 0 a struct whose "constructor" refers back.
void JS_CreateError(const char* name, RValue* out, const RValue* message);
// Builds a "ReferenceError" error object and throws it as "@@throw@@" does.
void JS_ThrowReferenceError(const char* message);

// The runtime-error struct: class "QBQVLException" with "message",
// "longMessage", "script", "line" and "stacktrace" (an array of the stack
// lines, in order). The lines are copied; they stay the caller's.
void QBQVLException_Create(RValue* out, const char* message, const char* longMessage, const char* script,
                           int32_t line, const char* const* stackLines, int32_t stackLineCount);

// Ends the process for an exception that escaped every script: the handler
// set by exception_unhandled_handler decides the exit code, else the report
// framed by lines of 92 '#' is shown as a fatal error and the code is 1.
// A handler that fails in turn does not run again: its failure is reported
// and ends the game.
[[noreturn]] void VM_HandleUnhandledException(const QBQVLException& exception);
// The report VM_HandleUnhandledException shows for a value (exposed for
// tests and the crash path). Free with QV_FREE.
char* Exception_FormatUnhandledReport(const RValue* value);

// What the unhandled path needs of the runner; null until the runner sets
// them. `shutdown` frees the engine (a script exception it raises is
// ignored); `setExitCode` records the engine's exit code. The process then
// ends with std::exit(code).
struct ExceptionRunnerHooks {
    void (*shutdown)();
    void (*setExitCode)(int32_t code);
};
extern ExceptionRunnerHooks g_ExceptionRunnerHooks;

// The unhandled-exception handler value (undefined when none).
const RValue* Exception_GetUnhandledHandler();

// The try/throw builtins (registered by the VM support registration).
void F_TryHook(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_TryUnhook(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_Throw(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_FinishCatch(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_FinishFinally(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_ExceptionUnhandledHandler(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
