// call.v of a script method inside the interpreter loop: the checks that
// let the loop enter the body itself, and the entry, which writes the same
// frame the handler writes and leaves the context as the handler leaves it.
#pragma once

#include <cstddef>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "Platform/Profiler.h"
#include "vm/Code.h"
#include "vm/Method.h"
#include "vm/ScriptObject.h"
#include "vm/VMCallFrame.h"
#include "vm/VMExec.h"
#include "vm/VMHandlers.h"

// The site cache of a call.v (VM_METHOD_SITE_ENTRIES entries of the field
// caches, the site's alone) holds what the site found for the method called
// last: the stamp of the method's map (no two maps share a stamp, so it also
// names the method), the method's "length" slot with its id and the value it
// held, the method's code entry and record, its bound self and whether it
// has an enclosing scope. A hit stands for everything that stays as it was
// while the stamp does: the method's script, code entry and record, that
// the body was entered before and that its code is no constructor and takes
// no more than the site's argument count; the bound self (a change in place
// takes a new stamp, Method_BoundSelfChanged) and the enclosing scope (set
// only when a method is made). What can change in place (the value of
// "length", the entry's start offset) and the run's state are checked on
// every call; a changed "length" value finds the rest again.
struct __attribute__((may_alias)) VMMethodSite {
    uint64_t stamp; // 0 (no map's) until filled
    const RValue* length;
    CCode* code;
    CodeRecord* record;
    CScriptObject* bound; // null: unbound
    // The 16 bytes "length" held (payload, flags, kind word), compared as
    // one: a change of its flags alone finds the rest again too.
    int64_t lengthBits;
    uint32_t lengthFlags;
    uint32_t lengthKind;
    int32_t lengthId;
    bool locals;      // the body gets a "Locals" struct of its own
    bool enclosed;    // the handler's: the method has an enclosing scope
    uint8_t borrowed; // the body's localsBorrowed with its struct, from the code's flags
    // The body, without locals, began with a field update and its exit when
    // the site was filled: the loop looks further only then (a hint; the
    // loop checks the body again itself).
    bool update;
};
static_assert(sizeof(VMMethodSite) <= VM_METHOD_SITE_ENTRIES * sizeof(VMFieldCache), "a site fits its entries");
static_assert(offsetof(VMMethodSite, lengthKind) - offsetof(VMMethodSite, lengthBits) ==
                  offsetof(RValue, kind) - offsetof(RValue, v64),
              "the site holds the value of \"length\" as the value lies");

// Whether the value at `length` is still the one the site holds.
__attribute__((always_inline)) inline bool VM_MethodLengthHeld(const VMMethodSite* site, const RValue* length)
{
    static_assert(sizeof(RValue) == 16, "one vector");
#if defined(__SSE2__)
    const __m128i now = _mm_loadu_si128(reinterpret_cast<const __m128i*>(length));
    const __m128i held = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&site->lengthBits));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(now, held)) == 0xFFFF;
#else
    return length->v64 == site->lengthBits && length->flags == site->lengthFlags && length->kind == site->lengthKind;
#endif
}

// What the entry needs, found by VM_MethodCallPlan: the site's hit (the
// code, its record and its locals, read from the site where the entry uses
// them) and the call's self and other.
struct VMMethodCall {
    const VMMethodSite* site;
    CScriptObject* self;
    CScriptObject* other;
};

// Fills `site` for a call of `m` with `argc` arguments, or leaves it as it
// was and returns false when the loop does not enter such a call itself.
// Out of the loop: it runs when a site meets a new method.
__attribute__((noinline, cold)) inline bool VM_FillMethodSite(const CScriptMethod* m, int32_t argc,
                                                               VMMethodSite* site)
{
    const VariableMap* const map = m->variables;
    const CScript* const script = m->script;
    CCode* const code = script != nullptr ? script->code : nullptr;
    CodeRecord* const record = code != nullptr ? code->codeRecord : nullptr;
    if (record == nullptr || record->loopTables == nullptr || record->handlers == nullptr ||
        argc < code->argumentCount || (code->flags & CODEFLAG_CONSTRUCTOR) != 0)
        return false;
    // A method without "length" is left uncached: one added later would
    // not change the stamp.
    const int32_t lengthId = Method_LengthSlot();
    const RValue* const length = map->Find(lengthId);
    if (length == nullptr) return false;
    {
        const uint32_t lk = length->kind & KIND_MASK;
        const double want = lk == VALUE_REAL                     ? length->real
                            : lk == VALUE_INT32 || lk == VALUE_INT64 ? RValue_ToReal(length)
                                                                 : 0.0;
        // The handler pads up to it (argc covers the declared count). Not
        // cached: the site holds only a value that lets the loop in.
        if (want > argc && want < 0x10000) return false;
    }
    // As the handler marks a struct of the body's own: whether the code
    // keeps a handed-in one. The flags never change, so the site keeps the
    // answer. Without a struct the caller's mark stays.
    const bool locals = (code->flags & CODEFLAG_NO_LOCALS) == 0 && code->localsCount >= 1;
    const uint8_t borrowed = locals && (code->flags & CODEFLAG_KEEP_CALLER_LOCALS) != 0 ? 1 : 0;
    bool update = false;
    if (const int32_t start = code->startOffset;
        !locals && start >= 0 && start < record->length && (start & 3) == 0 && record->offsetMap != nullptr &&
        record->loopTables->fastOps != nullptr && record->loopTables->fusedSites != nullptr) {
        const int32_t at = record->offsetMap[start / 4];
        const VMFusedOperands* const first = at >= 0 ? record->loopTables->fusedSites[at] : nullptr;
        update = first != nullptr && record->loopTables->fastOps[at] == VMF_FIELD_ARITH &&
                 (first->same & VM_FUSED_THEN_EXIT) != 0;
    }
    *site = VMMethodSite{map->stamp,
                         length,
                         code,
                         record,
                         m->BoundSelf(),
                         length->v64,
                         length->flags,
                         length->kind,
                         lengthId,
                         locals,
                         (m->enclosingScope.kind & KIND_MASK) == VALUE_OBJECT,
                         borrowed,
                         update};
    return true;
}

// Whether a call.v of `callee` with `argc` arguments at `args` and a
// receiver of kind `rk` (its object when a struct) is one the loop enters
// itself, and with what: a method (not a function id) running a script whose
// body was entered before, with no enclosing scope, no constructor flag,
// every declared argument given and no "length" asking for more, a receiver
// that holds nothing to release and needs no lookup (a struct, a number or a
// kind the receiver rules treat as none), without tracing or the profiler
// and with room for the frame: `args` at or above `callLimit`, the loop's
// bound for a frame below the arguments (the frame and the low-water mark
// above the block's base; never, past the recursion limit). Everything
// else is the handler's, which also reports what is wrong. Writes nothing
// but the site cache.
__attribute__((always_inline)) inline bool VM_MethodCallPlan(const CScriptObject* callee, uint32_t rk,
                                                              CScriptObject* receiverObject, int32_t argc,
                                                              const uint8_t* args, uintptr_t callLimit,
                                                              VMFieldCache* siteEntry, const VMExecContext* ctx,
                                                              VMMethodCall* out)
{
    if (callee == nullptr || callee->objectKind != OBJECT_KIND_METHOD) return false;
    const CScriptMethod* const m = static_cast<const CScriptMethod*>(callee);
    const VariableMap* const map = m->variables;
    if (map == nullptr) return false;
    VMMethodSite* const site = reinterpret_cast<VMMethodSite*>(siteEntry);
    if (__builtin_expect(site->stamp != map->stamp || site->lengthId != g_MethodLengthSlot ||
                             !VM_MethodLengthHeld(site, site->length),
                         0) &&
        !VM_FillMethodSite(m, argc, site))
        return false;
    CCode* const code = site->code;
    CodeRecord* const record = site->record;
    // What can change in place without a new map stamp: the entry's start
    // offset; the enclosing scope the site found; and the run's state, with
    // room for the frame below the arguments. One branch for all of them.
    if ((code->startOffset != record->startChecked) | site->enclosed | g_Trace | g_ProfilerOn |
        (reinterpret_cast<uintptr_t>(args) < callLimit))
        return false;

    // Self and other by the receiver rules of a script method taken as a
    // value; pointers (a table lookup), refs (an instance lookup) and values
    // that hold a reference to release are the handler's.
    if (rk == VALUE_STRING || rk == VALUE_ARRAY || rk == VALUE_PTR || rk == VALUE_REF) return false;
    const bool numberLike = rk == VALUE_REAL || rk == VALUE_INT32 || rk == VALUE_INT64;
    CScriptObject* const callerSelf = ctx->self;
    CScriptObject* const callerOther = ctx->other;
    // The bound self, as IsBound() found it when the site was filled.
    if (CScriptObject* const bound = site->bound; bound != nullptr) {
        out->self = bound;
        out->other = !g_MethodOtherOption ? callerOther
                     : numberLike         ? callerSelf
                     : rk == VALUE_OBJECT ? receiverObject
                                          : callerOther;
    } else {
        out->self = numberLike ? callerSelf : receiverObject;
        out->other = g_MethodOtherOption ? callerSelf : callerOther;
    }
    out->site = site;
    return true;
}

// The struct could not be made: the body gets the frame's own locals
// block, as the push gives a body handed no struct.
__attribute__((noinline, cold)) inline void VM_EnterOwnLocals(VMExecContext* ctx, CCode* code, CodeRecord* record)
{
    // The entry leaves the callee's position in the loop's registers: the
    // block's allocation sees it where the push of a whole frame puts it.
    ctx->pc = record->startChecked;
    ctx->instructionIndex = record->startIndex;
    CScriptObject* const own = Locals_Enter(code->localsCount, record);
    ctx->locals = own;
    // Without any, the mark goes back to the caller's, which the frame holds.
    ctx->localsBorrowed = own != nullptr ? 0
                                         : VMStack_Read<int32_t>(reinterpret_cast<const uint8_t*>(ctx->frame) +
                                                                 offsetof(VMFrame, localsBorrowed));
}

// Enters the body VM_MethodCallPlan found, with the `argc` arguments at
// `args` (callee and receiver, which hold nothing to release, are already
// off the stack): the frame goes below the arguments with the caller's next
// instruction (`returnPC`, `returnIndex`), and the callee runs with the
// plan's self and other. The context must hold the call's instruction as
// its current one. Returns the callee's stack pointer. The interpreter
// loop's own entry: the context's body fields, the callee's position and
// its handler table are left stale, as the loop's script call leaves them
// (the loop writes the position before anything looks at it). `Locals`:
// the site's `locals`, which the caller tested once for the entry and the
// run after it.
template <bool Locals>
__attribute__((always_inline)) inline uint8_t* VM_EnterMethod(const VMMethodCall& call, uint8_t* args, int32_t argc,
                                                               VMExecContext* ctx, int32_t returnPC,
                                                               int32_t returnIndex)
{
    // As the handler makes it: a struct, owned by the frame unless the code
    // keeps a handed-in one. A failed allocation is reported from the
    // position the handler would have given the context.
    const VMMethodSite* const site = call.site;
    CScriptObject* locals = nullptr;
    if constexpr (Locals) {
        ctx->pc = returnPC;
        ctx->instructionIndex = returnIndex;
        locals = Locals_Create(site->code->localsCount);
    }
    uint8_t* const frame = VM_PushScriptFrameBody<true, true, false>(site->code, site->record, site->record->startChecked,
                                                               argc, args, ctx, returnPC, returnIndex);
    // The site decided the locals and the borrowed mark from the code's
    // flags and count, which never change. A body without a struct keeps
    // the caller's mark (as the push leaves it).
    ctx->locals = locals;
    if constexpr (Locals) {
        ctx->localsBorrowed = site->borrowed;
        if (__builtin_expect(locals == nullptr, 0)) VM_EnterOwnLocals(ctx, site->code, site->record);
    }
    ++ctx->callDepth;
    ctx->self = call.self;
    ctx->other = call.other;
    g_ArrayOwnerStamp = reinterpret_cast<int64_t>(call.self);
    return frame;
}
