// Code entries: the compiled bodies that the engine runs (events, scripts,
// creation code), their bytecode holders, the code table and the predecode
// step that turns bytecode into a per-instruction handler table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vm/RValue.h"
#include "vm/VMExec.h"

struct CodeLinePair;
class CScriptObject;

// Kinds of code entries.
constexpr int32_t CODE_KIND_BYTECODE = 1;
constexpr int32_t CODE_KIND_BYTECODE2 = 2;
constexpr int32_t CODE_KIND_CONSTANT = 3;

// Flags of a code entry (bits 0-2 from the entry's argument word).
constexpr uint32_t CODEFLAG_ARGUMENTS = 1;          // the body reads an arguments object
constexpr uint32_t CODEFLAG_KEEP_CALLER_LOCALS = 2; // a handed-in locals struct stays the caller's
constexpr uint32_t CODEFLAG_NO_LOCALS = 4;          // the body runs without a locals struct
constexpr uint32_t CODEFLAG_CONSTRUCTOR = 0x80000000u;

// The bytecode holder of a code entry.
class CodeRecord {
public:
    CodeRecord() = default;
    CodeRecord(const CodeRecord&) = delete;
    CodeRecord& operator=(const CodeRecord&) = delete;
    // Frees the handler table and offset map when this record made them and
    // drops its predecode cache entry; borrowed tables are left alone.
    virtual ~CodeRecord();

    int32_t length = 0;            // bytes of bytecode
    uint16_t localsWord = 0;       // as read from the entry
    uint16_t argumentWord = 0;
    const uint8_t* bytecode = nullptr; // stays inside the loaded game data
    VMHandler* handlers = nullptr; // predecoded: one handler per instruction + 1
    int32_t* offsetMap = nullptr;  // byte offset / 4 -> instruction index, -1 inside an instruction
    // The predecoded form the two tables belong to; records with the same
    // bytecode share it, and the last one to go frees it.
    struct PredecodedForm* predecoded = nullptr;
    // The code check passed from its entry's start offset.
    bool checked = false;
    // A start offset calls found to be an instruction of this record (below
    // any 32-bit offset: none yet, so the record is also checked by then),
    // and its instruction index: the tables never change once made, so a
    // call from the same offset skips the check, the test and the lookup.
    int64_t startChecked = INT64_MIN;
    int32_t startIndex = 0;
    // The tables of the predecoded form the interpreter loop runs from
    // (null until predecoded): entering a body is a few loads from here.
    const struct VMLoopTables* loopTables = nullptr;
};

class CCode {
public:
    // Builds the entry for a CODE chunk index (bit 31: constructor) from the
    // chunk registered with Code_SetChunk; an index past the chunk gives an
    // entry without code record.
    explicit CCode(int32_t index);
    CCode(const CCode&) = delete;
    CCode& operator=(const CCode&) = delete;
    virtual ~CCode();

    CCode* next = nullptr;           // global list of entries
    int32_t kind = CODE_KIND_BYTECODE;
    uint8_t flagByte = 1;
    const char* sourceText = nullptr;
    RValue constantValue;            // for kind 3
    CodeRecord* codeRecord = nullptr;
    const CodeLinePair* lineRecord = nullptr;
    const char* name = nullptr;
    int32_t codeIndex = 0;           // 31 bits
    uint8_t detached = 0;            // destruction leaves the global list alone
    int32_t startOffset = 0;
    int32_t localsCount = 0;
    int32_t argumentCount = 0;
    uint32_t flags = 0;
    CScriptObject* staticStruct = nullptr;
};

// Pairs of a code entry's 32-bit fields that lie side by side, each in one
// load (the first field in the low half): the declared argument count and
// the flags; the start offset and the locals count.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(CCode, flags) == offsetof(CCode, argumentCount) + 4 &&
                  offsetof(CCode, localsCount) == offsetof(CCode, startOffset) + 4 &&
                  __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the paired fields lie side by side");
#pragma GCC diagnostic pop
inline uint64_t CCode_FieldPair(const int32_t* first)
{
    uint64_t word;
    __builtin_memcpy(&word, first, 8);
    return word;
}
inline uint64_t CCode_CountAndFlags(const CCode* code) { return CCode_FieldPair(&code->argumentCount); }
inline uint64_t CCode_StartAndLocals(const CCode* code) { return CCode_FieldPair(&code->startOffset); }

// One CODE chunk entry as read from the game data.
struct CodeEntryInfo {
    const char* name;       // null when the name offset lies outside the data
    const uint8_t* bytecode;
    uint32_t length;
    uint16_t localsWord;
    uint16_t argumentWord;
    uint32_t startOffset;
};

// Reads the entry at absolute file offset `entryOffset` of the game data
// `base` (`size` bytes): 20 bytes from bytecode version 15 (the bytecode
// offset counted from its own field), 8 bytes followed by the bytecode
// before. False when the entry or its bytecode does not lie inside the data.
bool Code_ReadEntry(const uint8_t* base, uint64_t size, uint32_t entryOffset, int32_t bytecodeVersion,
                    CodeEntryInfo* out);

// The CODE chunk that entries are built from: `chunk` points at its entry
// count (null: the game data has no CODE chunk).
void Code_SetChunk(const uint8_t* base, uint64_t size, const uint8_t* chunk, int32_t bytecodeVersion);
int32_t Code_ChunkEntryCount();

// Global list of code entries (newest first).
extern CCode* g_CodeList;
// Bumped whenever what a script id resolves to may have changed (the script
// table set or cleared, a code entry made or destroyed): the loop's call
// sites keep the code and record they found while it holds. Never 0, which
// an unfilled site holds.
extern uint64_t g_CallTargetEpoch;
inline void Code_CallTargetsChanged() { ++g_CallTargetEpoch; }
extern int32_t g_CodeListCount;

// Code table of room and instance creation code.
extern CCode** g_CodeTable;
extern int32_t g_CodeTableCount;
extern int32_t g_CodeTableCapacity;
// Appends an entry for `index` (a null entry when there is no CODE chunk or
// the index is -1); returns its position, 0 when the table could not grow.
int32_t Code_Add(int32_t index);

// The single door through which code runs; always true.
bool Code_Execute(CScriptObject* self, CScriptObject* other, CCode* code, RValue* result);

// The game data's string table: per index, the address of the string's
// 32-bit length, which the zero-terminated text follows.
extern const uint8_t* const* g_StringTable;
extern int32_t g_StringTableCount;
// Names that push of type ".ds" reads, by index (an entry may be null).
extern const char* const* g_FunctionNameTable;
extern int32_t g_FunctionNameCount;

// Makes the record's handler table and offset map (shared through the
// predecode cache). False, with the record left without tables, when the
// bytecode is malformed (an instruction or operand past the end, a branch
// target outside the code or not on an instruction, a builtin id outside
// the registry); the error has then been reported.
bool VM_PredecodeCode(CodeRecord* record);

// Predecodes the entry's record and checks its stack along every path from
// the entry's start offset (once per record). False, reported as
// "Malformed bytecode in NAME: ...", when the code is refused.
bool Code_Prepare(CCode* code);

// Checks every entry of the CODE chunk as Code_Prepare would, before any of
// it runs. False with the one-line report in `error` for the first entry
// refused.
bool Code_CheckChunk(char* error, size_t size);

// What the code check learnt of a predecoded record (null before its check).
struct BytecodeCheck;
const BytecodeCheck* Code_CheckOf(const CodeRecord* record);
int32_t Code_InstructionCount(const CodeRecord* record);
struct VMFieldCache;
struct VMFusedOperands;
// The locals a body's loop reaches inline, by dense index. A block of lazy
// locals names its slots by a pointer to these (the tables outlive it).
struct VMLocalNames {
    const int32_t* ids; // variable id per dense index
    int32_t count;      // dense indices in use
};
// What the interpreter loop reads of a predecoded form, in one place so that
// switching bodies costs a load per table.
struct VMLoopTables {
    // First: a call's block of lazy locals stores the tables' address as
    // its names, with no offset to add.
    VMLocalNames names;
    const uint8_t* fastOps; // the loop kind per instruction
    // Per instruction: the dense index (below VM_CACHED_LOCALS) of the local
    // an inline local read or store names, else VM_CACHED_LOCALS; for a field
    // site (VM_IsFieldSite), its entry in the field caches; for a push of a
    // named parameter (VMF_PUSH_ARG), the parameter's number.
    const uint8_t* localIndex;
    VMFieldCache* fieldCaches; // inline caches of the field sites; null when the body has none
    // Per instruction whose loop kind runs from decoded operands
    // (VM_HasFusedOperands): its record (null for the other instructions);
    // null when the body has no such sequence.
    const VMFusedOperands* const* fusedSites;
    // Bytes of a call's block of lazy locals when the call makes it inline
    // (1 to 4 indices: LazyLocals_Bytes(names.count)); else more than any
    // chunk holds, so that the room test alone sends the call out of line.
    uint32_t inlineBlockBytes;
    // Per instruction and one past the last: the loop's label for its kind
    // (VM_LoopLabels), so that a dispatch is one load and a jump.
    void* const* labels;
};
// Whether the entry on top of the stack on entry to instruction `index` (the
// instruction count: the end of the code) is a variable.
bool Code_TopIsVariable(const CodeRecord* record, int32_t index);
