// The builtin registry, the argument readers every builtin reads its
// arguments with, the reference-type names used in messages, and the
// per-frame scratch arena for temporary text and values.
#pragma once

#include <cstdint>

#include "vm/RValue.h"

class CInstance;
class CScriptObject;
struct RefArray;

// ---------------------------------------------------------------------------
// Registry

// Every builtin: (result, self, other, argument count, first argument).
using BuiltinImpl = void (*)(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);

struct BuiltinFunction {
    const char* name;     // the registering code's own text, never copied
    BuiltinImpl impl;
    int32_t argCount;     // -1: any number
};

// Entries by function id (registration order). Ids never change: entries are
// never removed, and a duplicate registration still takes its own slot.
struct BuiltinRegistry {
    BuiltinFunction* entries;
    int32_t count;
    int32_t capacity; // grows by BUILTIN_REGISTRY_GROWTH entries
};
constexpr int32_t BUILTIN_REGISTRY_GROWTH = 500;

extern BuiltinRegistry g_BuiltinFunctions;

// Entry of the builtin being run (null outside any builtin). Callers save it,
// store the callee's entry, call, and restore it.
extern BuiltinFunction* g_RunningBuiltin;

// Function id spaces.
constexpr int32_t FUNCTION_ID_SCRIPT_BASE = 100000;
constexpr int32_t FUNCTION_ID_EXTENSION_BASE = 500000;

// Registers a builtin. A name registered before is reported through the error
// channel; the entry is still appended (so later ids keep their numbers) but
// the name keeps resolving to the first registration.
void Function_Add(const char* name, BuiltinImpl impl, int32_t argCount);
// Swaps the implementation of a registered name; unknown names are ignored.
void Function_Replace(const char* name, BuiltinImpl impl);
// Function id of a callable name: scripts first, then extension functions,
// then builtins. False (and id -1) when nothing of that name exists.
bool Function_Find(const char* name, int32_t* outId);
// The entry of a builtin id, or null outside the registry.
inline BuiltinFunction* Function_GetBuiltin(int32_t id)
{
    return id >= 0 && id < g_BuiltinFunctions.count ? &g_BuiltinFunctions.entries[id] : nullptr;
}
// Shutdown: frees the array and forgets every name (count and capacity 0).
void Function_FreeAll();
// Registry index of the first builtin registered under the name (scripts and
// extension functions are not consulted); -1 when none.
int32_t Function_FindBuiltin(const char* name);

// Lookups that take precedence over the builtins in Function_Find. The script
// table installs the first (script index of a name, or -1), the extension
// loader the second (extension function id of a name, or -1). Until they
// exist only builtins resolve.
using FunctionFindHook = int32_t (*)(const char* name);
void Function_SetScriptFindHook(FunctionFindHook hook);
void Function_SetExtensionFindHook(FunctionFindHook hook);

// The extension table's answers for extension function index n (function
// id 500000 + n), installed by the extension loader: the function's name
// (null when no extension function has that index), and the call, which
// stores the function's return value in result and answers false when it
// could not call anything. Without an extension table no index names a
// function.
using ExtensionNameHook = const char* (*)(int32_t index);
using ExtensionCallHook = bool (*)(CInstance* self, CInstance* other, int32_t index, int32_t argc, RValue* args,
                                   RValue* result);
void Function_SetExtensionHooks(ExtensionNameHook name, ExtensionCallHook call);
bool Function_ExtensionExists(int32_t index);
// Calls extension function n; false (nothing called, result untouched) when
// the table could not call it.
bool Function_CallExtension(CInstance* self, CInstance* other, int32_t index, int32_t argc, RValue* args,
                            RValue* result);

// ---------------------------------------------------------------------------
// Reference types

constexpr uint32_t REFTAG_SPRITE = 0x1000001;
constexpr uint32_t REFTAG_SOUND = 0x1000002;
constexpr uint32_t REFTAG_ROOM = 0x1000003;
constexpr uint32_t REFTAG_PATH = 0x1000004;
constexpr uint32_t REFTAG_SCRIPT = 0x1000005;
constexpr uint32_t REFTAG_FONT = 0x1000006;
constexpr uint32_t REFTAG_TIMELINE = 0x1000007;
constexpr uint32_t REFTAG_SHADER = 0x1000008;
constexpr uint32_t REFTAG_SEQUENCE = 0x1000009;
constexpr uint32_t REFTAG_ANIMCURVE = 0x100000A;
constexpr uint32_t REFTAG_PARTICLE_SYSTEM_RESOURCE = 0x100000B;
constexpr uint32_t REFTAG_TILEMAP = 0x100000C;
constexpr uint32_t REFTAG_TILESET = 0x100000D;
constexpr uint32_t REFTAG_DS_LIST = 0x2000001;
constexpr uint32_t REFTAG_DS_MAP = 0x2000002;
constexpr uint32_t REFTAG_DS_GRID = 0x2000004;
constexpr uint32_t REFTAG_DS_QUEUE = 0x2000008;
constexpr uint32_t REFTAG_DS_STACK = 0x2000010;
constexpr uint32_t REFTAG_DS_PRIORITY = 0x2000020;
constexpr uint32_t REFTAG_DBGREF = 0x4000002;
constexpr uint32_t REFTAG_PARTICLE_SYSTEM_INSTANCE = 0x4000004;
constexpr uint32_t REFTAG_PARTICLE_EMITTER = 0x4000008;
constexpr uint32_t REFTAG_PARTICLE_TYPE = 0x4000010;
constexpr uint32_t REFTAG_BUFFER = 0x8000001;
constexpr uint32_t REFTAG_VERTEX_BUFFER = 0x8000002;
constexpr uint32_t REFTAG_VERTEX_FORMAT = 0x8000003;
constexpr uint32_t REFTAG_SURFACE = 0x8000004;
constexpr uint32_t REFTAG_TIME_SOURCE = 0x8000005;
constexpr uint32_t REFTAG_LAYER = 0x8000006;
constexpr uint32_t REFTAG_FLEXPANEL = 0x8000007;

struct RefTypeEntry {
    const char* name;
    uint32_t tag;
};
constexpr int32_t REFTYPE_COUNT = 32;
// In search order; the names are also the words of a reference's text form.
extern const RefTypeEntry RefTypeTable[REFTYPE_COUNT];

// Name of the first entry with the tag, else "unknown".
const char* RefType_GetName(uint32_t tag);
// Tag of the first entry whose name equals the text exactly, else -1.
int32_t RefType_FromName(const char* name);

// ---------------------------------------------------------------------------
// Argument readers
//
// Each reads the argument `index` of a builtin's (argc, args). An index at or
// past the count (or negative) reads as undefined, so a builtin that asks for
// an argument that was not passed gets the reader's undefined behaviour
// (usually its wrong-type message and failure value) and never reads past the
// caller's values. Wrong kinds are reported through VM_Error naming the
// running builtin; the reader then returns its failure value.

double Arg_GetReal(int32_t argc, const RValue* args, int32_t index);
float Arg_GetFloat(int32_t argc, const RValue* args, int32_t index);
int32_t Arg_GetInt32(int32_t argc, const RValue* args, int32_t index);
uint32_t Arg_GetUInt32(int32_t argc, const RValue* args, int32_t index);
int64_t Arg_GetInt64(int32_t argc, const RValue* args, int32_t index);
bool Arg_GetBool(int32_t argc, const RValue* args, int32_t index);
int64_t Arg_GetNumberOrPointer(int32_t argc, const RValue* args, int32_t index);
void* Arg_GetPointer(int32_t argc, const RValue* args, int32_t index);
// The text of a string argument, or the text form of other kinds in scratch
// memory (valid until the scratch arena's next reset); "" on failure.
const char* Arg_GetString(int32_t argc, const RValue* args, int32_t index);
RefArray* Arg_GetArray(int32_t argc, const RValue* args, int32_t index, bool rejectImmutable);
CScriptObject* Arg_GetStruct(int32_t argc, const RValue* args, int32_t index);
int32_t Arg_GetRef(int32_t argc, const RValue* args, int32_t index, uint32_t tag, bool quiet);
int32_t Arg_GetRefChecked(int32_t argc, const RValue* args, int32_t index, uint32_t tag, int32_t size,
                          void* const* table, bool skipCheck, bool quiet);
// The callable argument itself, or a method value in scratch memory made for
// a function id; null when the argument cannot be called.
RValue* Arg_GetCallable(int32_t argc, RValue* args, int32_t index, CInstance* self, CInstance* other);

// Services of the interpreter and the method objects that the callable
// reader needs; both come with later pieces and are null until installed.
// Without them no argument is callable.
struct ArgReaderHooks {
    // Whether a value can be called: a method struct, or a number naming a
    // builtin, a script or an extension function.
    bool (*isCallable)(const RValue* value);
    // The method builtin: makes a method value from (undefined, function id).
    BuiltinImpl makeMethod;
};
extern ArgReaderHooks g_ArgReaderHooks;

// ---------------------------------------------------------------------------
// Scratch arena: one per process, a bump allocator for temporary text and
// values, valid until ScratchArena_Reset (the start of the next frame).

void* ScratchArena_Alloc(uint32_t n);
// n bytes whose start is a multiple of `alignment` (a power of two), for
// values kept in scratch memory.
void* ScratchArena_AllocAligned(uint32_t n, uint32_t alignment);
// Gives the most recent allocation back; any other pointer is ignored.
void ScratchArena_FreeLast(void* p);
void ScratchArena_Reset();
// Frees every block and returns the arena to its start state (no base
// block); for shutdown and game change.
void ScratchArena_FreeAll();
void ScratchArena_Lock();
void ScratchArena_Unlock();
// Copies text (with its terminator) into scratch memory.
char* ScratchArena_StrDup(const char* text, uint32_t length);

// Figures of the arena, for tests and the memory report.
struct ScratchArenaStats {
    uint32_t baseSize;      // bytes of the block kept from frame to frame
    uint32_t blockSize;     // largest block made so far
    uint32_t bytesLeft;     // in the current block
    int32_t overflowBlocks; // extra blocks made since the last reset
};
ScratchArenaStats ScratchArena_GetStats();
