// The interpreter loop: the value-stack pool, the execution context of one
// run, the call-frame record, and the entry points that run a code entry.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vm/RValue.h"

class CCode;
class CodeRecord;
class CScriptObject;
class MemoryPool;
struct CodeLinePair;

// Size of a fresh value-stack block, and the distance from the block's start
// below which the loop grows the stack before running the next instruction.
constexpr uint32_t VM_STACK_SIZE = 0x8000;
constexpr uint32_t VM_STACK_LOW_WATER = 0x400;
constexpr uint32_t VM_STACK_GROW_STEP = 0x4000;

constexpr uint32_t VMFRAME_MARKER = 0xAABBCCDD;
// A frame's spare word while the frame still lacks the caller's line record,
// source text and name and its self's prototype: the loop's own call leaves
// them to the sync (VM_WriteStaleBody), which writes them and clears the
// word before anything can read them. Every other frame holds 0 there (the
// context's spare word).
constexpr int32_t VMFRAME_CALLER_UNWRITTEN = 1;

struct VMExecContext;

// An instruction handler: (instruction word, stack pointer, operand address,
// context) -> new stack pointer. The value stack grows downwards.
using VMHandler = uint8_t* (*)(uint32_t word, uint8_t* sp, uint8_t* operand, VMExecContext* ctx);

// One active try statement of a frame, newest first (made by the try hook,
// freed by the unhook or when its frame is popped).
struct VMTryRecord {
    VMTryRecord* next;       // enclosing try record of the same frame
    CScriptObject* self;     // self and other when the try began
    CScriptObject* other;
    // Stack positions are distances from the block's end, like the frame's,
    // so that they survive the block moving when it grows.
    int32_t stackPosition;   // the stack pointer once the hook's arguments are gone
    int32_t catchTarget;     // byte offset of the catch block, -1: none
    int32_t finallyTarget;   // byte offset of the finally block, -1: none
    int32_t argCount;
    int32_t argsOffset;      // the frame's arguments
    int32_t writeOwnerDepth;
};

// Call-frame record, written just below a callee's arguments by a script call
// and by VM_Exec for its first body. Distances are measured from the end of
// the stack block so that they survive the block moving when it grows.
struct VMFrame {
    uint32_t marker;          // VMFRAME_MARKER
    int32_t returnPC;         // the caller's pc
    int32_t spareWord;        // the caller context's spare word, or VMFRAME_CALLER_UNWRITTEN
    int32_t callerArgCount;
    int32_t callerFrame;      // distance of the caller's frame from the block end; -1: none
    int32_t localsBorrowed;   // the caller's flag
    int32_t callerArgs;       // distance of the caller's argument base from the block end
    int32_t returnIndex;      // the caller's instruction index at returnPC
    CScriptObject* self;      // the caller's
    CScriptObject* other;
    CCode* code;
    CodeRecord* codeRecord;
    const CodeLinePair* lineRecord;
    const char* sourceText;
    const char* name;
    VMTryRecord* tryRecord;   // freed when the frame is popped
    CScriptObject* locals;    // the caller's locals struct
    int64_t spare;
    CScriptObject* selfPrototype; // prototype of the caller's self, or null
};
static_assert(sizeof(VMFrame) == 120, "VMFrame is 120 bytes");
static_assert(offsetof(VMFrame, self) == 32, "VMFrame pointer fields follow the eight 32-bit words");

// State of one run of the interpreter loop (one VM_Exec).
struct VMExecContext {
    VMExecContext* child;      // context started from inside this one
    VMExecContext* parent;     // context that was current when this one started
    uint8_t* stack;            // the value-stack block
    int32_t localsBorrowed;    // 1: the locals struct is the caller's (with no locals: the caller's mark)
    CScriptObject* locals;     // "Locals" struct of the current body, or null
    CScriptObject* self;
    CScriptObject* other;
    CCode* code;               // the current body
    RValue* args;              // base of the current body's arguments on the stack
    int32_t argCount;
    const uint8_t* bytecode;
    VMFrame* frame;            // the current frame (first body: VM_Exec's record)
    CodeRecord* codeRecord;
    int32_t spareWord;         // 0 on entry to a callee; saved with the frame
    const char* name;
    const CodeLinePair* lineRecord;
    const char* sourceText;
    int32_t stackSize;         // VM_STACK_SIZE, raised by each growth
    int32_t pc;                // byte offset of the next instruction
    int32_t instructionIndex;  // index of the next handler
    int32_t callDepth;         // script calls made in this context, not yet returned
    int32_t length;            // length of the current bytecode
    int32_t currentInstruction;// byte offset of the instruction being run
    VMHandler* handlers;       // of the current code record
    int32_t* offsetMap;
};

// The call copies these runs of fields between the two in one piece each.
static_assert(offsetof(VMFrame, other) == offsetof(VMFrame, self) + 8 &&
                  offsetof(VMFrame, code) == offsetof(VMFrame, self) + 16 &&
                  offsetof(VMExecContext, other) == offsetof(VMExecContext, self) + 8 &&
                  offsetof(VMExecContext, code) == offsetof(VMExecContext, self) + 16,
              "self, other and code lie side by side in the frame and the context");
static_assert(offsetof(VMFrame, sourceText) == offsetof(VMFrame, lineRecord) + 8 &&
                  offsetof(VMExecContext, sourceText) == offsetof(VMExecContext, lineRecord) + 8,
              "line record and source text lie side by side in the frame and the context");

// Pending catch, written by the throw path and completed by the loop of the
// target context.
struct VMPendingCatch {
    bool pending;
    VMExecContext* target;
    uint8_t* stackPosition;    // the thrown value goes 16 bytes below it
    RValue value;
    int32_t argCount;
    RValue* args;
    int32_t writeOwnerDepth;
    // The frame whose try record catches, as a distance from the target's
    // block end (0: the target's current frame), and the handler's offset
    // (-1: the throw path set the target's pc itself). The target's loop
    // pops the frames above that frame when it resumes.
    int32_t frameFromEnd = 0;
    int32_t handlerOffset = -1;
};

// The native exception that carries a script throw through native frames.
// Copies hold a reference to the value.
class QBQVLException {
public:
    QBQVLException() { RValue_SetUndefined(&value); }
    explicit QBQVLException(const RValue& thrown) : value(thrown) { RValue_AddRef(&value, &thrown); }
    QBQVLException(const QBQVLException& other) : value(other.value) { RValue_AddRef(&value, &other.value); }
    QBQVLException& operator=(const QBQVLException& other)
    {
        if (this != &other) {
            RValue copy = other.value;
            RValue_AddRef(&copy, &other.value);
            RValue_Free(&value);
            value = copy;
        }
        return *this;
    }
    ~QBQVLException() { RValue_Free(&value); }
    RValue value;
};

// Thrown when a script throw is caught by a try block of an outer run: it
// leaves the native code between the two runs (builtins that ran code) the
// way any exception does, and the target run's loop resumes at the handler.
struct VMCatchUnwind {};

// Globals of the interpreter.
extern VMExecContext* g_CurrentContext;
// The running body's arguments, as its context holds them, for readers
// outside the loop's handlers: the loop's own calls and returns leave them
// stale with the body fields (g_StaleBodyContext), and the sync writes them.
extern RValue* g_CurrentArgs;
extern int32_t g_CurrentArgCount;
extern int64_t g_VMRunCount;
extern VMPendingCatch g_PendingCatch;
// The throw path: unwinds to the innermost try block and sets the pending
// catch. Installed by the script-exception support; while it is null a
// script exception always leaves the loop.
extern void (*g_VMThrowHandler)(const RValue* thrown);
// The stack pointer at the call of the running builtin from bytecode (its
// arguments start there, or 4 bytes lower when they were moved to an 8-byte
// boundary); the try hook takes its stack position from it.
extern uint8_t* g_VMBuiltinCallSP;
// The running loop's context whose body fields (bytecode, length, line
// record, source text, name, offset map) and the argument globals may still
// hold an earlier body's: the loop's own calls and returns leave them to be
// written from the context's code, record and arguments before anything can
// look at them. Null: every
// context's fields are current. Only the innermost loop ever has it set (a
// nested run starts from a handler, which finds the fields written). The
// frames its calls left VMFRAME_CALLER_UNWRITTEN are that context's too: the
// newest ones of its current chain, each call's frame on top of the last.
extern VMExecContext* g_StaleBodyContext;
// Writes the stale context's body fields, the argument globals and what its
// frames lack.
void VM_WriteStaleBody();
// What every reader of a running context's body fields outside the loop's
// handlers does first.
inline void VM_SyncBodyContext()
{
    if (__builtin_expect(g_StaleBodyContext != nullptr, 0)) VM_WriteStaleBody();
}
// Engine flags set from the command line.
extern bool g_OldExec;             // -oldexec: Code_Execute runs nothing
extern bool g_Trace;               // -trace: log code entry and script calls
extern bool g_Headless;            // -headless

// The value-stack pool: 32 KB blocks aligned to 32 KB, 31 to a chunk.
extern MemoryPool VMStackPool;
uint8_t* VMStackPool_Alloc();
// True when the block was the pool's and went back to its free list.
bool VMStackPool_Free(uint8_t* block);

// Runs a code entry for self and other; the result receives the body's
// return value. `locals` may hand in a locals struct that stays the caller's.
void VM_Exec(CCode* code, CScriptObject* self, CScriptObject* other, RValue* result, CScriptObject* locals,
             int32_t argCount, RValue* args);
// VM_Exec with two arguments, each read from where it lies (copied bit for
// bit, as VM_Exec copies its array), and no locals handed in: a native
// caller's repeated callback (a sort's comparison function).
void VM_ExecTwo(CCode* code, CScriptObject* self, CScriptObject* other, RValue* result, const RValue* first,
                const RValue* second);
// A native caller that runs a body many times in a row with two arguments
// (a sort's comparison function). After each run that leaves the context
// clean, `next` gets the result; it either takes it (an answer it can use
// without anything that might report or run code) and names the body, self,
// other and two arguments of the next run, or returns null. The run that
// follows reuses the context and stack block of the one before instead of
// a new entry and exit. `resultPending` is true while the last run's result
// is still in the caller's result value: set before the first run, cleared
// by `next` when it takes the result, set again when a next run starts.
struct VMRunAgain {
    CCode* (*next)(VMRunAgain* again, RValue* result);
    CScriptObject* self;
    CScriptObject* other;
    const RValue* first;
    const RValue* second;
    bool resultPending;
};
// VM_ExecTwo, then the runs `again` asks for after it.
void VM_ExecTwoAgain(CCode* code, CScriptObject* self, CScriptObject* other, RValue* result, const RValue* first,
                     const RValue* second, VMRunAgain* again);
// The interpreter loop of a context.
void VM_Run(VMExecContext* ctx, RValue* result);
// The loop's label for each loop kind (VMF_COUNT entries).
void* const* VM_LoopLabels();
// Grows the block when sp is within VM_STACK_LOW_WATER of its start.
uint8_t* VMStack_Grow(uint8_t* sp, VMExecContext* ctx, uint32_t bytes);
// Returns from the current script call without a result: the stack pointer
// just above the callee's arguments.
uint8_t* VM_PopCallFrame(uint8_t* sp, VMExecContext* ctx);
// Whether any frame of any running context has entered a try block with a
// catch or finally part.
bool VM_IsInsideTry();
// Reports the stack overflow of a run of `code` and ends the process with 1.
[[noreturn]] void VM_StackOverflow(const CCode* code);
// A new "Locals" struct with a slot-count hint; null when count <= 0.
CScriptObject* Locals_Create(int32_t count);
// The locals of a body entered with none handed in: Locals_Enter
// (vm/VMLocals.h).
// The current body's "Locals" struct, or null: the one way to the locals of
// a context from outside the loop's inline cases. Makes the struct from the
// body's block the first time; the body goes on with it.
CScriptObject* VM_MakeLocals(VMExecContext* ctx);
inline CScriptObject* VM_Locals(VMExecContext* ctx)
{
    CScriptObject* const locals = ctx->locals;
    return (reinterpret_cast<uintptr_t>(locals) & 1u) == 0 ? locals : VM_MakeLocals(ctx);
}
// The same for the caller a frame on the value stack saved (its `locals`
// field): the struct is made and the frame holds it from then on.
CScriptObject* VM_FrameLocals(uint8_t* frameAddress);

// The comparison epsilon (math_set_epsilon).
extern double g_CompareEpsilon;
