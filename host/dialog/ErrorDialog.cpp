/*
 * Runs an installed dialog function or, when none is set, prints the text to standard error,
 * records it and answers Abort. The function pointer is atomic, while the three recorded values
 * share one mutex. An installed function bypasses the record. The break call raises SIGTRAP only
 * after finding a tracer in /proc.
 */
#include "host/dialog/ErrorDialog.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace host {

namespace {

std::mutex s_recordLock;
int s_shownCount = 0;
std::string s_lastText;
bool s_lastIgnoreAllowed = false;

int HeadlessErrorDialog(ErrorDialogData* data)
{
    // Null data or null text counts as an empty string and is still recorded.
    const char* text = data && data->text ? data->text : "";
    fprintf(stderr, "[Code Error]%s\n", text);
    fflush(stderr);
    std::lock_guard<std::mutex> lock(s_recordLock);
    ++s_shownCount;
    s_lastText = text;
    s_lastIgnoreAllowed = data && data->ignoreAllowed;
    return ERROR_DIALOG_ABORT;
}

std::atomic<ErrorDialogImpl> s_impl{nullptr};

} // namespace

int ErrorDialog_Run(ErrorDialogData* data)
{
    // Loaded once, so the pointer tested is the pointer called even if another thread replaces it.
    ErrorDialogImpl impl = s_impl.load();
    return impl ? impl(data) : HeadlessErrorDialog(data);
}

void SetErrorDialogImpl(ErrorDialogImpl impl) { s_impl.store(impl); }

int ErrorDialog_ShownCount()
{
    std::lock_guard<std::mutex> lock(s_recordLock);
    return s_shownCount;
}

std::string ErrorDialog_LastText()
{
    std::lock_guard<std::mutex> lock(s_recordLock);
    return s_lastText;
}

bool ErrorDialog_LastIgnoreAllowed()
{
    std::lock_guard<std::mutex> lock(s_recordLock);
    return s_lastIgnoreAllowed;
}

void ErrorDialog_ClearRecord()
{
    std::lock_guard<std::mutex> lock(s_recordLock);
    s_shownCount = 0;
    s_lastText.clear();
    s_lastIgnoreAllowed = false;
}

bool DebuggerAttached()
{
    // A tracer (gdb, lldb) shows as a non-zero TracerPid.
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return false;
    char line[256];
    bool attached = false;
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "TracerPid:", 10) == 0) {
            // The field is 0 when nothing traces the process; a tracer's pid makes it non-zero.
            attached = atoi(line + 10) != 0;
            break;
        }
    }
    fclose(f);
    return attached;
}

void ErrorDialog_BreakIntoDebugger()
{
    // Without a debugger SIGTRAP would end the process.
    if (DebuggerAttached()) raise(SIGTRAP);
}

}
