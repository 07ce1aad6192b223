// The instruction handlers of the interpreter loop and the base handler
// table that the predecode step starts from. Every handler has the shape
// VMHandler: (instruction word, stack pointer, operand address, context) ->
// new stack pointer.
#pragma once

#include <cstdint>

#include "vm/Opcodes.h"
#include "vm/VMExec.h"

#define QV_HANDLER(name) uint8_t* name(uint32_t word, uint8_t* sp, uint8_t* operand, VMExecContext* ctx)

// Push, pop and dup.
QV_HANDLER(DoPush);
QV_HANDLER(DoPushLocal);
QV_HANDLER(DoPushGlobal);
QV_HANDLER(DoPushBuiltin);
QV_HANDLER(DoPushImmediate);
QV_HANDLER(DoPop);
QV_HANDLER(DoPopLocal);
QV_HANDLER(DoPopNull);
QV_HANDLER(DoDup);
// Arithmetic and bitwise.
QV_HANDLER(DoMul);
QV_HANDLER(DoDiv);
QV_HANDLER(DoRem);
QV_HANDLER(DoMod);
QV_HANDLER(DoAdd);
QV_HANDLER(DoSub);
QV_HANDLER(DoAnd);
QV_HANDLER(DoOr);
QV_HANDLER(DoXor);
QV_HANDLER(DoNeg);
QV_HANDLER(DoNot);
QV_HANDLER(DoShl);
QV_HANDLER(DoShr);
// Comparison and conversion.
QV_HANDLER(DoSet);
QV_HANDLER(DoConv);
QV_HANDLER(DoConvIntToVar);
// Calls, returns and branches.
QV_HANDLER(DoCall);
QV_HANDLER(DoCallBuiltin);
QV_HANDLER(DoCallScript);
QV_HANDLER(DoRet);
QV_HANDLER(DoExit);
QV_HANDLER(DoBranch);
QV_HANDLER(DoBranchTrue);
QV_HANDLER(DoBranchFalse);
// With-statement and break.
QV_HANDLER(DoPushEnv);
QV_HANDLER(DoPopEnv);
QV_HANDLER(DoBreak);

// How the interpreter loop runs an instruction, chosen at predecode next to
// its handler. The inline kinds are done in the loop itself when their fast
// case holds (they neither raise nor call out); everything else, and every
// inline kind whose fast case does not hold, goes through the handler.
enum VMFastOp : uint8_t {
    VMF_HANDLER = 0,
    VMF_PUSH_IMM,   // push.i / push.e: the immediate as an int
    VMF_PUSH4,      // a 4-byte constant operand
    VMF_PUSH8,      // an 8-byte constant operand
    VMF_PUSH_ARG,   // a named parameter without index
    VMF_PUSH_LOCAL, // push.l of a local (an array or unset value: the handler)
    VMF_POP_LOCAL,  // a number into a local holding a number
    VMF_B,
    VMF_BT,
    VMF_BF,
    VMF_ADD_VV,     // add.v.v / sub.v.v of two numbers
    VMF_SUB_VV,
    VMF_ADD_VI,     // add.i.v / sub.i.v: a number and an int32
    VMF_SUB_VI,
    VMF_SET_VI,     // set.i.v: a number against an int32
    // Fused sequences, by their first instruction; the others keep their own
    // kinds (a branch may land on them).
    VMF_LOCAL_TEST_BRANCH, // push.l local; int constant; set.i.v; bf/bt
    VMF_LOCAL_LOCAL_ARITH, // push.l local; push.l local; add/sub.v.v; pop local
    VMF_LOCAL_INT_ARITH,   // push.l local; int constant; add/sub.i.v; pop local
    VMF_PUSH_VLOCAL,       // push.v of a local without index, holding a number, string or struct
    VMF_POPZ_V,            // popz.v of a value that holds nothing to release
    VMF_CONV_VI,           // conv.v.i of a variable holding an int32, real or bool
    VMF_PUSH_FIELD,        // push.v of a user variable of self, other, global or a struct on the stack
    VMF_POP_FIELD,         // pop.v.v of a number into such a variable holding a number
    VMF_DUP_V,             // dup.v of one value (an array: the handler)
    VMF_PUSH_GLOBAL,       // push.g of a user variable (a field site on the global object)
    VMF_PUSH_BUILTIN,      // push.v of a per-instance built-in of self or other, no index
    VMF_POP_BUILTIN,       // pop.v.v of a number into such a built-in
    VMF_ADD_VD,            // add.d.v / sub.d.v: a number and a double
    VMF_SUB_VD,
    VMF_PUSH_LOCAL_ELEM,   // push.v of an element of an array in a local (a number)
    VMF_POP_LOCAL_ELEM,    // pop.v.v of a number into such an element holding a number, or just past the end
    VMF_ARG_TEST_BRANCH,   // push.v argument; int constant; set.i.v; bf/bt
    VMF_ARG_INT_ARITH,     // push.v argument; int constant; add/sub.i.v (the result stays on the stack)
    VMF_LOCAL_INT_ARITH_B, // push.l local; int constant; add/sub.i.v; pop local; b
    VMF_MUL_VV,            // mul.v.v of two numbers
    VMF_LOCAL_ELEM_STORE,  // push.l local; push.l index; conv.v.i; pop.v.v a[index] (a local array)
    VMF_LOCAL_ELEM_ACCUM,  // push.l s; push.l index; conv.v.i; push.v a[index]; add/sub/mul.v.v; pop.v.v s
    VMF_CALL_SCRIPT,       // call.i of a script whose body was entered before, with every declared argument
    VMF_RET_V,             // ret.v from a script call (the end of the run's first body: the handler)
    VMF_EXIT,              // exit.i, likewise
    // Field sequences: `f` a user variable of self or other, `s.f` one of a
    // struct held in a local; y a local, a named parameter, a field of self
    // or other, or an int constant.
    VMF_FIELD_TEST_BRANCH,  // push.v f; int constant; set.i.v; bf/bt
    VMF_FIELD_ARITH,        // push.v f; push y; add/sub/mul (.v.v, or .i.v for a constant); pop.v.v f
    VMF_FIELD_ARITH_B,      // the same, then b
    VMF_STRUCT_FIELD_ARITH, // push.v s; push.v s.f; push y; op; push.v s; pop.v.v s.f
    VMF_ARG_ARITH_CALL,     // VMF_ARG_INT_ARITH whose entry a call.i of a script (VMF_CALL_SCRIPT) takes
    VMF_CALL_METHOD,        // call.v of a script method whose body was entered before
    VMF_CALL_FIELD_METHOD,  // dup.v; push.v s.f; call.v: such a method read from the struct on the stack
    // A loop counter sequence (VMF_LOCAL_INT_ARITH_B with VM_FUSED_COUNTER)
    // whose loop, between its test and the counter, is one `s = s op y` or
    // `s = s + constant` of locals, or one VMF_LOCAL_ELEM_STORE or
    // VMF_LOCAL_ELEM_ACCUM: whole rounds run at once.
    VMF_LOCAL_LOOP_B,
    VMF_ARG_INT_ARITH_LOCAL, // push.v argument; int constant; add/sub.i.v; pop local
    VMF_PUSH_LOCAL_RET,      // push.l local; ret.v
    VMF_LOCAL_FIELD_METHOD,  // push.l s; dup.v; push.v s.f; call.v: VMF_CALL_FIELD_METHOD on a struct in a local
    VMF_PUSH_LOCAL_PAIR,     // push.l a; push.l b (arguments of a call, operands kept for after it)
    // Typed stack forms: raw entries of their declared types, which no
    // operation among them refuses.
    VMF_DUP_I,           // dup of one 4-byte entry (.i, .f, .b)
    VMF_DUP_8,           // dup of one 8-byte entry (.d, .l)
    VMF_DUP_SWAP_I,      // dup.i in swap mode
    VMF_ARITH_II,        // add/sub/mul.i.i
    VMF_ARITH_RAW,       // add/sub/mul of two raw entries of .d, .i or .l, not both .i
    VMF_SET_II,          // set.i.i
    VMF_INT_TEST_BRANCH, // int constant; set.i.i; bf/bt
    VMF_INT_ARITH_IMM,   // int constant; add/sub/mul.i.i
    // A counted loop whose counter (an int32) and sum live on the value
    // stack, at its test: dup.i; int constant; set.i.i; bf/bt; dup.i;
    // dup.i swap; add/sub/mul of the sum and the counter; dup.i swap; int
    // constant; add/sub.i.i; b back to the test. Whole rounds run at once.
    VMF_STACK_LOOP_B,
    // push.v of two named parameters; add/sub/mul.v.v (a comparison
    // function's `argument0 - argument1`).
    VMF_ARG_PAIR_ADD,
    VMF_ARG_PAIR_SUB,
    VMF_ARG_PAIR_MUL,
    // A body's last steps and the step after a call, one dispatch for two:
    VMF_PUSH_ARG_RET,     // push.v argument; ret.v
    VMF_ADD_VV_RET,       // add.v.v; ret.v
    VMF_SUB_VV_RET,       // sub.v.v; ret.v
    VMF_ADD_VV_POP_LOCAL, // add.v.v; pop local
    VMF_SUB_VV_POP_LOCAL, // sub.v.v; pop local
    // A loop counter sequence (VMF_LOCAL_INT_ARITH_B with VM_FUSED_COUNTER)
    // whose linked test is `counter < constant; bf` (VM_FUSED_LT_BF), made
    // so when the records are linked.
    VMF_LOCAL_COUNTER_LT_B,
    // A VMF_ARG_INT_ARITH_LOCAL whose next two instructions are push.l of
    // the local it stores to and ret.v (VMF_PUSH_LOCAL_RET; a callee's
    // `t = argument op c; return t`): the stored entry is the one returned,
    // without a dispatch or a second read of the slot. Made so when the
    // records are linked.
    VMF_ARG_INT_ARITH_LOCAL_RET,
    // push.v b; int or real constant; add/sub (.i.v, .d.v); pop.v.v b: b one
    // float built-in of self or other (BuiltinFloatField), an `x += c`.
    VMF_BUILTIN_ARITH,
    // The entry one past the last instruction: the position a body's end
    // has. The loop ends the body there, so a dispatch needs no end test.
    VMF_END,
    VMF_COUNT
};
// What the fused local sequences need of their pieces, decoded once at
// predecode so that the loop reads no bytecode for them. A site finds its
// record through its first instruction's entry in the loop tables' fusedSites.
struct VMFusedOperands {
    double constant;     // the int constant, as the real the real cases use
    int32_t intConstant; // the int constant as it is
    int32_t nextPc;      // byte offset just past the sequence (always an instruction before the end)
    int32_t nextIndex;   // its instruction index
    int32_t targetPc;    // byte offset of the branch target (-1: no branch)
    int32_t targetIndex; // its instruction index
    uint8_t local[3];    // dense indices: first operand, second operand, destination
    uint8_t op;          // OP_ADD, OP_SUB or OP_MUL; the CompareKind of a test
    uint8_t jumpWhen;    // a test's branch is taken when the decision is this (bt 1, bf 0)
    uint8_t same;        // VM_FUSED_* bits: operands that are one local, a linked test
    uint8_t bodyKind;    // of a VMF_LOCAL_LOOP_B: its body's kind
    int16_t argc;        // of a method call sequence and of VMF_ARG_ARITH_CALL: the call's argument count
    uint8_t fieldSelf;   // of a field sequence: its field is self's (else other's or the struct's)
    uint8_t unused0;
    int32_t fieldId;     // of a field sequence: the variable id of its field
    uint8_t unused[4];
    // Of a sequence ending in a back branch: the record of the fused test
    // at its target, run without a dispatch (null: none).
    const VMFusedOperands* test;
    union {
        // Of a VMF_LOCAL_LOOP_B: the record of the loop's body (the sequence
        // after the test).
        const VMFusedOperands* body;
        // Of a VMF_ARG_ARITH_CALL: the call's own entry in the form's field
        // caches, which the call reads without finding it by index.
        struct VMScriptCallSite* callSite;
    };
};
// One record a cache line: the loop reads each one whole, and finds it by
// a shift.
static_assert(sizeof(VMFusedOperands) == 64, "a fused record is a cache line");
constexpr uint8_t VM_FUSED_DEST_IS_FIRST = 1; // the destination is the first operand's local
constexpr uint8_t VM_FUSED_TEST_IS_DEST = 2;  // the linked test reads the destination's local
constexpr uint8_t VM_FUSED_LINKED = 4;        // `test` is set
// A loop counter: linked, and the store goes back into the local that both
// the sequence and the linked test read.
constexpr uint8_t VM_FUSED_COUNTER = 8;
// The test (a test's own, or a back branch's linked test) is set.i.v's
// "less than" then bf: the loop's `l < constant` that goes on past the test.
constexpr uint8_t VM_FUSED_LT_BF = 16;
// A VMF_FIELD_ARITH whose next instruction is an exit.i (a method body's
// `self.f op= y` at its end): the return follows without a dispatch.
constexpr uint8_t VM_FUSED_THEN_EXIT = 32;
// A VMF_ARG_INT_ARITH_LOCAL whose next instruction reads (by its dense
// index) the local the sequence stores to; the link makes it
// VMF_ARG_INT_ARITH_LOCAL_RET when that read is a push.l; ret.v.
constexpr uint8_t VM_FUSED_THEN_READ_DEST = 64;
// Field sequences use the record so: local[0] is the field's cache entry,
// local[1] the second operand's (a local's dense index, a field's cache
// entry or a named parameter's number), local[2] the dense index of the
// local holding the struct; the arithmetic keeps its second operand's form
// (VM_FIELD_RIGHT_*) where a test keeps jumpWhen; fieldSelf and fieldId
// name the field for the arithmetic, which then reads no bytecode for it.
// The test and the second operand read their ids and scopes from the
// bytecode.
enum : uint8_t {
    VM_FIELD_RIGHT_LOCAL,
    VM_FIELD_RIGHT_SELF, // a field of self
    VM_FIELD_RIGHT_OTHER,
    VM_FIELD_RIGHT_ARG,
    VM_FIELD_RIGHT_INT,
};
// A VMF_STACK_LOOP_B uses the record so: intConstant is the test's bound,
// op its compare kind and jumpWhen its branch's; local[0] is the sum's type
// (VMT_DOUBLE, VMT_LONG or VMT_INT) and local[1] its operation; constant is
// the counter's step (an int32, a sub decoded as the add of its negation).
// The method call sequences (VMF_CALL_FIELD_METHOD, VMF_LOCAL_FIELD_METHOD)
// use the record so: intConstant is the field id of the method's push,
// local[0] its field cache entry and local[1] the call's site entry, argc
// the call's argument count, nextPc and nextIndex the caller's position
// after the call (possibly the end); the push reads the stack top (a
// sequence whose push has another scope runs as its pieces).
// The kinds of the field sequences.
inline bool VM_IsFieldSequence(uint8_t kind)
{
    return kind == VMF_FIELD_TEST_BRANCH || kind == VMF_FIELD_ARITH || kind == VMF_FIELD_ARITH_B ||
           kind == VMF_STRUCT_FIELD_ARITH;
}
// The fused kinds that run from a VMFusedOperands record.
inline bool VM_HasFusedOperands(uint8_t kind)
{
    return kind == VMF_LOCAL_TEST_BRANCH || kind == VMF_ARG_TEST_BRANCH || kind == VMF_ARG_INT_ARITH ||
           kind == VMF_ARG_ARITH_CALL || kind == VMF_ARG_INT_ARITH_LOCAL || kind == VMF_ARG_INT_ARITH_LOCAL_RET ||
           kind == VMF_LOCAL_LOCAL_ARITH || kind == VMF_LOCAL_INT_ARITH ||
           kind == VMF_LOCAL_INT_ARITH_B || kind == VMF_LOCAL_ELEM_STORE || kind == VMF_LOCAL_ELEM_ACCUM ||
           kind == VMF_LOCAL_LOOP_B || kind == VMF_LOCAL_COUNTER_LT_B || kind == VMF_STACK_LOOP_B || VM_IsFieldSequence(kind) ||
           kind == VMF_CALL_FIELD_METHOD || kind == VMF_LOCAL_FIELD_METHOD || kind == VMF_BUILTIN_ARITH;
}
struct VMFieldCache;
// Fills `out` for the fused sequence of `kind` at byte offset `at`
// (instruction `index`) of `code` (`length` bytes), from the dense local
// indices and the offset map of its predecoded form. False when the
// sequence cannot run fused (a branch target off an instruction or at the
// end): its first piece then keeps its own kind. `fieldCaches`: the form's
// (a call's site entry is taken from them).
bool VM_DecodeFusedOperands(uint8_t kind, const uint8_t* code, int32_t length, int32_t at, int32_t index,
                            const uint8_t* localIndex, const int32_t* offsetMap, VMFieldCache* fieldCaches,
                            VMFusedOperands* out);

// Once every record of a body is decoded: links each sequence that ends in
// a back branch to the fused test at its target, makes the loop counters
// whose loop body is one local step VMF_LOCAL_LOOP_B, and fills the kinds
// each record goes on to (`kinds` and `sites`, the records or null, per
// instruction, `count` instructions).
void VM_LinkFusedOperands(uint8_t* kinds, VMFusedOperands* const* sites, int32_t count);

// Locals per body whose slots the loop keeps by dense index.
constexpr int32_t VM_CACHED_LOCALS = 32;

// The slot a variable site found last: good while the object's map holds
// the stamp it held then (the same map, and it has let go of no value
// pointer since; maps never share a stamp, so the stamp also names the
// object). The id is kept too, so an entry never answers for another
// variable. The entry's index then lets the site read any other object's
// map at that index (masked into its size): instances of one object fill
// their maps in the same order, and a live entry whose stored hash is the
// id's names that id's slot in that map, whatever happened to it before.
struct VMFieldCache {
    RValue* slot;
    uint64_t stamp;
    int32_t id;
    int32_t index; // of the entry in the map it was found in
};
// The loop kinds that read or write through a field cache entry. A call.v
// site keeps its method there (see VM_MethodCallPlan).
inline bool VM_IsFieldSite(uint8_t kind)
{
    return kind == VMF_PUSH_FIELD || kind == VMF_POP_FIELD || kind == VMF_PUSH_GLOBAL || kind == VMF_CALL_METHOD ||
           kind == VMF_CALL_SCRIPT;
}
// A call.i site (VMF_CALL_SCRIPT) keeps in its entry, its own, the code
// entry and record its script id resolved to, valid while g_CallTargetEpoch
// is the one it holds: the id's script, the script's code and the code's
// record stay as they are until the table is set again or a code entry made
// or destroyed. What can change in place (the start offset, the declared
// argument count, the flags) is tested on every call.
struct __attribute__((may_alias)) VMScriptCallSite {
    uint64_t epoch; // 0 until filled
    CCode* code;
    CodeRecord* record;
};
static_assert(sizeof(VMScriptCallSite) <= sizeof(VMFieldCache), "a call site fits its entry");
// Field sites per body with an entry of their own; the others (index
// VM_FIELD_SITES) share the last entry.
constexpr int32_t VM_FIELD_SITES = 255;
// A call.v site keeps what it found for its method in this many consecutive
// entries of its own (never the shared one).
constexpr int32_t VM_METHOD_SITE_ENTRIES = 3;
// The number (0 to 15) of the named parameter that the argument reference
// `ref` reads, or -1 for one the loop leaves to the handler. Decided when a
// body is predecoded: the loop reads it from the body's local index table.
int32_t VM_PushArgNumber(uint32_t ref);
// The loop kind of an instruction whose handler is `handler`.
uint8_t VM_ChooseFastOp(uint32_t word, const uint8_t* operand, VMHandler handler);
// The kind of the instruction whose own kind is kinds[0], fused with the
// ones after it when they make a sequence the loop runs as one;
// `available` kinds follow from kinds[0] on (itself included).
uint8_t VM_ChooseFusedOp(const uint8_t* kinds, int32_t available);

// The base handler table, by the opcode byte's low five bits. Writable so
// that a test can stand in for a handler before any code is predecoded.
extern VMHandler g_VMBaseHandlers[VMH_COUNT];

// Branches taken over all running code (every 4096th pumps the window messages).
extern uint32_t g_BranchCount;
// ProcessMessages of the frame loop; null until the window layer exists.
extern void (*g_ProcessMessagesHook)();

// Makes sure `bytes` more bytes fit below sp (keeping the low-water margin),
// growing the block when they do not; returns the moved stack pointer.
uint8_t* VMStack_Reserve(uint8_t* sp, VMExecContext* ctx, uint32_t bytes);

// Stack access helpers: entries are untagged and may sit at any 4-byte
// boundary (an int below a value leaves it 4-aligned), so they are read and
// written by copy, never through a typed pointer. The same holds for the
// frame records that calls write below their arguments.
template <typename T>
inline T VMStack_Read(const uint8_t* p)
{
    T v;
    __builtin_memcpy(&v, p, sizeof(T));
    return v;
}
template <typename T>
inline void VMStack_Write(uint8_t* p, T v)
{
    __builtin_memcpy(p, &v, sizeof(T));
}
// Comparison kinds of set (its type byte's high nibble) and the decision on
// a difference u = left - right with the epsilon.
enum CompareKind { CMP_LT = 1, CMP_LE = 2, CMP_EQ = 3, CMP_NE = 4, CMP_GE = 5, CMP_GT = 6 };
// Inlined into the loop's compare-and-branch paths: as a call it costs more
// than the decision.
__attribute__((always_inline)) inline bool VM_CompareDecide(int kind, double u, double eps)
{
    switch (kind) {
    case CMP_LT: return u < -eps;
    case CMP_LE: return u <= eps;
    case CMP_EQ: return u >= -eps && u <= eps;
    case CMP_NE: return u < -eps || u > eps;
    case CMP_GE: return u >= -eps;
    case CMP_GT: return u > eps;
    default: return false;
    }
}
inline void VMStack_WriteUndefined(uint8_t* p)
{
    RValue v;
    RValue_SetUndefined(&v);
    VMStack_Write<RValue>(p, v);
}
