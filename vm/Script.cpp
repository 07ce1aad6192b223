/*
 * Holds the script table and resolves names, code indices, native functions and ids to its
 * entries, then runs a script or builtin by id. Installing a table rebuilds the name map and drops
 * the lazily filled caches, so later lookups answer from the new arrays. Ids from
 * FUNCTION_ID_SCRIPT_BASE up are a script index plus that base, and lower ones go to the builtins.
 * Running an id publishes its arguments as the current pair, then calls interpreted code, a native
 * function or a builtin, and puts the caller's pair back afterwards.
 */
#include "vm/Script.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "Platform/CHashMap.h"
#include "vm/Builtins.h"
#include "vm/Code.h"
#include "vm/Error.h"
#include "vm/Method.h"
#include "vm/VMExec.h"

// Both arrays belong to whoever set the table: they are read in place and never deleted here, so
// they must outlive their use as the current table.
CScript** g_ScriptTable = nullptr;
const char** g_ScriptNames = nullptr;
int32_t g_ScriptCount = 0;
uint32_t g_ScriptIdIndexLimit = 0;

namespace {

// Name to script index. The keys are the table's own name pointers, which
// live as long as the table; one map sized for the whole table, not a node
// per name.
using NameMap = CHashMap<const char*, int32_t, CHashTextPolicy>;
// Null while there is no usable table, which Script_Find takes as "no such name".
NameMap* s_nameIndex = nullptr;

void DropNameIndex()
{
    delete s_nameIndex;
    s_nameIndex = nullptr;
}

// Caches of the two scans, made on first use. A miss is kept as null and
// scanned again next time.
using CodeIndexCache = CHashMap<int32_t, CScript*, CHashInt32Policy>;
using FunctionCache = CHashMap<ScriptNativeImpl, CScript*, CHashEngineObjectPolicy>;
using StaticCache = CHashMap<int32_t, CScriptObject*, CHashInt32Policy>;
CodeIndexCache* s_byCodeIndex = nullptr;
FunctionCache* s_byFunction = nullptr;
// Keyed by the id less FUNCTION_ID_SCRIPT_BASE, not by the id itself. Unlike the two caches above
// it never stores a miss.
StaticCache* s_staticByScript = nullptr;

// A new table invalidates what the caches hold.
void DropCaches()
{
    delete s_byCodeIndex;
    s_byCodeIndex = nullptr;
    delete s_byFunction;
    s_byFunction = nullptr;
    delete s_staticByScript;
    s_staticByScript = nullptr;
}

// Returns a pointer into the same text, so the result lives only as long as the name passed in.
const char* StripPrefix(const char* name)
{
    return strncmp(name, SCRIPT_NAME_PREFIX, SCRIPT_NAME_PREFIX_LENGTH) == 0 ? name + SCRIPT_NAME_PREFIX_LENGTH : name;
}

// Function_Find's script lookup: a stored name, else a name stored with the
// prefix.
int32_t FindHook(const char* name)
{
    const int32_t n = Script_Find(name);
    if (n >= 0) return n;
    // The qualified search yields an id while the hook yields an index, hence the subtraction; -1
    // must be kept apart from it.
    const int32_t id = Script_FindQualified(name);
    return id >= 0 ? id - FUNCTION_ID_SCRIPT_BASE : -1;
}

} // namespace

void Script_SetTable(int32_t count, CScript** scripts, const char** names)
{
    g_ScriptCount = count > 0 ? count : 0;
    g_ScriptIdIndexLimit =
        static_cast<uint32_t>(g_ScriptCount < FUNCTION_ID_SCRIPT_BASE ? g_ScriptCount : FUNCTION_ID_SCRIPT_BASE);
    g_ScriptTable = scripts;
    g_ScriptNames = names;
    Code_CallTargetsChanged();
    DropNameIndex();
    DropCaches();
    if (g_ScriptCount > 0 && names != nullptr && scripts != nullptr) {
        s_nameIndex = new NameMap();
        s_nameIndex->Reserve(g_ScriptCount);
        // A missing script keeps a placeholder name that must not resolve; of
        // equal names the highest index wins.
        for (int32_t i = 0; i < g_ScriptCount; ++i)
            if (names[i] != nullptr && scripts[i] != nullptr) s_nameIndex->Insert(names[i], i);
    }
    // Stays installed after Script_ClearTable; with no table both lookups behind it give -1.
    Function_SetScriptFindHook(FindHook);
}

void Script_ClearTable()
{
    g_ScriptCount = 0;
    g_ScriptIdIndexLimit = 0;
    g_ScriptTable = nullptr;
    g_ScriptNames = nullptr;
    Code_CallTargetsChanged();
    DropNameIndex();
    DropCaches();
}

const char* Script_GetName(int32_t idOrIndex)
{
    // Takes either form: 3 and FUNCTION_ID_SCRIPT_BASE + 3 both name script 3.
    const int32_t n = idOrIndex >= FUNCTION_ID_SCRIPT_BASE ? idOrIndex - FUNCTION_ID_SCRIPT_BASE : idOrIndex;
    if (n < 0 || n >= g_ScriptCount || g_ScriptTable[n] == nullptr || g_ScriptNames == nullptr ||
        g_ScriptNames[n] == nullptr)
        return "<undefined>";
    return StripPrefix(g_ScriptNames[n]);
}

// Returns an index, not an id, and matches the stored text exactly, prefix included.
int32_t Script_Find(const char* name)
{
    if (name == nullptr || s_nameIndex == nullptr) return -1;
    const int32_t* index = s_nameIndex->FindValue(name);
    return index != nullptr ? *index : -1;
}

int32_t Script_FindQualified(const char* name)
{
    if (name == nullptr || g_ScriptNames == nullptr) return -1;
    // A stored name matches as the text itself or as the prefix followed by
    // it; the first bytes rule most names out before any call.
    const size_t kPrefixLength = strlen(SCRIPT_NAME_PREFIX);
    const char first = name[0];
    // Runs from the top down so that of equal names the highest index wins, as in the name map.
    for (int32_t i = g_ScriptCount - 1; i >= 0; --i) {
        const char* stored = g_ScriptTable[i] != nullptr ? g_ScriptNames[i] : nullptr;
        if (stored == nullptr) continue;
        if (stored[0] == first && strcmp(stored, name) == 0) return FUNCTION_ID_SCRIPT_BASE + i;
        if (stored[0] == SCRIPT_NAME_PREFIX[0] && strncmp(stored, SCRIPT_NAME_PREFIX, kPrefixLength) == 0 &&
            strcmp(stored + kPrefixLength, name) == 0)
            return FUNCTION_ID_SCRIPT_BASE + i;
    }
    return -1;
}

// A hit is returned without looking at the script again, so it stands until the caches are
// dropped. Rescanning after a miss lets a script whose code is attached later still be found. The
// lowest matching index wins.
CScript* Script_FromCodeIndex(int32_t codeIndex)
{
    if (s_byCodeIndex == nullptr) s_byCodeIndex = new CodeIndexCache(nullptr, 8);
    if (CScript** hit = s_byCodeIndex->FindValue(codeIndex); hit != nullptr && *hit != nullptr) return *hit;
    CScript* found = nullptr;
    for (int32_t i = 0; i < g_ScriptCount && found == nullptr; ++i) {
        CScript* s = g_ScriptTable[i];
        if (s != nullptr && s->code != nullptr && s->code->codeIndex == codeIndex) found = s;
    }
    s_byCodeIndex->Insert(codeIndex, found);
    return found;
}

CScript* Script_FromFunction(ScriptNativeImpl impl)
{
    if (s_byFunction == nullptr) s_byFunction = new FunctionCache(nullptr, 8);
    if (CScript** hit = s_byFunction->FindValue(impl); hit != nullptr && *hit != nullptr) return *hit;
    CScript* found = nullptr;
    for (int32_t i = 0; i < g_ScriptCount && found == nullptr; ++i) {
        CScript* s = g_ScriptTable[i];
        if (s != nullptr && s->native != nullptr && s->native->impl == impl) found = s;
    }
    s_byFunction->Insert(impl, found);
    return found;
}

// The number past the base is tried as a script index first, then as a code index. With 10
// scripts, base + 4 is script 4, while base + 12 is the code in g_CodeList whose codeIndex is 12.
// An empty table entry also falls through to the code list.
CScriptObject* Static_GetStruct(int32_t id)
{
    if (id < FUNCTION_ID_SCRIPT_BASE) return nullptr;
    const int32_t k = id - FUNCTION_ID_SCRIPT_BASE;
    if (s_staticByScript == nullptr) s_staticByScript = new StaticCache(nullptr, 8);
    if (CScriptObject** hit = s_staticByScript->FindValue(k); hit != nullptr && *hit != nullptr) return *hit;
    CScriptObject* st = nullptr;
    if (k < g_ScriptCount && g_ScriptTable[k] != nullptr) {
        CScript* s = g_ScriptTable[k];
        st = s->staticStruct;
        // An existing struct is reused, the script's own before its code's; only when both lack
        // one is a new struct made and named.
        if (st == nullptr && s->code != nullptr) st = s->code->staticStruct;
        if (st == nullptr) {
            st = Script_CreateStaticStruct();
            if (st != nullptr && g_ScriptNames != nullptr && g_ScriptNames[k] != nullptr)
                st->className = g_ScriptNames[k];
        }
        s->staticStruct = st;
        // Gives the code the same struct, so both routes lead to one object; a struct the code
        // already has is not replaced.
        if (s->code != nullptr && s->code->staticStruct == nullptr) s->code->staticStruct = st;
    } else {
        for (CCode* c = g_CodeList; c != nullptr; c = c->next) {
            if (c->codeIndex == k) {
                st = Code_GetStaticStruct(c);
                break;
            }
        }
    }
    // Misses stay out of the cache: a script asking for ids that name
    // nothing must not grow it without bound.
    if (st != nullptr) s_staticByScript->Insert(k, st);
    return st;
}

namespace {

// The index is not tested for being negative, since Script_Perform passes only ids at or above the
// base. Interpreted code gets its arguments through the current pair; argc and args serve only the
// native branch.
bool PerformScript(int32_t index, CScriptObject* self, CScriptObject* other, int32_t argc, RValue* result,
                   RValue* args)
{
    if (index >= g_ScriptCount || g_ScriptTable[index] == nullptr) return false;
    CScript* script = g_ScriptTable[index];
    if (script->code != nullptr) {
        CCode* code = script->code;
        // An empty body counts as success and leaves the result untouched.
        if (code->codeRecord == nullptr || code->codeRecord->length <= 0) return true;
        RValue scratch;
        RValue_SetUndefined(&scratch);
        RValue* out = result != nullptr ? result : &scratch;
        const bool ok = Code_Execute(self, other, code, out);
        if (out == &scratch) RValue_Free(&scratch);
        if (ok) return true;
        if (result != nullptr) {
            // Whatever the failed run left in the result is released before the text overwrites
            // it.
            RValue_Free(result);
            RValue_InitString(result, "ERROR");
        }
        const char* name = g_ScriptNames != nullptr && g_ScriptNames[index] != nullptr ? g_ScriptNames[index]
                                                                                      : "<undefined>";
        // Copied before the old record is released below. Each failing level puts its own line in
        // front, so a failure in b called from a reads "In script a:", "In script b:", then the
        // original text. The buffer cuts this at 1023 characters.
        const std::string previous = g_LastError != nullptr ? g_LastError->text : "";
        char text[1024];
        snprintf(text, sizeof text, "In script %s:\n%s", name, previous.c_str());
        RefString* replaced = RefString_Create(text);
        RefString_Release(g_LastError);
        g_LastError = replaced;
        return false;
    }
    if (script->native == nullptr || script->native->impl == nullptr) return true;
    RValue* pointers[64];
    // Natives take an array of pointers to the caller's own values. Up to 64 fit on the stack; 65
    // need a heap block, which the comparison after the call recognises.
    RValue** argv = argc <= 64 ? pointers : new RValue*[static_cast<size_t>(argc)];
    for (int32_t i = 0; i < argc; ++i) argv[i] = &args[i];
    RValue scratch;
    RValue_SetUndefined(&scratch);
    script->native->impl(reinterpret_cast<CInstance*>(self), reinterpret_cast<CInstance*>(other),
                         result != nullptr ? result : &scratch, argc, argv);
    RValue_Free(&scratch);
    if (argv != pointers) delete[] argv;
    return true;
}

} // namespace

bool Script_Perform(int32_t id, CScriptObject* self, CScriptObject* other, int32_t argc, RValue* result,
                    RValue* args)
{
    if (argc < 0) argc = 0;
    // The called body reads its arguments from the current pair.
    RValue* const savedArgs = g_CurrentArgs;
    const int32_t savedCount = g_CurrentArgCount;
    g_CurrentArgs = args;
    g_CurrentArgCount = argc;
    // The destructor restores the outer pair on every way out, early returns and exceptions
    // included, so nested calls each get their own arguments back.
    struct Restore {
        RValue* args;
        int32_t count;
        ~Restore()
        {
            g_CurrentArgs = args;
            g_CurrentArgCount = count;
        }
    } restore{savedArgs, savedCount};

    if (id >= FUNCTION_ID_SCRIPT_BASE) return PerformScript(id - FUNCTION_ID_SCRIPT_BASE, self, other, argc, result, args);
    BuiltinFunction* entry = Function_GetBuiltin(id);
    if (entry == nullptr || entry->impl == nullptr) return false;
    RValue scratch;
    RValue_SetUndefined(&scratch);
    // A builtin may itself run another, so the outer entry is put back both on return and before
    // an exception is passed on.
    BuiltinFunction* const saved = g_RunningBuiltin;
    g_RunningBuiltin = entry;
    try {
        entry->impl(result != nullptr ? *result : scratch, reinterpret_cast<CInstance*>(self),
                    reinterpret_cast<CInstance*>(other), argc, args);
    } catch (...) {
        g_RunningBuiltin = saved;
        RValue_Free(&scratch);
        throw;
    }
    g_RunningBuiltin = saved;
    RValue_Free(&scratch);
    return true;
}
