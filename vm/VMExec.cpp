#include "vm/VMExec.h"
#include "vm/ScriptObject.h"

#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/MemoryManager.h"
#include "Platform/MemoryPool.h"
#include "Platform/OutputChannel.h"
#include "vm/BytecodeCheck.h"
#include "vm/Code.h"
#include "vm/Error.h"
#include "vm/GCHooks.h"
#include "vm/RefArray.h"
#include "vm/Script.h"
#include "vm/VMCallFrame.h"
#include "vm/VMCallMethod.h"
#include "vm/VMHandlers.h"
#include "vm/VMLocals.h"
#include "vm/VMValueOps.h"
#include "vm/VMWith.h"
#include "vm/Variable.h"
#include "vm/VariableAccess.h"
#include "vm/VariableMap.h"
#include "Platform/Profiler.h"

VMExecContext* g_CurrentContext = nullptr;
VMExecContext* g_StaleBodyContext = nullptr;

__attribute__((noinline, cold)) void VM_WriteStaleBody()
{
    VMExecContext* const ctx = g_StaleBodyContext;
    g_StaleBodyContext = nullptr;
    // What a call into the body, or the return to it, writes eagerly. A
    // record without handlers (its predecode failed at a return) leaves the
    // table as that return left it.
    if (const CodeRecord* const record = ctx->codeRecord; record != nullptr) {
        ctx->bytecode = record->bytecode;
        ctx->length = record->length;
        ctx->offsetMap = record->offsetMap;
        if (record->handlers != nullptr) ctx->handlers = record->handlers;
    }
    if (const CCode* const code = ctx->code; code != nullptr) {
        ctx->lineRecord = code->lineRecord;
        ctx->sourceText = code->sourceText;
        ctx->name = code->name;
    }
    g_CurrentArgs = ctx->args;
    g_CurrentArgCount = ctx->argCount;
    // The frames the loop's calls pushed since the last sync, newest first;
    // an older one was written whole already. Bounded as the call stack's
    // walk is: a frame out of the block or without its marker ends it.
    uint8_t* const end = ctx->stack + ctx->stackSize;
    uint8_t* at = reinterpret_cast<uint8_t*>(ctx->frame);
    for (int32_t depth = 0; depth < ctx->callDepth && at != nullptr; ++depth) {
#define QV_FRAME_GET(field) VMStack_Read<decltype(VMFrame::field)>(at + offsetof(VMFrame, field))
#define QV_FRAME_SET(field, value) VMStack_Write<decltype(VMFrame::field)>(at + offsetof(VMFrame, field), (value))
        if (at < ctx->stack || at + sizeof(VMFrame) > end || QV_FRAME_GET(marker) != VMFRAME_MARKER ||
            QV_FRAME_GET(spareWord) != VMFRAME_CALLER_UNWRITTEN)
            break;
        const CCode* const code = QV_FRAME_GET(code);
        QV_FRAME_SET(lineRecord, code->lineRecord);
        QV_FRAME_SET(sourceText, code->sourceText);
        QV_FRAME_SET(name, code->name);
        const CScriptObject* const self = QV_FRAME_GET(self);
        QV_FRAME_SET(selfPrototype, self != nullptr ? self->prototype : nullptr);
        QV_FRAME_SET(spareWord, 0);
        const int32_t callerFrame = QV_FRAME_GET(callerFrame);
        at = callerFrame == -1 ? nullptr : end - callerFrame;
#undef QV_FRAME_GET
#undef QV_FRAME_SET
    }
}
RValue* g_CurrentArgs = nullptr;
int32_t g_CurrentArgCount = 0;
int64_t g_VMRunCount = 0;
VMPendingCatch g_PendingCatch = {};
void (*g_VMThrowHandler)(const RValue* thrown) = nullptr;
uint8_t* g_VMBuiltinCallSP = nullptr;
bool g_OldExec = false;
bool g_Trace = false;
bool g_Headless = false;
double g_CompareEpsilon = 0.00001;

// 32 KB blocks aligned to 32 KB; a chunk of 0x108010 bytes holds 31 of them.
MemoryPool VMStackPool(VM_STACK_SIZE, 32, false);

uint8_t* VMStackPool_Alloc()
{
    // The pool's free blocks count as free memory in the usage report.
    static const bool registered = MemoryManager::AddUsagePool(&VMStackPool);
    (void)registered;
    return static_cast<uint8_t*>(VMStackPool.Alloc(false));
}

bool VMStackPool_Free(uint8_t* block)
{
    return VMStackPool.Free(block);
}

CScriptObject* Locals_EnterOutOfLine(int32_t count, const VMLoopTables* tables)
{
    // A block only when the loop reaches some local inline; otherwise the
    // first access would make the struct anyway.
    if (tables != nullptr && tables->names.count > 0) return LazyLocals_Push(&tables->names, count);
    return CScriptObject_AllocLocals(count);
}

namespace {

// Clears a small fixed-size record with 16-byte stores. The compiler turns a
// plain memset of this size into a string store, whose start-up cost is most
// of a short event's call (one per run, thousands of runs per step).
template <size_t N>
inline __attribute__((always_inline)) void ZeroSmall(void* p)
{
    using Chunk = long long __attribute__((vector_size(16), aligned(1)));
    auto* c = static_cast<unsigned char*>(p);
#pragma GCC unroll 32
    for (size_t i = 0; i < N / 16; ++i) {
        const Chunk zero = {0, 0};
        __builtin_memcpy(c + 16 * i, &zero, 16);
        asm(""); // keeps the loop from being folded back into a memset
    }
    for (size_t i = N / 16 * 16; i < N; ++i) c[i] = 0;
}

// Returns a stack block to the pool, or to the memory manager when growth
// replaced the pool's block.
void ReleaseStackBlock(uint8_t* block)
{
    if (block != nullptr && !VMStackPool_Free(block)) MemoryManager::Free(block);
}

// An owned locals struct, or the block of a body whose struct was never made
// (inline: a pointer move when it is the arena's top block).
inline __attribute__((always_inline)) void Locals_Release(CScriptObject* locals)
{
    if (Locals_IsLazy(locals)) LazyLocals_Release(Locals_LazyBlock(locals));
    else CScriptObject_ReleaseLocals(locals);
}

// One block a thread keeps between its runs: an event dispatch runs
// thousands of short bodies a step, and the pool's take and return (under
// its lock) cost more than most of them. Goes back to the pool when the
// thread ends. The block is a plain thread variable, read without a
// thread-start check; the holder whose destructor gives it back is made the
// first time the thread keeps one.
thread_local uint8_t* t_spareBlock = nullptr;
thread_local bool t_spareHeld = false;

struct SpareStackHolder {
    ~SpareStackHolder()
    {
        ReleaseStackBlock(t_spareBlock);
        t_spareBlock = nullptr;
    }
};

__attribute__((noinline)) void HoldSpareStack()
{
    thread_local SpareStackHolder holder;
    (void)holder;
    t_spareHeld = true;
}

inline __attribute__((always_inline)) uint8_t* TakeStackBlock()
{
    if (uint8_t* const block = t_spareBlock) {
        t_spareBlock = nullptr;
        return block;
    }
    return VMStackPool_Alloc();
}

// The block a run ends with: a pool block of the first size is kept as the
// thread's spare when it has none; a grown one goes back where it came from.
// Inlined: every run ends with one.
inline __attribute__((always_inline)) void GiveBackStackBlock(uint8_t* block, int32_t size)
{
    if (block == nullptr) return;
    if (size == static_cast<int32_t>(VM_STACK_SIZE) && t_spareBlock == nullptr) {
        if (__builtin_expect(!t_spareHeld, 0)) HoldSpareStack();
        t_spareBlock = block;
        return;
    }
    ReleaseStackBlock(block);
}

// ---------------------------------------------------------------------------
// Native stack guard
//
// A run that starts with too little native stack left ends the process with
// the engine's stack-overflow report instead of faulting later. The low end
// of the thread's stack is measured once per thread.
// ---------------------------------------------------------------------------

#if defined(QV_SANITIZE) || defined(__SANITIZE_ADDRESS__)
constexpr uintptr_t kNativeStackReserve = 1024 * 1024; // instrumented frames are much larger
#else
constexpr uintptr_t kNativeStackReserve = 256 * 1024;
#endif

thread_local uintptr_t t_stackLow = 0;
thread_local bool t_stackMeasured = false;

// The thread's stack bounds, read once (out of line: every run asks).
__attribute__((noinline)) void MeasureNativeStack()
{
    t_stackMeasured = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* addr = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &addr, &size) == 0 && size > kNativeStackReserve)
            t_stackLow = reinterpret_cast<uintptr_t>(addr);
        pthread_attr_destroy(&attr);
    }
}

inline __attribute__((always_inline)) uintptr_t NativeStackLow()
{
    if (__builtin_expect(!t_stackMeasured, 0)) MeasureNativeStack();
    return t_stackLow;
}

[[noreturn]] void StackOverflow(const CCode* code)
{
    const char* name = code != nullptr && code->name != nullptr ? code->name : "";
    fputs("Stack Overflow detected!!! exiting...\n", stdout);
    fflush(stdout);
    if (g_Headless) {
        char text[1024];
        snprintf(text, sizeof text, "Stack overflow detected - %s", name);
        Error_Show(text, true);
    } else {
        ShowMessageBox(name);
    }
    fflush(stdout);
    std::exit(1);
}

// Inlined: every run starts with it.
inline __attribute__((always_inline)) void CheckNativeStack(const CCode* code)
{
    const uintptr_t low = NativeStackLow();
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (low != 0 && here - low < kNativeStackReserve) StackOverflow(code);
}

// Moves the block to a bigger one, `bytes` more at the bottom, keeping every
// stack address at the same distance from the block's end.
uint8_t* MoveStack(uint8_t* sp, VMExecContext* ctx, uint32_t bytes)
{
    const uint64_t oldSize = static_cast<uint32_t>(ctx->stackSize);
    const uint64_t newSize = oldSize + bytes;
    if (newSize > 0x7FFFFFFFu) {
        VM_FatalError(ctx, "Value stack cannot grow past %llu bytes", static_cast<unsigned long long>(oldSize));
        ctx->pc = ctx->length;
        ctx->callDepth = 0;
        return sp;
    }
    uint8_t* fresh = static_cast<uint8_t*>(QV_ALLOC(newSize));
    if (fresh == nullptr) {
        // Reported by the allocator (not while errors are suppressed);
        // nothing more can run in this context.
        VM_SyncBodyContext();
        ctx->pc = ctx->length;
        ctx->callDepth = 0;
        return sp;
    }
    uint8_t* old = ctx->stack;
    memcpy(fresh + bytes, old, oldSize);
    const uintptr_t oldEnd = reinterpret_cast<uintptr_t>(old) + oldSize;
    const uintptr_t newEnd = reinterpret_cast<uintptr_t>(fresh) + newSize;
    auto moved = [&](uintptr_t p) { return newEnd - (oldEnd - p); };
    auto inOld = [&](const void* p) {
        const uintptr_t a = reinterpret_cast<uintptr_t>(p);
        return a >= reinterpret_cast<uintptr_t>(old) && a <= oldEnd;
    };
    if (inOld(ctx->frame)) ctx->frame = reinterpret_cast<VMFrame*>(moved(reinterpret_cast<uintptr_t>(ctx->frame)));
    if (inOld(g_CurrentArgs)) g_CurrentArgs = reinterpret_cast<RValue*>(moved(reinterpret_cast<uintptr_t>(g_CurrentArgs)));
    if (inOld(ctx->args)) ctx->args = reinterpret_cast<RValue*>(moved(reinterpret_cast<uintptr_t>(ctx->args)));
    sp = reinterpret_cast<uint8_t*>(moved(reinterpret_cast<uintptr_t>(sp)));
    ctx->stack = fresh;
    ctx->stackSize = static_cast<int32_t>(newSize);
    ReleaseStackBlock(old);
    return sp;
}

inline bool StackLow(const uint8_t* sp, const VMExecContext* ctx)
{
    return reinterpret_cast<uintptr_t>(sp) - reinterpret_cast<uintptr_t>(ctx->stack) < VM_STACK_LOW_WATER;
}

void FreeTryRecords(uint8_t* frameAddress)
{
    uint8_t* const field = frameAddress + offsetof(VMFrame, tryRecord);
    for (VMTryRecord* t = VMStack_Read<VMTryRecord*>(field); t != nullptr;) {
        VMTryRecord* next = t->next;
        MemoryManager::Free(t);
        t = next;
    }
    VMStack_Write<VMTryRecord*>(field, nullptr);
}

// A run that ends (normally or by an exception) returns from every script
// call still open in it, which releases their arguments, owned locals and try
// records, and frees the try records of its first body.
void UnwindFrames(VMExecContext* ctx)
{
    if (ctx->stack == nullptr) return;
    while (ctx->callDepth > 0 && ctx->frame != nullptr) VM_PopCallFrame(reinterpret_cast<uint8_t*>(ctx->frame), ctx);
    if (ctx->frame != nullptr) FreeTryRecords(reinterpret_cast<uint8_t*>(ctx->frame));
}

// The stack on entry to the instruction at byte offset `at` of the current
// body, and how many entries that instruction takes; false when unknown.
bool ShapeAt(const VMExecContext* ctx, int32_t at, int32_t* shape, int32_t* consumed)
{
    const BytecodeCheck* check = Code_CheckOf(ctx->codeRecord);
    if (check == nullptr || at < 0 || at > ctx->length) return false;
    const int32_t index = at >= ctx->length ? Code_InstructionCount(ctx->codeRecord) : ctx->offsetMap[at / 4];
    if (index < 0 || static_cast<size_t>(index) >= check->entryShape.size()) return false;
    *shape = check->entryShape[static_cast<size_t>(index)];
    *consumed = static_cast<size_t>(index) < check->consumed.size() ? check->consumed[static_cast<size_t>(index)] : 0;
    return *shape >= 0;
}

// A throw leaves the stack of a run: the values each open body holds on it
// (expression temporaries, the arguments of the call that raised) are
// released, body by body from `sp` (the stack pointer before the current
// instruction, whose own entries its handler has dealt with), and every
// body above `stopFrame` is returned from. In `stopFrame` only what lies
// below `stopAt` goes; with no stop frame every body's values go. The code
// check's record of each instruction's stack says what each entry is.
void ReleaseTemporaries(VMExecContext* ctx, uint8_t* sp, const uint8_t* stopFrame, const uint8_t* stopAt)
{
    if (ctx->stack == nullptr || ctx->frame == nullptr) return;
    int32_t shape = -1, skip = 0;
    if (!ShapeAt(ctx, ctx->currentInstruction, &shape, &skip)) shape = -1;
    uint8_t* top = sp;
    for (;;) {
        uint8_t* const frame = reinterpret_cast<uint8_t*>(ctx->frame);
        const bool stop = frame == stopFrame || ctx->callDepth <= 0;
        const uint8_t* limit = frame == stopFrame && stopAt != nullptr ? stopAt : frame;
        const BytecodeCheck* check = Code_CheckOf(ctx->codeRecord);
        if (check != nullptr && shape > 0 && top < limit) StackEntries_Release(check->shapes, shape, skip, top, limit);
        if (stop) return;
        top = VM_PopCallFrame(top, ctx);
        // The caller is inside the call that entered the popped body: its
        // stack is what that call leaves, less the call's result.
        int32_t after = -1, unused = 0;
        shape = -1;
        skip = 0;
        if (ShapeAt(ctx, ctx->pc, &after, &unused) && after > 0) {
            const BytecodeCheck* callerCheck = Code_CheckOf(ctx->codeRecord);
            shape = callerCheck->shapes.Node(after).parent;
        }
    }
}

// A run that an exception leaves: its values go, then its frames.
void AbandonRun(VMExecContext* ctx, uint8_t* sp)
{
    ReleaseTemporaries(ctx, sp, nullptr, nullptr);
    UnwindFrames(ctx);
}

// One reading of a stopped body's stack: a shape laid from the stack
// pointer, where the entries under the stopped instruction's own begin in
// it, and the entries that hold references (address and type).
struct StackReading {
    int32_t shape = -1;
    const uint8_t* lowAt = nullptr;
    std::vector<std::pair<const uint8_t*, uint8_t>> held;
};

// Lays `shape` from `sp`: true when its entries end exactly at `limit`.
// `lowDepth`: how many entries lie under the instruction's own.
bool ReadShape(const StackShapes& shapes, int32_t shape, const uint8_t* sp, const uint8_t* limit, int32_t lowDepth,
               StackReading* out)
{
    out->shape = shape;
    out->lowAt = nullptr;
    out->held.clear();
    const uint8_t* p = sp;
    for (int32_t s = shape; s > 0; s = shapes.Node(s).parent) {
        const StackShapeNode& n = shapes.Node(s);
        if (n.depth == lowDepth) out->lowAt = p;
        // A with record's size is read from its top word.
        if (limit - p < (n.type == SE_WITH ? 24 : 4)) return false;
        const uint32_t size = StackEntry_Size(n.type, p);
        if (size == 0 || size > static_cast<size_t>(limit - p)) return false;
        if (n.type == SE_VARIABLE || n.type == SE_STRING) out->held.emplace_back(p, n.type);
        p += size;
    }
    if (lowDepth == 0) out->lowAt = p;
    return p == limit;
}

// Releases what the top body of a stopped run left between `sp` and its
// frame. Stopped between instructions (at the end of its code, or where the
// stack could not grow), the stack is the next instruction's entry. Stopped
// inside an instruction, its handler has left the stack as the instruction
// found it, as it leaves it, or with some of its own entries taken and
// nothing put back (a handler never leaves a value it released in place):
// the readings whose entries end exactly at the frame are the ones
// possible. When they differ in what they hold, only the entries under the
// instruction's own go, and only where every reading has them.
void ReleaseStoppedBody(VMExecContext* ctx, uint8_t* sp)
{
    uint8_t* const frame = reinterpret_cast<uint8_t*>(ctx->frame);
    const CodeRecord* const record = ctx->codeRecord;
    const BytecodeCheck* const check = Code_CheckOf(record);
    if (check == nullptr || record->offsetMap == nullptr || frame == nullptr || sp >= frame || sp < ctx->stack) return;
    const StackShapes& shapes = check->shapes;
    const std::vector<int32_t>& entry = check->entryShape;
    const int32_t next = ctx->instructionIndex;
    if (next < 0 || static_cast<size_t>(next) >= entry.size()) return;
    const int32_t current = ctx->currentInstruction;
    const int32_t at =
        current >= 0 && current < record->length && (current & 3) == 0 ? record->offsetMap[current / 4] : -1;
    std::vector<int32_t> candidates;
    int32_t lowDepth = 0;
    if (at >= 0 && next == at + 1 && entry[static_cast<size_t>(at)] >= 0) {
        // The entry, then with each of the instruction's own entries taken.
        int32_t low = entry[static_cast<size_t>(at)];
        const int32_t taken =
            static_cast<size_t>(at) < check->consumed.size() ? check->consumed[static_cast<size_t>(at)] : 0;
        for (int32_t k = 0; k < taken && low > 0; ++k) {
            candidates.push_back(low);
            low = shapes.Node(low).parent;
        }
        candidates.push_back(low);
        lowDepth = shapes.Node(low).depth;
        // What the instruction leaves, when it is what it put on those.
        const int32_t after = entry[static_cast<size_t>(next)];
        int32_t under = after;
        while (under > 0 && shapes.Node(under).depth > lowDepth) under = shapes.Node(under).parent;
        if (after >= 0 && under == low) candidates.push_back(after);
    } else if (entry[static_cast<size_t>(next)] >= 0) {
        candidates.push_back(entry[static_cast<size_t>(next)]);
        lowDepth = shapes.Node(candidates.back()).depth;
    }
    std::vector<StackReading> fits;
    for (const int32_t shape : candidates) {
        StackReading reading;
        if (ReadShape(shapes, shape, sp, frame, lowDepth, &reading)) fits.push_back(std::move(reading));
    }
    if (fits.empty()) return;
    bool agree = true, lowAgrees = fits[0].lowAt != nullptr;
    for (const StackReading& r : fits) {
        agree = agree && r.held == fits[0].held;
        lowAgrees = lowAgrees && r.lowAt == fits[0].lowAt;
    }
    if (agree) {
        StackEntries_Release(shapes, fits[0].shape, 0, sp, frame);
    } else if (lowAgrees) {
        int32_t low = fits[0].shape;
        while (low > 0 && shapes.Node(low).depth > lowDepth) low = shapes.Node(low).parent;
        StackEntries_Release(shapes, low, 0, const_cast<uint8_t*>(fits[0].lowAt), frame);
    }
}

// A run that stops with script calls open but its depth cleared (a
// suppressed fatal error, a caller's record that would not predecode) leaves
// the frames from the current one to its first body's (`baseFrame`, a
// distance from the block's end) unaccounted for: they are counted again
// from their links and left as an abandoned run leaves them, after the
// values of the body that stopped (ReleaseStoppedBody). Its caller sees the
// stop as before: no call open, the position at the end. A run that ended at
// its own ret or exit (`returnIndex`, a run nested in it stopped) has the
// stack the check knows there, which goes whole: the run gives no result.
// The with-statements still running in the run have lost their popenv, so
// their instance arrays go too.
__attribute__((noinline, cold)) void ReleaseStoppedRun(VMExecContext* ctx, uint8_t* sp, ptrdiff_t baseFrame,
                                                       int32_t returnIndex)
{
    With_ReleaseDiscarded(ctx, 0);
    if (ctx->stack == nullptr || ctx->callDepth > 0) return;
    uint8_t* const end = ctx->stack + ctx->stackSize;
    int32_t depth = 0;
    // Only a chain of sound frames, each nearer the block's end than the
    // last, that reaches the first body's is walked back.
    const uint8_t* frame = reinterpret_cast<const uint8_t*>(ctx->frame);
    if (frame == nullptr || frame < ctx->stack || frame > end) return;
    for (ptrdiff_t at = end - frame; at != baseFrame; ++depth) {
        if (at < static_cast<ptrdiff_t>(sizeof(VMFrame)) ||
            VMStack_Read<uint32_t>(end - at + offsetof(VMFrame, marker)) != VMFRAME_MARKER)
            return;
        const int32_t caller = VMStack_Read<int32_t>(end - at + offsetof(VMFrame, callerFrame));
        if (caller >= at || caller < baseFrame) return;
        at = caller;
    }
    if (depth == 0) {
        const BytecodeCheck* const check = Code_CheckOf(ctx->codeRecord);
        if (returnIndex < 0) {
            ReleaseStoppedBody(ctx, sp);
        } else if (check != nullptr && static_cast<size_t>(returnIndex) < check->entryShape.size()) {
            StackEntries_Release(check->shapes, check->entryShape[static_cast<size_t>(returnIndex)], 0, sp,
                                 reinterpret_cast<uint8_t*>(ctx->frame));
        }
        return;
    }
    ReleaseStoppedBody(ctx, sp);
    ctx->callDepth = depth;
    // The pops leave no call open; the position stays at the end, as the
    // stop left it.
    AbandonRun(ctx, reinterpret_cast<uint8_t*>(ctx->frame));
    ctx->pc = ctx->length;
}

// Completes the pending catch in its target context: what the bodies above
// the try hold on the stack is released and those bodies are returned from,
// the thrown value goes on the stack as it was when the try began, the
// arguments and write owners of that moment come back, and the loop goes on
// at the handler. `sp` is the stack pointer before the current instruction.
uint8_t* ResumeAtCatch(VMExecContext* ctx, uint8_t* sp)
{
    uint8_t* const end = ctx->stack + ctx->stackSize;
    const uint8_t* const frame =
        g_PendingCatch.frameFromEnd > 0 ? end - g_PendingCatch.frameFromEnd : reinterpret_cast<uint8_t*>(ctx->frame);
    ReleaseTemporaries(ctx, sp, frame, g_PendingCatch.stackPosition);
    if (g_PendingCatch.handlerOffset >= 0) {
        ctx->pc = g_PendingCatch.handlerOffset;
        ctx->currentInstruction = g_PendingCatch.handlerOffset;
    }
    g_PendingCatch.frameFromEnd = 0;
    g_PendingCatch.handlerOffset = -1;
    sp = g_PendingCatch.stackPosition - 16;
    memcpy(sp, &g_PendingCatch.value, 16); // the stack takes the reference
    RValue_SetUndefined(&g_PendingCatch.value);
    g_PendingCatch.pending = false;
    ctx->argCount = g_PendingCatch.argCount;
    ctx->args = g_PendingCatch.args;
    g_CurrentArgCount = g_PendingCatch.argCount;
    g_CurrentArgs = g_PendingCatch.args;
    // Owners pushed by handlers that the throw cut short are dropped.
    GC_SetWriteOwnerDepth(g_PendingCatch.writeOwnerDepth);
    if (ctx->pc < ctx->length) ctx->instructionIndex = ctx->offsetMap[ctx->pc / 4];
    return sp;
}

// Real, int32, int64 and bool: kinds that hold nothing to release.
inline bool IsPlainNumberKind(uint32_t kindWord);
// The same, the real tested first (a local a loop stores to).
inline bool IsNumberSlot(uint32_t kindWord)
{
    return __builtin_expect((kindWord & KIND_MASK) == VALUE_REAL, 1) || IsPlainNumberKind(kindWord);
}
// Whether the kind of `kindWord` is in `kinds` (a mask of kinds below 31,
// bit 31 for the unset kind): every kind is below 16 but the unset one, whose
// low five bits are 31, so the low five bits of the word decide (the flags
// above the kind drop out), and the test is one bit test.
inline bool KindIn(uint32_t kinds, uint32_t kindWord) { return ((kinds >> (kindWord & 31u)) & 1u) != 0; }
static_assert(VALUE_REF == 15 && (VALUE_UNSET & 31u) == 31u, "KindIn tells every kind by its low five bits");
constexpr uint32_t KIND_BIT_UNSET = 1u << 31;
constexpr uint32_t KINDS_PLAIN_NUMBER = (1u << VALUE_REAL) | (1u << VALUE_INT32) | (1u << VALUE_INT64) | (1u << VALUE_BOOL);
// The kinds a local push does not copy bit for bit: a string gains a
// reference; an array and an unset local are the handler's.
constexpr uint32_t KINDS_NOT_COPIED = (1u << VALUE_STRING) | (1u << VALUE_ARRAY) | KIND_BIT_UNSET;

// Real, int32, int64 and bool: kinds that hold nothing to release.
inline bool IsPlainNumberKind(uint32_t kindWord)
{
    return KindIn(KINDS_PLAIN_NUMBER, kindWord);
}

// A number entry written in one 16-byte store: the next instruction reads
// the entry whole, which a store in pieces stalls.
__attribute__((always_inline)) inline void WriteEntry(void* at, uint64_t payload, uint32_t flags, uint32_t kind)
{
    using Entry = long long __attribute__((vector_size(16)));
    const Entry e = {static_cast<long long>(payload), static_cast<long long>(uint64_t{flags} | uint64_t{kind} << 32)};
    __builtin_memcpy(at, &e, 16);
}
// The same, the flags word kept.
inline void WriteNumberEntry(uint8_t* at, uint64_t payload, uint32_t kind)
{
    WriteEntry(at, payload, VMStack_Read<uint32_t>(at + 8), kind);
}
inline void WriteRealEntry(uint8_t* at, double d)
{
    uint64_t bits;
    __builtin_memcpy(&bits, &d, 8);
    WriteNumberEntry(at, bits, VALUE_REAL);
}
inline bool IsRealLike(uint32_t k) { return k == VALUE_REAL || k == VALUE_BOOL; }
inline int32_t Wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// The add, sub and mul of the handlers for two numbers: reals in IEEE
// arithmetic, two int32s wrapping in 32 bits.
template <uint8_t kOp>
inline double RealOp(double a, double b)
{
    static_assert(kOp == OP_ADD || kOp == OP_SUB || kOp == OP_MUL);
    return kOp == OP_ADD ? a + b : kOp == OP_SUB ? a - b : a * b;
}
template <uint8_t kOp>
inline int32_t Int32Op(int32_t a, int32_t b)
{
    const uint32_t x = static_cast<uint32_t>(a), y = static_cast<uint32_t>(b);
    return static_cast<int32_t>(kOp == OP_ADD ? x + y : kOp == OP_SUB ? x - y : x * y);
}

// add/sub/mul of two variables holding numbers; false: the handler's case.
template <uint8_t kOp>
inline bool ArithVV(uint8_t* sp)
{
    uint8_t* const at = sp + 16;
    const uint32_t lk = VMStack_Read<uint32_t>(at + 12) & KIND_MASK;
    const uint32_t rk = VMStack_Read<uint32_t>(sp + 12) & KIND_MASK;
    if (IsRealLike(lk)) {
        if (IsRealLike(rk)) return WriteRealEntry(at, RealOp<kOp>(VMStack_Read<double>(at), VMStack_Read<double>(sp))), true;
        if (rk == VALUE_INT32)
            return WriteRealEntry(at, RealOp<kOp>(VMStack_Read<double>(at), static_cast<double>(VMStack_Read<int32_t>(sp)))),
                   true;
    } else if (lk == VALUE_INT32) {
        const int32_t l = VMStack_Read<int32_t>(at);
        if (IsRealLike(rk)) return WriteRealEntry(at, RealOp<kOp>(static_cast<double>(l), VMStack_Read<double>(sp))), true;
        if (rk == VALUE_INT32) {
            const int32_t v = Int32Op<kOp>(l, VMStack_Read<int32_t>(sp));
            return WriteNumberEntry(at, static_cast<uint32_t>(v), VALUE_INT32), true;
        }
    }
    return false;
}

// add/sub of an entry holding a number and an int32, as add/sub.i.v leave
// it: the payload and kind of a real (real and bool) or of an int32 wrapping
// in 32 bits; false for any other kind.
__attribute__((always_inline)) inline bool EntryPlusInt(const uint8_t* entry, int32_t r, bool sub, uint64_t* payload,
                                                        uint32_t* kind)
{
    const uint32_t k = VMStack_Read<uint32_t>(entry + 12) & KIND_MASK;
    if (IsRealLike(k)) {
        const double l = VMStack_Read<double>(entry);
        const double d = sub ? l - r : l + r;
        memcpy(payload, &d, 8);
        *kind = VALUE_REAL;
        return true;
    }
    if (k == VALUE_INT32) {
        const int32_t l = VMStack_Read<int32_t>(entry);
        *payload = static_cast<uint32_t>(sub ? Wrap32(int64_t{l} - r) : Wrap32(int64_t{l} + r));
        *kind = VALUE_INT32;
        return true;
    }
    return false;
}

// add/sub of a variable holding a number and an int32 on top.
template <bool kSub>
inline bool ArithVI(uint8_t* sp)
{
    uint8_t* const at = sp + 4;
    uint64_t payload;
    uint32_t kind;
    if (!EntryPlusInt(at, VMStack_Read<int32_t>(sp), kSub, &payload, &kind)) return false;
    WriteNumberEntry(at, payload, kind);
    return true;
}

// add/sub of a variable holding a number and a double on top: a real, as
// the handler gives it for these kinds.
template <bool kSub>
inline bool ArithVD(uint8_t* sp)
{
    uint8_t* const at = sp + 8;
    const uint32_t lk = VMStack_Read<uint32_t>(at + 12) & KIND_MASK;
    const double r = VMStack_Read<double>(sp);
    double l;
    if (IsRealLike(lk)) l = VMStack_Read<double>(at);
    else if (lk == VALUE_INT32) l = static_cast<double>(VMStack_Read<int32_t>(at));
    else return false;
    WriteRealEntry(at, kSub ? l - r : l + r);
    return true;
}

// push.v argument; int constant; add/sub.i.v: the entry the three leave,
// below sp (not the constant the pieces leave under it: nothing reads below
// sp); the new stack top, or null (nothing written) when the pieces must
// run. The argument's kind is tested here, once: a real, bool or int32
// gives the entry as ArithVI would (the argument's flags word kept);
// anything else, int64 included, is the pieces'. `signedR` is r as a real,
// negated for a sub: l - r is l + (-r) exactly in IEEE arithmetic.
__attribute__((always_inline)) inline uint8_t* ArgArithOnStack(uint8_t* sp, const uint8_t* argument, int32_t r,
                                                               double signedR, uint8_t op)
{
    uint64_t payload;
    uint32_t kind;
    const uint32_t k = VMStack_Read<uint32_t>(argument + 12) & KIND_MASK;
    if (IsRealLike(k)) {
        const double d = VMStack_Read<double>(argument) + signedR;
        memcpy(&payload, &d, 8);
        kind = VALUE_REAL;
    } else if (k == VALUE_INT32) {
        const int32_t l = VMStack_Read<int32_t>(argument);
        payload = static_cast<uint32_t>(op == OP_SUB ? Wrap32(int64_t{l} - r) : Wrap32(int64_t{l} + r));
        kind = VALUE_INT32;
    } else {
        return nullptr;
    }
    uint8_t* const at = sp - 16;
    WriteEntry(at, payload, VMStack_Read<uint32_t>(argument + 8), kind);
    return at;
}

// set.i.v of a variable holding a number against an int32 on top: the
// decision in place of the variable; false: the handler's case.
inline bool SetVI(uint8_t* sp, uint32_t word)
{
    const uint32_t lk = VMStack_Read<uint32_t>(sp + 16) & KIND_MASK;
    const int32_t r = VMStack_Read<int32_t>(sp);
    const int kind = static_cast<int>((word >> 8) & 0xFu);
    double u;
    if (lk == VALUE_INT32) u = static_cast<double>(static_cast<int64_t>(VMStack_Read<int32_t>(sp + 4)) - r);
    else if (lk == VALUE_REAL || lk == VALUE_BOOL) u = VMStack_Read<double>(sp + 4) - static_cast<double>(r);
    else return false;
    VMStack_Write<int32_t>(sp + 16, VM_CompareDecide(kind, u, g_CompareEpsilon) ? 1 : 0);
    return true;
}

// A number written straight into a local's slot in one 16-byte store: the
// flags word is the one the pieces would carry over (the left operand's).
inline void WriteSlotNumber(RValue* slot, uint64_t payload, uint32_t flags, uint32_t kind)
{
    WriteEntry(slot, payload, flags, kind);
}
inline void WriteSlotReal(RValue* slot, double d, uint32_t flags)
{
    uint64_t bits;
    __builtin_memcpy(&bits, &d, 8);
    WriteSlotNumber(slot, bits, flags, VALUE_REAL);
}

// `d = a op b` between three local slots, leaving in `d` what push, push,
// add/sub/mul.v.v and pop leave there; false for what those do not run
// inline. Nothing is written then. Always inlined (as SlotArithVI and
// SlotTest): with many loop kinds using them the compiler made them calls.
template <uint8_t kOp>
__attribute__((always_inline)) inline bool SlotArithVV(const RValue* a, const RValue* b, RValue* d)
{
    const uint32_t flags = a->flags;
    // Two reals first: the common loop case, in one test.
    static_assert(VALUE_REAL == 0, "two reals are the kinds whose bits are all clear");
    if (__builtin_expect(((a->kind | b->kind) & KIND_MASK) == VALUE_REAL, 1))
        return WriteSlotReal(d, RealOp<kOp>(a->real, b->real), flags), true;
    const uint32_t lk = a->kind & KIND_MASK;
    const uint32_t rk = b->kind & KIND_MASK;
    if (IsRealLike(lk)) {
        if (IsRealLike(rk)) return WriteSlotReal(d, RealOp<kOp>(a->real, b->real), flags), true;
        if (rk == VALUE_INT32) return WriteSlotReal(d, RealOp<kOp>(a->real, static_cast<double>(b->v32)), flags), true;
    } else if (lk == VALUE_INT32) {
        const int32_t l = a->v32;
        if (IsRealLike(rk)) return WriteSlotReal(d, RealOp<kOp>(static_cast<double>(l), b->real), flags), true;
        if (rk == VALUE_INT32) return WriteSlotNumber(d, static_cast<uint32_t>(Int32Op<kOp>(l, b->v32)), flags, VALUE_INT32), true;
    }
    return false;
}

// a[i] = the 16-byte number at `value`, when the element store may write
// it in place: `a` not immutable, no copy due, the element a number, or i
// at or past the end with the storage's zeroed spare slots reaching it
// (growth exactly as the element store computes it). Everything is checked
// before anything changes; false: the handler's case.
__attribute__((always_inline)) inline bool StoreElementInPlace(RefArray* a, int32_t i, const void* value)
{
    if (i < 0 || a == nullptr) return false;
    const uint32_t flags = a->flags;
    const int64_t stamp = a->ownerStamp;
    if ((flags & ARRAY_FLAG_IMMUTABLE) != 0) return false;
    if (g_ArrayCopyOnWrite && stamp != g_ArrayOwnerStamp && a->count != 1) return false;
    const int32_t capacity = a->capacity;
    if (i >= capacity) {
        const int64_t needed = static_cast<int64_t>(i) + 1;
        int64_t wanted = needed;
        if ((flags & ARRAY_FLAG_GROW_BY_HALF) != 0) {
            const int64_t half = static_cast<int64_t>(capacity) * 3 / 2;
            if (half > wanted) wanted = half > INT32_MAX ? needed : half;
        }
        // Past the spare slots the storage moves: the handler.
        const int32_t spare = a->spare;
        if (wanted > static_cast<int64_t>(capacity) + spare) return false;
        a->spare = spare - static_cast<int32_t>(wanted - capacity);
        a->capacity = static_cast<int32_t>(wanted);
    } else if (!IsPlainNumberKind(a->elements[i].kind)) {
        return false;
    }
    if (stamp == 0) a->ownerStamp = g_ArrayOwnerStamp;
    if (i >= a->length) a->length = i + 1;
    memcpy(static_cast<void*>(a->elements + i), value, 16);
    return true;
}

// The array index conv.v.i makes of a local's number (reals and bools
// truncated towards zero); false for what it leaves to the handler.
inline bool SlotIndex(const RValue* v, int32_t* out)
{
    const uint32_t k = v->kind & KIND_MASK;
    if (k == VALUE_INT32) *out = v->v32;
    else if (IsRealLike(k)) *out = VM_Trunc32(v->real);
    else return false;
    return true;
}

// The fused element store `a[index] = x` of three locals: false, nothing
// written, for what its pieces do instead.
__attribute__((always_inline)) inline bool ElemStoreBody(const RValue* x, const RValue* iv, const RValue* av)
{
    int32_t i;
    return IsPlainNumberKind(x->kind) && SlotIndex(iv, &i) && (av->kind & KIND_MASK) == VALUE_ARRAY &&
           StoreElementInPlace(av->arr, i, x);
}

// The fused `s = s op a[index]` of three locals (op add, sub or mul),
// leaving what the element read leaves: false, nothing written, for what
// its pieces do instead.
__attribute__((always_inline)) inline bool ElemAccumBody(RValue* sum, const RValue* iv, const RValue* av, uint8_t op)
{
    int32_t i;
    if (!SlotIndex(iv, &i) || (av->kind & KIND_MASK) != VALUE_ARRAY) return false;
    RefArray* const a = av->arr;
    // One unsigned compare: a negative index is out of range too.
    if (a == nullptr || static_cast<uint32_t>(i) >= static_cast<uint32_t>(a->length)) return false;
    // Only numbers: a sum or an element of any other kind fails the
    // operation, which then writes nothing.
    const RValue* const e = a->elements + i;
    if (__builtin_expect(((sum->kind | e->kind) & KIND_MASK) == VALUE_REAL, 1)) {
        // Two reals back into the sum: only its payload changes.
        sum->real = __builtin_expect(op == OP_ADD, 1) ? RealOp<OP_ADD>(sum->real, e->real)
                    : op == OP_SUB                    ? RealOp<OP_SUB>(sum->real, e->real)
                                                      : RealOp<OP_MUL>(sum->real, e->real);
    } else if (op == OP_ADD ? !SlotArithVV<OP_ADD>(sum, e, sum)
               : op == OP_SUB ? !SlotArithVV<OP_SUB>(sum, e, sum)
                              : !SlotArithVV<OP_MUL>(sum, e, sum)) {
        return false;
    }
    if (a->ownerStamp == 0) a->ownerStamp = g_ArrayOwnerStamp;
    g_ArrayElementHolder = nullptr;
    return true;
}

// set.i.v of the number `l` against a fused test's int32 constant.
inline bool TestDecided(double l, const VMFusedOperands& f)
{
    // Exact for two int32s, as set.i.v's int64 difference.
    const double u = l - f.constant;
    return f.op == CMP_LT ? u < -g_CompareEpsilon : VM_CompareDecide(f.op, u, g_CompareEpsilon);
}
// The same of a local's number, for bf/bt: 1 or 0, or -1 for what the
// inline test does not cover.
__attribute__((always_inline)) inline int SlotTest(const RValue* a, const VMFusedOperands& f)
{
    const uint32_t k = a->kind & KIND_MASK;
    double l;
    if (k == VALUE_REAL || k == VALUE_BOOL) l = a->real;
    else if (k == VALUE_INT32) l = static_cast<double>(a->v32);
    else return -1;
    return TestDecided(l, f) ? 1 : 0;
}

// `d = a op r` for an int32 constant (also given as a real), as push,
// constant, add/sub.i.v, pop leave it.
template <uint8_t kOp>
__attribute__((always_inline)) inline bool SlotArithVI(const RValue* a, int32_t r, double realR, RValue* d)
{
    const uint32_t lk = a->kind & KIND_MASK;
    if (lk == VALUE_REAL || lk == VALUE_BOOL) return WriteSlotReal(d, RealOp<kOp>(a->real, realR), a->flags), true;
    if (lk == VALUE_INT32) return WriteSlotNumber(d, static_cast<uint32_t>(Int32Op<kOp>(a->v32, r)), a->flags, VALUE_INT32), true;
    return false;
}

// The entry `t = argument op constant` of a VMF_ARG_INT_ARITH_LOCAL_RET
// leaves in its local, written into `into`; false (nothing written) for
// what only the pieces take. A real first, on neither the operation nor the
// other kinds: the constant is negated for a sub, and x - c is x + (-c)
// exactly.
__attribute__((always_inline)) inline bool ArgIntArithEntry(const VMFusedOperands& f, const RValue* argument,
                                                            RValue* into)
{
    if (__builtin_expect((argument->kind & KIND_MASK) == VALUE_REAL, 1))
        return WriteSlotReal(into, argument->real + f.constant, argument->flags), true;
    return f.op == OP_SUB ? SlotArithVI<OP_SUB>(argument, f.intConstant, -f.constant, into)
                          : SlotArithVI<OP_ADD>(argument, f.intConstant, f.constant, into);
}

// How the whole rounds of a VMF_LOCAL_LOOP_B ended: none ran (its counter
// sequence goes on alone), the test left the loop, or the next round's
// body is due and runs as its own sequence.
enum class LoopRounds { kNone, kLeft, kAtBody };

// The counter of whole loop rounds, in a register: each round's step, the
// back branch and the test (two branches counted), ended by the test or by
// the round limit, with every number what the fused counter and test
// compute. `Next<true>` writes the counter back to its slot each round (for
// bodies that may read it).
template <bool kCounterInt, bool kLtBf>
struct RoundsCounter {
    using Counter = std::conditional_t<kCounterInt, int32_t, double>;
    const uint32_t flags;
    const double bound, eps;
    const int compare;
    const bool leaveWhen;
    const int32_t stepInt;
    const double stepReal;
    const uint32_t rounds;
    Counter i;
    uint32_t n = 0;

    RoundsCounter(RValue* c, const VMFusedOperands& f, uint32_t roundLimit)
        : flags(c->flags), bound(f.test->constant), eps(g_CompareEpsilon), compare(f.test->op),
          leaveWhen(f.test->jumpWhen != 0), stepInt(f.intConstant), stepReal(f.constant), rounds(roundLimit)
    {
        if constexpr (kCounterInt) i = c->v32;
        else i = c->real;
    }
    // One round's step and test: false when the rounds end, with `end` set.
    template <bool kWriteBack>
    __attribute__((always_inline)) bool Next(RValue* c, LoopRounds* end)
    {
        if constexpr (kCounterInt) i = Int32Op<OP_ADD>(i, stepInt);
        else i = i + stepReal;
        ++n;
        if constexpr (kWriteBack) WriteBack(c);
        // TestDecided's numbers.
        const double u = static_cast<double>(i) - bound;
        if (kLtBf ? !(u < -eps) : VM_CompareDecide(compare, u, eps) == leaveWhen) {
            *end = LoopRounds::kLeft;
            return false;
        }
        if (n == rounds) {
            *end = LoopRounds::kAtBody;
            return false;
        }
        return true;
    }
    void WriteBack(RValue* c) const
    {
        if constexpr (kCounterInt) WriteSlotNumber(c, static_cast<uint32_t>(i), flags, VALUE_INT32);
        else c->real = i;
    }
    // The index conv.v.i makes of the counter.
    int32_t Index() const
    {
        if constexpr (kCounterInt) return i;
        else return VM_Trunc32(i);
    }
    void CountBranches() const { g_BranchCount += 2 * n; }
};

// Rounds of a counted loop from its counter step on, counter and `sum` in
// registers: each is the step, the back branch and the test (two branches
// counted), then the body `sum = sum op y`; `y` is the counter itself, a
// local no round writes, or (null) the body's constant. Every number is
// what the pieces compute; both slots are written back once, as the fused
// forms write them (the kinds, checked exact, stay as they are).
template <bool kCounterInt, bool kSumInt, uint8_t kOp, bool kLtBf>
__attribute__((noinline)) LoopRounds RunRounds(RValue* c, RValue* sumSlot, const RValue* y, const VMFusedOperands& f,
                                               uint32_t rounds)
{
    using Sum = std::conditional_t<kSumInt, int32_t, double>;
    const VMFusedOperands& body = *f.body;
    const bool yIsCounter = y == c;
    Sum yConst;
    if constexpr (kSumInt) yConst = y == nullptr ? body.intConstant : y->v32;
    else
        yConst = y == nullptr                                  ? body.constant
                 : (y->kind & KIND_MASK) == VALUE_INT32 ? static_cast<double>(y->v32)
                                                        : y->real;
    RoundsCounter<kCounterInt, kLtBf> r(c, f, rounds);
    Sum sum;
    if constexpr (kSumInt) sum = sumSlot->v32;
    else sum = sumSlot->real;
    LoopRounds end;
    while (r.template Next<false>(c, &end)) {
        Sum yv = yConst;
        if constexpr (kSumInt == kCounterInt) {
            if (yIsCounter) yv = r.i;
        } else if constexpr (!kSumInt) {
            if (yIsCounter) yv = static_cast<double>(r.i);
        }
        if constexpr (kSumInt) sum = Int32Op<kOp>(sum, yv);
        else sum = RealOp<kOp>(sum, yv);
    }
    r.WriteBack(c);
    if constexpr (kSumInt) WriteSlotNumber(sumSlot, static_cast<uint32_t>(sum), sumSlot->flags, VALUE_INT32);
    else sumSlot->real = sum;
    r.CountBranches();
    return end;
}

// Rounds of a counted loop whose body is an element store or an element
// sum (VMF_LOCAL_ELEM_STORE, VMF_LOCAL_ELEM_ACCUM), from the counter step
// on: the step, the back branch and the test (two branches counted), then
// the body as its fused form runs it. The counter goes back to its slot
// before each body, which may read it. A body its fused form leaves to its
// pieces (storage that has to move, an index out of range, other kinds)
// ends the rounds there: it runs as its own sequence.
template <bool kCounterInt, bool kStore, bool kLtBf>
__attribute__((noinline)) LoopRounds RunElemRounds(RValue* c, RValue* x, const RValue* iv, const RValue* av,
                                                   const VMFusedOperands& f, uint32_t rounds)
{
    const uint8_t op = f.body->op;
    const bool indexIsCounter = iv == c;
    RoundsCounter<kCounterInt, kLtBf> r(c, f, rounds);
    LoopRounds end;
    while (r.template Next<true>(c, &end)) {
        bool ran;
        if (kStore && indexIsCounter) {
            // ElemStoreBody with the index conv.v.i makes of the counter.
            const int32_t k = r.Index();
            ran = IsPlainNumberKind(x->kind) && (av->kind & KIND_MASK) == VALUE_ARRAY && StoreElementInPlace(av->arr, k, x);
        } else {
            ran = kStore ? ElemStoreBody(x, iv, av) : ElemAccumBody(x, iv, av, op);
        }
        if (!ran) {
            end = LoopRounds::kAtBody;
            break;
        }
    }
    r.CountBranches();
    return end;
}

// RunElemRounds of an element sum `s = s op a[i]` whose sum is a real and
// neither the index nor the array local: the sum stays in a register while
// the elements read are reals, and goes back to its slot when the rounds
// end or before a body of other kinds, which runs as its fused form runs it.
// What the element read leaves is written once, after the last body.
template <bool kCounterInt, uint8_t kOp, bool kLtBf>
__attribute__((noinline)) LoopRounds RunRealSumRounds(RValue* c, RValue* sumSlot, const RValue* iv, const RValue* av,
                                                      const VMFusedOperands& f, uint32_t rounds)
{
    const bool indexIsCounter = iv == c;
    RoundsCounter<kCounterInt, kLtBf> r(c, f, rounds);
    double sum = sumSlot->real;
    RefArray* read = nullptr; // the array of the last body run here
    LoopRounds end;
    while (r.template Next<true>(c, &end)) {
        int32_t k;
        if (indexIsCounter) {
            k = r.Index();
        } else if (!SlotIndex(iv, &k)) {
            end = LoopRounds::kAtBody;
            break;
        }
        if ((av->kind & KIND_MASK) == VALUE_ARRAY) {
            RefArray* const a = av->arr;
            // One unsigned compare: a negative index is out of range too.
            if (a != nullptr && static_cast<uint32_t>(k) < static_cast<uint32_t>(a->length)) {
                const RValue* const e = a->elements + k;
                if (__builtin_expect((e->kind & KIND_MASK) == VALUE_REAL, 1)) {
                    sum = RealOp<kOp>(sum, e->real);
                    read = a;
                    continue;
                }
            }
        }
        // Other kinds: the body itself, on the slot.
        sumSlot->real = sum;
        if (!ElemAccumBody(sumSlot, iv, av, kOp)) {
            end = LoopRounds::kAtBody;
            break;
        }
        read = nullptr; // the body left what the read leaves
        // A real sum stays a real with any number.
        sum = sumSlot->real;
    }
    sumSlot->real = sum;
    if (read != nullptr) {
        if (read->ownerStamp == 0) read->ownerStamp = g_ArrayOwnerStamp;
        g_ArrayElementHolder = nullptr;
    }
    r.CountBranches();
    return end;
}

// RunElemRounds of an element store `a[counter] = x` into a record that
// takes stores in place and grows one slot at a time (not immutable, no
// copy due, not growing by half; checked once: no round changes them). The
// record's length, capacity and spare count stay in registers while each
// store is a number into a number or into the next spare slot, and go back
// to the record when the rounds end or before any other body, which runs as
// its fused form runs it. What a store leaves beside the element is written
// once, after the last store.
template <bool kCounterInt, bool kLtBf>
__attribute__((noinline)) LoopRounds RunAppendRounds(RValue* c, const RValue* x, const RValue* av, RefArray* a,
                                                     const VMFusedOperands& f, uint32_t rounds)
{
    RoundsCounter<kCounterInt, kLtBf> r(c, f, rounds);
    RValue* elements = a->elements;
    int32_t length = a->length, capacity = a->capacity, spare = a->spare;
    bool stored = false;
    LoopRounds end;
    while (r.template Next<true>(c, &end)) {
        const int32_t k = r.Index();
        if (__builtin_expect(k >= 0 && IsPlainNumberKind(x->kind), 1)) {
            if (k < capacity) {
                if (__builtin_expect(IsPlainNumberKind(elements[k].kind), 1)) {
                    if (k >= length) length = k + 1;
                    memcpy(static_cast<void*>(elements + k), x, 16);
                    stored = true;
                    continue;
                }
            } else if (static_cast<int64_t>(k) + 1 <= static_cast<int64_t>(capacity) + spare) {
                // The element store's growth: exactly to k + 1, from the spare slots.
                spare -= k + 1 - capacity;
                capacity = k + 1;
                length = k + 1;
                memcpy(static_cast<void*>(elements + k), x, 16);
                stored = true;
                continue;
            }
        }
        // Anything else: the body itself, on the record.
        a->length = length;
        a->capacity = capacity;
        a->spare = spare;
        if (!ElemStoreBody(x, c, av)) {
            end = LoopRounds::kAtBody;
            break;
        }
        stored = false; // the body left what a store leaves
        elements = a->elements;
        length = a->length;
        capacity = a->capacity;
        spare = a->spare;
    }
    a->length = length;
    a->capacity = capacity;
    a->spare = spare;
    if (stored) {
        if (a->ownerStamp == 0) a->ownerStamp = g_ArrayOwnerStamp;
    }
    r.CountBranches();
    return end;
}

template <bool kCounterInt, bool kLtBf>
LoopRounds RealSumRoundsOf(RValue* c, RValue* sum, const RValue* iv, const RValue* av, const VMFusedOperands& f,
                           uint32_t rounds)
{
    const uint8_t op = f.body->op;
    if (op == OP_ADD) return RunRealSumRounds<kCounterInt, OP_ADD, kLtBf>(c, sum, iv, av, f, rounds);
    if (op == OP_SUB) return RunRealSumRounds<kCounterInt, OP_SUB, kLtBf>(c, sum, iv, av, f, rounds);
    return RunRealSumRounds<kCounterInt, OP_MUL, kLtBf>(c, sum, iv, av, f, rounds);
}

template <bool kCounterInt, bool kSumInt, bool kLtBf>
LoopRounds RunRoundsOf(uint8_t op, RValue* c, RValue* sum, const RValue* y, const VMFusedOperands& f, uint32_t rounds)
{
    if (op == OP_ADD) return RunRounds<kCounterInt, kSumInt, OP_ADD, kLtBf>(c, sum, y, f, rounds);
    if (op == OP_SUB) return RunRounds<kCounterInt, kSumInt, OP_SUB, kLtBf>(c, sum, y, f, rounds);
    return RunRounds<kCounterInt, kSumInt, OP_MUL, kLtBf>(c, sum, y, f, rounds);
}

// add/sub/mul of two int64s, wrapping as the handlers do.
template <uint8_t kOp>
inline int64_t Int64Op(int64_t a, int64_t b)
{
    const uint64_t x = static_cast<uint64_t>(a), y = static_cast<uint64_t>(b);
    return static_cast<int64_t>(kOp == OP_ADD ? x + y : kOp == OP_SUB ? x - y : x * y);
}

// add/sub/mul (by the word's opcode) of two raw entries of .d, .i or .l at
// sp: the handlers' numbers and result entry (a real when either is a real,
// else an int64 when either is one, else an int32). Returns the new top.
inline uint8_t* RawArith(uint32_t word, uint8_t* sp)
{
    const uint32_t rt = Instr_Type1(word), lt = Instr_Type2(word);
    uint8_t* const left = sp + (rt == VMT_INT ? 4 : 8);
    uint8_t* const top = left + (lt == VMT_INT ? 4 : 8);
    const uint32_t op = Instr_Opcode(word);
    if (rt == VMT_DOUBLE || lt == VMT_DOUBLE) {
        auto real = [](const uint8_t* p, uint32_t t) {
            return t == VMT_DOUBLE ? VMStack_Read<double>(p)
                   : t == VMT_INT  ? static_cast<double>(VMStack_Read<int32_t>(p))
                                   : static_cast<double>(VMStack_Read<int64_t>(p));
        };
        const double l = real(left, lt), r = real(sp, rt);
        VMStack_Write<double>(top - 8, op == OP_ADD   ? RealOp<OP_ADD>(l, r)
                                       : op == OP_SUB ? RealOp<OP_SUB>(l, r)
                                                      : RealOp<OP_MUL>(l, r));
        return top - 8;
    }
    if (rt == VMT_LONG || lt == VMT_LONG) {
        auto wide = [](const uint8_t* p, uint32_t t) {
            return t == VMT_INT ? static_cast<int64_t>(VMStack_Read<int32_t>(p)) : VMStack_Read<int64_t>(p);
        };
        const int64_t l = wide(left, lt), r = wide(sp, rt);
        VMStack_Write<int64_t>(top - 8, op == OP_ADD   ? Int64Op<OP_ADD>(l, r)
                                        : op == OP_SUB ? Int64Op<OP_SUB>(l, r)
                                                       : Int64Op<OP_MUL>(l, r));
        return top - 8;
    }
    const int32_t l = VMStack_Read<int32_t>(left), r = VMStack_Read<int32_t>(sp);
    VMStack_Write<int32_t>(top - 4, op == OP_ADD   ? Int32Op<OP_ADD>(l, r)
                                    : op == OP_SUB ? Int32Op<OP_SUB>(l, r)
                                                   : Int32Op<OP_MUL>(l, r));
    return top - 4;
}

// Rounds of a VMF_STACK_LOOP_B from its test, the counter (an int32 at sp)
// and the sum (below it, of type Sum) in registers: each round is the test
// that stays, the sum's operation (the counter its left operand) and the
// counter's step, two branches counted. Stops at the test that leaves or
// after `rounds`; both entries are written back. Returns the rounds run.
template <typename Sum, uint8_t kOp, bool kLtBf>
__attribute__((noinline)) uint32_t RunStackRounds(uint8_t* sp, const VMFusedOperands& f, uint32_t rounds)
{
    int32_t i = VMStack_Read<int32_t>(sp);
    Sum sum = VMStack_Read<Sum>(sp + 4);
    const int64_t bound = f.intConstant;
    const int32_t step = static_cast<int32_t>(f.constant);
    const double eps = g_CompareEpsilon;
    const int compare = f.op;
    const bool leaveWhen = f.jumpWhen != 0;
    uint32_t n = 0;
    for (; n < rounds; ++n) {
        // set.i.i's numbers.
        const double u = static_cast<double>(static_cast<int64_t>(i) - bound);
        if (kLtBf ? !(u < -eps) : VM_CompareDecide(compare, u, eps) == leaveWhen) break;
        if constexpr (std::is_same_v<Sum, double>) sum = RealOp<kOp>(static_cast<double>(i), sum);
        else if constexpr (std::is_same_v<Sum, int64_t>) sum = Int64Op<kOp>(i, sum);
        else sum = Int32Op<kOp>(i, sum);
        i = Int32Op<OP_ADD>(i, step);
    }
    VMStack_Write<int32_t>(sp, i);
    VMStack_Write<Sum>(sp + 4, sum);
    g_BranchCount += 2 * n;
    return n;
}

template <typename Sum, bool kLtBf>
uint32_t StackRoundsOf(uint8_t* sp, const VMFusedOperands& f, uint32_t rounds)
{
    if (f.local[1] == OP_ADD) return RunStackRounds<Sum, OP_ADD, kLtBf>(sp, f, rounds);
    if (f.local[1] == OP_SUB) return RunStackRounds<Sum, OP_SUB, kLtBf>(sp, f, rounds);
    return RunStackRounds<Sum, OP_MUL, kLtBf>(sp, f, rounds);
}

// The whole rounds of the VMF_STACK_LOOP_B `f` with the counter at sp that
// fit before the branch that pumps the messages.
uint32_t RunStackLoopRounds(const VMFusedOperands& f, uint8_t* sp)
{
    const uint32_t rounds = (0xFFFu - (g_BranchCount & 0xFFFu)) >> 1;
    if (rounds == 0) return 0;
    const bool ltBf = f.op == CMP_LT && f.jumpWhen == 0;
    switch (f.local[0]) {
    case VMT_DOUBLE:
        return ltBf ? StackRoundsOf<double, true>(sp, f, rounds) : StackRoundsOf<double, false>(sp, f, rounds);
    case VMT_LONG:
        return ltBf ? StackRoundsOf<int64_t, true>(sp, f, rounds) : StackRoundsOf<int64_t, false>(sp, f, rounds);
    default:
        return ltBf ? StackRoundsOf<int32_t, true>(sp, f, rounds) : StackRoundsOf<int32_t, false>(sp, f, rounds);
    }
}

// The rounds of the VMF_LOCAL_LOOP_B `f` over the kept local slots. None
// run unless the counter is an int32 or a real, the body's numbers keep
// their kinds from round to round (a real sum with any number, or an int32
// sum with an int32), every slot is kept, and a round fits before the
// branch that pumps the messages. An element body's kinds are checked each
// round, by the body itself.
LoopRounds RunLoopRounds(const VMFusedOperands& f, RValue* const* slots)
{
    const VMFusedOperands& body = *f.body;
    RValue* const c = slots[f.local[0]];
    RValue* const sum = slots[body.local[0]];
    if (f.bodyKind == VMF_LOCAL_ELEM_STORE || f.bodyKind == VMF_LOCAL_ELEM_ACCUM) {
        const RValue* const iv = slots[body.local[1]];
        const RValue* const av = slots[body.local[2]];
        if (c == nullptr || sum == nullptr || iv == nullptr || av == nullptr) return LoopRounds::kNone;
        const uint32_t rounds = (0xFFFu - (g_BranchCount & 0xFFFu)) >> 1;
        if (rounds == 0) return LoopRounds::kNone;
        const bool ltBf = (f.same & VM_FUSED_LT_BF) != 0;
        const bool store = f.bodyKind == VMF_LOCAL_ELEM_STORE;
        if (store && iv == c && (av->kind & KIND_MASK) == VALUE_ARRAY && av->arr != nullptr &&
            (c->kind == VALUE_INT32 || c->kind == VALUE_REAL)) {
            RefArray* const a = av->arr;
            const bool inPlace = (a->flags & (ARRAY_FLAG_IMMUTABLE | ARRAY_FLAG_GROW_BY_HALF)) == 0 &&
                                 !(g_ArrayCopyOnWrite && a->ownerStamp != g_ArrayOwnerStamp && a->count != 1);
            if (inPlace) {
                if (c->kind == VALUE_INT32) return ltBf ? RunAppendRounds<true, true>(c, sum, av, a, f, rounds)
                                                        : RunAppendRounds<true, false>(c, sum, av, a, f, rounds);
                return ltBf ? RunAppendRounds<false, true>(c, sum, av, a, f, rounds)
                            : RunAppendRounds<false, false>(c, sum, av, a, f, rounds);
            }
        }
        if (!store && sum->kind == VALUE_REAL && sum != iv && sum != av && (c->kind == VALUE_INT32 || c->kind == VALUE_REAL)) {
            if (c->kind == VALUE_INT32) return ltBf ? RealSumRoundsOf<true, true>(c, sum, iv, av, f, rounds)
                                                    : RealSumRoundsOf<true, false>(c, sum, iv, av, f, rounds);
            return ltBf ? RealSumRoundsOf<false, true>(c, sum, iv, av, f, rounds)
                        : RealSumRoundsOf<false, false>(c, sum, iv, av, f, rounds);
        }
        if (c->kind == VALUE_INT32) {
            if (store) return ltBf ? RunElemRounds<true, true, true>(c, sum, iv, av, f, rounds)
                                   : RunElemRounds<true, true, false>(c, sum, iv, av, f, rounds);
            return ltBf ? RunElemRounds<true, false, true>(c, sum, iv, av, f, rounds)
                        : RunElemRounds<true, false, false>(c, sum, iv, av, f, rounds);
        }
        if (c->kind != VALUE_REAL) return LoopRounds::kNone;
        if (store) return ltBf ? RunElemRounds<false, true, true>(c, sum, iv, av, f, rounds)
                               : RunElemRounds<false, true, false>(c, sum, iv, av, f, rounds);
        return ltBf ? RunElemRounds<false, false, true>(c, sum, iv, av, f, rounds)
                    : RunElemRounds<false, false, false>(c, sum, iv, av, f, rounds);
    }
    const RValue* y = nullptr;
    uint8_t op = OP_ADD; // `s = s + constant` (a sub decoded as an add)
    if (f.bodyKind == VMF_LOCAL_LOCAL_ARITH) {
        y = slots[body.local[1]];
        if (y == nullptr) return LoopRounds::kNone;
        op = body.op;
    }
    if (c == nullptr || sum == nullptr) return LoopRounds::kNone;
    const uint32_t rounds = (0xFFFu - (g_BranchCount & 0xFFFu)) >> 1;
    if (rounds == 0) return LoopRounds::kNone;
    const bool counterInt = c->kind == VALUE_INT32;
    if (!counterInt && c->kind != VALUE_REAL) return LoopRounds::kNone;
    const uint32_t yk = y == nullptr ? VALUE_INT32 : y->kind & KIND_MASK;
    bool sumInt;
    if (sum->kind == VALUE_REAL && (IsRealLike(yk) || yk == VALUE_INT32)) sumInt = false;
    else if (sum->kind == VALUE_INT32 && yk == VALUE_INT32) sumInt = true;
    else return LoopRounds::kNone;
    const bool ltBf = (f.same & VM_FUSED_LT_BF) != 0;
    if (counterInt) {
        if (sumInt) return ltBf ? RunRoundsOf<true, true, true>(op, c, sum, y, f, rounds)
                                : RunRoundsOf<true, true, false>(op, c, sum, y, f, rounds);
        return ltBf ? RunRoundsOf<true, false, true>(op, c, sum, y, f, rounds)
                    : RunRoundsOf<true, false, false>(op, c, sum, y, f, rounds);
    }
    if (sumInt) return ltBf ? RunRoundsOf<false, true, true>(op, c, sum, y, f, rounds)
                            : RunRoundsOf<false, true, false>(op, c, sum, y, f, rounds);
    return ltBf ? RunRoundsOf<false, false, true>(op, c, sum, y, f, rounds)
                : RunRoundsOf<false, false, false>(op, c, sum, y, f, rounds);
}

// The entry of named parameter `n` (the number predecode found for a push
// of it, VM_PushArgNumber), of any kind; null when the call has no such
// argument.
inline const uint8_t* ArgOf(uint32_t n, const VMExecContext* ctx)
{
    if (static_cast<int32_t>(n) >= ctx->argCount) return nullptr;
    return reinterpret_cast<const uint8_t*>(ctx->args) + 16 * static_cast<size_t>(n);
}
// The same for an n below the argument count, tested by the caller: no
// null to test after it.
inline const uint8_t* ArgAt(uint32_t n, const VMExecContext* ctx)
{
    return reinterpret_cast<const uint8_t*>(ctx->args) + 16 * static_cast<size_t>(n);
}
// The argument a push.v of a named parameter copies inline: null for what
// the handler does (no such argument, or one that is not a plain number).
inline const uint8_t* PlainArgOf(uint32_t n, const VMExecContext* ctx)
{
    const uint8_t* const arg = ArgOf(n, ctx);
    return arg != nullptr && IsPlainNumberKind(VMStack_Read<uint32_t>(arg + 12)) ? arg : nullptr;
}

// The number of a stack entry (only 4-byte aligned) as SetVI reads it, for
// a fused test; false for the kinds a push does not copy inline. Read where
// it lies: a copy handed to SlotTest costs the call path spills (2.5
// instructions per call of a recursive fib).
__attribute__((always_inline)) inline bool EntryNumber(const uint8_t* a, double* out)
{
    const uint32_t k = VMStack_Read<uint32_t>(a + 12) & KIND_MASK;
    if (IsRealLike(k)) *out = VMStack_Read<double>(a);
    else if (k == VALUE_INT32) *out = static_cast<double>(VMStack_Read<int32_t>(a));
    else return false;
    return true;
}

// The int32 constant of push.i.e (immediate) or push.i (operand) at `at`,
// and that instruction's size.
inline int32_t IntConstantAt(const uint8_t* at, uint32_t* size)
{
    uint32_t w;
    memcpy(&w, at, 4);
    if (Instr_HasOperand(w)) {
        int32_t v;
        memcpy(&v, at + 4, 4);
        *size = 8;
        return v;
    }
    *size = 4;
    return Instr_Immediate(w);
}

// The own slot of variable `id` of `o`, through the site's cache; null when
// `o` has none (the handler looks further: prototypes, a new slot).
// The search when the kept entry is not the slot; the site keeps what it finds.
__attribute__((noinline)) RValue* FieldSlotSearch(VMFieldCache* c, const VariableMap* map, int32_t id)
{
    const int32_t i = map->FindIndex(id);
    if (i < 0) return nullptr;
    RValue* const v = map->entries[i].value;
    *c = VMFieldCache{v, map->stamp, id, i};
    return v;
}

// Always inlined: a site of many instances of one object (an event's
// self.f) takes the second test on every run.
inline __attribute__((always_inline)) RValue* FieldSlot(VMFieldCache* c, const CScriptObject* o, int32_t id)
{
    const VariableMap* map = o->variables;
    if (map == nullptr) return nullptr;
    if (c->id == id) {
        if (c->stamp == map->stamp) return c->slot;
        // Another object's map, or this one grown. The id was found once (or
        // is the zeroed entry's 0), so it is storable and id + 1 is exactly
        // the hash its entry stores: the entry at the kept index, masked into
        // this map whatever its size, is checked live.
        const VariableMapEntry& e = map->entries[c->index & map->mask];
        if (static_cast<uint32_t>(e.hash) == static_cast<uint32_t>(id) + 1u) return e.value;
    }
    return FieldSlotSearch(c, map, id);
}

// The variable id of the reference at `at`.
inline int32_t RefIdAt(const uint8_t* at)
{
    uint32_t ref;
    memcpy(&ref, at, 4);
    return static_cast<int32_t>(VarRef_Slot(ref));
}

// The kept slots: an array, or a callable that reads the current one where
// a local operand needs it (the loop's bank, not kept over the rest).
inline RValue* const* KeptSlots(RValue* const* slots) { return slots; }
template <typename Read>
__attribute__((always_inline)) inline RValue* const* KeptSlots(const Read& read)
{
    return read();
}

// `a = a op y` for the second operand y of a field sequence (its push at
// `y`), leaving in `a` what the pieces (push, push, add/sub/mul, pop) leave
// there; false, nothing written, for what they do not run inline. A local
// counts only when its slot is kept (the pieces find it).
template <typename Slots, typename Ctx>
__attribute__((always_inline)) inline bool FieldOperate(const VMFusedOperands& f, RValue* a, const uint8_t* y, VMFieldCache* caches,
                         const Slots& localSlots, const Ctx* ctx)
{
    const RValue* b;
    RValue arg;
    switch (f.jumpWhen) {
    case VM_FIELD_RIGHT_INT:
        return f.op == OP_ADD ? SlotArithVI<OP_ADD>(a, f.intConstant, f.constant, a)
                              : SlotArithVI<OP_SUB>(a, f.intConstant, f.constant, a);
    case VM_FIELD_RIGHT_LOCAL:
        b = KeptSlots(localSlots)[f.local[1]];
        if (b == nullptr) return false;
        break;
    case VM_FIELD_RIGHT_SELF:
    case VM_FIELD_RIGHT_OTHER: {
        const CScriptObject* const o = f.jumpWhen == VM_FIELD_RIGHT_SELF ? ctx->self : ctx->other;
        if (o == nullptr) return false;
        b = FieldSlot(caches + f.local[1], o, RefIdAt(y + 4));
        if (b == nullptr) return false;
        break;
    }
    default: {
        // A named parameter, by its number as PlainArgOf finds it; copied
        // out, the argument entries being only 4-byte aligned.
        const int32_t n = f.local[1];
        if (n >= ctx->argCount) return false;
        const uint8_t* const entry = reinterpret_cast<const uint8_t*>(ctx->args) + 16 * n;
        // Two reals (a method's `x = x + argument`): with the left kind word
        // exactly a real's, the slot's flags and kind are what the write
        // would leave, and only the payload changes. An add, the common
        // one, laid out straight through.
        if (a->kind == VALUE_REAL && (VMStack_Read<uint32_t>(entry + 12) & KIND_MASK) == VALUE_REAL) {
            const double r = VMStack_Read<double>(entry);
            a->real = __builtin_expect(f.op == OP_ADD, 1) ? RealOp<OP_ADD>(a->real, r)
                      : f.op == OP_SUB                    ? RealOp<OP_SUB>(a->real, r)
                                                          : RealOp<OP_MUL>(a->real, r);
            return true;
        }
        memcpy(static_cast<void*>(&arg), entry, 16);
        b = &arg;
        break;
    }
    }
    return f.op == OP_ADD   ? SlotArithVV<OP_ADD>(a, b, a)
           : f.op == OP_SUB ? SlotArithVV<OP_SUB>(a, b, a)
                            : SlotArithVV<OP_MUL>(a, b, a);
}

// The field sequences' steps; `at` is the sequence's first instruction.

// No kept local slots: a local operand is left to the pieces. One entry
// for every dense index an operand can name.
inline RValue* const* KeptSlotsNone()
{
    static RValue* const none[1u << (8 * sizeof(VMFusedOperands::local[0]))] = {};
    return none;
}

// Whether none of `argc` call arguments at `args` holds something its
// release would free (the return only clears them).
__attribute__((always_inline)) inline bool ArgsHoldNothingToRelease(const uint8_t* args, int32_t argc)
{
    // A method of one argument, the common one: no loop.
    if (argc == 1) return IsPlainNumberKind(VMStack_Read<uint32_t>(args + 12));
    for (int32_t i = 0; i < argc; ++i)
        if (!IsPlainNumberKind(VMStack_Read<uint32_t>(args + 16 * static_cast<size_t>(i) + 12))) return false;
    return true;
}

// What a method body's first field sequence reads of the context it would
// run in, when it runs at the call site instead (QV_ELIDE_FIELD_METHOD): the
// call's self, other and arguments.
struct VMCallView {
    CScriptObject* self;
    CScriptObject* other;
    RValue* args;
    int32_t argCount;
};

// A select, not the context's indexed load: the view lives in registers,
// and the load would put it in memory (7 instructions more per call).
inline const CScriptObject* FieldHolder(const VMFusedOperands& f, const VMCallView* view)
{
    return f.fieldSelf != 0 ? view->self : view->other;
}
// The object of a self or other field site.
inline const CScriptObject* FieldHolder(const VMFusedOperands& f, const VMExecContext* ctx)
{
    // Self lies right before other: one load at an index instead of two
    // loads and a select. The decode sets fieldSelf to 1 or 0.
    static_assert(offsetof(VMExecContext, other) == offsetof(VMExecContext, self) + sizeof(CScriptObject*),
                  "self and other side by side");
    const uint8_t* const other = reinterpret_cast<const uint8_t*>(ctx) + offsetof(VMExecContext, other);
    CScriptObject* o;
    memcpy(&o, other - sizeof(CScriptObject*) * f.fieldSelf, sizeof o);
    return o;
}

// push.v f; int constant; set.i.v: the decision (1 or 0), or -1 for the pieces.
__attribute__((always_inline)) inline int FieldTest(const VMFusedOperands& f, const uint8_t* at, VMFieldCache* caches,
                                const VMExecContext* ctx)
{
    uint32_t word;
    memcpy(&word, at, 4);
    const CScriptObject* const o = Instr_Immediate(word) == VSCOPE_SELF ? ctx->self : ctx->other;
    if (o == nullptr) return -1;
    const RValue* const v = FieldSlot(caches + f.local[0], o, RefIdAt(at + 4));
    return v != nullptr ? SlotTest(v, f) : -1;
}

// push.v f; push y; add/sub/mul; pop.v.v f: the slot written, or null for the pieces.
template <typename Slots, typename Ctx>
__attribute__((always_inline)) inline RValue* FieldArith(const VMFusedOperands& f, const uint8_t* at, VMFieldCache* caches,
                                     const Slots& localSlots, const Ctx* ctx)
{
    const CScriptObject* const o = FieldHolder(f, ctx);
    if (o == nullptr) return nullptr;
    RValue* const a = FieldSlot(caches + f.local[0], o, f.fieldId);
    return a != nullptr && FieldOperate(f, a, at + 8, caches, localSlots, ctx) ? a : nullptr;
}

// push.v s; push.v s.f; push y; add/sub/mul; push.v s; pop.v.v s.f, s a
// local holding a struct (its slot kept): false for the pieces.
__attribute__((always_inline)) inline bool StructFieldArith(const VMFusedOperands& f, const uint8_t* at, VMFieldCache* caches,
                                        RValue* const* localSlots, const VMExecContext* ctx)
{
    const RValue* const s = localSlots[f.local[2]];
    if (s == nullptr || (s->kind & KIND_MASK) != VALUE_OBJECT || s->obj == nullptr ||
        s->obj->objectKind == OBJECT_KIND_PROPERTY)
        return false;
    RValue* const a = FieldSlot(caches + f.local[0], s->obj, f.fieldId);
    return a != nullptr && FieldOperate(f, a, at + 16, caches, localSlots, ctx);
}

// A variable's value copied to the stack entry at `dest`, as the general
// read leaves it for these kinds: the string gains a reference; an object
// needs no write barrier, the value stack being no object. False, nothing
// written, for what the handler must do: unset (reported), arrays, a
// property (its getter runs), pointers and the rest.
inline bool CopyToStack(uint8_t* dest, const RValue* v)
{
    constexpr uint32_t kDirect = (1u << VALUE_REAL) | (1u << VALUE_INT32) | (1u << VALUE_INT64) |
                                 (1u << VALUE_BOOL) | (1u << VALUE_UNDEFINED);
    const uint32_t k = v->kind & KIND_MASK;
    if (k >= 32) return false;
    if (((kDirect >> k) & 1u) == 0) {
        if (k == VALUE_STRING) {
            if (v->str != nullptr) ++v->str->count;
        } else if (k != VALUE_OBJECT || (v->obj != nullptr && v->obj->objectKind == OBJECT_KIND_PROPERTY)) {
            return false;
        }
    }
    memcpy(dest, v, 16);
    return true;
}

// The object a built-in site reads or writes: self or other (the scope in
// the immediate; the built-in scope means self). The quick accessors refuse
// anything but an instance themselves, which sends it the general way.
inline const CScriptObject* BuiltinSiteObject(uint32_t word, const VMExecContext* ctx)
{
    return Instr_Immediate(word) == VSCOPE_OTHER ? ctx->other : ctx->self;
}

// The quick accessors of the built-in a site's operand names; empty for an
// id past the table (the kind was chosen for the bytecode as predecoded).
inline const BuiltinQuickAccess& QuickBuiltin(const uint8_t* operand)
{
    static const BuiltinQuickAccess kNone {};
    const uint32_t slot = VarRef_Slot(VMStack_Read<uint32_t>(operand));
    return slot < static_cast<uint32_t>(VARIABLE_BUILTIN_MAX) ? g_BuiltinQuick[slot] : kNone;
}

// The float a quick built-in names as its own (BuiltinFloatField), for an
// instance; null for any other object or built-in, whose accessors then run.
inline uint8_t* QuickFloatOf(const BuiltinQuickAccess& quick, const CScriptObject* o)
{
    if (quick.field.at == 0 || o->objectKind != OBJECT_KIND_INSTANCE) return nullptr;
    return reinterpret_cast<uint8_t*>(const_cast<CScriptObject*>(o));
}

// The setter's store of `f` into such a float (a position setter's test
// and mark too).
__attribute__((always_inline)) inline void StoreQuickFloat(const BuiltinFloatField& field, uint8_t* instance, float f)
{
    float now, partner;
    if (field.partnerAt == 0) {
        memcpy(instance + field.at, &f, 4);
    } else if (memcpy(&now, instance + field.at, 4), memcpy(&partner, instance + field.partnerAt, 4),
               !(f == now && partner == partner)) {
        memcpy(instance + field.at, &f, 4);
        uint32_t mark;
        memcpy(&mark, instance + field.markAt, 4);
        mark |= field.markBits;
        memcpy(instance + field.markAt, &mark, 4);
    }
}

// The loop tables for the context's handler table: the record's, or, when
// the table is not the record's own, the record's with every kind
// VMF_HANDLER and VMF_END past the last instruction. One set of kinds and
// labels per instruction count, never changed once made: a run nested in
// another may take one while the outer run still dispatches from its own.
__attribute__((noinline)) const VMLoopTables* HandlersOnlyTables(const VMExecContext* ctx, const VMLoopTables* own)
{
    struct HandlersOnly {
        std::unique_ptr<uint8_t[]> kinds;
        std::unique_ptr<void*[]> labels;
    };
    thread_local std::unordered_map<int32_t, HandlersOnly> handlersOnly;
    thread_local VMLoopTables tables;
    // The map's last entry is the index a position at the end has.
    VM_SyncBodyContext();
    const int32_t count = ctx->offsetMap != nullptr && ctx->length >= 0 ? ctx->offsetMap[ctx->length / 4] : 0;
    HandlersOnly& made = handlersOnly[count];
    if (made.kinds == nullptr) {
        const size_t entries = static_cast<size_t>(count) + 1;
        made.kinds.reset(new uint8_t[entries]);
        made.labels.reset(new void*[entries]);
        void* const* const kindLabels = VM_LoopLabels();
        for (size_t k = 0; k < entries; ++k) {
            made.kinds[k] = k < entries - 1 ? VMF_HANDLER : VMF_END;
            made.labels[k] = kindLabels[made.kinds[k]];
        }
    }
    tables = own != nullptr ? *own : VMLoopTables{};
    tables.fastOps = made.kinds.get();
    tables.labels = made.labels.get();
    return &tables;
}

// Inlined into the loop's reloads: every run starts with one. `record` and
// `table` are the body's record and the handler table it runs on: the
// context's, or, at the loop's own call and return (which leave the
// context's stale), the record and the record's table.
inline __attribute__((always_inline)) const VMLoopTables* LoopTablesFor(const VMExecContext* ctx,
                                                                        const CodeRecord* record,
                                                                        const VMHandler* table)
{
    const VMLoopTables* own = record != nullptr ? record->loopTables : nullptr;
    if (__builtin_expect(own != nullptr && own->labels != nullptr && record->handlers == table && table != nullptr,
                         1))
        return own;
    return HandlersOnlyTables(ctx, own);
}

// Undoes what VM_Exec set up, on return and when an exception leaves it.
struct ExecScope {
    VMExecContext* ctx;
    int32_t savedArgCount;
    RValue* savedArgs;
    // Inlined: every run ends here, most of them after a few instructions.
    __attribute__((always_inline)) ~ExecScope()
    {
        VMExecContext* parent = ctx->parent;
        if (parent != nullptr) parent->child = nullptr;
        g_CurrentContext = parent;
        g_CurrentArgCount = savedArgCount;
        g_CurrentArgs = savedArgs;
        // A loop that an exception left still holds its block.
        GiveBackStackBlock(ctx->stack, ctx->stackSize);
        ctx->stack = nullptr;
        if (ctx->locals != nullptr && ctx->localsBorrowed == 0) {
            Locals_Release(ctx->locals);
            ctx->locals = nullptr;
        }
    }
};

} // namespace

CScriptObject* Locals_Create(int32_t count) { return CScriptObject_AllocLocals(count); }

CScriptObject* VM_MakeLocals(VMExecContext* ctx)
{
    CScriptObject* const locals = ctx->locals;
    if (!Locals_IsLazy(locals)) return locals;
    // Owned like the block was; the loop finds the struct changed and takes
    // its slots from the map.
    ctx->locals = LazyLocals_MakeStruct(locals);
    return ctx->locals;
}

CScriptObject* VM_FrameLocals(uint8_t* frameAddress)
{
    uint8_t* const field = frameAddress + offsetof(VMFrame, locals);
    CScriptObject* locals = VMStack_Read<CScriptObject*>(field);
    if (Locals_IsLazy(locals)) {
        locals = LazyLocals_MakeStruct(locals);
        VMStack_Write<CScriptObject*>(field, locals);
    }
    return locals;
}

void VM_StackOverflow(const CCode* code) { StackOverflow(code); }

uint8_t* VMStack_Grow(uint8_t* sp, VMExecContext* ctx, uint32_t bytes)
{
    if (!StackLow(sp, ctx)) return sp;
    return MoveStack(sp, ctx, bytes);
}

uint8_t* VMStack_Reserve(uint8_t* sp, VMExecContext* ctx, uint32_t bytes)
{
    const uint64_t room = reinterpret_cast<uintptr_t>(sp) - reinterpret_cast<uintptr_t>(ctx->stack);
    if (room >= static_cast<uint64_t>(bytes) + VM_STACK_LOW_WATER) return sp;
    const uint64_t need = static_cast<uint64_t>(bytes) + VM_STACK_LOW_WATER - room;
    const uint64_t step = (need + VM_STACK_GROW_STEP - 1) / VM_STACK_GROW_STEP * VM_STACK_GROW_STEP;
    if (step > 0x7FFFFFFFu) {
        VM_FatalError(ctx, "Value stack cannot grow by %llu bytes", static_cast<unsigned long long>(step));
        ctx->pc = ctx->length;
        ctx->callDepth = 0;
        return sp;
    }
    return MoveStack(sp, ctx, static_cast<uint32_t>(step));
}

// ---------------------------------------------------------------------------
// VM_Exec
// ---------------------------------------------------------------------------

namespace {

// The frame of the body a run starts with, below its arguments at `base`
// (`n` of them, `end` the block's end), and the context's view of that body.
// `frameHeld`: the frame there already holds what this writes.
inline __attribute__((always_inline)) void SetFirstBody(VMExecContext* ctx, CCode* code, CodeRecord* record,
                                                        CScriptObject* self, CScriptObject* other, RValue* base,
                                                        int32_t n, uint8_t* end, bool frameHeld = false)
{
    VMFrame* frame = reinterpret_cast<VMFrame*>(reinterpret_cast<uint8_t*>(base) - sizeof(VMFrame));
    if (!frameHeld) {
        ZeroSmall<sizeof(VMFrame)>(frame);
        frame->marker = VMFRAME_MARKER;
        frame->callerArgCount = n;
        frame->callerFrame = -1;
        frame->callerArgs = static_cast<int32_t>(end - reinterpret_cast<uint8_t*>(base));
    }

    ctx->self = self;
    ctx->other = other;
    ctx->args = base;
    ctx->argCount = n;
    ctx->frame = frame;
    VM_SetBodyContext(ctx, code, record);
    ctx->pc = code->startOffset;
    ctx->callDepth = 0;
}

// Most arguments a run started again takes: more go the general way.
constexpr int32_t kRunAgainArgs = 16;

// The context whose runs a native caller asks to run again (VM_ExecTwoAgain)
// and what asks, innermost first. A context is named here only while the
// body it runs is one a run may start again with (RunsAgain).
VMExecContext* g_AgainContext = nullptr;
VMRunAgain* g_Again = nullptr;

// Whether the context a run has ended in is what a new entry would find: no
// catch on its way, no call left open, no locals, no tracing (whose entry
// line a new run writes).
inline bool MayRunAgain(const VMExecContext* ctx, const VMRunAgain* again)
{
    return again->resultPending && !g_PendingCatch.pending && !g_Trace && ctx->callDepth == 0 && ctx->locals == nullptr;
}

// Whether a run of `code` may be started again in its context: its start
// offset checked (the index known), its stack checked, no locals and not
// many arguments.
inline bool RunsAgain(const CCode* code, const CodeRecord* record)
{
    return record != nullptr && code->startOffset == record->startChecked && code->localsCount < 1 &&
           code->argumentCount <= kRunAgainArgs && Code_CheckOf(record) != nullptr;
}

// Sets up the run of `code` that `again` asks for in `ctx`, as the entry of a
// new run would (the parent, the saved globals and the native stack are the
// same), on `block`, or on a block taken as a new run takes one when null.
// The new frame's address; null, with the context as it was, when the body
// is not one RunsAgain accepts.
// `lastFrameKept`: `block` is the context's, whose frame is the first body's
// of the run that just ended, its try record cleared.
inline __attribute__((always_inline)) uint8_t* StartRun(VMExecContext* ctx, CCode* code, VMRunAgain* again,
                                                         uint8_t* block, bool lastFrameKept)
{
    CodeRecord* const record = code->codeRecord;
    if (!RunsAgain(code, record)) return nullptr;
    if (block == nullptr && (block = TakeStackBlock()) == nullptr) return nullptr;
    const int32_t n = std::max(code->argumentCount, 2);
    ctx->child = nullptr;
    ctx->stack = block;
    ctx->stackSize = VM_STACK_SIZE;
    ctx->localsBorrowed = 0;
    ctx->spareWord = 0;
    ctx->currentInstruction = 0;
    uint8_t* const end = block + VM_STACK_SIZE;
    RValue* const base = reinterpret_cast<RValue*>(end - 16 - 16 * static_cast<int64_t>(n));
    memcpy(static_cast<void*>(base), again->first, 16);
    memcpy(static_cast<void*>(base + 1), again->second, 16);
    for (int32_t i = 2; i < n; ++i) RValue_SetUndefined(&base[i]);
    g_CurrentArgCount = n;
    g_CurrentArgs = base;
    g_ArrayOwnerStamp = reinterpret_cast<int64_t>(again->self);
    // A first body's frame is written only by SetFirstBody and by the try
    // handlers (its try record): the last run's, when the new one goes in
    // its place (as many arguments), still holds what SetFirstBody would
    // write.
    const bool frameHeld = lastFrameKept && reinterpret_cast<uint8_t*>(base) - sizeof(VMFrame) ==
                                                reinterpret_cast<uint8_t*>(ctx->frame);
    SetFirstBody(ctx, code, record, again->self, again->other, base, n, end, frameHeld);
    ctx->instructionIndex = record->startIndex;
    ctx->handlers = record->handlers;
    ctx->offsetMap = record->offsetMap;
    again->resultPending = true;
    return reinterpret_cast<uint8_t*>(ctx->frame);
}

// Hands the last run's result to `again` and sets up the run it asks for
// (StartRun); null when no run follows.
inline __attribute__((always_inline)) uint8_t* NextRun(VMExecContext* ctx, RValue* result, VMRunAgain* again,
                                                        uint8_t* block)
{
    CCode* const code = again->next(again, result);
    return code != nullptr ? StartRun(ctx, code, again, block, false) : nullptr;
}

// StartRun in the context's block for a body other than the last run's.
__attribute__((noinline)) uint8_t* StartOtherRun(VMExecContext* ctx, CCode* code, VMRunAgain* again)
{
    return StartRun(ctx, code, again, ctx->stack, true);
}

// The loop's way to the next run: at the ret.v that ends the first body,
// when the finish would take the returned variable as the result (just it
// left above the frame, nothing stopped, no try record), the result is
// handed over there and the next run starts in the same block. Null: the
// run finishes as usual.
// Not tested here, as they hold whenever the loop comes here for a context
// named in g_AgainContext: `again` still waits for this run's result (it is
// taken only here and in NextRun, each of which then starts a run or ends
// this one); the result is there (VM_ExecTwoAgain names no context
// without); the body that just ended passed RunsAgain.
inline __attribute__((always_inline)) uint8_t* RunAgainAtReturn(VMExecContext* ctx, uint8_t* sp, RValue* result,
                                                    ptrdiff_t baseFrame, uint32_t fatalStops)
{
    VMRunAgain* const again = g_Again;
    uint8_t* const frameAddress = reinterpret_cast<uint8_t*>(ctx->frame);
    if (g_PendingCatch.pending || g_Trace || ctx->callDepth != 0 || ctx->locals != nullptr ||
        sp + 16 != frameAddress || ctx->stackSize != static_cast<int32_t>(VM_STACK_SIZE) ||
        ctx->stack + VM_STACK_SIZE - frameAddress != baseFrame || g_FatalStopCount != fatalStops ||
        VMStack_Read<VMTryRecord*>(frameAddress + offsetof(VMFrame, tryRecord)) != nullptr)
        return nullptr;
    memcpy(static_cast<void*>(result), sp, 16);
    CCode* const code = again->next(again, result);
    if (code == nullptr) return nullptr;
    if (__builtin_expect(code != ctx->code, 0)) return StartOtherRun(ctx, code, again);
    // The same body again, at depth 0 in the same block with its frame where
    // it was. What the context and the frame hold is then what StartRun
    // would write, but for what a run changes (self, other, the position,
    // the arguments' values):
    // - the body's view (code, record, bytecode, length, line record, source
    //   text, name): a call saves it in the callee's frame and the return
    //   restores it (bytecode and length from the record, which never
    //   changes them), or leaves all but code and record stale for the sync
    //   (g_StaleBodyContext), which writes them from those two; nothing else
    //   writes it;
    // - frame, args, argCount: the return restores them from the frame, a
    //   catch from the try record of a body at this depth; a move of the
    //   block would have changed stackSize;
    // - handlers: the return takes the record's, which are set once; the
    //   offset map too, or the sync writes it from the record;
    // - child, spareWord, localsBorrowed: a nested run clears child when it
    //   ends; the others are the callee's at a call and the caller's again
    //   at the return;
    // - the frame: as StartRun's frameHeld.
    CodeRecord* const record = ctx->codeRecord;
    if (__builtin_expect(code->startOffset != record->startChecked, 0)) return nullptr;
    RValue* const base = ctx->args;
    const int32_t n = ctx->argCount;
    memcpy(static_cast<void*>(base), again->first, 16);
    memcpy(static_cast<void*>(base + 1), again->second, 16);
    for (int32_t i = 2; i < n; ++i) RValue_SetUndefined(&base[i]);
    g_CurrentArgCount = n;
    g_CurrentArgs = base;
    CScriptObject* const self = again->self;
    g_ArrayOwnerStamp = reinterpret_cast<int64_t>(self);
    ctx->self = self;
    ctx->other = again->other;
    ctx->currentInstruction = 0;
    ctx->pc = code->startOffset;
    ctx->instructionIndex = record->startIndex;
    again->resultPending = true;
    return frameAddress;
}

// VM_Exec's body, inlined into its callers: a caller that passes a constant
// argument count and no locals gets a copy without the branches for them.
inline __attribute__((always_inline)) void ExecBody(CCode* code, CScriptObject* self, CScriptObject* other,
                                                    RValue* result, CScriptObject* locals, int32_t argCount,
                                                    const RValue* args, const RValue* second = nullptr,
                                                    VMRunAgain* again = nullptr)
{
    CheckNativeStack(code);
    if (g_Trace) g_DebugOutput.Output("script = %s\n", code->name != nullptr ? code->name : "");

    CodeRecord* record = code->codeRecord;
    if (record == nullptr) return;
    uint8_t* block = TakeStackBlock();
    if (block == nullptr) return;

    // Every field is written before the context is used: these start at 0,
    // the rest are filled below. A new field must be added to one of them.
    static_assert(sizeof(VMExecContext) == 176, "every field of the context is written here or below");
    VMExecContext ctx;
    ctx.child = nullptr;
    ctx.stack = block;
    ctx.stackSize = VM_STACK_SIZE;
    ctx.localsBorrowed = 0;
    ctx.locals = nullptr;
    ctx.spareWord = 0;
    ctx.instructionIndex = 0;
    ctx.currentInstruction = 0;
    ctx.handlers = nullptr;
    ctx.offsetMap = nullptr;

    if (argCount < 0) argCount = 0;
    const int32_t n = std::max(code->argumentCount, argCount);
    // The arguments sit at the top of the block, 16 bytes below its end.
    int64_t baseOffset = static_cast<int64_t>(VM_STACK_SIZE) - 16 - 16 * static_cast<int64_t>(n);
    if (baseOffset < static_cast<int64_t>(VM_STACK_LOW_WATER)) {
        const int64_t bytes = 16 * static_cast<int64_t>(n) - VM_STACK_SIZE + VM_STACK_LOW_WATER;
        if (bytes > 0x7FFFFFF0) {
            ReleaseStackBlock(block);
            VM_Error("Too many arguments (%d) for %s", n, code->name != nullptr ? code->name : "<code>");
            return;
        }
        // The move and its reports read the context: all of it is 0 but
        // the block until it is filled below.
        ZeroSmall<sizeof ctx>(&ctx);
        ctx.stack = block;
        ctx.stackSize = VM_STACK_SIZE;
        uint8_t* at = MoveStack(block, &ctx, static_cast<uint32_t>(bytes));
        (void)at;
        if (ctx.stack == block) {
            ReleaseStackBlock(block);
            return;
        }
        baseOffset += bytes;
    }
    uint8_t* end = ctx.stack + ctx.stackSize;
    RValue* base = reinterpret_cast<RValue*>(ctx.stack + baseOffset);
    // Bit for bit: the values stay the caller's. A callback passes a few:
    // copied in place, without the library call's start-up.
    if (argCount > 0 && args != nullptr) {
        if (argCount <= 4) {
            // Unrolled: a callback's one or two arguments are a store each.
            memcpy(static_cast<void*>(base), args, 16);
            if (argCount >= 2) memcpy(static_cast<void*>(base + 1), second != nullptr ? second : args + 1, 16);
            if (argCount >= 3) memcpy(static_cast<void*>(base + 2), args + 2, 16);
            if (argCount == 4) memcpy(static_cast<void*>(base + 3), args + 3, 16);
        } else {
            memcpy(static_cast<void*>(base), args, 16 * static_cast<size_t>(argCount));
        }
    }
    for (int32_t i = (args != nullptr ? argCount : 0); i < n; ++i) RValue_SetUndefined(&base[i]);

    ExecScope scope{&ctx, g_CurrentArgCount, g_CurrentArgs};
    g_CurrentArgCount = n;
    g_CurrentArgs = base;
    g_ArrayOwnerStamp = reinterpret_cast<int64_t>(self);

    SetFirstBody(&ctx, code, record, self, other, base, n, end);
    ctx.parent = g_CurrentContext;
    if (ctx.parent != nullptr) ctx.parent->child = &ctx;
    g_CurrentContext = &ctx;

    // Checked once per record; the flag is set only by a successful check.
    // The start offset is checked when it is not the one the record last
    // accepted (the mark a script call also keeps).
    const int32_t start = code->startOffset;
    if (__builtin_expect(start != record->startChecked, 0)) {
        if (!record->checked && !Code_Prepare(code)) return;
        if (start < 0 || start > record->length ||
            (start < record->length && ((start & 3) != 0 || record->offsetMap[start / 4] < 0))) {
            ctx.handlers = record->handlers;
            ctx.offsetMap = record->offsetMap;
            VM_FatalError(&ctx,
                          "Malformed bytecode in %s: the start offset %d is not an instruction of the code (length %d)",
                          code->name != nullptr ? code->name : "<code>", start, record->length);
            return;
        }
        // A start at the end finds the index past the last instruction.
        record->startIndex = record->offsetMap[start / 4];
        record->startChecked = start;
    }
    // The loop starts at the index the check found (a catch and a return
    // into a body set their own).
    ctx.instructionIndex = record->startIndex;
    ctx.handlers = record->handlers;
    ctx.offsetMap = record->offsetMap;

    if (locals != nullptr) {
        ctx.locals = locals;
        ctx.localsBorrowed = 1;
    } else if (code->localsCount >= 1) {
        ctx.locals = Locals_Enter(code->localsCount, record);
        ctx.localsBorrowed = 0;
    }

    // The runs again need a result to hand over.
    if (again == nullptr || result == nullptr) {
        VM_Run(&ctx, result);
        return;
    }
    // The runs `again` asks for: in the loop while each ends as usual, else
    // after it (a new block; the last one may have grown).
    struct AgainScope {
        VMExecContext* context;
        VMRunAgain* again;
        ~AgainScope()
        {
            g_AgainContext = context;
            g_Again = again;
        }
    } againScope{g_AgainContext, g_Again};
    // A context is named only for a body that passed RunsAgain: the loop's
    // restart relies on it.
    if (RunsAgain(code, record)) {
        g_AgainContext = &ctx;
        g_Again = again;
    }
    VM_Run(&ctx, result);
    while (MayRunAgain(&ctx, again) && NextRun(&ctx, result, again, nullptr) != nullptr) VM_Run(&ctx, result);
}

} // namespace

void VM_Exec(CCode* code, CScriptObject* self, CScriptObject* other, RValue* result, CScriptObject* locals,
             int32_t argCount, RValue* args)
{
    ExecBody(code, self, other, result, locals, argCount, args);
}

// Both arguments are always there: the copy needs no test for the second.
__attribute__((nonnull(5, 6))) void VM_ExecTwo(CCode* code, CScriptObject* self, CScriptObject* other,
                                               RValue* result, const RValue* first, const RValue* second)
{
    ExecBody(code, self, other, result, nullptr, 2, first, second);
}

__attribute__((nonnull(5, 6, 7))) void VM_ExecTwoAgain(CCode* code, CScriptObject* self, CScriptObject* other,
                                                       RValue* result, const RValue* first, const RValue* second,
                                                       VMRunAgain* again)
{
    ExecBody(code, self, other, result, nullptr, 2, first, second, again);
}

// ---------------------------------------------------------------------------
// VM_Run
// ---------------------------------------------------------------------------

namespace {
// The labels VM_Run hands over when called without a context.
void* const* s_loopLabels = nullptr;
// Where the caller of a popped frame goes on, as the pop left it in the
// context: the loop takes it from here instead of reading it back. Null
// bytecode: the pop did not end in the caller's body (a corrupt frame, a
// frame without a code record, a record that would not predecode); the
// context then says what follows.
// With null bytecode, an index of kPopEnded says the pop put the context's
// pc at the end itself; any other leaves the context's position to be
// written as a return from the handler leaves it.
// With bytecode, `handlers` is the caller's record's table, read after
// everything the pop may call out to.
// `locals`: the caller's locals as the loop's plain return restored them,
// for the slot bank test without a load of what was just stored.
struct CallerPosition {
    const uint8_t* bytecode;
    int32_t pc;
    int32_t index;
    const VMHandler* handlers;
    CScriptObject* locals;
};
constexpr int32_t kPopEnded = -1;

// Resolves the script id at `operand` for a call.i site: its code entry
// and record, kept in `site` with the current call target epoch. False
// (the site left as it was) for an id of any other form, a missing script
// or one without a code record, which the handler takes.
__attribute__((noinline, cold)) bool FillScriptCallSite(VMScriptCallSite* site, const uint8_t* operand)
{
    int32_t id;
    memcpy(&id, operand, 4);
    const uint32_t scriptIndex = static_cast<uint32_t>(id) - FUNCTION_ID_SCRIPT_BASE;
    if (scriptIndex >= g_ScriptIdIndexLimit) return false;
    CScript* const script = g_ScriptTable[scriptIndex];
    CCode* const code = script != nullptr ? script->code : nullptr;
    CodeRecord* const record = code != nullptr ? code->codeRecord : nullptr;
    if (record == nullptr) return false;
    *site = VMScriptCallSite{g_CallTargetEpoch, code, record};
    return true;
}

// Where the loop takes a body's tables and local slots again: after a
// handler or at a run's start, at its own call, at its own return.
enum ReloadAt { kAtReload, kAtCall, kAtReturn };
template <ReloadAt At>
constexpr std::integral_constant<ReloadAt, At> kReloadAt{};

// The pop of a script call's frame and the return of its result (below).
// A `Size` of kResultInPlace (SameTable): the result is the callee's last
// argument, a plain number, and `sp` points at it.
constexpr int kResultInPlace = -2;
// `blockEnd` (SameTable): the block's end, as the loop keeps it.
template <int Size, bool LazyBody = false, bool SameTable = false>
__attribute__((always_inline)) inline uint8_t* ReturnFromCall(uint8_t* sp, VMExecContext* ctx,
                                                               CallerPosition* at = nullptr,
                                                               uint8_t* blockEnd = nullptr,
                                                               CodeRecord* callerRecord = nullptr);

// The loop's return can keep its table and skip the pop's tests (PopFrame's
// SameTable) when the current frame is sound, holds no profiler mark or try
// record, and its caller's record runs on `table`: records that share a
// table share the predecoded form, and with it the bytecode, offset map and
// loop tables. The caller's record when it is, which the pop takes from
// here; else null.
__attribute__((always_inline)) inline CodeRecord* LoopFrameIsPlain(const VMExecContext* ctx, const VMHandler* table)
{
    const uint8_t* const frame = reinterpret_cast<const uint8_t*>(ctx->frame);
    if (__builtin_expect(frame == nullptr, 0)) return nullptr;
#define QV_FRAME_GET(field) VMStack_Read<decltype(VMFrame::field)>(frame + offsetof(VMFrame, field))
    CodeRecord* const callerRecord = QV_FRAME_GET(codeRecord);
    const bool plain = QV_FRAME_GET(marker) == VMFRAME_MARKER &&
                       (QV_FRAME_GET(spare) | reinterpret_cast<int64_t>(QV_FRAME_GET(tryRecord))) == 0 &&
                       callerRecord != nullptr && callerRecord->handlers == table;
    return plain ? callerRecord : nullptr;
#undef QV_FRAME_GET
}
} // namespace

void* const* VM_LoopLabels()
{
    static void* const* const labels = [] {
        VM_Run(nullptr, nullptr);
        return s_loopLabels;
    }();
    return labels;
}

// Without the straight-line vectorizer: it pairs the 8-byte field copies of
// the call and the return into 16-byte moves built through a stack slot (a
// store, a load and a shuffle for each pair), which the loop pays per call.
// With the scheduling pass before register allocation, in its register
// pressure aware form: it leaves the call, the method call and the return a
// few instructions shorter.
__attribute__((optimize("no-tree-slp-vectorize", "sched-pressure", "schedule-insns"))) void
VM_Run(VMExecContext* ctx, RValue* result)
{
    // Threaded dispatch over the predecoded loop kinds: each body's tables
    // hold the label of every instruction's kind (VM_LoopLabels takes this
    // table). The position of the body (pc, instruction index, code tables)
    // lives in locals; the context gets the current instruction, pc and
    // index before every handler, the only place where anything can raise,
    // call out or look at them, and the locals are taken back from the
    // context after it.
    static void* const kDispatch[VMF_COUNT] = {
        &&op_handler, &&op_push_imm, &&op_push4, &&op_push8, &&op_push_arg,
        &&op_push_local, &&op_pop_local, &&op_b, &&op_bt, &&op_bf,
        &&op_add_vv, &&op_sub_vv, &&op_add_vi, &&op_sub_vi, &&op_set_vi,
        &&op_local_test_branch, &&op_local_local_arith, &&op_local_int_arith, &&op_push_vlocal, &&op_popz_v,
        &&op_conv_vi, &&op_push_field, &&op_pop_field, &&op_dup_v, &&op_push_global,
        &&op_push_builtin, &&op_pop_builtin, &&op_add_vd, &&op_sub_vd, &&op_push_local_elem,
        &&op_pop_local_elem, &&op_arg_test_branch, &&op_arg_int_arith, &&op_local_int_arith_b, &&op_mul_vv,
        &&op_local_elem_store, &&op_local_elem_accum, &&op_call_script, &&op_ret_v, &&op_exit,
        &&op_field_test_branch, &&op_field_arith, &&op_field_arith_b, &&op_struct_field_arith, &&op_arg_arith_call,
        &&op_call_method, &&op_call_field_method, &&op_local_loop_b, &&op_arg_int_arith_local, &&op_push_local_ret,
        &&op_local_field_method, &&op_push_local_pair, &&op_dup_i, &&op_dup_8, &&op_dup_swap_i, &&op_arith_ii, &&op_arith_raw,
        &&op_set_ii, &&op_int_test_branch, &&op_int_arith_imm, &&op_stack_loop_b,
        &&op_arg_pair_add, &&op_arg_pair_sub, &&op_arg_pair_mul,
        &&op_push_arg_ret, &&op_add_vv_ret, &&op_sub_vv_ret, &&op_add_vv_pop_local, &&op_sub_vv_pop_local,
        &&op_local_counter_lt_b, &&op_arg_int_arith_local_ret, &&op_builtin_arith,
        &&op_end,
    };
    static_assert(VMF_COUNT == 73, "every loop kind has its label");
    // Without a context: only the table is wanted.
    if (__builtin_expect(ctx == nullptr, 0)) {
        s_loopLabels = kDispatch;
        return;
    }
    ++g_VMRunCount;
    int32_t savedArgCount = g_CurrentArgCount;
    g_CurrentContext = ctx;
    uint8_t* sp = reinterpret_cast<uint8_t*>(ctx->frame);
    // The frame by its distance from the block's end: the block moves when
    // the stack grows.
    auto frameFromEnd = [ctx] { return ctx->stack + ctx->stackSize - reinterpret_cast<uint8_t*>(ctx->frame); };
    ptrdiff_t baseFrame = frameFromEnd();
    const uint32_t fatalStops = g_FatalStopCount;
    // The index of the ret or exit that ended the first body in the loop,
    // else -1 (the end is found from the context).
    int32_t returnIndex = -1;
    // That ret was a ret.v of a variable (its loop kind says so): the finish
    // need not decode it again.
    bool returnedVariable = false;


    // Slots of the current body's locals by the dense index of predecode,
    // found on first use. Good while the body, its locals struct and the
    // stamp of its map stay as they were: only a handler can change them, and
    // the loop looks after each one. The last entry stays null.
    // Each call depth keeps its slots in a bank of its own (four depths deep,
    // by the depth's low bits), stamped with the body, its tables, locals
    // struct and map stamp they were found for: a call leaves the caller's bank
    // as it is and the return finds the slots still there when the stamps
    // still match, so a loop that calls neither copies nor finds its locals
    // again per call. A deeper call that shares the bank overwrites it, and
    // the stamps then send the return to clear it.
    // The loop reads the slots and what they were found for through the
    // current bank alone, so taking a bank again is one pointer.
    struct SlotBank {
        // The body's locals struct and record the slots were found for.
        const CScriptObject* locals;
        const CodeRecord* record;
        // The record's tables it was found for: they never change once made,
        // so the same tables stand for the same local indices and count.
        const VMLoopTables* tables;
        // locals when it is a struct, else null (a block has no map, nor has
        // the scratch bank): what the stamp is read from while the context
        // still has these locals.
        const CScriptObject* mapOwner;
        uint64_t stamp; // the map stamp of mapOwner, 0 without one
        RValue* slots[VM_CACHED_LOCALS + 1];
        // A bank a power of two long: its place by depth is one shift.
        uint8_t padding[512 - 40 - 8 * (VM_CACHED_LOCALS + 1)];
    };
    static_assert(sizeof(SlotBank) == 512, "a bank is found by a shift");
    constexpr int32_t kSlotBanks = 4;
    // The banks by depth, and the thread's scratch bank of the bodies that
    // keep no slot: its slots, map owner and stamp stay null (nothing is
    // ever kept in them, so no run clears them), and only its locals and
    // record follow the body. Nested runs share it: a run that finds its
    // locals or record changed there takes it again.
    SlotBank slotBanks[kSlotBanks];
    static thread_local SlotBank scratchBank;
    // A run starts with no bank kept: the locals of none (no locals
    // pointer is 2: a struct's is aligned, a block's has bit 0 set), so the
    // lookup's first test sends a bank to be filled before what else it
    // holds (native stack left by another run) is read. Plain stores of a
    // constant: this runs on every event and callback.
    const CScriptObject* const noLocals = reinterpret_cast<const CScriptObject*>(uintptr_t{2});
    for (SlotBank& bank : slotBanks) bank.locals = noLocals;
    // The tables of a bank filled but not kept: no record has them.
    static const VMLoopTables notKept{};
    SlotBank* slotBank = &scratchBank;
    // The bank the caller of the body last entered by the loop's own call had
    // (when the call took another): what the return to that caller takes back
    // when it still holds the caller's slots, without finding its bank by
    // depth. Always one of this run's banks or the scratch bank.
    // Until a call sets it: a bank that holds no body's slots (no return
    // has a null record).
    static SlotBank noBank;
    SlotBank* callerBank = &noBank;
    const uint8_t* localIndex = nullptr;
    // Most bodies keep a few locals: up to kFewSlots are set as one fixed
    // block (the entries past the count are never read). Plain stores: this
    // runs on every call, and a memset here is compiled for size.
    constexpr int32_t kFewSlots = 4;
    static_assert(kFewSlots <= VM_CACHED_LOCALS, "the fixed block fits the slot arrays");
    // The scratch bank for the body the context now runs (its locals and
    // record as given).
    auto TakeScratchBank = [&](const CScriptObject* locals, const CodeRecord* record) __attribute__((always_inline)) {
        scratchBank.locals = locals;
        scratchBank.record = record;
        slotBank = &scratchBank;
    };
    // Whether `bank` still holds the slots of `slotsLocals` for `slotsRecord`:
    // the reload's quick test. A bank is only ever filled for its locals and
    // record (whose tables never change), and is filled again, or its map
    // stamp moves, before anything else can be true of it.
    auto BankHolds = [&](const SlotBank* const bank, const CScriptObject* const slotsLocals,
                         const CodeRecord* const slotsRecord) __attribute__((always_inline)) {
        // Without a map owner the stamp is 0 and stays so.
        return slotsLocals == bank->locals && slotsRecord == bank->record &&
               (bank->mapOwner == nullptr || VariableMap_StampOf(bank->mapOwner) == bank->stamp);
    };
    // Called when the body, its locals struct or its stamp changed, with the
    // context's locals and record. `at`: kAtReload, from the context; the
    // loop's call and return pass the record they hold, known not null there
    // (kAtCall, kAtReturn). The call keeps the caller's bank for the return,
    // which tries it first: between the two, only a deeper call can have
    // filled it again (a call as deep as the banks go round), and a struct
    // made for the caller's block, or its map changed, show in its locals or
    // stamp (a `with`, the debugger, a collection all go through the struct).
    // `sameTable`: true when the handler table did not change (the local
    // indices at hand stay right).
    auto ResetLocalSlots = [&](const CScriptObject* const slotsLocals, const CodeRecord* const slotsRecord,
                               auto at, auto sameTable) __attribute__((always_inline)) {
        if constexpr (decltype(at)::value != kAtReload) {
            if (slotsRecord == nullptr) __builtin_unreachable();
        }
        if constexpr (decltype(at)::value == kAtCall) callerBank = slotBank;
        if constexpr (decltype(at)::value == kAtReturn) {
            if (SlotBank* const kept = callerBank; BankHolds(kept, slotsLocals, slotsRecord)) {
                const VMLoopTables* const tables = slotsRecord->loopTables;
                localIndex = tables != nullptr ? tables->localIndex : nullptr;
                slotBank = kept;
                return;
            }
        }
        const size_t bankAt = static_cast<uint32_t>(ctx->callDepth) & (kSlotBanks - 1);
        SlotBank& bank = slotBanks[bankAt];
        // Every call and return lands here: the bank of the depth still kept
        // for this body and locals struct (the caller's, when no deeper call
        // shared it; the callee's, when a block at the same place was there
        // before) is taken on the fewest tests. A stamped bank's locals are
        // never null. The slots follow from the locals and the tables alone
        // (records with the same bytecode share their tables, and with them
        // every dense index), so the record is not compared: a bank taken
        // for another record that shares the tables keeps its own record,
        // and the next reload's quick test sends it here again.
        // A stamped bank's map owner is its locals when they are a struct,
        // else null: a block (tested on the pointer at hand) has no stamp.
        if (bank.locals == slotsLocals && slotsRecord != nullptr && bank.tables == slotsRecord->loopTables &&
            (Locals_IsLazy(slotsLocals) || VariableMap_StampOf(slotsLocals) == bank.stamp)) {
            // On the same handler table the indices at hand are these: a
            // table is one predecoded form's, and so are its loop tables.
            if constexpr (!decltype(sameTable)::value) localIndex = bank.tables->localIndex;
            slotBank = &bank;
            return;
        }
        const VMLoopTables* const recordTables = slotsRecord != nullptr ? slotsRecord->loopTables : nullptr;
        localIndex = recordTables != nullptr ? recordTables->localIndex : nullptr;
        const int32_t slotsCount = recordTables != nullptr ? recordTables->names.count : 0;
        // No local is kept: every dense index is the uncached one; or no
        // locals (a body that declares none): no slot is found or kept (every
        // inline read and store of a local goes to the handler, and one that
        // makes the struct changes ctx->locals). Either way the scratch bank's
        // nulls serve, and the banks stay as they are for the caller's return.
        if (slotsCount <= 0 || slotsLocals == nullptr) {
            TakeScratchBank(slotsLocals, slotsRecord);
            return;
        }
        // A block of locals whose struct is not made yet has no map: its
        // slots are all there from the start, unset until stored (stamp 0).
        const bool lazy = Locals_IsLazy(slotsLocals);
        const CScriptObject* const mapOwner = lazy ? nullptr : slotsLocals;
        // A block is made for its record's dense indices: the same block for
        // the same record has its slots where the bank points.
        slotBank = &bank;
        RValue** const localSlots = bank.slots;
        bank.slots[VM_CACHED_LOCALS] = nullptr;
        bank.record = slotsRecord;
        bank.locals = slotsLocals;
        bank.tables = recordTables;
        bank.mapOwner = mapOwner;
        bank.stamp = VariableMap_StampOf(mapOwner);
        if (lazy) {
            RValue* const slots = Locals_LazyBlock(slotsLocals)->Slots();
            const int32_t blockCount = Locals_LazyBlock(slotsLocals)->names->count;
            if (__builtin_expect(blockCount == slotsCount && slotsCount <= kFewSlots, 1)) {
                // Entries past the count are never read: one fixed block.
                for (int32_t i = 0; i < kFewSlots; ++i) localSlots[i] = slots + i;
                return;
            }
            // Not the block's own count: filled, never kept.
            if (blockCount != slotsCount) bank.tables = &notKept;
            const int32_t n = std::min(blockCount, slotsCount);
            for (int32_t i = 0; i < n; ++i) localSlots[i] = slots + i;
            for (int32_t i = n; i < slotsCount; ++i) localSlots[i] = nullptr;
            return;
        }
        if (__builtin_expect(slotsCount <= kFewSlots, 1)) {
            localSlots[0] = nullptr;
            localSlots[1] = nullptr;
            localSlots[2] = nullptr;
            localSlots[3] = nullptr;
            static_assert(kFewSlots == 4, "the fixed block is cleared entry by entry");
        } else {
            for (int32_t i = 0; i < slotsCount; ++i) localSlots[i] = nullptr;
        }
    };

    // The loop's call of a body on the tables at hand that got a block made
    // inline for `tables` (its record's): ResetLocalSlots at the call, whose
    // tests of the locals (not null, a block) and of the record's tables the
    // push has answered already.
    auto TakeCallBlockBank = [&](const CScriptObject* const block, const CodeRecord* const record,
                                 const VMLoopTables* const tables) __attribute__((always_inline)) {
        callerBank = slotBank;
        SlotBank* bank = &slotBanks[static_cast<uint32_t>(ctx->callDepth) & (kSlotBanks - 1)];
        // One register for the bank: else its address is made twice over,
        // once to compare through and once to keep.
        asm("" : "+r"(bank));
        if (__builtin_expect(bank->locals == block && bank->tables == tables, 1)) {
            slotBank = bank;
            return;
        }
        ResetLocalSlots(block, record, kReloadAt<kAtCall>, std::true_type{});
    };

    // The bank for the body the context now runs on the tables at hand
    // (the local indices stay as they are). A body without locals reads
    // and stores every local through its handler: the only bank taken with
    // null locals, the scratch bank, keeps no slot at all and serves it
    // whatever record it was taken for, so a call or a return between two
    // such bodies stores and tests nothing more.
    auto RetakeSlotBank = [&](const CScriptObject* const slotsLocals, const CodeRecord* const slotsRecord,
                              auto at) __attribute__((always_inline)) {
        if constexpr (decltype(at)::value == kAtReload) {
            if (__builtin_expect(!BankHolds(slotBank, slotsLocals, slotsRecord), 0))
                ResetLocalSlots(slotsLocals, slotsRecord, at, std::false_type{});
        } else if (slotsLocals == nullptr) {
            // Already the scratch bank: it stays, with the record it was
            // taken for. That record may be another body's, but one on the
            // same handler table, so of the same predecoded form: the same
            // tables, bytecode and offset map. The run-again road at the
            // first body's end, which skips the reload when the next run's
            // record is the bank's, finds them right either way.
            if (slotBank->locals != nullptr) {
                if constexpr (decltype(at)::value == kAtCall) callerBank = slotBank;
                TakeScratchBank(nullptr, slotsRecord);
            }
        } else if constexpr (decltype(at)::value == kAtCall) {
            // The loop's call hands the body fresh locals (none live has
            // their address): the caller's bank cannot hold them.
            ResetLocalSlots(slotsLocals, slotsRecord, at, std::true_type{});
        } else {
            // The innermost return finds the caller's bank kept by its call;
            // the callee's bank may still hold the caller's slots where both
            // took the scratch bank.
            // Read once: kept to test and to take (else read again between).
            SlotBank* kept = callerBank;
            asm("" : "+r"(kept));
            if (BankHolds(kept, slotsLocals, slotsRecord)) slotBank = kept;
            else if (!BankHolds(slotBank, slotsLocals, slotsRecord))
                ResetLocalSlots(slotsLocals, slotsRecord, kReloadAt<kAtReload>, std::false_type{});
        }
    };

    for (;;) {
        try {
            for (;;) {
                // Entered afresh (also after a catch): nothing cached holds.
                // The first reload takes a bank (no handlers are at hand yet).
                scratchBank.locals = nullptr;
                scratchBank.record = nullptr;
                slotBank = &scratchBank;
                {
                    const uint8_t* bytecode;
                    const VMHandler* handlers = nullptr;
                    void* const* kindLabels = nullptr;
                    VMFieldCache* fieldCaches = nullptr;
                    const VMFusedOperands* const* fusedSites = nullptr;
                    // The stack's low-water mark: a dispatch below it grows the block first.
                    const uint8_t* stackLimit;
                    // The loop's own script call runs while sp is at or above
                    // this: room for the frame over the mark, in a block not
                    // past the recursion limit (else never). Set with
                    // stackLimit, the only places the block can have changed.
                    uintptr_t callLimit;
                    // The block's end, which frame distances are taken from:
                    // set with stackLimit.
                    uint8_t* blockEnd;
                    intptr_t pc;
                    intptr_t index;
                    uint32_t word;
                    // The site entry and argument count of the script call
                    // about to run (call_script_at_site).
                    VMScriptCallSite* callSite;
                    int32_t callArgc;

#define QV_STACK_BASE (stackLimit - VM_STACK_LOW_WATER)
#define QV_SET_STACK_LIMIT()                                                                                           \
    do {                                                                                                               \
        stackLimit = ctx->stack + VM_STACK_LOW_WATER;                                                                  \
        blockEnd = ctx->stack + ctx->stackSize;                                                                        \
        callLimit = ctx->stackSize > VM_SCRIPT_CALL_STACK_LIMIT                                                        \
                        ? UINTPTR_MAX                                                                                  \
                        : reinterpret_cast<uintptr_t>(stackLimit) + sizeof(VMFrame) + 16;                              \
    } while (0)
#define QV_RELOAD()                                                                                                    \
    do {                                                                                                               \
        bytecode = ctx->bytecode;                                                                                      \
        pc = ctx->pc;                                                                                                  \
        index = ctx->instructionIndex;                                                                                 \
        QV_SET_STACK_LIMIT();                                                                                          \
        QV_RELOAD_TABLES();                                                                                            \
        /* A handler may leave pc anywhere: past the end ends the body. */                                             \
        if (__builtin_expect(pc >= ctx->length, 0)) goto body_end;                                                     \
    } while (0)
// The tables and kept local slots of the body the context now runs; a call
// and a return set the position themselves from what they hold already.
#define QV_RELOAD_TABLES() QV_RELOAD_TABLES_OF(ctx->codeRecord, ctx->handlers, kReloadAt<kAtReload>)
// The same for `bodyRecord` and `bodyTable` (the record's own table, at the
// loop's call and return, which leave the context's stale, with `at` saying
// which). `bodyRecord` is the context's record, as the caller holds it.
#define QV_RELOAD_TABLES_OF(bodyRecord, bodyTable, at)                                                                 \
    do {                                                                                                               \
        if ((bodyTable) != handlers) {                                                                                 \
            /* Another table (or a record predecoded again): new kinds and local indices. */                            \
            handlers = (bodyTable);                                                                                    \
            const VMLoopTables* const tables = LoopTablesFor(ctx, (bodyRecord), handlers);                             \
            kindLabels = tables->labels;                                                                               \
            fieldCaches = tables->fieldCaches;                                                                         \
            fusedSites = tables->fusedSites;                                                                           \
            ResetLocalSlots(ctx->locals, (bodyRecord), at, std::false_type{});                                         \
        } else {                                                                                                       \
            /* The same table: the same local indices. */                                                              \
            RetakeSlotBank(ctx->locals, (bodyRecord), at);                                                             \
        }                                                                                                              \
    } while (0)
// No end test: the entry past a body's last instruction has the kind
// VMF_END, and every move of the position lands on an instruction or on
// that entry (branch targets and start offsets are checked at predecode).
// No word either: the dispatch may be at the end, where there is none to
// read; the kinds that decode it read it first (QV_WORD).
#define QV_DISPATCH()                                                                                                  \
    do {                                                                                                               \
        if (__builtin_expect(sp < stackLimit, 0)) goto grow;                                                           \
        goto* kindLabels[index];                                                                                       \
    } while (0)
#define QV_NEXT(size)                                                                                                  \
    do {                                                                                                               \
        pc += (size);                                                                                                  \
        ++index;                                                                                                       \
        QV_DISPATCH();                                                                                                 \
    } while (0)
// After an inline case that leaves the stack no deeper than it found it: the
// room checked before that case was dispatched still holds, so the check is
// skipped. Every dispatch after something that pushes (or after a handler)
// keeps the check.
#define QV_DISPATCH_SAME_DEPTH()                                                                                       \
    do {                                                                                                               \
        goto* kindLabels[index];                                                                                       \
    } while (0)
// The word of the instruction at pc, for the kinds that decode it.
#define QV_WORD() memcpy(&word, bytecode + pc, 4)
// The offset map of the body at hand, for the branches the predecode left
// unfused: the context's record is the body's at every inline kind (records
// on one table share one map), so the loop keeps no copy that each call
// would write.
#define QV_OFFSET_MAP() (ctx->codeRecord->offsetMap)
#define QV_NEXT_SAME_DEPTH(size)                                                                                       \
    do {                                                                                                               \
        pc += (size);                                                                                                  \
        ++index;                                                                                                       \
        QV_DISPATCH_SAME_DEPTH();                                                                                      \
    } while (0)

                    QV_RELOAD();
                    QV_DISPATCH();

                grow:
                    sp = MoveStack(sp, ctx, VM_STACK_GROW_STEP);
                    if (ctx->stack == QV_STACK_BASE) {
                        // The stack could not grow: the run stops.
                        pc = ctx->length;
                        goto body_end;
                    }
                    QV_SET_STACK_LIMIT();
                    QV_DISPATCH();

                op_handler:
                    VM_SyncBodyContext();
                    QV_WORD();
                    ctx->currentInstruction = pc;
                    ctx->pc = pc + static_cast<int32_t>(Instruction_Size(word));
                    ctx->instructionIndex = index + 1;
                    {
                        uint8_t* const before = sp;
                        sp = handlers[index](word, sp, const_cast<uint8_t*>(bytecode) + pc + 4, ctx);
                        if (__builtin_expect(g_PendingCatch.pending, 0)) {
                            // The catch works from the stack as the instruction
                            // found it (its handler dealt with its own entries).
                            sp = before;
                            // A handler of an outer run catches: leave through the
                            // native code in between.
                            if (g_PendingCatch.target != ctx) throw VMCatchUnwind{};
                            sp = ResumeAtCatch(ctx, sp);
                        }
                    }
                // The position and tables from the context, after anything
                // that may have changed them (one copy for the kinds that
                // call or return, too).
                reload:
                    QV_RELOAD();
                    QV_DISPATCH();

                op_push_imm:
                    QV_WORD();
                    sp -= 4;
                    VMStack_Write<int32_t>(sp, Instr_Immediate(word));
                    QV_NEXT(4);

                op_push4:
                    sp -= 4;
                    memcpy(sp, bytecode + pc + 4, 4);
                    QV_NEXT(8);

                op_push8:
                    sp -= 8;
                    memcpy(sp, bytecode + pc + 4, 8);
                    QV_NEXT(12);

                // A named parameter holding a number: a copy of the argument
                // (anything else: the push's handler).
                op_push_arg: {
                    const uint8_t* const arg = PlainArgOf(localIndex[index], ctx);
                    if (arg == nullptr) goto op_handler;
                    sp -= 16;
                    memcpy(sp, arg, 16);
                    QV_NEXT(8);
                }

// The current bank, read from its home on the native stack: the loop
// holds too many values to keep it in a register, and letting the register
// allocator try makes it reload the bank at every dispatch.
#define QV_BANK() ([&]() __attribute__((always_inline)) { asm("" : "+m"(slotBank)); return slotBank; }())
// The slot kept for dense index `dense`, or null while none is.
#define QV_KEPT_SLOT(dense) (QV_BANK()->slots[dense])
// The slot of the local with dense index `dense` whose reference is at
// `refAt`, kept by that index; a local not there yet, or no locals struct:
// the handler of the instruction at pc (a fused sequence's first piece). In
// a body whose struct is not made yet (Locals_IsLazy) the slot is in its
// block: only plain numbers may be stored there, and an unset slot is a
// local not set.
#define QV_LOCAL_SLOT_AT(slotVar, dense, refAt)                                                                        \
    RValue* slotVar = QV_KEPT_SLOT(dense);                                                                             \
    if (__builtin_expect(slotVar == nullptr, 0)) {                                                                     \
        /* The dense index is read again here: kept live past the test it */                                           \
        /* costs every inline read a register move. */                                                                 \
        asm("" ::: "memory");                                                                                          \
        const uint32_t slotVar##Index = (dense);                                                                       \
        CScriptObject* const locals = ctx->locals;                                                                     \
        if (locals == nullptr || Locals_IsLazy(locals) || locals->variables == nullptr) goto op_handler;               \
        slotVar = locals->variables->Find(static_cast<int32_t>(VarRef_Slot(VMStack_Read<uint32_t>(refAt))));          \
        if (slotVar == nullptr) goto op_handler;                                                                       \
        if (slotVar##Index < VM_CACHED_LOCALS) QV_KEPT_SLOT(slotVar##Index) = slotVar;                                 \
    }
// The slot of the local the instruction names.
#define QV_LOCAL_SLOT(slotVar) QV_LOCAL_SLOT_AT(slotVar, localIndex[index], bytecode + pc + 4)
// The inline local read and store, as instructions of their own and as
// pieces of a fused sequence: the case they do not cover goes to the
// handler of the instruction at pc.
#define QV_PUSH_LOCAL()                                                                                                \
    do {                                                                                                               \
        QV_LOCAL_SLOT(v);                                                                                              \
        /* One test for the kinds that take more than a copy: a string, an */                                         \
        /* array and an unset local. */                                                                                \
        if (__builtin_expect(KindIn(KINDS_NOT_COPIED, v->kind), 0)) {                                                  \
            if ((v->kind & KIND_MASK) != VALUE_STRING) goto op_handler;                                                \
            /* A string gains its reference. */                                                                        \
            if (v->str != nullptr) ++v->str->count;                                                                    \
        }                                                                                                              \
        /* A struct needs no barrier: the value stack is no object, and the */                                       \
        /* collector scans it again before sweeping. */                                                                \
        sp -= 16;                                                                                                      \
        memcpy(sp, v, 16);                                                                                             \
    } while (0)
#define QV_POP_LOCAL()                                                                                                 \
    do {                                                                                                               \
        if (!KindIn(KINDS_PLAIN_NUMBER, VMStack_Read<uint32_t>(sp + 12))) goto op_handler;                             \
        QV_LOCAL_SLOT(slot);                                                                                           \
        /* A block holds plain numbers or unset slots only: nothing to release. */                                     \
        /* (The context's locals are the bank's: every reload sees to it.) */                                          \
        if (!Locals_IsLazy(ctx->locals) && !KindIn(KINDS_PLAIN_NUMBER, slot->kind)) goto op_handler;                   \
        memcpy(static_cast<void*>(slot), sp, 16);                                                                      \
        VMStack_WriteUndefined(sp);                                                                                    \
        sp += 16;                                                                                                      \
    } while (0)
// To the next piece of a fused sequence: no dispatch, the position moves on
// so that a piece that leaves its inline case meets its own handler there.
#define QV_STEP(size)                                                                                                  \
    do {                                                                                                               \
        pc += (size);                                                                                                  \
        ++index;                                                                                                       \
    } while (0)

                op_push_local:
                    QV_PUSH_LOCAL();
                    QV_NEXT(8);


                op_push_local_elem: {
                    // push.v a[i] of an array in a local, i in range and the
                    // element a number: the copy the general read makes. The
                    // index entry (4 bytes) gives way to the value. Anything
                    // else (no array, out of range, other kinds): the handler.
                    const int32_t i = VMStack_Read<int32_t>(sp);
                    QV_LOCAL_SLOT(v);
                    if ((v->kind & KIND_MASK) != VALUE_ARRAY) goto op_handler;
                    RefArray* const a = v->arr;
                    if (a == nullptr || i < 0 || i >= a->length) goto op_handler;
                    const RValue* const e = a->elements + i;
                    if (!IsPlainNumberKind(e->kind)) goto op_handler;
                    if (a->ownerStamp == 0) a->ownerStamp = g_ArrayOwnerStamp;
                    g_ArrayElementHolder = nullptr;
                    sp -= 12;
                    memcpy(sp, e, 16);
                    QV_NEXT(8);
                }

                op_pop_local_elem: {
                    // pop.v.v a[i] = number, a an array of this body's locals
                    // that the store may write in place (not immutable, no
                    // copy due), the element a number, or i at or past the end
                    // with the storage's zeroed spare slots reaching it (growth
                    // exactly as the element store computes it). Everything is
                    // checked before anything changes; the rest: the handler.
                    const int32_t i = VMStack_Read<int32_t>(sp);
                    uint8_t* const value = sp + 4;
                    if (i < 0 || !IsPlainNumberKind(VMStack_Read<uint32_t>(value + 12))) goto op_handler;
                    QV_LOCAL_SLOT(v);
                    if ((v->kind & KIND_MASK) != VALUE_ARRAY || !StoreElementInPlace(v->arr, i, value)) goto op_handler;
                    VMStack_WriteUndefined(value);
                    sp = value + 16;
                    QV_NEXT_SAME_DEPTH(8);
                }

                op_pop_local:
                    QV_POP_LOCAL();
                    QV_NEXT_SAME_DEPTH(8);

                op_popz_v: {
                    // A value that RValue_Free leaves alone; unset, counted
                    // and pointer values go to the handler.
                    const uint32_t k = VMStack_Read<uint32_t>(sp + 12) & KIND_MASK;
                    if (k == VALUE_UNSET || k == VALUE_STRING || k == VALUE_ARRAY || k == VALUE_PTR) goto op_handler;
                    VMStack_WriteUndefined(sp);
                    sp += 16;
                    QV_NEXT_SAME_DEPTH(4);
                }

                op_conv_vi: {
                    // An array index or integer argument: the number as DoConv
                    // gives it (reals and bools truncated towards zero).
                    const uint32_t k = VMStack_Read<uint32_t>(sp + 12) & KIND_MASK;
                    int32_t v;
                    if (k == VALUE_INT32) v = VMStack_Read<int32_t>(sp);
                    else if (IsRealLike(k)) v = VM_Trunc32(VMStack_Read<double>(sp));
                    else goto op_handler;
                    sp += 12;
                    VMStack_Write<int32_t>(sp, v);
                    QV_NEXT_SAME_DEPTH(4);
                }

                op_dup_v: {
                    // The top value copied below itself, with the reference
                    // the copy takes: a string's count (a struct needs no
                    // barrier, the copy staying on the value stack). Arrays
                    // (copy-on-write owners) go to the handler.
                    // A stack with no value above sp: the handler reports it.
                    if (QV_STACK_BASE + ctx->stackSize - sp < 16) goto op_handler;
                    const uint32_t k = VMStack_Read<uint32_t>(sp + 12) & KIND_MASK;
                    if (k == VALUE_ARRAY) goto op_handler;
                    memcpy(sp - 16, sp, 16);
                    if (k == VALUE_STRING)
                        if (RefString* const str = VMStack_Read<RefString*>(sp)) ++str->count;
                    sp -= 16;
                    QV_NEXT(4);
                }

                op_push_vlocal: {
                    // push.v of a local holding a number: what the general
                    // push gives (a copy).
                    const uint32_t li = localIndex[index];
                    const RValue* v = QV_BANK()->slots[li];
                    if (__builtin_expect(v == nullptr, 0)) {
                        CScriptObject* const locals = ctx->locals;
                        if (locals == nullptr || Locals_IsLazy(locals) || locals->variables == nullptr) goto op_handler;
                        RValue* const found = locals->variables->Find(
                            static_cast<int32_t>(VarRef_Slot(VMStack_Read<uint32_t>(bytecode + pc + 4))));
                        if (found == nullptr) goto op_handler;
                        if (li < VM_CACHED_LOCALS) QV_BANK()->slots[li] = found;
                        v = found;
                    }
                    if (!CopyToStack(sp - 16, v)) goto op_handler;
                    sp -= 16;
                    QV_NEXT(8);
                }

                op_push_field: {
                    // push.v of a user variable of self, other, the global
                    // object or the struct on the stack top (which the value
                    // replaces): a copy of the object's own slot. No object,
                    // an instance id, a global object that takes no
                    // variables, no own slot or a kind CopyToStack leaves:
                    // the handler.
                    const CScriptObject* o;
                    uint8_t* dest;
                    QV_WORD();
                    const int32_t scope = Instr_Immediate(word);
                    if (scope == VSCOPE_STACKTOP) {
                        if ((VMStack_Read<uint32_t>(sp + 12) & KIND_MASK) != VALUE_OBJECT) goto op_handler;
                        o = VMStack_Read<CScriptObject*>(sp);
                        dest = sp;
                    } else if (scope == VSCOPE_GLOBAL) {
                        o = g_GlobalObject;
                        if (o == nullptr || !o->IsExtensible()) goto op_handler;
                        dest = sp - 16;
                    } else {
                        o = scope == VSCOPE_SELF ? ctx->self : ctx->other;
                        dest = sp - 16;
                    }
                    if (o == nullptr) goto op_handler;
                    const RValue* const v = FieldSlot(fieldCaches + localIndex[index], o,
                                                      static_cast<int32_t>(VarRef_Slot(VMStack_Read<uint32_t>(bytecode + pc + 4))));
                    if (v == nullptr || !CopyToStack(dest, v)) goto op_handler;
                    sp = dest;
                    QV_NEXT(8);
                }

                op_push_global: {
                    // push.g: a copy of the global object's own slot, as the
                    // handler's copy (a string's count; no getter, no lookup
                    // state cleared; no barrier for the value stack). No global object,
                    // no own slot, unset (reported) or an array: the handler.
                    const CScriptObject* const o = g_GlobalObject;
                    if (o == nullptr) goto op_handler;
                    const RValue* const v = FieldSlot(fieldCaches + localIndex[index], o,
                                                      static_cast<int32_t>(VarRef_Slot(VMStack_Read<uint32_t>(bytecode + pc + 4))));
                    if (v == nullptr) goto op_handler;
                    const uint32_t k = v->kind & KIND_MASK;
                    if (k == VALUE_UNSET || k == VALUE_ARRAY) goto op_handler;
                    sp -= 16;
                    memcpy(sp, v, 16);
                    if (k == VALUE_STRING && v->str != nullptr) ++v->str->count;
                    QV_NEXT(8);
                }

                op_pop_field: {
                    // pop.v.v of a number into such a variable's own slot
                    // holding a number: nothing to release, no property, no
                    // barrier. The struct of a stack-top reference lies above
                    // the value.
                    CScriptObject* o;
                    uint8_t* value;
                    QV_WORD();
                    const int32_t scope = Instr_Immediate(word);
                    if (scope == VSCOPE_STACKTOP) {
                        if ((VMStack_Read<uint32_t>(sp + 12) & KIND_MASK) != VALUE_OBJECT) goto op_handler;
                        o = VMStack_Read<CScriptObject*>(sp);
                        value = sp + 16;
                    } else if (scope == VSCOPE_GLOBAL) {
                        o = g_GlobalObject;
                        if (o == nullptr || !o->IsExtensible()) goto op_handler;
                        value = sp;
                    } else {
                        o = scope == VSCOPE_SELF ? ctx->self : ctx->other;
                        value = sp;
                    }
                    if (o == nullptr || !IsPlainNumberKind(VMStack_Read<uint32_t>(value + 12))) goto op_handler;
                    RValue* const slot = FieldSlot(fieldCaches + localIndex[index], o,
                                                   static_cast<int32_t>(VarRef_Slot(VMStack_Read<uint32_t>(bytecode + pc + 4))));
                    if (slot == nullptr || !IsPlainNumberKind(slot->kind)) goto op_handler;
                    if (scope == VSCOPE_GLOBAL) {
                        // A global that was set keeps its flags.
                        memcpy(static_cast<void*>(slot), value, 8);
                        slot->kind = VMStack_Read<uint32_t>(value + 12);
                    } else {
                        memcpy(static_cast<void*>(slot), value, 16);
                    }
                    sp = value + 16;
                    QV_NEXT_SAME_DEPTH(8);
                }

                op_push_builtin: {
                    // push.v of a per-instance built-in whose accessors may be
                    // called from here (see BuiltinQuickAccess): the getter
                    // straight on the instance, as the general read calls it.
                    // What the getter refuses (no instance) or another built-in:
                    // the handler.
                    QV_WORD();
                    const CScriptObject* const o = BuiltinSiteObject(word, ctx);
                    if (o == nullptr) goto op_handler;
                    const BuiltinQuickAccess& quick = QuickBuiltin(bytecode + pc + 4);
                    if (const uint8_t* const instance = QuickFloatOf(quick, o)) {
                        // The getter's read without the call: the float as a real.
                        float f;
                        memcpy(&f, instance + quick.field.at, 4);
                        const double d = f;
                        uint64_t bits;
                        memcpy(&bits, &d, 8);
                        sp -= 16;
                        WriteEntry(sp, bits, 0, VALUE_REAL);
                        QV_NEXT(8);
                    }
                    const BuiltinVariableGetter get = quick.get;
                    if (get == nullptr) goto op_handler;
                    RValue result;
                    RValue_SetUnset(&result);
                    if (!get(reinterpret_cast<CInstance*>(const_cast<CScriptObject*>(o)), VM_NO_ARRAY_INDEX, &result) ||
                        !IsPlainNumberKind(result.kind))
                        goto op_handler; // nothing done: quick getters only read
                    sp -= 16;
                    memcpy(sp, &result, 16);
                    QV_NEXT(8);
                }

                op_pop_builtin: {
                    // pop.v.v of a plain number into such a built-in: its
                    // setter with a copy of the value, side effects and all.
                    QV_WORD();
                    CScriptObject* const o = const_cast<CScriptObject*>(BuiltinSiteObject(word, ctx));
                    if (o == nullptr || !IsPlainNumberKind(VMStack_Read<uint32_t>(sp + 12))) goto op_handler;
                    const BuiltinQuickAccess& quick = QuickBuiltin(bytecode + pc + 4);
                    RValue copy;
                    memcpy(static_cast<void*>(&copy), sp, 16);
                    if (uint8_t* const instance = QuickFloatOf(quick, o)) {
                        // The setter's store without the call.
                        StoreQuickFloat(quick.field, instance,
                                        static_cast<float>((copy.kind & KIND_MASK) == VALUE_REAL ? copy.real
                                                                                                 : RValue_GetReal(&copy)));
                        sp += 16;
                        QV_NEXT_SAME_DEPTH(8);
                    }
                    const BuiltinVariableSetter set = quick.set;
                    if (set == nullptr) goto op_handler;
                    if (!set(reinterpret_cast<CInstance*>(o), VM_NO_ARRAY_INDEX, &copy)) goto op_handler;
                    sp += 16;
                    QV_NEXT_SAME_DEPTH(8);
                }

                // Fused sequences (chosen at predecode, see VM_ChooseFusedOp):
                // the pieces run one after another as they would alone.
                // The local sequences run from their decoded operands, on
                // numbers only; anything else (another kind, a local not set
                // yet, the branch that pumps the messages) runs the pieces
                // from the first, which leave every observable state and
                // report errors at their own instruction. No index error
                // state is cleared here: every reader clears it before its
                // own element access, and these touch no element.
#define QV_FUSED() (*fusedSites[index])
// To an instruction whose index the record holds: the branch target, or
// the instruction after the sequence (predecode made sure both lie before
// the end), with the stack as deep as the sequence found it.
#define QV_FUSED_TO(toPc, toIndex)                                                                                     \
    do {                                                                                                               \
        pc = (toPc);                                                                                                   \
        index = (toIndex);                                                                                             \
        goto* kindLabels[index];                                                                                       \
    } while (0)
#define QV_DISPATCH_TARGET(f) QV_FUSED_TO((f).targetPc, (f).targetIndex)
// The instruction after a sequence of `n` instructions. The index moves by
// arithmetic, not by a load from the record: a loop's next record is then
// found without waiting on this one's.
#define QV_FUSED_NEXT_BY(f, n) QV_FUSED_TO((f).nextPc, index + (n))
// Past a back branch's linked test (four instructions at the branch target).
#define QV_FUSED_AFTER_TEST(f, t) QV_FUSED_TO((t).nextPc, (f).targetIndex + 4)
// The destination of a fused store: the first operand itself, or a local
// holding a number (a store leaves a number only over a number); whose
// reference is at `refAt`. Anything else runs the pieces.
#define QV_FUSED_DEST(d, first, f, refAt)                                                                              \
    RValue* d = (first);                                                                                               \
    if (((f).same & VM_FUSED_DEST_IS_FIRST) == 0) {                                                                    \
        QV_LOCAL_SLOT_AT(dest, (f).local[2], refAt);                                                                   \
        if (!IsNumberSlot(dest->kind)) goto op_push_local;                                                             \
        d = dest;                                                                                                      \
    }
                op_local_test_branch: {
                    // push.l local; int constant; set.i.v; bf/bt
                    const VMFusedOperands& f = QV_FUSED();
                    QV_LOCAL_SLOT_AT(a, f.local[0], bytecode + pc + 4);
                    if (__builtin_expect(((g_BranchCount + 1) & 0xFFFu) == 0, 0)) goto op_push_local;
                    const int decided = SlotTest(a, f);
                    if (decided < 0) goto op_push_local;
                    ++g_BranchCount;
                    if (decided == f.jumpWhen) QV_DISPATCH_TARGET(f);
                    QV_FUSED_NEXT_BY(f, 4);
                }

                op_local_local_arith: {
                    // push.l/push.v local twice; add/sub/mul.v.v; pop local
                    const VMFusedOperands& f = QV_FUSED();
                    if (RValue *const x = QV_KEPT_SLOT(f.local[0]), *const y = QV_KEPT_SLOT(f.local[1]);
                        __builtin_expect(x != nullptr && y != nullptr && (f.same & VM_FUSED_DEST_IS_FIRST) != 0 &&
                                             ((x->kind | y->kind) & KIND_MASK) == VALUE_REAL,
                                         1)) {
                        // Two reals back into the first: only its payload changes.
                        x->real = __builtin_expect(f.op == OP_ADD, 1) ? RealOp<OP_ADD>(x->real, y->real)
                                  : f.op == OP_SUB ? RealOp<OP_SUB>(x->real, y->real)
                                                   : RealOp<OP_MUL>(x->real, y->real);
                        QV_FUSED_NEXT_BY(f, 4);
                    }
                    QV_LOCAL_SLOT_AT(a, f.local[0], bytecode + pc + 4);
                    QV_LOCAL_SLOT_AT(b, f.local[1], bytecode + pc + 12);
                    // The store leaves a number only over a number; the first
                    // operand is one whenever the operation is done inline.
                    QV_FUSED_DEST(d, a, f, bytecode + f.nextPc - 4);
                    if (f.op == OP_ADD ? !SlotArithVV<OP_ADD>(a, b, d)
                        : f.op == OP_SUB ? !SlotArithVV<OP_SUB>(a, b, d)
                                         : !SlotArithVV<OP_MUL>(a, b, d))
                        goto op_push_local;
                    QV_FUSED_NEXT_BY(f, 4);
                }

                op_local_int_arith: {
                    // push.l/push.v local; int constant; add/sub.i.v; pop local
                    // (a sub decoded as the add of the negated constant)
                    const VMFusedOperands& f = QV_FUSED();
                    QV_LOCAL_SLOT_AT(a, f.local[0], bytecode + pc + 4);
                    QV_FUSED_DEST(d, a, f, bytecode + f.nextPc - 4);
                    if (!SlotArithVI<OP_ADD>(a, f.intConstant, f.constant, d)) goto op_push_local;
                    QV_FUSED_NEXT_BY(f, 4);
                }

                op_local_int_arith_b: {
                    // push.l local; int constant; add/sub.i.v; pop local; b
                    const VMFusedOperands& f = QV_FUSED();
                    QV_LOCAL_SLOT_AT(a, f.local[0], bytecode + pc + 4);
                    const uint32_t branches = g_BranchCount;
                    // A loop counter (the store back into the local the
                    // linked test reads) when neither of the two branches is
                    // one that pumps: the test is decided on the value just
                    // stored, both branches counted at once.
                    if (__builtin_expect((f.same & VM_FUSED_COUNTER) != 0 && ((branches + 2) & 0xFFFu) >= 2, 1)) {
                        double v;
                        if (__builtin_expect((a->kind & KIND_MASK) == VALUE_REAL, 1)) {
                            // A real stays a real: only its payload changes.
                            v = a->real + f.constant;
                            a->real = v;
                        } else if (const uint32_t k = a->kind & KIND_MASK; k == VALUE_BOOL) {
                            v = a->real + f.constant;
                            WriteSlotReal(a, v, a->flags);
                        } else if (k == VALUE_INT32) {
                            const int32_t n = Int32Op<OP_ADD>(a->v32, f.intConstant);
                            WriteSlotNumber(a, static_cast<uint32_t>(n), a->flags, VALUE_INT32);
                            v = static_cast<double>(n);
                        } else {
                            goto op_push_local;
                        }
                        g_BranchCount = branches + 2;
                        const VMFusedOperands& t = *f.test;
                        if ((f.same & VM_FUSED_LT_BF) != 0) {
                            if (v - t.constant < -g_CompareEpsilon) QV_FUSED_AFTER_TEST(f, t);
                            QV_DISPATCH_TARGET(t);
                        }
                        if (TestDecided(v, t) == t.jumpWhen) QV_DISPATCH_TARGET(t);
                        QV_FUSED_AFTER_TEST(f, t);
                    }
                    QV_FUSED_DEST(d, a, f, bytecode + f.nextPc - 8);
                    if (__builtin_expect(((branches + 1) & 0xFFFu) == 0, 0)) goto op_push_local;
                    if (!SlotArithVI<OP_ADD>(a, f.intConstant, f.constant, d)) goto op_push_local;
                    g_BranchCount = branches + 1;
                    if ((f.same & VM_FUSED_LINKED) != 0) {
                        // The back branch lands on the loop's fused test: it
                        // runs here, as it would after the jump. Anything it
                        // does not cover (the local not kept, another kind,
                        // the branch that pumps) runs from the target.
                        const VMFusedOperands& t = *f.test;
                        if (const RValue* const v = (f.same & VM_FUSED_TEST_IS_DEST) != 0 ? d : QV_KEPT_SLOT(t.local[0]);
                            v != nullptr && __builtin_expect(((branches + 2) & 0xFFFu) != 0, 1)) {
                            const int decided = SlotTest(v, t);
                            if (decided >= 0) {
                                g_BranchCount = branches + 2;
                                if (decided == t.jumpWhen) QV_DISPATCH_TARGET(t);
                                QV_FUSED_AFTER_TEST(f, t);
                            }
                        }
                    }
                    QV_DISPATCH_TARGET(f);
                }

                op_local_counter_lt_b: {
                    // The loop counter of op_local_int_arith_b whose linked
                    // test is `counter < constant; bf` (its kind says so:
                    // no bits of the record to test for it), on a real,
                    // when neither branch pumps. Anything else is the
                    // sequence's, from the start.
                    const VMFusedOperands& f = QV_FUSED();
                    QV_LOCAL_SLOT_AT(a, f.local[0], bytecode + pc + 4);
                    const uint32_t branches = g_BranchCount;
                    if (__builtin_expect(((branches + 2) & 0xFFFu) >= 2 && (a->kind & KIND_MASK) == VALUE_REAL, 1)) {
                        const double v = a->real + f.constant;
                        a->real = v;
                        g_BranchCount = branches + 2;
                        const VMFusedOperands& t = *f.test;
                        if (v - t.constant < -g_CompareEpsilon) QV_FUSED_AFTER_TEST(f, t);
                        QV_DISPATCH_TARGET(t);
                    }
                    goto op_local_int_arith_b;
                }

                op_local_loop_b: {
                    // A loop counter whose loop body is one local step or
                    // one element store or sum: whole rounds at once (RunLoopRounds), else the
                    // counter sequence alone.
                    const VMFusedOperands& f = QV_FUSED();
                    const LoopRounds end = RunLoopRounds(f, slotBank->slots);
                    if (end == LoopRounds::kLeft) QV_DISPATCH_TARGET(*f.test);
                    if (end == LoopRounds::kAtBody) QV_FUSED_AFTER_TEST(f, *f.test);
                    goto op_local_int_arith_b;
                }

                op_local_elem_store: {
                    // push.l value; push.l index; conv.v.i; pop.v.v a[index]
                    const VMFusedOperands& f = QV_FUSED();
                    QV_LOCAL_SLOT_AT(x, f.local[0], bytecode + pc + 4);
                    QV_LOCAL_SLOT_AT(iv, f.local[1], bytecode + pc + 12);
                    QV_LOCAL_SLOT_AT(av, f.local[2], bytecode + pc + 24);
                    if (!ElemStoreBody(x, iv, av)) goto op_push_local;
                    QV_FUSED_NEXT_BY(f, 4);
                }

                op_local_elem_accum: {
                    // push.l s; push.l index; conv.v.i; push.v a[index];
                    // add/sub/mul.v.v; pop.v.v s
                    const VMFusedOperands& f = QV_FUSED();
                    QV_LOCAL_SLOT_AT(sum, f.local[0], bytecode + pc + 4);
                    QV_LOCAL_SLOT_AT(iv, f.local[1], bytecode + pc + 12);
                    QV_LOCAL_SLOT_AT(av, f.local[2], bytecode + pc + 24);
                    if (!ElemAccumBody(sum, iv, av, f.op)) goto op_push_local;
                    QV_FUSED_NEXT_BY(f, 6);
                }

                op_arg_test_branch: {
                    // push.v argument; int constant; set.i.v; bf/bt. Decided
                    // straight from the argument; what that does not cover
                    // runs piece by piece from the push.
                    const VMFusedOperands& f = QV_FUSED();
                    // EntryNumber takes only the kinds a push copies inline.
                    if (static_cast<int32_t>(f.local[0]) >= ctx->argCount ||
                        __builtin_expect(((g_BranchCount + 1) & 0xFFFu) == 0, 0))
                        goto op_push_arg;
                    const uint8_t* const a = ArgAt(f.local[0], ctx);
                    double l;
                    if (!EntryNumber(a, &l)) goto op_push_arg;
                    ++g_BranchCount;
                    // `a < c; bf` (a recursion's base case) decides the jump
                    // on one compare, without the decision as a value.
                    if ((f.same & VM_FUSED_LT_BF) != 0) {
                        if (l - f.constant < -g_CompareEpsilon) QV_FUSED_NEXT_BY(f, 4);
                        QV_DISPATCH_TARGET(f);
                    }
                    if (TestDecided(l, f) == f.jumpWhen) QV_DISPATCH_TARGET(f);
                    QV_FUSED_NEXT_BY(f, 4);
                }

                // push.v argument; int constant; add/sub.i.v: the entry the
                // three leave, written once. int64 runs piece by piece.
                // `thenCall` runs with the position at the next instruction
                // (a script call that takes the entry runs without a
                // dispatch).
#define QV_ARG_INT_ARITH(thenCall)                                                                                     \
    do {                                                                                                               \
        if (const VMFusedOperands& f = QV_FUSED(); static_cast<int32_t>(f.local[0]) < ctx->argCount) {                 \
            const uint8_t* const a = ArgAt(f.local[0], ctx);                                                           \
            if (uint8_t* const at = ArgArithOnStack(sp, a, f.intConstant, f.constant, f.op)) {                         \
                sp = at;                                                                                               \
                pc = f.nextPc;                                                                                         \
                index += 3;                                                                                            \
                thenCall;                                                                                              \
                QV_DISPATCH();                                                                                         \
            }                                                                                                          \
        }                                                                                                              \
        goto op_push_arg;                                                                                              \
    } while (0)
                // push.v a; push.v b of named parameters holding reals;
                // add/sub/mul.v.v: the one entry the three leave, as the
                // arithmetic writes it.
                // Room is asked for the pushes' deepest entry, as their two
                // dispatches would. Anything else runs the pieces.
#define QV_ARG_PAIR_ARITH(kOp)                                                                                         \
    do {                                                                                                               \
        const int32_t firstArg = localIndex[index];                                                                    \
        const int32_t secondArg = localIndex[index + 1];                                                               \
        const int32_t count = ctx->argCount;                                                                           \
        if (firstArg >= count || secondArg >= count || sp < stackLimit + 32) goto op_push_arg;                         \
        const uint8_t* const a = reinterpret_cast<const uint8_t*>(ctx->args) + 16 * static_cast<size_t>(firstArg);    \
        const uint8_t* const b = reinterpret_cast<const uint8_t*>(ctx->args) + 16 * static_cast<size_t>(secondArg);   \
        if ((VMStack_Read<uint32_t>(a + 12) & KIND_MASK) != VALUE_REAL ||                                              \
            (VMStack_Read<uint32_t>(b + 12) & KIND_MASK) != VALUE_REAL)                                                \
            goto op_push_arg;                                                                                          \
        sp -= 16;                                                                                                      \
        /* The flags word is the first push's, which the arithmetic keeps. */                                          \
        const double value = RealOp<kOp>(VMStack_Read<double>(a), VMStack_Read<double>(b));                            \
        uint64_t bits;                                                                                                 \
        __builtin_memcpy(&bits, &value, 8);                                                                            \
        WriteEntry(sp, bits, VMStack_Read<uint32_t>(a + 8), VALUE_REAL);                                               \
        pc += 20;                                                                                                      \
        index += 3;                                                                                                    \
        QV_DISPATCH_SAME_DEPTH();                                                                                      \
    } while (0)
                op_arg_pair_add:
                    QV_ARG_PAIR_ARITH(OP_ADD);
                op_arg_pair_sub:
                    QV_ARG_PAIR_ARITH(OP_SUB);
                op_arg_pair_mul:
                    QV_ARG_PAIR_ARITH(OP_MUL);
#undef QV_ARG_PAIR_ARITH

                // The call with the room a dispatch would see (a block to grow
                // first takes the dispatch), its site entry and count from the
                // sequence's record.
                // Room for the call is room for the dispatch too (callLimit
                // lies above stackLimit): short of it, the call instruction's
                // own dispatch decides (growth, or its handler).
                op_arg_arith_call:
                    QV_ARG_INT_ARITH(if (reinterpret_cast<uintptr_t>(sp) >= callLimit) {
                        callSite = f.callSite;
                        callArgc = f.argc;
                        goto call_script_at_site;
                    });
                op_arg_int_arith:
                    QV_ARG_INT_ARITH((void)0);
#undef QV_ARG_INT_ARITH

                // Field sequences: `f = f op y` and the test of a field,
                // from their decoded operands, on numbers only. The store
                // goes to the slot the read found (the same object's map,
                // unchanged in between). Anything else runs the pieces from
                // the first; nothing is written before the case is known.
                op_field_test_branch: {
                    // push.v f; int constant; set.i.v; bf/bt
                    const VMFusedOperands& f = QV_FUSED();
                    if (__builtin_expect(((g_BranchCount + 1) & 0xFFFu) == 0, 0)) goto op_push_field;
                    const int decided = FieldTest(f, bytecode + pc, fieldCaches, ctx);
                    if (decided < 0) goto op_push_field;
                    ++g_BranchCount;
                    if (decided == f.jumpWhen) QV_DISPATCH_TARGET(f);
                    pc = f.nextPc;
                    index += 4;
                    QV_DISPATCH_SAME_DEPTH();
                }

                op_field_arith: {
                    // push.v f; push y; add/sub/mul; pop.v.v f
                    const VMFusedOperands& f = QV_FUSED();
                    // The bank only where a local operand needs it.
                    if (FieldArith(f, bytecode + pc, fieldCaches,
                                   [&]() __attribute__((always_inline)) { return QV_BANK()->slots; }, ctx) == nullptr)
                        goto op_push_field;
                    pc = f.nextPc;
                    index += 4;
                    if ((f.same & VM_FUSED_THEN_EXIT) != 0) goto field_arith_exit;
                    QV_DISPATCH_SAME_DEPTH();
                }

                op_builtin_arith: {
                    // push.v b; constant; add/sub; pop.v.v b: the pieces'
                    // real arithmetic on the float, then the setter's store.
                    // A site the float road does not take: the pieces.
                    const VMFusedOperands& f = QV_FUSED();
                    const CScriptObject* const o = f.fieldSelf ? ctx->self : ctx->other;
                    if (o == nullptr) goto op_push_builtin;
                    const BuiltinQuickAccess& quick = g_BuiltinQuick[f.fieldId];
                    uint8_t* const instance = QuickFloatOf(quick, o);
                    if (instance == nullptr) goto op_push_builtin;
                    float now;
                    memcpy(&now, instance + quick.field.at, 4);
                    const double l = now;
                    StoreQuickFloat(quick.field, instance, static_cast<float>(f.op == OP_SUB ? l - f.constant : l + f.constant));
                    pc = f.nextPc;
                    index += 4;
                    QV_DISPATCH_SAME_DEPTH();
                }

                // The exit.i after a field arithmetic (a method's `self.f op=
                // y` at its end) returns here on the plain road that the
                // exit's own kind takes, and takes the caller's popz.v of the
                // undefined result along: the return wrote undefined into the
                // slot, as the pop would have over it, so only the position
                // moves. Anything else is the exit's own road.
                field_arith_exit:
                    // No expectations on these tests: with them the block
                    // order moved elsewhere in the loop, and the script call's
                    // road lost a fall-through.
                    if (ctx->callDepth > 0) {
                        if (CodeRecord* const callerRecord = LoopFrameIsPlain(ctx, handlers)) {
                            ctx->currentInstruction = pc;
                            CallerPosition at;
                            sp = ReturnFromCall<-1, true, true>(sp, ctx, &at, blockEnd, callerRecord);
                            pc = at.pc;
                            index = at.index;
                            RetakeSlotBank(at.locals, ctx->codeRecord, kReloadAt<kAtReturn>);
                            if (kindLabels[index] == &&op_popz_v) {
                                sp += 16;
                                pc += 4;
                                ++index;
                            }
                            QV_DISPATCH_SAME_DEPTH();
                        }
                    }
                    goto op_exit;

                op_field_arith_b: {
                    // push.v f; push y; add/sub/mul; pop.v.v f; b
                    const VMFusedOperands& f = QV_FUSED();
                    if (__builtin_expect(((g_BranchCount + 1) & 0xFFFu) == 0, 0)) goto op_push_field;
                    const RValue* const a = FieldArith(
                        f, bytecode + pc, fieldCaches, [&]() __attribute__((always_inline)) { return QV_BANK()->slots; }, ctx);
                    if (a == nullptr) goto op_push_field;
                    ++g_BranchCount;
                    if (f.test != nullptr && __builtin_expect(((g_BranchCount + 1) & 0xFFFu) != 0, 1)) {
                        // The back branch lands on a fused field test: it
                        // runs here as it would after the jump; what it does
                        // not cover runs from the target.
                        const VMFusedOperands& t = *f.test;
                        const int decided = (f.same & VM_FUSED_TEST_IS_DEST) != 0
                                                ? SlotTest(a, t)
                                                : FieldTest(t, bytecode + f.targetPc, fieldCaches, ctx);
                        if (decided >= 0) {
                            ++g_BranchCount;
                            if (decided == t.jumpWhen) QV_DISPATCH_TARGET(t);
                            pc = t.nextPc;
                            index = f.targetIndex + 4;
                            QV_DISPATCH_SAME_DEPTH();
                        }
                    }
                    QV_DISPATCH_TARGET(f);
                }

                op_struct_field_arith: {
                    // push.v s; push.v s.f; push y; add/sub/mul; push.v s;
                    // pop.v.v s.f
                    const VMFusedOperands& f = QV_FUSED();
                    if (StructFieldArith(f, bytecode + pc, fieldCaches, slotBank->slots, ctx)) {
                        pc = f.nextPc;
                        index += 6;
                        QV_DISPATCH_SAME_DEPTH();
                    }
                    // The first piece: push.l or push.v of the local.
                    QV_WORD();
                    if (Instr_Opcode(word) == OP_PUSHLOC) goto op_push_local;
                    goto op_push_vlocal;
                }

                op_arg_int_arith_local:
                    // push.v argument; int constant; add/sub.i.v; pop.v.v
                    // local: the sum written straight into a kept slot that
                    // the pop would overwrite inline; else the three as
                    // op_arg_int_arith runs them, then the pop without a
                    // dispatch (its handler for what it does not cover).
                    // SlotArithVI takes only the kinds a push copies inline;
                    // the copy onto the stack is for those alone.
                    if (const VMFusedOperands& f = QV_FUSED(); const uint8_t* const a = ArgOf(f.local[0], ctx)) {
                        // A block's slot holds a plain number or nothing: the
                        // kind is read only in a locals struct.
                        if (RValue* const slot = QV_BANK()->slots[f.local[2]];
                            slot != nullptr && (Locals_IsLazy(ctx->locals) || IsPlainNumberKind(slot->kind))) {
                            RValue argument; // the stack is only 4-byte aligned
                            memcpy(static_cast<void*>(&argument), a, 16);
                            if (f.op == OP_SUB ? SlotArithVI<OP_SUB>(&argument, f.intConstant, -f.constant, slot)
                                               : SlotArithVI<OP_ADD>(&argument, f.intConstant, f.constant, slot)) {
                                QV_FUSED_NEXT_BY(f, 4);
                            }
                        }
                        if (!IsPlainNumberKind(VMStack_Read<uint32_t>(a + 12))) goto op_push_arg;
                        if (uint8_t* const at = ArgArithOnStack(sp, a, f.intConstant, f.constant, f.op)) {
                            sp = at;
                            // The pop: the last 8 bytes of the sequence.
                            pc = f.nextPc - 8;
                            index += 3;
                            goto op_pop_local;
                        }
                    }
                    goto op_push_arg;

                op_push_local_pair: {
                    // push.l a; push.l b: the second read without a dispatch.
                    // The room both pushes need is within the low-water mark
                    // the dispatch checked. Two kept slots holding plain
                    // copies (the common case) are read before either push
                    // writes the stack, which would make the bank and the
                    // indices be loaded again; anything else runs the pieces,
                    // each going to its own handler (the first's with the
                    // position at it). The second is copied by halves: a
                    // loop counter read right after its step has only its
                    // payload stored, and a whole-entry load spanning that
                    // store in flight waits for it.
                    {
                        RValue* const* const kept = QV_BANK()->slots;
                        const uint8_t* const dense = localIndex + index;
                        const RValue* const first = kept[dense[0]];
                        const RValue* const second = kept[dense[1]];
                        if (__builtin_expect(first != nullptr && second != nullptr &&
                                                 !KindIn(KINDS_NOT_COPIED, first->kind) &&
                                                 !KindIn(KINDS_NOT_COPIED, second->kind),
                                             1)) {
                            memcpy(sp - 16, first, 16);
                            memcpy(sp - 32, second, 8);
                            memcpy(sp - 24, reinterpret_cast<const uint8_t*>(second) + 8, 8);
                            sp -= 32;
                            pc += 16;
                            index += 2;
                            QV_DISPATCH();
                        }
                    }
                    QV_PUSH_LOCAL();
                    QV_STEP(8);
                    QV_PUSH_LOCAL();
                    QV_NEXT(8);
                }

                op_push_local_ret:
                    // push.l local; ret.v: the read, then the return without
                    // a dispatch (the room the push needs was checked before
                    // this one was dispatched; the return pushes nothing).
                    QV_PUSH_LOCAL();
                    QV_STEP(8);
                    goto op_ret_v;

// The return's road when the frame is plain (LoopFrameIsPlain); otherwise
// it goes on after this, with nothing of the test kept.
// `from`: where the result lies (the top of the stack, or the argument
// of a kResultInPlace return); `prepare`: what runs once the road is taken,
// before the pop (a result written into `from` only when the frame is plain).
#define QV_RETURN_PLAIN_FROM(size, from, prepare)                                                                      \
    CallerPosition at;                                                                                                 \
    CodeRecord* const callerRecord = LoopFrameIsPlain(ctx, handlers);                                                 \
    if (__builtin_expect(callerRecord != nullptr, 1)) {                                                                \
        prepare;                                                                                                       \
        /* The caller's body is on the loop's table: only its position */                                            \
        /* and the slot bank of its locals change. */                                                                 \
        /* The record the test found, but where the result is in place: */                                            \
        /* there it was spilled across the pop. */                                                                    \
        sp = ReturnFromCall<size, true, true>(from, ctx, &at, blockEnd,                                                \
                                              (size) == kResultInPlace ? nullptr : callerRecord);                      \
        pc = at.pc;                                                                                                    \
        index = at.index;                                                                                              \
        /* The same table: only the bank, from what the pop restored. */                                              \
        /* Between two bodies without locals nothing changes: the record */                                          \
        /* is read only past that test. */                                                                            \
        if (at.locals != nullptr || slotBank->locals != nullptr)                                                       \
            RetakeSlotBank(at.locals, ctx->codeRecord, kReloadAt<kAtReturn>);                                          \
        QV_DISPATCH_SAME_DEPTH();                                                                                      \
    }
                op_push_arg_ret: {
                    // push.v argument; ret.v: the copy, then the return
                    // without a dispatch (room as for push.l; ret.v). The
                    // last argument of a frame the arguments lie straight
                    // above already lies in the result's slot: a plain
                    // return leaves it there, with neither copy.
                    // The count is tested first: the argument's address
                    // then needs no null test.
                    const uint32_t n = localIndex[index];
                    if (static_cast<int32_t>(n) >= ctx->argCount) goto op_handler;
                    const uint8_t* const arg = ArgAt(n, ctx);
                    if (!IsPlainNumberKind(VMStack_Read<uint32_t>(arg + 12))) goto op_handler;
                    const bool last = static_cast<int32_t>(n) + 1 == ctx->argCount;
                    // The step to the ret.v: its index only where the plain
                    // return, which sets its own, is not taken.
                    pc += 8;
                    if (__builtin_expect(last, 1) && __builtin_expect(ctx->callDepth > 0, 1)) {
                        ctx->currentInstruction = pc;
                        uint8_t* const result = const_cast<uint8_t*>(arg);
                        QV_RETURN_PLAIN_FROM(kResultInPlace, result, (void)0);
                    }
                    ++index;
                    sp -= 16;
                    memcpy(sp, arg, 16);
                    goto op_ret_v;
                }

                op_arg_int_arith_local_ret: {
                    // op_arg_int_arith_local's store into a kept slot, then
                    // push.l of that local and ret.v: the entry stored is the
                    // one returned. A plain frame whose last argument is the
                    // one read (a plain number, as SlotArithVI took it) takes
                    // the result in that argument's slot, as op_push_arg_ret
                    // does; otherwise the entry is pushed and the return runs
                    // as op_ret_v. Anything the store does not cover runs as
                    // the pieces, from the start: nothing is written before.
                    const VMFusedOperands& f = QV_FUSED();
                    const uint32_t n = f.local[0];
                    if (const uint8_t* const a = ArgOf(n, ctx)) {
                        if (RValue* const slot = QV_BANK()->slots[f.local[2]];
                            slot != nullptr && (Locals_IsLazy(ctx->locals) || IsPlainNumberKind(slot->kind))) {
                            RValue argument; // the stack is only 4-byte aligned
                            memcpy(static_cast<void*>(&argument), a, 16);
                            if (!ArgIntArithEntry(f, &argument, slot)) goto op_arg_int_arith_local;
                            // At the ret.v, past the pop and the push.l.
                            pc = f.nextPc + 8;
                            index += 5;
                            if (__builtin_expect(static_cast<int32_t>(n) + 1 == ctx->argCount, 1) &&
                                __builtin_expect(ctx->callDepth > 0, 1)) {
                                ctx->currentInstruction = pc;
                                // The argument is overwritten only on the
                                // plain road: another frame still sees it.
                                uint8_t* const result = const_cast<uint8_t*>(a);
                                QV_RETURN_PLAIN_FROM(kResultInPlace, result,
                                                     memcpy(result, static_cast<const void*>(slot), 16));
                            }
                            // The push's room was checked with this dispatch.
                            sp -= 16;
                            memcpy(sp, static_cast<const void*>(slot), 16);
                            goto op_ret_v;
                        }
                    }
                    goto op_arg_int_arith_local;
                }

                // The same kind as the first of a body the loop's call
                // entered without locals (op_call_script). On the road that
                // returns the entry in place of the last argument, nothing
                // between the call and the return can look at the locals
                // (no handler, call, collection or raise), and the local
                // stored is only read back: the entry goes straight to the
                // result, and the caller's bank, which the call kept, still
                // holds. Anything else first makes the locals as the call
                // would have, with nothing changed since, and runs the kind.
                arg_int_arith_local_ret_unmade: {
                    const VMFusedOperands& f = QV_FUSED();
                    const uint32_t n = f.local[0];
                    // The frame the call just wrote is sound, without a
                    // profiler mark or try record: only its caller's table
                    // is left to test. The arguments lie straight above it.
                    const CodeRecord* const callerRecord = VMStack_Read<CodeRecord*>(sp + offsetof(VMFrame, codeRecord));
                    if (__builtin_expect(static_cast<int32_t>(n) + 1 == ctx->argCount && callerRecord != nullptr &&
                                             callerRecord->handlers == handlers,
                                         1)) {
                        uint8_t* const a = sp + sizeof(VMFrame) + 16 * static_cast<size_t>(n);
                        RValue argument; // the stack is only 4-byte aligned
                        memcpy(static_cast<void*>(&argument), a, 16);
                        RValue entry;
                        if (__builtin_expect(ArgIntArithEntry(f, &argument, &entry), 1)) {
                            // At the ret.v, past the pop and the push.l.
                            pc = f.nextPc + 8;
                            ctx->currentInstruction = pc;
                            memcpy(a, static_cast<const void*>(&entry), 16);
                            CallerPosition at;
                            sp = ReturnFromCall<kResultInPlace, true, true>(a, ctx, &at, blockEnd);
                            pc = at.pc;
                            index = at.index;
                            QV_DISPATCH_SAME_DEPTH();
                        }
                    }
                    CodeRecord* const record = ctx->codeRecord;
                    const CCode* const code = ctx->code;
                    const VMLoopTables* blockTables;
                    VM_EnterCallLocals(ctx, code->localsCount, record, CCode_CountAndFlags(code), &blockTables);
                    if (blockTables != nullptr) TakeCallBlockBank(ctx->locals, record, blockTables);
                    else RetakeSlotBank(ctx->locals, record, kReloadAt<kAtCall>);
                    goto op_arg_int_arith_local_ret;
                }

                // add/sub.v.v, then ret.v or the pop into a local with no
                // dispatch in between; what the arithmetic does not take is
                // its handler's, and the pop's own fallback runs with the
                // position at the pop.
                op_add_vv_ret:
                    if (!ArithVV<OP_ADD>(sp)) goto op_handler;
                    sp += 16;
                    QV_STEP(4);
                    goto op_ret_v;
                op_sub_vv_ret:
                    if (!ArithVV<OP_SUB>(sp)) goto op_handler;
                    sp += 16;
                    QV_STEP(4);
                    goto op_ret_v;
                // Two reals into a kept slot that the pop would overwrite
                // inline: the entry the pieces would copy, written straight
                // into the slot, and the popped entry left as the pop
                // leaves it.
#define QV_ARITH_POP_LOCAL(kOp)                                                                                        \
    do {                                                                                                               \
        uint8_t* const at = sp + 16;                                                                                   \
        if (__builtin_expect(((VMStack_Read<uint32_t>(at + 12) & KIND_MASK) == VALUE_REAL) &&                          \
                                 ((VMStack_Read<uint32_t>(sp + 12) & KIND_MASK) == VALUE_REAL),                        \
                             1)) {                                                                                     \
            RValue* const slot = QV_KEPT_SLOT(localIndex[index + 1]);                                                  \
            if (slot != nullptr && (Locals_IsLazy(ctx->locals) || IsPlainNumberKind(slot->kind))) {                    \
                const double value = RealOp<kOp>(VMStack_Read<double>(at), VMStack_Read<double>(sp));                  \
                uint64_t bits;                                                                                         \
                __builtin_memcpy(&bits, &value, 8);                                                                    \
                WriteEntry(slot, bits, VMStack_Read<uint32_t>(at + 8), VALUE_REAL);                                    \
                VMStack_WriteUndefined(at);                                                                            \
                sp = at + 16;                                                                                          \
                pc += 12;                                                                                              \
                index += 2;                                                                                            \
                QV_DISPATCH_SAME_DEPTH();                                                                              \
            }                                                                                                          \
        }                                                                                                              \
        if (!ArithVV<kOp>(sp)) goto op_handler;                                                                        \
        sp += 16;                                                                                                      \
        QV_STEP(4);                                                                                                    \
        QV_POP_LOCAL();                                                                                                \
        QV_NEXT_SAME_DEPTH(8);                                                                                         \
    } while (0)
                op_add_vv_pop_local:
                    QV_ARITH_POP_LOCAL(OP_ADD);
                op_sub_vv_pop_local:
                    QV_ARITH_POP_LOCAL(OP_SUB);
#undef QV_ARITH_POP_LOCAL

                // Typed stack forms: raw entries, whose operations refuse
                // nothing. What the handlers report (a stack too shallow for
                // the dup or swap) is theirs.
                op_dup_i:
                    if (QV_STACK_BASE + ctx->stackSize - sp < 4) goto op_handler;
                    memcpy(sp - 4, sp, 4);
                    sp -= 4;
                    QV_NEXT(4);

                op_dup_8:
                    if (QV_STACK_BASE + ctx->stackSize - sp < 8) goto op_handler;
                    memcpy(sp - 8, sp, 8);
                    sp -= 8;
                    QV_NEXT(4);

                op_dup_swap_i: {
                    // The top n ints move below the m that follow them.
                    QV_WORD();
                    const uint32_t n = word & 0x7FFu, m = (word >> 11) & 0xFu;
                    if (n + m > 8 || static_cast<intptr_t>(4 * (n + m)) > QV_STACK_BASE + ctx->stackSize - sp)
                        goto op_handler;
                    uint32_t words[8];
                    for (uint32_t k = 0; k < n + m; ++k) words[k] = VMStack_Read<uint32_t>(sp + 4 * k);
                    for (uint32_t k = 0; k < m; ++k) VMStack_Write<uint32_t>(sp + 4 * k, words[n + k]);
                    for (uint32_t k = 0; k < n; ++k) VMStack_Write<uint32_t>(sp + 4 * (m + k), words[k]);
                    QV_NEXT_SAME_DEPTH(4);
                }

                op_arith_ii: {
                    const int32_t l = VMStack_Read<int32_t>(sp + 4), r = VMStack_Read<int32_t>(sp);
                    QV_WORD();
                    const uint32_t op = Instr_Opcode(word);
                    VMStack_Write<int32_t>(sp + 4, op == OP_ADD   ? Int32Op<OP_ADD>(l, r)
                                                   : op == OP_SUB ? Int32Op<OP_SUB>(l, r)
                                                                  : Int32Op<OP_MUL>(l, r));
                    sp += 4;
                    QV_NEXT_SAME_DEPTH(4);
                }

                op_arith_raw:
                    QV_WORD();
                    sp = RawArith(word, sp);
                    QV_NEXT_SAME_DEPTH(4);

                op_set_ii: {
                    const int64_t u = static_cast<int64_t>(VMStack_Read<int32_t>(sp + 4)) - VMStack_Read<int32_t>(sp);
                    QV_WORD();
                    const int compare = static_cast<int>((word >> 8) & 0xFu);
                    VMStack_Write<int32_t>(sp + 4, VM_CompareDecide(compare, static_cast<double>(u), g_CompareEpsilon));
                    sp += 4;
                    QV_NEXT_SAME_DEPTH(4);
                }

// The int constant that starts a typed stack sequence, as its own kind.
#define QV_INT_CONSTANT_PIECE()                                                                                        \
    do {                                                                                                               \
        QV_WORD();                                                                                                     \
        if (Instr_HasOperand(word)) goto op_push4;                                                                     \
        goto op_push_imm;                                                                                              \
    } while (0)
                op_int_test_branch: {
                    // int constant; set.i.i; bf/bt against the int on top.
                    // The branch that pumps, and a stack whose room the
                    // constant's push would have to grow, run the pieces.
                    if (__builtin_expect(((g_BranchCount + 1) & 0xFFFu) == 0, 0) ||
                        static_cast<uint64_t>(sp - QV_STACK_BASE) < VM_STACK_LOW_WATER + 4)
                        QV_INT_CONSTANT_PIECE();
                    uint32_t constSize;
                    const int32_t r = IntConstantAt(bytecode + pc, &constSize);
                    uint32_t setWord, branchWord;
                    memcpy(&setWord, bytecode + pc + constSize, 4);
                    memcpy(&branchWord, bytecode + pc + constSize + 4, 4);
                    const int64_t u = static_cast<int64_t>(VMStack_Read<int32_t>(sp)) - r;
                    const bool decided = VM_CompareDecide(static_cast<int>((setWord >> 8) & 0xFu),
                                                          static_cast<double>(u), g_CompareEpsilon);
                    sp += 4;
                    ++g_BranchCount;
                    const int32_t branchAt = static_cast<int32_t>(pc + constSize + 4);
                    if (decided == (Instr_Opcode(branchWord) == OP_BT)) {
                        pc = branchAt + 4 * Instr_BranchOffset(branchWord);
                        index = QV_OFFSET_MAP()[pc >> 2];
                    } else {
                        pc = branchAt + 4;
                        index += 3;
                    }
                    QV_DISPATCH_SAME_DEPTH();
                }

                op_int_arith_imm: {
                    // int constant; add/sub/mul.i.i on the int on top.
                    if (static_cast<uint64_t>(sp - QV_STACK_BASE) < VM_STACK_LOW_WATER + 4) QV_INT_CONSTANT_PIECE();
                    uint32_t constSize;
                    const int32_t r = IntConstantAt(bytecode + pc, &constSize);
                    uint32_t opWord;
                    memcpy(&opWord, bytecode + pc + constSize, 4);
                    const int32_t l = VMStack_Read<int32_t>(sp);
                    const uint32_t op = Instr_Opcode(opWord);
                    VMStack_Write<int32_t>(sp, op == OP_ADD   ? Int32Op<OP_ADD>(l, r)
                                               : op == OP_SUB ? Int32Op<OP_SUB>(l, r)
                                                              : Int32Op<OP_MUL>(l, r));
                    pc += constSize + 4;
                    index += 2;
                    QV_DISPATCH_SAME_DEPTH();
                }
#undef QV_INT_CONSTANT_PIECE

                op_stack_loop_b: {
                    // Whole rounds (RunStackLoopRounds) when the counter and
                    // the sum are on the stack and no piece of a round would
                    // grow it (the deepest, the test's constant, lies 8 bytes
                    // below the counter). The round that leaves, and the one
                    // that meets the branch that pumps, run as pieces.
                    const VMFusedOperands& f = QV_FUSED();
                    const intptr_t sumWidth = f.local[0] == VMT_INT ? 4 : 8;
                    if (QV_STACK_BASE + ctx->stackSize - sp >= 4 + sumWidth &&
                        static_cast<uint64_t>(sp - QV_STACK_BASE) >= VM_STACK_LOW_WATER + 8)
                        RunStackLoopRounds(f, sp);
                    goto op_dup_i;
                }

                op_b:
                    // Every 4096th branch pumps the window messages: the handler does it.
                    if (__builtin_expect(((g_BranchCount + 1) & 0xFFFu) == 0, 0)) goto op_handler;
                    ++g_BranchCount;
                    QV_WORD();
                    pc += 4 * Instr_BranchOffset(word);
                    index = QV_OFFSET_MAP()[pc >> 2];
                    QV_DISPATCH_SAME_DEPTH();

                op_bt:
                    if (__builtin_expect(((g_BranchCount + 1) & 0xFFFu) == 0, 0)) goto op_handler;
                    ++g_BranchCount;
                    if (VMStack_Read<int32_t>(sp) != 0) {
                        sp += 4;
                        QV_WORD();
                        pc += 4 * Instr_BranchOffset(word);
                        index = QV_OFFSET_MAP()[pc >> 2];
                        QV_DISPATCH_SAME_DEPTH();
                    }
                    sp += 4;
                    QV_NEXT_SAME_DEPTH(4);

                op_bf:
                    if (__builtin_expect(((g_BranchCount + 1) & 0xFFFu) == 0, 0)) goto op_handler;
                    ++g_BranchCount;
                    if (VMStack_Read<int32_t>(sp) == 0) {
                        sp += 4;
                        QV_WORD();
                        pc += 4 * Instr_BranchOffset(word);
                        index = QV_OFFSET_MAP()[pc >> 2];
                        QV_DISPATCH_SAME_DEPTH();
                    }
                    sp += 4;
                    QV_NEXT_SAME_DEPTH(4);

                op_add_vv:
                    if (!ArithVV<OP_ADD>(sp)) goto op_handler;
                    sp += 16;
                    QV_NEXT_SAME_DEPTH(4);
                op_sub_vv:
                    if (!ArithVV<OP_SUB>(sp)) goto op_handler;
                    sp += 16;
                    QV_NEXT_SAME_DEPTH(4);
                op_mul_vv:
                    if (!ArithVV<OP_MUL>(sp)) goto op_handler;
                    sp += 16;
                    QV_NEXT_SAME_DEPTH(4);
                op_add_vi:
                    if (!ArithVI<false>(sp)) goto op_handler;
                    sp += 4;
                    QV_NEXT_SAME_DEPTH(4);
                op_sub_vi:
                    if (!ArithVI<true>(sp)) goto op_handler;
                    sp += 4;
                    QV_NEXT_SAME_DEPTH(4);

                op_add_vd:
                    if (!ArithVD<false>(sp)) goto op_handler;
                    sp += 8;
                    QV_NEXT_SAME_DEPTH(4);
                op_sub_vd:
                    if (!ArithVD<true>(sp)) goto op_handler;
                    sp += 8;
                    QV_NEXT_SAME_DEPTH(4);

                op_set_vi:
                    // A variable holding a number against an int32 (the loop test).
                    QV_WORD();
                    if (!SetVI(sp, word)) goto op_handler;
                    sp += 16;
                    QV_NEXT_SAME_DEPTH(4);

                op_call_script:
                    // The site entry, which keeps the code and record the
                    // call's script id resolved to while the call targets
                    // stay, and the argument count.
                    callSite = reinterpret_cast<VMScriptCallSite*>(fieldCaches + localIndex[index]);
                    QV_WORD();
                    callArgc = Instr_Immediate(word);
                    if (__builtin_expect(reinterpret_cast<uintptr_t>(sp) < callLimit, 0)) goto op_handler;
                call_script_at_site: {
                    // A script call the handler would only push a frame for:
                    // the frame is written here and the callee's body runs on
                    // in this loop. A body not entered before, missing
                    // arguments, a constructor, tracing, the profiler and a
                    // stack that needs to grow are the handler's; so is every
                    // call once the block is past the recursion limit
                    // (callLimit, which the loop's own growth sets again;
                    // every road here has tested it). pc and index are the
                    // call's.
                    VMScriptCallSite* const site = callSite;
                    if (__builtin_expect(site->epoch != g_CallTargetEpoch, 0) &&
                        !FillScriptCallSite(site, bytecode + pc + 4))
                        goto op_handler;
                    CCode* const code = site->code;
                    CodeRecord* const record = site->record;
                    const int32_t argc = callArgc;
                    // The locals count with the start, in one load.
                    const uint64_t startAndLocals = CCode_StartAndLocals(code);
                    const int32_t start = static_cast<int32_t>(startAndLocals);
                    // The start matches only once the record was checked
                    // from it, which predecoded it: its handlers are there. A
                    // record without loop tables runs on its handlers
                    // (LoopTablesOf): it needs no test of its own here. A
                    // negative count is below every declared one (never
                    // negative). sp is at or above stackLimit here (the
                    // dispatch's test).
                    // The declared count and the flags side by side, in one
                    // load: the constructor flag is the word's sign.
                    static_assert(CODEFLAG_CONSTRUCTOR == 0x80000000u, "the constructor flag is the flags' sign bit");
                    const uint64_t countAndFlags = CCode_CountAndFlags(code);
                    if (__builtin_expect((start != record->startChecked) ||
                                             (argc < static_cast<int32_t>(countAndFlags)) ||
                                             (static_cast<int64_t>(countAndFlags) < 0) || g_Trace || g_ProfilerOn,
                                         0))
                        goto op_handler;
                    // As the handler would find the context. The kind is only
                    // chosen for a call.i of 8 bytes.
                    ctx->currentInstruction = static_cast<int32_t>(pc);
                    const VMLoopTables* blockTables;
                    // A body on the tables at hand whose first kind stores
                    // and returns a local makes its locals only off that
                    // kind's own road (arg_int_arith_local_ret_unmade).
                    void* localRet = &&op_arg_int_arith_local_ret;
#if defined(__clang__)
                    // clang folds the address into the test when the frame
                    // push is not inlined, where the label is not defined
                    // ("Undefined temporary symbol"): the empty asm makes it
                    // a value the test reads.
                    __asm__("" : "+r"(localRet));
#endif
                    // The locals as the push left them: the value it stored.
                    CScriptObject* calleeLocals;
                    sp = VM_PushScriptFrame<true, true>(
                        code, record, start, argc, sp, ctx, static_cast<int32_t>(pc) + 8,
                        static_cast<int32_t>(index) + 1, nullptr, countAndFlags,
                        static_cast<int32_t>(startAndLocals >> 32), blockEnd, &blockTables,
                        [&]() __attribute__((always_inline)) {
                            return record->handlers == handlers && kindLabels[record->startIndex] == localRet;
                        },
                        &calleeLocals);
                    // The callee's position, as the frame push left it (the
                    // block did not move), set after the tables so that none
                    // of it is kept over their reload. The start is the
                    // checked one (the guard). On the same table the body is
                    // the same predecoded form, whose bytecode the loop has
                    // at hand (as the plain return keeps it).
                    if (record->handlers != handlers) {
                        QV_RELOAD_TABLES_OF(record, record->handlers, kReloadAt<kAtCall>);
                        bytecode = record->bytecode;
                    } else if (blockTables != nullptr) {
                        if (__builtin_expect(blockTables == VM_LocalsLeftToBody(), 0)) {
                            assert(bytecode == record->bytecode);
                            pc = record->startChecked;
                            index = record->startIndex;
                            goto arg_int_arith_local_ret_unmade;
                        }
                        TakeCallBlockBank(calleeLocals, record, blockTables);
                    } else {
                        RetakeSlotBank(calleeLocals, record, kReloadAt<kAtCall>);
                    }
                    assert(bytecode == record->bytecode);
                    pc = record->startChecked;
                    index = record->startIndex;
                    // The room checked above holds the frame and leaves the
                    // low-water mark free.
                    QV_DISPATCH_SAME_DEPTH();
                }

// Runs the body VM_EnterMethod just entered for `call`: its position, which
// the entry left to the loop, from what is at hand (the block did not
// move), and its tables.
#define QV_RUN_ENTERED_METHOD(call, ownLocals)                                                                         \
    do {                                                                                                               \
        /* A body without locals on the tables at hand (the same handlers: */                                          \
        /* the same predecoded form, so the same local indices) keeps no */                                            \
        /* slot: what ResetLocalSlots would set, without finding it again. */                                          \
        /* Without a struct of its own the entry left it none. */                                                      \
        /* The entry left the context's table to the sync: the record's. */                                            \
        /* Set here, not by TakeScratchBank: through it the store went by */                                           \
        /* a pointer to slotBank reloaded from a spill slot, while its */                                              \
        /* readers address slotBank's own stack home; now both alike. */                                               \
        if ((call).site->record->handlers == handlers && !(ownLocals)) {                                               \
            callerBank = slotBank;                                                                                     \
            scratchBank.locals = nullptr;                                                                              \
            scratchBank.record = (call).site->record;                                                                  \
            slotBank = &scratchBank;                                                                                   \
        } else {                                                                                                       \
            QV_RELOAD_TABLES_OF((call).site->record, (call).site->record->handlers, kReloadAt<kAtCall>);               \
        }                                                                                                              \
        /* Set after the tables, so that none of it is kept over their */                                              \
        /* reload (as the script call does). */                                                                        \
        bytecode = (call).site->record->bytecode;                                                                      \
        pc = (call).site->record->startChecked;                                                                        \
        index = (call).site->record->startIndex;                                                                       \
        /* The plan's room check holds the frame and leaves the low-water */                                           \
        /* mark free. */                                                                                               \
        QV_DISPATCH_SAME_DEPTH();                                                                                      \
    } while (0)

// Enters the body of `call` (VM_EnterMethod) and runs it, on one test of
// the site's locals for both.
#define QV_ENTER_METHOD(call, args, argc, returnPC, returnIndex)                                                       \
    do {                                                                                                               \
        if (__builtin_expect(!(call).site->locals, 1)) {                                                               \
            sp = VM_EnterMethod<false>((call), (args), (argc), ctx, (returnPC), (returnIndex));                        \
            QV_RUN_ENTERED_METHOD(call, false);                                                                        \
        }                                                                                                              \
        sp = VM_EnterMethod<true>((call), (args), (argc), ctx, (returnPC), (returnIndex));                             \
        QV_RUN_ENTERED_METHOD(call, true);                                                                             \
    } while (0)

                op_call_method: {
                    // call.v of a script method whose body was entered
                    // before: the handler's frame, written here, and the body
                    // runs on in this loop. What VM_MethodCallPlan refuses is
                    // the handler's.
                    QV_WORD();
                    const int32_t argc = Instr_Immediate(word);
                    if ((VMStack_Read<uint32_t>(sp + 12) & KIND_MASK) != VALUE_OBJECT) goto op_handler;
                    const uint32_t rk = VMStack_Read<uint32_t>(sp + 28) & KIND_MASK;
                    VMMethodCall call;
                    if (!VM_MethodCallPlan(VMStack_Read<CScriptObject*>(sp),
                                           rk, rk == VALUE_OBJECT ? VMStack_Read<CScriptObject*>(sp + 16) : nullptr,
                                           argc, sp + 32, callLimit, fieldCaches + localIndex[index], ctx, &call))
                        goto op_handler;
                    ctx->currentInstruction = pc;
                    QV_ENTER_METHOD(call, sp + 32, argc, pc + 4, index + 1);
                }

// A method whose body begins with `self.f = self.f op y` and its exit (as
// the site found it when filled, and as the body's own tables still hold
// it), without a locals struct of its own (the site's hint is set only
// then): the update runs here on the call's self, other and arguments, with
// the body's tables and field caches (its own code's, or the caller's when
// they share them), and the caller goes on as the body's return (and a
// popz.v of its undefined result after it) would leave it. No frame is pushed and the
// context is not written: on this road the body runs no handler, calls and
// allocates nothing and cannot fail, and nothing of the frame or the
// context's body fields is looked at between the entry and the return (the
// context's current instruction included, which the return leaves as the
// body's). Arguments that hold something to release, and whatever the
// update does not run inline (its kinds, a missing argument, a local
// operand: no slots are kept for it here), leave the call as it was, with
// nothing written.
#define QV_ELIDE_FIELD_METHOD(call, args, argc, nextPc, nextIndex)                                                     \
    do {                                                                                                               \
        const CodeRecord* const body = (call).site->record;                                                            \
        const VMLoopTables* const bodyTables = body->loopTables;                                                       \
        if ((call).site->update && bodyTables->labels != nullptr &&                                                    \
            bodyTables->labels[body->startIndex] == &&op_field_arith && ArgsHoldNothingToRelease((args), (argc))) {    \
            const VMFusedOperands& update = *bodyTables->fusedSites[body->startIndex];                                 \
            const VMCallView view{(call).self, (call).other, reinterpret_cast<RValue*>(args), (argc)};                 \
            if ((update.same & VM_FUSED_THEN_EXIT) != 0 &&                                                             \
                FieldArith(update, body->bytecode + body->startChecked, bodyTables->fieldCaches, KeptSlotsNone(),      \
                           &view) != nullptr) {                                                                        \
                /* As the return leaves it: the caller's self owns arrays. */                                          \
                g_ArrayOwnerStamp = reinterpret_cast<int64_t>(ctx->self);                                              \
                /* The result, undefined, in the last argument's slot; a */                                            \
                /* popz.v after the call drops it at once. */                                                          \
                uint8_t* const result = (args) + 16 * static_cast<size_t>(argc) - 16;                                  \
                if (kindLabels[(nextIndex)] == &&op_popz_v) {                                                          \
                    sp = result + 16;                                                                                  \
                    pc = (nextPc) + 4;                                                                                 \
                    index = (nextIndex) + 1;                                                                           \
                } else {                                                                                               \
                    VMStack_WriteUndefined(result);                                                                    \
                    sp = result;                                                                                       \
                    pc = (nextPc);                                                                                     \
                    index = (nextIndex);                                                                               \
                }                                                                                                      \
                QV_DISPATCH_SAME_DEPTH();                                                                              \
            }                                                                                                          \
        }                                                                                                              \
    } while (0)

// The method `s.f` read from the struct `receiverExpr` (never null, with a
// map) by the sequence's push.v s.f, called by the call.v after it with
// the arguments at `args`, and entered as call.v enters it, without copies
// of the struct or the method on the stack: the site's slot when the
// struct's map is the one it was found in (the common case, without a
// call), else the general lookup. Anything else goes to `fallback`, which
// runs the pieces. The operands are the sequence's record.
#define QV_CALL_FIELD_METHOD(receiverExpr, args, fallback)                                                             \
    do {                                                                                                               \
        const VMFusedOperands& f = QV_FUSED();                                                                         \
        CScriptObject* const receiver = (receiverExpr);                                                                \
        VMFieldCache* const fieldSite = fieldCaches + f.local[0];                                                      \
        const int32_t fieldId = f.intConstant;                                                                         \
        const RValue* const callee =                                                                                   \
            __builtin_expect(fieldSite->stamp == receiver->variables->stamp && fieldSite->id == fieldId, 1)            \
                ? fieldSite->slot                                                                                      \
                : FieldSlot(fieldSite, receiver, fieldId);                                                             \
        if (callee == nullptr || (callee->kind & KIND_MASK) != VALUE_OBJECT) goto fallback;                            \
        const int32_t argc = f.argc;                                                                                   \
        VMMethodCall call;                                                                                             \
        if (!VM_MethodCallPlan(callee->obj, VALUE_OBJECT, receiver, argc, (args), callLimit,                           \
                               fieldCaches + f.local[1], ctx, &call))                                                  \
            goto fallback;                                                                                             \
        /* Read before the stores below, which may write them as far as */                                             \
        /* the compiler knows. */                                                                                      \
        const int32_t nextPc = f.nextPc;                                                                               \
        const int32_t nextIndex = f.nextIndex;                                                                         \
        QV_ELIDE_FIELD_METHOD(call, (args), argc, nextPc, nextIndex);                                                  \
        ctx->currentInstruction = nextPc - 4;                                                                          \
        QV_ENTER_METHOD(call, (args), argc, nextPc, nextIndex);                                                        \
    } while (0)

                op_call_field_method:
                    // dup.v; push.v s.f; call.v: the method is read from the
                    // struct s on the stack top, which stays the receiver.
                    // Anything else runs the pieces from the dup.
                    if (QV_STACK_BASE + ctx->stackSize - sp < 16) goto op_dup_v;
                    if ((VMStack_Read<uint32_t>(sp + 12) & KIND_MASK) != VALUE_OBJECT) goto op_dup_v;
                    if (VMStack_Read<CScriptObject*>(sp) == nullptr ||
                        VMStack_Read<CScriptObject*>(sp)->variables == nullptr)
                        goto op_dup_v;
                    QV_CALL_FIELD_METHOD(VMStack_Read<CScriptObject*>(sp), sp + 16, op_dup_v);

                op_local_field_method: {
                    // push.l s; dup.v; push.v s.f; call.v: as above with the
                    // struct read from the local, never pushed. Anything
                    // else runs the pieces from the push.l.
                    QV_LOCAL_SLOT(held);
                    if ((held->kind & KIND_MASK) != VALUE_OBJECT || held->obj == nullptr ||
                        held->obj->variables == nullptr)
                        goto op_push_local;
                    QV_CALL_FIELD_METHOD(held->obj, sp, op_push_local);
                }
#undef QV_CALL_FIELD_METHOD
#undef QV_ELIDE_FIELD_METHOD
#undef QV_ENTER_METHOD
#undef QV_RUN_ENTERED_METHOD

// A return from a script call: the handler's pop, run here, and the
// caller's body runs on in this loop without the handler's call. The pop
// runs no script and raises nothing a catch takes (a corrupt frame is a
// fatal error, which stops the run), so no catch can be pending after it.
// The end of the run's first body is the handler's.
#define QV_RETURN_INLINE(size)                                                                                         \
    do {                                                                                                               \
        if (__builtin_expect(ctx->callDepth <= 0, 0)) {                                                                \
            returnedVariable = (size) == 16;                                                                           \
            goto first_body_return;                                                                                    \
        }                                                                                                              \
        ctx->currentInstruction = pc;                                                                                  \
        QV_RETURN_PLAIN_FROM(size, sp, (void)0);                                                                       \
        /* The general road keeps nothing of the test above: what it read */                                          \
        /* is read again, so the common road spills none of it. */                                                     \
        asm volatile("" ::: "memory");                                                                                 \
        sp = ReturnFromCall<size, true>(sp, ctx, &at);                                                                 \
        if (__builtin_expect(at.bytecode == nullptr, 0)) {                                                             \
            /* The context says what follows, with the position a return */                                            \
            /* from the handler leaves where the pop did not end the body */                                           \
            /* (pc from the context, where it was written above). */                                                   \
            ctx->instructionIndex = index + 1;                                                                         \
            if (at.index != kPopEnded) ctx->pc = ctx->currentInstruction + 4;                                          \
            VM_SyncBodyContext();                                                                                      \
            goto reload;                                                                                               \
        }                                                                                                              \
        /* The caller's position from the pop; the block did not move. */                                              \
        bytecode = at.bytecode;                                                                                        \
        pc = at.pc;                                                                                                    \
        index = at.index;                                                                                              \
        /* The caller's record's own table: the pop leaves the context's stale. */                                     \
        QV_RELOAD_TABLES_OF(ctx->codeRecord, at.handlers, kReloadAt<kAtReturn>);                                       \
        /* The callee's body was entered with the room a dispatch checks */                                            \
        /* at its frame, which lies below the stack pointer the pop left. */                                            \
        QV_DISPATCH_SAME_DEPTH();                                                                                      \
    } while (0)

                op_ret_v:
                    QV_RETURN_INLINE(16);
                op_exit:
                    QV_RETURN_INLINE(-1);
#undef QV_RETURN_INLINE
#undef QV_RETURN_PLAIN_FROM

                // ret.v or exit.i of the body VM_Exec started: the handler
                // would only move pc to the end (the value on top stays the
                // run's result), and the reload after it would find the end.
                // The context is left as that road leaves it.
                first_body_return:
                    // A native caller's next run of the same kind goes on
                    // here, without this run's finish and the next's entry.
                    if (__builtin_expect(g_AgainContext == ctx, 0) && returnedVariable) {
                        if (uint8_t* const next = RunAgainAtReturn(ctx, sp, result, baseFrame, fatalStops)) {
                            ++g_VMRunCount;
                            pc = ctx->pc;
                            index = ctx->instructionIndex;
                            // A frame where the last one was (as many
                            // arguments) for a body of the same record
                            // leaves the frame's distance from the block's
                            // end, the saved argument count, the bytecode
                            // and every table as they are: the loop kept
                            // them for this record, without locals.
                            if (__builtin_expect(next != sp + 16 || ctx->codeRecord != slotBank->record, 0)) {
                                savedArgCount = g_CurrentArgCount;
                                sp = next;
                                baseFrame = frameFromEnd();
                                bytecode = ctx->bytecode;
                                QV_RELOAD_TABLES();
                            }
                            sp = next;
                            // The run goes on in the same block, so the
                            // stack limit holds; the new frame lies at its
                            // top, far above the limit. A start at the end
                            // finds the entry past the last instruction,
                            // which ends the body.
                            static_assert(VM_STACK_SIZE - 16 * (kRunAgainArgs + 1) - sizeof(VMFrame) >
                                              VM_STACK_LOW_WATER + 16,
                                          "a first frame leaves room for a dispatch");
                            QV_DISPATCH_SAME_DEPTH();
                        }
                    }
                    // After the next run's try: a next run writes its body's
                    // fields itself, and a report from the native step syncs
                    // them first.
                    VM_SyncBodyContext();
                    ctx->currentInstruction = pc;
                    ctx->pc = ctx->length;
                    ctx->instructionIndex = index + 1;
                    returnIndex = index;
                    goto finished;

                // The entry past the last instruction (VMF_END).
                op_end:
                body_end:
                    VM_SyncBodyContext();
                    // The context keeps the position for what follows.
                    ctx->pc = pc;
                    ctx->instructionIndex = index;
#undef QV_RELOAD
#undef QV_RELOAD_TABLES
#undef QV_RELOAD_TABLES_OF
#undef QV_DISPATCH
#undef QV_NEXT
#undef QV_DISPATCH_SAME_DEPTH
#undef QV_NEXT_SAME_DEPTH
#undef QV_WORD
#undef QV_OFFSET_MAP
#undef QV_STACK_BASE
#undef QV_SET_STACK_LIMIT
#undef QV_STEP
#undef QV_PUSH_LOCAL
#undef QV_POP_LOCAL
#undef QV_LOCAL_SLOT
#undef QV_LOCAL_SLOT_AT
#undef QV_KEPT_SLOT
#undef QV_FUSED
#undef QV_DISPATCH_TARGET
#undef QV_FUSED_TO
#undef QV_FUSED_NEXT_BY
#undef QV_FUSED_AFTER_TEST
                }
                if (ctx->callDepth <= 0) goto finished;
                // The body of a script call ran off its end: it returns 0.
                sp = VM_PopCallFrame(sp, ctx);
                sp -= 16;
                RValue zero;
                RValue_SetReal(&zero, 0.0);
                VMStack_Write<RValue>(sp, zero);
                if (ctx->pc < ctx->length) ctx->instructionIndex = ctx->offsetMap[ctx->pc / 4];
            }
        } catch (QBQVLException& e) {
            // A native exception meets the loop: a try block of any running
            // body turns it into a script throw, else it leaves unchanged.
            VM_SyncBodyContext();
            g_CurrentContext = ctx;
            if (!g_PendingCatch.pending) {
                if (g_VMThrowHandler == nullptr || !VM_IsInsideTry()) {
                    AbandonRun(ctx, sp);
                    throw;
                }
                try {
                    g_VMThrowHandler(&e.value);
                } catch (...) {
                    AbandonRun(ctx, sp);
                    throw;
                }
            }
            if (g_PendingCatch.pending) {
                if (g_PendingCatch.target != ctx) {
                    AbandonRun(ctx, sp);
                    throw VMCatchUnwind{};
                }
                sp = ResumeAtCatch(ctx, sp);
            }
        } catch (const VMCatchUnwind&) {
            VM_SyncBodyContext();
            g_CurrentContext = ctx;
            if (!g_PendingCatch.pending || g_PendingCatch.target != ctx) {
                AbandonRun(ctx, sp);
                throw;
            }
            sp = ResumeAtCatch(ctx, sp);
        } catch (...) {
            VM_SyncBodyContext();
            AbandonRun(ctx, sp);
            throw;
        }
    }

finished:
    // A run stopped inside a call or by a suppressed fatal error has no
    // result: its stack top may be a frame or an untyped temporary.
    const bool stopped = frameFromEnd() != baseFrame || g_FatalStopCount != fatalStops;
    // Most runs end with no call open and no try record: nothing to unwind.
    if (ctx->callDepth > 0 ||
        (ctx->frame != nullptr &&
         VMStack_Read<VMTryRecord*>(reinterpret_cast<const uint8_t*>(ctx->frame) + offsetof(VMFrame, tryRecord)) != nullptr))
        UnwindFrames(ctx);
    g_CurrentArgCount = savedArgCount;
    // What the body left on the stack: the top value is the run's result when
    // it is a variable and a result is asked for; everything else is released
    // (the code check knows what each entry is).
    uint8_t* const frameAddress = reinterpret_cast<uint8_t*>(ctx->frame);
    if (__builtin_expect(stopped, 0)) {
        ReleaseStoppedRun(ctx, sp, baseFrame, returnIndex);
    } else if (sp < frameAddress) {
        // A callback's usual end: ret.v with just its value left. The check
        // took a variable for that value, so it is the result.
        if (returnIndex >= 0 && result != nullptr && sp + 16 == frameAddress &&
            Code_CheckOf(ctx->codeRecord) != nullptr) {
            auto retOfVariable = [ctx] {
                uint32_t word;
                memcpy(&word, ctx->bytecode + ctx->currentInstruction, 4);
                return Instr_HandlerIndex(word) == VMH_RET && Instr_TypeByte(word) == VMT_VARIABLE;
            };
            if (returnedVariable || retOfVariable()) {
                memcpy(static_cast<void*>(result), sp, 16);
                goto released;
            }
        }
        // The entry a ret or exit found, else the one after the last
        // instruction (the body ran off its end).
        int32_t index = returnIndex;
        bool atReturn = returnIndex >= 0;
        if (!atReturn && ctx->currentInstruction >= 0 && ctx->currentInstruction + 4 <= ctx->length) {
            uint32_t word;
            memcpy(&word, ctx->bytecode + ctx->currentInstruction, 4);
            const uint32_t h = Instr_HandlerIndex(word);
            atReturn = h == VMH_RET || h == VMH_EXIT;
            if (atReturn) index = ctx->offsetMap[ctx->currentInstruction / 4];
        }
        if (!atReturn) index = Code_InstructionCount(ctx->codeRecord);
        int32_t skip = 0;
        if (result != nullptr && Code_TopIsVariable(ctx->codeRecord, index)) {
            memcpy(static_cast<void*>(result), sp, 16);
            skip = 1;
        }
        // A body that leaves just its result (a callback's return) has
        // nothing more to release.
        if (skip == 1 && sp + 16 == frameAddress) goto released;
        const BytecodeCheck* check = Code_CheckOf(ctx->codeRecord);
        if (check != nullptr && index >= 0 && static_cast<size_t>(index) < check->entryShape.size())
            StackEntries_Release(check->shapes, check->entryShape[static_cast<size_t>(index)], skip, sp, frameAddress);
    }
released:
    GiveBackStackBlock(ctx->stack, ctx->stackSize);
    ctx->stack = nullptr;
    if (ctx->locals != nullptr && ctx->localsBorrowed == 0) {
        Locals_Release(ctx->locals);
        ctx->locals = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Loop kinds
// ---------------------------------------------------------------------------

QV_HANDLER(DoPushVariable);

namespace {

// A reference the field sites take: no index, the scope in the immediate
// (self, other, global or the struct on the stack top), and a user variable
// (the built-in ids have getters and setters on instances).
bool IsFieldRef(uint32_t word, uint32_t ref)
{
    constexpr uint32_t kRefBits = VARREF_NO_INDEX | VARREF_SCOPE_PLUS_100000 | VARREF_SCOPE_IMMEDIATE | VARREF_ARRAY_FORM;
    if ((ref & kRefBits) != (VARREF_NO_INDEX | VARREF_SCOPE_IMMEDIATE)) return false;
    const int32_t scope = Instr_Immediate(word);
    if (scope != VSCOPE_SELF && scope != VSCOPE_OTHER && scope != VSCOPE_STACKTOP && scope != VSCOPE_GLOBAL)
        return false;
    const int32_t slot = static_cast<int32_t>(VarRef_Slot(ref));
    return slot > VARIABLE_BUILTIN_ID_LIMIT && SlotId_IsStorable(slot);
}

// A reference a built-in site takes: no index, self, other or the built-in
// scope in the immediate, and an id inside the built-in table. Whether the
// id is a quick built-in is looked up when the site runs.
bool IsBuiltinRef(uint32_t word, uint32_t ref)
{
    constexpr uint32_t kRefBits = VARREF_NO_INDEX | VARREF_SCOPE_PLUS_100000 | VARREF_SCOPE_IMMEDIATE | VARREF_ARRAY_FORM;
    if ((ref & kRefBits) != (VARREF_NO_INDEX | VARREF_SCOPE_IMMEDIATE)) return false;
    const int32_t scope = Instr_Immediate(word);
    if (scope != VSCOPE_SELF && scope != VSCOPE_OTHER && scope != VSCOPE_BUILTIN) return false;
    const uint32_t slot = VarRef_Slot(ref);
    return slot < static_cast<uint32_t>(VARIABLE_BUILTIN_MAX);
}

} // namespace

int32_t VM_PushArgNumber(uint32_t ref)
{
    const int32_t n = static_cast<int32_t>(VarRef_Slot(ref)) - Variable_BuiltIn_FirstGlobal() - 2;
    return n >= 0 && n < 16 ? n : -1;
}

uint8_t VM_ChooseFastOp(uint32_t word, const uint8_t* operand, VMHandler handler)
{
    const uint32_t size = Instruction_Size(word);
    const uint32_t type = Instr_Type1(word);
    uint32_t ref = 0;
    if (Instr_HasOperand(word) && size >= 8) memcpy(&ref, operand, 4);
    if (handler == DoPushImmediate && size == 4) return VMF_PUSH_IMM;
    if (handler == DoPush) {
        if (type == VMT_IMMEDIATE && size == 4) return VMF_PUSH_IMM;
        if ((type == VMT_INT || type == VMT_FLOAT || type == VMT_BOOL) && size == 8) return VMF_PUSH4;
        if ((type == VMT_DOUBLE || type == VMT_LONG) && size == 12) return VMF_PUSH8;
        constexpr uint32_t kRefBits = VARREF_NO_INDEX | VARREF_SCOPE_PLUS_100000 | VARREF_SCOPE_IMMEDIATE | VARREF_ARRAY_FORM;
        if (type == VMT_VARIABLE && size == 8 && (ref & kRefBits) == (VARREF_NO_INDEX | VARREF_SCOPE_IMMEDIATE) &&
            Instr_Immediate(word) == VSCOPE_ARGUMENT && VM_PushArgNumber(ref) >= 0)
            return VMF_PUSH_ARG;
        if (type == VMT_VARIABLE && size == 8 && (ref & kRefBits) == (VARREF_NO_INDEX | VARREF_SCOPE_IMMEDIATE) &&
            Instr_Immediate(word) == VSCOPE_LOCAL)
            return VMF_PUSH_VLOCAL;
        if (type == VMT_VARIABLE && size == 8 && IsFieldRef(word, ref)) return VMF_PUSH_FIELD;
        if (type == VMT_VARIABLE && size == 8 && IsBuiltinRef(word, ref)) return VMF_PUSH_BUILTIN;
        if (type == VMT_VARIABLE && size == 8 && (ref & kRefBits) == VARREF_SCOPE_IMMEDIATE &&
            Instr_Immediate(word) == VSCOPE_LOCAL)
            return VMF_PUSH_LOCAL_ELEM;
        return VMF_HANDLER;
    }
    if (handler == DoPop && size == 8 && Instr_Type1(word) == VMT_VARIABLE && Instr_Type2(word) == VMT_VARIABLE &&
        IsFieldRef(word, ref))
        return VMF_POP_FIELD;
    if (handler == DoPop && size == 8 && Instr_Type1(word) == VMT_VARIABLE && Instr_Type2(word) == VMT_VARIABLE &&
        IsBuiltinRef(word, ref))
        return VMF_POP_BUILTIN;
    if (handler == DoPushLocal && size == 8) return VMF_PUSH_LOCAL;
    if (handler == DoPushGlobal && size == 8) {
        const int32_t slot = static_cast<int32_t>(VarRef_Slot(ref));
        if (slot > VARIABLE_BUILTIN_ID_LIMIT && SlotId_IsStorable(slot)) return VMF_PUSH_GLOBAL;
    }
    if (handler == DoPopLocal && size == 8 &&
        (ref & (VARREF_NO_INDEX | VARREF_SCOPE_IMMEDIATE)) == (VARREF_NO_INDEX | VARREF_SCOPE_IMMEDIATE))
        return VMF_POP_LOCAL;
    if (handler == DoPopLocal && size == 8) {
        // An element of an array in a local: an index entry, the scope in the
        // immediate, no other reference bits.
        constexpr uint32_t kRefBits = VARREF_NO_INDEX | VARREF_SCOPE_PLUS_100000 | VARREF_SCOPE_IMMEDIATE | VARREF_ARRAY_FORM;
        if ((ref & kRefBits) == VARREF_SCOPE_IMMEDIATE && Instr_Immediate(word) == VSCOPE_LOCAL &&
            Instr_Type1(word) == VMT_VARIABLE && Instr_Type2(word) == VMT_VARIABLE)
            return VMF_POP_LOCAL_ELEM;
    }
    if (size == 4 && !Instr_HasOperand(word)) {
        const uint32_t types = Instr_TypeByte(word);
        if (handler == DoAdd && types == 0x55) return VMF_ADD_VV;
        if (handler == DoSub && types == 0x55) return VMF_SUB_VV;
        if (handler == DoMul && types == 0x55) return VMF_MUL_VV;
        if (handler == DoAdd && types == 0x52) return VMF_ADD_VI;
        if (handler == DoSub && types == 0x52) return VMF_SUB_VI;
        if (handler == DoAdd && types == 0x50) return VMF_ADD_VD;
        if (handler == DoSub && types == 0x50) return VMF_SUB_VD;
        if (handler == DoSet && types == 0x52) return VMF_SET_VI;
        if (handler == DoPopNull && Instr_Opcode(word) == OP_POPZ && Instr_Type1(word) == VMT_VARIABLE)
            return VMF_POPZ_V;
        if (handler == DoConv && types == 0x25 && (word & 0xF00u) == 0) return VMF_CONV_VI;
        if (handler == DoDup && types == VMT_VARIABLE && (word & 0xFFFFu) == 0) return VMF_DUP_V;
        if (handler == DoBranch && Instr_Opcode(word) == OP_B) return VMF_B;
        if (handler == DoBranchTrue && Instr_Opcode(word) == OP_BT) return VMF_BT;
        if (handler == DoBranchFalse && Instr_Opcode(word) == OP_BF) return VMF_BF;
        // The typed stack forms.
        if (handler == DoDup && (word & 0x8000u) != 0 && types == VMT_INT) return VMF_DUP_SWAP_I;
        if (handler == DoDup && (word & 0xFFFFu) == 0) {
            if (types == VMT_INT || types == VMT_FLOAT || types == VMT_BOOL) return VMF_DUP_I;
            if (types == VMT_DOUBLE || types == VMT_LONG) return VMF_DUP_8;
        }
        if (handler == DoAdd || handler == DoSub || handler == DoMul) {
            auto raw = [](uint32_t t) { return t == VMT_DOUBLE || t == VMT_INT || t == VMT_LONG; };
            if (types == 0x22) return VMF_ARITH_II;
            if (raw(types & 0xFu) && raw(types >> 4)) return VMF_ARITH_RAW;
        }
        if (handler == DoSet && types == 0x22) return VMF_SET_II;
    }
    if (handler == DoCallScript && Instr_HasOperand(word) && size == 8) return VMF_CALL_SCRIPT;
    // Returns without an operand (the loop steps past them by 4).
    if (handler == DoRet && Instr_TypeByte(word) == VMT_VARIABLE && size == 4) return VMF_RET_V;
    if (handler == DoExit && size == 4) return VMF_EXIT;
    if (handler == DoCall && Instr_Type1(word) == VMT_VARIABLE && size == 4) return VMF_CALL_METHOD;
    return VMF_HANDLER;
}

namespace {

// The kind of the sequence that starts at kinds[0], pairs of reads aside.
uint8_t ChooseFusedSequence(const uint8_t* kinds, int32_t available)
{
    if (available >= 2 && kinds[0] == VMF_PUSH_LOCAL && kinds[1] == VMF_RET_V) return VMF_PUSH_LOCAL_RET;
    if (available >= 2 && kinds[1] == VMF_RET_V) {
        if (kinds[0] == VMF_PUSH_ARG) return VMF_PUSH_ARG_RET;
        if (kinds[0] == VMF_ADD_VV) return VMF_ADD_VV_RET;
        if (kinds[0] == VMF_SUB_VV) return VMF_SUB_VV_RET;
    }
    if (available >= 2 && kinds[1] == VMF_POP_LOCAL) {
        if (kinds[0] == VMF_ADD_VV) return VMF_ADD_VV_POP_LOCAL;
        if (kinds[0] == VMF_SUB_VV) return VMF_SUB_VV_POP_LOCAL;
    }
    // Typed stack sequences; the whole loop's words are checked when its
    // operands are decoded.
    auto intConstantKind = [](uint8_t k) { return k == VMF_PUSH_IMM || k == VMF_PUSH4; };
    if (intConstantKind(kinds[0]) && available >= 2) {
        if (kinds[1] == VMF_ARITH_II) return VMF_INT_ARITH_IMM;
        if (available >= 3 && kinds[1] == VMF_SET_II && (kinds[2] == VMF_BF || kinds[2] == VMF_BT))
            return VMF_INT_TEST_BRANCH;
    }
    if (kinds[0] == VMF_DUP_I && available >= 11 && intConstantKind(kinds[1]) && kinds[2] == VMF_SET_II &&
        (kinds[3] == VMF_BF || kinds[3] == VMF_BT) && kinds[4] == VMF_DUP_I && kinds[5] == VMF_DUP_SWAP_I &&
        (kinds[6] == VMF_ARITH_II || kinds[6] == VMF_ARITH_RAW) && kinds[7] == VMF_DUP_SWAP_I &&
        intConstantKind(kinds[8]) && kinds[9] == VMF_ARITH_II && kinds[10] == VMF_B)
        return VMF_STACK_LOOP_B;
    if (available < 3) return kinds[0];
    const uint8_t a = kinds[0], b = kinds[1], c = kinds[2];
    if (a == VMF_PUSH_ARG && b == VMF_PUSH_ARG) {
        if (c == VMF_ADD_VV) return VMF_ARG_PAIR_ADD;
        if (c == VMF_SUB_VV) return VMF_ARG_PAIR_SUB;
        if (c == VMF_MUL_VV) return VMF_ARG_PAIR_MUL;
    }
    // push.l and push.v of a local read the same slot; the pieces of a
    // fused sequence run each as its own kind would.
    const bool localA = a == VMF_PUSH_LOCAL || a == VMF_PUSH_VLOCAL;
    const bool localB = b == VMF_PUSH_LOCAL || b == VMF_PUSH_VLOCAL;
    const bool intConstant = b == VMF_PUSH_IMM || b == VMF_PUSH4;
    if (available < 4) {
        if (a == VMF_PUSH_ARG && intConstant && (c == VMF_ADD_VI || c == VMF_SUB_VI)) return VMF_ARG_INT_ARITH;
        if (a == VMF_DUP_V && b == VMF_PUSH_FIELD && c == VMF_CALL_METHOD) return VMF_CALL_FIELD_METHOD;
        return a;
    }
    if (a == VMF_DUP_V && b == VMF_PUSH_FIELD && c == VMF_CALL_METHOD) return VMF_CALL_FIELD_METHOD;
    const uint8_t d = kinds[3];
    if (localA && b == VMF_DUP_V && c == VMF_PUSH_FIELD && d == VMF_CALL_METHOD) return VMF_LOCAL_FIELD_METHOD;
    if (localA && localB && c == VMF_CONV_VI) {
        if (d == VMF_POP_LOCAL_ELEM) return VMF_LOCAL_ELEM_STORE;
        if (d == VMF_PUSH_LOCAL_ELEM && available >= 6 &&
            (kinds[4] == VMF_ADD_VV || kinds[4] == VMF_SUB_VV || kinds[4] == VMF_MUL_VV) && kinds[5] == VMF_POP_LOCAL)
            return VMF_LOCAL_ELEM_ACCUM;
    }
    // Field sequences; their scopes and ids are checked when their operands
    // are decoded.
    auto operation = [intConstantKind](uint8_t y, uint8_t op) {
        const bool vv = op == VMF_ADD_VV || op == VMF_SUB_VV || op == VMF_MUL_VV;
        const bool pushY = y == VMF_PUSH_FIELD || y == VMF_PUSH_LOCAL || y == VMF_PUSH_VLOCAL || y == VMF_PUSH_ARG;
        return (pushY && vv) || (intConstantKind(y) && (op == VMF_ADD_VI || op == VMF_SUB_VI));
    };
    if (a == VMF_PUSH_FIELD) {
        if (intConstant && c == VMF_SET_VI && (d == VMF_BF || d == VMF_BT)) return VMF_FIELD_TEST_BRANCH;
        if (operation(b, c) && d == VMF_POP_FIELD)
            return available >= 5 && kinds[4] == VMF_B ? VMF_FIELD_ARITH_B : VMF_FIELD_ARITH;
    }
    if (a == VMF_PUSH_BUILTIN && (intConstant || b == VMF_PUSH8) &&
        (c == VMF_ADD_VI || c == VMF_SUB_VI || c == VMF_ADD_VD || c == VMF_SUB_VD) && d == VMF_POP_BUILTIN)
        return VMF_BUILTIN_ARITH;
    if (localA && b == VMF_PUSH_FIELD && available >= 6 && operation(c, d) &&
        (kinds[4] == VMF_PUSH_LOCAL || kinds[4] == VMF_PUSH_VLOCAL) && kinds[5] == VMF_POP_FIELD)
        return VMF_STRUCT_FIELD_ARITH;
    if (a == VMF_PUSH_ARG && intConstant && c == VMF_SET_VI && (d == VMF_BF || d == VMF_BT)) return VMF_ARG_TEST_BRANCH;
    if (a == VMF_PUSH_ARG && intConstant && (c == VMF_ADD_VI || c == VMF_SUB_VI))
        return d == VMF_CALL_SCRIPT ? VMF_ARG_ARITH_CALL
               : d == VMF_POP_LOCAL ? VMF_ARG_INT_ARITH_LOCAL
                                    : VMF_ARG_INT_ARITH;
    if (localA && intConstant && c == VMF_SET_VI && (d == VMF_BF || d == VMF_BT)) return VMF_LOCAL_TEST_BRANCH;
    if (localA && localB && (c == VMF_ADD_VV || c == VMF_SUB_VV || c == VMF_MUL_VV) && d == VMF_POP_LOCAL)
        return VMF_LOCAL_LOCAL_ARITH;
    if (localA && intConstant && (c == VMF_ADD_VI || c == VMF_SUB_VI) && d == VMF_POP_LOCAL)
        return available >= 5 && kinds[4] == VMF_B ? VMF_LOCAL_INT_ARITH_B : VMF_LOCAL_INT_ARITH;
    return a;
}

} // namespace

uint8_t VM_ChooseFusedOp(const uint8_t* kinds, int32_t available)
{
    const uint8_t own = ChooseFusedSequence(kinds, available);
    // Two reads of locals, the second starting no sequence of its own: one
    // dispatch for both.
    if (own == VMF_PUSH_LOCAL && available >= 2 && kinds[1] == VMF_PUSH_LOCAL &&
        ChooseFusedSequence(kinds + 1, available - 1) == VMF_PUSH_LOCAL)
        return VMF_PUSH_LOCAL_PAIR;
    return own;
}

namespace {

// The branch of the sequence at `branchAt` into `out`: false when its
// target is no instruction before the end (the loop dispatches it without
// the end test).
bool DecodeBranchTarget(const uint8_t* code, int32_t length, int32_t branchAt, const int32_t* offsetMap,
                        VMFusedOperands* out)
{
    uint32_t w;
    memcpy(&w, code + branchAt, 4);
    const int64_t target = branchAt + 4 * static_cast<int64_t>(Instr_BranchOffset(w));
    if (target < 0 || target >= length || (target & 3) != 0 || offsetMap[target / 4] < 0) return false;
    out->targetPc = static_cast<int32_t>(target);
    out->targetIndex = offsetMap[target / 4];
    return true;
}

// The operands of a VMF_STACK_LOOP_B at `at`, whose pieces' kinds were
// checked: the two swaps are the ones that keep the sum below the counter
// for the sum's width, the sum is the top operand of its operation and the
// counter the one below, the counter steps by add or sub, and the back
// branch goes to the test.
bool DecodeStackLoop(const uint8_t* code, int32_t length, int32_t at, VMFusedOperands* out)
{
    auto wordAt = [code](int32_t o) {
        uint32_t w;
        memcpy(&w, code + o, 4);
        return w;
    };
    int32_t o = at;
    if (Instr_TypeByte(wordAt(o)) != VMT_INT) return false;
    o += 4;
    uint32_t size;
    out->intConstant = IntConstantAt(code + o, &size);
    o += static_cast<int32_t>(size);
    out->op = static_cast<uint8_t>((wordAt(o) >> 8) & 0xFu);
    out->jumpWhen = Instr_Opcode(wordAt(o + 4)) == OP_BT ? 1 : 0;
    o += 8;
    if (Instr_TypeByte(wordAt(o)) != VMT_INT) return false;
    const uint32_t sumOp = wordAt(o + 8);
    const uint32_t sumType = Instr_Type1(sumOp);
    if (Instr_Type2(sumOp) != VMT_INT ||
        (sumType != VMT_DOUBLE && sumType != VMT_LONG && sumType != VMT_INT))
        return false;
    const uint32_t units = sumType == VMT_INT ? 1 : 2; // the sum's width in 4-byte units
    if ((wordAt(o + 4) & 0xFFFFu) != (0x8000u | (units << 11) | 2u)) return false;
    if ((wordAt(o + 12) & 0xFFFFu) != (0x8000u | (1u << 11) | units)) return false;
    out->local[0] = static_cast<uint8_t>(sumType);
    out->local[1] = static_cast<uint8_t>(Instr_Opcode(sumOp));
    o += 16;
    const int32_t step = IntConstantAt(code + o, &size);
    o += static_cast<int32_t>(size);
    const uint32_t stepOp = Instr_Opcode(wordAt(o));
    if (stepOp != OP_ADD && stepOp != OP_SUB) return false;
    out->constant = static_cast<double>(stepOp == OP_SUB ? Int32Op<OP_SUB>(0, step) : step);
    o += 4;
    return o + 4 <= length && o + 4 * static_cast<int64_t>(Instr_BranchOffset(wordAt(o))) == at;
}

// The operands of a field sequence (VM_IsFieldSequence). Its pieces' kinds
// were checked; here their scopes and ids: the store goes to the field the
// sequence read, through the same scope or the same local's struct.
bool DecodeFieldOperands(uint8_t kind, const uint8_t* code, int32_t length, int32_t at, int32_t index,
                         const uint8_t* localIndex, const int32_t* offsetMap, VMFusedOperands* out)
{
    auto wordAt = [code](int32_t o) {
        uint32_t w;
        memcpy(&w, code + o, 4);
        return w;
    };
    auto idAt = [&](int32_t o) { return static_cast<int32_t>(VarRef_Slot(wordAt(o + 4))); };
    auto scopeAt = [&](int32_t o) { return Instr_Immediate(wordAt(o)); };
    int32_t o = at;
    int32_t piece = index;
    int32_t holderId = -1;
    if (kind == VMF_STRUCT_FIELD_ARITH) {
        out->local[2] = localIndex[index];
        holderId = idAt(o);
        o += 8;
        ++piece;
        if (scopeAt(o) != VSCOPE_STACKTOP) return false;
    } else if (scopeAt(o) != VSCOPE_SELF && scopeAt(o) != VSCOPE_OTHER) {
        return false; // the global object and a struct on the stack: the pieces
    }
    const int32_t fieldScope = scopeAt(o);
    const int32_t fieldId = idAt(o);
    out->fieldSelf = fieldScope == VSCOPE_SELF ? 1 : 0;
    out->fieldId = fieldId;
    out->local[0] = localIndex[piece];
    o += 8;
    ++piece;
    // The second operand: an int constant for the .i.v forms (set.i.v too),
    // a variable for the .v.v forms.
    const uint32_t y = wordAt(o);
    const int32_t ySize = static_cast<int32_t>(Instruction_Size(y));
    const uint32_t opWord = wordAt(o + ySize);
    const bool intConstant = Instr_TypeByte(opWord) == 0x52;
    if (intConstant) {
        // A 4-byte float or bool operand shares the push kind.
        if (Instr_HasOperand(y) && Instr_Type1(y) != VMT_INT) return false;
        uint32_t size;
        out->intConstant = IntConstantAt(code + o, &size);
        out->constant = static_cast<double>(out->intConstant);
        out->jumpWhen = VM_FIELD_RIGHT_INT;
    } else {
        const bool pushL = Instr_Opcode(y) == OP_PUSHLOC;
        if (ySize != 8 || !(pushL || (Instr_Opcode(y) == OP_PUSH && Instr_Type1(y) == VMT_VARIABLE))) return false;
        const int32_t scope = scopeAt(o);
        out->local[1] = localIndex[piece];
        if (pushL || scope == VSCOPE_LOCAL) out->jumpWhen = VM_FIELD_RIGHT_LOCAL;
        else if (scope == VSCOPE_ARGUMENT) out->jumpWhen = VM_FIELD_RIGHT_ARG;
        else if (scope == VSCOPE_SELF) out->jumpWhen = VM_FIELD_RIGHT_SELF;
        else if (scope == VSCOPE_OTHER) out->jumpWhen = VM_FIELD_RIGHT_OTHER;
        else return false;
    }
    o += ySize + 4;
    if (kind == VMF_FIELD_TEST_BRANCH) {
        if (!intConstant) return false;
        out->op = static_cast<uint8_t>((opWord >> 8) & 0xFu);
        out->jumpWhen = Instr_Opcode(wordAt(o)) == OP_BT ? 1 : 0;
        if (!DecodeBranchTarget(code, length, o, offsetMap, out)) return false;
        out->nextPc = o + 4;
        return true;
    }
    out->op = static_cast<uint8_t>(Instr_Opcode(opWord));
    if (out->op != OP_ADD && out->op != OP_SUB && (intConstant || out->op != OP_MUL)) return false;
    if (kind == VMF_STRUCT_FIELD_ARITH) {
        // The same local's struct again.
        if (idAt(o) != holderId) return false;
        o += 8;
        if (scopeAt(o) != VSCOPE_STACKTOP) return false;
    } else if (scopeAt(o) != fieldScope) {
        return false;
    }
    if (idAt(o) != fieldId) return false;
    o += 8;
    if (kind == VMF_FIELD_ARITH_B) {
        if (!DecodeBranchTarget(code, length, o, offsetMap, out)) return false;
        o += 4;
        // The test a back branch may land on reads this very field when its
        // read is the same instruction word and reference as this one's.
        if (wordAt(out->targetPc) == wordAt(at) && wordAt(out->targetPc + 4) == wordAt(at + 4))
            out->same |= VM_FUSED_TEST_IS_DEST;
    }
    out->nextPc = o;
    return true;
}

// The operands of a VMF_BUILTIN_ARITH: the push and the pop name one
// built-in through one scope (self or other), the constant's type is the
// operation's (an int for .i.v, a double for .d.v).
bool DecodeBuiltinArith(const uint8_t* code, int32_t at, VMFusedOperands* out)
{
    auto wordAt = [code](int32_t o) {
        uint32_t w;
        memcpy(&w, code + o, 4);
        return w;
    };
    const uint32_t push = wordAt(at);
    const int32_t scope = Instr_Immediate(push);
    const uint32_t id = VarRef_Slot(wordAt(at + 4));
    if ((scope != VSCOPE_SELF && scope != VSCOPE_OTHER && scope != VSCOPE_BUILTIN) ||
        id >= static_cast<uint32_t>(VARIABLE_BUILTIN_MAX))
        return false;
    int32_t o = at + 8;
    const uint32_t y = wordAt(o);
    const int32_t ySize = static_cast<int32_t>(Instruction_Size(y));
    const uint32_t opWord = wordAt(o + ySize);
    const uint32_t types = Instr_TypeByte(opWord);
    if (types == 0x52) {
        // A 4-byte float or bool operand shares the push kind.
        if (Instr_HasOperand(y) && Instr_Type1(y) != VMT_INT) return false;
        uint32_t size;
        out->constant = static_cast<double>(IntConstantAt(code + o, &size));
    } else if (types == 0x50) {
        if (ySize != 12 || Instr_Type1(y) != VMT_DOUBLE) return false;
        memcpy(&out->constant, code + o + 4, 8);
    } else {
        return false;
    }
    o += ySize;
    out->op = static_cast<uint8_t>(Instr_Opcode(opWord));
    if (out->op != OP_ADD && out->op != OP_SUB) return false;
    o += 4;
    // The same built-in, through the same scope.
    if (Instr_Immediate(wordAt(o)) != scope || VarRef_Slot(wordAt(o + 4)) != id) return false;
    out->fieldSelf = scope == VSCOPE_OTHER ? 0 : 1;
    out->fieldId = static_cast<int32_t>(id);
    out->nextPc = o + 8;
    return true;
}

} // namespace

bool VM_DecodeFusedOperands(uint8_t kind, const uint8_t* code, int32_t length, int32_t at, int32_t index,
                            const uint8_t* localIndex, const int32_t* offsetMap, VMFieldCache* fieldCaches,
                            VMFusedOperands* out)
{
    if (!VM_HasFusedOperands(kind)) return false;
    if (kind == VMF_STACK_LOOP_B) {
        *out = VMFusedOperands{};
        out->targetPc = -1;
        out->targetIndex = -1;
        out->nextIndex = -1;
        return DecodeStackLoop(code, length, at, out);
    }
    if (kind == VMF_BUILTIN_ARITH) {
        *out = VMFusedOperands{};
        out->targetPc = -1;
        out->targetIndex = -1;
        out->nextIndex = -1;
        return DecodeBuiltinArith(code, at, out);
    }
    if (VM_IsFieldSequence(kind)) {
        *out = VMFusedOperands{};
        out->targetPc = -1;
        out->targetIndex = -1;
        out->nextIndex = -1; // the field kinds go on through the end test
        out->local[1] = VM_CACHED_LOCALS;
        out->local[2] = VM_CACHED_LOCALS;
        return DecodeFieldOperands(kind, code, length, at, index, localIndex, offsetMap, out);
    }
    auto wordAt = [code](int32_t o) {
        uint32_t w;
        memcpy(&w, code + o, 4);
        return w;
    };
    if (kind == VMF_CALL_FIELD_METHOD || kind == VMF_LOCAL_FIELD_METHOD) {
        // [push.l s;] dup.v; push.v s.f; call.v: the kinds checked that the
        // push and the call each have their operand word.
        const int32_t k = kind == VMF_LOCAL_FIELD_METHOD ? 2 : 1;
        const int32_t pushAt = at + (kind == VMF_LOCAL_FIELD_METHOD ? 12 : 4);
        if (Instr_Immediate(wordAt(pushAt)) != VSCOPE_STACKTOP) return false;
        *out = VMFusedOperands{};
        out->targetPc = -1;
        out->targetIndex = -1;
        out->intConstant = RefIdAt(code + pushAt + 4);
        out->local[0] = localIndex[index + k];
        out->local[1] = localIndex[index + k + 1];
        out->local[2] = VM_CACHED_LOCALS;
        out->argc = static_cast<int16_t>(Instr_Immediate(wordAt(pushAt + 8)));
        out->nextPc = pushAt + 12;
        out->nextIndex = index + k + 2;
        return true;
    }
    *out = VMFusedOperands{};
    out->targetPc = -1;
    out->targetIndex = -1;
    out->nextIndex = -1;
    out->local[0] = localIndex[index];
    out->local[1] = VM_CACHED_LOCALS;
    out->local[2] = VM_CACHED_LOCALS;
    int32_t o = at + 8; // past the first push.l
    int32_t branchAt = -1;
    if (kind == VMF_ARG_INT_ARITH || kind == VMF_ARG_ARITH_CALL || kind == VMF_ARG_INT_ARITH_LOCAL) {
        // The constant and the operation as the pieces read them (a sub stays
        // a sub: the entry is laid out as they lay it); the real constant is
        // negated for a sub, which the real case then adds.
        uint32_t size;
        out->intConstant = IntConstantAt(code + o, &size);
        o += static_cast<int32_t>(size);
        out->op = static_cast<uint8_t>(Instr_Opcode(wordAt(o)));
        out->constant = out->op == OP_SUB ? -static_cast<double>(out->intConstant) : static_cast<double>(out->intConstant);
        o += 4;
        if (kind == VMF_ARG_ARITH_CALL) {
            // The call's count and its own site entry (a call.i site has
            // one whenever its kind is chosen).
            if (fieldCaches == nullptr) return false;
            out->argc = static_cast<int16_t>(Instr_Immediate(wordAt(o)));
            out->callSite = reinterpret_cast<VMScriptCallSite*>(fieldCaches + localIndex[index + 3]);
        }
        if (kind == VMF_ARG_INT_ARITH_LOCAL) {
            // The local the pop stores to; the first operand is a parameter
            // number, never the same local.
            out->local[2] = localIndex[index + 3];
            o += 8;
            // The next instruction (one there: the sequence has four) reads
            // that local when it is a read of a local at all.
            if (o < length && out->local[2] < VM_CACHED_LOCALS && localIndex[index + 4] == out->local[2])
                out->same |= VM_FUSED_THEN_READ_DEST;
        }
    } else if (kind == VMF_LOCAL_ELEM_STORE || kind == VMF_LOCAL_ELEM_ACCUM) {
        out->local[1] = localIndex[index + 1]; // the index
        out->local[2] = localIndex[index + 3]; // the array
        o = at + 28;
        if (kind == VMF_LOCAL_ELEM_ACCUM) {
            out->op = static_cast<uint8_t>(Instr_Opcode(wordAt(o)));
            // Only a sum that goes back to its own local: s = s op a[i].
            if (localIndex[index + 5] != out->local[0] || out->local[0] >= VM_CACHED_LOCALS) return false;
            o += 12;
        }
    } else if (kind == VMF_LOCAL_LOCAL_ARITH) {
        out->local[1] = localIndex[index + 1];
        out->op = static_cast<uint8_t>(Instr_Opcode(wordAt(o + 8)));
        out->local[2] = localIndex[index + 3];
        o += 20;
    } else {
        // The constant must be an int: a 4-byte float or bool operand shares
        // the push kind.
        const uint32_t push = wordAt(o);
        if (Instr_HasOperand(push) && Instr_Type1(push) != VMT_INT) return false;
        uint32_t size;
        out->intConstant = IntConstantAt(code + o, &size);
        out->constant = static_cast<double>(out->intConstant);
        o += static_cast<int32_t>(size);
        const uint32_t opWord = wordAt(o);
        o += 4;
        if (kind == VMF_LOCAL_TEST_BRANCH || kind == VMF_ARG_TEST_BRANCH) {
            out->op = static_cast<uint8_t>((opWord >> 8) & 0xFu);
            out->jumpWhen = Instr_Opcode(wordAt(o)) == OP_BT ? 1 : 0;
            if (out->op == CMP_LT && out->jumpWhen == 0) out->same |= VM_FUSED_LT_BF;
            branchAt = o;
            o += 4;
        } else {
            out->op = static_cast<uint8_t>(Instr_Opcode(opWord));
            if (out->op == OP_SUB) {
                // x - c is x + (-c), exactly: wrapping in 32 bits, and in
                // IEEE arithmetic (-c of an int32 is exact as a real).
                out->op = OP_ADD;
                out->intConstant = static_cast<int32_t>(0u - static_cast<uint32_t>(out->intConstant));
                out->constant = -out->constant;
            }
            out->local[2] = localIndex[index + 3];
            o += 8;
            if (kind == VMF_LOCAL_INT_ARITH_B) {
                branchAt = o;
                o += 4;
            }
        }
    }
    out->nextPc = o;
    // The loop goes on at nextPc without the end test, so it must be an
    // instruction; only a sequence ending in `b` never falls through.
    if (o < length) {
        out->nextIndex = offsetMap[o / 4];
    } else if (kind != VMF_LOCAL_INT_ARITH_B) {
        return false;
    }
    // Dense indices below the kept count name one local each.
    if (kind != VMF_ARG_INT_ARITH_LOCAL && out->local[2] == out->local[0] && out->local[0] < VM_CACHED_LOCALS)
        out->same |= VM_FUSED_DEST_IS_FIRST;
    if (branchAt >= 0 && !DecodeBranchTarget(code, length, branchAt, offsetMap, out)) return false;
    return true;
}

void VM_LinkFusedOperands(uint8_t* kinds, VMFusedOperands* const* sites, int32_t count)
{
    for (int32_t k = 0; k < count; ++k) {
        if (kinds[k] != VMF_LOCAL_INT_ARITH_B || sites[k] == nullptr) continue;
        VMFusedOperands& f = *sites[k];
        const int32_t t = f.targetIndex;
        if (t < 0 || t >= count || kinds[t] != VMF_LOCAL_TEST_BRANCH || sites[t] == nullptr) continue;
        f.test = sites[t];
        f.same |= VM_FUSED_LINKED | (f.test->same & VM_FUSED_LT_BF);
        if (f.test->local[0] == f.local[2] && f.local[2] < VM_CACHED_LOCALS) {
            f.same |= VM_FUSED_TEST_IS_DEST;
            if ((f.same & VM_FUSED_DEST_IS_FIRST) != 0) f.same |= VM_FUSED_COUNTER;
        }
    }
    // The labels follow these kinds, so the exit after the sequence is the
    // one the dispatch would find.
    for (int32_t k = 0; k + 4 < count; ++k) {
        if (kinds[k] == VMF_FIELD_ARITH && sites[k] != nullptr && kinds[k + 4] == VMF_EXIT)
            sites[k]->same |= VM_FUSED_THEN_EXIT;
    }
    for (int32_t k = 0; k < count; ++k) {
        if (kinds[k] != VMF_FIELD_ARITH_B || sites[k] == nullptr) continue;
        VMFusedOperands& f = *sites[k];
        const int32_t t = f.targetIndex;
        if (t < 0 || t >= count || kinds[t] != VMF_FIELD_TEST_BRANCH || sites[t] == nullptr) continue;
        f.test = sites[t];
    }
    // A counter whose test goes on to one local step `s = s op y` or
    // `s = s + constant`, or one element store or element sum, that goes
    // on to the counter: the whole loop. The step's sum is neither the
    // counter nor its own second operand.
    for (int32_t k = 0; k < count; ++k) {
        if (kinds[k] != VMF_LOCAL_INT_ARITH_B || sites[k] == nullptr) continue;
        VMFusedOperands& f = *sites[k];
        if ((f.same & VM_FUSED_COUNTER) == 0) continue;
        const int32_t b = f.test->nextIndex;
        if (b < 0 || b >= count || sites[b] == nullptr || sites[b]->nextIndex != k) continue;
        const VMFusedOperands& body = *sites[b];
        if (kinds[b] == VMF_LOCAL_ELEM_STORE || kinds[b] == VMF_LOCAL_ELEM_ACCUM) {
            // Every slot kept; a sum that is not the counter (the store's
            // value may be: the counter is in its slot for each body).
            if (body.local[0] >= VM_CACHED_LOCALS || body.local[1] >= VM_CACHED_LOCALS ||
                body.local[2] >= VM_CACHED_LOCALS)
                continue;
            if (kinds[b] == VMF_LOCAL_ELEM_ACCUM && body.local[0] == f.local[0]) continue;
        } else if ((body.same & VM_FUSED_DEST_IS_FIRST) == 0 || body.local[0] == f.local[0]) {
            continue;
        } else if (kinds[b] == VMF_LOCAL_LOCAL_ARITH) {
            if (body.local[1] >= VM_CACHED_LOCALS || body.local[1] == body.local[0]) continue;
        } else if (kinds[b] != VMF_LOCAL_INT_ARITH) {
            continue;
        }
        f.body = &body;
        f.bodyKind = kinds[b];
        kinds[k] = VMF_LOCAL_LOOP_B;
    }
    // A callee's `t = argument op c; return t`.
    for (int32_t k = 0; k + 4 < count; ++k) {
        if (kinds[k] == VMF_ARG_INT_ARITH_LOCAL && sites[k] != nullptr &&
            (sites[k]->same & VM_FUSED_THEN_READ_DEST) != 0 && kinds[k + 4] == VMF_PUSH_LOCAL_RET)
            kinds[k] = VMF_ARG_INT_ARITH_LOCAL_RET;
    }
    // The other counters whose test is `counter < constant; bf`: a kind of
    // their own, which tests neither bit.
    constexpr uint8_t kCounterLt = VM_FUSED_COUNTER | VM_FUSED_LT_BF;
    for (int32_t k = 0; k < count; ++k)
        if (kinds[k] == VMF_LOCAL_INT_ARITH_B && sites[k] != nullptr && (sites[k]->same & kCounterLt) == kCounterLt)
            kinds[k] = VMF_LOCAL_COUNTER_LT_B;
}

// ---------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------

namespace {

// What a popped frame may hold besides the caller's state: the profiler
// depth to close back to and the try records of its body (a frame without
// the caller's record frees them on its own road).
__attribute__((noinline, cold)) void CloseFrameExtras(uint8_t* frameAddress, bool freeTries)
{
    if (const int64_t mark = VMStack_Read<int64_t>(frameAddress + offsetof(VMFrame, spare)); mark > 0)
        Profiler_PopTo(static_cast<int32_t>(mark - 1));
    if (freeTries) FreeTryRecords(frameAddress);
}

// The pop of a frame that holds no caller's record: a run's first frame, or
// one whose caller's record was lost. No body can go on from it, so the body
// ends here (a call below it then returns 0, as a body that runs off its end
// does). The context leaves the frame for its caller's, and what was the
// callee's goes: the frame's try records, owned locals and arguments, but
// for the first frame's arguments, which are the native caller's (the
// others' slots are left undefined). The pop returns the frame's end.
__attribute__((noinline, cold)) void LeaveFrameWithoutRecord(VMExecContext* ctx, uint8_t* frameAddress)
{
#define QV_FRAME_GET(field) VMStack_Read<decltype(VMFrame::field)>(frameAddress + offsetof(VMFrame, field))
    FreeTryRecords(frameAddress);
    if (CScriptObject* const calleeLocals = ctx->locals; calleeLocals != nullptr && ctx->localsBorrowed == 0)
        Locals_Release(calleeLocals);
    ctx->locals = QV_FRAME_GET(locals);
    ctx->localsBorrowed = QV_FRAME_GET(localsBorrowed);
    uint8_t* const end = ctx->stack + ctx->stackSize;
    const int32_t callerFrame = QV_FRAME_GET(callerFrame);
    if (callerFrame != -1) {
        uint8_t* const args = reinterpret_cast<uint8_t*>(ctx->args);
        for (int32_t i = 0; i < ctx->argCount; ++i) {
            RValue value = VMStack_Read<RValue>(args + 16 * static_cast<size_t>(i));
            RValue_Free(&value);
            VMStack_WriteUndefined(args + 16 * static_cast<size_t>(i));
        }
    }
    ctx->args = reinterpret_cast<RValue*>(end - QV_FRAME_GET(callerArgs));
    ctx->argCount = QV_FRAME_GET(callerArgCount);
    g_CurrentArgs = ctx->args;
    g_CurrentArgCount = ctx->argCount;
    ctx->frame = callerFrame == -1 ? nullptr : reinterpret_cast<VMFrame*>(end - callerFrame);
    // No frame left: no call open either.
    if (ctx->frame == nullptr) ctx->callDepth = 0;
    // The end of the callee's body, from its record: the context's length
    // may be stale at the loop's own return.
    ctx->pc = ctx->codeRecord->length;
#undef QV_FRAME_GET
}

// The handlers of a caller's record found without them (replaced while its
// callee ran), or null when it will not predecode.
__attribute__((noinline, cold)) VMHandler* HandlersAfterPredecode(CodeRecord* record)
{
    return VM_PredecodeCode(record) ? record->handlers : nullptr;
}

// The return from the current script call, shared by VM_PopCallFrame and the
// return instructions (inlined into both). `LazyBody`: the loop's own return,
// which takes the caller's position from `at` and leaves the context's body
// fields and handler table stale (g_StaleBodyContext), and the caller's
// position (pc, instruction index) to the loop, which keeps it in registers.
// `ResultOverLastArg`: the caller writes all 16 bytes of the last argument's
// slot (the return's result) straight after the pop, so the pop releases that
// argument without clearing it.
// `SameTable` (with LazyBody): the loop's return, which found (LoopFrameIsPlain)
// the frame sound, without extras, and its caller's record on the table the
// loop runs: the caller goes on with the bytecode, offset map and tables the
// loop holds, and `at` gets only the position.
// `blockEnd` (SameTable): the block's end, which the loop keeps;
// `plainCaller` (SameTable): the caller's record, as the test found it, or
// null to read it again.
// `LastArgPlain` (with ResultOverLastArg): the last argument is known to be
// a plain number, which needs no release either.
template <bool LazyBody = false, bool ResultOverLastArg = false, bool SameTable = false, bool LastArgPlain = false>
__attribute__((always_inline)) inline uint8_t* PopFrame(uint8_t* sp, VMExecContext* ctx, CallerPosition* at = nullptr,
                                                        uint8_t* blockEnd = nullptr, CodeRecord* plainCaller = nullptr)
{
    static_assert(LazyBody || !SameTable, "only the loop's return keeps its table");
    uint8_t* const frameAddress = reinterpret_cast<uint8_t*>(ctx->frame);
    // Fields are read where they lie (the block is only 4-byte aligned).
#define QV_FRAME_GET(field) VMStack_Read<decltype(VMFrame::field)>(frameAddress + offsetof(VMFrame, field))
#define QV_FRAME_GET_PAIR(field) VMStack_Read<uint64_t>(frameAddress + offsetof(VMFrame, field))
    if (!SameTable && __builtin_expect(frameAddress == nullptr || QV_FRAME_GET(marker) != VMFRAME_MARKER, 0)) {
        VM_FatalError(ctx, "VM_PopCallFrame :: call frame marker missing - the value stack is corrupt");
        ctx->pc = ctx->length;
        ctx->callDepth = 0;
        if (at != nullptr) *at = CallerPosition{nullptr, 0, kPopEnded, nullptr, nullptr};
        return sp;
    }
    --ctx->callDepth;
    CodeRecord* const callerRecord = SameTable && plainCaller != nullptr ? plainCaller : QV_FRAME_GET(codeRecord);
    // A profiler mark (never negative) and try records are rare: one test
    // for both.
    if (!SameTable &&
        __builtin_expect((QV_FRAME_GET(spare) | reinterpret_cast<int64_t>(QV_FRAME_GET(tryRecord))) != 0, 0))
        CloseFrameExtras(frameAddress, callerRecord != nullptr);
    if (!SameTable && __builtin_expect(callerRecord == nullptr, 0)) {
        LeaveFrameWithoutRecord(ctx, frameAddress);
        if (at != nullptr) *at = CallerPosition{nullptr, 0, kPopEnded, nullptr, nullptr};
        return frameAddress + sizeof(VMFrame);
    }

    // The callee's own locals go first, while the context is still all the
    // callee's: nothing of them is kept across the restores. A block is
    // never handed in (only structs are), so it is the callee's own without
    // a look at the borrowed mark. A struct is never read as a block.
    // Only a body with locals has a borrowed mark of its own: after one
    // without, the context holds the caller's still.
    if (CScriptObject* const calleeLocals = ctx->locals; calleeLocals != nullptr) {
        if (__builtin_expect(Locals_IsLazy(calleeLocals), 1)) {
            assert(ctx->localsBorrowed == 0);
            LazyLocals_Release(Locals_LazyBlock(calleeLocals));
        } else if (ctx->localsBorrowed == 0) {
            CScriptObject_ReleaseLocals(calleeLocals);
        }
        ctx->localsBorrowed = QV_FRAME_GET(localsBorrowed);
    }
    const int32_t calleeArgCount = ctx->argCount;
    uint8_t* const calleeArgs = reinterpret_cast<uint8_t*>(ctx->args);

    const int32_t pc = QV_FRAME_GET(returnPC);
    if constexpr (!LazyBody) ctx->pc = pc;
    // Nothing reads the context's spare word, and a body runs with 0 there
    // (every frame saves 0): the loop's own return leaves the callee's 0.
    // The loop's call marks the frame it leaves for the sync in that word.
    if constexpr (!SameTable) ctx->spareWord = QV_FRAME_GET(spareWord) & ~VMFRAME_CALLER_UNWRITTEN;
    uint8_t* const context = reinterpret_cast<uint8_t*>(ctx);
    memcpy(context + offsetof(VMExecContext, self), frameAddress + offsetof(VMFrame, self), 24); // and other, code
    ctx->codeRecord = callerRecord;
    if constexpr (LazyBody) {
        g_StaleBodyContext = ctx;
    } else {
        memcpy(context + offsetof(VMExecContext, lineRecord), frameAddress + offsetof(VMFrame, lineRecord),
               16); // and source text
        ctx->name = QV_FRAME_GET(name);
    }
    // The caller's frame: before the predecode below, whose reports walk the
    // call stack. The loop's return (which has no predecode) sets it with
    // the arguments, from one read of the block's end.
    auto restoreFrame = [&](uint8_t* end) __attribute__((always_inline)) {
        const int32_t callerFrame = QV_FRAME_GET(callerFrame);
        ctx->frame = callerFrame == -1 ? nullptr : reinterpret_cast<VMFrame*>(end - callerFrame);
    };
    if constexpr (!SameTable) restoreFrame(ctx->stack + ctx->stackSize);
    const uint8_t* const bytecode = SameTable ? nullptr : callerRecord->bytecode;
    if constexpr (!LazyBody) {
        ctx->bytecode = bytecode;
        ctx->length = callerRecord->length;
    }

    // The loop's plain return restores the locals last (below), so that
    // the loop tests its bank on the value in a register.
    if constexpr (!SameTable) ctx->locals = QV_FRAME_GET(locals);

    // The caller's code ran before: predecoded already, save for a record
    // replaced meanwhile.
    // The handlers are read again after the test rather than kept across
    // the predecode's call. The loop's own return leaves them to the sync
    // and dispatches from the record's.
    const bool inCallerBody = SameTable || __builtin_expect(callerRecord->handlers != nullptr, 1) ||
                              HandlersAfterPredecode(callerRecord) != nullptr;
    if constexpr (SameTable) {
        // Nothing of the caller's body to read: the loop has it.
    } else if (inCallerBody) {
        if constexpr (!LazyBody) ctx->handlers = callerRecord->handlers;
        if constexpr (!LazyBody) ctx->offsetMap = callerRecord->offsetMap;
        // The call kept the index that goes with its return pc (past the
        // last instruction at the end of the code).
        if constexpr (!LazyBody) ctx->instructionIndex = QV_FRAME_GET(returnIndex);
        // The position itself is written last (finish).
        if (at != nullptr) at->bytecode = bytecode;
    } else {
        // The length read again: the predecode left it as it was.
        ctx->pc = callerRecord->length;
        ctx->callDepth = 0;
        if (at != nullptr) *at = CallerPosition{nullptr, 0, kPopEnded, nullptr, nullptr};
    }

    auto releaseArg = [](uint8_t* arg, bool clear) __attribute__((always_inline)) {
        if (!IsPlainNumberKind(VMStack_Read<uint32_t>(arg + 12))) {
            RValue value = VMStack_Read<RValue>(arg);
            RValue_Free(&value);
        }
        if (clear) VMStack_WriteUndefined(arg);
    };
    // The caller's arguments and position, and the stack pointer the return
    // leaves; `argBytes` what the callee's arguments take.
    // `Positioned`: the pop ended in the caller's body (at holds its
    // position); a template argument so that each road knows it without a
    // test of `at`.
    auto finish = [&]<bool Positioned>(size_t argBytes) __attribute__((always_inline)) {
        // The block's end again rather than kept across the release (the
        // loop's plain return has it at hand).
        uint8_t* const end = SameTable ? blockEnd : ctx->stack + ctx->stackSize;
        if constexpr (SameTable) restoreFrame(end);
        // The caller's arguments and the index of its return pc lie side by
        // side: one load, the index kept for the position below.
        static_assert(offsetof(VMFrame, returnIndex) == offsetof(VMFrame, callerArgs) + 4,
                      "the caller's arguments and return index lie side by side");
        const uint64_t argsAndIndex = QV_FRAME_GET_PAIR(callerArgs);
        ctx->args = reinterpret_cast<RValue*>(end - static_cast<int32_t>(argsAndIndex));
        ctx->argCount = QV_FRAME_GET(callerArgCount);
        // The loop's own return leaves the argument globals to the sync.
        if constexpr (!LazyBody) {
            g_CurrentArgs = ctx->args;
            g_CurrentArgCount = ctx->argCount;
        }
        g_ArrayOwnerStamp = reinterpret_cast<int64_t>(ctx->self);
        // The argument releases free strings and arrays only: nothing of
        // them reads the context's locals.
        if constexpr (SameTable) {
            CScriptObject* const callerLocals = QV_FRAME_GET(locals);
            ctx->locals = callerLocals;
            at->locals = callerLocals;
        }
        // The caller's position read again from the frame, last: straight
        // into the registers the loop dispatches from, not kept in a spill
        // slot across the release.
        if constexpr (Positioned) {
            if (at != nullptr) {
                at->pc = QV_FRAME_GET(returnPC);
                at->index = static_cast<int32_t>(argsAndIndex >> 32);
                if constexpr (!SameTable) at->handlers = callerRecord->handlers;
            }
        }
        return frameAddress + sizeof(VMFrame) + argBytes;
    };
    auto releaseArgs = [&]<bool Positioned>() __attribute__((always_inline)) {
        // The commonest call takes one argument: no loop for it, and a stack
        // pointer a constant away from the frame.
        static_assert(ResultOverLastArg || !LastArgPlain, "a plain last argument is left to the result");
        if (calleeArgCount == 1) {
            if constexpr (!LastArgPlain) releaseArg(calleeArgs, !ResultOverLastArg);
            return finish.template operator()<Positioned>(16);
        }
        for (int32_t i = 0; i < calleeArgCount - (LastArgPlain ? 1 : 0); ++i)
            releaseArg(calleeArgs + 16 * static_cast<size_t>(i), !ResultOverLastArg || i != calleeArgCount - 1);
        return finish.template operator()<Positioned>(16 * static_cast<size_t>(calleeArgCount));
    };
    if (__builtin_expect(inCallerBody, 1)) return releaseArgs.template operator()<true>();
    return releaseArgs.template operator()<false>();
#undef QV_FRAME_GET_PAIR
#undef QV_FRAME_GET
}

} // namespace

uint8_t* VM_PopCallFrame(uint8_t* sp, VMExecContext* ctx) { return PopFrame(sp, ctx); }

namespace {

// The return of a script call with the `Size` bytes on top of the stack
// (0, 4, 8 or 16; -1: undefined) as its result. The value is taken off before
// the frame goes (the callee's arguments it may lie over are released and
// cleared by the pop), then copied to the start of the 16-byte slot that
// ends where the callee's arguments ended: with arguments, the last one's,
// which a result of 16 bytes (or undefined) covers whole, so the pop leaves
// that one uncleared.
template <int Size, bool LazyBody, bool SameTable>
__attribute__((always_inline)) inline uint8_t* ReturnFromCall(uint8_t* sp, VMExecContext* ctx, CallerPosition* at,
                                                               uint8_t* blockEnd, CodeRecord* callerRecord)
{
    if constexpr (Size == kResultInPlace) {
        // The result is the last argument, a plain number, at sp: the pop
        // neither tests, releases nor clears it, and it lies in the result's
        // slot, as every frame lies straight below its arguments (the
        // call's, the run's first; a moved block moves both).
        static_assert(SameTable, "only the loop's plain return finds its result in place");
        uint8_t* const slot = PopFrame<LazyBody, true, SameTable, true>(sp, ctx, at, blockEnd, callerRecord) - 16;
        assert(slot == sp);
        return slot;
    } else if constexpr (SameTable) {
        // The value is copied after the pop, straight from where it lies: a
        // checked body never pops past its frame, so the value is below it,
        // where this pop writes nothing (it clears only arguments, above the
        // frame, and runs no script). Nothing is held across its calls.
        uint8_t* const slot =
            PopFrame<LazyBody, Size == 16 || Size < 0, SameTable>(sp, ctx, at, blockEnd, callerRecord) - 16;
        if constexpr (Size > 0) memcpy(slot, sp, Size);
        if constexpr (Size < 0) VMStack_WriteUndefined(slot);
        return slot;
    } else {
        uint8_t value[16];
        if constexpr (Size > 0) memcpy(value, sp, Size);
        uint8_t* const slot = PopFrame<LazyBody, Size == 16 || Size < 0>(sp, ctx, at) - 16;
        if constexpr (Size > 0) memcpy(slot, value, Size);
        if constexpr (Size < 0) VMStack_WriteUndefined(slot);
        return slot;
    }
}

} // namespace

namespace {

// The returns out of a script call, tail-called by the handlers: kept out of
// line so that the end of a run (every event and callback) does not pay for
// the registers the inlined frame pop saves.
__attribute__((noinline)) uint8_t* ExitFromCall(uint8_t* sp, VMExecContext* ctx)
{
    return ReturnFromCall<-1>(sp, ctx);
}

__attribute__((noinline)) uint8_t* RetFromCall(uint32_t word, uint8_t* sp, VMExecContext* ctx)
{
    switch (Instr_TypeByte(word)) {
    case VMT_VARIABLE: return ReturnFromCall<16>(sp, ctx);
    case VMT_DOUBLE:
    case VMT_LONG:
    case VMT_STRING: return ReturnFromCall<8>(sp, ctx);
    case VMT_FLOAT:
    case VMT_INT:
    case VMT_BOOL: return ReturnFromCall<4>(sp, ctx);
    case VMT_IMMEDIATE:
        sp -= 16;
        VMStack_WriteUndefined(sp);
        return ReturnFromCall<16>(sp, ctx);
    default: return ReturnFromCall<0>(sp, ctx);
    }
}

} // namespace

QV_HANDLER(DoExit)
{
    if (ctx->callDepth > 0) return ExitFromCall(sp, ctx);
    ctx->pc = ctx->length;
    return sp;
}

QV_HANDLER(DoRet)
{
    if (ctx->callDepth > 0) return RetFromCall(word, sp, ctx);
    // The body VM_Exec started: the value on top is the run's result.
    ctx->pc = ctx->length;
    return sp;
}

bool VM_IsInsideTry()
{
    for (VMExecContext* ctx = g_CurrentContext; ctx != nullptr; ctx = ctx->parent) {
        if (ctx->stack == nullptr) continue;
        uint8_t* const end = ctx->stack + ctx->stackSize;
        uint8_t* at = reinterpret_cast<uint8_t*>(ctx->frame);
        for (int32_t step = 0; at != nullptr; ++step) {
            VMFrame frame;
            memcpy(static_cast<void*>(&frame), at, sizeof frame);
            if (frame.tryRecord != nullptr) {
                if (frame.tryRecord->catchTarget != -1 || frame.tryRecord->finallyTarget != -1) return true;
                break;
            }
            if (step >= ctx->callDepth || frame.callerFrame == -1) break;
            at = end - frame.callerFrame;
        }
    }
    return false;
}
