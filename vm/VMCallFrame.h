// The frame a script call pushes, written the same way by the call handler
// and by the interpreter loop's own call kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vm/Code.h"
#include "vm/RefArray.h"
#include "vm/ScriptObject.h"
#include "vm/VMExec.h"
#include "vm/VMHandlers.h"
#include "vm/VMLocals.h"

// A value stack this large means runaway recursion: script calls never nest
// the native loop, so without a bound the block would grow (copying itself
// 16 KB at a time) until memory runs out.
constexpr int32_t VM_SCRIPT_CALL_STACK_LIMIT = 4 * 1024 * 1024;

// The context's view of `code`'s body (its record `record`): what a call
// and the first body of a run both set.
__attribute__((always_inline)) inline void VM_SetBodyContext(VMExecContext* ctx, CCode* code, CodeRecord* record)
{
    ctx->code = code;
    ctx->codeRecord = record;
    ctx->bytecode = record->bytecode;
    ctx->length = record->length;
    ctx->lineRecord = code->lineRecord;
    ctx->sourceText = code->sourceText;
    ctx->name = code->name;
}

// Writes the frame below the `declared` arguments at sp (the room for it is
// there) and makes `code`'s body, from `start` (an instruction its record
// checked), the current one. `returnPC` and `returnIndex` are the caller's
// next instruction. Returns the frame, the callee's stack pointer. Profiler
// marks are the caller's to add.
// VM_PushScriptFrame without the callee's locals and the depth: a caller
// that already knows which locals the body gets sets them itself.
// `LazyBody`: the interpreter loop's own call, which keeps the callee's
// bytecode and offset map in registers and leaves the context's body fields
// stale (g_StaleBodyContext) until something can look at them.
// `LoopCall` (with LazyBody): the loop's own call kind, which also keeps the
// callee's position (pc and instruction index) in registers, writing it to
// the context before anything can look at it (a handler, the body's end),
// and dispatches from the record's handler table, leaving the context's to
// the sync.
// `SameSelf`: the callee runs with the caller's self; a caller that sets
// another stamps the array owner itself.
// `end`: the block's end (ctx->stack + ctx->stackSize), which the loop keeps
// at hand.
template <bool LazyBody = false, bool LoopCall = false, bool SameSelf = true>
__attribute__((always_inline)) inline uint8_t* VM_PushScriptFrameBodyAt(uint8_t* const end, CCode* code,
                                                                         CodeRecord* record, int32_t start,
                                                                         int32_t declared, uint8_t* sp,
                                                                         VMExecContext* ctx, int32_t returnPC,
                                                                         int32_t returnIndex)
{
    uint8_t* const frameAddress = sp - sizeof(VMFrame);
    // Read before the frame's stores, which the compiler must assume may
    // write the context (they go through byte copies). Self and other in
    // one read, the self taken from it.
    const uint8_t* const context = reinterpret_cast<const uint8_t*>(ctx);
    using SelfOther = long long __attribute__((vector_size(16)));
    SelfOther callerSelfOther;
    memcpy(&callerSelfOther, context + offsetof(VMExecContext, self), 16);
    // In a vector register: else the copy is split into two loads and two
    // stores around the self's use.
    asm("" : "+x"(callerSelfOther));
    CScriptObject* const callerSelf = reinterpret_cast<CScriptObject*>(callerSelfOther[0]);
    const CCode* const callerCode = ctx->code;
    // Written field by field where it lies (the block is only 4-byte
    // aligned), padding included: the collector scans the block as 16-byte
    // values.
#define QV_FRAME_SET(field, value) VMStack_Write<decltype(VMFrame::field)>(frameAddress + offsetof(VMFrame, field), (value))
    // The loop's script call writes pairs of 32-bit fields side by side in
    // one 8-byte store each (the first field in the low half): a data access
    // less for two instructions more. The method entry, whose body is
    // shorter, keeps the two stores.
    static_assert(offsetof(VMFrame, returnPC) == offsetof(VMFrame, marker) + 4 &&
                      offsetof(VMFrame, localsBorrowed) == offsetof(VMFrame, callerFrame) + 4 &&
                      offsetof(VMFrame, returnIndex) == offsetof(VMFrame, callerArgs) + 4,
                  "the paired frame words lie side by side");
    // `wide`: one 8-byte store on the method entry too, for a pair the
    // loop's return reads back in one 8-byte load (a load that spans two
    // stores waits for both to reach the cache, and a short body returns
    // before they do).
    auto putPair = [frameAddress](size_t at, int32_t low, int32_t high, bool wide = false)
                       __attribute__((always_inline)) {
        if (LoopCall && (SameSelf || wide)) {
            VMStack_Write<uint64_t>(frameAddress + at,
                                    uint64_t{static_cast<uint32_t>(high)} << 32 | static_cast<uint32_t>(low));
        } else {
            VMStack_Write<int32_t>(frameAddress + at, low);
            VMStack_Write<int32_t>(frameAddress + at + 4, high);
        }
    };
    putPair(offsetof(VMFrame, marker), static_cast<int32_t>(VMFRAME_MARKER), returnPC);
    // The context's spare word is 0 wherever a body runs: every writer sets
    // 0 or restores what a frame saved from it. With the caller's count
    // above it, one 8-byte store whose other half is a constant: 0, or the
    // mark of a frame that leaves some of the caller's fields to the sync.
    static_assert(offsetof(VMFrame, callerArgCount) == offsetof(VMFrame, spareWord) + 4 &&
                      __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
                  "the spare word and the caller's count share one 8-byte store");
    VMStack_Write<uint64_t>(frameAddress + offsetof(VMFrame, spareWord),
                            uint64_t{static_cast<uint32_t>(ctx->argCount)} << 32 |
                                (LazyBody ? uint64_t{VMFRAME_CALLER_UNWRITTEN} : 0));
    // A body the loop runs has a frame (the first body's is VM_Exec's): only
    // the handler's call needs the test.
    putPair(offsetof(VMFrame, callerFrame),
            LoopCall || ctx->frame != nullptr ? static_cast<int32_t>(end - reinterpret_cast<uint8_t*>(ctx->frame)) : -1,
            ctx->localsBorrowed);
    // With the caller's arguments, the index that goes with the return pc:
    // the return takes it from here instead of from the offset map. At the
    // end of the caller's code it is the index past the last instruction,
    // whose kind ends the body.
    putPair(offsetof(VMFrame, callerArgs), static_cast<int32_t>(end - reinterpret_cast<uint8_t*>(ctx->args)),
            returnIndex, true);
    // self and other, and line record and source text, lie side by side in
    // both: one copy each. The code is at hand.
    memcpy(frameAddress + offsetof(VMFrame, self), &callerSelfOther, 16);
    QV_FRAME_SET(code, const_cast<CCode*>(callerCode));
    QV_FRAME_SET(codeRecord, ctx->codeRecord);
    if constexpr (LazyBody) {
        // Nothing reads the caller's line record, source text and name, or
        // the self's prototype, before a sync, which writes them (the spare
        // word's mark): the loop's own return takes none of them. Until then
        // the source text and the prototype are 0, so that no stale words
        // in these fields line up as a value for the collector's scan of
        // the block.
        QV_FRAME_SET(sourceText, nullptr);
    } else {
        memcpy(frameAddress + offsetof(VMFrame, lineRecord), context + offsetof(VMExecContext, lineRecord), 16);
        QV_FRAME_SET(name, ctx->name);
    }
    QV_FRAME_SET(tryRecord, nullptr);
    QV_FRAME_SET(locals, ctx->locals);
    if constexpr (LazyBody) {
        // Both 0 until the sync: one 16-byte store.
        static_assert(offsetof(VMFrame, selfPrototype) == offsetof(VMFrame, spare) + 8,
                      "the spare and the prototype lie side by side");
        memset(frameAddress + offsetof(VMFrame, spare), 0, 16);
    } else {
        QV_FRAME_SET(spare, 0);
        QV_FRAME_SET(selfPrototype, callerSelf == nullptr ? nullptr : callerSelf->prototype);
    }
#undef QV_FRAME_SET

    if constexpr (LazyBody) {
        ctx->code = code;
        ctx->codeRecord = record;
        g_StaleBodyContext = ctx;
    } else {
        VM_SetBodyContext(ctx, code, record);
    }
    if constexpr (!LoopCall) ctx->pc = start;
    ctx->frame = reinterpret_cast<VMFrame*>(frameAddress);
    ctx->args = reinterpret_cast<RValue*>(sp);
    ctx->argCount = declared;
    // The loop's own call leaves the running body's argument globals to the
    // sync with the body fields: only code outside the loop reads them.
    if constexpr (!LazyBody) {
        g_CurrentArgs = ctx->args;
        g_CurrentArgCount = declared;
    }
    if constexpr (SameSelf) g_ArrayOwnerStamp = reinterpret_cast<int64_t>(callerSelf);
    static_assert(LazyBody || !LoopCall, "only the loop's call leaves the position and the table");
    if constexpr (!LoopCall) ctx->handlers = record->handlers;
    if constexpr (!LazyBody) ctx->offsetMap = record->offsetMap;
    if constexpr (!LoopCall) ctx->instructionIndex = record->startIndex;
    return frameAddress;
}

template <bool LazyBody = false, bool LoopCall = false, bool SameSelf = true>
__attribute__((always_inline)) inline uint8_t* VM_PushScriptFrameBody(CCode* code, CodeRecord* record, int32_t start,
                                                                       int32_t declared, uint8_t* sp,
                                                                       VMExecContext* ctx, int32_t returnPC,
                                                                       int32_t returnIndex)
{
    return VM_PushScriptFrameBodyAt<LazyBody, LoopCall, SameSelf>(ctx->stack + ctx->stackSize, code, record, start,
                                                                  declared, sp, ctx, returnPC, returnIndex);
}

// The locals of a body entered with none handed in, as a call gives them:
// none for a body that runs without or declares none (`localsCount`); the
// struct itself only when something looks at it. The borrowed mark only
// with locals: a body without keeps the caller's, which nothing reads while
// it runs, and its pop (which restores the mark only after a body with
// locals) leaves it. `countAndFlags`: CCode_CountAndFlags of the body's
// code. `inlineTables`, when given: as Locals_Enter gives it.
// Returns the locals it set.
__attribute__((always_inline)) inline CScriptObject* VM_EnterCallLocals(VMExecContext* ctx, int32_t localsCount,
                                                                        const CodeRecord* record,
                                                                        uint64_t countAndFlags,
                                                                        const VMLoopTables** inlineTables = nullptr)
{
    if (inlineTables != nullptr) *inlineTables = nullptr;
    if ((countAndFlags & (uint64_t{CODEFLAG_NO_LOCALS} << 32)) != 0) {
        ctx->locals = nullptr;
        return nullptr;
    }
    CScriptObject* const own = localsCount > 0 ? Locals_Enter(localsCount, record, inlineTables) : nullptr;
    ctx->locals = own;
    if (own != nullptr) ctx->localsBorrowed = 0;
    return own;
}

// What the push's `inlineTables` says when the body's locals were left to
// its first kind (below): no tables' address is odd.
inline const VMLoopTables* VM_LocalsLeftToBody() { return reinterpret_cast<const VMLoopTables*>(uintptr_t{1}); }
// The push's default: every body gets its locals on entry.
struct VMLocalsOnEntry {
    bool operator()() const { return false; }
};

// `countAndFlags`: CCode_CountAndFlags(code), and `localsCount`, read before
// the frame's stores (see above) by a caller that has them at hand.
// `inlineTables`, when given: as Locals_Enter gives it (null unless the body
// got a block made inline). `end`: the block's end.
// `leftToBody`: asked only for a body that would get locals of its own
// made, whether its first kind makes them when it needs them
// (VM_EnterCallLocals). Then the context gets none until that kind runs
// (nothing can look at them before it), its borrowed mark is left as it is,
// and `inlineTables` (then required) says VM_LocalsLeftToBody().
template <bool LazyBody = false, bool LoopCall = false, typename LeftToBody = VMLocalsOnEntry>
__attribute__((always_inline)) inline uint8_t* VM_PushScriptFrame(CCode* code, CodeRecord* record, int32_t start,
                                                                   int32_t declared, uint8_t* sp, VMExecContext* ctx,
                                                                   int32_t returnPC, int32_t returnIndex,
                                                                   CScriptObject* locals, uint64_t countAndFlags,
                                                                   int32_t localsCount, uint8_t* end,
                                                                   const VMLoopTables** inlineTables = nullptr,
                                                                   LeftToBody leftToBody = {},
                                                                   CScriptObject** calleeLocals = nullptr)
{
    if (inlineTables != nullptr) *inlineTables = nullptr;
    uint8_t* const frameAddress = VM_PushScriptFrameBodyAt<LazyBody, LoopCall>(end, code, record, start, declared, sp,
                                                                               ctx, returnPC, returnIndex);
    // The no-locals flag tested in each branch: one shared test cost the
    // loop's call 6 instructions.
    // `calleeLocals`, when given: what the context's locals now are, as each
    // branch stored them (a load after the branches join cost the loop's
    // call a data read).
    CScriptObject* set;
    if (locals != nullptr && (countAndFlags & (uint64_t{CODEFLAG_NO_LOCALS} << 32)) == 0) {
        ctx->locals = locals;
        ctx->localsBorrowed = 1;
        set = locals;
    } else if (localsCount > 0 && (countAndFlags & (uint64_t{CODEFLAG_NO_LOCALS} << 32)) == 0 && leftToBody()) {
        ctx->locals = nullptr;
        *inlineTables = VM_LocalsLeftToBody();
        set = nullptr;
    } else {
        set = VM_EnterCallLocals(ctx, localsCount, record, countAndFlags, inlineTables);
    }
    if (calleeLocals != nullptr) *calleeLocals = set;
    ++ctx->callDepth;
    return frameAddress;
}

template <bool LazyBody = false, bool LoopCall = false>
__attribute__((always_inline)) inline uint8_t* VM_PushScriptFrame(CCode* code, CodeRecord* record, int32_t start,
                                                                   int32_t declared, uint8_t* sp, VMExecContext* ctx,
                                                                   int32_t returnPC, int32_t returnIndex,
                                                                   CScriptObject* locals)
{
    return VM_PushScriptFrame<LazyBody, LoopCall>(code, record, start, declared, sp, ctx, returnPC, returnIndex,
                                                  locals, CCode_CountAndFlags(code), code->localsCount,
                                                  ctx->stack + ctx->stackSize);
}
