/*
 * Keeps the table of builtins by id, reads and converts a builtin's arguments, and hands out
 * temporary memory that lives until the next reset. Registration appends an entry and files its
 * name in a map; a lookup asks the installed script and extension hooks before that map. The
 * argument readers fetch a value through ArgAt, which supplies undefined for a missing one, switch
 * on its kind and report a mismatch under the name of g_RunningBuiltin, so that pointer has to be
 * set before a builtin runs. Text and method values made for arguments go into the scratch arena,
 * which has one lock; the registry and the hooks have none.
 */
#include "vm/Builtins.h"

#include "Platform/MemoryManager.h"
#include "Platform/UTF8.h"
#include "host/sync/Sync.h"
#include "vm/Error.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

BuiltinRegistry g_BuiltinFunctions = {nullptr, 0, 0};
BuiltinFunction* g_RunningBuiltin = nullptr;
ArgReaderHooks g_ArgReaderHooks = {nullptr, nullptr};

// ---------------------------------------------------------------------------
// Registry

namespace {

// Name -> registry index. The names are the registering code's constant
// texts, so views of them stay valid for the run.
std::unordered_map<std::string_view, int32_t>& NameMap()
{
    // A function-local static is built on the first call, so the map exists even when registration
    // runs from another file's static initialisation.
    static std::unordered_map<std::string_view, int32_t> map;
    return map;
}

FunctionFindHook s_findScript = nullptr;
// Set once a name is registered twice: the name map then holds the newest.
bool s_duplicateNames = false;
FunctionFindHook s_findExtension = nullptr;
ExtensionNameHook s_extensionName = nullptr;
ExtensionCallHook s_extensionCall = nullptr;

} // namespace

// The id is the entry's position, so the order of registration calls decides every id. Growing may
// move the array: pointers from Function_GetBuiltin or g_RunningBuiltin must not be held across a
// registration.
void Function_Add(const char* name, BuiltinImpl impl, int32_t argCount)
{
    BuiltinRegistry& r = g_BuiltinFunctions;
    if (r.count == r.capacity) {
        const int32_t capacity = r.capacity + BUILTIN_REGISTRY_GROWTH;
        auto* grown = static_cast<BuiltinFunction*>(
            QV_REALLOC(r.entries, static_cast<uint64_t>(capacity) * sizeof(BuiltinFunction)));
        // A failed growth drops this registration and leaves the old array, its count and its
        // capacity as they were.
        if (!grown) return;
        r.entries = grown;
        r.capacity = capacity;
    }
    const int32_t id = r.count++;
    r.entries[id] = {name, impl, argCount};

    // A string_view cannot be built from a null pointer, so a null name is filed under the empty
    // text.
    const std::string_view key(name ? name : "");
    // try_emplace leaves an existing mapping alone and returns it, which is how a repeated name is
    // noticed.
    auto [it, inserted] = NameMap().try_emplace(key, id);
    if (!inserted) {
        s_duplicateNames = true;
        VM_Error("Function_Add being called twice for the same function name %s", name ? name : "");
        // The name finds the newest entry; the older one keeps its id.
        it->second = id;
    }
}

// Only the implementation pointer changes, so ids already resolved by callers run the new
// function. The declared argument count stays, and for a name registered twice the newest entry is
// the one changed.
void Function_Replace(const char* name, BuiltinImpl impl)
{
    if (!name) return;
    auto it = NameMap().find(std::string_view(name));
    if (it != NameMap().end()) g_BuiltinFunctions.entries[it->second].impl = impl;
}

// Each source's index is moved into its own id range: script 7 becomes 100007 and extension
// function 3 becomes 500003, while builtins keep their registry index. A negative hook answer
// means not found and lets the next source try.
bool Function_Find(const char* name, int32_t* outId)
{
    int32_t id = -1;
    bool found = false;
    if (name && *name) {
        int32_t n;
        if (s_findScript && (n = s_findScript(name)) >= 0) {
            id = FUNCTION_ID_SCRIPT_BASE + n;
            found = true;
        } else if (s_findExtension && (n = s_findExtension(name)) >= 0) {
            id = FUNCTION_ID_EXTENSION_BASE + n;
            found = true;
        } else {
            auto it = NameMap().find(std::string_view(name));
            if (it != NameMap().end()) {
                id = it->second;
                found = true;
            }
        }
    }
    if (outId) *outId = id;
    return found;
}

// Every entry pointer and builtin id is invalid afterwards. The script and extension hooks stay
// installed.
void Function_FreeAll()
{
    QV_FREE(g_BuiltinFunctions.entries);
    g_BuiltinFunctions = {nullptr, 0, 0};
    NameMap().clear();
    s_duplicateNames = false;
}

int32_t Function_FindBuiltin(const char* name)
{
    if (name == nullptr) return -1;
    // After a duplicate the map points at the newest entry, so the first one can only be found by
    // scanning in id order. Without duplicates both ways give the same id and the map is quicker.
    if (s_duplicateNames) {
        for (int32_t i = 0; i < g_BuiltinFunctions.count; ++i)
            if (g_BuiltinFunctions.entries[i].name != nullptr && strcmp(g_BuiltinFunctions.entries[i].name, name) == 0)
                return i;
        return -1;
    }
    auto it = NameMap().find(std::string_view(name));
    return it != NameMap().end() ? it->second : -1;
}

void Function_SetScriptFindHook(FunctionFindHook hook) { s_findScript = hook; }
void Function_SetExtensionFindHook(FunctionFindHook hook) { s_findExtension = hook; }

void Function_SetExtensionHooks(ExtensionNameHook name, ExtensionCallHook call)
{
    s_extensionName = name;
    s_extensionCall = call;
}

bool Function_ExtensionExists(int32_t index)
{
    return index > 0 && s_extensionName != nullptr && s_extensionName(index) != nullptr;
}

bool Function_CallExtension(CInstance* self, CInstance* other, int32_t index, int32_t argc, RValue* args,
                            RValue* result)
{
    return s_extensionCall != nullptr && s_extensionCall(self, other, index, argc, args, result);
}

// ---------------------------------------------------------------------------
// Reference types

const RefTypeEntry RefTypeTable[REFTYPE_COUNT] = {
    {"instance", REFTAG_INSTANCE},
    {"ds_list", REFTAG_DS_LIST},
    {"ds_map", REFTAG_DS_MAP},
    {"ds_grid", REFTAG_DS_GRID},
    {"ds_queue", REFTAG_DS_QUEUE},
    {"ds_stack", REFTAG_DS_STACK},
    {"ds_priority", REFTAG_DS_PRIORITY},
    {"object", REFTAG_OBJECT},
    {"sprite", REFTAG_SPRITE},
    {"sound", REFTAG_SOUND},
    {"room", REFTAG_ROOM},
    {"path", REFTAG_PATH},
    {"script", REFTAG_SCRIPT},
    {"font", REFTAG_FONT},
    {"timeline", REFTAG_TIMELINE},
    {"shader", REFTAG_SHADER},
    {"sequence", REFTAG_SEQUENCE},
    {"animcurve", REFTAG_ANIMCURVE},
    {"particle_system_resource", REFTAG_PARTICLE_SYSTEM_RESOURCE},
    {"dbgref", REFTAG_DBGREF},
    {"particle_system_instance", REFTAG_PARTICLE_SYSTEM_INSTANCE},
    {"particle_emitter", REFTAG_PARTICLE_EMITTER},
    {"particle_type", REFTAG_PARTICLE_TYPE},
    {"buffer", REFTAG_BUFFER},
    {"vertex_buffer", REFTAG_VERTEX_BUFFER},
    {"vertex_format", REFTAG_VERTEX_FORMAT},
    {"surface", REFTAG_SURFACE},
    {"time_source", REFTAG_TIME_SOURCE},
    {"layer", REFTAG_LAYER},
    {"flexpanel", REFTAG_FLEXPANEL},
    {"tilemap", REFTAG_TILEMAP},
    {"tileset", REFTAG_TILESET},
};

const char* RefType_GetName(uint32_t tag)
{
    // Linear search in table order; the table is small and the name is mostly needed for messages.
    for (const RefTypeEntry& e : RefTypeTable)
        if (e.tag == tag) return e.name;
    return "unknown";
}

int32_t RefType_FromName(const char* name)
{
    if (!name) return -1;
    // The tags in the table all fit in a positive int32, so -1 cannot be mistaken for one of them.
    for (const RefTypeEntry& e : RefTypeTable)
        if (strcmp(e.name, name) == 0) return static_cast<int32_t>(e.tag);
    return -1;
}

// ---------------------------------------------------------------------------
// Argument readers

namespace {

// One shared value stands for every missing argument. Readers receive a pointer to it, so nothing
// may write through the pointer ArgAt returns.
const RValue kUndefinedArg = [] {
    RValue v;
    RValue_SetUndefined(&v);
    return v;
}();

inline const RValue* ArgAt(int32_t argc, const RValue* args, int32_t index)
{
    return index >= 0 && index < argc && args ? &args[index] : &kUndefinedArg;
}

inline const char* BuiltinName() { return g_RunningBuiltin ? g_RunningBuiltin->name : "Unknown Function"; }

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The processor's truncation: NaN and values outside the 64-bit range give
// the most negative 64-bit integer.
inline int64_t Truncate64(double d)
{
    // The upper bound is exclusive because 2^63 itself does not fit in an int64, and casting a
    // double outside the range is undefined in C++. NaN fails both comparisons and takes the
    // fallback as well.
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) return static_cast<int64_t>(d);
    return INT64_MIN;
}

// Going through the unsigned types keeps the low 32 bits whatever the size of the value:
// 4294967301 gives 5.
inline int32_t Low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// Answers false for non-objects, null objects and while the instance service is not installed.
// Callers use the id only after a true result.
bool InstanceIdOf(const RValue* v, int32_t* id)
{
    return (v->kind & KIND_MASK) == VALUE_OBJECT && v->obj && g_ValueServices.instanceId &&
           g_ValueServices.instanceId(v->obj, id);
}

bool IsTextWhiteSpace(uint32_t cp)
{
    if (cp == 32 || (cp >= 9 && cp <= 13) || cp == 0xA0 || cp == 0x2028) return true;
    // The white space below 0xA0 is fully covered by the test above, so ordinary characters skip
    // the category lookup.
    if (cp < 0xA0) return false;
    const int32_t category = Unicode_GetCategory(cp);
    return category == 7 || (category >= 23 && category <= 29);
}

const char* SkipWhiteSpace(const char* p)
{
    while (*p) {
        // Decoding advances a copy, so the first character that is not white space stays unread
        // for the caller.
        const char* q = p;
        if (!IsTextWhiteSpace(UTF8_GetChar(q))) break;
        p = q;
    }
    return p;
}

// The script-level conversion of a text to a number, as the readers use it:
// decimal literals, "0x" hexadecimal (an int64 beyond the 32-bit range or
// when asked for), the infinities; trailing white space allowed, anything
// else left over gives NaN (0x7FFFFFFFFFFFFFFF for an int64).
void TextToNumber(const char* text, bool preferInt64, RValue* out)
{
    const char* p = SkipWhiteSpace(text);
    // Text that is empty or only white space leaves here as 0, not as NaN.
    RValue_SetReal(out, 0.0);
    if (!*p) return;
    bool ok = false;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p += 2;
        uint64_t value = 0;
        for (; isxdigit(static_cast<unsigned char>(*p)); ++p) {
            ok = true;
            const char c = *p;
            // Setting bit 0x20 turns an upper-case letter into lower case: 'F' becomes 'f', and
            // 'f' - 'a' + 10 is 15.
            const uint64_t digit = IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
            // Past 16 significant digits the leading ones are shifted out, so the low 64 bits
            // remain.
            value = value * 16 + digit;
        }
        if (ok) {
            // "0x7FFFFFFF" becomes the real 2147483647, while "0x80000000" becomes the int64
            // 2147483648.
            if (preferInt64 || value > 0x7FFFFFFFu) RValue_SetInt64(out, static_cast<int64_t>(value));
            else RValue_SetReal(out, static_cast<double>(value));
        }
    } else if (strncmp(p, "+Infinity", 9) == 0 || strncmp(p, "-Infinity", 9) == 0) {
        RValue_SetReal(out, p[0] == '-' ? -INFINITY : INFINITY);
        p += 9;
        ok = true;
    } else if (strncmp(p, "Infinity", 8) == 0) {
        RValue_SetReal(out, INFINITY);
        p += 8;
        ok = true;
    } else if (*p == '+' || *p == '-' || *p == '.' || IsDigit(*p)) {
        char* end = nullptr;
        const double d = strtod(p, &end);
        // strtod leaves end at the start when it finds no number, as for a lone "-"; ok then stays
        // false and the result is NaN.
        if (end != p) {
            RValue_SetReal(out, d);
            p = end;
            ok = true;
        }
    }
    if (ok) p = SkipWhiteSpace(p);
    if (!ok || *p) {
        // The result is an int64 here only if hexadecimal digits were already stored. With
        // preferInt64, "0x1G" gives INT64_MAX, whereas "12ab" was read as a real and gives NaN.
        if ((out->kind & KIND_MASK) == VALUE_INT64) out->v64 = INT64_MAX;
        else RValue_SetReal(out, NAN);
    }
}

// A string argument that the numeric readers convert: its text starts with a
// decimal digit (or, for the float reader, '-' and a digit).
bool ConvertibleText(const RValue* v, bool allowMinus, bool preferInt64, RValue* out)
{
    const char* text = RValue_StringText(v);
    if (!text) return false;
    // The first character decides before any parsing: "5" passes, "-5" passes for the float reader
    // only, and " 5", "+5" or ".5" are refused and end in the caller's wrong-type message. Text
    // that passes but has junk after the number, such as "12ab", converts to NaN without a
    // message.
    if (!IsDigit(text[0]) && !(allowMinus && text[0] == '-' && IsDigit(text[1]))) return false;
    TextToNumber(text, preferInt64, out);
    return true;
}

// Every wrong-kind message has the same three placeholders: the running
// builtin, the 1-based argument number and the value's type name.
#define QV_WRONG_TYPE(what, index, v) \
    VM_Error("%s argument %d incorrect type (%s) expecting a " what, BuiltinName(), (index) + 1, RValue_KindName(v))

// A reference yields only its low 32 bits, the index, and its tag is not checked. Objects are
// refused here, although the float and integer readers accept instances.
double ReadReal(const RValue* v, int32_t index)
{
    switch (v->kind & KIND_MASK) {
    case VALUE_REAL:
    case VALUE_BOOL: return v->real;
    case VALUE_INT32:
    case VALUE_REF: return v->v32;
    case VALUE_INT64: return static_cast<double>(v->v64);
    case VALUE_STRING: {
        RValue n;
        // The converted value is a real or an int64, so this recursion goes one level deep and
        // cannot come back to the string case.
        if (ConvertibleText(v, false, false, &n)) return ReadReal(&n, index);
        break;
    }
    default: break;
    }
    QV_WRONG_TYPE("Number (QBGR)", index, v);
    return 0.0;
}

float ReadFloat(const RValue* v, int32_t index)
{
    int32_t id;
    switch (v->kind & KIND_MASK) {
    case VALUE_REAL:
    case VALUE_BOOL: return static_cast<float>(v->real);
    case VALUE_INT32:
    case VALUE_REF: return static_cast<float>(v->v32);
    case VALUE_INT64: return static_cast<float>(v->v64);
    case VALUE_STRING: {
        RValue n;
        if (ConvertibleText(v, true, false, &n)) return ReadFloat(&n, index);
        break;
    }
    case VALUE_OBJECT:
        // An instance counts as its id; any other object falls through to the message.
        if (InstanceIdOf(v, &id)) return static_cast<float>(id);
        break;
    default: break;
    }
    QV_WRONG_TYPE("Number (QBGF)", index, v);
    return 0.0f;
}

int32_t ReadInt32(const RValue* v, int32_t index)
{
    int32_t id;
    switch (v->kind & KIND_MASK) {
    case VALUE_REAL:
    // Truncating to 64 bits first makes large reals wrap instead of saturating: 3000000000.0 gives
    // -1294967296. NaN becomes INT64_MIN, whose low half is 0.
    case VALUE_BOOL: return Low32(Truncate64(v->real));
    case VALUE_INT32:
    case VALUE_REF: return v->v32;
    case VALUE_INT64: return Low32(v->v64);
    case VALUE_STRING: {
        RValue n;
        if (ConvertibleText(v, false, false, &n)) return ReadInt32(&n, index);
        break;
    }
    case VALUE_OBJECT:
        if (InstanceIdOf(v, &id)) return id;
        break;
    default: break;
    }
    QV_WRONG_TYPE("Number (QBGI32)", index, v);
    return 0;
}

uint32_t ReadUInt32(const RValue* v, int32_t index)
{
    int32_t id;
    switch (v->kind & KIND_MASK) {
    case VALUE_REAL:
    case VALUE_BOOL:
        // Negative reals take a 32-bit route of their own: -1.5 truncates to -1 and reads as
        // 4294967295. NaN is not below zero, so it goes on to the 64-bit route and gives 0.
        if (v->real < 0.0) {
            // A 32-bit truncation: below the int32 range it gives 0x80000000.
            if (v->real > -2147483649.0) return static_cast<uint32_t>(static_cast<int32_t>(v->real));
            return 0x80000000u;
        }
        return static_cast<uint32_t>(static_cast<uint64_t>(Truncate64(v->real)));
    case VALUE_INT32:
    case VALUE_REF: return static_cast<uint32_t>(v->v32);
    case VALUE_INT64: return static_cast<uint32_t>(static_cast<uint64_t>(v->v64));
    case VALUE_STRING: {
        RValue n;
        if (ConvertibleText(v, false, false, &n)) return ReadUInt32(&n, index);
        break;
    }
    case VALUE_OBJECT:
        if (InstanceIdOf(v, &id)) return static_cast<uint32_t>(id);
        break;
    default: break;
    }
    QV_WRONG_TYPE("Number (QBGU32)", index, v);
    return 0;
}

int64_t ReadInt64(const RValue* v, int32_t index)
{
    int32_t id;
    switch (v->kind & KIND_MASK) {
    case VALUE_REAL:
    case VALUE_BOOL: return Truncate64(v->real);
    case VALUE_INT32:
    case VALUE_REF: return v->v32;
    case VALUE_INT64: return v->v64;
    case VALUE_STRING: {
        RValue n;
        // Asking for an int64 matters for hexadecimal text with junk behind it: "0x1G" gives
        // INT64_MAX here, where a NaN would have truncated to INT64_MIN. Decimal text still passes
        // through a double, so whole numbers beyond 2^53 can be rounded.
        if (ConvertibleText(v, false, true, &n)) return ReadInt64(&n, index);
        break;
    }
    case VALUE_OBJECT:
        if (InstanceIdOf(v, &id)) return id;
        break;
    default: break;
    }
    QV_WRONG_TYPE("Number", index, v);
    return 0;
}

} // namespace

double Arg_GetReal(int32_t argc, const RValue* args, int32_t index)
{
    const RValue* v = ArgAt(argc, args, index);
    // Reals are returned directly; the other kinds go through the full reader.
    if ((v->kind & KIND_MASK) == VALUE_REAL) return v->real;
    return ReadReal(v, index);
}

float Arg_GetFloat(int32_t argc, const RValue* args, int32_t index)
{
    return ReadFloat(ArgAt(argc, args, index), index);
}

int32_t Arg_GetInt32(int32_t argc, const RValue* args, int32_t index)
{
    return ReadInt32(ArgAt(argc, args, index), index);
}

uint32_t Arg_GetUInt32(int32_t argc, const RValue* args, int32_t index)
{
    return ReadUInt32(ArgAt(argc, args, index), index);
}

int64_t Arg_GetInt64(int32_t argc, const RValue* args, int32_t index)
{
    return ReadInt64(ArgAt(argc, args, index), index);
}

bool Arg_GetBool(int32_t argc, const RValue* args, int32_t index)
{
    const RValue* v = ArgAt(argc, args, index);
    switch (v->kind & KIND_MASK) {
    // Each kind has its own threshold: a real must exceed 0.5, so 0.5 and all negative reals are
    // false, and integers must be positive, so -1 is false too. A missing argument reads as
    // undefined and gives false without a message, while strings and arrays are reported.
    case VALUE_REAL: return v->real > 0.5;
    case VALUE_BOOL: return v->real != 0.0;
    case VALUE_INT32:
    case VALUE_REF: return v->v32 > 0;
    case VALUE_INT64: return v->v64 > 0;
    case VALUE_PTR:
    case VALUE_OBJECT: return v->ptr != nullptr;
    case VALUE_UNDEFINED: return false;
    default: break;
    }
    QV_WRONG_TYPE("Boolean (QBGB)", index, v);
    return false;
}

// Returns a pointer's bits as an integer. Strings are not converted and booleans are refused,
// unlike in Arg_GetInt64. The failure value -1 is also a possible valid result.
int64_t Arg_GetNumberOrPointer(int32_t argc, const RValue* args, int32_t index)
{
    const RValue* v = ArgAt(argc, args, index);
    switch (v->kind & KIND_MASK) {
    case VALUE_REAL: return Truncate64(v->real);
    case VALUE_PTR:
    case VALUE_INT64: return v->v64;
    case VALUE_INT32:
    case VALUE_REF: return v->v32;
    default: break;
    }
    QV_WRONG_TYPE("Number or Pointer", index, v);
    return -1;
}

void* Arg_GetPointer(int32_t argc, const RValue* args, int32_t index)
{
    const RValue* v = ArgAt(argc, args, index);
    if ((v->kind & KIND_MASK) == VALUE_PTR) return v->ptr;
    QV_WRONG_TYPE("Pointer", index, v);
    return nullptr;
}

const char* Arg_GetString(int32_t argc, const RValue* args, int32_t index)
{
    const RValue* v = ArgAt(argc, args, index);
    switch (v->kind & KIND_MASK) {
    case VALUE_STRING: {
        // The text of a string argument is borrowed, not copied, so it must not be used after the
        // argument's string is gone.
        const char* text = RValue_StringText(v);
        return text ? text : "";
    }
    case VALUE_REAL:
    case VALUE_ARRAY:
    case VALUE_PTR:
    case VALUE_UNDEFINED:
    case VALUE_OBJECT:
    case VALUE_INT32:
    case VALUE_INT64:
    case VALUE_BOOL:
    case VALUE_REF: {
        // The text form is built in a growing heap buffer because its length is not known
        // beforehand. RValue_ToString is given the addresses of the buffer, position and capacity
        // so that it can replace them, which is why the length is taken from position - start
        // afterwards. The finished text is copied to scratch memory and the buffer freed, so the
        // caller has nothing to release.
        size_t capacity = 16;
        char* start = static_cast<char*>(QV_ALLOC_NOCLEAR(capacity));
        if (!start) return "";
        start[0] = '\0';
        char* position = start;
        RValue_ToString(&position, &start, &capacity, v);
        const char* text = start ? ScratchArena_StrDup(start, static_cast<uint32_t>(position - start)) : nullptr;
        QV_FREE(start);
        return text ? text : "";
    }
    default: break;
    }
    QV_WRONG_TYPE("String (QBGS)", index, v);
    return "";
}

// The messages give the argument's index counted from 0, unlike the numeric readers, which count
// from 1. An array value with a null record returns null without a message.
RefArray* Arg_GetArray(int32_t argc, const RValue* args, int32_t index, bool rejectImmutable)
{
    const RValue* v = ArgAt(argc, args, index);
    if ((v->kind & KIND_MASK) != VALUE_ARRAY) {
        VM_Error("%s :: argument %d is not an array", BuiltinName(), index);
        return nullptr;
    }
    if (rejectImmutable && v->arr && (v->arr->flags & ARRAY_FLAG_IMMUTABLE)) {
        VM_Error("%s :: argument %d cannot be an immutable array", BuiltinName(), index);
        return nullptr;
    }
    return v->arr;
}

CScriptObject* Arg_GetStruct(int32_t argc, const RValue* args, int32_t index)
{
    const RValue* v = ArgAt(argc, args, index);
    // The kind is compared without KIND_MASK, so an object value with extra bits set in its kind
    // is refused.
    if (v->kind == VALUE_OBJECT && v->obj) {
        int32_t id;
        // Instances are objects too and must be told apart by the instance service; until that is
        // installed, this test lets them through as structs.
        if (InstanceIdOf(v, &id)) {
            VM_Error("%s argument %d cannot be an instance", BuiltinName(), index + 1);
            return nullptr;
        }
        return v->obj;
    }
    VM_Error("%s argument %d incorrect type (%s) needs to be a struct", BuiltinName(), index + 1, RValue_KindName(v));
    return nullptr;
}

int32_t Arg_GetRef(int32_t argc, const RValue* args, int32_t index, uint32_t tag, bool quiet)
{
    const RValue* v = ArgAt(argc, args, index);
    switch (v->kind & KIND_MASK) {
    case VALUE_UNDEFINED:
    case VALUE_OBJECT:
        if (!quiet)
            VM_Error("%s argument %d incorrect type (%s) expecting a %s", BuiltinName(), index + 1, RValue_KindName(v),
                     RefType_GetName(tag));
        return -1;
    case VALUE_REF: {
        // A reference holds its tag in the upper 32 bits and its index in the lower:
        // 0x0100000100000005 is sprite 5.
        const uint32_t own = static_cast<uint32_t>(static_cast<uint64_t>(v->v64) >> 32);
        if (own == tag) return v->v32;
        if (!quiet)
            VM_Error("%s argument %d incorrect type (%s) expecting a %s", BuiltinName(), index + 1,
                     RefType_GetName(own), RefType_GetName(tag));
        return -1;
    }
    // Plain numbers are accepted without a type check, since they carry no tag. Failures here
    // follow ReadInt32: they are reported even when quiet is set, and the result is 0, not -1.
    default: return ReadInt32(v, index);
    }
}

int32_t Arg_GetRefChecked(int32_t argc, const RValue* args, int32_t index, uint32_t tag, int32_t size,
                          void* const* table, bool skipCheck, bool quiet)
{
    const int32_t value = Arg_GetRef(argc, args, index, tag, quiet);
    // The range is tested before the table is read, so a bad index is not used to look up a slot.
    // A null table limits the check to the range. The value is returned either way, so a caller
    // that goes on after the message must not index with it unchecked.
    if (!skipCheck && (value < 0 || value >= size || (table && !table[value])))
        VM_Error("%s argument %d invalid reference to (%s) - requested %d max is %d", BuiltinName(), index + 1,
                 RefType_GetName(tag), value, size);
    return value;
}

// Gives back the caller's own value when it is already a method; a function id is wrapped by
// calling the method builtin with (undefined, id). A wrapped result lives in scratch memory and
// must not be kept beyond the next reset.
RValue* Arg_GetCallable(int32_t argc, RValue* args, int32_t index, CInstance* self, CInstance* other)
{
    const RValue* v = ArgAt(argc, args, index);
    if (!g_ArgReaderHooks.isCallable || !g_ArgReaderHooks.isCallable(v)) {
        VM_Error("%s :: argument %d is neither a method or a function", BuiltinName(), index);
        return nullptr;
    }
    const uint32_t kind = v->kind & KIND_MASK;
    // Numbers and script references are ids. A reference with another tag is not treated as one,
    // even if isCallable accepted it.
    const bool functionId = kind == VALUE_REAL || kind == VALUE_INT32 || kind == VALUE_INT64 || kind == VALUE_BOOL ||
                            (v->kind == VALUE_REF &&
                             static_cast<uint32_t>(static_cast<uint64_t>(v->v64) >> 32) == REFTAG_SCRIPT);
    // A callable argument that is not a function id is an argument that was
    // passed, so it is the caller's own value.
    if (!functionId) return const_cast<RValue*>(v);
    if (!g_ArgReaderHooks.makeMethod) {
        VM_Error("%s :: argument %d is neither a method or a function", BuiltinName(), index);
        return nullptr;
    }

    RValue methodArgs[2];
    RValue_SetUndefined(&methodArgs[0]);
    RValue_SetReal(&methodArgs[1], RValue_ToInt32(v));
    auto* result = static_cast<RValue*>(ScratchArena_AllocAligned(sizeof(RValue), alignof(RValue)));
    if (!result) return nullptr;
    // Scratch memory holds leftover bytes, so the value is made undefined before makeMethod
    // receives it as its result.
    RValue_SetUndefined(result);
    g_ArgReaderHooks.makeMethod(*result, self, other, 2, methodArgs);
    return result;
}

// ---------------------------------------------------------------------------
// Scratch arena

namespace {

// Header at the front of each overflow block, linking the blocks so that a reset can free them.
struct ScratchBlock {
    ScratchBlock* next;
    // the block's bytes follow
};
static_assert(sizeof(ScratchBlock) == 8, "overflow blocks carry an 8-byte link");

// Allocation moves nextFree forward through the current block, which is the base block or the
// newest overflow block. bytesLeft counts what remains after nextFree, and the two must change
// together.
struct ScratchArena {
    uint8_t* baseBlock = nullptr;
    uint32_t baseSize = 0;
    uint32_t blockSize = 0;
    uint8_t* nextFree = nullptr;
    uint32_t bytesLeft = 0;
    uint8_t* lastAllocation = nullptr;
    ScratchBlock* overflow = nullptr;
    int32_t overflowCount = 0;
};

ScratchArena s_arena;

host::CriticalSection& ArenaLock()
{
    // 1024 spins before blocking; made on first use.
    static host::CriticalSection lock(1024);
    return lock;
}

// The caller must hold the arena lock. The start is not aligned: after a 3-byte request the next
// one begins 3 bytes further on.
uint8_t* AllocLocked(uint32_t n)
{
    ScratchArena& a = s_arena;
    uint8_t* start;
    if (n > a.bytesLeft) {
        // A new block is half as large again as the previous size, or as the request if that is
        // larger. With a block size of 1000, a request for 200 that no longer fits makes a block
        // of 1500 and leaves 1300. The unused tail of the old block is given up until the reset,
        // but earlier allocations stay where they are and remain valid.
        uint64_t size = static_cast<uint64_t>(a.blockSize) * 3 / 2;
        if (size < n) size = static_cast<uint64_t>(n) * 3 / 2;
        // Sizes are kept in 32 bits, so when the extra half does not fit the block is made exactly
        // as large as the request.
        if (size > UINT32_MAX) size = n;
        auto* block = static_cast<ScratchBlock*>(QV_ALLOC_NOCLEAR(size + sizeof(ScratchBlock)));
        if (!block) return nullptr;
        a.blockSize = static_cast<uint32_t>(size);
        block->next = a.overflow;
        a.overflow = block;
        ++a.overflowCount;
        // The usable bytes start just behind the link; the link's size was added to the heap
        // request and is not counted in size.
        start = reinterpret_cast<uint8_t*>(block + 1);
        a.bytesLeft = static_cast<uint32_t>(size) - n;
    } else {
        start = a.nextFree;
        a.bytesLeft -= n;
    }
    a.lastAllocation = start;
    a.nextFree = start + n;
    return start;
}

} // namespace

void ScratchArena_Lock() { ArenaLock().Enter(); }
void ScratchArena_Unlock() { ArenaLock().Leave(); }

void* ScratchArena_Alloc(uint32_t n)
{
    host::CriticalSectionGuard guard(ArenaLock());
    return AllocLocked(n);
}

void* ScratchArena_AllocAligned(uint32_t n, uint32_t alignment)
{
    if (alignment <= 1) return ScratchArena_Alloc(n);
    host::CriticalSectionGuard guard(ArenaLock());
    // Requesting alignment - 1 extra bytes guarantees room for rounding up: a start of 0x1003 with
    // alignment 8 becomes 0x1008, and n bytes still fit behind it. ScratchArena_FreeLast compares
    // with the unrounded start, so it takes an aligned pointer back only if no rounding was
    // needed.
    uint8_t* p = AllocLocked(n + alignment - 1);
    if (!p) return nullptr;
    const uintptr_t aligned = (reinterpret_cast<uintptr_t>(p) + alignment - 1) & ~static_cast<uintptr_t>(alignment - 1);
    return reinterpret_cast<void*>(aligned);
}

void ScratchArena_FreeLast(void* p)
{
    host::CriticalSectionGuard guard(ArenaLock());
    ScratchArena& a = s_arena;
    // Only one step can be undone: the last allocation is cleared afterwards, so a second call
    // with the same pointer does nothing until that address is handed out again.
    if (!p || p != a.lastAllocation) return;
    a.bytesLeft += static_cast<uint32_t>(a.nextFree - a.lastAllocation);
    a.nextFree = a.lastAllocation;
    a.lastAllocation = nullptr;
}

// Invalidates every pointer the arena has handed out, including texts from Arg_GetString and
// methods from Arg_GetCallable.
void ScratchArena_Reset()
{
    host::CriticalSectionGuard guard(ArenaLock());
    ScratchArena& a = s_arena;
    while (ScratchBlock* block = a.overflow) {
        a.overflow = block->next;
        QV_FREE(block);
    }
    a.overflowCount = 0;
    // The base block takes on the size of the latest overflow block, so a similar amount of use
    // next time needs fewer or no heap calls. Starting empty, a request for 100 makes a block of
    // 150, and the reset then keeps a base of 150. If the reallocation fails, the old base stays
    // in use and the next reset tries again.
    if (a.blockSize != a.baseSize) {
        auto* grown = static_cast<uint8_t*>(QV_REALLOC(a.baseBlock, a.blockSize));
        if (grown) {
            a.baseBlock = grown;
            a.baseSize = a.blockSize;
        }
    }
    // Set after the reallocation because that may have moved the base block.
    a.nextFree = a.baseBlock;
    a.bytesLeft = a.baseSize;
    a.lastAllocation = nullptr;
}

void ScratchArena_FreeAll()
{
    host::CriticalSectionGuard guard(ArenaLock());
    ScratchArena& a = s_arena;
    while (ScratchBlock* block = a.overflow) {
        a.overflow = block->next;
        QV_FREE(block);
    }
    QV_FREE(a.baseBlock);
    // Unlike a reset, this also forgets the block size, so the next request starts growing from
    // nothing.
    a = ScratchArena();
}

char* ScratchArena_StrDup(const char* text, uint32_t length)
{
    // The length excludes the terminator, which is added below, so the source need not be
    // terminated and may be part of a longer text.
    char* copy = static_cast<char*>(ScratchArena_Alloc(length + 1));
    if (!copy) return nullptr;
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

ScratchArenaStats ScratchArena_GetStats()
{
    // The lock keeps the four figures consistent with one another while other threads allocate.
    host::CriticalSectionGuard guard(ArenaLock());
    return {s_arena.baseSize, s_arena.blockSize, s_arena.bytesLeft, s_arena.overflowCount};
}
