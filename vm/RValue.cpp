#include "vm/RValue.h"
#include "vm/RValueStruct.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <new>

#include "Platform/MemoryManager.h"
#include "vm/GCHooks.h"
#include "vm/RefArray.h"


void RValue_AddRef(RValue* dest, const RValue* src)
{
    switch (src->kind & KIND_MASK) {
    case VALUE_STRING: {
        RefString* record = src->str;
        dest->str = record;
        if (record != nullptr)
            ++record->count; // increments happen on the main thread only
        break;
    }
    case VALUE_ARRAY: {
        RefArray* array = src->arr;
        dest->arr = array;
        if (array == nullptr)
            break;
        if (g_ArrayCopyOnWrite) {
            ++array->count;
            if (array->ownerStamp == 0)
                array->ownerStamp = g_ArrayOwnerStamp;
        }
        GC_WriteBarrier(RefArray_HolderObject(array));
        break;
    }
    case VALUE_OBJECT:
        dest->obj = src->obj;
        if (src->obj != nullptr)
            GC_WriteBarrier(src->obj);
        break;
    default:
        break;
    }
}

void RValue_FreeSlow(RValue* v)
{
    switch (v->kind & KIND_MASK) {
    case VALUE_STRING:
        if (v->str != nullptr)
            RefString_Release(v->str);
        v->v64 = 0;
        break;
    case VALUE_ARRAY:
        if (g_ArrayCopyOnWrite && v->arr != nullptr) {
            --v->arr->count;
            if (v->arr->ownerStamp == 0)
                v->arr->ownerStamp = g_ArrayOwnerStamp;
        }
        break;
    case VALUE_PTR:
        if ((v->flags & RVFLAG_OWNED_POINTER) != 0 && v->ptr != nullptr) {
            delete static_cast<RValueOwnedObject*>(v->ptr);
            // The pointee is gone: a second free of the same value must not
            // delete it again.
            v->ptr = nullptr;
        }
        break;
    default:
        break;
    }
}

void RValue_CopySlow(RValue* dest, const RValue* src)
{
    const uint32_t oldKind = dest->kind & KIND_MASK;
    if (RValue_HoldsReference(oldKind))
        RValue_Free(dest);

    dest->kind = src->kind;
    dest->flags = src->flags;
    const uint32_t newKind = src->kind & KIND_MASK;
    if (RValue_HoldsReference(newKind)) {
        RValue_AddRef(dest, src);
        return;
    }
    if (newKind == VALUE_UNDEFINED) {
        // Freeing leaves an array or struct payload in place, so the dropped
        // object is still at hand.
        if (CScriptObject* dropped = RefArray_ValueObject(oldKind, dest))
            GC_NoteDroppedObject(dropped);
    }
    dest->v64 = src->v64;
}

// Values belong to the main thread, but the collector may release strings
// from its free thread: the decrement is one atomic operation instead of a
// global lock, so releases on any thread need no lock and still never lose
// a count. Only the thread that takes the count to zero frees the record.
void RefString_Release(RefString* record)
{
    if (std::atomic_ref<int32_t>(record->count).fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    if (record->length >= 0)
        QV_FREE(const_cast<char*>(record->text));
    record->text = nullptr;
    record->length = 0;
    QV_FREE(record);
}

void String_InitRefCounted(RefString* record, int32_t length)
{
    if (length < 0)
        length = 0;
    record->text = static_cast<char*>(QV_ALLOC_NOCLEAR(static_cast<uint64_t>(length) + 1));
    record->count = 1;
    record->length = length;
}

char* String_Duplicate(const char* text)
{
    if (text == nullptr)
        return nullptr;
    const size_t length = strlen(text);
    auto* copy = static_cast<char*>(QV_ALLOC_NOCLEAR(static_cast<uint64_t>(length) + 1));
    if (copy != nullptr)
        memcpy(copy, text, length + 1);
    return copy;
}

RefString* RefString_CreateN(const char* text, int32_t length)
{
    auto* record = static_cast<RefString*>(QV_ALLOC_NOCLEAR(sizeof(RefString)));
    if (record == nullptr)
        return nullptr;
    record->count = 1;
    if (text == nullptr || length < 0) {
        record->text = nullptr;
        record->length = 0;
        return record;
    }
    auto* copy = static_cast<char*>(QV_ALLOC_NOCLEAR(static_cast<uint64_t>(length) + 1));
    if (copy == nullptr) {
        QV_FREE(record);
        return nullptr;
    }
    memcpy(copy, text, static_cast<size_t>(length));
    copy[length] = '\0';
    record->text = copy;
    record->length = length;
    return record;
}

RefString* RefString_Create(const char* text)
{
    if (text == nullptr)
        return RefString_CreateN(nullptr, 0);
    const size_t length = strlen(text);
    if (length >= static_cast<size_t>(INT32_MAX)) {
        // The record's length is 32 bits: such a text cannot be held.
        MemoryManager::ReportAllocFailure(static_cast<uint64_t>(length) + 1);
        return nullptr;
    }
    return RefString_CreateN(text, static_cast<int32_t>(length));
}

void RValue_InitString(RValue* v, const char* text)
{
    v->str = RefString_Create(text);
    v->kind = VALUE_STRING;
}

void RValue_SetStructOrUndefined(RValue* v, CScriptObject* object)
{
    RValue_Free(v);
    if (object == nullptr) {
        RValue_SetUndefined(v);
        return;
    }
    v->obj = object;
    v->flags = 0;
    v->kind = VALUE_OBJECT;
}

void RValue_SetString(RValue* v, const char* text)
{
    // The new record is made before the old one is released: the text may be
    // the value's own.
    RefString* record = RefString_Create(text);
    if (RValue_HoldsReference(v->kind))
        RValue_Free(v);
    v->v64 = 0;
    v->flags = 0;
    v->str = record;
    v->kind = VALUE_STRING;
}

void RValue_SetStringRecord(RValue* v, RefString* record)
{
    // Counted before the release, so that a value set to its own record
    // keeps it.
    if (record != nullptr)
        ++record->count;
    if (RValue_HoldsReference(v->kind))
        RValue_Free(v);
    v->flags = 0;
    v->str = record;
    v->kind = VALUE_STRING;
}
