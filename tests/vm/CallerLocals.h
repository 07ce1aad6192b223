// The calling body's locals, as a builtin called from a script call sees them.
#pragma once

#include <cstdint>

#include "vm/ScriptObject.h"
#include "vm/VMExec.h"

namespace vmtest {

// The locals struct of the body that called the running one (from inside a
// builtin that body's callee called), made when it was not yet; null when
// there is no calling body.
inline CScriptObject* CallersLocals()
{
    VMExecContext* const ctx = g_CurrentContext;
    if (ctx == nullptr || ctx->frame == nullptr) return nullptr;
    return VM_FrameLocals(reinterpret_cast<uint8_t*>(ctx->frame));
}

} // namespace vmtest
