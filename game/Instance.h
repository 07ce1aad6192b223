// The instance record: one live instance of an object type. It is a script
// object of kind 1, so its variables live in the same variable map as any
// struct's, while the built-in per-instance variables (x, speed, alarm ...)
// are fixed fields below. Every instance is reachable by id (the id map), by
// its object's instance lists and by its room's active or inactive list.
// Once it leaves its room the collector frees it like any script object.
//
// Main thread only, except the final free of a collected instance (see
// PreFree).
#pragma once

#include <cstddef>
#include <cstdint>

#include "vm/ScriptObject.h"

class CObject;
class CInstance;
class CCode;

// Flag word.
constexpr uint32_t IF_DESTROYED = 1u << 0;
constexpr uint32_t IF_DEACTIVATED = 1u << 1;
constexpr uint32_t IF_CREATED = 1u << 2;
constexpr uint32_t IF_BBOX_DIRTY = 1u << 3;
constexpr uint32_t IF_VISIBLE = 1u << 4;
constexpr uint32_t IF_SOLID = 1u << 5;
constexpr uint32_t IF_PERSISTENT = 1u << 6;
constexpr uint32_t IF_DESTROY_BEGUN = 1u << 7;
constexpr uint32_t IF_RESTORED = 1u << 8;
constexpr uint32_t IF_COLLIDES_BY_MASK = 1u << 9;
constexpr uint32_t IF_ON_LAYER = 1u << 10;
constexpr uint32_t IF_TIMELINE_RUNNING = 1u << 11;
constexpr uint32_t IF_TIMELINE_LOOP = 1u << 12;
constexpr uint32_t IF_OUTSIDE_ROOM = 1u << 13;
constexpr uint32_t IF_DEFAULT_DRAW = 1u << 14;
constexpr uint32_t IF_IN_COLLISION_TREE = 1u << 15;
constexpr uint32_t IF_SEQUENCE_CREATED = 1u << 16;
constexpr uint32_t IF_IN_SEQUENCE = 1u << 17;
constexpr uint32_t IF_OBJECT_CHANGE_PENDING = 1u << 18;
constexpr uint32_t IF_ON_INACTIVE_LIST = 1u << 19;
constexpr uint32_t IF_DESTROY_DEFERRED = 1u << 20;
constexpr uint32_t IF_MANAGED = 1u << 21;
constexpr uint32_t IF_DEFERRED_DESTROY_EVENT = 1u << 22;
constexpr uint32_t IF_SEQUENCE_OWNED = 1u << 23;
constexpr uint32_t IF_DRAWN_BY_SEQUENCE = 1u << 24;
constexpr uint32_t IF_ON_UI_LAYER = 1u << 25;
constexpr uint32_t IF_GUI_SPACE = 1u << 26;
// An instance with any of these bits is absent for every loop.
constexpr uint32_t IF_GONE_MASK = IF_DESTROYED | IF_DEACTIVATED | IF_DESTROY_DEFERRED;

// Membership of one of the engine-wide circular instance lists (moved,
// bounding-box dirty, gathering). An unlinked node points at itself and has
// no list.
struct InstanceListNode {
    InstanceListNode* next;
    InstanceListNode* previous;
    void* list;
    CInstance* owner;
    void Reset()
    {
        next = previous = this;
        list = nullptr;
    }
    bool Linked() const { return list != nullptr; }
};

// Path and timeline state, made on first use.
struct PathState {
    static void* operator new(std::size_t size);
    static void operator delete(void* block);
    int32_t pathIndex = -1;
    float pathPosition = 0.0f;
    float pathPositionPrevious = 0.0f;
    float pathSpeed = 0.0f;
    float pathScale = 0.0f;
    float pathOrientation = 0.0f;
    int32_t pathEndAction = 0;
    float pathXStart = 0.0f; // placement of the path, not copied by CopyFrom
    float pathYStart = 0.0f;
    int32_t timelineIndex = -1;
    float timelinePositionPrevious = 0.0f;
    float timelinePosition = 0.0f;
    float timelineSpeed = 1.0f;
};

class CInstance : public CScriptObject {
public:
    // x, y, id, object index (-1 stored as 0), add to the object's instance
    // lists. Not entered into the id map, a room or a layer: callers do that.
    CInstance(float x, float y, int32_t id, int32_t objectIndex, bool addToObjectLists);
    ~CInstance() override;
    // Records come from the engine allocator.
    static void* operator new(std::size_t size);
    static void operator delete(void* block);

    bool Mark(uint32_t* liveBits, int32_t bitCount) override;
    void Free(bool keepMap) override;
    void ThreadFree(bool keepMap, GCReleaseList* releaseList) override;
    // Runs on the main thread before the collector frees the record (the
    // free itself may run on the free thread).
    void PreFree() override;

    // Id map (512 buckets, chained).
    static CInstance* Find(int32_t id);
    static void AddToIdMap(CInstance* instance);
    static void RemoveFromIdMap(CInstance* instance);
    static int32_t IdMapCount();

    // Event dispatch on an instance (game/Event.h: Instance_PerformEventForObject).
    static bool PerformEventForObject(CInstance* self, CInstance* other, int32_t objectIndex, int32_t type,
                                      int32_t number, bool force);

    static void Activate(CInstance* instance);
    static void Deactivate(CInstance* instance);
    void CopyFrom(CInstance* source, bool addToObjectLists);
    void UpdateDefaultDrawFlag();

    // Object, sprite and geometry.
    void SetObjectIndex(int32_t objectIndex, bool addToObjectLists);
    void ChangeObject(int32_t objectIndex); // deferred: see the changed-object list
    void SetSpriteIndex(int32_t spriteIndex);
    void SetPosition(float newX, float newY);
    void SetImageXScale(float value);
    void SetImageYScale(float value);
    void SetImageAngle(float value);
    void SetDirection(float degrees);
    void ComputeSpeedDirection();
    void ComputeHVSpeed();
    void ComputeBoundingBox(bool updateTree);
    // The box, recomputed first when it is out of date.
    const float* GetBBox();
    float GetImageIndex() const { return imageIndex; }
    float GetFrameCount() const;
    void MarkBBoxDirty();
    // Leaves the instance lists of its object (and of the previous object
    // while a change is pending) and forgets both.
    void LeaveObjectLists();

    // Path and timeline state setters (create the state on first use).
    PathState* EnsurePathState();
    void SetPathPosition(float v);
    void SetPathPositionPrevious(float v);
    void SetPathSpeed(float v);
    void SetPathScale(float v);
    void SetPathOrientation(float v);
    void SetPathEndAction(int32_t v);
    void SetTimelineIndex(int32_t v);
    void SetTimelinePosition(float v);
    void SetTimelineSpeed(float v);
    void SetPathIndex(int32_t v);
    void SetPathXOffset(float v);
    void SetPathYOffset(float v);
    void SetTimelinePositionPrevious(float v);

    // Path motion (game/InstancePath.cpp). StartPath: the work of
    // path_start; AdvancePath: one step along the path, true when an end was
    // reached with a non-zero path speed.
    void StartPath(int32_t pathIndex, float speed, float scale, float orientation, bool relative, int32_t endAction);
    bool AdvancePath();
    // hspeed and vspeed gain the vector (direction in degrees, length).
    void AddMotion(float direction, float length);

    // Collision (game/InstanceCollision.cpp). PrepareCollision brings the box
    // up to date; the tests ask whether the instance's collision shape meets
    // the point, rectangle, inscribed ellipse, segment or other instance.
    void PrepareCollision();
    bool CollisionPoint(float px, float py, bool precise);
    bool CollisionRectangle(float x1, float y1, float x2, float y2, bool precise);
    bool CollisionEllipse(float x1, float y1, float x2, float y2, bool precise);
    bool CollisionLine(float x1, float y1, float x2, float y2, bool precise);
    bool CollisionInstance(CInstance* other, bool refreshBoxes);

    int32_t CollisionSpace() const { return (instanceFlags & IF_GUI_SPACE) ? 2 : (instanceFlags & IF_ON_UI_LAYER) ? 1 : 0; }

    // Fields, in declaration order. The instance flag word is `instanceFlags`
    // because CScriptObject already names its own word `flags`.
    int64_t eventPassStamp;
    CObject* object = nullptr;
    void* physicsBody = nullptr;
    void* spriteSkeleton = nullptr;
    void* maskSkeleton = nullptr;
    CScriptObject* sequenceInstance = nullptr;
    uint32_t instanceFlags = IF_DRAWN_BY_SEQUENCE;
    int32_t id;
    int32_t objectIndex = 0;
    int32_t spriteIndex = -1;
    float sequenceHead = 0.0f;
    float previousSequenceHead = 0.0f;
    float sequenceHeadDirection = 1.0f;
    float imageIndex = 0.0f;
    float pendingSkeletonFrames = 0.0f;
    float imageSpeed = 1.0f;
    float imageXScale = 1.0f;
    float imageYScale = 1.0f;
    float imageAngle = 0.0f;
    float imageAlpha = 1.0f;
    uint32_t imageBlend = 0xFFFFFF;
    float x, y;
    float xstart, ystart;
    float xprevious, yprevious;
    float direction = 0.0f;
    float speed = 0.0f;
    float friction = 0.0f;
    float gravityDirection = 270.0f;
    float gravity = 0.0f;
    float hspeed = 0.0f;
    float vspeed = 0.0f;
    float bbox[4] = {0, 0, 0, 0}; // left, top, right, bottom
    int32_t alarm[12];
    int64_t rollbackDestroyFrame = -1;
    PathState* pathState = nullptr;
    CCode* creationCode = nullptr;
    CCode* preCreationCode = nullptr;
    CObject* previousObject = nullptr;
    int32_t layer = -1;
    int32_t maskIndex = -1;
    uint16_t mouseOverState = 2;
    CInstance* next = nullptr; // room active or inactive list
    CInstance* previous = nullptr;
    InstanceListNode movedNode;
    InstanceListNode bboxDirtyNode;
    InstanceListNode gatherNode;
    float depth = 0.0f;
    float lastSkeletonFrameCount = -1.0f;
    int32_t collisionPassStamp = -1;
    // Frames the animation step added or took when image_index wrapped;
    // writes of image_index, image_single and sprite_index reset it.
    float animationWrapOffset = 0.0f;

private:
    // Deferred-change lists, object lists and the gathering list.
    void LeaveEngineLists();
    bool m_preFreed = false;
};

// The event-pass counter: a dispatch pass takes its value and increases it;
// construction stamps the instance with it.
extern int64_t g_EventPassCounter;

// Deletes every instance in the id map and empties it (shutdown).
void Instance_DeleteAll();

// ---------------------------------------------------------------------------
// Room-side lists. A room owns an active and an inactive list, linked through
// the instances' next/previous fields; the room lifecycle points
// g_RoomInstances at the current room's lists (null: no current room).

struct RoomInstanceList {
    CInstance* first = nullptr;
    CInstance* last = nullptr;
    int32_t count = 0;
    void Append(CInstance* instance);
    void Prepend(CInstance* instance);
    // The instance must be on this list or on none (then nothing happens).
    void Remove(CInstance* instance);
};

struct RoomInstanceState {
    RoomInstanceList active;
    RoomInstanceList inactive;
    bool persistent = false;
};
extern RoomInstanceState* g_RoomInstances;

// ---------------------------------------------------------------------------
// Engine-wide lists that hold instances between the phases of a step.

// Instances whose object changed during the phase.
int32_t ChangedObjects_Count();
CInstance* ChangedObjects_At(int32_t index);
// Moves each listed instance to its new object's lists and empties the list.
void ChangedObjects_Apply();

// Instances whose list membership no longer matches the deactivated bit.
int32_t PendingActivation_Count();
CInstance* PendingActivation_At(int32_t index);
bool PendingActivation_Contains(const CInstance* instance);
void PendingActivation_Clear();

// Forgets an instance in both lists (the instance is being freed).
void Run_ForgetDeferredInstance(CInstance* instance);

// The gathering list of the with-statement.
void InstanceList_MoveToTail(CInstance* instance);
// True when the instance was on the list already.
bool InstanceList_MoveToHead(CInstance* instance);
// Copies the gathered instances (bit 2 set, bits 0, 1, 20 clear) into out
// (at most capacity; returns the number gathered) and empties the list.
int32_t InstanceList_TakeGathered(CInstance** out, int32_t capacity);
// Unlinks every gathered node, leaving the list empty.
void InstanceList_ResetGathered();
// Gathers every created, present instance of an object target (the object
// and its descendants), without duplicates: the with-statement's list.
int32_t InstanceList_GatherObject(int32_t objectIndex, CInstance** out, int32_t capacity);
// The same without a cap: each gathered instance in list order goes to take.
void InstanceList_GatherObjectEach(int32_t objectIndex, void (*take)(CInstance* instance, void* user), void* user);

// Cached instance lists of the region activation builtins; set whenever an
// activation or deactivation changes a flag word.
extern bool g_InstanceActivationListsDirty;
