/*
 * Implements native-backed property objects and the by-name property rules scripts see on objects.
 * Reads walk from an object up its prototypes, and writes first ask JS_CanPut, then go to a
 * setter, to the arguments holder or through Define. Lookup and define hooks on an object or its
 * prototypes take precedence over the defaults here. Attribute bits travel in the flags word of
 * the value itself, so a descriptor is simply a value with flags. Props_InstallServices hands
 * these functions to the object model, which reaches them through its service tables.
 */
#include "vm/Property.h"

#include <climits>
#include <cstring>
#include <unordered_set>

#include "vm/Conversions.h"
#include "vm/Error.h"
#include "vm/GCHooks.h"
#include "vm/Method.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"
#include "vm/StructText.h"
#include "vm/Variable.h"
#include "vm/VariableBuiltins.h"
#include "vm/VariableMap.h"
#include "vm/WeakRef.h"

namespace {

constexpr uint32_t kAllAttributes = RVFLAG_ENUMERABLE | RVFLAG_CONFIGURABLE | RVFLAG_WRITABLE;
constexpr uint32_t kAttributeMask = kAllAttributes;

// Null stands for three cases at once: no such slot, a slot of another kind, and a stored null
// pointer. Callers cannot tell them apart.
void* SlotRaw(CScriptObject* p, int32_t slot)
{
    RValue* v = p->FindOwnSlot(slot);
    return v != nullptr && (v->kind & KIND_MASK) == VALUE_PTR ? v->ptr : nullptr;
}

// Every native getter and setter a Property was made with. A Property's
// slots are variables a script can overwrite with any pointer value, so a
// getter or setter is called only when it is one of these.
std::unordered_set<void*>& KnownAccessors()
{
    // Built on the first call, so it is ready whenever the first Property is created. Entries are
    // added by Property_Create and not removed here.
    static std::unordered_set<void*> known;
    return known;
}

NativeAccessor SlotAccessor(CScriptObject* p, int32_t slot)
{
    void* raw = SlotRaw(p, slot);
    if (raw == nullptr || KnownAccessors().count(raw) == 0) return nullptr;
    return reinterpret_cast<NativeAccessor>(raw);
}

void StorePointer(CScriptObject* p, int32_t slot, void* pointer)
{
    RValue* v = p->GetOrAddSlot(slot);
    if (v == nullptr) return;
    // The old content must go before the payload is overwritten, or a string held there would lose
    // a count. Zero flags also keep RVFLAG_OWNED_POINTER off: with it set, RValue_FreeSlow would
    // delete the bound object or function pointer as if the slot owned it.
    RValue_Free(v);
    v->ptr = pointer;
    v->flags = 0;
    v->kind = VALUE_PTR;
}

// The self a Property works on: its bound self, else the caller's. A bound
// pointer that names no live object gives null: the caller's self never
// stands in for an object the property was made for.
CScriptObject* PropertySelf(CScriptObject* property, CScriptObject* self)
{
    if (SlotRaw(property, 0) == nullptr) return self;
    return PropertyBoundObject(property);
}

// Matches script accessor pairs, not native Property objects, which have another object kind and
// pass through the protocol functions below as plain values.
bool IsAccessorProperty(const RValue* v)
{
    return (v->kind & KIND_MASK) == VALUE_OBJECT && v->obj != nullptr && v->obj->objectKind == OBJECT_KIND_ACCESSOR;
}

// Wider than the plain VALUE_UNSET test used by the chain walks: a variable holding undefined ends
// a lookup and counts for JS_HasProperty, yet JS_CanPut and JS_DefineOwnProperty treat it as not
// there.
bool Absent(const RValue* v)
{
    const uint32_t k = v->kind & KIND_MASK;
    return k == VALUE_UNSET || k == VALUE_UNDEFINED;
}

// Getter (slot 0) or setter (slot 1) of an accessor pair is set.
bool AccessorHas(const RValue* accessor, int32_t slot)
{
    RValue* v = accessor->obj->FindOwnSlot(slot);
    return v != nullptr && !Absent(v);
}

// The nearest hook on the prototype chain wins, so objects inherit lookup behaviour. GetOwn still
// calls it with the object it started from, not with the prototype that supplied it. Null means
// the default applies.
GetOwnPropertyFn GetOwnOf(CScriptObject* o)
{
    for (CScriptObject* p = o; p != nullptr; p = p->prototype)
        if (p->getOwnProperty != nullptr) return p->getOwnProperty;
    return nullptr;
}

DefineOwnPropertyFn DefineOf(CScriptObject* o)
{
    for (CScriptObject* p = o; p != nullptr; p = p->prototype)
        if (p->defineOwnProperty != nullptr) return p->defineOwnProperty;
    return nullptr;
}

void GetOwn(CScriptObject* o, RValue* out, const char* name)
{
    // Cleared first so that a hook that finds nothing and leaves out alone reads as "no such
    // property".
    RValue_SetUnset(out);
    if (GetOwnPropertyFn fn = GetOwnOf(o)) fn(o, out, name);
    else JS_GetOwnProperty(o, out, name);
}

int32_t Define(CScriptObject* o, const char* name, RValue* descriptor, bool throwOnReject)
{
    if (DefineOwnPropertyFn fn = DefineOf(o)) return fn(o, name, descriptor, throwOnReject);
    return JS_DefineOwnProperty(o, name, descriptor, throwOnReject);
}

// Own lookup, then the chain from the prototype.
void LookupChain(CScriptObject* o, RValue* out, const char* name)
{
    GetOwn(o, out, name);
    // Only unset moves on to the prototype; an own undefined hides an inherited value.
    if ((out->kind & KIND_MASK) == VALUE_UNSET && o->prototype != nullptr) JS_GetPropertyInChain(o->prototype, out, name);
}

// True for an empty name too, as no character fails the test. JS_DeleteProperty therefore checks
// for a first character itself.
bool AllDigits(const char* name)
{
    for (const char* c = name; *c != 0; ++c)
        if (*c < '0' || *c > '9') return false;
    return true;
}

// The holder index a digit name gives (empty: 0); -1 past the int range.
int64_t DigitIndex(const char* name)
{
    int64_t n = 0;
    for (const char* c = name; *c != 0; ++c) {
        n = n * 10 + (*c - '0');
        // Tested after each digit, so n stays far below the 64-bit limit however long the name is.
        // "2147483647" is returned as is, "2147483648" gives -1, and "007" gives 7, the same index
        // as "7".
        if (n > INT32_MAX) return -1;
    }
    return n;
}

// Slot of the arguments object that refers to the holder. JS_CreateArguments fills it and
// ArgumentsHolder reads it, so both must use this one value.
int32_t s_argumentsHolderSlot = 1;

CScriptObject* ArgumentsHolder(CScriptObject* arguments)
{
    RValue* v = arguments->FindOwnSlot(s_argumentsHolderSlot);
    return v != nullptr && (v->kind & KIND_MASK) == VALUE_OBJECT ? v->obj : nullptr;
}

// Pairs each push of a write owner with a pop on every way out, which the many early returns in
// JS_DefineOwnProperty rely on. Copying is disabled because a copy would pop a second time.
struct WriteOwnerScope {
    explicit WriteOwnerScope(CScriptObject* o) { GC_PushWriteOwner(o); }
    ~WriteOwnerScope() { GC_PopWriteOwner(); }
    WriteOwnerScope(const WriteOwnerScope&) = delete;
    WriteOwnerScope& operator=(const WriteOwnerScope&) = delete;
};

} // namespace

// ---------------------------------------------------------------------------
// Property objects

CScriptObject* Property_Create(CScriptObject* boundSelf, NativeAccessor getter, NativeAccessor setter)
{
    CScriptObject* p = CScriptObject_Alloc(3, VALUE_UNSET, OBJECT_KIND_PROPERTY);
    if (p == nullptr) return nullptr;
    p->className = "Property";
    p->prototype = nullptr;
    p->flags |= OBJFLAG_EXTENSIBLE;
    p->getOwnProperty = JS_GetOwnProperty;
    p->deleteProperty = JS_DeleteProperty;
    p->defineOwnProperty = JS_DefineOwnProperty;
    // Registration is what makes SlotAccessor accept the pointer stored below. A null accessor is
    // left out, and using that side of the property later ends in a VM_Error.
    if (getter != nullptr) KnownAccessors().insert(reinterpret_cast<void*>(getter));
    if (setter != nullptr) KnownAccessors().insert(reinterpret_cast<void*>(setter));
    StorePointer(p, 0, boundSelf);
    StorePointer(p, 1, reinterpret_cast<void*>(getter));
    StorePointer(p, 2, reinterpret_cast<void*>(setter));
    return p;
}

void Property_Get(RValue* out, const RValue* value, CScriptObject* self, int64_t index)
{
    if (!Property_Is(value)) {
        RValue_Copy(out, value);
        return;
    }
    CScriptObject* property = value->obj;
    CScriptObject* target = PropertySelf(property, self);
    if (target == nullptr) {
        VM_Error("Dynamically bound property called with NULL self");
        return;
    }
    const NativeAccessor getter = SlotAccessor(property, 1);
    if (getter == nullptr) {
        VM_Error("Unable to get property");
        return;
    }
    // Out is left untouched here, so the caller keeps whatever it held before the call.
    if (target->objectKind == OBJECT_KIND_PROTOTYPE) return;
    RValue indexValue = RValue_MakeInt64(index);
    RValue* argv[1] = {&indexValue};
    getter(target, target, out, 1, argv);
    // The getter wrote straight into out, without the barrier that RValue_AddRef applies on a
    // copy, so the result is reported to the collector here. An array is reported through its
    // holder object.
    const uint32_t k = out->kind & KIND_MASK;
    if (k == VALUE_OBJECT && out->obj != nullptr) GC_WriteBarrier(out->obj);
    else if (k == VALUE_ARRAY && out->arr != nullptr) GC_WriteBarrier(RefArray_HolderObject(out->arr));
}

void Property_Set(RValue* target, const RValue* value, CScriptObject* self, int64_t index)
{
    if (!Property_Is(target)) {
        // Copying a value onto itself must be avoided: RValue_CopySlow releases the destination
        // first, so a string with a count of 1 would be freed before it could be counted again.
        if (target != value) RValue_Copy(target, value);
        return;
    }
    CScriptObject* property = target->obj;
    CScriptObject* on = PropertySelf(property, self);
    if (on == nullptr) {
        VM_Error("Dynamically bound property called with NULL self");
        return;
    }
    const NativeAccessor setter = SlotAccessor(property, 2);
    if (setter == nullptr) {
        VM_Error("Unable to set property");
        return;
    }
    // Setters share the getter's signature and need somewhere to put a result. Whatever one leaves
    // here is released and not passed on.
    RValue scratch;
    RValue_SetUndefined(&scratch);
    RValue newValue = *value;
    RValue indexValue = RValue_MakeInt64(index);
    RValue* argv[2] = {&newValue, &indexValue};
    setter(on, on, &scratch, 1, argv);
    RValue_Free(&scratch);
}

// ---------------------------------------------------------------------------
// Property protocol

void JS_GetOwnProperty(CScriptObject* object, RValue* out, const char* name)
{
    RValue_SetUnset(out);
    if (object == nullptr || object->variables == nullptr) return;
    const int32_t id = Variable_GetOrAddSlot(name);
    if (RValue* v = object->variables->Find(id)) *out = *v;
}

// Accepts a null object and reports unset. Each step goes through GetOwn, so an arguments object
// met on the way answers for its indices.
void JS_GetPropertyInChain(CScriptObject* object, RValue* out, const char* name)
{
    RValue_SetUnset(out);
    for (CScriptObject* o = object; o != nullptr; o = o->prototype) {
        GetOwn(o, out, name);
        if ((out->kind & KIND_MASK) != VALUE_UNSET) return;
    }
}

// The object must not be null, as its prototype is read directly. A property holding undefined
// counts as present.
bool JS_HasProperty(CScriptObject* object, const char* name)
{
    RValue v;
    GetOwn(object, &v, name);
    if ((v.kind & KIND_MASK) != VALUE_UNSET) return true;
    if (object->prototype == nullptr) return false;
    JS_GetPropertyInChain(object->prototype, &v, name);
    return (v.kind & KIND_MASK) != VALUE_UNSET;
}

// A name found nowhere leaves out unset, while an accessor without a getter gives undefined, so
// callers can tell the two apart.
void JS_GetValue(CScriptObject* object, RValue* out, const char* name)
{
    RValue found;
    JS_GetPropertyInChain(object, &found, name);
    if (IsAccessorProperty(&found)) {
        if (!AccessorHas(&found, 0)) {
            RValue_SetUndefined(out);
            return;
        }
        // The getter runs on the object the read began with, even when the pair was found on a
        // prototype.
        JS_CallGetter(object, out, &found);
        return;
    }
    *out = found;
}

bool JS_CanPut(CScriptObject* object, const char* name)
{
    RValue own;
    GetOwn(object, &own, name);
    if (Absent(&own)) {
        if (object->prototype != nullptr) {
            RValue inherited;
            LookupChain(object, &inherited, name);
            // An inherited read-only data property blocks the write: if the prototype holds x
            // without RVFLAG_WRITABLE, putting x on the object is refused instead of creating an
            // own x that hides it.
            if (!Absent(&inherited) && !IsAccessorProperty(&inherited))
                return (inherited.flags & RVFLAG_WRITABLE) != 0;
        }
        return object->IsExtensible();
    }
    if (IsAccessorProperty(&own)) return AccessorHas(&own, 1);
    return (own.flags & RVFLAG_WRITABLE) != 0;
}

void JS_PutProperty(CScriptObject* object, const RValue* value, const char* name)
{
    // A refused write is dropped silently; no error is raised and the caller is not told.
    if (!JS_CanPut(object, name)) return;
    RValue own;
    GetOwn(object, &own, name);
    const uint32_t ownKind = own.kind & KIND_MASK;
    if (ownKind == VALUE_UNSET || IsAccessorProperty(&own)) {
        RValue found;
        // The lookup starts again from the object, so an own accessor and an inherited one are
        // handled alike. When neither exists, the write creates an own property with all three
        // attributes.
        LookupChain(object, &found, name);
        if (IsAccessorProperty(&found)) {
            JS_CallSetter(object, value, &found);
            return;
        }
        RValue descriptor = *value;
        descriptor.flags = kAllAttributes;
        Define(object, name, &descriptor, false);
        return;
    }
    RValue descriptor = *value;
    // Keeping the present flags makes this a change of value alone. With flags from the incoming
    // value, a put could alter attributes, or be rejected for asking a non-configurable property
    // to become configurable.
    descriptor.flags = own.flags;
    // Indexed arguments live in the holder, not among the object's own variables, so they need
    // their own route; other names end up in Define again.
    if (object->className != nullptr && strcmp(object->className, "Arguments") == 0) Arguments_Put(object, &descriptor, name);
    else Define(object, name, &descriptor, false);
}

// Checks run from the loosest case to the strictest, and nothing is stored until all have passed,
// so a rejection leaves the property as it was.
int32_t JS_DefineOwnProperty(CScriptObject* object, const char* name, RValue* descriptor, bool throwOnReject)
{
    const int32_t reject = throwOnReject ? 2 : 0;
    WriteOwnerScope owner(object);
    RValue current;
    GetOwn(object, &current, name);
    const uint32_t wanted = descriptor->flags & kAttributeMask;
    auto store = [&](uint32_t attributes) {
        const int32_t id = Variable_GetOrAddSlot(name);
        // Ids that cannot be stored by slot, or slots that cannot be had, fall back to adding the
        // value by name.
        RValue* slot = SlotId_IsStorable(id) ? object->GetOrAddSlot(id) : nullptr;
        if (slot == nullptr) {
            RValue v = *descriptor;
            v.flags = attributes;
            object->AddValue(name, &v, attributes);
            return;
        }
        // The descriptor may be the slot itself; copying would then release the value before
        // taking it.
        if (slot != descriptor) {
            RValue_Copy(slot, descriptor);
        }
        // The copy brought over the descriptor's whole flags word. Only the three attribute bits
        // are replaced by the decided ones; the other flags stay.
        slot->flags = (descriptor->flags & ~kAttributeMask) | attributes;
    };
    if (Absent(&current)) {
        if (!object->IsExtensible()) return reject;
        store(wanted);
        return 1;
    }
    // An unset descriptor has nothing to apply to an existing property, so this succeeds without a
    // change.
    if ((descriptor->kind & KIND_MASK) == VALUE_UNSET) return 1;
    const uint32_t have = current.flags & kAttributeMask;
    // Redefining with the same value and attributes succeeds even on a property that is neither
    // configurable nor writable, so this must precede the rejections.
    if (JS_SameValue(descriptor, &current) && wanted == have) return 1;
    const bool configurable = (have & RVFLAG_CONFIGURABLE) != 0;
    if (!configurable) {
        if ((wanted & RVFLAG_CONFIGURABLE) != 0) return reject;
        if ((wanted & RVFLAG_ENUMERABLE) != 0 && (have & RVFLAG_ENUMERABLE) == 0) return reject;
    }
    uint32_t attributes = wanted;
    const bool currentAccessor = IsAccessorProperty(&current);
    const bool newAccessor = IsAccessorProperty(descriptor);
    if (currentAccessor != newAccessor) {
        if (!configurable) return reject;
        // When a property changes between data and accessor, enumerable and configurable survive
        // only if both old and new have them, while writable comes from the new one. With
        // configurable and writable held and all three wanted, the result is configurable and
        // writable.
        attributes = (wanted & RVFLAG_WRITABLE) | (wanted & have & (RVFLAG_ENUMERABLE | RVFLAG_CONFIGURABLE));
    } else if (currentAccessor) {
        VM_Error("these are both accessors i guess??");
    } else if (!configurable && (have & RVFLAG_WRITABLE) == 0) {
        // A read-only, non-configurable value of 5 cannot be defined as 6, nor made writable
        // again.
        if ((wanted & RVFLAG_WRITABLE) != 0 || !JS_SameValue(descriptor, &current)) return reject;
    }
    store(attributes);
    return 1;
}

// The answer for the script goes to out; the return value is the slot that was emptied, or null
// when nothing was.
RValue* JS_DeleteProperty(CScriptObject* object, RValue* out, const char* name, bool strict)
{
    if (name[0] != 0 && AllDigits(name) && object->className != nullptr && strcmp(object->className, "Arguments") == 0) {
        CScriptObject* holder = ArgumentsHolder(object);
        const int64_t n = DigitIndex(name);
        // An index inside the declared range is cleared and reported as deleted; one outside it,
        // or a missing holder, reports false.
        if (holder != nullptr && n >= 0 && n < holder->declaredSlotCount) {
            RValue* slot = holder->GetOrAddSlot(static_cast<int32_t>(n));
            if (slot != nullptr) RValue_Clear(slot);
            RValue_SetBool(out, true);
            return slot;
        }
        RValue_SetBool(out, false);
        return nullptr;
    }
    const int32_t id = Variable_GetSlot(name);
    // A name without a usable slot cannot be on the object, and deleting what is not there counts
    // as success.
    if (id < 0 || !SlotId_IsStorable(id)) {
        RValue_SetBool(out, true);
        return nullptr;
    }
    RValue* slot = object->GetOrAddSlot(id);
    if (slot == nullptr || (slot->kind & KIND_MASK) == VALUE_UNSET) {
        RValue_SetBool(out, true);
        return nullptr;
    }
    if ((slot->flags & RVFLAG_CONFIGURABLE) != 0) {
        RValue_Clear(slot);
        RValue_SetUnset(slot);
        RValue_SetBool(out, true);
        return slot;
    }
    RValue_SetBool(out, false);
    if (strict) VM_Error("Trying to delete a non-configurable variable in a strict mode script.");
    return nullptr;
}

int32_t JS_HasInstance(CScriptObject* constructor, const RValue* value)
{
    // Tested before the constructor, so a non-object value gives 0 even when the constructor has
    // no prototype object.
    if ((value->kind & KIND_MASK) != VALUE_OBJECT || value->obj == nullptr) return 0;
    RValue* proto = constructor != nullptr ? constructor->FindOwnSlot(0) : nullptr;
    if (proto == nullptr || (proto->kind & KIND_MASK) != VALUE_OBJECT || proto->obj == nullptr) return 2;
    // Starts at the value's prototype, so the constructor's prototype object is not an instance by
    // being itself.
    for (CScriptObject* p = value->obj->prototype; p != nullptr; p = p->prototype) {
        GC_WriteBarrier(value->obj, p);
        if (p == proto->obj) return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Arguments object

void Arguments_GetOwnProperty(CScriptObject* arguments, RValue* out, const char* name)
{
    RValue_SetUnset(out);
    if (AllDigits(name)) {
        CScriptObject* holder = ArgumentsHolder(arguments);
        const int64_t n = DigitIndex(name);
        if (holder != nullptr && n >= 0 && n < holder->declaredSlotCount) {
            if (RValue* v = holder->FindOwnSlot(static_cast<int32_t>(n))) RValue_Copy(out, v);
            else RValue_SetUndefined(out);
            return;
        }
    }
    JS_GetOwnProperty(arguments, out, name);
}

void Arguments_Put(CScriptObject* arguments, const RValue* value, const char* name)
{
    if (AllDigits(name)) {
        CScriptObject* holder = ArgumentsHolder(arguments);
        const int64_t n = DigitIndex(name);
        if (holder == nullptr || n < 0) return;
        // The slot written belongs to the holder, so the holder is named as owner, not the
        // arguments object.
        WriteOwnerScope owner(holder);
        if (RValue* slot = holder->GetOrAddSlot(static_cast<int32_t>(n))) RValue_Copy(slot, value);
        return;
    }
    RValue descriptor = *value;
    Define(arguments, name, &descriptor, false);
}

void JS_CreateArguments(RValue* out, CScriptObject* method, int32_t argc, const RValue* args)
{
    Struct_Create(out);
    if ((out->kind & KIND_MASK) != VALUE_OBJECT || out->obj == nullptr) return;
    CScriptObject* o = out->obj;
    WriteOwnerScope owner(o);
    // Must come before callee is defined below, since JS_DefineOwnProperty rejects new names on an
    // object that is not extensible.
    o->flags |= OBJFLAG_EXTENSIBLE;
    o->getOwnProperty = Arguments_GetOwnProperty;
    // Put and delete recognise an arguments object by comparing this exact text; only lookup goes
    // through the hook.
    o->className = "Arguments";
    RValue length = RValue_MakeReal(argc);
    o->AddValue("length", &length, RVFLAG_CONFIGURABLE | RVFLAG_WRITABLE);
    // The holder covers the larger of passed and declared parameters. One argument to a method of
    // length 3 gives three slots: "0" is the argument, "1" and "2" read undefined, and "3" is
    // looked up as an ordinary name. "length" still says 1.
    int32_t declared = argc;
    if (method != nullptr) {
        if (RValue* len = method->FindOwnSlot(Method_LengthSlot())) {
            const int32_t n = RValue_ToInt32(len);
            if (n > declared) declared = n;
        }
    }
    CScriptObject* holder = CScriptObject_Alloc(declared, VALUE_UNDEFINED, OBJECT_KIND_STRUCT);
    if (holder != nullptr) {
        if (holder->tableSlot < 0) holder->Register();
        {
            WriteOwnerScope holderOwner(holder);
            for (int32_t i = argc - 1; i >= 0; --i) {
                if (RValue* slot = holder->GetOrAddSlot(i)) {
                    RValue_Copy(slot, &args[i]);
                    // The copy carried the argument's own flags along; they are replaced so that
                    // each element starts with all three attributes.
                    slot->flags = kAllAttributes;
                }
            }
        }
        o->AddObjectAt(s_argumentsHolderSlot, holder, 0);
    }
    if (method != nullptr) {
        RValue callee;
        callee.obj = method;
        // No enumerable bit, as with length, so both stay out of enumeration.
        callee.flags = RVFLAG_CONFIGURABLE | RVFLAG_WRITABLE;
        callee.kind = VALUE_OBJECT;
        Define(o, "callee", &callee, false);
    }
}

// ---------------------------------------------------------------------------

void Props_InstallServices()
{
    g_ObjectModelServices.getOwnProperty = JS_GetOwnProperty;
    g_ObjectModelServices.deleteProperty = JS_DeleteProperty;
    g_ObjectModelServices.defineOwnProperty = JS_DefineOwnProperty;
    g_ObjectModelServices.structToString = Struct_ToStringBuiltin;
    g_ObjectModelServices.propertyCreate = Property_Create;
    g_ObjectModelServices.propertyGet = Property_Get;
    // Stores into a slot holding a property go to its setter: without this
    // a script's write made an own variable that hid the property.
    g_ArrayPropertySet = [](RValue* slot, const RValue* x, CScriptObject* self, int32_t index) {
        // True is returned even if the slot held no property, since Property_Set has then stored a
        // copy itself.
        Property_Set(slot, x, self, index);
        return true;
    };
    g_ObjectModelServices.cloneVariables = Variable_CloneVariables;
    g_ObjectModelServices.clearWeakRefTarget = WeakRef_ClearTarget;
    g_ValueServices.appendStructText = StructText_Append;
}
