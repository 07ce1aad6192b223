// What the six handle-based containers share: handle tables, the one
// data-structure lock, nested-container marks, the collector proxy that
// keeps arrays and structs held by a container alive, and the registration
// of the ds_* builtins.
#pragma once

#include <cstdint>

#include "vm/RValue.h"
#include "vm/ScriptObject.h"

enum DS_ContainerType : int32_t {
    DS_TYPE_MAP = 1,
    DS_TYPE_LIST = 2,
    DS_TYPE_STACK = 3,
    DS_TYPE_QUEUE = 4,
    DS_TYPE_GRID = 5,
    DS_TYPE_PRIORITY = 6,
};

// Marks in the kind word of a value stored in a map or list: the value is
// the index of a nested ds_map (bit 31) or ds_list (bit 30).
constexpr uint32_t DS_MARK_MAP = 0x80000000u;
constexpr uint32_t DS_MARK_LIST = 0x40000000u;

extern double g_DSPrecision;

class DS_GCProxy;

// A number no other container ever had (any thread): tells a container from
// a later one that took its slot and perhaps its address.
uint64_t DS_NextSerial();

// Base of every container: the proxy link and the collector walk.
class DsContainer {
public:
    virtual ~DsContainer();
    // Remembers every array, struct and accessor the container holds.
    virtual void MarkChildren() = 0;

    DS_GCProxy* proxy = nullptr;
    int32_t containerType = 0;
    const uint64_t serial = DS_NextSerial();
    // Set while the container's clear runs: a nested destruction reaching it
    // through a cycle of marks leaves it alone.
    bool clearing = false;
};

struct DsClearingScope {
    DsContainer* c;
    bool was;
    explicit DsClearingScope(DsContainer* container) : c(container), was(container->clearing) { c->clearing = true; }
    ~DsClearingScope() { c->clearing = was; }
};

// Slot table of one container type. A handle is the slot index.
struct DS_HandleTable {
    int32_t count = 0;    // one past the highest slot ever handed out
    int32_t capacity = 0; // slots allocated, grown 16 at a time
    DsContainer** slots = nullptr;

    // Lowest null slot below count, else a new one at count.
    int32_t AllocSlot();
    DsContainer* Get(int32_t index) const
    {
        return index >= 0 && index < count ? slots[index] : nullptr;
    }
};

DS_HandleTable& DS_Table(int32_t type);
uint32_t DS_TypeTag(int32_t type);

// The process-wide re-entrant data-structure lock.
void DS_Lock();
void DS_Unlock();
struct DsLockGuard {
    DsLockGuard() { DS_Lock(); }
    ~DsLockGuard() { DS_Unlock(); }
    DsLockGuard(const DsLockGuard&) = delete;
    DsLockGuard& operator=(const DsLockGuard&) = delete;
};

// Reads argument i as a handle of the type; reports "%s argument %d invalid
// reference to (%s) - requested %d max is %d" (or the reader's own message)
// and returns null when it names no live container.
DsContainer* DS_CheckHandleArg(int32_t argc, const RValue* args, int32_t i, int32_t type);
// Name of the running builtin for messages.
const char* DS_BuiltinName();
// The handle's index as read by the checked read (valid or not).
int32_t DS_HandleIndex(int32_t argc, const RValue* args, int32_t i, int32_t type);

// Collector proxy (object kind 7): a root while its container lives.
class DS_GCProxy : public CScriptObject {
public:
    DS_GCProxy(int32_t type, DsContainer* owner);
    bool Mark(uint32_t* liveBits, int32_t bitCount) override;
    void Free(bool keepMap) override;
    void ThreadFree(bool keepMap, GCReleaseList* releaseList) override;

    int32_t containerType;
    DsContainer* container;
};

inline bool DS_KindNeedsProxy(uint32_t kindWord)
{
    const uint32_t k = kindWord & KIND_MASK;
    return k == VALUE_ARRAY || k == VALUE_OBJECT || k == VALUE_ACCESSOR;
}
// Makes the container's proxy when it has none.
DS_GCProxy* DS_EnsureProxy(DsContainer* c);
// Detaches the proxy (type -1, out of the roots); the collector frees it.
void DS_DetachProxy(DsContainer* c);
// Remembers the object a held value keeps alive (collector walk).
void DS_RememberValue(const RValue* v);

// Pushes the container's proxy (making it when the value needs one) as the
// collector's write owner for the stores of one scope.
class DsWriteScope {
public:
    DsWriteScope(DsContainer* c, bool needed);
    ~DsWriteScope();
    DsWriteScope(const DsWriteScope&) = delete;
    DsWriteScope& operator=(const DsWriteScope&) = delete;

private:
    bool m_pushed = false;
};

// Nested destruction of a marked value: the container its mark names is
// taken out of its slot first, then deleted (its own clear recurses), so a
// cycle or a second mark of the same container finds an empty slot.
void DS_DestroyMarked(const RValue* value);

// Destroys the container in a slot and empties it; false for an empty slot.
bool DS_DestroySlot(int32_t type, int32_t index);

// Destroys every container of every type; tables keep count and capacity.
void DS_FreeAll();
// Called by DS_FreeAll after the tables are emptied (the owner of async_load
// resets it there).
extern void (*g_DsFreeAllHook)();

// Registers the ds_* builtins in their fixed order.
void InitDSFunctions();

// Copies a value into a container slot (release the old, reference the new).
inline void DS_StoreValue(RValue* slot, const RValue* v) { RValue_Copy(slot, v); }
// A copy of a stored value for a script: marks (top byte) cleared.
void DS_ReturnValue(RValue& result, const RValue* stored);
