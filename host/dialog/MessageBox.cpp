/*
 * Shows a message through an installed function, or by default prints it to standard error and
 * returns OK. The function pointer is atomic and read once per box, so the one tested is the one
 * called.
 */
#include "host/dialog/MessageBox.h"

#include <atomic>
#include <cstdio>

namespace host {

static int PrintMessageBox(const char* title, const char* text)
{
    // Without a caption (no window yet) the text stands alone.
    if (title != nullptr && title[0] != 0) fprintf(stderr, "[%s] %s\n", title, text ? text : "");
    else fprintf(stderr, "%s\n", text ? text : "");
    fflush(stderr);
    return MB_RESULT_OK;
}

static std::atomic<MessageBoxImpl> s_impl{nullptr};

int MessageBoxOK(const char* title, const char* text)
{
    MessageBoxImpl impl = s_impl.load();
    return impl ? impl(title, text) : PrintMessageBox(title, text);
}

void SetMessageBoxImpl(MessageBoxImpl impl) { s_impl.store(impl); }

}
