// The script-visible growable array of values.
#pragma once

#include <cstdint>

#include "data/ds/DsCore.h"

class CDS_List : public DsContainer {
public:
    CDS_List() { containerType = DS_TYPE_LIST; }
    ~CDS_List() override;

    void Add(const RValue* value);
    // Before the position; outside 0..length nothing happens.
    void Insert(int32_t position, const RValue* value);
    // Stores at the position, extending the list; out (optional) receives
    // the old value. A negative position is an error.
    void Set(int32_t position, const RValue* value, RValue* out);
    void Replace(int32_t position, const RValue* value);
    void Delete(int32_t position);
    // Destroys marked nested containers, empties the list (capacity kept),
    // detaches the proxy. Takes the data-structure lock.
    void Clear();
    // A copy of the source's elements (null: Clear). Copying onto itself
    // does nothing.
    void Copy(const CDS_List* source);
    void Shuffle();
    // Sorts with the value ordering; ascending or descending.
    void Sort(bool ascending);

    int32_t Length() const { return m_length; }
    int32_t Capacity() const { return m_capacity; }
    RValue* Items() { return m_items; }
    const RValue* Items() const { return m_items; }
    const RValue* At(int32_t i) const { return i >= 0 && i < m_length ? &m_items[i] : nullptr; }
    RValue* At(int32_t i) { return i >= 0 && i < m_length ? &m_items[i] : nullptr; }
    void MarkChildren() override;

private:
    void Reserve(int32_t capacity);

    int32_t m_length = 0;
    int32_t m_capacity = 0;
    RValue* m_items = nullptr;
};

// A new list's index (takes the lock).
int32_t DsList_Create();
int32_t DsList_AllocSlot();
CDS_List* DsList_Get(int32_t index);
void DsList_ClearByIndex(int32_t index);
void DsList_AddInt64(int32_t index, int64_t value);
void DsList_AddMap(int32_t list, int32_t map);
void DsMap_ClearByIndex(int32_t index);
void DsMap_AddList(int32_t map, const char* key, int32_t list);

void DsList_RegisterBuiltins();
