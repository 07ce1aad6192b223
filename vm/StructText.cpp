/*
 * Builds the printable text of a struct in a growing character buffer that the caller describes by
 * three pointers. AppendStruct walks the struct's own variables, then the Property members up its
 * prototype chain, and hands each one to AppendMember, which reads the value and lets
 * RValue_ToString write it. Nested structs add to the same buffer, so the visited set and the
 * depth counter are shared by the whole run and must be restored on the way out, errors included.
 * Struct_ToString starts a run with its own buffer, while StructText_Append joins one in progress
 * and prefers a script's own "toString".
 */
#include "vm/StructText.h"

#include <climits>
#include <cstring>

#include "Platform/MemoryManager.h"
#include "vm/Method.h"
#include "vm/Property.h"
#include "vm/RValueConvert.h"
#include "vm/ScriptObject.h"
#include "vm/Variable.h"
#include "vm/VariableMap.h"

namespace {

constexpr const char kRecursive[] = "\"Warning: recursive struct found\"";
// Variables with this id are left out of the text, like those whose name starts with "@@".
constexpr int32_t kHiddenSlot = 99999;

// Counts the AppendStruct calls now running. Nested structs arrive through RValue_ToString, so the
// depth cannot be passed down as an argument.
int32_t s_depth = 0;

// Restores a counter on the way out, also when an error unwinds through a
// getter or a "toString" method.
struct CounterScope {
    int32_t& counter;
    int32_t saved;
    CounterScope(int32_t& c, int32_t by) : counter(c), saved(c) { counter += by; }
    ~CounterScope() { counter = saved; }
    CounterScope(const CounterScope&) = delete;
    CounterScope& operator=(const CounterScope&) = delete;
};

// Borrows the caller's three buffer variables by address, so that when an append moves the text
// the caller sees the new pointers and capacity.
struct Buffer {
    char** position;
    char** start;
    size_t* capacity;
    void Append(const char* text) { VisitedSet_AppendText(position, start, capacity, text); }
};

bool Hidden(int32_t id)
{
    if (id == kHiddenSlot) return true;
    const char* name = Variable_GetName(id);
    return name[0] == '@' && name[1] == '@';
}

// The value is read with the struct itself as the owner, so a getter declared on a prototype still
// works on this struct's data.
void AppendMember(Buffer& out, bool& first, CScriptObject* object, int32_t id, const RValue* v, bool nested)
{
    out.Append(first ? "" : ", ");
    first = false;
    out.Append(Variable_GetName(id));
    out.Append(" : ");
    const uint32_t k = v->kind & KIND_MASK;
    if (k == VALUE_UNDEFINED) {
        out.Append("undefined");
        return;
    }
    // A struct already being written further up gets the warning in place of its text; converting
    // it again would recurse without end.
    if (k == VALUE_OBJECT && v->obj != nullptr && VisitedSet_Contains(v->obj)) {
        out.Append(kRecursive);
        return;
    }
    RValue current;
    RValue_SetUndefined(&current);
    Property_Get(&current, v, object, INT32_MIN);
    {
        // Own members count as one level deeper in the value text form, while prototype properties
        // are written at the current level.
        CounterScope depth(g_ValueTextDepth, nested ? 1 : 0);
        RValue_ToString(out.position, out.start, out.capacity, &current);
    }
    RValue_Free(&current);
}

void AppendStruct(Buffer& out, CScriptObject* object)
{
    // The outermost struct runs with a depth of 0, so one with 512 structs being written around it
    // is the first to be cut.
    if (s_depth >= kStructTextMaxDepth) {
        out.Append(kRecursive);
        return;
    }
    CounterScope nesting(s_depth, 1);
    out.Append("{ ");
    bool first = true;
    // Indexed afresh at every step: a getter or nested text may add names.
    for (int32_t i = 0; object->variables != nullptr && i < object->variables->capacity; ++i) {
        // The entry is copied because a getter run by AppendMember may add names and move the
        // table.
        const VariableMapEntry e = object->variables->entries[i];
        if (e.hash <= 0 || e.value == nullptr || (e.value->kind & KIND_MASK) == VALUE_UNSET || Hidden(e.id)) continue;
        AppendMember(out, first, object, e.id, e.value, true);
    }
    for (CScriptObject* p = object->prototype; p != nullptr; p = p->prototype) {
        for (int32_t i = 0; p->variables != nullptr && i < p->variables->capacity; ++i) {
            const VariableMapEntry e = p->variables->entries[i];
            // From prototypes just the properties are printed; methods and other shared values
            // there are passed over.
            if (e.hash <= 0 || e.value == nullptr || !Property_Is(e.value) || Hidden(e.id)) continue;
            AppendMember(out, first, object, e.id, e.value, false);
        }
    }
    out.Append(" }");
}

} // namespace

void Struct_ToString(RValue* result, CScriptObject* object)
{
    char* start = nullptr;
    char* position = nullptr;
    size_t capacity = 0;
    Buffer out{&position, &start, &capacity};
    // Frees the text and leaves the visited set also when an error unwinds.
    struct Scope {
        char** text;
        // Set when this call itself marked the struct. A mark made by a caller further up stays
        // for that caller to remove.
        const void* marked;
        ~Scope()
        {
            if (marked != nullptr) VisitedSet_Remove(marked);
            QV_FREE(*text);
        }
    } scope{&start, nullptr};
    if (object != nullptr) {
        // Called directly (script "toString"), the struct is not yet marked.
        if (!VisitedSet_Contains(object) && VisitedSet_Insert(object) >= 0) scope.marked = object;
        AppendStruct(out, object);
    }
    // The old result is released once the text is complete, so an error that unwinds earlier
    // leaves it as it was. A null object gives the empty string.
    RValue_Free(result);
    RValue_InitString(result, start != nullptr ? start : "");
    result->flags = 0;
}

void Struct_ToStringBuiltin(RValue& result, CInstance* self, CInstance*, int32_t, RValue*)
{
    Struct_ToString(&result, reinterpret_cast<CScriptObject*>(self));
}

void StructText_Append(char** position, char** start, size_t* capacity, CScriptObject* object)
{
    Buffer out{position, start, capacity};
    RValue method;
    JS_GetPropertyInChain(object, &method, "toString");
    CScriptMethod* m = Method_FromValue(&method);
    // The default method is recognised by its builtin pointer and skipped, so its text goes
    // straight into this buffer instead of through a separate string.
    if (m != nullptr && m->builtin != Struct_ToStringBuiltin) {
        RValue text;
        RValue_SetUndefined(&text);
        // A call that returns nonzero adds nothing to the text.
        if (Method_CallWithArgs(object, object, &text, m, 0, nullptr) == 0) {
            // A string result is added as it stands; other kinds go through the usual value
            // conversion.
            if ((text.kind & KIND_MASK) == VALUE_STRING) {
                if (const char* t = RValue_StringText(&text)) out.Append(t);
            } else {
                RValue_ToString(position, start, capacity, &text);
            }
        }
        RValue_Free(&text);
        return;
    }
    AppendStruct(out, object);
}
