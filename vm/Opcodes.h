// The bytecode instruction format: the 32-bit instruction word, the operand
// type codes with their listing suffixes and sizes, the opcode table with the
// listing mnemonics, the break sub-operations and the variable reference
// operand. Everything here is constexpr so that the interpreter's decode
// paths fold to shifts and masks.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------
// Instruction word
//
//   bits 24-31  opcode byte (bit 6: operand words follow, bit 5: branch)
//   bits 16-19  first type
//   bits 20-23  second type
//   bits 0-15   signed immediate (argument count, scope, push.i constant,
//               break sub-operation)
//   bits 0-22   signed word offset of a branch
// ---------------------------------------------------------------------------

constexpr uint32_t INSTR_OPCODE_SHIFT = 24;
constexpr uint32_t INSTR_TYPE1_SHIFT = 16;
constexpr uint32_t INSTR_TYPE2_SHIFT = 20;
constexpr uint32_t INSTR_IMMEDIATE_MASK = 0xFFFFu;
constexpr uint32_t INSTR_BRANCH_MASK = 0x7FFFFFu;
constexpr uint32_t INSTR_BRANCH_BIT23 = 0x800000u;

// Bits of the opcode byte.
constexpr uint8_t OPFLAG_ONE_TYPE = 0x80; // shows one type unless a branch
constexpr uint8_t OPFLAG_OPERAND = 0x40;  // operand word(s) follow the word
constexpr uint8_t OPFLAG_BRANCH = 0x20;   // word offset in bits 0-22

constexpr uint8_t Instr_Opcode(uint32_t word) { return static_cast<uint8_t>(word >> INSTR_OPCODE_SHIFT); }
// Index of the base handler: the opcode byte's low five bits.
constexpr uint32_t Instr_HandlerIndex(uint32_t word) { return (word >> INSTR_OPCODE_SHIFT) & 0x1Fu; }
constexpr uint32_t Instr_Type1(uint32_t word) { return (word >> INSTR_TYPE1_SHIFT) & 0xFu; }
constexpr uint32_t Instr_Type2(uint32_t word) { return (word >> INSTR_TYPE2_SHIFT) & 0xFu; }
constexpr uint32_t Instr_TypeByte(uint32_t word) { return (word >> INSTR_TYPE1_SHIFT) & 0xFFu; }
constexpr int32_t Instr_Immediate(uint32_t word) { return static_cast<int16_t>(word & INSTR_IMMEDIATE_MASK); }
constexpr bool Instr_HasOperand(uint32_t word) { return (word & (uint32_t(OPFLAG_OPERAND) << INSTR_OPCODE_SHIFT)) != 0; }
constexpr bool Instr_IsBranch(uint32_t word) { return (word & (uint32_t(OPFLAG_BRANCH) << INSTR_OPCODE_SHIFT)) != 0; }

// Signed 23-bit word offset of a branch; the target is the branch's own
// offset + 4 x this value.
constexpr int32_t Instr_BranchOffset(uint32_t word)
{
    return static_cast<int32_t>((word & INSTR_BRANCH_MASK) << 9) >> 9;
}

constexpr uint32_t Instr_Make(uint8_t opcode, uint32_t type1, uint32_t type2, int32_t immediate)
{
    return (uint32_t(opcode) << INSTR_OPCODE_SHIFT) | ((type2 & 0xFu) << INSTR_TYPE2_SHIFT) |
           ((type1 & 0xFu) << INSTR_TYPE1_SHIFT) | (static_cast<uint32_t>(immediate) & INSTR_IMMEDIATE_MASK);
}

constexpr uint32_t Instr_MakeBranch(uint8_t opcode, int32_t wordOffset, bool bit23 = false)
{
    return (uint32_t(opcode) << INSTR_OPCODE_SHIFT) | (bit23 ? INSTR_BRANCH_BIT23 : 0u) |
           (static_cast<uint32_t>(wordOffset) & INSTR_BRANCH_MASK);
}

// ---------------------------------------------------------------------------
// Type codes
// ---------------------------------------------------------------------------

enum VMType : uint8_t {
    VMT_DOUBLE = 0,
    VMT_FLOAT = 1,
    VMT_INT = 2,
    VMT_LONG = 3,
    VMT_BOOL = 4,
    VMT_VARIABLE = 5,  // an RValue; the operand is a variable reference
    VMT_STRING = 6,    // operand: index into the game data's string table
    VMT_FUNCNAME = 7,  // operand: index into the function-name table
    VMT_DELETE = 8,    // pop: delete the member
    VMT_UNSET = 9,     // pop: store an unset value
    VMT_IMMEDIATE = 15 // the immediate is the value (pop: swap form)
};

// Listing suffix of each type code; codes 10 to 14 print nothing.
inline constexpr const char* kVMTypeSuffix[16] = {
    ".d", ".f", ".i", ".l", ".b", ".v", ".s", ".ds", ".~", ".u", "", "", "", "", "", ".e",
};

// Bytes of operand that follow the word when the opcode has OPFLAG_OPERAND.
inline constexpr uint8_t kVMTypeOperandSize[16] = {8, 4, 4, 8, 4, 4, 4, 4, 0, 0, 0, 0, 0, 0, 0, 0};

// Bytes a value of the type takes on the value stack (0: not a stack type).
inline constexpr uint8_t kVMTypeStackSize[16] = {8, 4, 4, 8, 4, 16, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};

constexpr const char* VMType_Suffix(uint32_t type) { return kVMTypeSuffix[type & 0xFu]; }
constexpr uint32_t VMType_OperandSize(uint32_t type) { return kVMTypeOperandSize[type & 0xFu]; }
constexpr uint32_t VMType_StackSize(uint32_t type) { return kVMTypeStackSize[type & 0xFu]; }

// 4 bytes, plus the operand of type 1 when the opcode's bit 6 is set.
constexpr uint32_t Instruction_Size(uint32_t word)
{
    return 4u + (Instr_HasOperand(word) ? VMType_OperandSize(Instr_Type1(word)) : 0u);
}

// ---------------------------------------------------------------------------
// Opcodes
// ---------------------------------------------------------------------------

enum Opcode : uint8_t {
    OP_POPV = 0x05,
    OP_CONV = 0x07,
    OP_MUL = 0x08,
    OP_DIV = 0x09,
    OP_REM = 0x0A,
    OP_MOD = 0x0B,
    OP_ADD = 0x0C,
    OP_SUB = 0x0D,
    OP_AND = 0x0E,
    OP_OR = 0x0F,
    OP_XOR = 0x10,
    OP_NEG = 0x11,
    OP_NOT = 0x12,
    OP_SHL = 0x13,
    OP_SHR = 0x14,
    OP_SET = 0x15,
    OP_POP = 0x45,
    OP_PUSHV = 0x80,
    OP_PUSHI = 0x84,
    OP_DUP = 0x86,
    OP_CALLV = 0x99,
    OP_RET = 0x9C,
    OP_EXIT = 0x9D,
    OP_POPZ = 0x9E,
    OP_B = 0xB6,
    OP_BT = 0xB7,
    OP_BF = 0xB8,
    OP_PUSHENV = 0xBA,
    OP_POPENV = 0xBB,
    OP_PUSH = 0xC0,
    OP_PUSHLOC = 0xC1,
    OP_PUSHGLB = 0xC2,
    OP_PUSHBLTN = 0xC3,
    OP_CALL = 0xD9,
    OP_BREAK = 0xFF,
};

// Base handler slots, by the opcode byte's low five bits.
enum VMHandlerIndex : uint8_t {
    VMH_PUSH = 0,
    VMH_PUSHLOC = 1,
    VMH_PUSHGLB = 2,
    VMH_PUSHBLTN = 3,
    VMH_PUSHI = 4,
    VMH_POP = 5,
    VMH_DUP = 6,
    VMH_CONV = 7,
    VMH_MUL = 8,
    VMH_DIV = 9,
    VMH_REM = 10,
    VMH_MOD = 11,
    VMH_ADD = 12,
    VMH_SUB = 13,
    VMH_AND = 14,
    VMH_OR = 15,
    VMH_XOR = 16,
    VMH_NEG = 17,
    VMH_NOT = 18,
    VMH_SHL = 19,
    VMH_SHR = 20,
    VMH_SET = 21,
    VMH_B = 22,
    VMH_BT = 23,
    VMH_BF = 24,
    VMH_CALL = 25,
    VMH_PUSHENV = 26,
    VMH_POPENV = 27,
    VMH_RET = 28,
    VMH_EXIT = 29,
    VMH_POPZ = 30,
    VMH_BREAK = 31, // runs DoPopNull, which hands 0xFF words to DoBreak
    VMH_COUNT = 32
};

struct OpcodeInfo {
    uint8_t opcode;
    const char* mnemonic;
};

// Every opcode the listing names, in opcode order.
inline constexpr OpcodeInfo kOpcodeTable[] = {
    {OP_POPV, "popv"},       {OP_CONV, "conv"},       {OP_MUL, "mul"},        {OP_DIV, "div"},
    {OP_REM, "rem"},         {OP_MOD, "mod"},         {OP_ADD, "add"},        {OP_SUB, "sub"},
    {OP_AND, "and"},         {OP_OR, "or"},           {OP_XOR, "xor"},        {OP_NEG, "neg"},
    {OP_NOT, "not"},         {OP_SHL, "shl"},         {OP_SHR, "shr"},        {OP_SET, "set"},
    {OP_POP, "pop"},         {OP_PUSHV, "pushv"},     {OP_PUSHI, "push.i"},   {OP_DUP, "dup"},
    {OP_CALLV, "call"},      {OP_RET, "ret"},         {OP_EXIT, "exit"},      {OP_POPZ, "popz"},
    {OP_B, "b"},             {OP_BT, "bt"},           {OP_BF, "bf"},          {OP_PUSHENV, "pushenv"},
    {OP_POPENV, "popenv"},   {OP_PUSH, "push"},       {OP_PUSHLOC, "push.l"}, {OP_PUSHGLB, "push.g"},
    {OP_PUSHBLTN, "push.b"}, {OP_CALL, "call"},       {OP_BREAK, "break"},
};
constexpr int kOpcodeCount = static_cast<int>(sizeof kOpcodeTable / sizeof kOpcodeTable[0]);

// Row of each opcode byte in the table (-1: none), so that a lookup per
// instruction at load costs one load, not a walk of the table.
struct OpcodeIndex {
    int8_t row[256];
};
constexpr OpcodeIndex MakeOpcodeIndex()
{
    OpcodeIndex index{};
    for (int8_t& r : index.row) r = -1;
    for (int i = kOpcodeCount - 1; i >= 0; --i) index.row[kOpcodeTable[i].opcode] = static_cast<int8_t>(i);
    return index;
}
inline constexpr OpcodeIndex kOpcodeIndex = MakeOpcodeIndex();
static_assert(kOpcodeCount <= 127);

constexpr const OpcodeInfo* Opcode_Find(uint8_t opcode)
{
    const int r = kOpcodeIndex.row[opcode];
    return r < 0 ? nullptr : &kOpcodeTable[r];
}

// Listing mnemonic of an opcode byte; "unknown" for a byte the table lacks.
// Break words print their sub-operation instead (Break_Name).
constexpr const char* Opcode_Mnemonic(uint8_t opcode)
{
    const OpcodeInfo* info = Opcode_Find(opcode);
    return info ? info->mnemonic : "unknown";
}

// Number of type suffixes the listing shows for an opcode byte: none for a
// branch (bit 5; this includes break), one with bit 7, two otherwise.
constexpr int Opcode_ShownTypeCount(uint8_t opcode)
{
    if (opcode & OPFLAG_BRANCH) return 0;
    return (opcode & OPFLAG_ONE_TYPE) ? 1 : 2;
}

// ---------------------------------------------------------------------------
// Break sub-operations (the signed immediate of an OP_BREAK word)
// ---------------------------------------------------------------------------

enum BreakOp : int32_t {
    BREAK_DEBUGGER = 0,
    BREAK_CHKINDEX = -1,
    BREAK_PUSHAF = -2,
    BREAK_POPAF = -3,
    BREAK_PUSHAC = -4,
    BREAK_SETOWNER = -5,
    BREAK_ISSTATICOK = -6,
    BREAK_SETSTATIC = -7,
    BREAK_SAVEAREF = -8,
    BREAK_RESTOREAREF = -9,
    BREAK_ISNULLISH = -10,
    BREAK_PUSHREF = -11,
};
constexpr int kBreakNamedCount = 11;

// Names of the sub-operations -1 to -11, in that order.
inline constexpr const char* kBreakNames[kBreakNamedCount] = {
    "chkindex", "pushaf",  "popaf",       "pushac",    "setowner", "isstaticok",
    "setstatic", "savearef", "restorearef", "isnullish", "pushref",
};

// Listing name of a sub-operation; "break" for every code without a name.
constexpr const char* Break_Name(int32_t subOp)
{
    return (subOp <= -1 && subOp >= -kBreakNamedCount) ? kBreakNames[-subOp - 1] : "break";
}

// ---------------------------------------------------------------------------
// Variable reference operand
//
//   bits 0-26  slot id
//   bit 27     unused (kept as read)
//   bit 28     array-access form
//   bit 29     the scope is the immediate (clear: a 32-bit int on the stack);
//              the listing names the variable only when this is set
//   bit 30     add 100000 to the scope
//   bit 31     no array index (unless bit 28 is set too)
//
// The loader writes resolved slot ids into bits 0-26 and keeps bits 27-31,
// the reference kind.
// ---------------------------------------------------------------------------

constexpr uint32_t VARREF_SLOT_MASK = 0x07FFFFFFu;
constexpr uint32_t VARREF_KIND_SHIFT = 27;
constexpr uint32_t VARREF_BIT27 = 1u << 27;
constexpr uint32_t VARREF_ARRAY_FORM = 1u << 28;
constexpr uint32_t VARREF_SCOPE_IMMEDIATE = 1u << 29;
constexpr uint32_t VARREF_SCOPE_PLUS_100000 = 1u << 30;
constexpr uint32_t VARREF_NO_INDEX = 1u << 31;

// Top five bits as a number 0-31.
constexpr uint32_t VARREF_KIND_ARRAY_FORM = VARREF_ARRAY_FORM >> VARREF_KIND_SHIFT;
constexpr uint32_t VARREF_KIND_SCOPE_IMMEDIATE = VARREF_SCOPE_IMMEDIATE >> VARREF_KIND_SHIFT;
constexpr uint32_t VARREF_KIND_SCOPE_PLUS_100000 = VARREF_SCOPE_PLUS_100000 >> VARREF_KIND_SHIFT;
constexpr uint32_t VARREF_KIND_NO_INDEX = VARREF_NO_INDEX >> VARREF_KIND_SHIFT;

constexpr uint32_t VarRef_Slot(uint32_t operand) { return operand & VARREF_SLOT_MASK; }
constexpr uint32_t VarRef_Kind(uint32_t operand) { return operand >> VARREF_KIND_SHIFT; }
constexpr uint32_t VarRef_Make(uint32_t slot, uint32_t kind)
{
    return (slot & VARREF_SLOT_MASK) | ((kind & 0x1Fu) << VARREF_KIND_SHIFT);
}

// Array index that means "the variable itself, not an element".
constexpr int32_t VM_NO_ARRAY_INDEX = INT32_MIN;

// Scope codes of variable references (the immediate, or the int from the
// stack). Codes 0 and above are instance targets.
enum VarScope : int32_t {
    VSCOPE_SELF = -1,
    VSCOPE_OTHER = -2,
    VSCOPE_ALL = -3,
    VSCOPE_NOONE = -4,
    VSCOPE_GLOBAL = -5,
    VSCOPE_BUILTIN = -6,
    VSCOPE_LOCAL = -7,
    VSCOPE_LOCAL_OR_SELF = -8,
    VSCOPE_STACKTOP = -9,  // instance or struct value on the stack
    VSCOPE_CONTAINER = -10, // container value and key on the stack
    VSCOPE_ARGUMENT_CHAIN = -13,
    VSCOPE_ARGUMENT = -15,
    VSCOPE_STATIC = -16,
};

// ---------------------------------------------------------------------------
// Function ids
// ---------------------------------------------------------------------------

constexpr int32_t FUNCID_SCRIPT_BASE = 100000;    // script n is 100000 + n
constexpr int32_t FUNCID_SCRIPT_ON_STACK = 499999; // callee id taken from the stack
constexpr int32_t FUNCID_EXTENSION_BASE = 500000; // above: extension id + 500000
