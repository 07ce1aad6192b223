/*
 * Turns script values and ds containers into json-c trees and back, and builds the four json_
 * builtins on that. Going out, Convert runs the filter on a value, then recurses through
 * FromStruct, FromList or JSON_FromDsMap. Going in, ToValue builds structs and arrays, while
 * ToDsMap and ToDsList build ds containers and run no filter. The filters, the marker switch and
 * the depth counter are file-level state, so a builtin opens a StateScope before it sets them. In
 * these trees a null json_object pointer is JSON null, not a failure.
 */
#include "data/ds/DsJson.h"

#include <json-c/json.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "Platform/MemoryManager.h"
#include "data/ds/DsList.h"
#include "data/ds/DsMap.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/HandleParse.h"
#include "vm/Method.h"
#include "vm/Property.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"
#include "vm/Script.h"
#include "vm/ScriptObject.h"
#include "vm/Variable.h"
#include "vm/VariableAccess.h"
#include "vm/VariableMap.h"

bool g_JsonStrictEnd = true;

namespace {

// Conversion state, saved and restored around each builtin call.
RValue s_stringifyFilter = RValue_MakeUndefined();
RValue s_parseFilter = RValue_MakeUndefined();
// When set, ToValue keeps marker strings such as "@@nan$$" as plain text. The ds_map direction
// does not read it.
bool s_noMarkers = false;

// Nesting deeper than this (without a cycle) converts as null: the walk
// recurses once per level.
constexpr int32_t kMaxDepth = 512;
// Levels of Convert now on the stack. ToValue, ToDsMap and ToDsList count theirs in a depth
// argument instead.
int32_t s_depth = 0;

// Holds one level of s_depth while it lives, so every return path of Convert gives the level back.
struct DepthScope {
    DepthScope() { ++s_depth; }
    ~DepthScope() { --s_depth; }
};

// Keeps a container in the visited set only while its contents are being converted. A container
// that holds itself therefore gives null at the inner place, while one that merely appears twice,
// as in [a, a], is written out in full both times.
struct VisitScope {
    const void* p;
    explicit VisitScope(const void* object) : p(object) { VisitedSet_Insert(object); }
    ~VisitScope() { VisitedSet_Remove(p); }
};

// Tests the kind without its flag bits, and the pointer before it is followed, so any value may be
// passed.
bool IsMethod(const RValue* v)
{
    return (v->kind & KIND_MASK) == VALUE_OBJECT && v->obj != nullptr && v->obj->objectKind == OBJECT_KIND_METHOD;
}

// Runs a filter (key, value) -> result; a callable that is not a method
// gives `nonMethod`.
void RunFilter(const RValue* filter, const char* key, const RValue* value, RValue* out, bool onSelf,
               double nonMethod, bool nonMethodIsNumber)
{
    // The arguments are copies owned by this call, so the callable may change or drop the original
    // while it runs. A null key, as json_stringify passes for the top value, reaches the callable
    // as an empty string.
    RValue args[2];
    RValue_InitString(&args[0], key != nullptr ? key : "");
    RValue_SetUndefined(&args[1]);
    RValue_Copy(&args[1], value);
    RValue result = RValue_MakeUndefined();
    if (IsMethod(filter)) {
        auto* m = static_cast<CScriptMethod*>(filter->obj);
        // A method bound to nothing runs with the global object as its self.
        CScriptObject* self = m->BoundSelf() != nullptr ? m->BoundSelf() : g_GlobalObject;
        if (onSelf) Method_CallOnSelf(self, &result, filter, 2, args);
        else Method_CallWithArgs(self, g_GlobalObject, &result, m, 2, args);
    } else if (nonMethodIsNumber) {
        RValue_SetReal(&result, nonMethod);
    }
    RValue_Free(&args[0]);
    RValue_Free(&args[1]);
    // The old content of out goes only after the call; the result's bits then move in without a
    // further copy, so result is not freed here.
    RValue_Free(out);
    *out = result;
}

json_object* FromStruct(CScriptObject* object);
json_object* FromList(CDS_List* list);

// Writes a reference as "@ref type(target)". The tag sits in the upper 32 bits of the value and
// the index in the lower 32. When the tag's top byte is 1 the target is an asset name, which still
// finds the asset if indices differ on reading; for other tags it is the index itself. An asset
// without a name is written as -1.
json_object* RefText(const RValue* v)
{
    const uint32_t tag = uint32_t(uint64_t(v->v64) >> 32);
    const int32_t index = v->v32;
    char text[512];
    const char* type = RefType_GetName(tag);
    if ((tag >> 24) == 0x01) {
        const char* name = g_ValueServices.assetName != nullptr ? g_ValueServices.assetName(index, int32_t(tag & 0xFFFFFF))
                                                                : nullptr;
        snprintf(text, sizeof text, "@ref %s(%s)", type, name != nullptr && name[0] != 0 ? name : "-1");
    } else {
        snprintf(text, sizeof text, "@ref %s(%d)", type, index);
    }
    return json_object_new_string(text);
}

// Returns a new json-c object for one value, or null for JSON null. The filter sees a container
// before its contents, and the contents converted are those of the filter's result, not of the
// input.
json_object* Convert(const char* key, const RValue* input)
{
    RValue filtered = RValue_MakeUndefined();
    const RValue* v = input;
    if ((s_stringifyFilter.kind & KIND_MASK) != VALUE_UNDEFINED && Function_IsCallable(&s_stringifyFilter)) {
        RunFilter(&s_stringifyFilter, key, input, &filtered, false, 0.0, true);
        v = &filtered;
    }
    // Releases the filter's result on each of the many returns below. When no filter ran it
    // releases an undefined value.
    struct Release {
        RValue* v;
        ~Release() { RValue_Free(v); }
    } release{&filtered};
    // Tested before the level is counted, so levels 0 to 511 convert and a value at level 512
    // becomes null.
    if (s_depth >= kMaxDepth) {
        Debug_Printf("json: values nested deeper than %d are written as null\n", kMaxDepth);
        return nullptr;
    }
    DepthScope depth;
    // Each recursion takes the lock again on the same thread, so it has to be re-entrant.
    DsLockGuard lock;
    const uint32_t kindWord = v->kind;
    char keyText[32];
    // A marked element holds a container's index or reference, so the marks must be tested before
    // the plain kind, or a nested map would be written as a number. An element carrying both marks
    // is written as a map.
    if ((kindWord & DS_MARK_MAP) != 0) {
        // The marks are taken off a bitwise copy, which owns nothing and is not freed.
        RValue plain = *v;
        plain.kind &= KIND_MASK;
        const int32_t index = Arg_GetRef(1, &plain, 0, REFTAG_DS_MAP, true);
        CDS_Map* m = DsMap_Get(index);
        if (m == nullptr || VisitedSet_Contains(m)) return nullptr;
        VisitScope visit(m);
        return JSON_FromDsMap(index);
    }
    if ((kindWord & DS_MARK_LIST) != 0) {
        RValue plain = *v;
        plain.kind &= KIND_MASK;
        CDS_List* l = DsList_Get(Arg_GetRef(1, &plain, 0, REFTAG_DS_LIST, true));
        if (l == nullptr || VisitedSet_Contains(l)) return nullptr;
        VisitScope visit(l);
        return FromList(l);
    }
    switch (kindWord) {
    case VALUE_REAL: {
        const double d = v->real;
        // JSON has no spelling for these three values; DecodeMarker turns the same texts back into
        // numbers.
        if (std::isnan(d)) return json_object_new_string("@@nan$$");
        if (std::isinf(d)) return json_object_new_string(d > 0 ? "@@infinity$$" : "@@-infinity$$");
        return json_object_new_double(d);
    }
    case VALUE_STRING: {
        const char* t = RValue_StringText(v);
        return json_object_new_string(t != nullptr ? t : "");
    }
    case VALUE_ARRAY: {
        RefArray* a = v->arr;
        if (a == nullptr || VisitedSet_Contains(a)) return nullptr;
        VisitScope visit(a);
        json_object* out = json_object_new_array();
        // The length is read each time: a filter may change the array.
        for (int32_t i = 0; i < a->length; ++i) {
            snprintf(keyText, sizeof keyText, "%d", i);
            RValue e = RValue_MakeUndefined();
            // The element is held by a copy of its own, since the filter may replace it or resize
            // the array during the call.
            RValue_Copy(&e, &a->elements[i]);
            json_object* j = Convert(keyText, &e);
            RValue_Free(&e);
            // json-c takes ownership of j only when the add succeeds, so a failed add has to
            // release it here.
            if (json_object_array_add(out, j) != 0) json_object_put(j);
        }
        return out;
    }
    case VALUE_PTR: {
        if (v->ptr == nullptr) return nullptr;
        // Sixteen upper-case hex digits without a marker, so a pointer reads back as a plain
        // string.
        snprintf(keyText, sizeof keyText, "%016" PRIXPTR, reinterpret_cast<uintptr_t>(v->ptr));
        return json_object_new_string(keyText);
    }
    case VALUE_OBJECT: {
        if (v->obj == nullptr || VisitedSet_Contains(v->obj)) return nullptr;
        VisitScope visit(v->obj);
        return FromStruct(v->obj);
    }
    case VALUE_INT32: return json_object_new_int(v->v32);
    case VALUE_INT64: {
        const int64_t i = v->v64;
        // Small values become JSON integers, and larger ones become doubles when no digit is lost.
        // 4294967296 survives the round trip through double and is written as a number;
        // 9007199254740993 does not, and is written as "@i64@20000000000001$i64$".
        if (i >= -2147483647 && i <= 2147483646) return json_object_new_int(int32_t(i));
        const double d = double(i);
        // The range test comes first because the largest int64 rounds up to 2 to the power 63 as a
        // double, and casting that back to int64 is undefined.
        if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && int64_t(d) == i) return json_object_new_double(d);
        char text[64];
        snprintf(text, sizeof text, "@i64@%llx$i64$", static_cast<unsigned long long>(i));
        return json_object_new_string(text);
    }
    case VALUE_BOOL: return json_object_new_boolean(v->real != 0.0);
    case VALUE_REF: return RefText(v);
    default: return nullptr;
    }
}

// Writes the variables of a struct and then of its prototypes. The nearest definition of a name
// wins, because a name already in the output is skipped further up the chain.
json_object* FromStruct(CScriptObject* object)
{
    json_object* out = json_object_new_object();
    for (CScriptObject* o = object; o != nullptr; o = o->prototype) {
        // Indexed afresh each step: a getter or a filter may add variables.
        for (int32_t i = 0; o->variables != nullptr && i < o->variables->capacity; ++i) {
            // A copy of the entry, since a getter or filter that adds variables may move the
            // table.
            const VariableMapEntry e = o->variables->entries[i];
            if (e.hash <= 0 || e.value == nullptr || e.id == 99999) continue;
            const uint32_t k = e.value->kind & KIND_MASK;
            // Methods have no JSON form here, so such members are left out altogether rather than
            // written as null.
            if (k == VALUE_UNSET || IsMethod(e.value)) continue;
            const char* name = Variable_GetName(e.id);
            // With a null target this only asks whether the name exists; a name already written
            // with the value null counts as present.
            if (name == nullptr || json_object_object_get_ex(out, name, nullptr)) continue;
            RValue value = RValue_MakeUndefined();
            // Reads through the property layer with the outermost struct as owner, so a getter
            // found on a prototype works on the struct being written.
            Property_Get(&value, e.value, object, INT32_MIN);
            json_object* j = Convert(name, &value);
            RValue_Free(&value);
            json_object_object_add(out, name, j);
        }
    }
    return out;
}

json_object* FromList(CDS_List* list)
{
    // Copies first: a filter may change or destroy the list.
    std::vector<RValue> items(size_t(list->Length()));
    // Each slot is made undefined before the copy, so RValue_Copy starts from a valid value.
    for (size_t i = 0; i < items.size(); ++i) {
        RValue_SetUndefined(&items[i]);
        RValue_Copy(&items[i], &list->Items()[i]);
    }
    json_object* out = json_object_new_array();
    char keyText[32];
    for (size_t i = 0; i < items.size(); ++i) {
        snprintf(keyText, sizeof keyText, "%d", int32_t(i));
        json_object* j = Convert(keyText, &items[i]);
        if (json_object_array_add(out, j) != 0) json_object_put(j);
    }
    for (RValue& v : items) RValue_Free(&v);
    return out;
}

// ---------------------------------------------------------------------------
// To values

void ParseRefText(RValue* out, const char* text)
{
    RValue_SetUndefined(out);
    const char* open = strchr(text, '(');
    if (open == nullptr) return;
    const std::string type(text, size_t(open - text));
    std::string rest(open + 1);
    const size_t close = rest.find(')');
    if (close != std::string::npos) rest.resize(close);
    const int32_t tagValue = RefType_FromName(type.c_str());
    if (tagValue == -1) return;
    const uint32_t tag = uint32_t(tagValue);
    const uint32_t top = tag >> 24;
    if (top == 0x01) {
        int32_t kind = -1;
        const int32_t index = g_ReferenceServices.assetFindByName != nullptr
                                  ? g_ReferenceServices.assetFindByName(rest.c_str(), &kind)
                                  : -1;
        // An asset must be found by name, be of the kind in the tag's low 24 bits, and exist;
        // otherwise the reference keeps its type but gets index -1.
        RValue_SetRef(out, tag, index >= 0 && uint32_t(kind) == (tag & 0xFFFFFF) && Reference_Exists(tag, index) ? index : -1);
        return;
    }
    if (top == 0x02 || top == 0x04 || top == 0x08) {
        const int32_t index = atoi(rest.c_str());
        // Other references carry a number. If nothing lives at that index now, the type's own
        // empty index is stored.
        RValue_SetRef(out, tag, Reference_Exists(tag, index) ? index : Reference_EmptyIndex(tag));
    }
}

// Marker strings; false when the text is a plain string.
bool DecodeMarker(RValue* out, const char* t)
{
    if (t[0] != '@') return false;
    if (strncmp(t, "@ref ", 5) == 0) {
        // Text starting with "@ref " counts as decoded even if its type is unknown, so it gives
        // undefined and not the text.
        ParseRefText(out, t + 5);
        return true;
    }
    const size_t n = strlen(t);
    // Prefix and suffix take five characters each, so a length above 10 guarantees at least one
    // digit between them. The digits are read as unsigned, which brings negative values back
    // through their two's complement bits.
    if (strncmp(t, "@i64@", 5) == 0 && n > 10 && strcmp(t + n - 5, "$i64$") == 0) {
        RValue_SetInt64(out, int64_t(strtoull(t + 5, nullptr, 16)));
        return true;
    }
    if (strcmp(t, "@@nan$$") == 0) RValue_SetReal(out, std::nan(""));
    else if (strcmp(t, "@@infinity$$") == 0) RValue_SetReal(out, INFINITY);
    else if (strcmp(t, "@@-infinity$$") == 0) RValue_SetReal(out, -INFINITY);
    else return false;
    return true;
}

// Integers from -2147483647 to 2147483647 become reals, the ordinary number kind; anything
// outside, such as 2147483648, stays an int64 so that no digits are lost.
void IntValue(RValue* out, int64_t i)
{
    if (i > 2147483647 || i < -2147483647) RValue_SetInt64(out, i);
    else RValue_SetReal(out, double(i));
}

// Builds the value for one JSON node in out, whose old content is released. The parse filter runs
// last, after the members have been converted and filtered, so it sees children before their
// parent, the reverse of Convert.
void ToValue(RValue* out, const char* key, json_object* j, int32_t depth)
{
    RValue_Free(out);
    RValue_SetUndefined(out);
    switch (json_object_get_type(j)) {
    case json_type_null: break;
    case json_type_boolean: RValue_SetBool(out, json_object_get_boolean(j) != 0); break;
    case json_type_double: RValue_SetReal(out, json_object_get_double(j)); break;
    case json_type_int: IntValue(out, json_object_get_int64(j)); break;
    case json_type_object: {
        CScriptObject* s = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
        if (s == nullptr) break;
        Struct_InitPlain(s);
        s->className = "___struct___";
        out->obj = s;
        out->flags = 0;
        out->kind = VALUE_OBJECT;
        // At the depth limit the struct stays in place but empty; arrays below do the same.
        if (depth >= kMaxDepth) break;
        json_object_object_foreach(j, name, member)
        {
            RValue v = RValue_MakeUndefined();
            ToValue(&v, name, member, depth + 1);
            s->AddValue(name, &v, 0);
            RValue_Free(&v);
        }
        break;
    }
    case json_type_array: {
        if (Array_MakeFresh(out, nullptr) == nullptr) break;
        if (depth >= kMaxDepth) break;
        const int32_t n = int32_t(json_object_array_length(j));
        char keyText[32];
        // Elements are converted from the last to the first, so for three elements a filter is
        // called with "2", then "1", then "0".
        for (int32_t i = n - 1; i >= 0; --i) {
            snprintf(keyText, sizeof keyText, "%d", i);
            RValue v = RValue_MakeUndefined();
            ToValue(&v, keyText, json_object_array_get_idx(j, size_t(i)), depth + 1);
            out->arr->SetElement(&v, nullptr, i);
            RValue_Free(&v);
        }
        break;
    }
    case json_type_string: {
        const char* t = json_object_get_string(j);
        if (s_noMarkers || !DecodeMarker(out, t)) RValue_SetString(out, t);
        break;
    }
    }
    if ((s_parseFilter.kind & KIND_MASK) != VALUE_UNDEFINED && Function_IsCallable(&s_parseFilter)) {
        // The value's bits move to converted and out is reset without a free. RunFilter releases
        // out before storing its result, and would otherwise release the value it has just passed
        // on.
        RValue converted = *out;
        RValue_SetUndefined(out);
        RunFilter(&s_parseFilter, key, &converted, out, true, 0.0, false);
        RValue_Free(&converted);
    }
}

// Leaf values for ds containers: booleans become 1 or 0, and null becomes undefined. An object or
// array arrives here only at the depth limit and also becomes undefined.
void ToDsScalar(json_object* j, RValue* out)
{
    RValue_SetUndefined(out);
    switch (json_object_get_type(j)) {
    case json_type_boolean: RValue_SetReal(out, json_object_get_boolean(j) ? 1.0 : 0.0); break;
    case json_type_double: RValue_SetReal(out, json_object_get_double(j)); break;
    case json_type_int: IntValue(out, json_object_get_int64(j)); break;
    case json_type_string: {
        const char* t = json_object_get_string(j);
        if (!DecodeMarker(out, t)) RValue_SetString(out, t);
        break;
    }
    default: break;
    }
}

int32_t ToDsMap(json_object* j, int32_t depth);

// Builds a ds_list and returns its index. With a name, value is the enclosing object and the array
// is looked up in it; without one, value is the array itself. Anything that is not an array gives
// an empty list.
int32_t ToDsList(json_object* value, const char* name, int32_t depth)
{
    auto* list = new CDS_List();
    json_object* arr = value;
    if (name != nullptr && json_object_get_type(value) == json_type_object) json_object_object_get_ex(value, name, &arr);
    const int32_t n = json_object_get_type(arr) == json_type_array ? int32_t(json_object_array_length(arr)) : 0;
    for (int32_t i = 0; i < n; ++i) {
        json_object* e = json_object_array_get_idx(arr, size_t(i));
        RValue v = RValue_MakeUndefined();
        const json_type t = json_object_get_type(e);
        if (t == json_type_array && depth < kMaxDepth) {
            // A nested container is stored as its index with a mark on the kind. The mark is what
            // lets clearing the outer list destroy the inner one, and lets Convert write it as a
            // container.
            v = RValue_MakeReal(ToDsList(e, nullptr, depth + 1));
            v.kind |= DS_MARK_LIST;
        } else if (t == json_type_object && depth < kMaxDepth) {
            v = RValue_MakeReal(ToDsMap(e, depth + 1));
            v.kind |= DS_MARK_MAP;
        } else {
            ToDsScalar(e, &v);
        }
        list->Add(&v);
        RValue_Free(&v);
    }
    // The slot is taken once the list is filled, so nested containers get theirs first.
    const int32_t slot = DsList_AllocSlot();
    DS_Table(DS_TYPE_LIST).slots[slot] = list;
    return slot;
}

// Builds a ds_map and returns its index. Only an object supplies entries; any other node gives an
// empty map.
int32_t ToDsMap(json_object* j, int32_t depth)
{
    DsLockGuard lock;
    auto* map = new CDS_Map();
    if (json_object_get_type(j) == json_type_object) {
        json_object_object_foreach(j, name, member)
        {
            RValue k, v = RValue_MakeUndefined();
            RValue_InitString(&k, name);
            const json_type t = json_object_get_type(member);
            if (t == json_type_object && depth < kMaxDepth) {
                v = RValue_MakeReal(ToDsMap(member, depth + 1));
                v.kind |= DS_MARK_MAP;
            } else if (t == json_type_array && depth < kMaxDepth) {
                v = RValue_MakeReal(ToDsList(j, name, depth + 1));
                v.kind |= DS_MARK_LIST;
            } else {
                ToDsScalar(member, &v);
            }
            if (!map->Add(&k, &v)) DS_DestroyMarked(&v); // a repeated name: its container goes
            RValue_Free(&k);
            RValue_Free(&v);
        }
    }
    const int32_t slot = DS_Table(DS_TYPE_MAP).AllocSlot();
    DS_Table(DS_TYPE_MAP).slots[slot] = map;
    return slot;
}

// Saves the conversion state of one builtin call and puts it back.
struct StateScope {
    RValue stringify = RValue_MakeUndefined(), parse = RValue_MakeUndefined();
    bool noMarkers;
    int32_t depth;
    StateScope()
    {
        // The filters move here as bits, and the globals are reset without a free, so each
        // reference keeps exactly one owner. The destructor frees what the inner call installed
        // and moves the saved ones back.
        stringify = s_stringifyFilter;
        parse = s_parseFilter;
        noMarkers = s_noMarkers;
        depth = s_depth;
        RValue_SetUndefined(&s_stringifyFilter);
        RValue_SetUndefined(&s_parseFilter);
        s_depth = 0;
    }
    ~StateScope()
    {
        RValue_Free(&s_stringifyFilter);
        RValue_Free(&s_parseFilter);
        s_stringifyFilter = stringify;
        s_parseFilter = parse;
        s_noMarkers = noMarkers;
        s_depth = depth;
    }
};

} // namespace

json_object* JSON_FromValue(const char* key, const RValue* value) { return Convert(key, value); }

// Returns an empty object, not null, when the map does not exist. The map itself is not entered in
// the visited set here; Convert does that for nested maps before calling.
json_object* JSON_FromDsMap(int32_t mapIndex)
{
    DsLockGuard lock;
    CDS_Map* m = DsMap_Get(mapIndex);
    json_object* out = json_object_new_object();
    if (m == nullptr) return out;
    // Names and copies of the values first: a filter may change or destroy
    // the map while its values convert.
    std::vector<std::pair<std::string, RValue>> entries;
    entries.reserve(size_t(m->Size()));
    for (const DsMapNode* n = m->First(); n != nullptr; n = m->Next(n)) {
        std::string name;
        if ((n->key.kind & KIND_MASK) == VALUE_STRING && RValue_StringText(&n->key) != nullptr) {
            name = RValue_StringText(&n->key);
        } else {
            // JSON names are text, so a key that is not a string is written in its string form,
            // with the marks removed from a bitwise copy first.
            RValue plain = n->key;
            plain.kind &= KIND_MASK;
            char* start = nullptr;
            char* position = nullptr;
            size_t capacity = 0;
            RValue_ToString(&position, &start, &capacity, &plain);
            if (start != nullptr) name.assign(start, size_t(position - start));
            QV_FREE(start);
        }
        RValue v = RValue_MakeUndefined();
        RValue_Copy(&v, &n->value);
        // The copy's bits move into the vector, so v is not freed here; the loop below frees each
        // one after its conversion.
        entries.emplace_back(std::move(name), v);
    }
    for (auto& e : entries) {
        // json-c replaces a member of the same name, so if two keys give the same text the later
        // one stays.
        json_object_object_add(out, e.first.c_str(), Convert(e.first.c_str(), &e.second));
        RValue_Free(&e.second);
    }
    return out;
}

void JSON_ToValue(RValue* out, const char* key, json_object* object) { ToValue(out, key, object, 0); }

// Null text succeeds with an undefined value.
bool JSON_Parse(RValue* out, const char* text, std::string* error)
{
    RValue_Free(out);
    RValue_SetUndefined(out);
    if (text == nullptr) return true;
    json_tokener* tok = json_tokener_new();
    if (tok == nullptr) {
        *error = "out of memory";
        return false;
    }
    // Length -1 makes the tokener read up to the terminating NUL. A null result is ambiguous: it
    // is either a failure or the valid text "null", and only the tokener's error code tells them
    // apart.
    json_object* j = json_tokener_parse_ex(tok, text, -1);
    bool ok = true;
    if (j != nullptr) {
        // The tokener may count the terminating NUL as parsed (a top-level
        // array closed right at the end): never step past it.
        const char* rest = text + std::min(json_tokener_get_parse_end(tok), strlen(text));
        while (*rest == ' ' || *rest == '\t' || *rest == '\n' || *rest == '\r') ++rest;
        // For "[1] x" parsing ends at offset 3, the blank is skipped, and the x left over makes
        // the text an error.
        if (g_JsonStrictEnd && *rest != 0) {
            *error = "extra characters at the end of JSON";
            ok = false;
        } else {
            ToValue(out, "", j, 0);
        }
        json_object_put(j);
    } else {
        const json_tokener_error e = json_tokener_get_error(tok);
        if (e != json_tokener_success) {
            *error = json_tokener_error_desc(e);
            ok = false;
        }
    }
    json_tokener_free(tok);
    return ok;
}

int32_t JSON_ToDsMap(json_object* object) { return ToDsMap(object, 0); }

// Text holding a valid array or number still gives a map, but an empty one, because ToDsMap takes
// entries from objects alone.
int32_t JSON_TextToDsMap(const char* text)
{
    enum json_tokener_error e = json_tokener_success;
    json_object* j = json_tokener_parse_verbose(text != nullptr ? text : "", &e);
    if (e != json_tokener_success) return -1;
    const int32_t index = JSON_ToDsMap(j);
    json_object_put(j);
    return index;
}

std::string JSON_ToText(json_object* object, bool pretty)
{
    if (object == nullptr) return "null";
    // The returned text belongs to the json object, so it is copied into the string before a
    // caller releases the object.
    const char* t = json_object_to_json_string_ext(object, pretty ? JSON_C_TO_STRING_PRETTY : JSON_C_TO_STRING_PLAIN);
    return t != nullptr ? t : "null";
}

// ---------------------------------------------------------------------------
// Builtins

namespace {

void F_Stringify(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (argc < 1) {
        VM_Error("json_stringify expects a parameter");
        return;
    }
    const bool pretty = argc > 1 && Arg_GetBool(argc, args, 1);
    StateScope state;
    if (argc > 2) RValue_Copy(&s_stringifyFilter, &args[2]);
    // A null here, for instance from an undefined argument, is turned into the text "null" by
    // JSON_ToText.
    json_object* j = Convert(nullptr, &args[0]);
    const std::string text = JSON_ToText(j, pretty);
    json_object_put(j);
    RValue_SetString(&result, text.c_str());
}

void F_Encode(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // An index that names no map leaves this empty string as the result.
    RValue_SetString(&result, "");
    const int32_t index = Arg_GetInt32(argc, args, 0);
    const bool pretty = argc > 1 && Arg_GetBool(argc, args, 1);
    DsLockGuard lock;
    if (DsMap_Get(index) == nullptr || index >= DS_Table(DS_TYPE_MAP).count) return;
    StateScope state;
    json_object* j = JSON_FromDsMap(index);
    const std::string text = JSON_ToText(j, pretty);
    json_object_put(j);
    RValue_SetString(&result, text.c_str());
}

void F_Parse(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (argc < 1 || (args[0].kind & KIND_MASK) != VALUE_STRING) {
        VM_Error("json_parse : expects a string argument");
        return;
    }
    StateScope state;
    if (argc > 1 && args[1].kind != VALUE_UNDEFINED) RValue_Copy(&s_parseFilter, &args[1]);
    if (argc > 2) s_noMarkers = Arg_GetBool(argc, args, 2);
    // The text is copied: a filter may release the argument's string.
    const char* t = RValue_StringText(&args[0]);
    const std::string text = t != nullptr ? t : "";
    std::string error;
    RValue value = RValue_MakeUndefined();
    if (!JSON_Parse(&value, t != nullptr ? text.c_str() : nullptr, &error)) {
        // Released before the error is raised, since VM_Error may not return here.
        RValue_Free(&value);
        VM_Error("JSON parse error : %s", error.c_str());
        return;
    }
    RValue_Free(&result);
    result = value;
}

void F_Decode(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // The result is always a map. An object becomes the map itself; other JSON goes under the key
    // "default", so "[1,2]" gives a map whose "default" is a list. Text that does not parse is
    // stored there whole as a string, and an argument that is not a string is stored as a number.
    json_object* top = nullptr;
    const char* t = argc > 0 && (args[0].kind & KIND_MASK) == VALUE_STRING ? RValue_StringText(&args[0]) : nullptr;
    if (t != nullptr) {
        enum json_tokener_error e = json_tokener_success;
        json_object* j = json_tokener_parse_verbose(t, &e);
        if (j != nullptr && json_object_get_type(j) == json_type_object) {
            top = j;
        } else {
            top = json_object_new_object();
            json_object_object_add(top, "default", j != nullptr ? j : json_object_new_string(t));
        }
    } else {
        top = json_object_new_object();
        json_object_object_add(top, "default", json_object_new_double(Arg_GetReal(argc, args, 0)));
    }
    // No StateScope is needed, as this direction uses neither the filters nor the marker switch.
    const int32_t index = JSON_ToDsMap(top);
    json_object_put(top);
    RValue_Free(&result);
    RValue_SetRef(&result, REFTAG_DS_MAP, index);
}

} // namespace

void Json_RegisterBuiltins()
{
    Function_Add("json_stringify", F_Stringify, -1);
    Function_Add("json_encode", F_Encode, -1);
    Function_Add("json_parse", F_Parse, 1);
    Function_Add("json_decode", F_Decode, 1);
}
