/*
 * Turns script calls for dialogs into calls on the installed DialogHost. A blocking prompt waits
 * for the host and writes its result before it returns. An asynchronous one fills a DialogContent,
 * and Queue pairs it with a DialogRequest and returns the request's id. The host later hands the
 * answer to AsyncDialog_Answer, which stores it in the request under the list lock and marks it
 * finished. The completion callbacks then build the result map, take the dialog off the queue and
 * put up the next one. That lock does not cover the queue, so an answering thread must not touch
 * it.
 */
#include "io/Dialogs.h"

#include <cstdlib>
#include <cstring>
#include <deque>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "data/AsyncRequest.h"
#include "data/ds/DsMap.h"
#include "data/files/Sandbox.h"
#include "gamedata/Loader.h"
#include "host/debugger/DebugEventLog.h"
#include "io/InputBuiltins.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/NeighbourServices.h"
#include "vm/RValue.h"
#include "vm/RValueConvert.h"

DialogHost* Dialog_DefaultHost(); // DialogHostDefault.cpp

namespace {

// Null stands for the default host; a host set here is borrowed and not deleted by this code.
DialogHost* s_host = nullptr;

// A request of the list that a dialog answers. The answer is written under
// the list lock by whichever thread the host answers on.
struct DialogRequest : AsyncRequest {
    DialogRequest(int32_t k, AsyncResultFn onResult) : AsyncRequest(nullptr, 0, onResult, nullptr, nullptr, true), kind(k)
    {
    }
    int32_t kind;
    int32_t resultCode = 0;
    std::string result;
    std::string password;
};

// The dialog queue: oldest first; only the front is on screen. Entries keep
// their own copy of what they show, so the queue never points into the
// request list.
struct QueuedDialog {
    int32_t id;
    DialogContent content;
};
std::deque<QueuedDialog> s_queue;
int32_t s_shownId = -1;

// Shows the front dialog unless it is already up. s_shownId is set before ShowAsync because the
// host may answer inside that call.
void ShowNext()
{
    if (s_queue.empty()) {
        s_shownId = -1;
        return;
    }
    const QueuedDialog& front = s_queue.front();
    if (s_shownId == front.id) return;
    s_shownId = front.id;
    // Copy: an answer given inside ShowAsync reaches the list, not the queue.
    const QueuedDialog shown = front;
    Dialog_GetHost()->ShowAsync(shown.id, shown.content);
}

// Searches by id instead of popping the front, since a request can finish while another is on
// screen. With 5 shown and 6 waiting, an answer to 6 removes 6 and leaves s_shownId at 5, and the
// following ShowNext has nothing to do.
void Dequeue(int32_t id)
{
    for (auto it = s_queue.begin(); it != s_queue.end(); ++it) {
        if (it->id != id) continue;
        s_queue.erase(it);
        break;
    }
    if (s_shownId == id) s_shownId = -1;
}

// Serves text and integer prompts as well as questions. "value" is the number atof reads from the
// text, so a question answered yes gives "1" and 1, and a no gives "" and 0.
int32_t OnInputDone(AsyncRequest* request, void*, int32_t* asyncLoad)
{
    auto* r = static_cast<DialogRequest*>(request);
    *asyncLoad = CreateDsMap(4, "id", double(r->id), nullptr, "result", 0.0, r->result.c_str(), "value",
                             atof(r->result.c_str()), nullptr, "status", double(r->resultCode), nullptr);
    // Dequeue has to come first: with the finished dialog still at the front, ShowNext would see
    // its id as shown and return.
    Dequeue(r->id);
    ShowNext();
    return ASYNC_DIALOG_EVENT;
}

int32_t OnLoginDone(AsyncRequest* request, void*, int32_t* asyncLoad)
{
    auto* r = static_cast<DialogRequest*>(request);
    *asyncLoad = CreateDsMap(4, "id", double(r->id), nullptr, "username", 0.0, r->result.c_str(), "password", 0.0,
                             r->password.c_str(), "status", double(r->resultCode), nullptr);
    Dequeue(r->id);
    ShowNext();
    return ASYNC_DIALOG_EVENT;
}

int32_t OnMessageDone(AsyncRequest* request, void*, int32_t* asyncLoad)
{
    auto* r = static_cast<DialogRequest*>(request);
    *asyncLoad = CreateDsMap(2, "id", double(r->id), nullptr, "status", double(r->resultCode), nullptr);
    Dequeue(r->id);
    ShowNext();
    return ASYNC_DIALOG_EVENT;
}

// Guards the cast to DialogRequest in AsyncDialog_Answer, because the list may hold requests of
// other types. A new completion callback must be added here, or its dialogs would never accept an
// answer.
bool IsDialogResult(AsyncResultFn fn) { return fn == OnInputDone || fn == OnLoginDone || fn == OnMessageDone; }

int32_t Queue(DialogContent content)
{
    // Picked from the kind before content is moved into the queue below; questions share the input
    // callback.
    AsyncResultFn done = content.kind == DIALOG_LOGIN     ? OnLoginDone
                         : content.kind == DIALOG_MESSAGE ? OnMessageDone
                                                          : OnInputDone;
    auto* request = new DialogRequest(content.kind, done);
    const int32_t id = request->id;
    const bool wasEmpty = s_queue.empty();
    s_queue.push_back(QueuedDialog{id, std::move(content)});
    if (wasEmpty) ShowNext();
    return id;
}

std::string ValueText(const RValue* v)
{
    if (RValue_GetKind(v) == VALUE_STRING) {
        const char* text = RValue_StringText(v);
        return text ? text : "";
    }
    size_t capacity = 64;
    char* start = static_cast<char*>(QV_ALLOC(capacity));
    start[0] = 0;
    char* position = start;
    // The call gets the address of start, so it can swap the buffer for another one. Hence start,
    // as it stands afterwards, is what is read and freed.
    RValue_ToString(&position, &start, &capacity, v);
    std::string out = start;
    QV_FREE(start);
    return out;
}

// A missing argument counts as empty text, so optional defaults need no test at the call.
std::string ArgText(int32_t argc, RValue* args, int32_t index)
{
    return index < argc ? ValueText(&args[index]) : std::string();
}

std::string StringArg(int32_t argc, RValue* args, int32_t index)
{
    const char* text = Arg_GetString(argc, args, index);
    return text ? text : "";
}

void LogModal()
{
    if (g_GameHeader.debugFlag == 0) Debug_LogEvent(1, "Show modal dialog");
}

#define DLG_BUILTIN(name) void name(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)

DLG_BUILTIN(F_ShowMessage)
{
    (void)result;
    const std::string text = ArgText(argc, args, 0);
    LogModal();
    Dialog_GetHost()->Message(Window_GetCaption(), text);
    IO_Clear();
}

DLG_BUILTIN(F_ShowQuestion)
{
    const std::string text = ArgText(argc, args, 0);
    LogModal();
    const bool yes = Dialog_GetHost()->Question(Window_GetCaption(), text);
    RValue_SetReal(&result, yes ? 1 : 0);
    IO_Clear();
}

DLG_BUILTIN(F_ShowMessageAsync)
{
    DialogContent c;
    c.kind = DIALOG_MESSAGE;
    c.caption = Window_GetCaption();
    c.message = ArgText(argc, args, 0);
    RValue_SetReal(&result, Queue(std::move(c)));
    IO_Clear();
}

DLG_BUILTIN(F_ShowQuestionAsync)
{
    DialogContent c;
    c.kind = DIALOG_QUESTION;
    c.caption = Window_GetCaption();
    c.message = ArgText(argc, args, 0);
    RValue_SetReal(&result, Queue(std::move(c)));
    IO_Clear();
}

DLG_BUILTIN(F_ShowError)
{
    (void)result;
    const std::string text = StringArg(argc, args, 0);
    (void)Arg_GetBool(argc, args, 1);
    if (g_GameHeader.debugFlag == 0) Debug_LogEvent(1, "Show error");
    // The text is passed as a "%s" argument so that a percent sign in it is printed and not taken
    // for a format.
    VM_Error("%s", text.c_str());
}

DLG_BUILTIN(F_ShowInfo)
{
    (void)result, (void)argc, (void)args;
    g_DebugOutput.Output("show_info(str) not supported\n");
    IO_Clear();
}

DLG_BUILTIN(F_LoadInfo)
{
    (void)argc, (void)args;
    g_DebugOutput.Output("load_info(str) not supported\n");
    RValue_SetReal(&result, 0);
}

// The modal input query: true for OK with the answer.
bool ModalInput(int32_t argc, RValue* args, std::string* answer)
{
    // The default text goes in through answer, already cut to the length limit, and the host
    // replaces it with what was typed.
    const std::string prompt = StringArg(argc, args, 0);
    *answer = Dialog_CutText(ArgText(argc, args, 1));
    return Dialog_GetHost()->Input(Window_GetCaption(), prompt, answer);
}

// Cancelling leaves result as the caller set it. Otherwise atof decides: "12abc" gives 12, "3.5"
// stays 3.5, and text without a leading number gives 0.
DLG_BUILTIN(F_GetInteger)
{
    std::string answer;
    if (ModalInput(argc, args, &answer)) RValue_SetReal(&result, atof(Dialog_CutText(answer).c_str()));
    IO_Clear();
}

DLG_BUILTIN(F_GetString)
{
    std::string answer;
    const bool ok = ModalInput(argc, args, &answer);
    // A cancelled prompt and an empty answer look the same to the script: both give "".
    RValue_SetString(&result, ok ? Dialog_CutText(answer).c_str() : "");
    IO_Clear();
}

DLG_BUILTIN(F_GetStringAsync)
{
    DialogContent c;
    c.kind = DIALOG_INPUT;
    c.caption = Window_GetCaption();
    c.message = StringArg(argc, args, 0);
    c.text = Dialog_CutText(ArgText(argc, args, 1));
    RValue_SetReal(&result, Queue(std::move(c)));
}

DLG_BUILTIN(F_GetLoginAsync)
{
    DialogContent c;
    c.kind = DIALOG_LOGIN;
    c.text = Dialog_CutText(StringArg(argc, args, 0));
    c.second = Dialog_CutText(StringArg(argc, args, 1));
    RValue_SetReal(&result, Queue(std::move(c)));
}

void FileDialog(RValue& result, int32_t argc, RValue* args, bool save, bool ext)
{
    const std::string filter = StringArg(argc, args, 0);
    const std::string name = StringArg(argc, args, 1);
    const std::string directory = ext ? StringArg(argc, args, 2) : std::string();
    const std::string title = ext ? StringArg(argc, args, 3) : std::string();
    std::string path;
    // An empty path counts as cancelled even when the host reports success, so the allow list gets
    // no empty entry.
    if (Dialog_GetHost()->File(save, filter, name, directory, title, &path) && !path.empty()) {
        // The player chose this file: the sandbox lets the game use it.
        FileAllowList_Add(save ? eAllowWrite : eAllowRead, path.c_str(), false);
        RValue_SetString(&result, path.c_str());
    } else {
        RValue_SetString(&result, "");
    }
    IO_Clear();
}

DLG_BUILTIN(F_GetOpenFilename) { FileDialog(result, argc, args, false, false); }
DLG_BUILTIN(F_GetSaveFilename) { FileDialog(result, argc, args, true, false); }
DLG_BUILTIN(F_GetOpenFilenameExt) { FileDialog(result, argc, args, false, true); }
DLG_BUILTIN(F_GetSaveFilenameExt) { FileDialog(result, argc, args, true, true); }

#undef DLG_BUILTIN

} // namespace

// The pointer must stay valid until another host is set, as Dialog_GetHost hands it out whenever a
// dialog is needed.
void Dialog_SetHost(DialogHost* host) { s_host = host; }

DialogHost* Dialog_GetHost() { return s_host ? s_host : Dialog_DefaultHost(); }

// A second answer to the same id changes nothing, because finished requests are skipped. Removing
// the dialog from the queue is left to the completion callbacks.
void AsyncDialog_Answer(int32_t id, bool ok, const std::string& text, const std::string& password)
{
    AsyncRequests_Lock();
    for (AsyncRequest* r = g_AsyncRequests; r != nullptr; r = r->next) {
        if (r->id != id || !IsDialogResult(r->onResult) || r->status == ASYNC_FINISHED) continue;
        auto* d = static_cast<DialogRequest*>(r);
        switch (d->kind) {
        case DIALOG_MESSAGE:
            d->resultCode = ok ? 1 : 0;
            break;
        case DIALOG_QUESTION:
            d->resultCode = ok ? 1 : 0;
            d->result = ok ? "1" : "";
            break;
        case DIALOG_LOGIN:
            d->result = ok ? Dialog_CutText(text) : "";
            d->password = ok ? Dialog_CutText(password) : "";
            // The status of a login is the byte length of the cut user name plus one: "anna" gives
            // 5. An empty name gives 0, the same as cancelling.
            d->resultCode = ok && !d->result.empty() ? int32_t(d->result.size()) + 1 : 0;
            break;
        default:
            d->resultCode = ok ? 1 : 0;
            d->result = ok ? Dialog_CutText(text) : "";
            break;
        }
        // Set after the answer fields and still under the lock, so whoever sees the request
        // finished under that lock finds the answer complete.
        d->status = ASYNC_FINISHED;
        break;
    }
    AsyncRequests_Unlock();
}

int32_t AsyncDialog_Current() { return s_queue.empty() ? -1 : s_queue.front().id; }
int32_t AsyncDialog_QueueLength() { return int32_t(s_queue.size()); }

void AsyncDialog_Reset()
{
    s_queue.clear();
    // A leftover id would make ShowNext treat a later dialog with the same id as already on
    // screen.
    s_shownId = -1;
}

std::string Dialog_CutText(const std::string& text)
{
    if (text.size() <= DIALOG_TEXT_MAX) return text;
    // n starts at the first byte to drop, which exists because the text is longer than the limit.
    // If a three-byte character fills bytes 8191 to 8193, n backs off from 8193 to 8191 and the
    // whole character goes.
    size_t n = DIALOG_TEXT_MAX;
    // Back off continuation bytes so the cut falls before a lead byte.
    while (n > 0 && (uint8_t(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

// A piece closed by a line feed counts as one line however long it is. The last piece adds its
// measured height and one more: "a\nb" with b measuring 1 gives 1 + 2 = 3, while "a\n" gives 1 and
// empty text 0.
int32_t Dialog_TextLines(const std::string& text, int32_t (*wrappedLines)(const std::string& piece))
{
    int32_t lines = 0;
    size_t at = 0;
    while (at < text.size()) {
        const size_t feed = text.find('\n', at);
        if (feed == std::string::npos) {
            lines += wrappedLines(text.substr(at)) + 1;
            break;
        }
        lines += 1;
        at = feed + 1;
    }
    return lines;
}

void Dialogs_InstallBuiltins()
{
    IO_SetInteractionBuiltin("show_message", F_ShowMessage);
    IO_SetInteractionBuiltin("show_question", F_ShowQuestion);
    IO_SetInteractionBuiltin("show_message_async", F_ShowMessageAsync);
    IO_SetInteractionBuiltin("show_question_async", F_ShowQuestionAsync);
    IO_SetInteractionBuiltin("show_error", F_ShowError);
    IO_SetInteractionBuiltin("show_info", F_ShowInfo);
    IO_SetInteractionBuiltin("load_info", F_LoadInfo);
    IO_SetInteractionBuiltin("get_integer", F_GetInteger);
    // Shares the text prompt: the number reaches the script as "value" in the map built by
    // OnInputDone.
    IO_SetInteractionBuiltin("get_integer_async", F_GetStringAsync);
    IO_SetInteractionBuiltin("get_string", F_GetString);
    IO_SetInteractionBuiltin("get_string_async", F_GetStringAsync);
    IO_SetInteractionBuiltin("get_login_async", F_GetLoginAsync);
    IO_SetInteractionBuiltin("get_open_filename", F_GetOpenFilename);
    IO_SetInteractionBuiltin("get_save_filename", F_GetSaveFilename);
    IO_SetInteractionBuiltin("get_open_filename_ext", F_GetOpenFilenameExt);
    IO_SetInteractionBuiltin("get_save_filename_ext", F_GetSaveFilenameExt);
}
