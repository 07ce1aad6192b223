/*
 * Implements the stack, queue and priority containers over flat RValue arrays, together with the
 * script functions that drive them. A script call resolves its handle through Get, works on the
 * container and moves or copies a value into the result. The containers share one ownership rule:
 * live slots own their values, and vacated slots are reset to the number 0 so that nothing is
 * released twice. DsSlots manages raw memory only, so values must be released before its block is
 * freed. Stores run inside a DsWriteScope, and Clear detaches the container's proxy.
 */
#include "data/ds/DsSequential.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "data/ds/DsGroups.h"
#include "data/ds/DsText.h"
#include "vm/Builtins.h"
#include "vm/DSCompare.h"
#include "vm/Error.h"

// Grows the block and never shrinks it. Values move bitwise with realloc, so pointers into items
// are stale after a call that grows. On failure the old block and capacity stay as they were,
// because both fields are assigned only after the check.
void DsSlots::Reserve(int32_t wanted)
{
    if (wanted <= capacity) return;
    auto* grown = static_cast<RValue*>(realloc(items, size_t(wanted) * sizeof(RValue)));
    if (grown == nullptr) throw std::bad_alloc();
    // Only the added part is zeroed; the first capacity slots hold values that realloc carried
    // over.
    memset(static_cast<void*>(grown + capacity), 0, size_t(wanted - capacity) * sizeof(RValue));
    items = grown;
    capacity = wanted;
}

// Releases the memory but not the values in it; the containers run ReleaseRange over their live
// slots first. With capacity back at 0, the next store reserves a new block.
void DsSlots::Free()
{
    free(items);
    items = nullptr;
    capacity = 0;
}

namespace {

// Stores a copy into a slot that holds nothing owned.
void StoreFresh(RValue* slot, const RValue* v)
{
    // The slot may hold zeroed memory or the remains of a moved value, so it becomes a plain
    // number before RValue_Copy sees it.
    RValue_SetReal(slot, 0.0);
    RValue_Copy(slot, v);
}

// Works on the half-open range from..to-1, so equal bounds do nothing, even when items is null.
void ReleaseRange(RValue* items, int32_t from, int32_t to)
{
    for (int32_t i = from; i < to; ++i) {
        RValue_Free(&items[i]);
        RValue_SetReal(&items[i], 0.0);
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Stack

CDS_Stack::~CDS_Stack() { Clear(); }

// The top of the stack is the slot at count - 1. Room is made 16 slots beyond the present count:
// with 16 values in 16 slots, the block grows to 32. The count rises only after the value is
// stored.
void CDS_Stack::Push(const RValue* value)
{
    if (count >= slots.capacity) slots.Reserve(count + 16);
    // The scope is told whether this kind of value needs a proxy and stays open until the store is
    // done.
    DsWriteScope scope(this, DS_KindNeedsProxy(value->kind));
    StoreFresh(&slots.items[count], value);
    ++count;
}

// Hands the top value to out without copying it: the bits move, and the slot is reset so that only
// out owns the value. On an empty stack out is left untouched.
bool CDS_Stack::Pop(RValue* out)
{
    if (count <= 0) return false;
    --count;
    RValue_Free(out);
    *out = slots.items[count];
    RValue_SetReal(&slots.items[count], 0.0);
    return true;
}

// Gives back the block as well as the values. The stack stays usable, since the next Push reserves
// memory again.
void CDS_Stack::Clear()
{
    ReleaseRange(slots.items, 0, count);
    count = 0;
    slots.Free();
    DS_DetachProxy(this);
}

void CDS_Stack::Copy(const CDS_Stack* source)
{
    // Copying onto itself must stop here, because the values are released below before the source
    // is read.
    if (source == this) return;
    if (source == nullptr) {
        Clear();
        return;
    }
    // Only the values go; the block is kept for reuse, unlike in Clear.
    ReleaseRange(slots.items, 0, count);
    count = 0;
    slots.Reserve(source->count);
    // The proxy is settled here from the source's, which is why the scope below is opened with
    // false instead of testing each value's kind.
    if (proxy == nullptr && source->proxy != nullptr) DS_EnsureProxy(this);
    DsWriteScope scope(this, false);
    for (int32_t i = 0; i < source->count; ++i) StoreFresh(&slots.items[i], &source->slots.items[i]);
    count = source->count;
}

void CDS_Stack::MarkChildren()
{
    for (int32_t i = 0; i < count; ++i) DS_RememberValue(&slots.items[i]);
}

// ---------------------------------------------------------------------------
// Queue

CDS_Queue::~CDS_Queue()
{
    // Clear keeps the queue's block for reuse, so the destructor has to free it separately.
    Clear();
    slots.Free();
}

// Live values occupy head..tail-1. Growth depends on tail alone; the space before head is
// recovered by Dequeue, not here.
void CDS_Queue::Enqueue(const RValue* value)
{
    if (tail >= slots.capacity) slots.Reserve(tail + 16);
    DsWriteScope scope(this, DS_KindNeedsProxy(value->kind));
    StoreFresh(&slots.items[tail], value);
    ++tail;
}

// Moves the oldest value out as Pop does with the newest, and false leaves out untouched. The
// slots before head are dead until enough of them gather to shift the rest down.
bool CDS_Queue::Dequeue(RValue* out)
{
    if (head >= tail) return false;
    RValue_Free(out);
    *out = slots.items[head];
    RValue_SetReal(&slots.items[head], 0.0);
    ++head;
    // Shifting waits until more than 16 slots, and more than half of those up to tail, are dead,
    // so fewer values move than were removed. With tail at 40 it happens when head reaches 21:
    // slots 21..39 go to 0..18, tail becomes 19 and head 0.
    if (head > 16 && head > tail / 2) {
        const int32_t n = tail - head;
        memmove(static_cast<void*>(slots.items), slots.items + head, size_t(n) * sizeof(RValue));
        // The old places still hold the bits of the moved values, so they are overwritten, not
        // released; releasing them would free values that the front slots now own.
        for (int32_t i = n; i < tail; ++i) RValue_SetReal(&slots.items[i], 0.0);
        tail = n;
        head = 0;
    }
    return true;
}

void CDS_Queue::Clear()
{
    // Slots before head were already reset by Dequeue, so the range starts at head.
    ReleaseRange(slots.items, head, tail);
    head = tail = 0;
    DS_DetachProxy(this);
}

void CDS_Queue::Copy(const CDS_Queue* source)
{
    if (source == this) return;
    if (source == nullptr) {
        Clear();
        return;
    }
    Clear();
    const int32_t n = source->tail - source->head;
    slots.Reserve(n);
    if (proxy == nullptr && source->proxy != nullptr) DS_EnsureProxy(this);
    DsWriteScope scope(this, false);
    // The source's live range is packed to the front: with head 5 and tail 8, its values land in
    // slots 0..2.
    for (int32_t i = 0; i < n; ++i) StoreFresh(&slots.items[i], &source->slots.items[source->head + i]);
    head = 0;
    tail = n;
}

void CDS_Queue::MarkChildren()
{
    // Starts at head, as the slots before it hold no values.
    for (int32_t i = head; i < tail; ++i) DS_RememberValue(&slots.items[i]);
}

// ---------------------------------------------------------------------------
// Priority

CDS_Priority::~CDS_Priority() { Clear(); }

// Appends without sorting; the order is worked out when a minimum or maximum is asked for. A value
// and its priority share one index in two parallel arrays.
void CDS_Priority::Add(const RValue* value, const RValue* priority)
{
    // Testing one capacity serves for both arrays, because they are reserved with the same sizes
    // and freed together.
    if (count >= values.capacity) {
        values.Reserve(count + 16);
        priorities.Reserve(count + 16);
    }
    DsWriteScope scope(this, DS_KindNeedsProxy(value->kind) || DS_KindNeedsProxy(priority->kind));
    StoreFresh(&values.items[count], value);
    StoreFresh(&priorities.items[count], priority);
    ++count;
}

// Linear search that returns the lowest index whose value compares equal within g_DSPrecision, or
// -1. Among repeated values only that one is found, so ChangePriority and DeleteValue affect a
// single entry.
int32_t CDS_Priority::FindValue(const RValue* value) const
{
    for (int32_t i = 0; i < count; ++i)
        if (DS_CompareValues(&values.items[i], value, g_DSPrecision) == 0) return i;
    return -1;
}

void CDS_Priority::ChangePriority(const RValue* value, const RValue* priority)
{
    const int32_t i = FindValue(value);
    if (i < 0) return;
    DsWriteScope scope(this, DS_KindNeedsProxy(value->kind) || DS_KindNeedsProxy(priority->kind));
    // This slot holds a live priority, so StoreFresh would be wrong here: its reset would drop the
    // old value without releasing it.
    RValue_Copy(&priorities.items[i], priority);
}

// Needs 0 <= i < count. The value moves to out, or is released when out is null, and the last
// entry fills the gap: removing index 1 of 4 puts entry 3 there. Indices found earlier are
// therefore stale, and insertion order is not kept.
void CDS_Priority::RemoveAt(int32_t i, RValue* out)
{
    if (out != nullptr) {
        RValue_Free(out);
        *out = values.items[i];
    } else {
        RValue_Free(&values.items[i]);
    }
    RValue_Free(&priorities.items[i]);
    const int32_t last = count - 1;
    if (i != last) {
        values.items[i] = values.items[last];
        priorities.items[i] = priorities.items[last];
    }
    // After the move, or when i was the last entry itself, these bits are owned elsewhere or
    // already released, so both slots are overwritten without a release.
    RValue_SetReal(&values.items[last], 0.0);
    RValue_SetReal(&priorities.items[last], 0.0);
    count = last;
}

void CDS_Priority::DeleteValue(const RValue* value)
{
    const int32_t i = FindValue(value);
    if (i >= 0) RemoveAt(i, nullptr);
}

// Scans all priorities, and the strict comparison keeps the lowest index among equals: 3, 1, 1
// gives index 1. An empty container gives -1, which callers must test before indexing.
int32_t CDS_Priority::FindMin() const
{
    if (count == 0) return -1;
    int32_t best = 0;
    for (int32_t i = 1; i < count; ++i)
        if (DS_CompareValues(&priorities.items[i], &priorities.items[best], g_DSPrecision) < 0) best = i;
    return best;
}

// The counterpart of FindMin, with ties again going to the lowest index: 2, 5, 5 gives index 1.
int32_t CDS_Priority::FindMax() const
{
    if (count == 0) return -1;
    int32_t best = 0;
    for (int32_t i = 1; i < count; ++i)
        if (DS_CompareValues(&priorities.items[i], &priorities.items[best], g_DSPrecision) > 0) best = i;
    return best;
}

void CDS_Priority::Clear()
{
    ReleaseRange(values.items, 0, count);
    ReleaseRange(priorities.items, 0, count);
    count = 0;
    values.Free();
    priorities.Free();
    DS_DetachProxy(this);
}

void CDS_Priority::Copy(const CDS_Priority* source)
{
    if (source == this) return;
    if (source == nullptr) {
        Clear();
        return;
    }
    // Both arrays are released over the same range before count is reset, since count is the only
    // record of how many slots are live.
    ReleaseRange(values.items, 0, count);
    ReleaseRange(priorities.items, 0, count);
    count = 0;
    values.Reserve(source->count);
    priorities.Reserve(source->count);
    if (proxy == nullptr && source->proxy != nullptr) DS_EnsureProxy(this);
    DsWriteScope scope(this, false);
    for (int32_t i = 0; i < source->count; ++i) {
        StoreFresh(&values.items[i], &source->values.items[i]);
        StoreFresh(&priorities.items[i], &source->priorities.items[i]);
    }
    count = source->count;
}

void CDS_Priority::MarkChildren()
{
    // Priorities are remembered too, as they can be of kinds that need a proxy just like values.
    for (int32_t i = 0; i < count; ++i) {
        DS_RememberValue(&values.items[i]);
        DS_RememberValue(&priorities.items[i]);
    }
}

// ---------------------------------------------------------------------------
// Builtins

namespace {

inline void SetNumber(RValue& r, double d) { RValue_Free(&r); RValue_SetReal(&r, d); }

// A missing argument reads as one shared undefined value, so the functions below can pass on a
// pointer without testing argc. The value is const and must stay unchanged.
const RValue* Arg(int32_t argc, RValue* args, int32_t i)
{
    static const RValue s_undefined = RValue_MakeUndefined();
    return i < argc ? &args[i] : &s_undefined;
}

// Null when the handle check fails; the callers then do nothing and leave the result as it was.
template <class T, int32_t Type>
T* Get(int32_t argc, RValue* args, int32_t i = 0)
{
    return static_cast<T*>(DS_CheckHandleArg(argc, args, i, Type));
}

// When no slot can be had, the result stays untouched; otherwise it becomes a reference made of
// the type's tag and the slot.
template <class T, int32_t Type>
void Create(RValue& result)
{
    DS_HandleTable& t = DS_Table(Type);
    const int32_t slot = t.AllocSlot();
    if (slot < 0) return;
    t.slots[slot] = new T();
    RValue_Free(&result);
    RValue_SetRef(&result, DS_TypeTag(Type), slot);
}

// The handle is checked before its index is taken, so a bad handle destroys nothing.
template <int32_t Type>
void Destroy(int32_t argc, RValue* args)
{
    if (DS_CheckHandleArg(argc, args, 0, Type) != nullptr)
        DS_DestroySlot(Type, DS_HandleIndex(argc, args, 0, Type));
}

// A bad source leaves the destination unchanged, since Copy, which would clear it for a null
// source, is not called then.
template <class T, int32_t Type>
void CopyFrom(int32_t argc, RValue* args)
{
    T* dest = Get<T, Type>(argc, args, 0);
    if (dest == nullptr) return;
    T* src = Get<T, Type>(argc, args, 1);
    if (src != nullptr) dest->Copy(src);
}

using S = CDS_Stack;
using Q = CDS_Queue;
using P = CDS_Priority;
constexpr int32_t kS = DS_TYPE_STACK, kQ = DS_TYPE_QUEUE, kP = DS_TYPE_PRIORITY;

#define DS_BUILTIN(name) void name(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)

DS_BUILTIN(F_StackCreate) { (void)argc, (void)args; Create<S, kS>(result); }
DS_BUILTIN(F_StackDestroy) { (void)result; Destroy<kS>(argc, args); }
DS_BUILTIN(F_StackClear) { (void)result; if (S* s = Get<S, kS>(argc, args)) s->Clear(); }
DS_BUILTIN(F_StackCopy) { (void)result; CopyFrom<S, kS>(argc, args); }
DS_BUILTIN(F_StackSize) { if (S* s = Get<S, kS>(argc, args)) SetNumber(result, s->count); }
DS_BUILTIN(F_StackEmpty) { if (S* s = Get<S, kS>(argc, args)) SetNumber(result, s->count == 0 ? 1.0 : 0.0); }
DS_BUILTIN(F_StackPush)
{
    (void)result;
    // Arguments after the handle are pushed from left to right, so the last one ends on top.
    if (S* s = Get<S, kS>(argc, args))
        for (int32_t i = 1; i < argc; ++i) s->Push(&args[i]);
}
// Popping an empty stack leaves the result as it came in.
DS_BUILTIN(F_StackPop) { if (S* s = Get<S, kS>(argc, args)) s->Pop(&result); }
DS_BUILTIN(F_StackTop)
{
    if (S* s = Get<S, kS>(argc, args))
        if (s->count > 0) RValue_Copy(&result, &s->slots.items[s->count - 1]);
}

DS_BUILTIN(F_QueueCreate) { (void)argc, (void)args; Create<Q, kQ>(result); }
DS_BUILTIN(F_QueueDestroy) { (void)result; Destroy<kQ>(argc, args); }
DS_BUILTIN(F_QueueClear) { (void)result; if (Q* q = Get<Q, kQ>(argc, args)) q->Clear(); }
DS_BUILTIN(F_QueueCopy) { (void)result; CopyFrom<Q, kQ>(argc, args); }
DS_BUILTIN(F_QueueSize) { if (Q* q = Get<Q, kQ>(argc, args)) SetNumber(result, q->Size()); }
DS_BUILTIN(F_QueueEmpty) { if (Q* q = Get<Q, kQ>(argc, args)) SetNumber(result, q->Size() == 0 ? 1.0 : 0.0); }
DS_BUILTIN(F_QueueEnqueue)
{
    (void)result;
    if (Q* q = Get<Q, kQ>(argc, args))
        for (int32_t i = 1; i < argc; ++i) q->Enqueue(&args[i]);
}
DS_BUILTIN(F_QueueDequeue) { if (Q* q = Get<Q, kQ>(argc, args)) q->Dequeue(&result); }
DS_BUILTIN(F_QueueHead)
{
    if (Q* q = Get<Q, kQ>(argc, args))
        if (q->Size() > 0) RValue_Copy(&result, &q->slots.items[q->head]);
}
DS_BUILTIN(F_QueueTail)
{
    // The newest value sits one before tail; the size test keeps that index inside the live range.
    if (Q* q = Get<Q, kQ>(argc, args))
        if (q->Size() > 0) RValue_Copy(&result, &q->slots.items[q->tail - 1]);
}

DS_BUILTIN(F_PriorityCreate) { (void)argc, (void)args; Create<P, kP>(result); }
DS_BUILTIN(F_PriorityDestroy) { (void)result; Destroy<kP>(argc, args); }
DS_BUILTIN(F_PriorityClear) { (void)result; if (P* p = Get<P, kP>(argc, args)) p->Clear(); }
DS_BUILTIN(F_PriorityCopy) { (void)result; CopyFrom<P, kP>(argc, args); }
DS_BUILTIN(F_PrioritySize) { if (P* p = Get<P, kP>(argc, args)) SetNumber(result, p->count); }
DS_BUILTIN(F_PriorityEmpty) { if (P* p = Get<P, kP>(argc, args)) SetNumber(result, p->count == 0 ? 1.0 : 0.0); }
DS_BUILTIN(F_PriorityAdd)
{
    (void)result;
    if (P* p = Get<P, kP>(argc, args)) p->Add(Arg(argc, args, 1), Arg(argc, args, 2));
}
DS_BUILTIN(F_PriorityChange)
{
    (void)result;
    if (P* p = Get<P, kP>(argc, args)) p->ChangePriority(Arg(argc, args, 1), Arg(argc, args, 2));
}
DS_BUILTIN(F_PriorityFindPriority)
{
    if (P* p = Get<P, kP>(argc, args)) {
        const int32_t i = p->FindValue(Arg(argc, args, 1));
        if (i >= 0) RValue_Copy(&result, &p->priorities.items[i]);
    }
}
DS_BUILTIN(F_PriorityDeleteValue)
{
    (void)result;
    if (P* p = Get<P, kP>(argc, args)) p->DeleteValue(Arg(argc, args, 1));
}
DS_BUILTIN(F_PriorityDeleteMin)
{
    if (P* p = Get<P, kP>(argc, args)) {
        // Sets 0 for an empty container, whereas the find functions leave the result alone.
        // Otherwise RemoveAt replaces the 0 with the removed value, which it moves rather than
        // copies.
        SetNumber(result, 0.0);
        const int32_t i = p->FindMin();
        if (i >= 0) p->RemoveAt(i, &result);
    }
}
DS_BUILTIN(F_PriorityFindMin)
{
    if (P* p = Get<P, kP>(argc, args)) {
        const int32_t i = p->FindMin();
        if (i >= 0) RValue_Copy(&result, &p->values.items[i]);
    }
}
DS_BUILTIN(F_PriorityDeleteMax)
{
    if (P* p = Get<P, kP>(argc, args)) {
        SetNumber(result, 0.0);
        const int32_t i = p->FindMax();
        if (i >= 0) p->RemoveAt(i, &result);
    }
}
DS_BUILTIN(F_PriorityFindMax)
{
    if (P* p = Get<P, kP>(argc, args)) {
        const int32_t i = p->FindMax();
        // Returns the value, not its priority, and copies it because the entry stays in place.
        if (i >= 0) RValue_Copy(&result, &p->values.items[i]);
    }
}

#undef DS_BUILTIN

} // namespace

void DsStack_RegisterBuiltins()
{
    Function_Add("ds_stack_create", F_StackCreate, 0);
    Function_Add("ds_stack_destroy", F_StackDestroy, 1);
    Function_Add("ds_stack_clear", F_StackClear, 1);
    Function_Add("ds_stack_copy", F_StackCopy, 2);
    Function_Add("ds_stack_size", F_StackSize, 1);
    Function_Add("ds_stack_empty", F_StackEmpty, 1);
    // The count -1 goes with a function that reads every argument up to argc, unlike the fixed
    // counts around it.
    Function_Add("ds_stack_push", F_StackPush, -1);
    Function_Add("ds_stack_pop", F_StackPop, 1);
    Function_Add("ds_stack_top", F_StackTop, 1);
    DsText_Register(DS_TYPE_STACK);
}

void DsQueue_RegisterBuiltins()
{
    Function_Add("ds_queue_create", F_QueueCreate, 0);
    Function_Add("ds_queue_destroy", F_QueueDestroy, 1);
    Function_Add("ds_queue_clear", F_QueueClear, 1);
    Function_Add("ds_queue_copy", F_QueueCopy, 2);
    Function_Add("ds_queue_size", F_QueueSize, 1);
    Function_Add("ds_queue_empty", F_QueueEmpty, 1);
    Function_Add("ds_queue_enqueue", F_QueueEnqueue, -1);
    Function_Add("ds_queue_dequeue", F_QueueDequeue, 1);
    Function_Add("ds_queue_head", F_QueueHead, 1);
    Function_Add("ds_queue_tail", F_QueueTail, 1);
    DsText_Register(DS_TYPE_QUEUE);
}

void DsPriority_RegisterBuiltins()
{
    Function_Add("ds_priority_create", F_PriorityCreate, 0);
    Function_Add("ds_priority_destroy", F_PriorityDestroy, 1);
    Function_Add("ds_priority_clear", F_PriorityClear, 1);
    Function_Add("ds_priority_copy", F_PriorityCopy, 2);
    Function_Add("ds_priority_size", F_PrioritySize, 1);
    Function_Add("ds_priority_empty", F_PriorityEmpty, 1);
    Function_Add("ds_priority_add", F_PriorityAdd, 3);
    Function_Add("ds_priority_change_priority", F_PriorityChange, 3);
    Function_Add("ds_priority_find_priority", F_PriorityFindPriority, 2);
    Function_Add("ds_priority_delete_value", F_PriorityDeleteValue, 2);
    Function_Add("ds_priority_delete_min", F_PriorityDeleteMin, 1);
    Function_Add("ds_priority_find_min", F_PriorityFindMin, 1);
    Function_Add("ds_priority_delete_max", F_PriorityDeleteMax, 1);
    Function_Add("ds_priority_find_max", F_PriorityFindMax, 1);
    DsText_Register(DS_TYPE_PRIORITY);
}
