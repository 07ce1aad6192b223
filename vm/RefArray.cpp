#include "vm/RefArray.h"

#include <cstring>

#include "Platform/MemoryManager.h"

bool g_ArrayCopyOnWrite = true;
int64_t g_ArrayOwnerStamp = 0;

RefArray* RefArray_Create()
{
    auto* array = static_cast<RefArray*>(QV_ALLOC(sizeof(RefArray)));
    if (array == nullptr)
        return nullptr;
    // Cleared: no holder yet, no elements, stamp 0, count 0, flags 0.
    if (g_ArrayCopyOnWrite)
        array->count = 1; // the value that is about to hold it
    return array;
}

bool RefArray::Resize(int32_t n)
{
    if (n < 0)
        n = 0;
    if (n > capacity) {
        auto* grown = static_cast<RValue*>(QV_REALLOC(elements, static_cast<uint64_t>(n) * sizeof(RValue)));
        if (grown == nullptr)
            return false;
        // A pool block may hand back more than was asked for before; the new
        // slots must read as the number 0 whatever the old block held.
        memset(grown + capacity, 0, static_cast<size_t>(n - capacity) * sizeof(RValue));
        elements = grown;
        capacity = n;
    }
    for (int32_t i = n; i < length; ++i)
        RValue_Clear(&elements[i]);
    length = n;
    return true;
}

void RefArray_Free(RefArray* array)
{
    if (array == nullptr)
        return;
    for (int32_t i = 0; i < array->length; ++i)
        RValue_Clear(&array->elements[i]);
    QV_FREE(array->elements);
    QV_FREE(array);
}

CScriptObject* RefArray_HolderObject(const RefArray* array)
{
    // CArrayObject derives from CScriptObject alone and is not defined yet;
    // this becomes a static_cast once it is. Until then holders are null.
    return reinterpret_cast<CScriptObject*>(array->holder);
}
