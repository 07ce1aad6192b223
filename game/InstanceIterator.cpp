/*
 * Resolves a target number to instances and offers those walks to variable access and the
 * with-statement as installed hooks. The iterator is a small state machine: Init chooses a
 * starting phase, Current settles on the next match and may cross into a later phase to find it,
 * and Next steps past what Current returned. A caller therefore loops Init, Current, Next, Current
 * until null. Phase -1 holds a single object, -2 the active list, 0 to 3 the successive lists of
 * an object target, and 4 the end. Variable access and the with-statement apply their own flag
 * tests on top.
 */
#include "game/InstanceIterator.h"

#include <cstring>

#include "Platform/MemoryManager.h"
#include "game/Event.h"
#include "vm/NeighbourServices.h"
#include "vm/VMWith.h"
#include "vm/VariableAccess.h"

// A null entry counts as no match, so the scans in Current can pass list entries straight in.
bool CInstanceIterator::Matches(const CInstance* instance) const
{
    return instance != nullptr && Object_IsOrDescends(instance->object, m_target);
}

// Each field is reset, so one iterator can be used again for another target.
void CInstanceIterator::Init(int32_t target, CScriptObject* self, CScriptObject* other, bool includeDeactivated)
{
    m_node = nullptr;
    m_active = m_inactive = nullptr;
    m_object = nullptr;
    m_single = nullptr;
    m_target = target;
    m_position = 0;
    m_includeDeactivated = includeDeactivated;
    switch (target) {
    case -1: m_phase = -1; m_single = self; return;
    case -2: m_phase = -1; m_single = other; return;
    case -3:
        // Without a room the walk becomes a single-object walk over null, which Current reports as
        // finished at once.
        if (g_RoomInstances != nullptr) {
            m_phase = -2;
            m_active = g_RoomInstances->active.first;
        } else {
            m_phase = -1;
        }
        return;
    case -5: m_phase = -1; m_single = g_GlobalObject; return;
    default: break;
    }
    // The split lies at 100000: 100005 is looked up as an instance id, 99999 as an object index. A
    // negative number without a case above, such as -4, also goes on to the object lookup.
    if (target >= 100000) {
        m_phase = -1;
        m_single = CInstance::Find(target);
        return;
    }
    m_phase = 0;
    m_object = Object_Find(target);
    if (m_object == nullptr) {
        m_phase = 4; // nothing to visit
        return;
    }
    m_node = m_object->allInstances.first;
    // With a null node phase 0 would return null and end the walk, so an object with an empty list
    // starts at the changed-object list instead.
    if (m_node == nullptr) m_phase = 1;
}

// More than a read: in phases 1 to 3 it moves m_position or m_inactive past entries that do not
// match, and Next relies on that position. Calling it twice without Next gives the same instance
// while the lists stay unchanged.
CScriptObject* CInstanceIterator::Current()
{
    switch (m_phase) {
    case -1: return m_single;
    case -2: return m_active;
    case 0: return m_node != nullptr ? m_node->instance : nullptr;
    default: break;
    }
    // Plain ifs in sequence, not switch cases, let one call run off the end of a list and carry on
    // into the next; returning null between lists would end the caller's loop early.
    if (m_phase == 1) {
        // The count is read again at each test, so entries appended during the walk are met too.
        for (; m_position < ChangedObjects_Count(); ++m_position) {
            CInstance* instance = ChangedObjects_At(m_position);
            if (Matches(instance)) return instance;
        }
        m_position = 0;
        m_phase = 2;
    }
    if (m_phase == 2) {
        for (; m_position < PendingActivation_Count(); ++m_position) {
            CInstance* instance = PendingActivation_At(m_position);
            // An entry that has already left the inactive list is passed over here.
            if (Matches(instance) && (instance->instanceFlags & IF_ON_INACTIVE_LIST)) return instance;
        }
        m_position = 0;
        m_phase = 3;
        if (!m_includeDeactivated || g_RoomInstances == nullptr) {
            m_phase = 4;
            return nullptr;
        }
        m_inactive = g_RoomInstances->inactive.first;
    }
    if (m_phase == 3) {
        for (; m_inactive != nullptr; m_inactive = m_inactive->next)
            if (Matches(m_inactive)) return m_inactive;
        return nullptr;
    }
    return nullptr;
}

void CInstanceIterator::Next()
{
    switch (m_phase) {
    case -1: m_single = nullptr; break;
    case -2:
        if (m_active != nullptr) m_active = m_active->next;
        break;
    case 0:
        m_node = m_node != nullptr ? m_node->next : nullptr;
        // A node without an instance closes this phase just as the end of the list does.
        if (m_node == nullptr || m_node->instance == nullptr) {
            m_phase = 1;
            m_position = 0;
        }
        break;
    case 1:
        // After a match m_position is still below the count; the other branch serves when the list
        // has shrunk to that position or below since.
        if (m_position < ChangedObjects_Count()) ++m_position;
        else {
            m_phase = 2;
            m_position = 0;
        }
        break;
    case 2:
        if (m_position < PendingActivation_Count()) ++m_position;
        else {
            m_phase = 3;
            m_position = 0;
        }
        break;
    case 3:
        if (m_inactive != nullptr) m_inactive = m_inactive->next;
        break;
    default: break;
    }
}

// ---------------------------------------------------------------------------
// Variable access services

namespace {

CScriptObject* FindInstance(int32_t id) { return CInstance::Find(id); }

// An object target can meet an instance twice (its old object's list and
// the changed-object list): the gathering list drops the second meeting, and
// the visits happen only once the list is empty again, so a visit may start
// another walk.
bool ForEachOfObject(int32_t target, bool (*visit)(CScriptObject*, void*), void* user)
{
    // Up to 64 instances need no heap block; the 65th moves the pointers to one with room for 128,
    // and each further growth doubles that.
    constexpr int32_t kInline = 64;
    struct Items {
        CInstance* inlineItems[kInline];
        // This points into the struct itself, so Items must not be copied: the copy would refer to
        // the source's array.
        CInstance** items = inlineItems;
        int32_t count = 0, capacity = kInline;
        ~Items()
        {
            if (items != inlineItems) QV_FREE(items); // also when a visit raises an error
        }
        void Add(CInstance* instance)
        {
            if (count == capacity) {
                auto* grown = static_cast<CInstance**>(QV_ALLOC(sizeof(CInstance*) * static_cast<uint64_t>(capacity) * 2));
                memcpy(grown, items, sizeof(CInstance*) * static_cast<size_t>(count));
                if (items != inlineItems) QV_FREE(items);
                items = grown;
                capacity *= 2;
            }
            items[count++] = instance;
        }
    } found;
    CInstanceIterator it;
    it.Init(target, nullptr, nullptr, false);
    for (CScriptObject* o = it.Current(); o != nullptr; it.Next(), o = it.Current()) {
        auto* instance = static_cast<CInstance*>(o);
        // The gone test comes first, so a gone instance is not put on the gathering list.
        if ((instance->instanceFlags & IF_GONE_MASK) || InstanceList_MoveToHead(instance)) continue;
        found.Add(instance);
    }
    InstanceList_ResetGathered();
    // The visits run over the gathered array and not the live lists, so a visit may change those
    // lists without upsetting this loop. A false result stops it.
    for (int32_t i = 0; i < found.count; ++i)
        if (!visit(found.items[i], user)) break;
    return true;
}

// Returns false only for target -3 without a room; an unknown id gives true with no visit. Self
// and other are passed as null, so -1 and -2 visit nothing here.
bool ForEachActive(int32_t target, bool (*visit)(CScriptObject*, void*), void* user)
{
    if (target == -3 && g_RoomInstances == nullptr) return false;
    if (target >= 0 && target < 100000) return ForEachOfObject(target, visit, user);
    CInstanceIterator it;
    it.Init(target, nullptr, nullptr, false);
    for (CScriptObject* o = it.Current(); o != nullptr; it.Next(), o = it.Current()) {
        // Target -5 yields the global object, so the kind is checked before the cast to an
        // instance.
        if (o->objectKind != OBJECT_KIND_INSTANCE) continue;
        if (static_cast<CInstance*>(o)->instanceFlags & IF_GONE_MASK) continue;
        if (!visit(o, user)) break;
    }
    return true;
}

// Anything that is not an instance reads as 0, so flag tests on it come out false.
uint32_t InstanceFlags(const CScriptObject* object)
{
    return object != nullptr && object->objectKind == OBJECT_KIND_INSTANCE
               ? static_cast<const CInstance*>(object)->instanceFlags
               : 0;
}

int32_t InstanceObjectIndex(const CScriptObject* object)
{
    return object != nullptr && object->objectKind == OBJECT_KIND_INSTANCE
               ? static_cast<const CInstance*>(object)->objectIndex
               : -1;
}

// The with-statement's gathering: the room's active list, one instance, or
// an object target through the with-list; created instances only.
void WithGather(int32_t target, WithGatherAdd add, void* user)
{
    if (target >= 100000) {
        CInstance* i = CInstance::Find(target);
        if (i != nullptr && (i->instanceFlags & IF_CREATED) && !(i->instanceFlags & IF_GONE_MASK)) add(i, user);
        return;
    }
    if (target == -3) {
        if (g_RoomInstances == nullptr) return;
        // The next pointer is read after add returns, so add must leave this list's links alone.
        for (CInstance* i = g_RoomInstances->active.first; i != nullptr; i = i->next)
            if ((i->instanceFlags & IF_CREATED) && !(i->instanceFlags & IF_GONE_MASK)) add(i, user);
        return;
    }
    // Packs the callback and its user pointer into the one pointer that the gathering passes on.
    // It lives on this stack frame, so it is valid only during the call below.
    struct Forward {
        WithGatherAdd add;
        void* user;
        static void Take(CInstance* instance, void* f)
        {
            static_cast<Forward*>(f)->add(instance, static_cast<Forward*>(f)->user);
        }
    } forward{add, user};
    InstanceList_GatherObjectEach(target, Forward::Take, &forward);
}

} // namespace

void Instance_InstallServices()
{
    // The initialisers are positional: their order must follow the fields of
    // VariableInstanceServices.
    g_VariableInstanceServices = VariableInstanceServices{FindInstance, ForEachActive, InstanceFlags,
                                                          InstanceObjectIndex, Object_Exists};
    g_WithGatherHook = WithGather;
    Event_InstallNames();
}
