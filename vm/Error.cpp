/*
 * Turns runtime errors, warnings and debug messages into text and decides where they go. VM_Error
 * and VM_FatalError lead to VM_ReportError, which walks the running contexts and their frames for
 * positions and builds a header from the current-event globals. The report then either leaves
 * through the installed raise hook as a script exception or goes to Error_Show. Error_Show may run
 * the dialog, keeps the text as the last error and starts the quit when the error must end the
 * game. The event globals have to be up to date before an error is reported, since the header's
 * wording depends on them.
 */
#include "vm/Error.h"

#include "Platform/ErrorHook.h"
#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "host/dialog/ErrorDialog.h"
#include "vm/LineTable.h"
#include "vm/NeighbourServices.h"
#include "vm/RValue.h"
#include "vm/TextOutputBuffer.h"
#include "vm/VMExec.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

bool g_ErrorsSuppressed = false;
// Set by VM_Error under suppression and by VM_FatalError with or without it. Nothing here clears
// it, so code that tests it after a run has to reset it beforehand.
bool g_ErrorWhileSuppressed = false;
uint32_t g_FatalStopCount = 0;
bool g_ErrorOccurred = false;
RefString* g_LastError = nullptr;
bool g_GameEndingAfterError = false;
bool g_ShowErrorDialogs = false;
bool g_AbortOnAllErrors = false;
bool g_BreakOnError = false;
bool g_ErrorOnWarning = false;

// VM_FormatErrorHeader picks its wording by the type. For a time line, type 100000, the number is
// the time step and the object is the time line's index.
int32_t g_CurrentEventType = 0;
int32_t g_CurrentEventNumber = 0;
int32_t g_CurrentEventObject = 0;
// Reports add one, so 0 is shown as action number 1 unless an object event name supplies the
// number.
int32_t g_CurrentAction = 0;

const char* g_ErrorShaderName = nullptr;
bool g_ErrorShaderFragment = false;
bool g_VariableNameTablesExist = false;

// The one dialog record, zeroed until the first error is shown.
static ErrorDialogData s_errorDialogData = {nullptr, false};

namespace {

constexpr size_t kMessageSize = 1024;
constexpr size_t kHeaderSize = 32768;
constexpr int kDialogRuleLength = 43;

VMErrorRaiseFn s_raise = nullptr;
VMIsMainThreadFn s_isMainThread = nullptr;
ErrorDebuggerWaitFn s_debuggerWait = nullptr;

// Per thread: an error on one thread never writes into another's header.
thread_local char t_header[kHeaderSize];

const char* OrUnknown(const char* name) { return name ? name : "<unknown>"; }

// The debug pair that covers a bytecode offset: the last pair whose offset is
// not above it. A line record points at its pairs, just after the 32-bit
// count of the record's words (two words a pair), as the debug-symbols file
// lays it out.
const CodeLinePair* FindLinePair(const CodeLinePair* record, int32_t offset)
{
    if (!record) return nullptr;
    const int32_t words = reinterpret_cast<const int32_t*>(record)[-1];
    const int32_t pairs = words / 2;
    // For pairs at offsets 0, 8 and 20 and a position of 12, mid 1 moves lo to 2, mid 2 moves hi
    // to 2, and the pair at index 1 is returned. The search needs offsets in rising order. A
    // position before the first pair gives null.
    int32_t lo = 0, hi = pairs; // first pair with offset > the offset
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (record[mid].offset <= offset) lo = mid + 1;
        else hi = mid;
    }
    return lo > 0 ? &record[lo - 1] : nullptr;
}

// One position of running code resolved to a function name and a line.
struct ResolvedPosition {
    std::string name;        // function name at the position, else the code's name
    int32_t line = -1;
    const CodeLinePair* pair = nullptr;
};

// Code_GetLineNumber supplies the line and may hand back an allocated name, which is copied and
// freed here. Without a covering pair the line stays -1 and the code's own name is used.
ResolvedPosition ResolvePosition(const char* codeName, const CodeLinePair* lineRecord, const char* sourceText,
                                 int32_t offset)
{
    ResolvedPosition pos;
    char* fileName = nullptr;
    pos.pair = FindLinePair(lineRecord, offset);
    if (pos.pair) pos.line = Code_GetLineNumber(pos.pair, sourceText, &fileName);
    if (fileName) {
        pos.name = fileName;
        QV_FREE(fileName);
    } else {
        pos.name = OrUnknown(codeName);
    }
    return pos;
}

// Object event code is named "qvl_Object_<object>_<event>_<number>"; its
// trailing number is the action number of the report.
bool ActionNumberFromName(const std::string& name, int32_t* action)
{
    if (name.compare(0, 10, "qvl_Object") != 0) return false;
    // A name ending in _12 gives 12, and one with no digits at the end gives 0. Long runs of
    // digits stop at INT32_MAX; n is 64 bits wide so that the step before the clamp fits.
    size_t start = name.size();
    while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
    int64_t n = 0;
    for (size_t i = start; i < name.size(); ++i) {
        n = n * 10 + (name[i] - '0');
        if (n > INT32_MAX) n = INT32_MAX;
    }
    *action = static_cast<int32_t>(n);
    return true;
}

// Frames may sit at any 4-byte boundary, so they are read by copy. The
// caller's frame address, or null when there is none.
const uint8_t* CallerFrame(const VMExecContext* ctx, const VMFrame& frame)
{
    if (frame.callerFrame < 0 || frame.callerFrame > ctx->stackSize || !ctx->stack) return nullptr;
    const uint8_t* caller = ctx->stack + ctx->stackSize - frame.callerFrame;
    uint32_t marker;
    memcpy(&marker, caller, 4);
    return marker == VMFRAME_MARKER ? caller : nullptr;
}

// Report builder state of VM_ReportError.
struct ErrorReport {
    bool scriptRunning = false;
    bool hasLineRecord = false;
    ResolvedPosition at;             // position of the current instruction
    std::string sourceLine;
    int32_t actionNumber = 1;
    std::vector<std::string> stack;  // lines for the exception
};

// Walks outwards from the current position, through the frames of a context and then to its
// parent. A frame holds the name, line record and return position of the code that made the call.
// Object event names found at the current position or in the frames overwrite the action number,
// so the outermost one met wins.
void CollectPositions(ErrorReport* report)
{
    report->actionNumber = g_CurrentAction + 1;
    VM_SyncBodyContext();
    const VMExecContext* current = g_CurrentContext;
    if (!current) return;

    report->scriptRunning = true;
    report->hasLineRecord = current->lineRecord != nullptr;
    report->at = ResolvePosition(current->name, current->lineRecord, current->sourceText,
                                 current->currentInstruction);
    if (report->hasLineRecord) {
        ActionNumberFromName(report->at.name, &report->actionNumber);
        report->sourceLine = Code_GetSourceLine(report->at.pair, current->sourceText);
    }

    char line[kMessageSize + 512];
    for (const VMExecContext* ctx = current; ctx; ctx = ctx->parent) {
        const ResolvedPosition here = ctx == current
            ? report->at
            : ResolvePosition(ctx->name, ctx->lineRecord, ctx->sourceText, ctx->currentInstruction);
        snprintf(line, sizeof line, "%s (line %d)", here.name.c_str(), here.line);
        report->stack.emplace_back(line);

        const uint8_t* at = ctx->stack ? reinterpret_cast<const uint8_t*>(ctx->frame) : nullptr;
        for (int32_t depth = 0; depth < ctx->callDepth && at; ++depth) {
            VMFrame frame;
            memcpy(static_cast<void*>(&frame), at, sizeof frame);
            // Without the marker these bytes are not a frame, so the walk of this context stops
            // and goes on with its parent.
            if (frame.marker != VMFRAME_MARKER) break;
            if (frame.lineRecord) {
                const ResolvedPosition caller =
                    ResolvePosition(frame.name, frame.lineRecord, frame.sourceText, frame.returnPC);
                snprintf(line, sizeof line, "%s (line %d) - %s", caller.name.c_str(), caller.line,
                         Code_GetSourceLine(caller.pair, frame.sourceText));
                ActionNumberFromName(caller.name, &report->actionNumber);
            } else {
                snprintf(line, sizeof line, "%s", OrUnknown(frame.name));
                ActionNumberFromName(OrUnknown(frame.name), &report->actionNumber);
            }
            report->stack.emplace_back(line);
            at = CallerFrame(ctx, frame);
        }
    }
}

void ReportV(const char* fmt, va_list args)
{
    char message[kMessageSize];
    vsnprintf(message, sizeof message, fmt, args);
    if (g_ErrorsSuppressed) return;
    VM_ReportError(message);
}

void PlatformReporter(const char* text) { VM_Error("%s", text); }

} // namespace

char* VM_FormatErrorHeader(char* out, size_t size, int32_t actionNumber, const char* message)
{
    if (!out || size == 0) return out;
    if (!message) message = "";
    // The formats' first placeholder is the text already in the buffer: it is
    // passed as a separate argument, never as the buffer being written.
    switch (g_CurrentEventType) {
    case -2:
        snprintf(out, size, "%sFATAL ERROR in Room Creation Code for room %s\n\n\n%s\n", "",
                 Room_GetName(g_CurrentRoomIndex), message);
        break;
    case -1:
        snprintf(out, size, "%s%s\n\n\n%s\n",
                 g_ErrorShaderFragment ? "FATAL ERROR in Fragment Shader compilation\n\nShaderName: "
                                       : "FATAL ERROR in Vertex Shader compilation\n\nShaderName: ",
                 g_ErrorShaderName ? g_ErrorShaderName : "", message);
        break;
    case 100000:
        snprintf(out, size, "%sERROR in action number %d\nat time step%d of time line %s:\n%s", "", actionNumber,
                 g_CurrentEventNumber, Timeline_GetName(g_CurrentEventObject), message);
        break;
    default:
        snprintf(out, size, "%sERROR in action number %d\nof %s for object %s:\n%s", "", actionNumber,
                 Event_GetName(), Object_GetName(g_CurrentEventObject), message);
        break;
    }
    return out;
}

void VM_ReportError(const char* message)
{
    if (!message) message = "";
    ErrorReport report;
    // Positions come first, because the header needs the action number found on the way.
    CollectPositions(&report);

    memset(t_header, 0, sizeof t_header);
    VM_FormatErrorHeader(t_header, sizeof t_header, report.actionNumber, message);

    TextOutputBuffer text;
    text.Append("%s\n", t_header);
    if (report.scriptRunning) {
        if (report.hasLineRecord)
            text.Append(" at %s (line %d) - %s\n", report.at.name.c_str(), report.at.line,
                        report.sourceLine.c_str());
        else
            text.Append("at %s\n", OrUnknown(g_CurrentContext->name));
    }

    // A throw needs all four conditions; otherwise, as on a worker thread, the report is shown
    // instead.
    if (g_VariableNameTablesExist && s_raise && s_isMainThread && s_isMainThread()) {
        std::vector<const char*> lines;
        lines.reserve(report.stack.size());
        for (const std::string& l : report.stack) lines.push_back(l.c_str());
        VMErrorReport r;
        // The record only borrows: its pointers lead into text, report and lines, among others,
        // which are destroyed once an exception unwinds this function. The hook has to copy what
        // it keeps.
        r.message = message;
        r.longMessage = report.scriptRunning ? text.GetText() : t_header;
        r.script = report.scriptRunning ? report.at.name.c_str() : "unknown";
        r.line = report.scriptRunning && report.at.line > 0 ? report.at.line : 0;
        r.stackLines = lines.data();
        r.stackLineCount = static_cast<int32_t>(lines.size());
        s_raise(r);
        return;
    }
    Error_Show(text.GetText(), true);
}

void VM_Error(const char* fmt, ...)
{
    if (g_ErrorsSuppressed) {
        g_ErrorWhileSuppressed = true;
        return;
    }
    va_list args;
    va_start(args, fmt);
    ReportV(fmt, args);
    va_end(args);
}

// Under suppression the run is stopped, not the process: pc goes to the end of the code and no
// calls stay open. Otherwise the error is reported and the process exits, unless VM_ReportError
// leaves by an exception, which skips the exit.
void VM_FatalError(VMExecContext* context, const char* fmt, ...)
{
    VM_SyncBodyContext();
    g_ErrorWhileSuppressed = true;
    if (g_ErrorsSuppressed) {
        ++g_FatalStopCount;
        if (context) {
            context->pc = context->length;
            context->callDepth = 0;
        }
        return;
    }
    char message[kMessageSize];
    va_list args;
    va_start(args, fmt);
    vsnprintf(message, sizeof message, fmt, args);
    va_end(args);
    if (g_ErrorsSuppressed) return;
    VM_ReportError(message);
    // _Exit runs no exit handlers or destructors and need not flush open streams, so they are
    // flushed first.
    fflush(nullptr);
    std::_Exit(-1);
}

// With g_ErrorOnWarning the message becomes an error and suppression applies to it; a plain
// warning is handed to the output even under suppression. The line reads 0 without a line record
// and -1 when no pair covers the position.
void VM_Warning(const char* fmt, ...)
{
    const char* name = "<unknown>";
    int32_t line = 0;
    ResolvedPosition pos;
    VM_SyncBodyContext();
    if (const VMExecContext* ctx = g_CurrentContext) {
        name = OrUnknown(ctx->name);
        if (ctx->lineRecord) {
            pos = ResolvePosition(ctx->name, ctx->lineRecord, ctx->sourceText, ctx->currentInstruction);
            line = pos.line;
        }
    }
    char message[kMessageSize];
    va_list args;
    va_start(args, fmt);
    vsnprintf(message, sizeof message, fmt, args);
    va_end(args);
    if (g_ErrorOnWarning) VM_Error("%s", message);
    else g_MainOutput.Output("Warning! - %s(%d) : %s\n", name, line, message);
}

void Debug_Printf(const char* fmt, ...)
{
    char message[kMessageSize];
    va_list args;
    va_start(args, fmt);
    vsnprintf(message, sizeof message, fmt, args);
    va_end(args);
    g_DebugOutput.Output("%s", message);
}

void Error_Show(const char* text, bool mustEnd)
{
    // Once an error has begun to end the game, later ones are dropped, so no second dialog or quit
    // starts.
    if (g_GameEndingAfterError) return;
    if (!text) text = "";
    if (g_AbortOnAllErrors) mustEnd = true;
    if (!g_Headless && g_ShowErrorDialogs) {
        // An error that must end the game offers no ignore, and the dialog's answer is not used.
        // For any other, the answer decides whether the game ends.
        if (mustEnd) Error_ShowDialog(text, false);
        else mustEnd = Error_ShowDialog(text, true);
    }
    IO_Clear();

    // The new string is made before the old one is released, so text that points into the old one
    // can still be read.
    RefString* previous = g_LastError;
    g_LastError = RefString_Create(text);
    if (previous) RefString_Release(previous);

    if (!g_ErrorsSuppressed) g_MainOutput.Output("ERROR!!! :: %s\n", text);
    g_ErrorOccurred = true;

    if (mustEnd) {
        // Set before RunnerQuit, so that an error during the quit returns at the top of this
        // function.
        g_GameEndingAfterError = true;
        g_PendingRoomChange = ROOM_CHANGE_QUIT_AFTER_ERROR;
        RunnerQuit();
    }
}

char* Error_FormatDialogText(const char* text)
{
    if (!text) text = "";
    // Leaves room for each character to double, as a lone line feed does, plus the 47-byte opening
    // and the terminator. Tabs grow to 7 bytes: 100 of them would need 747 bytes but size is 456,
    // so put cuts the text at 455.
    const size_t size = strlen(text) * 2 + 256;
    char* out = static_cast<char*>(QV_ALLOC_NOCLEAR(size));
    if (!out) return nullptr;

    size_t n = 0;
    auto put = [&](const char* s, size_t len) {
        if (len > size - 1 - n) len = size - 1 - n;
        memcpy(out + n, s, len);
        n += len;
    };
    char rule[kDialogRuleLength];
    memset(rule, '_', sizeof rule);
    put("\r\n", 2);
    put(rule, sizeof rule);
    put("\r\n", 2);
    for (const char* p = text; *p; ++p) {
        if (*p == '\t') {
            put("       ", 7);
        } else if (*p == '\r' || *p == '\n') {
            put("\r\n", 2);
            // A CR LF (or LF CR, or two LFs) pair is one break.
            if (p[1] == '\r' || p[1] == '\n') ++p;
        } else {
            put(p, 1);
        }
    }
    out[n] = '\0';
    return out;
}

// Returns true only for an abort answer; when the debugger takes the text no dialog runs and the
// result is false. s_errorDialogData owns the formatted text, which stays allocated after a dialog
// until the next call replaces it.
bool Error_ShowDialog(const char* text, bool ignoreAllowed)
{
    char* formatted = Error_FormatDialogText(text);
    QV_FREE(s_errorDialogData.text);
    s_errorDialogData.text = formatted;
    s_errorDialogData.ignoreAllowed = ignoreAllowed;

    if (s_debuggerWait && s_debuggerWait(formatted ? formatted : "")) {
        QV_FREE(s_errorDialogData.text);
        s_errorDialogData.text = nullptr;
        return false;
    }
    if (g_BreakOnError) host::ErrorDialog_BreakIntoDebugger();
    return host::ErrorDialog_Run(&s_errorDialogData) == host::ERROR_DIALOG_ABORT;
}

// VM_ReportError tests both pointers, so passing null for either sends errors back to Error_Show.
void VM_SetErrorThrowHook(VMErrorRaiseFn raise, VMIsMainThreadFn isMainThread)
{
    s_raise = raise;
    s_isMainThread = isMainThread;
}

void Error_SetDebuggerWaitHook(ErrorDebuggerWaitFn wait) { s_debuggerWait = wait; }

void Error_InstallPlatformReporter() { Platform_SetErrorReporter(PlatformReporter); }
