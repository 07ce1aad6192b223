#include "vm/RefArray.h"

#include <cstring>
#include <new>

#include "Platform/MemoryManager.h"
#include "Platform/Prefault.h"
#include "vm/Error.h"
#include "vm/GCHooks.h"
#include "vm/VariableMap.h"

bool g_ArrayCopyOnWrite = true;
int64_t g_ArrayOwnerStamp = 0;
ArrayIndexError g_ArrayIndexError = {false, 0, 0};
CScriptObject* g_ArrayVariableOwner = nullptr;
CScriptObject* g_ArrayElementHolder = nullptr;
uint32_t g_ArrayReferenceSerial = 0;
bool (*g_ArrayPropertySet)(RValue* slot, const RValue* x, CScriptObject* self, int32_t index) = nullptr;

namespace {

// Growth below this leaves its few new pages to be faulted in by the clear.
constexpr size_t kPopulateMinBytes = size_t(256) << 10;

// Grows the storage to hold `wanted` slots (computed in 64 bits by callers),
// the new ones reading as the number 0. False, storage unchanged, when the
// count does not fit a 32-bit length or memory ran out (the allocator
// reports that).
bool GrowStorage(RefArray* a, int64_t wanted)
{
    if (wanted <= a->capacity)
        return true;
    if (wanted > INT32_MAX)
        return false;
    if (wanted <= static_cast<int64_t>(a->capacity) + a->spare) {
        // Spare slots are zero already: nothing stores past the capacity.
        a->spare -= static_cast<int32_t>(wanted - a->capacity);
        a->capacity = static_cast<int32_t>(wanted);
        return true;
    }
    // Storage that grows by steps keeps half its new size spare, so that
    // element-by-element appends move it a logarithmic number of times. A
    // first allocation or a jump past twice the storage is taken exactly.
    const int64_t held = static_cast<int64_t>(a->capacity) + a->spare;
    int64_t slots = wanted;
    if (a->elements != nullptr && wanted <= 2 * held)
        slots = wanted + wanted / 2 <= INT32_MAX ? wanted + wanted / 2 : INT32_MAX;
    auto* grown = static_cast<RValue*>(QV_REALLOC(a->elements, static_cast<uint64_t>(slots) * sizeof(RValue)));
    if (grown == nullptr)
        return false;
    // The clear below touches every new page: a large growth makes them
    // present in one call first rather than taking a fault per 4 KB page,
    // which on a virtual machine costs several times the call's share.
    const size_t added = static_cast<size_t>(slots - held) * sizeof(RValue);
    if (added >= kPopulateMinBytes)
        Memory_Populate(grown + held, added);
    // Past the old storage the block holds whatever the allocator left.
    memset(static_cast<void*>(grown + held), 0, added);
    a->elements = grown;
    a->capacity = static_cast<int32_t>(wanted);
    a->spare = static_cast<int32_t>(slots - wanted);
    return true;
}

// Element slots handed out by nested writes, so that a pointer value is
// followed only when it is one of them and its array still holds it. The
// newest kElementRefs references are kept (a ring); an older one is simply
// refused. References are consumed right after they are made (the next
// instruction or builtin), so the ring only has to outlast an expression.
constexpr uint32_t kElementRefs = 1024;
constexpr uint32_t kElementRefTable = 2 * kElementRefs; // power of two, load <= 1/2

struct ElementRef {
    RValue* slot;
    CScriptObject* holder; // compared as an address until it is known live
    RefArray* array;
    int32_t index;
};
ElementRef s_elementRefs[kElementRefs];
uint16_t s_elementRefTable[kElementRefTable]; // ring position + 1; 0 empty
uint32_t s_elementRefNext = 0;

inline uint32_t ElementRefHome(const RValue* slot)
{
    const uint64_t h = (reinterpret_cast<uintptr_t>(slot) >> 4) * 0x9E3779B97F4A7C15ull;
    return static_cast<uint32_t>(h >> 32) & (kElementRefTable - 1);
}

// Table position of a slot's entry, or kElementRefTable.
uint32_t ElementRefFind(const RValue* slot)
{
    constexpr uint32_t mask = kElementRefTable - 1;
    for (uint32_t i = ElementRefHome(slot);; i = (i + 1) & mask) {
        const uint16_t e = s_elementRefTable[i];
        if (e == 0)
            return kElementRefTable;
        if (s_elementRefs[e - 1].slot == slot)
            return i;
    }
}

void ElementRefRemoveAt(uint32_t at)
{
    constexpr uint32_t mask = kElementRefTable - 1;
    s_elementRefs[s_elementRefTable[at] - 1].slot = nullptr;
    uint32_t hole = at;
    for (uint32_t j = (at + 1) & mask; s_elementRefTable[j] != 0; j = (j + 1) & mask) {
        const uint32_t home = ElementRefHome(s_elementRefs[s_elementRefTable[j] - 1].slot);
        if (((j - home) & mask) >= ((j - hole) & mask)) {
            s_elementRefTable[hole] = s_elementRefTable[j];
            hole = j;
        }
    }
    s_elementRefTable[hole] = 0;
}

void ElementRefRecord(RValue* slot, RefArray* a, int32_t index)
{
    const uint32_t existing = ElementRefFind(slot);
    if (existing != kElementRefTable)
        ElementRefRemoveAt(existing);
    ElementRef& e = s_elementRefs[s_elementRefNext];
    if (e.slot != nullptr)
        ElementRefRemoveAt(ElementRefFind(e.slot));
    e = ElementRef{slot, a->holder, a, index};
    uint32_t i = ElementRefHome(slot);
    while (s_elementRefTable[i] != 0)
        i = (i + 1) & (kElementRefTable - 1);
    s_elementRefTable[i] = static_cast<uint16_t>(s_elementRefNext + 1);
    s_elementRefNext = (s_elementRefNext + 1) % kElementRefs;
}

void SetIndexError(int32_t index, int32_t length)
{
    g_ArrayIndexError = ArrayIndexError{true, index, length};
}

bool IsProperty(const RValue* v)
{
    return v->kind == VALUE_OBJECT && v->obj != nullptr && v->obj->objectKind == OBJECT_KIND_PROPERTY;
}

// Property-aware read of a slot for the given index.
void PropertyAwareRead(RValue* r, const RValue* slot, CScriptObject* self, int32_t index)
{
    if (IsProperty(slot) && g_ObjectModelServices.propertyGet != nullptr) {
        g_ObjectModelServices.propertyGet(r, slot, self, index);
        return;
    }
    RValue_Copy(r, slot);
}

// Property-aware store of x into slot.
void PropertyAwareStore(RValue* slot, const RValue* x, CScriptObject* self, int32_t index)
{
    if (slot == x)
        return;
    if (IsProperty(slot) && g_ArrayPropertySet != nullptr && g_ArrayPropertySet(slot, x, self, index))
        return;
    RValue_Copy(slot, x);
}

// Makes v a new empty array (its previous payload released) and records the
// holder under `owner` (or the write-owner stack's top when owner is null
// and useStack is set).
void MakeNewArray(RValue* v, CScriptObject* owner, bool useStack)
{
    RValue_Free(v);
    RefArray* fresh = RefArray_Create();
    v->arr = fresh;
    v->flags = 0;
    v->kind = VALUE_ARRAY;
    if (fresh == nullptr)
        return;
    if (useStack)
        GC_WriteBarrier(fresh->holder);
    else
        GC_WriteBarrier(owner, fresh->holder);
}

void CopyElements(RefArray* to, const RefArray* from, int32_t start, int32_t count)
{
    GC_PushWriteOwner(to->holder);
    for (int32_t i = 0; i < count; ++i) {
        const int64_t s = static_cast<int64_t>(start) + i;
        if (s < 0 || s >= from->length)
            continue;
        RValue_Copy(&to->elements[i], &from->elements[s]);
    }
    GC_PopWriteOwner();
}

} // namespace

// ---------------------------------------------------------------------------
// Holder

CArrayObject::CArrayObject()
{
    objectKind = OBJECT_KIND_ARRAY;
    defaultKind = VALUE_UNSET;
    Register();
}

CArrayObject::~CArrayObject()
{
    if (array != nullptr) {
        for (int32_t i = 0; i < array->length; ++i)
            RValue_Clear(&array->elements[i]);
        QV_FREE(array->elements);
        QV_FREE(array);
        array = nullptr;
    }
    if (tableSlot >= 0) {
        ObjectSlot_Release(tableSlot);
        tableSlot = -1;
    }
}

bool CArrayObject::Mark(uint32_t* liveBits, int32_t bitCount)
{
    if (!CScriptObject::Mark(liveBits, bitCount))
        return false;
    if (array != nullptr) {
        for (int32_t i = 0; i < array->length; ++i) {
            const RValue& e = array->elements[i];
            const uint32_t kind = e.kind & KIND_MASK;
            if (kind == VALUE_ARRAY && e.arr != nullptr)
                GC_Remember(e.arr->holder, false);
            else if ((kind == VALUE_OBJECT || kind == VALUE_ACCESSOR) && e.obj != nullptr)
                GC_Remember(e.obj, false);
        }
    }
    return true;
}

void CArrayObject::Free(bool keepMap)
{
    CScriptObject::Free(keepMap);
    delete this;
}

// ---------------------------------------------------------------------------
// Records

RefArray* Array_MakeFresh(RValue* v, CScriptObject* owner)
{
    RValue_Free(v);
    RefArray* fresh = RefArray_Create();
    v->arr = fresh;
    v->flags = 0;
    v->kind = VALUE_ARRAY;
    if (fresh != nullptr) GC_WriteBarrier(owner, fresh->holder);
    return fresh;
}

RefArray* RefArray_Create()
{
    auto* array = static_cast<RefArray*>(QV_ALLOC(sizeof(RefArray)));
    if (array == nullptr)
        return nullptr;
    // Cleared: no elements, stamp 0, count 0, flags 0.
    auto* holder = new (std::nothrow) CArrayObject();
    if (holder == nullptr) {
        QV_FREE(array);
        return nullptr;
    }
    holder->array = array;
    array->holder = holder;
    if (g_ArrayCopyOnWrite)
        array->count = 1; // the value that is about to hold it
    return array;
}

bool RefArray_Grow(RefArray* a, int64_t wanted)
{
    return GrowStorage(a, wanted);
}

RefArray* RefArray_Copy(const RefArray* source, int32_t start, int32_t count)
{
    if (source == nullptr)
        return nullptr;
    RefArray* copy = RefArray_Create();
    if (copy == nullptr)
        return nullptr;
    copy->ownerStamp = g_ArrayOwnerStamp;
    if (count == INT32_MAX)
        count = source->length;
    if (count > 0) {
        if (!GrowStorage(copy, count))
            return copy;
        copy->length = count;
        CopyElements(copy, source, start, count);
    }
    return copy;
}

void RefArray_Free(RefArray* array)
{
    if (array == nullptr)
        return;
    delete array->holder; // frees the record too
}

CScriptObject* RefArray_HolderObject(const RefArray* array)
{
    return array->holder;
}

bool RefArray::Resize(int32_t n)
{
    if (n < 0)
        n = 0;
    if (!GrowStorage(this, n))
        return false;
    for (int32_t i = n; i < length; ++i)
        RValue_Clear(&elements[i]);
    length = n;
    return true;
}

void RefArray::SetElement(const RValue* x, CScriptObject* self, int32_t i)
{
    if ((flags & ARRAY_FLAG_IMMUTABLE) != 0) {
        VM_Error("Unable to write to immutable array");
        return;
    }
    if (i < 0) {
        SetIndexError(i, length);
        return;
    }
    // x may be one of this array's own slots: keep its bits, since growing
    // moves the storage. The slot keeps its reference; the store adds one.
    const RValue value = *x;
    const bool isOwnSlot = elements != nullptr && x >= elements && x < elements + capacity;
    if (i >= length) {
        const int64_t needed = static_cast<int64_t>(i) + 1;
        if (needed > capacity) {
            int64_t wanted = needed;
            if ((flags & ARRAY_FLAG_GROW_BY_HALF) != 0) {
                const int64_t half = static_cast<int64_t>(capacity) * 3 / 2;
                if (half > wanted)
                    wanted = half > INT32_MAX ? needed : half;
            }
            if (!GrowStorage(this, wanted)) {
                SetIndexError(i, length);
                return;
            }
        }
        length = static_cast<int32_t>(needed);
    }
    RValue* slot = &elements[i];
    GC_PushWriteOwner(holder);
    // Storing a slot into itself changes nothing.
    if (!(isOwnSlot && slot == x))
        PropertyAwareStore(slot, &value, self, i);
    GC_PopWriteOwner();
}

// ---------------------------------------------------------------------------
// Variable-level access

void Array_SetElement(RValue* v, const RValue* x, CScriptObject* self, int32_t i)
{
    const bool isArray = (v->kind & KIND_MASK) == VALUE_ARRAY;
    if (!isArray && i == ARRAY_NO_INDEX) {
        PropertyAwareStore(v, x, self, i);
        return;
    }
    if (IsProperty(v)) {
        PropertyAwareStore(v, x, self, i);
        return;
    }
    if (!isArray) {
        MakeNewArray(v, nullptr, true);
    } else if (i == ARRAY_NO_INDEX) {
        if (v != x)
            RValue_Copy(v, x);
        return;
    }
    if (v->arr == nullptr) {
        MakeNewArray(v, nullptr, true);
        if (v->arr == nullptr)
            return;
    }
    RefArray* a = v->arr;
    if (g_ArrayCopyOnWrite && a->ownerStamp != g_ArrayOwnerStamp && a->count != 1) {
        RefArray* copy = RefArray_Copy(a, 0, a->length);
        if (copy == nullptr)
            return;
        --a->count;
        v->arr = copy;
        // The stored copy's owner: the write-owner stack's top, else the
        // global object. Without a known global object the stack's top (or
        // none) serves.
        GC_WriteBarrier(copy->holder);
        a = copy;
    }
    if (a->ownerStamp == 0)
        a->ownerStamp = g_ArrayOwnerStamp;
    a->SetElement(x, self, i);
}

bool Array_GetElementRef(RValue* r, RValue* v, CScriptObject* self, int32_t i, bool nestedWrite, bool mayGrow)
{
    if (i == ARRAY_NO_INDEX) {
        if (IsProperty(v)) {
            PropertyAwareRead(r, v, self, i);
            return true;
        }
        if (g_ArrayCopyOnWrite && v->kind == VALUE_ARRAY && v->arr != nullptr && v->arr->ownerStamp == 0)
            v->arr->ownerStamp = g_ArrayOwnerStamp;
        RValue_Copy(r, v);
        return true;
    }
    if ((v->kind & KIND_MASK) != VALUE_ARRAY) {
        if (!nestedWrite) {
            if (!IsProperty(v))
                VM_Error("trying to index a variable which is not an array");
            PropertyAwareRead(r, v, self, i);
            return true;
        }
        MakeNewArray(v, g_ArrayVariableOwner, false);
    }
    RefArray* a = v->arr;
    if (a == nullptr) {
        SetIndexError(i, 0);
        RValue_Free(r);
        RValue_SetReal(r, 0.0);
        return false;
    }
    if (a->ownerStamp == 0)
        a->ownerStamp = g_ArrayOwnerStamp;
    if (i < 0) {
        SetIndexError(i, a->length);
        RValue_Free(r);
        RValue_SetReal(r, 0.0);
        return false;
    }
    if (nestedWrite && mayGrow) {
        if (i >= a->length) {
            // Grows the shared record: every value sharing it sees the length.
            const int64_t needed = static_cast<int64_t>(i) + 1;
            if (!GrowStorage(a, needed)) {
                SetIndexError(i, a->length);
                RValue_Free(r);
                RValue_SetReal(r, 0.0);
                return false;
            }
            a->length = static_cast<int32_t>(needed);
        }
        if (g_ArrayCopyOnWrite && a->ownerStamp != g_ArrayOwnerStamp) {
            RefArray* copy = RefArray_Copy(a, 0, a->length);
            if (copy != nullptr) {
                --a->count;
                v->arr = copy;
                GC_WriteBarrier(g_ArrayVariableOwner, copy->holder);
                a = copy;
            }
        }
    }
    if (i >= a->length) {
        SetIndexError(i, a->length);
        RValue_Free(r);
        RValue_SetReal(r, 0.0);
        return false;
    }
    RValue* slot = &a->elements[i];
    if (nestedWrite) {
        if ((slot->kind & KIND_MASK) != VALUE_ARRAY)
            MakeNewArray(slot, a->holder, false);
        RValue_Free(r);
        r->ptr = slot;
        r->flags = g_ArrayReferenceSerial;
        r->kind = VALUE_PTR;
        ElementRefRecord(slot, a, i);
        g_ArrayElementHolder = a->holder;
        return true;
    }
    PropertyAwareRead(r, slot, self, i);
    g_ArrayElementHolder = nullptr;
    return true;
}

void Array_PushValue(RefArray* array, const RValue* value)
{
    if (array == nullptr)
        return;
    const RValue copy = *value; // value may live in the storage about to move
    const int64_t needed = static_cast<int64_t>(array->length) + 1;
    if (!GrowStorage(array, needed))
        return;
    array->length = static_cast<int32_t>(needed);
    RValue* slot = &array->elements[needed - 1];
    RValue_Clear(slot);
    GC_PushWriteOwner(array->holder);
    RValue_Copy(slot, &copy);
    GC_PopWriteOwner();
}

void RValue_CreateMixedArray(RValue* r, int32_t count, const double* numbers, const char* const* texts)
{
    RefArray* a = RefArray_Create();
    r->arr = a;
    r->flags = 0;
    r->kind = VALUE_ARRAY;
    if (a == nullptr || count <= 0 || !GrowStorage(a, count))
        return;
    a->length = count;
    for (int32_t i = 0; i < count; ++i) {
        if (texts != nullptr && texts[i] != nullptr)
            RValue_InitString(&a->elements[i], texts[i]);
        else
            RValue_SetReal(&a->elements[i], numbers[i]);
    }
}

RefArray* Array_NewResult(RValue& result, int32_t length)
{
    RefArray* a = RefArray_Create();
    if (RValue_HoldsReference(result.kind)) RValue_Free(&result);
    if (a == nullptr || (length != 0 && !a->Resize(length))) {
        RValue_SetUndefined(&result);
        return nullptr;
    }
    a->ownerStamp = g_ArrayOwnerStamp;
    result.v64 = 0;
    result.arr = a;
    result.flags = 0;
    result.kind = VALUE_ARRAY;
    return a;
}

void RValue_CreateNumberArray(RValue* r, int32_t count, const double* numbers)
{
    RValue_CreateMixedArray(r, count, numbers, nullptr);
}

RValue* Array_FollowElementRef(const RValue* v)
{
    if ((v->kind & KIND_MASK) != VALUE_PTR || v->ptr == nullptr)
        return nullptr;
    auto* slot = static_cast<RValue*>(v->ptr);
    const uint32_t at = ElementRefFind(slot);
    if (at == kElementRefTable)
        return nullptr;
    const ElementRef& e = s_elementRefs[s_elementRefTable[at] - 1];
    // The holder's memory is read only once the object table vouches for it.
    CScriptObject* holder = ObjectTable_FindLive(e.holder);
    if (holder == nullptr || holder->objectKind != OBJECT_KIND_ARRAY)
        return nullptr;
    const RefArray* a = static_cast<CArrayObject*>(holder)->array;
    if (a != e.array || a == nullptr || e.index >= a->length || a->elements + e.index != slot)
        return nullptr;
    return slot;
}
