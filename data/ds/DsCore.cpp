/*
 * Keeps the containers that scripts name by index, in one slot table per type, and ties them to
 * the garbage collector. An argument becomes an index, then a slot lookup, then a container or a
 * script error. A container gets a collector proxy on demand; the proxy is a root and passes
 * marking on to the container's children. Destruction empties the slot before deleting, and has to
 * cope with containers that destroy others they hold.
 */
#include "data/ds/DsCore.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/GCHooks.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"

double g_DSPrecision = 1e-8;
void (*g_DsFreeAllHook)() = nullptr;

namespace {

// Types 1 to 6 use their own entry; any other type falls back to entry 0.
DS_HandleTable s_tables[7];

std::recursive_mutex& Lock()
{
    // Recursive, since DS_FreeAll calls DS_DestroySlot, which locks again on the same thread.
    static std::recursive_mutex s_lock;
    return s_lock;
}

} // namespace

const char* DS_BuiltinName() { return g_RunningBuiltin != nullptr ? g_RunningBuiltin->name : "Unknown Function"; }

DsContainer::~DsContainer() = default;

// Gives the lowest empty slot, so freed indices are reused. The slot stays null until the caller
// fills it, and a second call before that returns the same index. With 16 slots all taken, the
// table grows to 32 and index 16 is returned.
int32_t DS_HandleTable::AllocSlot()
{
    for (int32_t i = 0; i < count; ++i)
        if (slots[i] == nullptr) return i;
    if (count >= capacity) {
        const int32_t grown = count + 16;
        // Kept apart from slots, because a failed realloc leaves the old block valid and the table
        // must go on using it.
        auto** s = static_cast<DsContainer**>(realloc(slots, size_t(grown) * sizeof(DsContainer*)));
        if (s == nullptr) {
            VM_Error("Memory allocation failed: Attempting to allocate %llu bytes\n",
                     static_cast<unsigned long long>(size_t(grown) * sizeof(DsContainer*)));
            return -1;
        }
        for (int32_t i = capacity; i < grown; ++i) s[i] = nullptr;
        slots = s;
        capacity = grown;
    }
    return count++;
}

DS_HandleTable& DS_Table(int32_t type)
{
    return s_tables[type >= 1 && type <= 6 ? type : 0];
}

uint32_t DS_TypeTag(int32_t type)
{
    switch (type) {
    case DS_TYPE_MAP: return REFTAG_DS_MAP;
    case DS_TYPE_LIST: return REFTAG_DS_LIST;
    case DS_TYPE_STACK: return REFTAG_DS_STACK;
    case DS_TYPE_QUEUE: return REFTAG_DS_QUEUE;
    case DS_TYPE_GRID: return REFTAG_DS_GRID;
    case DS_TYPE_PRIORITY: return REFTAG_DS_PRIORITY;
    default: return 0;
    }
}

void DS_Lock() { Lock().lock(); }
void DS_Unlock() { Lock().unlock(); }

int32_t DS_HandleIndex(int32_t argc, const RValue* args, int32_t i, int32_t type)
{
    return Arg_GetRef(argc, args, i, DS_TypeTag(type), false);
}

DsContainer* DS_CheckHandleArg(int32_t argc, const RValue* args, int32_t i, int32_t type)
{
    const int32_t index = DS_HandleIndex(argc, args, i, type);
    const DS_HandleTable& t = DS_Table(type);
    DsContainer* c = t.Get(index);
    if (c == nullptr) {
        VM_Error("%s argument %d invalid reference to (%s) - requested %d max is %d", DS_BuiltinName(), i + 1,
                 RefType_GetName(DS_TypeTag(type)), index, t.count);
        return nullptr;
    }
    return c;
}

uint64_t DS_NextSerial()
{
    // Starts at 1; relaxed order is enough because the numbers only need to differ.
    static std::atomic<uint64_t> next {1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Collector proxy

DS_GCProxy::DS_GCProxy(int32_t type, DsContainer* owner) : containerType(type), container(owner)
{
    Register();
    objectKind = OBJECT_KIND_GC_PROXY;
}

bool DS_GCProxy::Mark(uint32_t* liveBits, int32_t bitCount)
{
    if (!CScriptObject::Mark(liveBits, bitCount)) return false;
    // A detached proxy has type -1 and no container, so marking stops short of a container that is
    // gone.
    if (containerType != -1 && container != nullptr) container->MarkChildren();
    return true;
}

void DS_GCProxy::Free(bool keepMap)
{
    container = nullptr;
    CScriptObject::ClearVariables();
    (void)keepMap;
    delete this;
}

void DS_GCProxy::ThreadFree(bool keepMap, GCReleaseList* releaseList)
{
    container = nullptr;
    CScriptObject::ThreadFree(keepMap, releaseList);
    delete this;
}

DS_GCProxy* DS_EnsureProxy(DsContainer* c)
{
    if (c->proxy == nullptr) {
        c->proxy = new DS_GCProxy(c->containerType, c);
        GCRoots_Add(c->proxy);
    }
    return c->proxy;
}

void DS_DetachProxy(DsContainer* c)
{
    DS_GCProxy* p = c->proxy;
    if (p == nullptr) return;
    // The proxy is not deleted here. It is cut off from the container and loses its root, which
    // leaves it to the collector.
    p->containerType = -1;
    p->container = nullptr;
    GCRoots_Remove(p);
    c->proxy = nullptr;
}

void DS_RememberValue(const RValue* v)
{
    if (CScriptObject* o = RefArray_ValueObject(v)) GC_Remember(o, false);
}

DsWriteScope::DsWriteScope(DsContainer* c, bool needed)
{
    // needed only decides whether a proxy is created; one that already exists is pushed either
    // way. m_pushed makes the destructor pop exactly what was pushed.
    if (needed) DS_EnsureProxy(c);
    if (c->proxy != nullptr) {
        GC_PushWriteOwner(c->proxy);
        m_pushed = true;
    }
}

DsWriteScope::~DsWriteScope()
{
    if (m_pushed) GC_PopWriteOwner();
}

// ---------------------------------------------------------------------------
// Destruction

bool DS_DestroySlot(int32_t type, int32_t index)
{
    DsLockGuard lock;
    DS_HandleTable& t = DS_Table(type);
    DsContainer* c = t.Get(index);
    if (c == nullptr || c->clearing) return false;
    // Emptied before the delete, so a container that holds its own index finds no entry and is not
    // deleted twice.
    t.slots[index] = nullptr;
    delete c;
    return true;
}

void DS_DestroyMarked(const RValue* value)
{
    // Only values marked as owning a map or list destroy anything; the payload is the index,
    // whatever numeric kind holds it. With both marks set, the map is taken.
    if ((value->kind & (DS_MARK_MAP | DS_MARK_LIST)) == 0) return;
    const uint32_t low = value->kind & KIND_MASK;
    int32_t index;
    if (low == VALUE_REAL) index = Double_SaturateToInt32(value->real);
    else if (low == VALUE_INT32 || low == VALUE_REF) index = value->v32;
    else if (low == VALUE_INT64) index = int32_t(value->v64);
    else return;
    DS_DestroySlot((value->kind & DS_MARK_MAP) != 0 ? DS_TYPE_MAP : DS_TYPE_LIST, index);
}

void DS_FreeAll()
{
    DsLockGuard lock;
    for (int32_t type = 1; type <= 6; ++type) {
        DS_HandleTable& t = DS_Table(type);
        for (int32_t i = 0; i < t.count; ++i) DS_DestroySlot(type, i);
    }
    if (g_DsFreeAllHook != nullptr) g_DsFreeAllHook();
}

void DS_ReturnValue(RValue& result, const RValue* stored)
{
    RValue_Copy(&result, stored);
    // Clears the top eight bits of the copy's kind, so 0x80000001 becomes 0x00000001; the stored
    // value keeps its own.
    result.kind &= 0x00FFFFFFu;
}
