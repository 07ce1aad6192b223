// Rooms: the templates read from the ROOM chunk and the live copies the game
// runs in. A template is never run; entering a room makes (or, for a
// persistent room, reuses) a live copy with one instance per placed
// instance record. The current room is always a live copy.
//
// The layer system, cameras and physics worlds are later subsystems: a room
// keeps its views and physics settings but no layers, cameras (cameraID -1)
// or physics world.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "game/DynamicArray.h"
#include "game/Instance.h"
#include "graphics/layers/LayerManager.h"

class CCode;
class ChunkView;

struct RoomView {
    bool visible = false;
    float xview = 0.0f, yview = 0.0f, wview = 640.0f, hview = 480.0f;
    int32_t xport = 0, yport = 0, wport = 640, hport = 480;
    float angle = 0.0f;
    int32_t hborder = 32, vborder = 32;
    int32_t hspeed = -1, vspeed = -1;
    int32_t object = -1;
    int32_t surfaceId = -1; // kept by a reset
    int32_t cameraID = -1;
    void Reset();
};

// A placed instance as the ROOM record stores it (48 bytes). Loaded rooms
// point into the game-data image; the code fields hold code table indices
// once the room is loaded.
struct RoomInstanceRecord {
    int32_t x, y;
    int32_t objectIndex;
    int32_t id;
    int32_t creationCode;
    float xscale, yscale;
    float imageSpeed;
    int32_t imageIndex;
    uint32_t colour;
    float angle;
    int32_t preCreationCode;
};
static_assert(sizeof(RoomInstanceRecord) == 48, "instance records are 48 bytes");

class CRoom {
public:
    CRoom();
    ~CRoom();
    CRoom(const CRoom&) = delete;
    CRoom& operator=(const CRoom&) = delete;

    // Back to the reset state; instances still on the lists are detached
    // (not freed); texts are dropped, so callers free them first.
    void Reset();
    // Fills a template from one ROOM record (absolute file offset). False
    // when the record or a list it names does not lie inside the file.
    bool LoadFromChunk(uint32_t recordOffset);
    void AddCreationOrderId(int32_t id, int32_t initialCapacity);
    // Makes this room a copy of `source` (a template), creating its
    // instances when asked (done when a room is entered).
    void Assign(CRoom* source, bool createInstances);
    // Empties a room before it is freed: clean-up events of a live room's
    // ordinary instances, carried instances taken out, everything detached;
    // a template's own creation code goes too.
    void Clear();
    // Appends an instance record (room_instance_add); returns the new id.
    int32_t AddInstance(float x, float y, int32_t objectIndex);
    // Takes one instance out of this room's lists and the engine's tables.
    void RemoveInstance(CInstance* instance, bool leaveLayer, bool leaveUILayer, bool checkMembership);
    void UnlinkAllActive(bool keepUI);
    void UnlinkAllInactive(bool keepUI);

    char* caption = nullptr;
    int32_t speed = 30;
    int32_t width = 640, height = 480;
    bool persistent = false;
    bool enableViews = false;
    // ROOM flags by bit: bit 1 is the clear of the display before the views
    // are drawn; bit 2 clear means each view's background is cleared.
    bool clearViewportBackground = false; // bit 1
    bool clearDisplayBuffer = false;      // inverse of bit 2
    RoomView* views[8] = {};
    char* creationCodeText = nullptr;
    CCode* creationCode = nullptr;
    bool ownsCreationCode = false; // templates read from the chunk; copies share it
    bool physicsWorld = false;
    int32_t physicsGravityX = 0, physicsGravityY = 0;
    float physicsPixToMeters = 0.0f;
    RoomInstanceState lists; // active and inactive instances (live rooms only)
    std::vector<int32_t> creationOrder;
    const uint8_t* roomData = nullptr; // the ROOM record (or a private copy)
    // Placed instance records: into the image, or into `ownRecords`.
    std::vector<RoomInstanceRecord*> instanceTable;
    std::vector<RoomInstanceRecord> ownRecords;
    bool hasInstanceTable = false;
    char* name = nullptr;
    bool ownsRoomData = false;
    std::vector<int32_t> sequenceInstanceIds;
    std::vector<int32_t> effectLayerIds;
    CRoomLayers layerState; // layers, id maps and the element lookup cache

private:
    void DetachList(RoomInstanceList& list, bool keepUI);
};

// Template table and name table (parallel; a null template is a room that
// does not exist), and the room order (g_RoomOrder of the loader). Releasing
// a template or live-room slot clears the room and frees it.
extern PointerArray<CRoom> g_RoomTemplates;
extern CDynamicArray<char*> g_RoomNameTable;
// Live rooms by index; the current room and its index.
extern PointerArray<CRoom> g_LiveRooms;
extern CRoom* g_RunRoom;
// Instances with the destroyed bit still linked into the current room.
extern int32_t g_DestroyedCount;
extern int32_t g_DeferredDestroyCount;
// Set once the first room of the room order has been copied; cleared by a
// restart.
extern bool g_FirstRoomCopied;

// Reads the ROOM chunk kept by the loader (no chunk: no rooms). Publishes the
// room names to the error channel's table.
bool ROOM_Load();
// The ROOM reader of the chunk table and its reset (no rooms).
bool ROOM_ReadChunk(const ChunkView& v);
void ROOM_Reset();
bool Room_Exists(int32_t index);
const char* Room_GetTemplateName(int32_t index);
bool Room_HasFirstRoomData(const CRoom* room);
int32_t Room_Add();
int32_t Room_Duplicate(int32_t index);
// room_assign: the target's template replaced by a copy of the source's
// (no instances made); false when either template is missing.
bool Room_AssignTemplate(int32_t target, int32_t source);
// room_instance_clear: the template places no instances any more.
void Room_ClearTemplateInstances(int32_t index);
// Gives the live room kept for `index` its own copies of the instance
// records before its template's records change.
void Room_DetachLiveRecords(int32_t index);
// Frees every live room and template and empties the tables (shutdown).
void Room_FreeAll();

// Makes `room` current (its lists become g_RoomInstances).
void Room_SetCurrent(CRoom* room);

// New run-time instances of the current room (no events).
CInstance* Room_CreateInstanceDepth(float x, float y, float depth, int32_t objectIndex);
CInstance* Room_CreateInternalInstance(float x, float y);
// On a given layer of the current room; null when the layer is null.
CInstance* Room_CreateInstanceLayer(float x, float y, CLayer* layer, int32_t objectIndex);
void Room_LinkInstance(CInstance* instance);
// Unlinks the destroyed instances of the current room; the collector frees
// them once no script value refers to them.
void Room_RemoveDestroyedInstances(bool roomEnding);
// Moves instances between the current room's lists to match their
// deactivated bits.
void Room_ReactivateInstances();
// Activation moves and object changes queued during a phase.
void Room_ApplyDeferredChanges();
// Takes an instance out of whichever list of the current room holds it.
void Room_RemoveFromLists(CInstance* instance);

// Pushes every instance the rooms keep (live rooms' lists, carried
// instances, the internal instance) as collector roots.
void Room_PushCollectorRoots();

// Removes the instance's id map entry when the entry is this instance's
// (another instance may hold the id in the map meanwhile).
void Room_RemoveFromIdMap(CInstance* instance);

// Lets go of an instance that has left its room: it leaves its object's
// lists and the deferred-change lists and is no longer a collector root, so
// the collector frees it once no script value refers to it (a destroyed
// instance stored in a global stays readable until then).
void Room_DropInstance(CInstance* instance);
