// Stand-in for the system's modal message box. Until the window exists (and
// always when running headless) the box is "shown" by printing it to standard
// error and answering OK; a windowed implementation can be installed later.
#pragma once

namespace host {

enum MessageBoxResult { MB_RESULT_OK = 1, MB_RESULT_CANCEL = 2 };

using MessageBoxImpl = int (*)(const char* title, const char* text);

// Shows a top-most, ownerless box with an OK button; returns the button.
int MessageBoxOK(const char* title, const char* text);

// Replaces how boxes are shown (null restores the printing form).
void SetMessageBoxImpl(MessageBoxImpl impl);

}
