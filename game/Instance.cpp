/*
 * Keeps each instance's own state and its places in the engine's shared lists: the id map, object
 * lists, the changed-object list, the pending-activation set, the gathering list and the room
 * lists. Object changes and activation changes are recorded at once on the instance but only
 * queued for the lists, and ChangedObjects_Apply later settles the object lists. Gathering
 * therefore reads an object's list plus both queues. Geometry setters only mark the bounding box
 * dirty, and GetBBox recomputes it when asked. Every list holds raw pointers, so an instance must
 * pass through LeaveEngineLists on the main thread before its record goes.
 */
#include "game/collision/CollisionWorld.h"
#include "game/Instance.h"
#include "graphics/layers/LayerManager.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "Platform/MemoryManager.h"
#include "Platform/MemoryPool.h"
#include "game/FastMaths.h"
#include "game/Object.h"
#include "game/Sprite.h"
#include "graphics/sprites/InstanceDraw.h"
#include "graphics/sprites/NineSlice.h"
#include "graphics/sprites/PreciseCollision.h"
#include "gamedata/Loader.h"
#include "vm/Error.h"
#include "vm/GCHooks.h"
#include "vm/VariableMap.h"
#include "Platform/Profiler.h"

// Copied into eventPassStamp by the constructor, so an instance made while a pass is running
// carries that pass's number and can be told from those that were there before it.
int64_t g_EventPassCounter = 0;
RoomInstanceState* g_RoomInstances = nullptr;
// Set when Activate or Deactivate really changes an instance's flags; nothing here clears it.
bool g_InstanceActivationListsDirty = false;

namespace {

// ---------------------------------------------------------------------------
// Id map: 512 chained buckets, new entries at the end of their chain.

struct IdNode {
    // Chain links within one bucket; null at either end.
    IdNode* previous;
    IdNode* next;
    int32_t id;
    CInstance* instance;
};
struct IdBucket {
    IdNode* first;
    IdNode* last;
};
constexpr int32_t kIdBuckets = 512;
// The bucket is the low nine bits of the id, so ids 100001 and 100513 both land in bucket 161 and
// are told apart by walking the chain. Static storage starts all buckets empty.
IdBucket s_idMap[kIdBuckets];
int32_t s_idCount = 0;
// Goes up on each insertion and each removal and is never reset, not even by Instance_DeleteAll,
// so an unchanged value means the map has not changed.
uint64_t s_idChanges = 0; // see Instance_IdMapChanges

// The node must belong to the given bucket: a missing neighbour is taken to mean that the bucket's
// own first or last pointer has to move instead. Only the node is freed; the instance is left to
// the caller.
void UnlinkIdNode(IdBucket& bucket, IdNode* node)
{
    if (node->previous) node->previous->next = node->next;
    else bucket.first = node->next;
    if (node->next) node->next->previous = node->previous;
    else bucket.last = node->previous;
    QV_FREE(node);
    --s_idCount;
    ++s_idChanges;
}

// ---------------------------------------------------------------------------
// Changed-object list and pending-activation set.

struct PointerList {
    // A growing array of borrowed pointers. Emptying it means setting count to 0, which keeps the
    // storage for the next use.
    CInstance** items = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
    void Push(CInstance* instance)
    {
        if (count == capacity) {
            // Doubling keeps repeated pushes cheap: the capacities run 16, 32, 64 and so on.
            capacity = capacity == 0 ? 16 : capacity * 2;
            items = static_cast<CInstance**>(QV_REALLOC(items, sizeof(CInstance*) * static_cast<uint64_t>(capacity)));
        }
        items[count++] = instance;
    }
    // A linear search, so removal costs time in proportion to the length; -1 means absent.
    int32_t IndexOf(const CInstance* instance) const
    {
        for (int32_t i = 0; i < count; ++i)
            if (items[i] == instance) return i;
        return -1;
    }
    // Keeps the order of the rest.
    void RemoveAt(int32_t i)
    {
        // Shifts the tail down one place: removing index 1 of 4 moves 4 - 1 - 1 = 2 pointers. The
        // index must be valid, since a -1 from IndexOf is not caught here.
        memmove(items + i, items + i + 1, sizeof(CInstance*) * static_cast<size_t>(count - i - 1));
        --count;
    }
};
PointerList s_changed;

// The set keeps insertion order for iteration; the map answers membership.
PointerList s_pendingOrder;
// Holds the same instances as s_pendingOrder; any code that changes one must change the other. It
// is created at the first insertion, so readers have to allow for null.
CHashMap<CInstance*, int32_t, CHashEngineObjectPolicy>* s_pendingSet = nullptr;

CHashMap<CInstance*, int32_t, CHashEngineObjectPolicy>& PendingSet()
{
    if (s_pendingSet == nullptr)
        s_pendingSet = new CHashMap<CInstance*, int32_t, CHashEngineObjectPolicy>();
    return *s_pendingSet;
}

void PendingInsert(CInstance* instance)
{
    auto& set = PendingSet();
    // An instance may be activated and deactivated many times before the queue is cleared. This
    // check keeps it to one entry, at the place of its first request.
    if (set.Find(instance) != nullptr) return;
    set.Insert(instance, 0);
    s_pendingOrder.Push(instance);
}

// ---------------------------------------------------------------------------
// Gathering list (circular, the head is the sentinel).

InstanceListNode s_gatherHead = {&s_gatherHead, &s_gatherHead, nullptr, nullptr};

// Needs no special case for the ends because the sentinel stands in for a missing neighbour. The
// node must be linked. Reset afterwards lets Linked tell that it has left.
void NodeUnlink(InstanceListNode* node)
{
    node->previous->next = node->next;
    node->next->previous = node->previous;
    node->Reset();
}

// Inserting before the sentinel puts the node at the end of the ring. The node must be unlinked
// first, or its old neighbours would keep pointing at it.
void NodeAppend(InstanceListNode* head, InstanceListNode* node)
{
    node->previous = head->previous;
    node->next = head;
    head->previous->next = node;
    head->previous = node;
    node->list = head;
}

// One prototype shared by all instances, made by the first constructor that needs it and held by a
// collector root.
CScriptObject* s_instancePrototype = nullptr;

// Takes off the small residue that trigonometry leaves: 3.99995 becomes 4, while 2.5 stays as it
// is. Without it, movement along an axis would drift slightly on the other axis.
inline float Snap(float v)
{
    const float r = fast_maths::RoundNearF(v);
    return std::fabs(v - r) < 0.0001f ? r : v;
}

constexpr float kPi = 3.1415927f;

// Selects whole-pixel bounding boxes whose right and bottom edges are inclusive;
// ComputeBoundingBox applies the rule.
bool IntegerCollisions() { return (g_OptionFlags >> 27) & 1u; }

} // namespace

// ---------------------------------------------------------------------------
// Construction and destruction

namespace {

// Instance records are larger than the allocator's own pool blocks. A pool
// of their own keeps a room's worth of records between loads and room
// changes: no trip through the C library, which zeroes and may hand pages
// back to the system, and no entry in the heap registry per record. Entered
// in the chunk table, so MemoryManager::Free finds it from any thread.
constexpr uint32_t kInstanceBlockSize = (sizeof(CInstance) + 63) & ~uint32_t{63};
constexpr uint32_t kInstancesPerChunk = 256;
// constinit guarantees that the pool needs no run-time initialiser, so it is ready whatever order
// the static initialisers of the program run in.
constinit MemoryPool s_instancePool(kInstanceBlockSize, kInstancesPerChunk + 1, true);

// The values are matched to InstanceDrawFields by position, so the order here must follow the
// order of its fields.
void ReadDrawFields(const CInstance* inst, InstanceDrawFields* out)
{
    *out = {inst->x,          inst->y,          inst->imageXScale,    inst->imageYScale, inst->imageAngle,
            inst->imageBlend, inst->imageAlpha, inst->GetImageIndex(), inst->spriteIndex};
}

// Reads and clears in one step, so carried frames are consumed once however often the instance is
// drawn.
float TakeSkeletonCarry(CInstance* inst)
{
    const float carry = inst->pendingSkeletonFrames;
    inst->pendingSkeletonFrames = 0.0f;
    return carry;
}

// Sprite drawing sits below instances and reads them through this table,
// filled before main wherever instances are linked in.
[[maybe_unused]] const bool s_drawHooksFilled = (g_InstanceDrawHooks = {ReadDrawFields, TakeSkeletonCarry}, true);

} // namespace

// The size test sends a larger derived class to the heap, as its record would not fit a pool
// block.
void* CInstance::operator new(std::size_t size)
{
    // Until the pools are switched on, records are heap blocks like every
    // other allocation.
    if (size <= kInstanceBlockSize && MemoryManager::PoolsEnabled()) {
        // Free blocks of the pool count as free memory in the usage report.
        static const bool registered = MemoryManager::AddUsagePool(&s_instancePool);
        (void)registered;
        return s_instancePool.Alloc(true); // a failure is reported by the pool
    }
    return MemoryManager::Alloc(size, __FILE__, __LINE__, true);
}
// Serves pooled and heap records alike, so a record made before the pools were switched on can
// still be deleted afterwards.
void CInstance::operator delete(void* block) { MemoryManager::Free(block); }
void* PathState::operator new(std::size_t size) { return MemoryManager::Alloc(size, __FILE__, __LINE__, true); }
void PathState::operator delete(void* block) { MemoryManager::Free(block); }

// Builds an instance that can draw and collide, but does not enter it in the id map or a room
// list; those are separate calls. Find will not return it until AddToIdMap has run.
CInstance::CInstance(float px, float py, int32_t instanceId, int32_t objectIndexArg, bool addToObjectLists)
    : eventPassStamp(g_EventPassCounter)
    , id(instanceId)
{
    // The nodes are made ready before SetObjectIndex, which already reports this instance to the
    // collision side through MarkBBoxDirty.
    movedNode.Reset();
    movedNode.owner = this;
    bboxDirtyNode.Reset();
    bboxDirtyNode.owner = this;
    gatherNode.Reset();
    gatherNode.owner = this;
    SetObjectIndex(objectIndexArg, addToObjectLists);
    imageIndex = 0.0f;
    imageSpeed = 1.0f;
    imageXScale = imageYScale = 1.0f;
    imageAngle = 0.0f;
    imageAlpha = 1.0f;
    imageBlend = 0xFFFFFF;
    x = xstart = xprevious = px;
    y = ystart = yprevious = py;
    // -1 marks an alarm as not running; 0 would be a value of its own.
    for (int32_t& a : alarm) a = -1;
    Register();
    objectKind = OBJECT_KIND_INSTANCE;
    defaultKind = VALUE_UNSET;
    // If the allocation fails the pointer stays null, this instance goes without a prototype, and
    // the next constructor tries again.
    if (s_instancePrototype == nullptr) {
        s_instancePrototype = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
        if (s_instancePrototype != nullptr) {
            s_instancePrototype->className = "[[Instance]]";
            GCRoots_Add(s_instancePrototype);
        }
    }
    prototype = s_instancePrototype;
}

CInstance::~CInstance()
{
    // After PreFree the record may be deleted on the collector's free
    // thread: the main thread's lists were left there already.
    if (!m_preFreed) LeaveEngineLists();
    physicsBody = nullptr;
    delete pathState;
    pathState = nullptr;
    maskSkeleton = spriteSkeleton = nullptr;
    sequenceInstance = nullptr;
    // A negative slot means that none is held. Clearing it after the release keeps the slot from
    // being given back twice.
    if (tableSlot >= 0) {
        ObjectSlot_Release(tableSlot);
        tableSlot = -1;
    }
}

void CInstance::LeaveObjectLists()
{
    // While an object change is pending the instance still sits on the lists
    // of its previous object, not yet on the new one's.
    if (previousObject != nullptr) previousObject->RemoveInstance(this);
    if (object != nullptr) object->RemoveInstance(this);
    previousObject = nullptr;
    object = nullptr;
}

// The sequence instance is not one of the script variables the base class knows about, so it is
// passed to the collector here, and only when the base call reports this object as marked.
bool CInstance::Mark(uint32_t* liveBits, int32_t bitCount)
{
    const bool marked = CScriptObject::Mark(liveBits, bitCount);
    if (marked && sequenceInstance != nullptr) GC_Remember(sequenceInstance, false);
    return marked;
}

// The base class releases its contents while the object still exists, then the record itself goes.
// The pointer is dead once this returns.
void CInstance::Free(bool keepMap)
{
    CScriptObject::Free(keepMap);
    delete this;
}

void CInstance::ThreadFree(bool keepMap, GCReleaseList* releaseList)
{
    CScriptObject::ThreadFree(keepMap, releaseList);
    delete this;
}

// Takes the instance off every shared list that could still reach it. A list left out here would
// later be walked through a deleted record; ChangedObjects_Apply, for one, dereferences each of
// its entries. It is called from either PreFree or the destructor, with m_preFreed deciding which.
void CInstance::LeaveEngineLists()
{
    Run_ForgetDeferredInstance(this);
    Layer_ForgetInstance(this);
    LeaveObjectLists();
    if (gatherNode.Linked()) NodeUnlink(&gatherNode);
    Collision_RemoveInstance(this);
}

// The main-thread half of destruction. Whatever touches shared engine state is done here, which
// leaves the destructor only work that can run on another thread.
void CInstance::PreFree()
{
    LeaveEngineLists();
    physicsBody = nullptr;
    maskSkeleton = spriteSkeleton = nullptr;
    // The record's destructor may run on the free thread, where the
    // collector's sets must not be touched.
    GC_ForgetObject(this);
    m_preFreed = true;
    CScriptObject::PreFree();
}

// ---------------------------------------------------------------------------
// Id map

CInstance* CInstance::Find(int32_t instanceId)
{
    // Negative ids never name an instance, so they skip the chain walk.
    if (instanceId < 0) return nullptr;
    for (IdNode* n = s_idMap[instanceId & (kIdBuckets - 1)].first; n != nullptr; n = n->next)
        if (n->id == instanceId) return n->instance;
    return nullptr;
}

// No check is made for an id already present. With duplicates, Find returns the one added first,
// because new nodes go to the end of the chain.
void CInstance::AddToIdMap(CInstance* instance)
{
    auto* node = static_cast<IdNode*>(QV_ALLOC(sizeof(IdNode)));
    node->id = instance->id;
    node->instance = instance;
    IdBucket& bucket = s_idMap[instance->id & (kIdBuckets - 1)];
    node->previous = bucket.last;
    node->next = nullptr;
    if (bucket.last) bucket.last->next = node;
    else bucket.first = node;
    bucket.last = node;
    ++s_idCount;
    ++s_idChanges;
}

// Matches by id and not by pointer, and stops at the first match. An id that is not in the map is
// ignored.
void CInstance::RemoveFromIdMap(CInstance* instance)
{
    IdBucket& bucket = s_idMap[instance->id & (kIdBuckets - 1)];
    for (IdNode* n = bucket.first; n != nullptr; n = n->next) {
        if (n->id == instance->id) {
            UnlinkIdNode(bucket, n);
            return;
        }
    }
}

int32_t CInstance::IdMapCount() { return s_idCount; }
uint64_t Instance_IdMapChanges() { return s_idChanges; }

void Instance_DeleteAll()
{
    for (IdBucket& bucket : s_idMap) {
        // The node is unlinked before its instance is deleted and the bucket's head is read afresh
        // each time round, so the map is consistent while the destructor runs.
        while (IdNode* n = bucket.first) {
            CInstance* instance = n->instance;
            UnlinkIdNode(bucket, n);
            delete instance;
        }
    }
    s_idCount = 0;
    // The prototype is rooted only until the roots are released at the end
    // of the game; the next game makes its own.
    s_instancePrototype = nullptr;
}

// ---------------------------------------------------------------------------
// Activation

void CInstance::Activate(CInstance* instance)
{
    const uint32_t before = instance->instanceFlags;
    // Only an instance on the inactive list has to move. One deactivated and reactivated before
    // the queue is handled stays queued from the first call, so a queue entry does not say which
    // way to move; the flag does.
    if (before & IF_ON_INACTIVE_LIST) PendingInsert(instance);
    // Makes the collision side take up the instance again with a fresh box, since it was out of
    // play until now.
    if (before & IF_DEACTIVATED) instance->MarkBBoxDirty();
    instance->instanceFlags &= ~IF_DEACTIVATED;
    if (instance->instanceFlags != before) g_InstanceActivationListsDirty = true;
}

// Only sets the flag and queues the instance; it stays on its current list for now. A repeated
// call changes no flags and so does not mark the lists dirty again.
void CInstance::Deactivate(CInstance* instance)
{
    const uint32_t before = instance->instanceFlags;
    if (!(before & IF_ON_INACTIVE_LIST)) PendingInsert(instance);
    instance->instanceFlags |= IF_DEACTIVATED;
    if (instance->instanceFlags != before) g_InstanceActivationListsDirty = true;
}

int32_t PendingActivation_Count() { return s_pendingOrder.count; }
// An index out of range gives null, so a loop may read on while the list shrinks under it.
CInstance* PendingActivation_At(int32_t index)
{
    return index >= 0 && index < s_pendingOrder.count ? s_pendingOrder.items[index] : nullptr;
}
bool PendingActivation_Contains(const CInstance* instance)
{
    // The key type is a non-const pointer, hence the cast; the instance itself is not changed.
    return s_pendingSet != nullptr && s_pendingSet->Find(const_cast<CInstance*>(instance)) != nullptr;
}
void PendingActivation_Clear()
{
    if (s_pendingSet != nullptr) {
        // Free drops the map's storage and Init makes it usable again, so the same map object
        // serves the next round.
        s_pendingSet->Free();
        s_pendingSet->Init();
    }
    s_pendingOrder.count = 0;
}

int32_t ChangedObjects_Count() { return s_changed.count; }
CInstance* ChangedObjects_At(int32_t index)
{
    return index >= 0 && index < s_changed.count ? s_changed.items[index] : nullptr;
}

// Moves each changed instance from the lists it is really on to those of its new object. After
// changes from A to B to C it is removed from A and added to C; B never held it. A null object
// leaves the instance on no object list.
void ChangedObjects_Apply()
{
    for (int32_t i = 0; i < s_changed.count; ++i) {
        CInstance* instance = s_changed.items[i];
        if (instance->previousObject != nullptr) instance->previousObject->RemoveInstance(instance);
        if (instance->object != nullptr) instance->object->AddInstance(instance);
        instance->previousObject = nullptr;
        instance->instanceFlags &= ~IF_OBJECT_CHANGE_PENDING;
    }
    s_changed.count = 0;
}

// Removes the instance from both queues, and from the map and order list of the pending set
// together. The membership test also guarantees that IndexOf finds an entry to remove.
void Run_ForgetDeferredInstance(CInstance* instance)
{
    const int32_t c = s_changed.IndexOf(instance);
    if (c >= 0) s_changed.RemoveAt(c);
    if (PendingActivation_Contains(instance)) {
        s_pendingSet->Remove(instance);
        s_pendingOrder.RemoveAt(s_pendingOrder.IndexOf(instance));
    }
}

// ---------------------------------------------------------------------------
// Gathering list

void InstanceList_MoveToTail(CInstance* instance)
{
    if (instance->gatherNode.Linked()) NodeUnlink(&instance->gatherNode);
    NodeAppend(&s_gatherHead, &instance->gatherNode);
}

// Links the node just before the sentinel, as InstanceList_MoveToTail does, and additionally
// returns whether the instance was already gathered.
bool InstanceList_MoveToHead(CInstance* instance)
{
    const bool was = instance->gatherNode.Linked();
    if (was) NodeUnlink(&instance->gatherNode);
    NodeAppend(&s_gatherHead, &instance->gatherNode);
    return was;
}

// Copies out instances that are created and not gone, up to capacity, and empties the whole list
// either way; those that do not fit are dropped. Returns the number written.
int32_t InstanceList_TakeGathered(CInstance** out, int32_t capacity)
{
    int32_t n = 0;
    InstanceListNode* node = s_gatherHead.next;
    while (node != &s_gatherHead) {
        // Taken before Reset, which clears the node's links.
        InstanceListNode* following = node->next;
        CInstance* instance = node->owner;
        if ((instance->instanceFlags & IF_CREATED) && !(instance->instanceFlags & IF_GONE_MASK) && n < capacity)
            out[n++] = instance;
        node->Reset();
        node = following;
    }
    s_gatherHead.next = s_gatherHead.previous = &s_gatherHead;
    return n;
}

// Empties the list without handing anything out, leaving every node unlinked so that the next
// gathering starts clean.
void InstanceList_ResetGathered()
{
    InstanceListNode* node = s_gatherHead.next;
    while (node != &s_gatherHead) {
        InstanceListNode* following = node->next;
        node->Reset();
        node = following;
    }
    s_gatherHead.next = s_gatherHead.previous = &s_gatherHead;
}

namespace {

// The object's own list comes first, then both queues. An instance changed from A to B is still on
// A's list and is found for B only through the queue, so until the change is applied it is
// gathered for either object. An unknown object index still goes through the queues.
void LinkObjectTargets(int32_t objectIndex)
{
    if (CObject* obj = Object_Find(objectIndex)) {
        for (ObjectInstanceNode* n = obj->allInstances.first; n != nullptr; n = n->next)
            InstanceList_MoveToTail(n->instance);
    }
    for (int32_t i = 0; i < s_changed.count; ++i) {
        CInstance* instance = s_changed.items[i];
        if (Object_IsOrDescends(instance->object, objectIndex)) InstanceList_MoveToHead(instance);
    }
    for (int32_t i = 0; i < s_pendingOrder.count; ++i) {
        CInstance* instance = s_pendingOrder.items[i];
        if (Object_IsOrDescends(instance->object, objectIndex)) InstanceList_MoveToHead(instance);
    }
}

} // namespace

int32_t InstanceList_GatherObject(int32_t objectIndex, CInstance** out, int32_t capacity)
{
    LinkObjectTargets(objectIndex);
    return InstanceList_TakeGathered(out, capacity);
}

void InstanceList_GatherObjectEach(int32_t objectIndex, void (*take)(CInstance* instance, void* user), void* user)
{
    LinkObjectTargets(objectIndex);
    // The list is emptied before anything is handed out: nothing that take
    // does can meet a half-gathered list.
    int32_t n = 0;
    // Counts every linked node, including those the flag test will drop, so the array is large
    // enough for whatever is taken.
    for (InstanceListNode* node = s_gatherHead.next; node != &s_gatherHead; node = node->next) ++n;
    if (n == 0) return;
    constexpr int32_t kInline = 64;
    CInstance* inlineItems[kInline];
    // Up to 64 targets fit on the stack; only larger gatherings need a heap block.
    CInstance** items = n <= kInline ? inlineItems
                                     : static_cast<CInstance**>(QV_ALLOC(sizeof(CInstance*) * static_cast<size_t>(n)));
    if (items == nullptr) {
        // The nodes are still linked at this point, so they must be released even though nothing
        // is handed out.
        InstanceList_ResetGathered();
        return;
    }
    const int32_t taken = InstanceList_TakeGathered(items, n);
    // Uses the filtered count, which may be less than n. Flags are tested once before the first
    // call, so take has to allow for an instance that an earlier call affected.
    for (int32_t i = 0; i < taken; ++i) take(items[i], user);
    if (items != inlineItems) QV_FREE(items);
}

// ---------------------------------------------------------------------------
// Room lists

void RoomInstanceList::Append(CInstance* instance)
{
    // The links are stored in the instance itself, so it can be on one room list at a time and
    // must be taken off the old one first.
    instance->previous = last;
    instance->next = nullptr;
    if (last) last->next = instance;
    else first = instance;
    last = instance;
    ++count;
}

void RoomInstanceList::Prepend(CInstance* instance)
{
    instance->next = first;
    instance->previous = nullptr;
    if (first) first->previous = instance;
    else last = instance;
    first = instance;
    ++count;
}

// An instance with a previous neighbour is taken to be on this list; the caller must name the
// right one, or the wrong count and end pointers are changed. Removing an unlinked instance does
// nothing.
void RoomInstanceList::Remove(CInstance* instance)
{
    if (instance->previous) instance->previous->next = instance->next;
    else if (first == instance) first = instance->next;
    else return; // not on this list
    if (instance->next) instance->next->previous = instance->previous;
    else last = instance->previous;
    // Cleared links let a second Remove recognise that the instance has already left.
    instance->next = instance->previous = nullptr;
    --count;
}

// ---------------------------------------------------------------------------
// Copy

void CInstance::CopyFrom(CInstance* source, bool addToObjectLists)
{
    // The old object must lose this instance while object still points to it, before the source's
    // object is copied over it.
    if (object != nullptr) {
        object->RemoveInstance(this);
        object = nullptr;
    }
    lastSkeletonFrameCount = -1.0f;
    // The id map is not updated here, so Find goes on returning whatever was registered under this
    // id.
    id = source->id;
    spriteIndex = source->spriteIndex;
    sequenceHead = source->sequenceHead;
    previousSequenceHead = source->previousSequenceHead;
    sequenceHeadDirection = source->sequenceHeadDirection;
    imageIndex = source->imageIndex;
    imageSpeed = source->imageSpeed;
    pendingSkeletonFrames = source->pendingSkeletonFrames;
    imageXScale = source->imageXScale;
    imageYScale = source->imageYScale;
    imageAngle = source->imageAngle;
    imageAlpha = source->imageAlpha;
    imageBlend = source->imageBlend;
    maskIndex = source->maskIndex;
    depth = source->depth;
    x = source->x;
    y = source->y;
    xstart = source->xstart;
    ystart = source->ystart;
    xprevious = source->xprevious;
    yprevious = source->yprevious;
    direction = source->direction;
    speed = source->speed;
    friction = source->friction;
    gravityDirection = source->gravityDirection;
    gravity = source->gravity;
    hspeed = source->hspeed;
    vspeed = source->vspeed;
    // The dirty bit travels with the box it describes: a clean copy of a stale box would never be
    // recomputed. The remaining flags follow further down.
    instanceFlags = (instanceFlags & ~IF_BBOX_DIRTY) | (source->instanceFlags & IF_BBOX_DIRTY);
    memcpy(bbox, source->bbox, sizeof bbox);
    objectIndex = source->objectIndex;
    object = source->object;
    if (addToObjectLists && object != nullptr) object->AddInstance(this);
    memcpy(alarm, source->alarm, sizeof alarm);
    if (source->variables != nullptr) CopyVariablesFrom(source, false);
    // Replaces the whole flag word, so no flag set earlier in this function survives.
    instanceFlags = source->instanceFlags;
    // A source without path state leaves this instance's own as it was. Otherwise the first call
    // below creates the block, which is why later lines may use pathState directly.
    if (const PathState* p = source->pathState) {
        EnsurePathState()->pathIndex = p->pathIndex;
        SetPathPosition(p->pathPosition);
        SetPathSpeed(p->pathSpeed);
        SetPathScale(p->pathScale);
        SetPathOrientation(p->pathOrientation);
        SetPathEndAction(p->pathEndAction);
        pathState->pathPositionPrevious = p->pathPositionPrevious;
        SetTimelineIndex(p->timelineIndex);
        pathState->timelinePositionPrevious = p->timelinePositionPrevious;
        SetTimelinePosition(p->timelinePosition);
        SetTimelineSpeed(p->timelineSpeed);
    }
    creationCode = source->creationCode;
    preCreationCode = source->preCreationCode;
    // Skeletons belong to the skeleton subsystem; none exist yet.
    layer = source->layer;
}

// Caches whether the instance is drawn without scaling, rotation, tint or transparency. The
// comparisons are exact, and code that writes one of these fields directly has to call this or the
// flag goes stale.
void CInstance::UpdateDefaultDrawFlag()
{
    if (imageXScale == 1.0f && imageYScale == 1.0f && imageAngle == 0.0f && imageBlend == 0xFFFFFF &&
        imageAlpha == 1.0f)
        instanceFlags |= IF_DEFAULT_DRAW;
    else
        instanceFlags &= ~IF_DEFAULT_DRAW;
}

// ---------------------------------------------------------------------------
// Object, sprite and geometry

void CInstance::MarkBBoxDirty()
{
    instanceFlags |= IF_BBOX_DIRTY;
    Collision_MarkBBoxDirty(this);
}

// Gives the instance its object's defaults at once, in contrast to ChangeObject, which defers the
// object lists. With an unknown index, object stays null and the mask, sprite and flags are left
// alone.
void CInstance::SetObjectIndex(int32_t index, bool addToObjectLists)
{
    objectIndex = index;
    if (object != nullptr) {
        object->RemoveInstance(this);
        object = nullptr;
    }
    if (objectIndex == -1) objectIndex = 0;
    CObject* obj = Object_Find(index);
    if (obj == nullptr) return;
    object = obj;
    if (addToObjectLists) obj->AddInstance(this);
    maskIndex = obj->maskIndex;
    depth = static_cast<float>(obj->depth);
    if (obj->flags & OF_SOLID) instanceFlags |= IF_SOLID | IF_BBOX_DIRTY;
    else instanceFlags &= ~IF_SOLID;
    instanceFlags = (instanceFlags & ~IF_VISIBLE) | ((obj->flags & OF_VISIBLE) ? IF_VISIBLE : 0);
    instanceFlags = (instanceFlags & ~IF_PERSISTENT) | ((obj->flags & OF_PERSISTENT) ? IF_PERSISTENT : 0);
    SetSpriteIndex(obj->spriteIndex);
    instanceFlags = (instanceFlags & ~IF_MANAGED) | ((obj->flags & OF_MANAGED) ? IF_MANAGED : 0);
    // SetSpriteIndex returns early when the sprite is the same, but the mask may still have
    // changed, so the box is marked here in any case.
    MarkBBoxDirty();
}

// Switches object in the middle of a step. The object lists are left alone, so code walking them
// is not disturbed, and ChangedObjects_Apply moves the instance later. Unlike SetObjectIndex, it
// keeps depth and IF_MANAGED as they were.
void CInstance::ChangeObject(int32_t index)
{
    Collision_RemoveInstance(this);
    // The flag is the quick test; the search covers an instance that is queued although its flag
    // word was replaced, as CopyFrom does.
    if (!(instanceFlags & IF_OBJECT_CHANGE_PENDING) && s_changed.IndexOf(this) < 0) s_changed.Push(this);
    instanceFlags |= IF_OBJECT_CHANGE_PENDING;
    // Only the first change since the last apply is recorded, because that is the object whose
    // lists still hold the instance.
    if (previousObject == nullptr) previousObject = object;
    objectIndex = index;
    CObject* obj = Object_Find(index);
    object = obj;
    if (obj == nullptr) return;
    maskIndex = obj->maskIndex;
    if (obj->flags & OF_SOLID) instanceFlags |= IF_SOLID;
    else instanceFlags &= ~IF_SOLID;
    instanceFlags = (instanceFlags & ~IF_VISIBLE) | ((obj->flags & OF_VISIBLE) ? IF_VISIBLE : 0);
    instanceFlags = (instanceFlags & ~IF_PERSISTENT) | ((obj->flags & OF_PERSISTENT) ? IF_PERSISTENT : 0);
    SetSpriteIndex(obj->spriteIndex);
    MarkBBoxDirty();
}

void CInstance::SetSpriteIndex(int32_t index)
{
    if (index == spriteIndex) return;
    lastSkeletonFrameCount = -1.0f;
    spriteIndex = index;
    const SpriteInfo* sprite = Sprite_GetInfo(index);
    const int32_t frames = sprite != nullptr ? sprite->frameCount : 0;
    // Keeps the frame when the new sprite has it. With 4 frames, 3.7 truncates to 3 and stays,
    // while 4.2 goes back to 0. A missing sprite counts as 0 frames.
    if (std::trunc(imageIndex) >= static_cast<float>(frames)) imageIndex = 0.0f;
    // Carried frames and the wrap offset belong to the old sprite's animation and would shift the
    // new one.
    pendingSkeletonFrames = 0.0f;
    animationWrapOffset = 0.0f;
    MarkBBoxDirty();
}

float CInstance::GetFrameCount() const
{
    const SpriteInfo* sprite = Sprite_GetInfo(spriteIndex);
    return sprite != nullptr ? static_cast<float>(sprite->frameCount) : 0.0f;
}

// An unchanged position returns early, so a resting instance does not cause its box to be
// recomputed.
void CInstance::SetPosition(float newX, float newY)
{
    if (newX == x && newY == y) return;
    x = newX;
    y = newY;
    MarkBBoxDirty();
}

void CInstance::SetImageXScale(float value)
{
    if (value == imageXScale) return;
    imageXScale = value;
    UpdateDefaultDrawFlag();
    MarkBBoxDirty();
}

void CInstance::SetImageYScale(float value)
{
    if (value == imageYScale) return;
    imageYScale = value;
    UpdateDefaultDrawFlag();
    MarkBBoxDirty();
}

void CInstance::SetImageAngle(float value)
{
    if (value == imageAngle) return;
    // NaN compares unequal to everything, itself included, so the early return above never hides
    // it.
    if (std::isnan(value)) VM_Error("Attempting to set image angle to NaN");
    imageAngle = value;
    UpdateDefaultDrawFlag();
    MarkBBoxDirty();
}

void CInstance::SetDirection(float degrees)
{
    // fmod keeps the sign of its argument: -450 gives -90, and adding 360 makes it 270.
    float d = std::fmod(degrees, 360.0f);
    if (d < 0.0f) d += 360.0f;
    direction = d;
    ComputeHVSpeed();
}

// Derives the components from direction and speed; ComputeSpeedDirection is the reverse, and
// whoever changes one pair must call the matching function. Angles run anticlockwise while y grows
// downwards, hence the minus sign: direction 90 at speed 4 gives hspeed 0 and vspeed -4.
void CInstance::ComputeHVSpeed()
{
    const float a = direction * kPi / 180.0f;
    float sn, cs;
    fast_maths::SinCos(a, &sn, &cs);
    hspeed = Snap(cs * speed);
    vspeed = Snap(-sn * speed);
    MarkBBoxDirty();
}

void CInstance::ComputeSpeedDirection()
{
    // A vertical direction is set exactly. When both components are zero the old direction is
    // kept, so an instance that stops still remembers where it was heading.
    if (hspeed == 0.0f) {
        if (vspeed > 0.0f) direction = 270.0f;
        else if (vspeed < 0.0f) direction = 90.0f;
    } else {
        const float d = fast_maths::Atan2(vspeed, hspeed) * 180.0f / kPi;
        // Atan2 gives -180 to 180 with y downwards; this turns it into 0 to 360 anticlockwise. For
        // hspeed 3 and vspeed -4 it gives -53.13, so direction is 53.13 and speed 5.
        direction = d <= 0.0f ? -d : 360.0f - d;
    }
    const float snapped = Snap(direction);
    // A direction just under 360 can snap to 360 itself, which fmod brings back to 0.
    direction = snapped >= 0.0f && snapped < 360.0f ? snapped : std::fmod(snapped, 360.0f);
    speed = Snap(std::sqrt(hspeed * hspeed + vspeed * vspeed));
    MarkBBoxDirty();
}

// Builds the box from the mask sprite, or from the drawn sprite if no mask is set, and stores it
// as left, top, right, bottom. There is one case each for no sprite, unrotated nine-slice,
// unrotated and rotated. With updateTree set, the collision tree is told of the move.
void CInstance::ComputeBoundingBox(bool updateTree)
{
    ProfilerScope scope(PROFILER_KIND_SECTION, PROF_COMPUTE_BOUNDING_BOX);
    // bbox is overwritten below, and the tree update needs the old box to find the existing entry.
    const float oldBox[4] = {bbox[0], bbox[1], bbox[2], bbox[3]};
    const int32_t spriteForMask = maskIndex >= 0 ? maskIndex : spriteIndex;
    const SpriteInfo* sprite = Sprite_GetInfo(spriteForMask);
    float l, t, r, b;
    if (sprite == nullptr) {
        // Without a sprite the box shrinks to the instance's position and the tree is not updated.
        l = r = x;
        t = b = y;
        instanceFlags &= ~IF_COLLIDES_BY_MASK;
        updateTree = false;
    } else if (imageAngle == 0.0f && sprite->nineSlice != nullptr && sprite->nineSlice->enabled) {
        const CollisionRect box = sprite->ComputeRotatedBBox(imageXScale, imageYScale);
        l = box.left + x;
        t = box.top + y;
        r = box.right + x;
        b = box.bottom + y;
        instanceFlags = (instanceFlags & ~IF_COLLIDES_BY_MASK) | (sprite->collisionKind == 1 ? IF_COLLIDES_BY_MASK : 0);
    } else if (imageAngle == 0.0f) {
        // Sprite bounds are inclusive pixels, so the width is right - left + 1. Bounds 0 to 15
        // with origin 8 at x 100 give 92 to 108, or 92 to 107 once integer mode takes off the last
        // pixel.
        l = (sprite->bboxLeft - static_cast<float>(sprite->originX)) * imageXScale + x;
        r = imageXScale * (sprite->bboxRight - sprite->bboxLeft + 1.0f) + l;
        t = (sprite->bboxTop - static_cast<float>(sprite->originY)) * imageYScale + y;
        b = imageYScale * (sprite->bboxBottom - sprite->bboxTop + 1.0f) + t;
        if (IntegerCollisions()) {
            l = std::nearbyint(l);
            r = std::nearbyint(r);
            t = std::nearbyint(t);
            b = std::nearbyint(b);
        }
        // A negative scale mirrors the box about the origin and turns the edges round: scale -1 in
        // that example gives 108 and 92. The swap has to come before the inclusive edge is
        // reduced, or the wrong side would lose the pixel.
        if (l > r) std::swap(l, r);
        if (t > b) std::swap(t, b);
        if (IntegerCollisions()) {
            r -= 1.0f;
            b -= 1.0f;
        }
        instanceFlags = (instanceFlags & ~IF_COLLIDES_BY_MASK) | (sprite->collisionKind == 1 ? IF_COLLIDES_BY_MASK : 0);
    } else {
        const float ox = static_cast<float>(sprite->originX), oy = static_cast<float>(sprite->originY);
        float L, R, T, B;
        if (sprite->nineSlice != nullptr && sprite->nineSlice->enabled) {
            const CollisionRect box = sprite->ComputeRotatedBBox(imageXScale, imageYScale);
            // Integer mode takes one off the right and bottom after rotation, so one is added
            // beforehand to balance it.
            const float extra = IntegerCollisions() ? 1.0f : 0.0f;
            L = box.left;
            T = box.top;
            R = box.right + extra;
            B = box.bottom + extra;
        } else {
            L = std::fmin(sprite->bboxLeft - ox, sprite->bboxRight - ox) * imageXScale;
            R = (std::fmax(sprite->bboxLeft - ox, sprite->bboxRight - ox) + 1.0f) * imageXScale;
            T = std::fmin(sprite->bboxTop - oy, sprite->bboxBottom - oy) * imageYScale;
            B = (std::fmax(sprite->bboxTop - oy, sprite->bboxBottom - oy) + 1.0f) * imageYScale;
        }
        const float a = imageAngle * kPi / 180.0f;
        const float c = std::cos(a), s = std::sin(a);
        // The box around the four rotated corners. A corner's x is c*X + s*Y and its y is c*Y -
        // s*X, and as X and Y vary independently, the extremes of each term can simply be added.
        // At 90 degrees, a half-width of 8 and half-height of 4 become 4 and 8. Taking minimum and
        // maximum also handles edges reversed by a negative scale.
        l = x + std::fmin(c * L, c * R) + std::fmin(s * T, s * B);
        r = x + std::fmax(c * L, c * R) + std::fmax(s * T, s * B);
        t = y + std::fmin(c * T, c * B) - std::fmax(s * L, s * R);
        b = y + std::fmax(c * T, c * B) - std::fmin(s * L, s * R);
        if (IntegerCollisions()) {
            l = std::nearbyint(l);
            t = std::nearbyint(t);
            r = std::nearbyint(r) - 1.0f;
            b = std::nearbyint(b) - 1.0f;
        }
        instanceFlags = (instanceFlags & ~IF_COLLIDES_BY_MASK) | (sprite->collisionKind == 1 ? IF_COLLIDES_BY_MASK : 0);
    }
    bbox[0] = l;
    bbox[1] = t;
    bbox[2] = r;
    bbox[3] = b;
    // Cleared before the error check and the tree update, so a GetBBox call from either does not
    // start the computation again.
    instanceFlags &= ~IF_BBOX_DIRTY;
    if (!std::isfinite(l) || !std::isfinite(t) || !std::isfinite(r) || !std::isfinite(b)) {
        if (object != nullptr)
            VM_Error("Attempting to set Instance id %d with Object Index %d (%s) with invalid bound top %f bottom %f "
                     "left %f right %f\n",
                     id, objectIndex, object->name ? object->name : "", static_cast<double>(t),
                     static_cast<double>(b), static_cast<double>(l), static_cast<double>(r));
        else
            VM_Error("Attempting to set Instance id %d with Object Index %d with invalid bound top %f bottom %f left "
                     "%f right %f\n",
                     id, objectIndex, static_cast<double>(t), static_cast<double>(b), static_cast<double>(l),
                     static_cast<double>(r));
        // The unusable box remains in bbox, but it is kept out of the collision tree, whose
        // comparisons need finite numbers.
        return;
    }
    if (updateTree) Collision_UpdateInstanceTree(this, oldBox);
}

// The way to read the box when it may be stale. The pointer refers to the instance's own array, so
// its contents change with the next recomputation.
const float* CInstance::GetBBox()
{
    if (instanceFlags & IF_BBOX_DIRTY) ComputeBoundingBox(true);
    return bbox;
}

// ---------------------------------------------------------------------------
// Path and timeline state

PathState* CInstance::EnsurePathState()
{
    if (pathState == nullptr) pathState = new PathState();
    return pathState;
}

namespace {
// Below 0 becomes 0, above 1 becomes 1; not a number stays.
float ClampUnit(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }
} // namespace

// Path positions are fractions of the path's length, so 1.2 is stored as 1 and -0.1 as 0. Timeline
// positions further down are stored as given.
void CInstance::SetPathPosition(float v) { EnsurePathState()->pathPosition = ClampUnit(v); }
void CInstance::SetPathPositionPrevious(float v) { EnsurePathState()->pathPositionPrevious = ClampUnit(v); }
void CInstance::SetPathIndex(int32_t v) { EnsurePathState()->pathIndex = v; }
void CInstance::SetPathXOffset(float v) { EnsurePathState()->pathXStart = v; }
void CInstance::SetPathYOffset(float v) { EnsurePathState()->pathYStart = v; }
void CInstance::SetTimelinePositionPrevious(float v) { EnsurePathState()->timelinePositionPrevious = v; }
void CInstance::SetPathSpeed(float v) { EnsurePathState()->pathSpeed = v; }
void CInstance::SetPathScale(float v) { EnsurePathState()->pathScale = v; }
void CInstance::SetPathOrientation(float v) { EnsurePathState()->pathOrientation = v; }
void CInstance::SetPathEndAction(int32_t v) { EnsurePathState()->pathEndAction = v; }
void CInstance::SetTimelineIndex(int32_t v) { EnsurePathState()->timelineIndex = v; }
void CInstance::SetTimelinePosition(float v) { EnsurePathState()->timelinePosition = v; }
void CInstance::SetTimelineSpeed(float v) { EnsurePathState()->timelineSpeed = v; }

