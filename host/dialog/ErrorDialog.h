// The modal "Code Error" dialog ("IDD_ERROR_CODE": the error text in a
// read-only edit box, Abort, Ignore, Copy and Clear). One interface; the
// form used until a window form is installed shows the dialog headlessly:
// it prints the text on standard error, keeps a record of it and answers
// Abort.
#pragma once

#include <string>

// Filled by the error channel before the dialog opens and read by the
// dialog: the text as it is to be shown (CR LF line ends), and whether the
// Ignore button is shown.
struct ErrorDialogData {
    char* text;
    bool ignoreAllowed;
};

namespace host {

enum ErrorDialogResult : int { ERROR_DIALOG_IGNORE = 0, ERROR_DIALOG_ABORT = 1 };

using ErrorDialogImpl = int (*)(ErrorDialogData* data);

// Runs the dialog modally, without an owner window; returns
// ERROR_DIALOG_ABORT or ERROR_DIALOG_IGNORE.
int ErrorDialog_Run(ErrorDialogData* data);

// Replaces how the dialog is shown (null restores the headless form).
void SetErrorDialogImpl(ErrorDialogImpl impl);

// What the headless form has shown: the number of dialogs, the last text and
// its Ignore flag.
int ErrorDialog_ShownCount();
std::string ErrorDialog_LastText();
bool ErrorDialog_LastIgnoreAllowed();
void ErrorDialog_ClearRecord();

// Stops in an attached native debugger; does nothing when none is attached.
void ErrorDialog_BreakIntoDebugger();
bool DebuggerAttached();

}
