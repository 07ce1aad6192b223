// The script table: the named functions of a game (function id 100000 + n),
// lookups over it, and the call of a script or builtin by function id from
// native code.
#pragma once

#include <cstdint>

#include "vm/RValue.h"

class CCode;
class CInstance;
class CScriptObject;

// A script compiled to native code: called as (self, other, result, argument
// count, array of pointers to the arguments).
using ScriptNativeImpl = void (*)(CInstance* self, CInstance* other, RValue* result, int32_t argc, RValue** args);
struct ScriptNativeFunction {
    ScriptNativeImpl impl;
};

class CScript {
public:
    CCode* code = nullptr;                   // the body, or null
    ScriptNativeFunction* native = nullptr;  // for a natively compiled script, or null
    CScriptObject* staticStruct = nullptr;   // stays null until method objects exist
};

constexpr const char* SCRIPT_NAME_PREFIX = "qvl_Script_";
constexpr int32_t SCRIPT_NAME_PREFIX_LENGTH = 11;

// The table (filled by the loader): records (a null entry is a missing
// script) and the stored names, parallel arrays of g_ScriptCount entries.
extern CScript** g_ScriptTable;
extern const char** g_ScriptNames;
extern int32_t g_ScriptCount;
// The indices a function id of the usual form (the base plus an index below
// the base) can name: g_ScriptCount, capped at the base. One bound for the
// interpreter's call to test.
extern uint32_t g_ScriptIdIndexLimit;

// Installs a table (the arrays stay the caller's), builds the name index and
// makes Function_Find resolve script names first.
void Script_SetTable(int32_t count, CScript** scripts, const char** names);
// Forgets the table and its name index (shutdown, game change).
void Script_ClearTable();

// Record of function id 100000 + n (or of index n), or null.
inline CScript* Script_Get(int32_t idOrIndex)
{
    const int32_t n = idOrIndex >= 100000 ? idOrIndex - 100000 : idOrIndex;
    return n >= 0 && n < g_ScriptCount ? g_ScriptTable[n] : nullptr;
}

// Name of a script index or function id without a leading "qvl_Script_";
// "<undefined>" for an index outside the table or a missing script.
const char* Script_GetName(int32_t idOrIndex);
// Script index of a stored name, -1 when absent.
int32_t Script_Find(const char* name);
// Function id of the script stored as "qvl_Script_" + name or as name (the
// highest index wins), -1 when none.
int32_t Script_FindQualified(const char* name);
// The script whose code entry has the code index, or null.
CScript* Script_FromCodeIndex(int32_t codeIndex);
// The script whose native function is `impl`, or null.
CScript* Script_FromFunction(ScriptNativeImpl impl);

// The static struct of script function `id` (100000 + n), made on first use
// and the same struct on every later call: the record's own (also the one
// its code entry holds); when the table has no record n, the static struct
// of the code entry whose code index is n. Null for ids below 100000 and
// when neither exists.
CScriptObject* Static_GetStruct(int32_t id);

// Calls a script (id >= 100000) or builtin by function id with contiguous
// arguments. True when the function ran (or had nothing to run); false for an
// unknown id, and for a failed script run, which leaves "ERROR" in the result
// and "In script %s:\n%s" as the last error.
bool Script_Perform(int32_t id, CScriptObject* self, CScriptObject* other, int32_t argc, RValue* result,
                    RValue* args);

// Whether a value can be called: a struct holding a method, or a number,
// bool or script ref naming a registered builtin, an existing script or an
// extension function.
bool Function_IsCallable(const RValue* value);
