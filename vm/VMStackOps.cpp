// Constant pushes, popz, dup, branches, ret and exit, the base handler table,
// and the handlers whose work comes with the variable, call, with-statement
// and break instructions.
#include <algorithm>
#include <cstring>

#include "vm/Code.h"
#include "vm/Error.h"
#include "vm/Method.h"
#include "vm/VMHandlers.h"
#include "vm/VMValueOps.h"

// The variable form of DoPush (VMVariableOps.cpp).
QV_HANDLER(DoPushVariable);

// Counting wraps at 2^32, which is a multiple of 4096, so the pump in CountBranch keeps its even
// spacing across the wrap.
uint32_t g_BranchCount = 0;
void (*g_ProcessMessagesHook)() = nullptr;

namespace {

// Stores the pointer as it is and adds no reference: the entry takes over the one RefString_Create
// gave the caller, and DoPopNull releases it later. A null is a valid entry here.
uint8_t* PushStringRecord(uint8_t* sp, RefString* s)
{
    sp -= 8;
    VMStack_Write<RefString*>(sp, s);
    return sp;
}

} // namespace

// ---------------------------------------------------------------------------
// Push and pop
// ---------------------------------------------------------------------------

QV_HANDLER(DoPush)
{
    // The stack grows down, so a push lowers sp first and then writes at it. Entries carry no tag:
    // whatever pops one must name the same type, or it moves sp by the wrong size.
    switch (Instr_Type1(word)) {
    case VMT_DOUBLE:
    case VMT_LONG:
        sp -= 8;
        memcpy(sp, operand, 8);
        return sp;
    case VMT_FLOAT:
    case VMT_INT:
    case VMT_BOOL:
        sp -= 4;
        memcpy(sp, operand, 4);
        return sp;
    case VMT_IMMEDIATE:
        // The value comes out of the instruction word itself, so operand is not read here.
        sp -= 4;
        VMStack_Write<int32_t>(sp, Instr_Immediate(word));
        return sp;
    case VMT_STRING: {
        const int32_t index = VMStack_Read<int32_t>(operand);
        if (index < 0 || index >= g_StringTableCount || g_StringTable[index] == nullptr) {
            VM_FatalError(ctx, "Push :: Execution Error - string index %d out of range [%d]", index,
                          g_StringTableCount);
            // The null entry keeps the stack depth what the following instructions expect, should
            // the error call come back.
            return PushStringRecord(sp, nullptr);
        }
        // The text follows the string's 32-bit length.
        return PushStringRecord(sp, RefString_Create(reinterpret_cast<const char*>(g_StringTable[index] + 4)));
    }
    case VMT_FUNCNAME: {
        const int32_t index = VMStack_Read<int32_t>(operand);
        if (index < 0 || index >= g_FunctionNameCount) {
            VM_FatalError(ctx, "Push :: Execution Error - function name index %d out of range [%d]", index,
                          g_FunctionNameCount);
            return PushStringRecord(sp, nullptr);
        }
        const char* name = g_FunctionNameTable[index];
        return PushStringRecord(sp, name != nullptr ? RefString_Create(name) : nullptr);
    }
    case VMT_VARIABLE:
        return DoPushVariable(word, sp, operand, ctx);
    default:
        return sp;
    }
}

QV_HANDLER(DoPushImmediate)
{
    sp -= 4;
    VMStack_Write<int32_t>(sp, Instr_Immediate(word));
    return sp;
}

QV_HANDLER(DoPopNull)
{
    // Slot 31 of the base table leads here as well. This has to come before the type switch, which
    // would otherwise treat the break as a popz and drop an entry.
    if (Instr_Opcode(word) == OP_BREAK) return DoBreak(word, sp, operand, ctx);
    switch (Instr_Type1(word)) {
    case VMT_DOUBLE:
    case VMT_LONG:
        // Raw numbers own nothing, so moving sp is the whole pop.
        return sp + 8;
    case VMT_FLOAT:
    case VMT_INT:
    case VMT_BOOL:
        return sp + 4;
    case VMT_STRING:
        VM_ReleaseString(VMStack_Read<RefString*>(sp));
        return sp + 8;
    case VMT_VARIABLE: {
        RValue v = VMStack_Read<RValue>(sp);
        // A reference error: a try block catches it like any throw.
        if ((v.kind & KIND_MASK) == VALUE_UNSET) Method_ThrowReferenceError("DoPopNull : Could not find variable");
        RValue_Free(&v);
        // The free worked on the local copy, so the 16 bytes on the stack still hold the released
        // value; they are overwritten so that no stale pointer stays behind below the new sp.
        VMStack_WriteUndefined(sp);
        return sp + 16;
    }
    default:
        return sp;
    }
}

QV_HANDLER(DoDup)
{
    const uint32_t type = Instr_TypeByte(word);
    const uint32_t immediate = word & 0xFFFFu;
    if (type > VMT_STRING) return sp;
    // The high end of the block, where the stack starts: end - sp is the number of bytes in use,
    // the limit for what a dup may read.
    uint8_t* const end = ctx->stack + ctx->stackSize;

    // Bit 15 selects swap mode, bits 0 to 10 hold n and bits 11 to 14 hold m. For example 0x8801
    // gives n = 1 and m = 1: with VMT_INT, the two top ints trade places.
    if (immediate & 0x8000u) {
        // Swap mode: the top n units move below the m units that follow them.
        const uint32_t n = immediate & 0x7FFu;
        const uint32_t m = (immediate >> 11) & 0xFu;
        uint32_t unit;
        if (type == VMT_INT) unit = 4;
        else if (type == VMT_VARIABLE) unit = 16;
        else {
            VM_Error("Argument type %d currently unhandled by DoDup swap mode", static_cast<int>(type));
            return sp;
        }
        const size_t bytes = static_cast<size_t>(n + m) * unit;
        if (bytes > static_cast<size_t>(end - sp)) {
            VM_FatalError(ctx, "DoDup :: Execution Error - swap of %u values runs past the value stack", n + m);
            return sp;
        }
        const size_t moved = static_cast<size_t>(n) * unit;
        // 128 bytes are exactly the 32 words of the buffer, or eight RValues. Either road only
        // reorders bytes, so every reference keeps one owner and no count changes.
        if (bytes <= 128) {
            // The usual few values: word by word through a small buffer.
            uint32_t words[32];
            const size_t total = bytes / 4;
            const size_t first = moved / 4;
            for (size_t w = 0; w < total; ++w) words[w] = VMStack_Read<uint32_t>(sp + 4 * w);
            const size_t rest = total - first;
            for (size_t w = 0; w < rest; ++w) VMStack_Write<uint32_t>(sp + 4 * w, words[first + w]);
            for (size_t w = 0; w < first; ++w) VMStack_Write<uint32_t>(sp + 4 * (rest + w), words[w]);
        } else {
            std::rotate(sp, sp + moved, sp + bytes);
        }
        return sp;
    }

    // The count is stored less one: 0 duplicates one value, 0x7FFF duplicates 32768.
    const uint32_t count = (immediate & 0x7FFFu) + 1;
    const uint32_t size = VMType_StackSize(type);
    // One raw value: copied below itself (the loop keeps room for it).
    if (count == 1 && type <= VMT_BOOL && static_cast<size_t>(end - sp) >= size) {
        if (size == 4) VMStack_Write<uint32_t>(sp - 4, VMStack_Read<uint32_t>(sp));
        else VMStack_Write<uint64_t>(sp - 8, VMStack_Read<uint64_t>(sp));
        return sp - size;
    }
    const uint32_t bytes = count * size;
    if (bytes > static_cast<size_t>(end - sp)) {
        VM_FatalError(ctx, "DoDup :: Execution Error - duplicating %u values runs past the value stack", count);
        return sp;
    }
    // Up to 32768 values: make room first rather than rely on the margin.
    sp = VMStack_Reserve(sp, ctx, bytes);
    // The reserve may have moved the block, so from here on only the returned sp counts; end still
    // points into the old one.
    uint8_t* const to = sp - bytes;
    memcpy(to, sp, bytes);
    // The memcpy doubled the pointers but not their references. Each copied RValue takes its own
    // here, since the original and the copy are freed separately.
    if (type == VMT_VARIABLE) {
        for (uint32_t k = 0; k < count; ++k) {
            RValue copy = VMStack_Read<RValue>(to + 16 * k);
            RValue_AddRef(&copy, &copy);
            VMStack_Write<RValue>(to + 16 * k, copy);
        }
    } else if (type == VMT_STRING) {
        for (uint32_t k = 0; k < count; ++k) {
            // Strings are not shared between the entries: each copy is a new RefString made from
            // the text, and null stays null.
            const RefString* s = VMStack_Read<RefString*>(to + 8 * k);
            VMStack_Write<RefString*>(to + 8 * k, s != nullptr ? RefString_Create(s->text) : nullptr);
        }
    }
    return to;
}

// ---------------------------------------------------------------------------
// Branches
// ---------------------------------------------------------------------------

namespace {

// The offset counts 4-byte words from the branch instruction itself: at byte 40 an offset of -3
// gives 40 - 12 = 28, looked up in offsetMap[7]. pc and instructionIndex name the same position
// and must change together.
inline void Jump(uint32_t word, VMExecContext* ctx)
{
    // Targets were checked by the predecode step.
    const int32_t target = ctx->currentInstruction + 4 * Instr_BranchOffset(word);
    ctx->pc = target;
    ctx->instructionIndex = ctx->offsetMap[target >> 2];
}

inline void CountBranch()
{
    // Long loops keep the window alive.
    if ((++g_BranchCount & 0xFFFu) == 0 && g_ProcessMessagesHook != nullptr) g_ProcessMessagesHook();
}

} // namespace

QV_HANDLER(DoBranch)
{
    // Counted before the jump, so the hook runs while ctx->pc does not yet hold the target.
    CountBranch();
    Jump(word, ctx);
    return sp;
}

QV_HANDLER(DoBranchTrue)
{
    // Counts the instruction whether or not its condition holds, so a branch that falls through
    // also brings the next pump closer.
    CountBranch();
    // The condition is a raw 4-byte entry, and it is popped on both outcomes so that the two paths
    // go on with equal stack depth.
    if (VMStack_Read<int32_t>(sp) != 0) Jump(word, ctx);
    return sp + 4;
}

QV_HANDLER(DoBranchFalse)
{
    CountBranch();
    if (VMStack_Read<int32_t>(sp) == 0) Jump(word, ctx);
    return sp + 4;
}

// ret and exit are with the frame code (VMExec.cpp).

// ---------------------------------------------------------------------------
// Base handler table
// ---------------------------------------------------------------------------

VMHandler g_VMBaseHandlers[VMH_COUNT] = {
    DoPush,          // 0  push, pushv
    DoPushLocal,     // 1  push.l
    DoPushGlobal,    // 2  push.g
    DoPushBuiltin,   // 3  push.b
    DoPushImmediate, // 4  push.i
    DoPop,           // 5  pop, popv
    DoDup,           // 6  dup
    DoConv,          // 7  conv
    DoMul,           // 8
    DoDiv,           // 9
    DoRem,           // 10
    DoMod,           // 11
    DoAdd,           // 12
    DoSub,           // 13
    DoAnd,           // 14
    DoOr,            // 15
    DoXor,           // 16
    DoNeg,           // 17
    DoNot,           // 18
    DoShl,           // 19
    DoShr,           // 20
    DoSet,           // 21
    DoBranch,        // 22 b
    DoBranchTrue,    // 23 bt
    DoBranchFalse,   // 24 bf
    DoCall,          // 25
    DoPushEnv,       // 26
    DoPopEnv,        // 27
    DoRet,           // 28
    DoExit,          // 29
    DoPopNull,       // 30 popz
    DoPopNull,       // 31 break: DoPopNull hands it to DoBreak
};
