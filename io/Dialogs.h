// Messages, questions, text, number and login prompts and file pickers:
// the blocking forms answer inside the builtin; the asynchronous forms queue
// a request, show one dialog at a time in request order and deliver each
// answer as an asynchronous Dialog event (63) through the request list.
//
// How a dialog is put on screen is the host's business (DialogHost): the
// default host uses SDL message boxes and, when installed, zenity; tests
// install a scripted host so that nothing waits for a person.
#pragma once

#include <cstdint>
#include <string>

enum DialogKind : int32_t { DIALOG_INPUT = 0, DIALOG_QUESTION = 1, DIALOG_MESSAGE = 2, DIALOG_LOGIN = 3 };

constexpr int32_t ASYNC_DIALOG_EVENT = 63;
// Answer and default texts hold at most this many bytes.
constexpr size_t DIALOG_TEXT_MAX = 8193;

// What one dialog shows.
struct DialogContent {
    int32_t kind = DIALOG_MESSAGE;
    std::string caption;
    std::string message;
    std::string text;   // default answer (input), default user name (login)
    std::string second; // default password (login)
};

class DialogHost {
public:
    virtual ~DialogHost() = default;
    // Blocking forms, called on the main thread.
    virtual void Message(const std::string& caption, const std::string& text) = 0;
    virtual bool Question(const std::string& caption, const std::string& text) = 0;
    // On entry *answer holds the default; true for OK with the typed text.
    virtual bool Input(const std::string& caption, const std::string& prompt, std::string* answer) = 0;
    // filter uses "|" between descriptions and patterns. True with a path.
    virtual bool File(bool save, const std::string& filter, const std::string& name, const std::string& directory,
                      const std::string& title, std::string* path) = 0;
    // Puts up the dialog of an asynchronous request and returns at once;
    // the answer comes later through AsyncDialog_Answer with the same id,
    // from any thread (or from inside this call).
    virtual void ShowAsync(int32_t id, const DialogContent& content) = 0;
};

// Null installs the default host.
void Dialog_SetHost(DialogHost* host);
DialogHost* Dialog_GetHost();

// Answers asynchronous request `id`. For logins `text` is the user name and
// `password` the password. A request no longer listed is left alone.
void AsyncDialog_Answer(int32_t id, bool ok, const std::string& text, const std::string& password = "");

// The oldest queued request (the one on screen), -1 when none; and the
// number queued.
int32_t AsyncDialog_Current();
int32_t AsyncDialog_QueueLength();
// Drops the queue (game end; the requests themselves go with the list).
void AsyncDialog_Reset();

// At most DIALOG_TEXT_MAX bytes of `text`, never ending inside a UTF-8
// sequence.
std::string Dialog_CutText(const std::string& text);
// The number of lines a dialog's text control needs: one per line feed,
// plus the wrapped height of the last piece (`wrappedLines` measures one
// piece in whole lines, at least 1).
int32_t Dialog_TextLines(const std::string& text, int32_t (*wrappedLines)(const std::string& piece));

// Gives the dialog rows of the interaction group their builtins.
void Dialogs_InstallBuiltins();
