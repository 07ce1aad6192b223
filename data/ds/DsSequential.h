// ds_stack, ds_queue and ds_priority: containers of values kept in slot
// arrays that grow 16 slots at a time.
#pragma once

#include <cstdint>

#include "data/ds/DsCore.h"

// Slot storage shared by the three: grows by realloc, new slots zeroed.
struct DsSlots {
    RValue* items = nullptr;
    int32_t capacity = 0;
    void Reserve(int32_t wanted);
    void Free();
};

class CDS_Stack : public DsContainer {
public:
    CDS_Stack() { containerType = DS_TYPE_STACK; }
    ~CDS_Stack() override;
    void Push(const RValue* value);
    // Moves the top value into out (undefined when empty); false when empty.
    bool Pop(RValue* out);
    void Clear();
    void Copy(const CDS_Stack* source);
    void MarkChildren() override;

    int32_t count = 0;
    DsSlots slots;
};

class CDS_Queue : public DsContainer {
public:
    CDS_Queue() { containerType = DS_TYPE_QUEUE; }
    ~CDS_Queue() override;
    void Enqueue(const RValue* value);
    bool Dequeue(RValue* out);
    void Clear();
    void Copy(const CDS_Queue* source);
    void MarkChildren() override;
    int32_t Size() const { return tail - head; }

    int32_t head = 0;
    int32_t tail = 0;
    DsSlots slots;
};

class CDS_Priority : public DsContainer {
public:
    CDS_Priority() { containerType = DS_TYPE_PRIORITY; }
    ~CDS_Priority() override;
    void Add(const RValue* value, const RValue* priority);
    void ChangePriority(const RValue* value, const RValue* priority);
    void DeleteValue(const RValue* value);
    // Index of the element with the lowest (highest) priority; -1 when empty.
    int32_t FindMin() const;
    int32_t FindMax() const;
    int32_t FindValue(const RValue* value) const;
    // Removes element i, moving its value into out (released when null).
    void RemoveAt(int32_t i, RValue* out);
    void Clear();
    void Copy(const CDS_Priority* source);
    void MarkChildren() override;

    int32_t count = 0;
    DsSlots values;
    DsSlots priorities;
};

void DsStack_RegisterBuiltins();
void DsQueue_RegisterBuiltins();
void DsPriority_RegisterBuiltins();
