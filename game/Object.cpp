/*
 * Turns OBJT records into CObject entries, keeps them in a hashed table and derives what event
 * dispatch and collision code look up. OBJT_Load empties the table, reads the records, links
 * parents, copies inherited events, spreads collision handlers over descendants, then adds one
 * internal object and publishes the names. ObjectLists_Init is a separate later step: it reads the
 * finished event maps to fill the event lists and the collision pairs, so it belongs after each
 * load. An event is owned by the object that defines it, while the maps of descendants merely
 * point at it.
 */
#include "game/Object.h"

#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "Platform/Timing.h"
#include "game/Instance.h"
#include "gamedata/Loader.h"
#include "vm/Code.h"
#include "vm/NeighbourServices.h"

bool g_AnyObjectManaged = false;

namespace {

// ---------------------------------------------------------------------------
// Object table: 512 chained buckets by index.

struct ObjectNode {
    ObjectNode* previous;
    ObjectNode* next;
    int32_t index;
    // Owned by the table: Object_DeleteAll deletes it together with the node.
    CObject* object;
};
struct ObjectBucket {
    ObjectNode* first;
    ObjectNode* last;
};
// Must stay a power of two, because the bucket is index & (kObjectBuckets - 1): indices 5 and 517
// both land in bucket 5.
constexpr int32_t kObjectBuckets = 512;
ObjectBucket s_objects[kObjectBuckets];
bool s_tableExists = false;
// End of the index range, not a tally of entries: a record offset of 0 leaves a hole, so loops up
// to this value test Object_Find for null. It also bounds the walks up parent chains.
int32_t s_objectCount = 0;
// Index of the extra object that OBJT_Load adds behind the records, -1 while there is none.
int32_t s_internalIndex = -1;

// The object name table published for the error texts and name lookups.
std::vector<const char*> s_names;

// The indices inside refer to the object table as it stood at the last ObjectLists_Init.
ObjectEventList s_eventLists[EV_TYPE_COUNT][EVENT_LIST_NUMBERS];

// Collision pair table.
std::unordered_set<uint64_t> s_colPairs;
// While this is false the pair set is empty, so a miss in the set says nothing about whether two
// objects collide.
bool s_pairMode = false;

// Collected (event, other object) pairs of ExpandCollisionEvents; start at
// 256 entries and double.
struct CollisionPair {
    CEvent* event;
    CObject* other;
};

void PublishNames()
{
    // Sized by index, so a hole in the table keeps a null name in its place.
    s_names.assign(static_cast<size_t>(s_objectCount), nullptr);
    for (int32_t i = 0; i < s_objectCount; ++i)
        if (CObject* o = Object_Find(i)) s_names[static_cast<size_t>(i)] = o->name;
    // The table points into this vector and at the objects' own name buffers, so it has to be
    // published again when either changes.
    g_ObjectNames = AssetNameTable{s_names.data(), static_cast<int32_t>(s_names.size())};
}

// `text` must not be null. The copy includes the terminating zero and comes from QV_ALLOC because
// CObject::Clear releases names with QV_FREE.
char* CopyText(const char* text)
{
    const size_t n = strlen(text);
    char* copy = static_cast<char*>(QV_ALLOC(n + 1));
    memcpy(copy, text, n + 1);
    return copy;
}

} // namespace

// ---------------------------------------------------------------------------
// Instance lists

void ObjectInstanceList::Append(CInstance* instance)
{
    // Duplicates are not checked: an instance appended twice has two nodes and needs two Remove
    // calls.
    auto* node = static_cast<ObjectInstanceNode*>(QV_ALLOC(sizeof(ObjectInstanceNode)));
    node->instance = instance;
    node->next = nullptr;
    node->previous = last;
    if (last) last->next = node;
    else first = node;
    last = node;
    ++count;
}

// Linear search that unlinks the first match; false when the instance is not listed.
bool ObjectInstanceList::Remove(CInstance* instance)
{
    for (ObjectInstanceNode* n = first; n != nullptr; n = n->next) {
        if (n->instance != instance) continue;
        if (n->previous) n->previous->next = n->next;
        else first = n->next;
        if (n->next) n->next->previous = n->previous;
        else last = n->previous;
        QV_FREE(n);
        --count;
        return true;
    }
    return false;
}

void ObjectInstanceList::Clear()
{
    for (ObjectInstanceNode* n = first; n != nullptr;) {
        // The link has to be read before the node holding it is freed.
        ObjectInstanceNode* next = n->next;
        QV_FREE(n);
        n = next;
    }
    first = last = nullptr;
    count = 0;
}

// ---------------------------------------------------------------------------
// Events

bool CEvent::Init(const GameData& data, uint32_t actionListOffset)
{
    uint32_t count = 0, action = 0;
    int32_t codeIndex = -1;
    // A missing or empty action list is no error: the event keeps a null code but stays in its
    // owner's map, where its key still blocks an ancestor's handler.
    if (!data.U32(actionListOffset, &count) || count == 0) return true;
    // The word after the count is the offset of the first action. With the list at 1000 and 2000
    // stored at 1004, the code index is read from 2032.
    if (!data.U32(uint64_t(actionListOffset) + 4, &action) || action == 0) return true;
    uint32_t raw;
    if (!data.U32(uint64_t(action) + 32, &raw)) return true;
    codeIndex = static_cast<int32_t>(raw);
    // Code entries must be available before objects load, since an entry count of 0 leaves the
    // event without code.
    if (codeIndex != -1 && Code_ChunkEntryCount() > 0) code = new CCode(codeIndex);
    return true;
}

// ---------------------------------------------------------------------------
// CObject

void* CObject::operator new(std::size_t size) { return MemoryManager::Alloc(size, __FILE__, __LINE__, true); }
void CObject::operator delete(void* block) { MemoryManager::Free(block); }
void* CEvent::operator new(std::size_t size) { return MemoryManager::Alloc(size, __FILE__, __LINE__, true); }
void CEvent::operator delete(void* block) { MemoryManager::Free(block); }

CObject::CObject(int32_t objectIndex)
    : children(nullptr, 4)
    , index(objectIndex)
{
}

CObject::~CObject()
{
    // Clear keeps the m_ownEvents array for reuse and only empties it, so the array itself is
    // released afterwards.
    Clear();
    QV_FREE(m_ownEvents);
}

// LoadFromChunk starts with this too, so a name, event or instance entry given to the object
// before loading is dropped.
void CObject::Clear()
{
    spriteIndex = -1;
    depth = 0;
    parent = nullptr;
    // Resetting the whole word also drops OF_COLLISIONS_EXPANDED, so ExpandCollisionEvents will
    // work again on the new event map.
    flags = OF_VISIBLE | OF_MAY_ENTER_TREES;
    parentIndex = -1;
    maskIndex = -1;
    QV_FREE(name);
    name = nullptr;
    QV_FREE(physicsVertices);
    physicsVertices = nullptr;
    physicsVertexCount = 0;
    ownInstances.Clear();
    allInstances.Clear();
    // The map can hold ancestors' handlers too, so events are deleted through m_ownEvents, which
    // lists just the ones made here. Deleting by map entry would free shared events twice.
    m_eventMap.Clear();
    for (int32_t i = 0; i < m_ownEventCount; ++i) {
        delete m_ownEvents[i]->code;
        delete m_ownEvents[i];
    }
    m_ownEventCount = 0;
}

// Takes over `code`, which Clear deletes with the event. A second event with the same key replaces
// the first in the map, while both stay in m_ownEvents and are freed from there.
CEvent* CObject::AddOwnEvent(int32_t type, int32_t number, CCode* code)
{
    auto* event = new CEvent();
    event->code = code;
    event->objectIndex = index;
    m_ownEvents = static_cast<CEvent**>(
        QV_REALLOC(m_ownEvents, sizeof(CEvent*) * static_cast<uint64_t>(m_ownEventCount + 1)));
    m_ownEvents[m_ownEventCount++] = event;
    m_eventMap.Insert(EventKey(type, number), event);
    return event;
}

bool CObject::LoadFromChunk(const GameData& data, uint32_t record, int32_t version)
{
    Clear();
    uint32_t w[9];
    // The words are name offset, sprite, visible, managed, solid, depth, persistent, parent and
    // mask. OBJT_Load reads the name itself.
    for (int i = 0; i < 9; ++i)
        if (!data.U32(uint64_t(record) + 4u * i, &w[i])) return false;
    uint32_t sprite = w[1];
    // Bit 31 is dropped when bits 28 to 30 are clear: 0x80000005 becomes sprite 5, while
    // 0xFFFFFFFF stays -1.
    if ((sprite & 0x70000000u) == 0) sprite &= 0x7FFFFFFFu;
    spriteIndex = static_cast<int32_t>(sprite);
    if (w[4]) flags |= OF_SOLID;
    if (w[2]) flags |= OF_VISIBLE;
    else flags &= ~OF_VISIBLE;
    depth = static_cast<int32_t>(w[5]);
    if (w[6]) flags |= OF_PERSISTENT;
    parentIndex = static_cast<int32_t>(w[7]);
    maskIndex = static_cast<int32_t>(w[8]);
    if (w[3]) {
        flags |= OF_MANAGED;
        g_AnyObjectManaged = true;
    }
    // The nine words take 36 bytes. From version 6 on, physics data stands between them and the
    // event table.
    uint64_t at = uint64_t(record) + 36;
    if (version >= 6) {
        uint32_t p[12] = {};
        // Versions 6 to 8 have nine physics words and later ones twelve, so the vertices start at
        // record + 72 or record + 84. A wrong count would shift everything read after it.
        const int fields = version >= 9 ? 12 : 9;
        for (int i = 0; i < fields; ++i)
            if (!data.U32(at + 4u * i, &p[i])) return false;
        auto f = [](uint32_t v) {
            float r;
            memcpy(&r, &v, 4);
            return r;
        };
        physicsEnabled = p[0] != 0;
        physicsSensor = p[1] != 0;
        physicsShape = static_cast<int32_t>(p[2]);
        physicsDensity = f(p[3]);
        physicsRestitution = f(p[4]);
        physicsGroup = static_cast<int32_t>(p[5]);
        physicsLinearDamping = f(p[6]);
        physicsAngularDamping = f(p[7]);
        const uint32_t n = p[8];
        if (version >= 9) {
            physicsFriction = f(p[9]);
            physicsAwake = p[10] != 0;
            physicsKinematic = p[11] != 0;
        } else {
            // The shorter layout lacks these three, so they get the same values as the member
            // initialisers.
            physicsFriction = 0.2f;
            physicsAwake = true;
            physicsKinematic = false;
        }
        at += 4u * fields;
        // The size is computed in 64 bits: 0x20000000 vertices times 8 would wrap to 0 in 32 bits
        // and pass the check.
        if (!data.InFile(at, uint64_t(n) * 8)) return false;
        if (n > 0) {
            physicsVertices = static_cast<PhysicsVertex*>(QV_ALLOC(uint64_t(n) * sizeof(PhysicsVertex)));
            memcpy(physicsVertices, data.Base() + at, uint64_t(n) * 8);
        }
        physicsVertexCount = static_cast<int32_t>(n);
        at += uint64_t(n) * 8;
    }
    // Event table: a count, then one list offset per event type. Each list is again a count and
    // offsets, and an event record is its number followed by the action list for CEvent::Init.
    uint32_t typeCount;
    if (!data.U32(at, &typeCount)) return false;
    if (!data.InFile(at + 4, uint64_t(typeCount) * 4)) return false;
    for (uint32_t type = 0; type < typeCount; ++type) {
        uint32_t list = 0, count = 0;
        data.U32(at + 4 + 4u * type, &list);
        // An offset of 0 or an unreadable count skips the type, whereas a list that does not fit
        // in the file fails the whole record.
        if (list == 0 || !data.U32(list, &count)) continue;
        if (!data.InFile(uint64_t(list) + 4, uint64_t(count) * 4)) return false;
        for (uint32_t e = 0; e < count; ++e) {
            uint32_t eventRecord = 0, number = 0;
            data.U32(uint64_t(list) + 4 + 4u * e, &eventRecord);
            if (eventRecord == 0 || !data.U32(eventRecord, &number)) continue;
            CEvent* event = AddOwnEvent(static_cast<int32_t>(type), static_cast<int32_t>(number), nullptr);
            event->Init(data, eventRecord + 4);
        }
    }
    return true;
}

// Climbs from the nearest parent and copies just the keys still absent, so an own handler beats an
// inherited one and a near ancestor beats a far one. If A has Create and Step, and B below it has
// Step, a child of B gets B's Step and A's Create. It follows parentIndex, not the parent
// pointers, and an ancestor whose map is already filled gives the same result.
void CObject::InheritEvents()
{
    if (parentIndex < 0) return;
    int32_t guard = 0;
    for (CObject* ancestor = Object_Find(parentIndex); ancestor != nullptr && ancestor != this;
         ancestor = ancestor->parentIndex >= 0 ? Object_Find(ancestor->parentIndex) : nullptr) {
        // A parent cycle in broken data would loop for ever.
        if (++guard > s_objectCount + 1) break;
        for (int32_t i = 0; i < ancestor->m_eventMap.Capacity(); ++i) {
            const CEventMap::Bucket& b = ancestor->m_eventMap.At(i);
            if (b.hash == 0) continue;
            if (m_eventMap.Find(b.key) < 0) m_eventMap.Insert(b.key, b.value);
        }
    }
}

void CObject::AddChild(int32_t childIndex, CObject* child) { children.Insert(childIndex, child); }

// Lists the instance with its own type and with each linked ancestor, so a parent's allInstances
// covers its descendants. The guard ends the walk if the parent links form a cycle.
void CObject::AddInstance(CInstance* instance)
{
    ownInstances.Append(instance);
    int32_t guard = 0;
    for (CObject* o = this; o != nullptr && guard <= s_objectCount + 1; o = o->parent, ++guard)
        o->allInstances.Append(instance);
}

// Climbs the same chain as AddInstance, so parent links must not change while instances are
// listed.
void CObject::RemoveInstance(CInstance* instance)
{
    ownInstances.Remove(instance);
    int32_t guard = 0;
    for (CObject* o = this; o != nullptr && guard <= s_objectCount + 1; o = o->parent, ++guard)
        o->allInstances.Remove(instance);
}

// ---------------------------------------------------------------------------
// Collision events

void CObject::AddCollisionTargets(CEvent* event, CObject* target)
{
    // With a handler for Enemy whose children are Bat and Orc, the map gains keys for Bat and Orc,
    // then for their children.
    for (auto& b : target->children) {
        CObject* child = b.value;
        const uint64_t key = EventKey(EV_COLLISION, b.key);
        // An existing key wins and its subtree is skipped as well; a handler that was there at the
        // start gets its own pass from ExpandCollisionEvents. The test also ends the recursion on
        // cyclic child links.
        if (m_eventMap.Find(key) >= 0) continue;
        m_eventMap.Insert(key, event);
        AddCollisionTargets(event, child);
    }
}

void CObject::ExpandCollisionEvents()
{
    if (flags & OF_COLLISIONS_EXPANDED) return;
    // Set first: a parent cycle in broken data must not recurse for ever.
    flags |= OF_COLLISIONS_EXPANDED;
    // The parent's map must be complete first, because its collision entries are copied at the
    // end.
    if (parent != nullptr && !(parent->flags & OF_COLLISIONS_EXPANDED)) parent->ExpandCollisionEvents();
    // Targets are gathered before anything is inserted, since an insert can grow the map and move
    // the buckets being read.
    std::vector<CollisionPair> pairs;
    pairs.reserve(256);
    for (int32_t i = 0; i < m_eventMap.Capacity(); ++i) {
        const CEventMap::Bucket& b = m_eventMap.At(i);
        if (b.hash == 0 || (b.key >> 32) != static_cast<uint64_t>(EV_COLLISION)) continue;
        // The low half of a collision key is the index of the other object.
        CObject* other = Object_Find(static_cast<int32_t>(b.key & 0xFFFFFFFFu));
        if (other != nullptr && other->children.Count() > 0) pairs.push_back({b.value, other});
    }
    for (const CollisionPair& p : pairs) AddCollisionTargets(p.event, p.other);
    // Picks up entries the parent gained by its own expansion, after InheritEvents had run. Keys
    // already present here are kept.
    if (parent != nullptr) {
        for (int32_t i = 0; i < parent->m_eventMap.Capacity(); ++i) {
            const CEventMap::Bucket& b = parent->m_eventMap.At(i);
            if (b.hash == 0 || (b.key >> 32) != static_cast<uint64_t>(EV_COLLISION)) continue;
            if (!Object_Exists(static_cast<int32_t>(b.key & 0xFFFFFFFFu))) continue;
            if (m_eventMap.Find(b.key) < 0) m_eventMap.Insert(b.key, b.value);
        }
    }
}

void CObject::MarkCollisionTarget()
{
    // A flagged object ends the descent, its subtree included, which also stops cyclic child links
    // from looping.
    if (flags & (OF_COLLISION_EVENTS | OF_COLLISION_TARGET)) return;
    flags |= OF_COLLISION_TARGET;
    for (auto& b : children) b.value->MarkCollisionTarget();
}

// ---------------------------------------------------------------------------
// Object table

CObject* Object_Find(int32_t index)
{
    if (!s_tableExists) return nullptr;
    for (ObjectNode* n = s_objects[index & (kObjectBuckets - 1)].first; n != nullptr; n = n->next)
        if (n->index == index) return n->object;
    return nullptr;
}

bool Object_Exists(int32_t index) { return Object_Find(index) != nullptr; }

// Climbs by parentIndex through the table, so it works before the parent pointers are set. The
// first index compared is the parent's, not the object's own.
bool Object_IsDescendantOf(const CObject* object, int32_t ancestorIndex)
{
    int32_t guard = 0;
    for (const CObject* o = object; o != nullptr && guard <= s_objectCount + 1; ++guard) {
        if (o->parentIndex == ancestorIndex) return true;
        o = o->parentIndex >= 0 ? Object_Find(o->parentIndex) : nullptr;
    }
    return false;
}

// Follows the parent pointers, so ancestors are seen only after Collision_LinkObjects has run.
bool Object_IsOrDescends(const CObject* object, int32_t target)
{
    int32_t guard = 0;
    for (const CObject* o = object; o != nullptr && guard <= s_objectCount + 1; o = o->parent, ++guard)
        if (o->index == target) return true;
    return false;
}

// The table takes ownership. Duplicates are not checked, and Object_Find would keep answering with
// the earlier entry.
void Object_Add(int32_t index, CObject* object)
{
    s_tableExists = true;
    auto* node = static_cast<ObjectNode*>(QV_ALLOC(sizeof(ObjectNode)));
    node->index = index;
    node->object = object;
    ObjectBucket& bucket = s_objects[index & (kObjectBuckets - 1)];
    node->previous = bucket.last;
    node->next = nullptr;
    if (bucket.last) bucket.last->next = node;
    else bucket.first = node;
    bucket.last = node;
}

void Object_DeleteAll()
{
    for (ObjectBucket& bucket : s_objects) {
        for (ObjectNode* n = bucket.first; n != nullptr;) {
            ObjectNode* next = n->next;
            // Parents and children can go in any order, because each object deletes only the
            // events it made.
            delete n->object;
            QV_FREE(n);
            n = next;
        }
        bucket.first = bucket.last = nullptr;
    }
    s_objectCount = 0;
    s_internalIndex = -1;
    g_AnyObjectManaged = false;
    s_names.clear();
    // The published names pointed into the objects just deleted.
    g_ObjectNames = AssetNameTable{nullptr, 0};
    s_colPairs.clear();
    s_pairMode = false;
}

int32_t Object_Count() { return s_objectCount; }
int32_t Object_InternalIndex() { return s_internalIndex; }

// With 514 objects the order is 0, 512, 1, 513, 2 and so on. The visitor must not remove the
// current node, whose link is read after the call.
void Object_ForEachInBucketOrder(bool (*visit)(int32_t index, CObject* object, void* context), void* context)
{
    if (!s_tableExists) return;
    for (const ObjectBucket& bucket : s_objects)
        for (ObjectNode* n = bucket.first; n != nullptr; n = n->next)
            if (!visit(n->index, n->object, context)) return;
}

// Three full passes whose order matters. Expansion starts from inherited handlers as well as own
// ones and descends through the children of other objects, so links and inheritance must be
// finished for the whole table before it begins.
void Collision_LinkObjects()
{
    for (int32_t i = 0; i < s_objectCount; ++i) {
        CObject* o = Object_Find(i);
        if (o == nullptr || o->parentIndex < 0 || o->parentIndex > 99999) continue;
        if (CObject* p = Object_Find(o->parentIndex); p != nullptr && p != o) {
            o->parent = p;
            p->AddChild(o->index, o);
        }
    }
    const int64_t start = Timing_Time();
    for (int32_t i = 0; i < s_objectCount; ++i)
        if (CObject* o = Object_Find(i)) o->InheritEvents();
    for (int32_t i = 0; i < s_objectCount; ++i)
        if (CObject* o = Object_Find(i)) o->ExpandCollisionEvents();
    g_MainOutput.Output("Collision Event time(microsecs)=%ld\n", static_cast<long>(Timing_Time() - start));
}

// Replaces the whole table. A body length of 0 is valid and leaves just the internal object; a
// failure returns before linking and before names are published.
bool OBJT_Load(const GameData& data, uint32_t bodyOffset, uint32_t bodyLength, int32_t version)
{
    Object_DeleteAll();
    s_tableExists = true;
    uint32_t count = 0;
    const GameChunk chunk = Loader_ChunkAt("OBJT", bodyOffset, bodyLength);
    if (bodyLength >= 4) data.U32(bodyOffset, &count);
    // Three objects need 3 * 4 + 4 = 16 bytes.
    if (bodyLength != 0 && (bodyLength < 4 || uint64_t(count) * 4 + 4 > bodyLength)) {
        Loader_ChunkError(chunk, "a list of %u objects does not fit in a body of %u bytes", count, bodyLength);
        return false;
    }
    s_objectCount = static_cast<int32_t>(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t record = 0;
        data.U32(uint64_t(bodyOffset) + 4 + 4u * i, &record);
        // The index stays taken, but Object_Find answers null for it.
        if (record == 0) continue;
        auto* object = new CObject(static_cast<int32_t>(i));
        const char* text = nullptr;
        uint32_t nameRef = 0;
        const bool ok = object->LoadFromChunk(data, record, version);
        if (ok && !(data.U32(record, &nameRef) && data.Text(nameRef, &text))) {
            Loader_ChunkError(chunk, "the name of object %u lies outside the file", i);
            // Not in the table yet, so Object_DeleteAll would not reach it.
            delete object;
            return false;
        }
        // Set after LoadFromChunk, whose Clear would free an earlier name. An empty name stays
        // null.
        if (text != nullptr && text[0] != '\0') object->name = CopyText(text);
        if (!ok) {
            Loader_ChunkError(chunk, "object %u at offset %u runs past the end of the file or names outside it", i,
                              record);
            delete object;
            return false;
        }
        Object_Add(static_cast<int32_t>(i), object);
    }
    Collision_LinkObjects();
    char internalName[64];
    // Added after linking, so it takes no part in inheritance. With three records at 0 to 2 it
    // gets index 3, and Object_Count becomes 4.
    snprintf(internalName, sizeof internalName, "__QBInternalObject__%u", count);
    auto* internal = new CObject(static_cast<int32_t>(count));
    internal->name = CopyText(internalName);
    Object_Add(static_cast<int32_t>(count), internal);
    s_internalIndex = static_cast<int32_t>(count);
    s_objectCount = static_cast<int32_t>(count) + 1;
    PublishNames();
    return true;
}

bool OBJT_ReadChunk(const ChunkView& v)
{
    return OBJT_Load(v.Data(), v.Chunk().body, v.Length(), g_GameHeader.bytecodeVersion);
}

void OBJT_Reset() { OBJT_Load(g_GameData, 0, 0, g_GameHeader.bytecodeVersion); }

bool Object_LoadFromGameData()
{
    const KeptChunk* kept = GameData_FindKept(ChunkTag("OBJT"));
    // OBJT_Load takes offsets, so the kept pointer becomes its distance from the start of the game
    // data.
    const uint32_t body = kept != nullptr ? static_cast<uint32_t>(kept->body - g_GameData.Base()) : 0;
    return OBJT_Load(g_GameData, body, kept != nullptr ? kept->length : 0, g_GameHeader.bytecodeVersion);
}

// ---------------------------------------------------------------------------
// Event object lists

ObjectEventList* ObjectLists_Get(int32_t type, int32_t number)
{
    // Callers have to expect null: a collision number is an object index and can exceed 255.
    if (type < 0 || type >= EV_TYPE_COUNT || number < 0 || number >= EVENT_LIST_NUMBERS) return nullptr;
    return &s_eventLists[type][number];
}

namespace {

// Fills the lists for the numbers first to last, both included, in ascending object index.
// GetEvent sees inherited handlers too, so a child is listed beside the parent whose event it
// shares.
void BuildList(int32_t type, int32_t first, int32_t last)
{
    for (int32_t number = first; number <= last && number < EVENT_LIST_NUMBERS; ++number) {
        ObjectEventList& list = s_eventLists[type][number];
        // The buffer and its capacity are kept, so a rebuild reuses the memory.
        list.count = 0;
        for (int32_t i = 0; i < s_objectCount; ++i) {
            CObject* o = Object_Find(i);
            if (o == nullptr) continue;
            CEvent* event = o->GetEvent(type, number);
            if (event == nullptr || (event->code == nullptr && type != EV_ALARM)) continue;
            if (list.count == list.capacity) {
                // Seven objects grow the list twice, to a capacity of 10.
                list.capacity += 5;
                list.objects = static_cast<int32_t*>(
                    QV_REALLOC(list.objects, sizeof(int32_t) * static_cast<uint64_t>(list.capacity)));
            }
            list.objects[list.count++] = i;
        }
    }
}

} // namespace

void ObjectLists_Init()
{
    BuildList(EV_CREATE, 0, 0);
    BuildList(EV_DESTROY, 0, 0);
    BuildList(EV_ALARM, 0, 12);
    BuildList(EV_STEP, 0, 16);
    // Collision lists are only emptied; the collision data comes from CreateColPairs below.
    for (ObjectEventList& l : s_eventLists[EV_COLLISION]) l.count = 0;
    // Key events cover every key code up to 255: the input dispatch sends
    // codes past 128.
    BuildList(EV_KEYBOARD, 0, 255);
    BuildList(EV_KEYPRESS, 0, 255);
    BuildList(EV_KEYRELEASE, 0, 255);
    BuildList(EV_MOUSE, 0, 128);
    BuildList(EV_OTHER, 0, 128);
    BuildList(EV_GESTURE, 0, 128);
    BuildList(EV_DRAW, 0, 77);
    BuildList(EV_PRECREATE, 0, 0);
    CreateColPairs();
}

// ---------------------------------------------------------------------------
// Collision pairs

void CreateColPairs()
{
    const int64_t start = Timing_Time();
    s_colPairs.clear();
    bool pairMode = ((g_GameHeader.featureMask >> 57) & 1u) != 0 || g_AnyObjectManaged;
    for (int32_t i = 0; i < s_objectCount && !pairMode; ++i)
        if (CObject* o = Object_Find(i); o != nullptr && o->physicsEnabled) pairMode = true;
    s_pairMode = pairMode;
    int32_t withCollisions = 0;
    for (int32_t i = 0; i < s_objectCount; ++i) {
        CObject* o = Object_Find(i);
        if (o == nullptr) continue;
        bool any = false;
        for (int32_t b = 0; b < o->m_eventMap.Capacity(); ++b) {
            const CEventMap::Bucket& bucket = o->m_eventMap.At(b);
            if (bucket.hash == 0 || (bucket.key >> 32) != static_cast<uint64_t>(EV_COLLISION)) continue;
            const auto otherIndex = static_cast<int32_t>(bucket.key & 0xFFFFFFFFu);
            // Both sides are flagged whether or not pair mode is on; only filling the set depends
            // on it.
            o->flags |= OF_COLLISION_EVENTS;
            if (CObject* other = Object_Find(otherIndex)) other->flags |= OF_COLLISION_EVENTS;
            any = true;
            if (pairMode) {
                // The larger index goes in the high half, so 3 hitting 7 and 7 hitting 3 give one
                // key, 7 << 32 | 3.
                const uint64_t hi = static_cast<uint32_t>(i > otherIndex ? i : otherIndex);
                const uint64_t lo = static_cast<uint32_t>(i > otherIndex ? otherIndex : i);
                s_colPairs.insert((hi << 32) | lo);
            }
        }
        if (any && pairMode) ++withCollisions;
    }
    const int64_t usecs = Timing_Time() - start;
    // The integer division cuts the seconds to whole milliseconds: 2750 microseconds print as
    // 0.002000.
    g_MainOutput.Output("CreateColPairs took %lfs %lld usecs for %d object types obj_col_numb=%d physobjcount=%d "
                        "resizes %d final size %d\n",
                        static_cast<double>(usecs / 1000) / 1000.0, static_cast<long long>(usecs), s_objectCount, 0,
                        withCollisions, 0, static_cast<int32_t>(s_colPairs.size()));
}

// Builds the key as CreateColPairs does, so the order of a and b is irrelevant. Outside pair mode
// the answer is false for any two objects, so ColPairs_PairMode should be consulted first.
bool ColPairs_Contains(int32_t a, int32_t b)
{
    const uint64_t hi = static_cast<uint32_t>(a > b ? a : b);
    const uint64_t lo = static_cast<uint32_t>(a > b ? b : a);
    return s_colPairs.count((hi << 32) | lo) != 0;
}

int32_t ColPairs_Count() { return static_cast<int32_t>(s_colPairs.size()); }
bool ColPairs_PairMode() { return s_pairMode; }
