// Object types: what instances are made from. Each object has a name,
// default sprite, mask, depth and flags, a parent, physics settings and an
// event map from (event type << 32 | number) to the handler. Inherited events
// are copied into every descendant's map at load, so dispatch is one probe.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Platform/CHashMap.h"

class CInstance;
class CCode;
class GameData;
class ChunkView;

// Object flag bits.
constexpr uint32_t OF_SOLID = 1u << 0;
constexpr uint32_t OF_VISIBLE = 1u << 1;
constexpr uint32_t OF_PERSISTENT = 1u << 2;
constexpr uint32_t OF_COLLISION_EVENTS = 1u << 3;
constexpr uint32_t OF_MAY_ENTER_TREES = 1u << 4;
constexpr uint32_t OF_COLLISION_TARGET = 1u << 5;
constexpr uint32_t OF_COLLISIONS_EXPANDED = 1u << 6;
constexpr uint32_t OF_MANAGED = 1u << 7;

// Event types.
constexpr int32_t EV_CREATE = 0;
constexpr int32_t EV_DESTROY = 1;
constexpr int32_t EV_ALARM = 2;
constexpr int32_t EV_STEP = 3;
constexpr int32_t EV_COLLISION = 4;
constexpr int32_t EV_KEYBOARD = 5;
constexpr int32_t EV_MOUSE = 6;
constexpr int32_t EV_OTHER = 7;
constexpr int32_t EV_DRAW = 8;
constexpr int32_t EV_KEYPRESS = 9;
constexpr int32_t EV_KEYRELEASE = 10;
constexpr int32_t EV_CLEANUP = 12;
constexpr int32_t EV_GESTURE = 13;
constexpr int32_t EV_PRECREATE = 14;
constexpr int32_t EV_TYPE_COUNT = 15;
constexpr int32_t EV_TIMELINE_MOMENT = 100000;

inline uint64_t EventKey(int32_t type, int32_t number)
{
    return (static_cast<uint64_t>(static_cast<uint32_t>(type)) << 32) | static_cast<uint32_t>(number);
}

// One event handler. Inherited entries of descendants point at the very same
// CEvent, so `objectIndex` tells whose event is running.
struct CEvent {
    static void* operator new(std::size_t size);
    static void operator delete(void* block);

    CCode* code = nullptr;
    int32_t objectIndex = -1;

    // Builds the code from an action list at a file offset (count, offsets
    // of action records; the first action's word at offset 32 is the code
    // index, -1 none).
    bool Init(const GameData& data, uint32_t actionListOffset);
    void Execute(CInstance* self, CInstance* other);
};

// Event keys hash as the high 32 bits of key x 0x9E3779B97F4A7C55, plus 1
// (the map masks to 31 bits).
struct CEventKeyPolicy {
    static uint32_t Hash(uint64_t key) { return static_cast<uint32_t>((key * 0x9E3779B97F4A7C55ull) >> 32) + 1u; }
    static bool Equal(uint64_t a, uint64_t b) { return a == b; }
};

// Robin Hood map from 64-bit event keys to events (the engine hash map:
// doubles past 0.6 of its capacity, or 0.4 after a probe longer than 16).
class CEventMap {
public:
    using Map = CHashMap<uint64_t, CEvent*, CEventKeyPolicy>;
    using Bucket = Map::Bucket;

    // The bucket index of the key, or -1.
    int32_t Find(uint64_t key) const
    {
        const Bucket* b = m_map.Find(key);
        return b == nullptr ? -1 : static_cast<int32_t>(b - m_map.Buckets());
    }
    CEvent* Get(uint64_t key) const
    {
        CEvent* const* v = m_map.FindValue(key);
        return v == nullptr ? nullptr : *v;
    }
    // An existing key gets the new value.
    void Insert(uint64_t key, CEvent* event) { m_map.Insert(key, event); }
    void Clear()
    {
        m_map.Free();
        m_map.Init();
    }
    int32_t Capacity() const { return m_map.Capacity(); }
    int32_t Count() const { return m_map.Count(); }
    const Bucket& At(int32_t i) const { return m_map.Buckets()[i]; }

private:
    Map m_map;
};

struct ObjectInstanceNode {
    ObjectInstanceNode* next;
    ObjectInstanceNode* previous;
    CInstance* instance;
};

struct ObjectInstanceList {
    ObjectInstanceNode* first = nullptr;
    ObjectInstanceNode* last = nullptr;
    int32_t count = 0;
    void Append(CInstance* instance);
    bool Remove(CInstance* instance);
    void Clear();
};

struct PhysicsVertex {
    float x, y;
};

class CObject {
public:
    explicit CObject(int32_t index);
    ~CObject();
    static void* operator new(std::size_t size);
    static void operator delete(void* block);
    CObject(const CObject&) = delete;
    CObject& operator=(const CObject&) = delete;

    void Clear();
    // Reads an OBJT record at a file offset of the game data. False when the
    // record runs outside the file.
    bool LoadFromChunk(const GameData& data, uint32_t recordOffset, int32_t version);
    void InheritEvents();
    void AddChild(int32_t childIndex, CObject* child);
    bool HasEvent(int32_t type, int32_t number) const { return m_eventMap.Find(EventKey(type, number)) >= 0; }
    CEvent* GetEvent(int32_t type, int32_t number) const { return m_eventMap.Get(EventKey(type, number)); }
    void AddInstance(CInstance* instance);
    void RemoveInstance(CInstance* instance);

    void ExpandCollisionEvents();
    void AddCollisionTargets(CEvent* event, CObject* target);
    void MarkCollisionTarget();

    // Own events (made here, freed with the object).
    CEvent* AddOwnEvent(int32_t type, int32_t number, CCode* code);

    char* name = nullptr;
    CObject* parent = nullptr;
    CHashMap<int32_t, CObject*, CHashInt32Policy> children;
    CEventMap m_eventMap;
    PhysicsVertex* physicsVertices = nullptr;
    bool physicsEnabled = false;
    bool physicsSensor = false;
    bool physicsAwake = true;
    bool physicsKinematic = false;
    int32_t physicsShape = 0;
    int32_t physicsGroup = 0;
    float physicsDensity = 0.0f;
    float physicsRestitution = 0.0f;
    float physicsLinearDamping = 0.0f;
    float physicsAngularDamping = 0.0f;
    float physicsFriction = 0.2f;
    int32_t physicsVertexCount = 0;
    ObjectInstanceList ownInstances;
    ObjectInstanceList allInstances;
    uint32_t flags = OF_VISIBLE | OF_MAY_ENTER_TREES;
    int32_t spriteIndex = -1;
    int32_t depth = 0;
    int32_t parentIndex = -1;
    int32_t maskIndex = -1;
    int32_t index;

private:
    CEvent** m_ownEvents = nullptr; // events this object defines
    int32_t m_ownEventCount = 0;
};

// Object table (512 chained buckets by index).
CObject* Object_Find(int32_t index);
bool Object_Exists(int32_t index);
bool Object_IsDescendantOf(const CObject* object, int32_t ancestorIndex);
// True when the object's index or one of its ancestors' is `target`.
bool Object_IsOrDescends(const CObject* object, int32_t target);
void Object_Add(int32_t index, CObject* object);
void Object_DeleteAll();
// OBJT record count + 1 (the internal object); 0 before loading.
int32_t Object_Count();
int32_t Object_InternalIndex();
// Visits the table in bucket order (bucket = index mod 512, each bucket's
// entries in insertion order) until `visit` answers false.
void Object_ForEachInBucketOrder(bool (*visit)(int32_t index, CObject* object, void* context), void* context);
// Set while loading when any object is managed.
extern bool g_AnyObjectManaged;

// OBJT body; the version chooses the record layout.
bool OBJT_Load(const GameData& data, uint32_t bodyOffset, uint32_t bodyLength, int32_t version);
// The OBJT reader of the chunk table, and its reset (no objects besides the
// internal one).
bool OBJT_ReadChunk(const ChunkView& v);
void OBJT_Reset();
// Reads the kept OBJT chunk of the loaded game data (no chunk: no objects
// besides the internal one). Also publishes the object names.
bool Object_LoadFromGameData();
// Links parents, inherits events, expands collision events; prints the
// timing line.
void Collision_LinkObjects();

// Event object lists: per type and number, the indices of the objects that
// have the event (with code; alarms count without code too).
constexpr int32_t EVENT_LIST_NUMBERS = 256;
struct ObjectEventList {
    int32_t count = 0;
    int32_t capacity = 0;
    int32_t* objects = nullptr;
};
ObjectEventList* ObjectLists_Get(int32_t type, int32_t number);
void ObjectLists_Init();

// Collision pair table.
void CreateColPairs();
bool ColPairs_Contains(int32_t a, int32_t b);
int32_t ColPairs_Count();
// Whether bit 57 of the feature mask, a managed object or a physics object
// turned pair mode on at the last CreateColPairs.
bool ColPairs_PairMode();
