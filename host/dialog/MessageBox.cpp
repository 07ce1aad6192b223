#include "host/dialog/MessageBox.h"

#include <atomic>
#include <cstdio>

namespace host {

static int PrintMessageBox(const char* title, const char* text)
{
    fprintf(stderr, "[%s] %s\n", title ? title : "", text ? text : "");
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
