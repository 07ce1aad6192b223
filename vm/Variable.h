// Variable names and slot ids. Every variable a script can name is addressed
// by a 32-bit slot id: built-in variables take the first entries of one
// 500-entry table (the per-instance ones first, then the global ones), every
// other name gets 100000 + its position in the user name list, one id per
// name for every object, struct and the global scope alike. This file keeps
// the built-in table, the name tables in both directions and the byte array
// that marks which user slots are global variables.
//
// Main thread only; the tables have no lock.
#pragma once

#include <cstdint>

#include "Platform/CHashMap.h"

class CInstance;
struct RValue;

constexpr int32_t VARIABLE_BUILTIN_MAX = 500;
constexpr int32_t VARIABLE_USER_BASE = 100000;
// Code that asks whether an id may name a built-in tests id <= this.
constexpr int32_t VARIABLE_BUILTIN_ID_LIMIT = 9999;
// Length of the global flag array at game start.
constexpr int32_t VARIABLE_GLOBAL_FLAGS_LENGTH = 10000;

// Built-in variable operations. The array index is VM_NO_ARRAY_INDEX when the
// access has none. Both return whether they succeeded; the per-instance ones
// serve only instances.
using BuiltinVariableGetter = bool (*)(CInstance* self, int32_t arrayIndex, RValue* result);
using BuiltinVariableSetter = bool (*)(CInstance* self, int32_t arrayIndex, RValue* value);

struct BuiltinVariable {
    char* name; // the table's own copy
    BuiltinVariableGetter getter;
    BuiltinVariableSetter setter; // null: read-only
    bool writable;                // a setter was given
};

// Name text -> slot id.
using VariableNameMap = CHashMap<const char*, int32_t, CHashTextPolicy>;

// ---------------------------------------------------------------------------
// Built-in table

// Start-up: clears the table, makes a new built-in name map, runs the
// per-instance list, records the count reached as the first global id, then
// runs the global list. Either list may be null.
void Variable_BuiltIn_Init(void (*instanceList)(), void (*globalList)());
// Registers a built-in at the next slot under the caller's name text (which
// must outlive the table). The 501st shows "INTERNAL ERROR: Adding too many
// variables" in a message box and registers nothing.
void Variable_BuiltIn_Add(const char* name, BuiltinVariableGetter getter, BuiltinVariableSetter setter);
// Shutdown: frees the name copies and the name map, clears the table and the
// count, and sets the global flag array's length to 0.
void Variable_BuiltIn_Free();
int32_t Variable_BuiltIn_Count();
// The first global built-in id (the count after the per-instance list).
int32_t Variable_BuiltIn_FirstGlobal();
// The entry of a built-in id, or null for any id outside the table.
const BuiltinVariable* Variable_BuiltIn_Get(int32_t id);
// The built-in id of a name, or -1.
int32_t Variable_BuiltIn_Find(const char* name);

// Per-instance built-ins the interpreter may call straight from a site, by
// id (null entries are not quick). Registered only for getters and setters
// that touch nothing but the instance, never raise and never run code when
// the value is a plain number, and that refuse any other object (the getter
// yields no number, the setter false) without touching it: the site then
// takes the general path.
//
// A quick built-in whose accessors do no more than read and write one float
// of the instance may say so (`field.at` not 0): a site then reads and
// writes that float itself, as the accessors would, instead of calling them.
// The getter yields the float as a real; the setter stores the value rounded
// to a float. With `partnerAt` set it is a position setter: it stores only
// when the value differs from the float or the float at `partnerAt` is NaN,
// and then sets `markBits` in the 32-bit word at `markAt`. Offsets are from
// the start of the instance.
struct BuiltinFloatField {
    int32_t at;
    int32_t partnerAt;
    int32_t markAt;
    uint32_t markBits;
};
struct BuiltinQuickAccess {
    BuiltinVariableGetter get;
    BuiltinVariableSetter set;
    BuiltinFloatField field;
};
extern BuiltinQuickAccess g_BuiltinQuick[VARIABLE_BUILTIN_MAX];
// Variable_BuiltIn_Add for such a built-in of the per-instance list.
void Variable_BuiltIn_AddQuick(const char* name, BuiltinVariableGetter getter, BuiltinVariableSetter setter);
// The same for one whose accessors are exactly `field`'s reads and writes.
void Variable_BuiltIn_AddQuickFloat(const char* name, BuiltinVariableGetter getter, BuiltinVariableSetter setter,
                                    BuiltinFloatField field);

// ---------------------------------------------------------------------------
// Name tables

// Whether the game data's bytecode is version 15 or above (user names in the
// user name list; below 15 the legacy list serves). Set by the loader.
extern bool g_VariableNamesV15;

// Sets the debug and the user name list to those lengths (emptied first,
// their name copies freed), makes a new user name map, installs the
// disassembler's variable names and marks the name tables as existing.
void Variable_InitNameTables(int32_t debugLength, int32_t userLength);
// The loader's lookup: the debug name list, the user names, the built-in
// names; an unknown name becomes a new user name.
int32_t Variable_FindSlot(const char* name);
// Variable_FindSlot for a name whose Variable_NameHash the caller computed
// already (perhaps on another thread: the hash reads only the text).
uint32_t Variable_NameHash(const char* name);
int32_t Variable_FindSlotHashed(const char* name, uint32_t hash);
// A hint that Variable_FindSlotHashed(…, hash) follows soon; reads no text.
void Variable_PrefetchHash(uint32_t hash);
// A name to resolve in bulk: its text and Variable_NameHash. `mark` is the
// caller's own.
struct VariableNameRef {
    const char* text;
    uint32_t hash;
    uint32_t mark;
};
// Variable_FindSlotHashed for names[0..n) one after another, right after
// Variable_InitNameTables, on up to `threads` threads: the same ids in
// ids[0..n), the same user names in the same order and the same user name
// map. False when it cannot (out of memory, or tables not fresh); the tables
// then need Variable_InitNameTables again.
bool Variable_ResolveNamesInBulk(const VariableNameRef* names, int64_t n, int32_t* ids, unsigned threads);
// The user name map (null before the name tables exist).
const VariableNameMap* Variable_UserNameMap();
// Bytecode below version 15: the built-in names, then the legacy list
// (100000 + position); an unknown name is appended to it.
int32_t Variable_FindOrAddGlobalName(const char* name);
// The user names, then the built-in names; -1 when unknown. Adds nothing.
int32_t Variable_GetSlot(const char* name);
// As Variable_GetSlot, but an unknown name becomes a new user name.
int32_t Variable_GetOrAddSlot(const char* name);
// The built-in names; then, for scope kinds 0, 1, 2 and 4 only, the user
// names; else -1.
int32_t Variable_FindSlotForKind(const char* name, int32_t scopeKind);
// The user name map's entry for the name (hash and text compared), or null.
const VariableNameMap::Bucket* Variable_FindNameEntry(const char* name);
// The name of a slot id, or "<unknown built-in variable>" (ids below
// 100000) / "<unknown variable>". Never null.
const char* Variable_GetName(int32_t id);
// Appends a name of the debug-symbols file to the debug name list together
// with the slot id the loader resolved for it; Variable_FindSlot answers
// that id for the name from then on.
void Variable_AddName(const char* name, int32_t id);
// Names in the user name list (the legacy list below version 15).
int32_t Variable_UserNameCount();
// Whether an id names something: a registered built-in, or a user name
// that exists. For ids that come from scripts, saved games or the debugger.
bool Variable_IsValidSlot(int32_t id);

// ---------------------------------------------------------------------------
// Global flag array: one byte per user slot (index = id - 100000), 1 when the
// slot is a global variable.

struct ByteArray {
    int32_t length;
    uint8_t* bytes;

    // New bytes are zero, the first min(old, n) bytes are kept; 0 frees the
    // bytes. A negative length is refused (false); so is a failed allocation,
    // which leaves the array as it was.
    bool SetLength(int32_t n);
};
extern ByteArray g_VariableGlobalFlags;

// Game start: 10000 bytes, all 0.
void Variable_Global_ResetFlags();
// Whether the id is a user slot marked global; false for any id outside
// the array.
bool Variable_IsGlobalSlot(int32_t id);
// Marks or clears a user slot. Refused (false) for an id that is not an
// existing user name; the array grows when the id lies past its end.
bool Variable_SetGlobalSlot(int32_t id, bool global);
