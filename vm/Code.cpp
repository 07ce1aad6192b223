#include "vm/Code.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Platform/CHashMap.h"
#include "Platform/FirstFailure.h"
#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "vm/Builtins.h"
#include "vm/BytecodeCheck.h"
#include "vm/Error.h"
#include "vm/Opcodes.h"
#include "vm/ScriptObject.h"
#include "vm/VMExec.h"
#include "vm/VMHandlers.h"
#include "Platform/Profiler.h"

CCode* g_CodeList = nullptr;
int32_t g_CodeListCount = 0;

CCode** g_CodeTable = nullptr;
int32_t g_CodeTableCount = 0;
int32_t g_CodeTableCapacity = 0;

const uint8_t* const* g_StringTable = nullptr;
int32_t g_StringTableCount = 0;
const char* const* g_FunctionNameTable = nullptr;
int32_t g_FunctionNameCount = 0;

namespace {

// The CODE chunk that entries are built from.
struct CodeChunk {
    const uint8_t* base = nullptr;
    uint64_t size = 0;
    const uint8_t* chunk = nullptr; // the entry count, then the entry offsets
    int32_t count = 0;
    int32_t version = 0;
};
CodeChunk s_chunk;

uint32_t ReadU32(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

uint16_t ReadU16(const uint8_t* p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

} // namespace

// ---------------------------------------------------------------------------
// CODE chunk entries
// ---------------------------------------------------------------------------

bool Code_ReadEntry(const uint8_t* base, uint64_t size, uint32_t entryOffset, int32_t bytecodeVersion,
                    CodeEntryInfo* out)
{
    const bool newLayout = bytecodeVersion >= 15;
    const uint64_t headerSize = newLayout ? 20 : 8;
    if (base == nullptr || static_cast<uint64_t>(entryOffset) + headerSize > size) return false;
    const uint8_t* entry = base + entryOffset;

    const uint32_t nameOffset = ReadU32(entry);
    out->name = nullptr;
    if (nameOffset < size && memchr(base + nameOffset, 0, size - nameOffset) != nullptr)
        out->name = reinterpret_cast<const char*>(base + nameOffset);
    out->length = ReadU32(entry + 4);

    int64_t bytecodeOffset;
    if (newLayout) {
        out->localsWord = ReadU16(entry + 8);
        out->argumentWord = ReadU16(entry + 10);
        int32_t relative;
        memcpy(&relative, entry + 12, 4);
        // Counted from the position of the offset field itself.
        bytecodeOffset = static_cast<int64_t>(entryOffset) + 12 + relative;
        out->startOffset = ReadU32(entry + 16);
    } else {
        out->localsWord = 0;
        out->argumentWord = 0;
        bytecodeOffset = static_cast<int64_t>(entryOffset) + 8;
        out->startOffset = 0;
    }
    if (bytecodeOffset < 0 || static_cast<uint64_t>(bytecodeOffset) + out->length > size) return false;
    if (out->length > 0x7FFFFFFFu || out->startOffset > out->length) return false;
    out->bytecode = base + bytecodeOffset;
    return true;
}

void Code_SetChunk(const uint8_t* base, uint64_t size, const uint8_t* chunk, int32_t bytecodeVersion)
{
    s_chunk = CodeChunk{};
    if (base == nullptr || chunk == nullptr || chunk < base || chunk + 4 > base + size) return;
    const uint32_t count = ReadU32(chunk);
    // The offsets must all lie inside the data.
    const uint64_t room = (size - static_cast<uint64_t>(chunk - base) - 4) / 4;
    s_chunk.base = base;
    s_chunk.size = size;
    s_chunk.chunk = chunk;
    s_chunk.count = static_cast<int32_t>(count <= room && count <= 0x7FFFFFFFu ? count : room);
    s_chunk.version = bytecodeVersion;
}

int32_t Code_ChunkEntryCount()
{
    return s_chunk.chunk != nullptr ? s_chunk.count : 0;
}

// ---------------------------------------------------------------------------
// CCode and CodeRecord
// ---------------------------------------------------------------------------

uint64_t g_CallTargetEpoch = 1;

CCode::CCode(int32_t index)
{
    Code_CallTargetsChanged();
    RValue_SetUnset(&constantValue);
    const uint32_t bits = static_cast<uint32_t>(index);
    if (bits & 0x80000000u) flags |= CODEFLAG_CONSTRUCTOR;
    codeIndex = static_cast<int32_t>(bits & 0x7FFFFFFFu);

    if (s_chunk.chunk != nullptr && codeIndex < s_chunk.count) {
        const uint32_t entryOffset = ReadU32(s_chunk.chunk + 4 + 4 * static_cast<uint64_t>(codeIndex));
        CodeEntryInfo info;
        if (Code_ReadEntry(s_chunk.base, s_chunk.size, entryOffset, s_chunk.version, &info)) {
            codeRecord = new CodeRecord();
            codeRecord->length = static_cast<int32_t>(info.length);
            codeRecord->localsWord = info.localsWord;
            codeRecord->argumentWord = info.argumentWord;
            codeRecord->bytecode = info.bytecode;
            name = info.name;
            startOffset = static_cast<int32_t>(info.startOffset);
            localsCount = info.localsWord;
            argumentCount = info.argumentWord & 0x1FFF;
            flags |= (info.argumentWord >> 13) & 7u;
        } else {
            // A malformed entry gets no code: it runs nothing.
            VM_Error("Code entry %d is malformed: its bytecode does not lie inside the game data", codeIndex);
        }
    } else {
        sourceText = "";
    }

    next = g_CodeList;
    g_CodeList = this;
    ++g_CodeListCount;
}

CCode::~CCode()
{
    Code_CallTargetsChanged();
    if (!detached) {
        for (CCode** link = &g_CodeList; *link != nullptr; link = &(*link)->next) {
            if (*link == this) {
                *link = next;
                --g_CodeListCount;
                break;
            }
        }
    }
    delete codeRecord;
    codeRecord = nullptr;
    if (constantValue.kind != VALUE_UNSET) RValue_Free(&constantValue);
}

// ---------------------------------------------------------------------------
// Code table
// ---------------------------------------------------------------------------

int32_t Code_Add(int32_t index)
{
    if (g_CodeTableCount >= g_CodeTableCapacity) {
        int64_t capacity = (3 * static_cast<int64_t>(g_CodeTableCapacity) + 1) / 2;
        if (capacity == 0) capacity = Code_ChunkEntryCount();
        // Without a CODE chunk the first growth would stay at 0.
        if (capacity <= g_CodeTableCount) capacity = g_CodeTableCount + 1;
        if (capacity > 0x7FFFFFFF) return 0;
        void* grown = QV_REALLOC(g_CodeTable, static_cast<uint64_t>(capacity) * sizeof(CCode*));
        if (grown == nullptr) return 0;
        g_CodeTable = static_cast<CCode**>(grown);
        g_CodeTableCapacity = static_cast<int32_t>(capacity);
    }
    CCode* code = nullptr;
    if (s_chunk.chunk != nullptr && index != -1) code = new CCode(index);
    g_CodeTable[g_CodeTableCount] = code;
    return g_CodeTableCount++;
}

// ---------------------------------------------------------------------------
// Code_Execute
// ---------------------------------------------------------------------------

namespace {

// The rare roads of Code_Execute, out of line: the common one (a bytecode
// body, no profiler) then keeps few registers.
__attribute__((noinline)) void ExecuteProfiled(CScriptObject* self, CScriptObject* other, CCode* code, RValue* result)
{
    ProfilerScope profile(PROFILER_KIND_CODE, code->codeIndex);
    VM_Exec(code, self, other, result, nullptr, g_CurrentArgCount, g_CurrentArgs);
}

__attribute__((noinline)) void CopyConstant(CCode* code, RValue* result) { RValue_Copy(result, &code->constantValue); }

} // namespace

bool Code_Execute(CScriptObject* self, CScriptObject* other, CCode* code, RValue* result)
{
    if (g_OldExec) return true;
    g_ErrorWhileSuppressed = false;
    if (code == nullptr) return true;
    if (code->kind == CODE_KIND_BYTECODE || code->kind == CODE_KIND_BYTECODE2) {
        // Event code sees the arguments of the code that is running now.
        if (code->codeRecord != nullptr && code->codeRecord->length > 0) {
            if (__builtin_expect(g_ProfilerOn, 0)) ExecuteProfiled(self, other, code, result);
            else VM_Exec(code, self, other, result, nullptr, g_CurrentArgCount, g_CurrentArgs);
        }
    } else if (code->kind == CODE_KIND_CONSTANT && result != nullptr) {
        CopyConstant(code, result);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Predecode
// ---------------------------------------------------------------------------

// Handler table and offset map of one bytecode block, shared by every record
// whose bytecode pointer and length are the same.
struct PredecodedForm {
    int32_t refs;
    int32_t length;
    const uint8_t* bytecode;
    VMHandler* handlers;
    int32_t* offsetMap;
    uint8_t* fastOps; // VMFastOp per handler
    void** labels;    // the loop's label per handler (VMLoopTables)
    uint8_t* localIndex; // per instruction: dense index of the local a push.l/pop local names (VMLoopTables)
    int32_t localCount;  // dense indices handed out
    int32_t localIds[VM_CACHED_LOCALS]; // variable id per dense index
    VMFieldCache* fieldCaches; // per field site (its index in localIndex), the shared entry last
    VMFusedOperands** fusedSites;    // per instruction: its record in fusedOperands (fused kinds only, else null)
    VMFusedOperands* fusedOperands;  // null when the body has no such sequence
    int32_t instructionCount;
    bool cached; // the predecode cache names this form
    BytecodeCheck* check; // the stack on entry to each instruction, once checked
    VMLoopTables loop; // the tables above, as the loop reads them
};

namespace {

// Keys are bytecode addresses; the hash is the low 32 bits + 1. The map
// compares the keys themselves, so two blocks whose addresses agree in the
// low 31 bits never share a handler table.
struct PredecodeKeyPolicy {
    static uint32_t Hash(const uint8_t* key)
    {
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key)) + 1u;
    }
    static bool Equal(const uint8_t* a, const uint8_t* b) { return a == b; }
};
using PredecodeCache = CHashMap<const uint8_t*, PredecodedForm*, PredecodeKeyPolicy>;

// Lives for the process (records may be destroyed during static teardown).
PredecodeCache& Cache()
{
    static PredecodeCache* cache = new PredecodeCache();
    return *cache;
}

void FreeForm(PredecodedForm* form)
{
    if (form->cached) {
        PredecodedForm** entry = Cache().FindValue(form->bytecode);
        if (entry != nullptr && *entry == form) Cache().Remove(form->bytecode);
    }
    delete form->check;
    MemoryManager::Free(form->handlers);
    MemoryManager::Free(form->offsetMap);
    MemoryManager::Free(form->fastOps);
    MemoryManager::Free(form->labels);
    MemoryManager::Free(form->localIndex);
    MemoryManager::Free(form->fieldCaches);
    MemoryManager::Free(form->fusedSites);
    MemoryManager::Free(form->fusedOperands);
    MemoryManager::Free(form);
}

bool IsBranchHandler(uint32_t index)
{
    return index == VMH_B || index == VMH_BT || index == VMH_BF || index == VMH_PUSHENV || index == VMH_POPENV;
}

// Where BuildForm writes why it refused a block (per thread: the load-time
// check builds forms on several threads).
thread_local char s_refusal[512];

void RefuseCode(const CodeRecord*, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void RefuseCode(const CodeRecord*, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vsnprintf(s_refusal, sizeof s_refusal, fmt, args);
    va_end(args);
}

const char* NameOf(const CodeRecord* record)
{
    const CCode* code = g_CurrentContext != nullptr ? g_CurrentContext->code : nullptr;
    return code != nullptr && code->codeRecord == record && code->name != nullptr ? code->name : "<code>";
}

// The handler for an instruction: the base handler of its low five opcode
// bits, or one of the fast forms.
VMHandler ChooseHandler(uint32_t word, const uint8_t* operand)
{
    const uint32_t index = Instr_HandlerIndex(word);
    switch (index) {
    case VMH_POP:
        if (Instr_Type1(word) == VMT_VARIABLE && Instr_Type2(word) == VMT_VARIABLE &&
            Instr_Immediate(word) == VSCOPE_LOCAL && Instr_HasOperand(word)) {
            // Only a reference whose scope is the immediate itself and whose
            // index (if any) is the one the generic pop takes.
            const uint32_t ref = ReadU32(operand);
            constexpr uint32_t kBits = VARREF_SCOPE_IMMEDIATE | VARREF_SCOPE_PLUS_100000 | VARREF_ARRAY_FORM;
            if ((ref & kBits) == VARREF_SCOPE_IMMEDIATE) return DoPopLocal;
        }
        break;
    case VMH_CONV:
        if (Instr_TypeByte(word) == 0x52 && (word & 0xF00u) == 0) return DoConvIntToVar;
        break;
    case VMH_CALL:
        if (Instr_Type1(word) == VMT_INT && Instr_HasOperand(word)) {
            int32_t id;
            memcpy(&id, operand, 4);
            if (id >= FUNCID_SCRIPT_BASE && id <= FUNCID_EXTENSION_BASE && id != FUNCID_SCRIPT_ON_STACK)
                return DoCallScript;
            if (id < FUNCID_SCRIPT_BASE) return DoCallBuiltin;
        }
        break;
    default:
        break;
    }
    return g_VMBaseHandlers[index];
}

// Storage reused by the load-time check for blocks no other entry shares:
// their forms are checked and dropped, so building each in fresh memory only
// fed the allocator.
struct FormScratch {
    PredecodedForm form{};
    std::vector<VMHandler> handlers;
    std::vector<int32_t> offsetMap;
    std::vector<int32_t> operandChecks; // instructions whose operands the second pass looks at
    BytecodeCheck check;
};

// Builds the predecoded form of a block; null (reported) when the bytecode
// is malformed.
PredecodedForm* BuildForm(const CodeRecord* record)
{
    const uint8_t* code = record->bytecode;
    const int32_t length = record->length;
    if (length < 0 || (length > 0 && code == nullptr)) {
        RefuseCode(record, "the code record has no bytecode for its length %d", length);
        return nullptr;
    }

    // Count the instructions; every word and operand must lie inside the code.
    int32_t count = 0;
    for (int64_t o = 0; o < length;) {
        if (o + 4 > length) {
            RefuseCode(record, "the instruction at offset %lld runs past the end of the code (length %d)",
                       static_cast<long long>(o), length);
            return nullptr;
        }
        const uint32_t word = ReadU32(code + o);
        if (Opcode_Find(Instr_Opcode(word)) == nullptr) {
            RefuseCode(record, "unknown opcode 0x%02x at offset %lld", Instr_Opcode(word), static_cast<long long>(o));
            return nullptr;
        }
        const uint32_t size = Instruction_Size(word);
        if (o + size > length) {
            RefuseCode(record, "the operand of the instruction at offset %lld runs past the end of the code (length %d)",
                       static_cast<long long>(o), length);
            return nullptr;
        }
        o += size;
        ++count;
    }

    const int32_t mapEntries = length / 4 + 1;
    PredecodedForm* form = static_cast<PredecodedForm*>(QV_ALLOC(sizeof(PredecodedForm)));
    if (form == nullptr) return nullptr;
    form->handlers = static_cast<VMHandler*>(QV_ALLOC((static_cast<uint64_t>(count) + 1) * sizeof(VMHandler)));
    form->offsetMap = static_cast<int32_t*>(QV_ALLOC(static_cast<uint64_t>(mapEntries) * sizeof(int32_t)));
    form->fastOps = static_cast<uint8_t*>(QV_ALLOC(static_cast<uint64_t>(count) + 1));
    form->localIndex = static_cast<uint8_t*>(QV_ALLOC(static_cast<uint64_t>(count) + 1));
    if (form->handlers == nullptr || form->offsetMap == nullptr || form->fastOps == nullptr ||
        form->localIndex == nullptr) {
        MemoryManager::Free(form->handlers);
        MemoryManager::Free(form->offsetMap);
        MemoryManager::Free(form->fastOps);
        MemoryManager::Free(form->localIndex);
        MemoryManager::Free(form);
        return nullptr;
    }
    form->check = nullptr;
    form->labels = nullptr;
    form->refs = 0;
    form->fieldCaches = nullptr;
    form->fusedSites = nullptr;
    form->fusedOperands = nullptr;
    form->length = length;
    form->bytecode = code;
    form->instructionCount = count;
    form->cached = false;
    for (int32_t i = 0; i < mapEntries - 1; ++i) form->offsetMap[i] = -1;
    // A jump to the very end finds the index past the last instruction.
    form->offsetMap[mapEntries - 1] = count;

    // The locals the inline local reads and stores name get dense indices in
    // order of first use (the first VM_CACHED_LOCALS of them; the rest share
    // the index VM_CACHED_LOCALS, which is never cached).
    int32_t localIds[VM_CACHED_LOCALS];
    int32_t localCount = 0;
    // Field sites get the next entry of the field caches (a call.v site the
    // next VM_METHOD_SITE_ENTRIES), in order.
    int32_t fieldSites = 0;
    int32_t i = 0;
    for (int32_t o = 0; o < length; ++i) {
        const uint32_t word = ReadU32(code + o);
        form->offsetMap[o / 4] = i;
        form->handlers[i] = ChooseHandler(word, code + o + 4);
        form->fastOps[i] = VM_ChooseFastOp(word, code + o + 4, form->handlers[i]);
        form->localIndex[i] = VM_CACHED_LOCALS;
        if (form->fastOps[i] == VMF_PUSH_LOCAL || form->fastOps[i] == VMF_POP_LOCAL ||
            form->fastOps[i] == VMF_PUSH_VLOCAL || form->fastOps[i] == VMF_PUSH_LOCAL_ELEM ||
            form->fastOps[i] == VMF_POP_LOCAL_ELEM) {
            const int32_t id = static_cast<int32_t>(VarRef_Slot(ReadU32(code + o + 4)));
            int32_t k = 0;
            while (k < localCount && localIds[k] != id) ++k;
            if (k == localCount && localCount < VM_CACHED_LOCALS) localIds[localCount++] = id;
            if (k < localCount) form->localIndex[i] = static_cast<uint8_t>(k);
        } else if (form->fastOps[i] == VMF_CALL_METHOD) {
            // A call.v site keeps its entries to itself (its hit tests only
            // the method's stamp); one past the room left is the handler's.
            if (fieldSites + VM_METHOD_SITE_ENTRIES <= VM_FIELD_SITES) {
                form->localIndex[i] = static_cast<uint8_t>(fieldSites);
                fieldSites += VM_METHOD_SITE_ENTRIES;
            } else {
                form->fastOps[i] = VMF_HANDLER;
            }
        } else if (form->fastOps[i] == VMF_CALL_SCRIPT) {
            // Its entry holds what its id resolved to: never a shared one.
            if (fieldSites < VM_FIELD_SITES)
                form->localIndex[i] = static_cast<uint8_t>(fieldSites++);
            else
                form->fastOps[i] = VMF_HANDLER;
        } else if (VM_IsFieldSite(form->fastOps[i])) {
            form->localIndex[i] = static_cast<uint8_t>(fieldSites < VM_FIELD_SITES ? fieldSites++ : VM_FIELD_SITES);
        } else if (form->fastOps[i] == VMF_PUSH_ARG) {
            form->localIndex[i] = static_cast<uint8_t>(VM_PushArgNumber(ReadU32(code + o + 4)));
        }
        o += static_cast<int32_t>(Instruction_Size(word));
    }
    form->fastOps[count] = VMF_END;
    form->localIndex[count] = VM_CACHED_LOCALS;
    {
        bool anyField = false;
        for (int32_t k = 0; k < count && !anyField; ++k)
            anyField = VM_IsFieldSite(form->fastOps[k]);
        if (anyField) {
            const uint64_t bytes = sizeof(VMFieldCache) * (static_cast<uint64_t>(fieldSites) + 1);
            form->fieldCaches = static_cast<VMFieldCache*>(QV_ALLOC(bytes));
            if (form->fieldCaches != nullptr) memset(static_cast<void*>(form->fieldCaches), 0, bytes);
        }
        // Without the caches the sites go to their handlers.
        if (anyField && form->fieldCaches == nullptr)
            for (int32_t k = 0; k < count; ++k)
                if (VM_IsFieldSite(form->fastOps[k])) form->fastOps[k] = VMF_HANDLER;
    }
    // Fusion reads the kinds after the instruction, not yet changed.
    int32_t fusedCount = 0;
    for (int32_t k = 0; k < count; ++k) {
        form->fastOps[k] = VM_ChooseFusedOp(form->fastOps + k, count - k);
        fusedCount += VM_HasFusedOperands(form->fastOps[k]) ? 1 : 0;
    }
    form->localCount = localCount;
    memcpy(form->localIds, localIds, sizeof(int32_t) * static_cast<size_t>(localCount));
    // The operands of the fused local sequences, decoded once. A sequence
    // without a record (none left, or one that does not decode) runs as its
    // pieces: its first piece is an inline local read.
    if (fusedCount > 0) {
        form->fusedSites =
            static_cast<VMFusedOperands**>(QV_ALLOC((static_cast<uint64_t>(count) + 1) * sizeof(VMFusedOperands*)));
        form->fusedOperands =
            static_cast<VMFusedOperands*>(QV_ALLOC(static_cast<uint64_t>(fusedCount) * sizeof(VMFusedOperands)));
        int32_t used = 0;
        for (int32_t k = 0, o = 0; k < count; o += static_cast<int32_t>(Instruction_Size(ReadU32(code + o))), ++k) {
            if (form->fusedSites != nullptr) form->fusedSites[k] = nullptr;
            if (!VM_HasFusedOperands(form->fastOps[k])) continue;
            if (form->fusedSites != nullptr && form->fusedOperands != nullptr &&
                VM_DecodeFusedOperands(form->fastOps[k], code, length, o, k, form->localIndex, form->offsetMap,
                                       form->fieldCaches, form->fusedOperands + used)) {
                form->fusedSites[k] = form->fusedOperands + used++;
            } else {
                // The first piece's own kind (a push.l or push.v of a local).
                form->fastOps[k] = VM_ChooseFastOp(ReadU32(code + o), code + o + 4, form->handlers[k]);
            }
        }
        if (form->fusedSites != nullptr) {
            form->fusedSites[count] = nullptr;
            if (form->fusedOperands != nullptr) VM_LinkFusedOperands(form->fastOps, form->fusedSites, count);
        }
    }

    // Branch targets, call operands and builtin ids, now that instruction
    // starts are known.
    for (int32_t o = 0; o < length;) {
        const uint32_t word = ReadU32(code + o);
        const uint32_t index = Instr_HandlerIndex(word);
        if (IsBranchHandler(index) && Instr_Opcode(word) != OP_BREAK &&
            !(index == VMH_POPENV && Instr_TypeByte(word) == 0xF0)) {
            const int64_t target = o + 4 * static_cast<int64_t>(Instr_BranchOffset(word));
            if (target < 0 || target > length || (target & 3) != 0 ||
                (target < length && form->offsetMap[target / 4] < 0)) {
                FreeForm(form);
                RefuseCode(record, "the branch at offset %d targets offset %lld, which is not an instruction of the code (length %d)",
                           o, static_cast<long long>(target), length);
                return nullptr;
            }
        } else if (index == VMH_CALL && Instr_Type1(word) == VMT_INT) {
            if (!Instr_HasOperand(word)) {
                FreeForm(form);
                RefuseCode(record, "the call at offset %d has no function id operand", o);
                return nullptr;
            }
            int32_t id;
            memcpy(&id, code + o + 4, 4);
            if (id < FUNCID_SCRIPT_BASE && (id < 0 || id >= g_BuiltinFunctions.count)) {
                FreeForm(form);
                RefuseCode(record, "the call at offset %d names builtin %d, but only %d builtins are registered", o, id,
                           g_BuiltinFunctions.count);
                return nullptr;
            }
        } else if (Instr_Opcode(word) == OP_BREAK && Instr_Immediate(word) == BREAK_PUSHREF &&
                   (!Instr_HasOperand(word) || VMType_OperandSize(Instr_Type1(word)) < 4)) {
            FreeForm(form);
            RefuseCode(record, "the pushref at offset %d has no asset operand", o);
            return nullptr;
        }
        o += static_cast<int32_t>(Instruction_Size(word));
    }
    // The kinds are final: each instruction's label, and the end's.
    form->labels = static_cast<void**>(QV_ALLOC((static_cast<uint64_t>(count) + 1) * sizeof(void*)));
    if (form->labels == nullptr) {
        FreeForm(form);
        return nullptr;
    }
    void* const* const kindLabels = VM_LoopLabels();
    for (int32_t k = 0; k <= count; ++k) form->labels[k] = kindLabels[form->fastOps[k]];
    form->loop = VMLoopTables{VMLocalNames{form->localIds, form->localCount},
                              form->fastOps,  form->localIndex, form->fieldCaches, form->fusedSites,
                              form->localCount > 0 && form->localCount <= LAZY_LOCALS_INLINE_SLOTS
                                  ? static_cast<uint32_t>(LazyLocals_Bytes(form->localCount))
                                  : UINT32_MAX,
                              form->labels};
    return form;
}

// Per opcode byte and first type (key: opcode << 4 | type 1): the size of the
// instruction, 0 for an opcode the table lacks; bit 7 marks the words whose
// operands a second pass checks (branches, calls, breaks).
struct DecodeTable {
    uint8_t entry[4096];
};
constexpr uint8_t kDecodeSecondPass = 0x80;

constexpr DecodeTable MakeDecodeTable()
{
    DecodeTable t{};
    for (uint32_t op = 0; op < 256; ++op) {
        if (kOpcodeIndex.row[op] < 0) continue; // an opcode the table lacks
        const uint32_t index = op & 0x1Fu;
        const bool second = index == VMH_B || index == VMH_BT || index == VMH_BF || index == VMH_PUSHENV ||
                            index == VMH_POPENV || index == VMH_CALL || op == OP_BREAK;
        for (uint32_t type1 = 0; type1 < 16; ++type1) {
            const uint32_t word = (op << INSTR_OPCODE_SHIFT) | (type1 << INSTR_TYPE1_SHIFT);
            t.entry[op << 4 | type1] = static_cast<uint8_t>(Instruction_Size(word) | (second ? kDecodeSecondPass : 0));
        }
    }
    return t;
}
constexpr DecodeTable kDecode = MakeDecodeTable();

inline uint8_t DecodeOf(uint32_t word) { return kDecode.entry[((word >> 20) & 0xFF0u) | Instr_Type1(word)]; }

// BuildForm for a block that is only checked and dropped, in one decode pass
// (one table load per word) plus a pass over the branches, calls and breaks
// alone: it refuses what BuildForm refuses, with the same words, and also
// leaves the instruction offsets the check would otherwise walk for.
PredecodedForm* BuildCheckForm(const CodeRecord* record, FormScratch* scratch)
{
    const uint8_t* code = record->bytecode;
    const int32_t length = record->length;
    if (length < 0 || (length > 0 && code == nullptr)) {
        RefuseCode(record, "the code record has no bytecode for its length %d", length);
        return nullptr;
    }
    const int32_t mapEntries = length / 4 + 1;
    scratch->offsetMap.resize(static_cast<size_t>(mapEntries));
    BytecodeCheck& check = scratch->check;
    check.Clear();
    check.offsets.resize(static_cast<size_t>(mapEntries));
    scratch->operandChecks.clear();
    int32_t* const map = scratch->offsetMap.data();
    int32_t* const starts = check.offsets.data();

    int32_t count = 0;
    for (int64_t o = 0; o < length;) {
        if (o + 4 > length) {
            RefuseCode(record, "the instruction at offset %lld runs past the end of the code (length %d)",
                       static_cast<long long>(o), length);
            return nullptr;
        }
        const uint32_t word = ReadU32(code + o);
        const uint8_t decoded = DecodeOf(word);
        const uint32_t size = decoded & 0x7Fu;
        if (size == 0) {
            RefuseCode(record, "unknown opcode 0x%02x at offset %lld", Instr_Opcode(word), static_cast<long long>(o));
            return nullptr;
        }
        if (o + size > length) {
            RefuseCode(record, "the operand of the instruction at offset %lld runs past the end of the code (length %d)",
                       static_cast<long long>(o), length);
            return nullptr;
        }
        const int64_t w = o / 4;
        map[w] = count;
        if (size > 4) map[w + 1] = -1; // sizes are 4, 8 or 12
        if (size > 8) map[w + 2] = -1;
        starts[count] = static_cast<int32_t>(o);
        if (decoded & kDecodeSecondPass) scratch->operandChecks.push_back(count);
        o += size;
        ++count;
    }
    // The walk ends exactly at the length: a jump to the end finds the index
    // past the last instruction.
    map[mapEntries - 1] = count;
    check.offsets.resize(static_cast<size_t>(count));

    for (const int32_t i : scratch->operandChecks) {
        const int32_t o = starts[i];
        const uint32_t word = ReadU32(code + o);
        const uint32_t index = Instr_HandlerIndex(word);
        if (IsBranchHandler(index) && Instr_Opcode(word) != OP_BREAK &&
            !(index == VMH_POPENV && Instr_TypeByte(word) == 0xF0)) {
            const int64_t target = o + 4 * static_cast<int64_t>(Instr_BranchOffset(word));
            if (target < 0 || target > length || (target & 3) != 0 || (target < length && map[target / 4] < 0)) {
                RefuseCode(record, "the branch at offset %d targets offset %lld, which is not an instruction of the code (length %d)",
                           o, static_cast<long long>(target), length);
                return nullptr;
            }
        } else if (index == VMH_CALL && Instr_Type1(word) == VMT_INT) {
            if (!Instr_HasOperand(word)) {
                RefuseCode(record, "the call at offset %d has no function id operand", o);
                return nullptr;
            }
            int32_t id;
            memcpy(&id, code + o + 4, 4);
            if (id < FUNCID_SCRIPT_BASE && (id < 0 || id >= g_BuiltinFunctions.count)) {
                RefuseCode(record, "the call at offset %d names builtin %d, but only %d builtins are registered", o, id,
                           g_BuiltinFunctions.count);
                return nullptr;
            }
        } else if (Instr_Opcode(word) == OP_BREAK && Instr_Immediate(word) == BREAK_PUSHREF &&
                   (!Instr_HasOperand(word) || VMType_OperandSize(Instr_Type1(word)) < 4)) {
            RefuseCode(record, "the pushref at offset %d has no asset operand", o);
            return nullptr;
        }
    }

    // The check writes its checking handlers here; nothing reads them.
    scratch->handlers.resize(static_cast<size_t>(count) + 1);
    PredecodedForm* form = &scratch->form;
    form->refs = 0;
    form->length = length;
    form->bytecode = code;
    form->handlers = scratch->handlers.data();
    form->offsetMap = map;
    form->fastOps = nullptr;
    form->labels = nullptr;
    form->localIndex = nullptr;
    form->fusedSites = nullptr;
    form->fusedOperands = nullptr;
    form->localCount = 0;
    form->instructionCount = count;
    form->cached = false;
    form->check = &check;
    return form;
}

} // namespace

namespace {

// The record's predecoded form, made or shared; false with the reason in
// s_refusal when the block is malformed.
bool AttachForm(CodeRecord* record)
{
    if (record->handlers != nullptr) return true;

    PredecodeCache& cache = Cache();
    PredecodedForm** found = record->bytecode != nullptr ? cache.FindValue(record->bytecode) : nullptr;
    PredecodedForm* form = nullptr;
    if (found != nullptr && (*found)->length == record->length) {
        // Entries that share one bytecode block share its predecoded form.
        form = *found;
    } else {
        s_refusal[0] = 0;
        form = BuildForm(record);
        if (form == nullptr) return false;
        // A block already cached under another length keeps its entry; this
        // form then stays private to the records that share it by pointer.
        if (found == nullptr && record->bytecode != nullptr && cache.Insert(record->bytecode, form) != nullptr)
            form->cached = true;
    }
    ++form->refs;
    record->predecoded = form;
    record->handlers = form->handlers;
    record->offsetMap = form->offsetMap;
    record->loopTables = &form->loop;
    return true;
}

bool StartIsInstruction(const PredecodedForm* form, int32_t start, char* error, size_t size)
{
    if (start >= 0 && start <= form->length &&
        (start == form->length || ((start & 3) == 0 && form->offsetMap[start / 4] >= 0)))
        return true;
    snprintf(error, size, "the start offset %d is not an instruction of the code (length %d)", start, form->length);
    return false;
}

// Checks the stack along every path from `start` of a predecoded record. A
// block once refused stays refused: its partial results prove nothing.
bool CheckFrom(CodeRecord* record, int32_t start, char* error, size_t size)
{
    PredecodedForm* form = record->predecoded;
    if (!StartIsInstruction(form, start, error, size)) return false;
    if (form->check == nullptr) form->check = new BytecodeCheck();
    if (!form->check->refusal.empty()) {
        snprintf(error, size, "%s", form->check->refusal.c_str());
        return false;
    }
    if (BytecodeCheck_Run(form->check, form->bytecode, form->length, form->handlers, form->offsetMap,
                          form->instructionCount, start, error, size))
        return true;
    form->check->refusal = error;
    return false;
}

const char* EntryName(const char* name) { return name != nullptr ? name : "<code>"; }

} // namespace

bool VM_PredecodeCode(CodeRecord* record)
{
    if (AttachForm(record)) return true;
    if (s_refusal[0] != 0) VM_FatalError(g_CurrentContext, "Malformed bytecode in %s: %s", NameOf(record), s_refusal);
    s_refusal[0] = 0;
    return false;
}

bool Code_Prepare(CCode* code)
{
    CodeRecord* const record = code->codeRecord;
    if (record == nullptr) return false;
    if (record->checked) return true;
    if (!AttachForm(record)) {
        if (s_refusal[0] != 0)
            VM_FatalError(g_CurrentContext, "Malformed bytecode in %s: %s", EntryName(code->name), s_refusal);
        s_refusal[0] = 0;
        return false;
    }
    char error[512];
    if (!CheckFrom(record, code->startOffset, error, sizeof error)) {
        VM_FatalError(g_CurrentContext, "Malformed bytecode in %s: %s", EntryName(code->name), error);
        return false;
    }
    record->checked = true;
    return true;
}

bool Code_CheckChunk(char* error, size_t size)
{
    if (s_chunk.chunk == nullptr) return true;
    // Entries that share a block are checked together, as they run: their
    // records live until the end. A block of one entry is checked in reused
    // storage and forgotten.
    struct Entry {
        CodeEntryInfo info;
        bool shared;
    };
    std::vector<Entry> entries;
    entries.reserve(static_cast<size_t>(s_chunk.count));
    std::vector<const uint8_t*> blocks;
    blocks.reserve(static_cast<size_t>(s_chunk.count));
    for (int32_t i = 0; i < s_chunk.count; ++i) {
        const uint32_t entryOffset = ReadU32(s_chunk.chunk + 4 + 4 * static_cast<uint64_t>(i));
        CodeEntryInfo info;
        if (!Code_ReadEntry(s_chunk.base, s_chunk.size, entryOffset, s_chunk.version, &info)) continue;
        if (info.length == 0) continue;
        entries.push_back(Entry{info, false});
        blocks.push_back(info.bytecode);
    }
    std::sort(blocks.begin(), blocks.end());
    for (Entry& e : entries) {
        const auto [first, last] = std::equal_range(blocks.begin(), blocks.end(), e.info.bytecode);
        // A block already predecoded (the game's code ran before) is shared too.
        e.shared = last - first > 1 || (e.info.bytecode != nullptr && Cache().FindValue(e.info.bytecode) != nullptr);
    }

    // Blocks of one entry touch nothing shared: they are checked on several
    // threads first. The walk below then goes through the entries in order,
    // so the entry refused is the first bad one whichever thread found it.
    struct Worker {
        std::unique_ptr<FormScratch> scratch;
        char message[768];
    };
    std::string unsharedRefusal;
    const int64_t firstBad = FindFirstFailure<Worker>(
        static_cast<int64_t>(entries.size()),
        [&](int64_t k, Worker& w) {
            const Entry& e = entries[static_cast<size_t>(k)];
            if (e.shared) return true;
            if (w.scratch == nullptr) w.scratch = std::make_unique<FormScratch>();
            const CodeEntryInfo& info = e.info;
            CodeRecord record;
            record.length = static_cast<int32_t>(info.length);
            record.bytecode = info.bytecode;
            s_refusal[0] = 0;
            PredecodedForm* form = BuildCheckForm(&record, w.scratch.get());
            if (form == nullptr) {
                snprintf(w.message, sizeof w.message, "Malformed bytecode in %s: %s", EntryName(info.name), s_refusal);
                s_refusal[0] = 0;
                return false;
            }
            char detail[512];
            const int32_t start = static_cast<int32_t>(info.startOffset);
            if (!StartIsInstruction(form, start, detail, sizeof detail) ||
                !BytecodeCheck_Run(form->check, form->bytecode, form->length, form->handlers, form->offsetMap,
                                   form->instructionCount, start, detail, sizeof detail)) {
                snprintf(w.message, sizeof w.message, "Malformed bytecode in %s: %s", EntryName(info.name), detail);
                return false;
            }
            return true;
        },
        [&](int64_t, Worker& w) { unsharedRefusal = w.message; });

    std::vector<std::unique_ptr<CodeRecord>> records;
    for (size_t k = 0; k < entries.size(); ++k) {
        if (static_cast<int64_t>(k) == firstBad) {
            snprintf(error, size, "%s", unsharedRefusal.c_str());
            return false;
        }
        const Entry& e = entries[k];
        if (!e.shared) continue;
        const CodeEntryInfo& info = e.info;
        char detail[512];
        auto record = std::make_unique<CodeRecord>();
        record->length = static_cast<int32_t>(info.length);
        record->bytecode = info.bytecode;
        if (!AttachForm(record.get())) {
            snprintf(error, size, "Malformed bytecode in %s: %s", EntryName(info.name), s_refusal);
            s_refusal[0] = 0;
            return false;
        }
        if (!CheckFrom(record.get(), static_cast<int32_t>(info.startOffset), detail, sizeof detail)) {
            snprintf(error, size, "Malformed bytecode in %s: %s", EntryName(info.name), detail);
            return false;
        }
        records.push_back(std::move(record));
    }
    return true;
}

const BytecodeCheck* Code_CheckOf(const CodeRecord* record)
{
    return record != nullptr && record->predecoded != nullptr ? record->predecoded->check : nullptr;
}

bool Code_TopIsVariable(const CodeRecord* record, int32_t index)
{
    const BytecodeCheck* check = Code_CheckOf(record);
    if (check == nullptr || index < 0 || static_cast<size_t>(index) >= check->entryShape.size()) return false;
    const int32_t shape = check->entryShape[static_cast<size_t>(index)];
    return shape > 0 && check->shapes.Node(shape).type == SE_VARIABLE;
}

int32_t Code_InstructionCount(const CodeRecord* record)
{
    return record != nullptr && record->predecoded != nullptr ? record->predecoded->instructionCount : 0;
}

CodeRecord::~CodeRecord()
{
    if (predecoded != nullptr && --predecoded->refs == 0) FreeForm(predecoded);
    predecoded = nullptr;
    handlers = nullptr;
    offsetMap = nullptr;
    loopTables = nullptr;
}
