/*
 * Reads the game file's rooms into templates, copies templates into rooms and keeps the instance
 * lists of the running room. ROOM_Load has each record parsed by LoadFromChunk; Assign then copies
 * a template's settings, layers and instance records, and creates the instances when asked. A copy
 * may share the template's records, so these are detached before the template changes. Functions
 * outside the class work on g_RunRoom, which Room_SetCurrent must set first. Destroyed instances
 * are only flagged and counted, and leave the lists in Room_RemoveDestroyedInstances.
 */
#include "game/collision/CollisionWorld.h"
#include "game/Room.h"
#include "graphics/layers/RoomCameras.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "Platform/MemoryManager.h"
#include "game/CollisionTrees.h"
#include "game/Event.h"
#include "game/InstanceCreate.h"
#include "game/Lifecycle.h"
#include "game/Object.h"
#include "graphics/layers/LayerManager.h"
#include "graphics/layers/LayerRoomData.h"
#include "gamedata/Loader.h"
#include "vm/Code.h"
#include "vm/Error.h"
#include "vm/GC.h"
#include "vm/NeighbourServices.h"

PointerArray<CRoom> g_RoomTemplates(PointerArrayOwnership::OwningRoom);
// Runs parallel to g_RoomTemplates: slot i names template i. Each change to it is followed by
// PublishRoomNames.
CDynamicArray<char*> g_RoomNameTable;
// Indexed like the templates: Room_DetachLiveRecords looks up a template's live room under the
// same index.
PointerArray<CRoom> g_LiveRooms(PointerArrayOwnership::OwningRoom);
// Does not own the room. Set it through Room_SetCurrent, which keeps g_RoomInstances in step.
CRoom* g_RunRoom = nullptr;
// Instances flagged IF_DESTROYED that are still linked. The sweep stops looking once this reaches
// zero, so whoever sets the flag has to count it.
int32_t g_DestroyedCount = 0;
int32_t g_DeferredDestroyCount = 0;
// Becomes true once a room has been assigned from the first room's data. Until then the creation
// order comes from the file; afterwards it is collected from the instances as they are made.
bool g_FirstRoomCopied = false;

namespace {

char* CopyText(const char* text)
{
    // Null stays null, so an absent text is copied as absent. The copy is to be released with
    // FreeText, which uses the matching QV_FREE.
    if (text == nullptr) return nullptr;
    const size_t n = strlen(text) + 1;
    char* copy = static_cast<char*>(QV_ALLOC(n));
    memcpy(copy, text, n);
    return copy;
}

void FreeText(char*& text)
{
    if (text != nullptr) QV_FREE(text);
    text = nullptr;
}

// The error channel names rooms through the same table.
void PublishRoomNames()
{
    // Hands over a bare pointer and length, which go stale when the table changes, so this has to
    // be called again after each change.
    g_RoomNames = AssetNameTable{const_cast<const char* const*>(g_RoomNameTable.data), g_RoomNameTable.length};
}

// Why the last room record was refused, for the loader's message.
const char* s_roomProblem = "";

// The truncated value when it is a number that fits 32 bits.
bool FloatToInt32(float f, int32_t* out)
{
    const double t = std::trunc(double(f));
    // Negated so that a value that is not a number fails as well. Compared as double, since
    // 2147483647 has no exact float: -3.9 gives -3, and 3e9 is refused.
    if (!(t >= -2147483648.0 && t <= 2147483647.0)) return false;
    *out = int32_t(t);
    return true;
}

bool Read32(uint64_t offset, void* out)
{
    if (!g_GameData.InFile(offset, 4)) return false;
    // Copied bytewise because the offset need not be aligned.
    memcpy(out, g_GameData.Base() + offset, 4);
    return true;
}

// A list at an absolute offset: its count, and whether count entries of
// `entrySize` bytes follow inside the file.
bool ReadList(uint32_t offset, uint32_t entrySize, uint32_t* count)
{
    uint32_t n;
    // The product is taken in 64 bits: a count of 1073741824 entries of 4 bytes would wrap to 0 in
    // 32 bits and pass.
    if (!Read32(offset, &n) || !g_GameData.InFile(uint64_t(offset) + 4, uint64_t(n) * entrySize)) return false;
    *count = n;
    return true;
}

// Index -1, which records use for no code, gives null like any index outside the table.
CCode* CodeFromTable(int32_t index)
{
    return index >= 0 && index < g_CodeTableCount ? g_CodeTable[index] : nullptr;
}

} // namespace

// Leaves surfaceId alone, so a view keeps its surface through a reset.
void RoomView::Reset()
{
    visible = false;
    xview = yview = 0.0f;
    wview = 640.0f;
    hview = 480.0f;
    xport = yport = 0;
    wport = 640;
    hport = 480;
    angle = 0.0f;
    hborder = vborder = 32;
    hspeed = vspeed = -1;
    object = -1;
    cameraID = -1;
}

CRoom::CRoom()
{
    // The views are made before Reset, which fills them with their defaults.
    for (RoomView*& v : views) v = new RoomView();
    Reset();
}

// Frees only the texts and views. Instances, layers and an owned creation code are let go by
// Clear.
CRoom::~CRoom()
{
    FreeText(caption);
    FreeText(creationCodeText);
    FreeText(name);
    for (RoomView*& v : views) {
        delete v;
        v = nullptr;
    }
}

void CRoom::Reset()
{
    width = 640;
    height = 480;
    instanceTable.clear();
    ownRecords.clear();
    hasInstanceTable = false;
    roomData = nullptr;
    // Both texts are dropped without being freed, so a caller that still holds them must free them
    // first, as Clear does.
    caption = nullptr;
    creationCodeText = nullptr;
    physicsWorld = false;
    Collision_ClearAllTargets();
    persistent = enableViews = clearViewportBackground = clearDisplayBuffer = false;
    speed = 30;
    for (RoomView* v : views)
        if (v) v->Reset();
    // The instances leave before the layers are cleaned, because Room_DropInstance takes each one
    // off its layer in g_RunRoom. That is why Clear makes this room current first.
    UnlinkAllActive(false);
    UnlinkAllInactive(false);
    creationOrder.clear();
    creationOrder.shrink_to_fit();
    sequenceInstanceIds.clear();
    CLayerManager::CleanRoomLayers(this);
}

// The first id reserves room for the expected count, or 256 when none is given; later growth goes
// in steps of 256 rather than by doubling.
void CRoom::AddCreationOrderId(int32_t id, int32_t initialCapacity)
{
    if (creationOrder.capacity() == 0) creationOrder.reserve(initialCapacity > 0 ? initialCapacity : 256);
    else if (creationOrder.size() == creationOrder.capacity()) creationOrder.reserve(creationOrder.size() + 256);
    creationOrder.push_back(id);
}

// Reads one room record with a fixed part of 100 bytes; the lists hang off absolute offsets in it,
// where 0 means no list. s_roomProblem is set ahead of each group of checks, so after a failure it
// names the last one tried. A failed room is left half filled and the caller deletes it.
bool CRoom::LoadFromChunk(uint32_t rec)
{
    Reset();
    s_roomProblem = "its record runs past the end of the file";
    if (!g_GameData.InFile(rec, 100)) return false;
    const uint8_t* r = g_GameData.Base() + rec;
    // Also serves as the room's identity: Room_HasFirstRoomData compares this pointer, which
    // copies of the room share.
    roomData = r;
    auto i32 = [&](int at) {
        int32_t v;
        memcpy(&v, r + at, 4);
        return v;
    };
    auto f32 = [&](int at) {
        float v;
        memcpy(&v, r + at, 4);
        return v;
    };
    const char* text = nullptr;
    s_roomProblem = "its name or caption lies outside the file";
    if (!g_GameData.Text(uint32_t(i32(0)), &text)) return false;
    FreeText(name);
    name = CopyText(text);
    if (!g_GameData.Text(uint32_t(i32(4)), &text)) return false;
    caption = CopyText(text);
    width = i32(8);
    height = i32(12);
    speed = i32(16);
    persistent = i32(20) != 0;
    if (g_CodeChunkPresent) {
        creationCodeText = CopyText("");
        if (i32(32) != -1) {
            creationCode = new CCode(i32(32));
            // Only the room that made the code deletes it; Assign copies the pointer without this
            // flag.
            ownsCreationCode = true;
        }
    }
    uint16_t flags;
    int16_t version;
    memcpy(&flags, r + 36, 2);
    memcpy(&version, r + 38, 2);
    enableViews = (flags & 1) != 0;
    clearViewportBackground = (flags & 2) != 0;
    // This bit is reversed: flags of 5 turn the views on and the clearing of the display buffer
    // off.
    clearDisplayBuffer = (flags & 4) == 0;
    if (g_GameHeader.bytecodeVersion >= 6) {
        physicsWorld = i32(60) != 0;
        // Whole numbers of the file's floats: NaN or beyond 32 bits is no gravity.
        s_roomProblem = "its physics gravity is not a number within 32-bit range";
        if (!FloatToInt32(f32(80), &physicsGravityX) || !FloatToInt32(f32(84), &physicsGravityY)) return false;
        physicsPixToMeters = f32(88);
        // No physics world exists yet: the settings are kept for the copy.
    }
    uint32_t n = 0;
    s_roomProblem = "one of its lists runs past the end of the file";
    const uint32_t backgrounds = uint32_t(i32(40));
    if (backgrounds != 0) {
        if (!ReadList(backgrounds, 4, &n)) return false;
        if (n != 0) VM_Error("Background found");
    }
    // Views: the list holds eight; more than the room has are refused.
    const uint32_t viewList = uint32_t(i32(44));
    if (viewList != 0) {
        // views has eight entries, and the loop below indexes it by j.
        if (!ReadList(viewList, 4, &n) || n > 8) return false;
        for (uint32_t j = 0; j < n; ++j) {
            uint32_t at = 0;
            Read32(uint64_t(viewList) + 4 + 4 * j, &at);
            if (!g_GameData.InFile(at, 56)) return false;
            // A view record is fourteen 32-bit values, 56 bytes. It stores no angle, so that is
            // set to 0 apart.
            int32_t w[14];
            memcpy(w, g_GameData.Base() + at, 56);
            RoomView& v = *views[j];
            v.visible = w[0] != 0;
            v.xview = float(w[1]);
            v.yview = float(w[2]);
            v.wview = float(w[3]);
            v.hview = float(w[4]);
            v.xport = w[5];
            v.yport = w[6];
            v.wport = w[7];
            v.hport = w[8];
            v.hborder = w[9];
            v.vborder = w[10];
            v.hspeed = w[11];
            v.vspeed = w[12];
            v.object = w[13];
            v.angle = 0.0f;
        }
    }
    // Instances: the records stay in the image; their code ids become code
    // table indices in place (the image is writable and kept for the run).
    const uint32_t instList = uint32_t(i32(48));
    if (instList != 0) {
        if (!ReadList(instList, 4, &n)) return false;
        if (n == 0) {
            uint32_t zero = 0;
            // The offset is zeroed in the image, so an empty list looks like an absent one from
            // then on.
            memcpy(g_GameData.MutableBase() + rec + 48, &zero, 4);
        } else {
            instanceTable.reserve(n);
            for (uint32_t j = 0; j < n; ++j) {
                uint32_t at = 0;
                Read32(uint64_t(instList) + 4 + 4 * j, &at);
                // The records are used in place through a pointer, not copied, hence the test for
                // 4-byte alignment as well as for the range.
                if (!g_GameData.InFile(at, sizeof(RoomInstanceRecord)) || (at & 3) != 0) return false;
                instanceTable.push_back(reinterpret_cast<RoomInstanceRecord*>(g_GameData.MutableBase() + at));
            }
            // A second pass, so no code id is replaced until every record of the list has been
            // checked.
            for (RoomInstanceRecord* ir : instanceTable) {
                ir->creationCode = Code_Add(ir->creationCode);
                ir->preCreationCode = Code_Add(ir->preCreationCode);
            }
            hasInstanceTable = true;
        }
    }
    const uint32_t tiles = uint32_t(i32(52));
    if (tiles != 0) {
        if (!ReadList(tiles, 4, &n)) return false;
        if (n != 0) VM_Error("Room tiles found\n");
    }
    if (version >= 4) {
        const uint32_t order = uint32_t(i32(56));
        if (order != 0) {
            if (!ReadList(order, 4, &n)) return false;
            for (uint32_t j = 0; j < n; ++j) {
                int32_t id = 0;
                Read32(uint64_t(order) + 4 + 4 * j, &id);
                AddCreationOrderId(id, int32_t(n));
            }
        }
    }
    // Records before version 2 have no layer list, and those before version 3 no sequence list, so
    // the fields at 92 and 96 are read only from those versions on.
    if (version < 2) return true;
    s_roomProblem = "";
    // Gets the address of the message, so that the layer reader can give its own reason.
    if (!CLayerManager::BuildElementsFromRoomData(this, uint32_t(i32(92)), &s_roomProblem)) return false;
    if (version < 3) return true;
    const uint32_t sequences = uint32_t(i32(96));
    if (sequences != 0) {
        s_roomProblem = "its sequence list runs past the end of the file";
        if (!ReadList(sequences, 4, &n)) return false;
        // No sequence assets exist yet, so every index names none and is
        // skipped; the layer that would hold them is still made.
        if (n > 0) {
            CLayer* layer = CLayerManager::AddLayer(this, 0, "Sequence", 1);
            if (layer->id > g_MaxRoomLayerId) g_MaxRoomLayerId = layer->id;
        }
    }
    return true;
}

void CRoom::DetachList(RoomInstanceList& list, bool keepUI)
{
    CInstance* inst = list.first;
    while (inst != nullptr) {
        // Taken before Remove, which unlinks the instance from its neighbours.
        CInstance* next = inst->next;
        if (!(keepUI && (inst->instanceFlags & IF_ON_UI_LAYER))) {
            list.Remove(inst);
            // Lets go of the remaining ties (layer, id map, object lists, collision); the instance
            // itself is not deleted here.
            Room_DropInstance(inst);
        }
        inst = next;
    }
}

void CRoom::UnlinkAllActive(bool keepUI) { DetachList(lists.active, keepUI); }
void CRoom::UnlinkAllInactive(bool keepUI) { DetachList(lists.inactive, keepUI); }

void CRoom::RemoveInstance(CInstance* instance, bool leaveLayer, bool leaveUILayer, bool checkMembership)
{
    // The list is chosen by the flag, so flag and list must agree. Between a change of the flag
    // and Room_ReactivateInstances they may not, and checkMembership then makes this a quiet
    // return.
    RoomInstanceList& list = (instance->instanceFlags & IF_DEACTIVATED) ? lists.inactive : lists.active;
    if (checkMembership) {
        CInstance* p = list.first;
        while (p != nullptr && p != instance) p = p->next;
        if (p == nullptr) return;
    }
    // leaveLayer takes the instance off whatever layer it is on, leaveUILayer only off a UI layer.
    if (leaveLayer || (leaveUILayer && (instance->instanceFlags & IF_ON_UI_LAYER)))
        CLayerManager::RemoveInstance(this, instance);
    Room_RemoveFromIdMap(instance);
    Run_ForgetDeferredInstance(instance);
    if (instance->object) instance->object->RemoveInstance(instance);
    instance->object = nullptr;
    list.Remove(instance);
}

// Copies everything but the name, which stays with this room. ownsRoomData must be set before the
// call, as it decides whether the records are copied or shared.
void CRoom::Assign(CRoom* source, bool createInstances)
{
    if (source == nullptr) return;
    FreeText(caption);
    caption = CopyText(source->caption);
    width = source->width;
    height = source->height;
    speed = source->speed;
    persistent = source->persistent;
    lists.persistent = persistent;
    FreeText(creationCodeText);
    creationCodeText = CopyText(source->creationCodeText);
    // Shared with the source, which must therefore outlive this room's use of it.
    creationCode = source->creationCode;
    physicsWorld = source->physicsWorld;
    physicsGravityX = source->physicsGravityX;
    physicsGravityY = source->physicsGravityY;
    physicsPixToMeters = source->physicsPixToMeters;
    enableViews = source->enableViews;
    clearViewportBackground = source->clearViewportBackground;
    clearDisplayBuffer = source->clearDisplayBuffer;
    for (int i = 0; i < 8; ++i) {
        // The whole view is overwritten, so this room's own surface is set aside and put back.
        const int32_t surface = views[i]->surfaceId;
        *views[i] = *source->views[i];
        views[i]->surfaceId = surface;
        views[i]->cameraID = -1; // a live room gets its cameras when it is built
    }
    if (ownsRoomData) {
        // The records are all copied before pointers to them are taken, because a growing vector
        // moves its elements.
        ownRecords.clear();
        for (RoomInstanceRecord* r : source->instanceTable) ownRecords.push_back(r ? *r : RoomInstanceRecord{});
        instanceTable.clear();
        for (RoomInstanceRecord& r : ownRecords) instanceTable.push_back(&r);
        roomData = source->roomData;
    } else {
        roomData = source->roomData;
        // Points at the source's own records. Room_DetachLiveRecords ends this sharing before a
        // template changes.
        instanceTable = source->instanceTable;
    }
    hasInstanceTable = source->hasInstanceTable;
    CLayerManager::CopyRoomLayers(this, source);
    const bool sourceIsFirst = Room_HasFirstRoomData(source);
    // The stored order is used for the first copy of the first room only. In the other cases the
    // loop below adds each id as its instance is made, so the two do not both add the same ids.
    if (!source->creationOrder.empty() && !g_FirstRoomCopied && sourceIsFirst)
        for (int32_t id : source->creationOrder) AddCreationOrderId(id, int32_t(source->creationOrder.size()));

    if (createInstances && hasInstanceTable) {
        for (RoomInstanceRecord* r : instanceTable) {
            if (r == nullptr || r->objectIndex < 0) continue;
            // A carried persistent instance takes the place of its record.
            if (Room_IsCarried(r->id)) continue;
            // Keeps the id stored in the record instead of drawing a new one from
            // g_RuntimeIdCounter.
            CInstance* inst = new CInstance(float(r->x), float(r->y), r->id, r->objectIndex, true);
            inst->creationCode = CodeFromTable(r->creationCode);
            inst->preCreationCode = CodeFromTable(r->preCreationCode);
            if (r->xscale != inst->imageXScale) inst->SetImageXScale(r->xscale);
            if (r->yscale != inst->imageYScale) inst->SetImageYScale(r->yscale);
            inst->imageSpeed = r->imageSpeed;
            inst->imageIndex = float(r->imageIndex);
            // The low 24 bits are the blend colour and the top 8 the alpha: 0x80FFFFFF gives a
            // blend of 0xFFFFFF and an alpha of 128 / 255, about 0.5.
            inst->imageBlend = r->colour & 0xFFFFFF;
            inst->UpdateDefaultDrawFlag();
            inst->imageAlpha = float(r->colour >> 24) / 255.0f;
            inst->UpdateDefaultDrawFlag();
            if (std::isnan(r->angle)) VM_Error("Attempting to set image angle to NaN");
            if (!(r->angle == inst->imageAngle)) inst->SetImageAngle(r->angle);
            lists.active.Append(inst);
            CInstance::AddToIdMap(inst);
            inst->ComputeBoundingBox(true);
            if (g_FirstRoomCopied || !sourceIsFirst) AddCreationOrderId(inst->id, int32_t(instanceTable.size()));
        }
    }
    // Set last: the tests above must still see the value from before this copy.
    if (Room_HasFirstRoomData(this)) g_FirstRoomCopied = true;
}

void CRoom::Clear()
{
    CRoom* previous = g_RunRoom;
    // The clean-up events and the unlinking in Reset work on g_RunRoom, so this room is current
    // until the end.
    Room_SetCurrent(this);
    for (CInstance* inst = lists.active.first; inst != nullptr; inst = inst->next) {
        // Deactivated instances still on the active list are passed over here. In the loop below
        // that flag is no reason to skip, as it is the normal state there.
        if (inst->instanceFlags & (IF_ON_UI_LAYER | IF_PERSISTENT | IF_DEACTIVATED | IF_DESTROYED)) continue;
        inst->instanceFlags |= IF_DESTROY_BEGUN;
        Instance_PerformEvent(inst, inst, EV_CLEANUP, 0);
    }
    for (CInstance* inst = lists.inactive.first; inst != nullptr; inst = inst->next) {
        if (inst->instanceFlags & (IF_ON_UI_LAYER | IF_PERSISTENT | IF_DESTROYED)) continue;
        inst->instanceFlags |= IF_DESTROY_BEGUN;
        Instance_PerformEvent(inst, inst, EV_CLEANUP, 0);
    }
    // Comes before Reset, which unlinks all instances still on the lists.
    Room_TakeCarriedOut(this);
    if (ownsRoomData) {
        ownRecords.clear();
        instanceTable.clear();
        roomData = nullptr;
    }
    FreeText(caption);
    FreeText(creationCodeText);
    Reset();
    // A room that shares the code just forgets the pointer.
    if (ownsCreationCode) delete creationCode;
    ownsCreationCode = false;
    creationCode = nullptr;
    // A room that was itself current leaves no current room behind.
    Room_SetCurrent(previous == this ? nullptr : previous);
}

// Adds a record to the room's table, not a live instance: one is made when a room is assigned from
// this one with createInstances set. Returns the new record's id.
int32_t CRoom::AddInstance(float x, float y, int32_t objectIndex)
{
    // From now on the room keeps its own copies of the records.
    std::vector<RoomInstanceRecord> copies;
    copies.reserve(instanceTable.size() + 1);
    for (RoomInstanceRecord* r : instanceTable) copies.push_back(r ? *r : RoomInstanceRecord{0, 0, -1, 0, -1, 1, 1, 1, 0, 0, 0, -1});
    RoomInstanceRecord rec{};
    // The position is cut to whole numbers towards zero: 10.7 becomes 10 and -10.7 becomes -10.
    rec.x = static_cast<int32_t>(x);
    rec.y = static_cast<int32_t>(y);
    rec.objectIndex = objectIndex;
    rec.id = ++g_RuntimeIdCounter;
    rec.xscale = rec.yscale = 1.0f;
    rec.imageSpeed = 1.0f;
    // Full alpha and a white blend, as Assign splits this value.
    rec.colour = 0xFFFFFFFFu;
    // No code for records made at run time.
    rec.creationCode = rec.preCreationCode = -1;
    copies.push_back(rec);
    // Replaced only now, because the old table may point into ownRecords and was read by the loop
    // above.
    ownRecords = std::move(copies);
    instanceTable.clear();
    for (RoomInstanceRecord& r : ownRecords) instanceTable.push_back(&r);
    hasInstanceTable = true;
    // The first copy of the first room takes its order from this list rather than from its
    // instances, so the new id has to be put in it here.
    if (!g_FirstRoomCopied && Room_HasFirstRoomData(this)) AddCreationOrderId(rec.id, -1);
    return rec.id;
}

// ---------------------------------------------------------------------------

void ROOM_Reset()
{
    g_RoomTemplates.Clear();
    g_RoomNameTable.SetLength(0);
    // Published after the table was emptied, so that the error channel does not go on using the
    // old names.
    PublishRoomNames();
}

bool ROOM_ReadChunk(const ChunkView& v)
{
    ROOM_Reset();
    RoomCameras_ResetForGameData();
    const uint32_t bodyOffset = v.Chunk().body;
    Layer_SetRoomDataEnd(uint64_t(bodyOffset) + v.Length());
    uint32_t n = 0;
    if (!v.List(0, 4, &n)) {
        v.U32(0, &n);
        Loader_ChunkError(v.Chunk(), "a list of %u rooms does not fit in a body of %u bytes", n, v.Length());
        return false;
    }
    // Both tables get their full length first, so a room's index is its place in the list, and an
    // offset of 0 leaves an empty slot without shifting the rest.
    g_RoomTemplates.SetLength(n);
    g_RoomNameTable.SetLength(int32_t(n));
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t at = 0;
        Read32(uint64_t(bodyOffset) + 4 + 4 * i, &at);
        if (at == 0) continue;
        CRoom* room = new CRoom();
        if (!room->LoadFromChunk(at)) {
            delete room;
            // The message needs s_roomProblem as the failed read left it. Templates read before
            // the broken one stay in the table.
            Loader_ChunkError(v.Chunk(), "room %u at offset %u is broken: %s", i, at, s_roomProblem);
            PublishRoomNames();
            return false;
        }
        g_RoomTemplates[i] = room;
        // A second copy, so the name table and the room each own their text.
        g_RoomNameTable[i] = CopyText(room->name);
        RoomCameras_MakeTemplateCameras(room);
    }
    RoomCameras_TemplatesDone();
    PublishRoomNames();
    return true;
}

bool ROOM_Load()
{
    const KeptChunk* kept = GameData_FindKept(ChunkTag("ROOM"));
    // A game without this chunk is no error: the tables are emptied and loading goes on.
    if (kept == nullptr) {
        ROOM_Reset();
        RoomCameras_ResetForGameData();
        return true;
    }
    const GameChunk chunk = Loader_ChunkAt("ROOM", uint32_t(kept->body - g_GameData.Base()), kept->length);
    return ROOM_ReadChunk(ChunkView(g_GameData, chunk));
}

bool Room_Exists(int32_t index)
{
    return index >= 0 && g_RoomTemplates.Get(uint64_t(index)) != nullptr;
}

const char* Room_GetTemplateName(int32_t index)
{
    return Room_Exists(index) && g_RoomTemplates[index]->name ? g_RoomTemplates[index]->name : "<undefined>";
}

bool Room_HasFirstRoomData(const CRoom* room)
{
    if (room == nullptr || g_RoomOrder.length == 0 || !Room_Exists(g_RoomOrder[0])) return false;
    // Compares record pointers rather than rooms, so a live room or duplicate made from the first
    // template counts too. A room made by Room_Add has no record and does not.
    return g_RoomTemplates[uint64_t(g_RoomOrder[0])]->roomData == room->roomData && room->roomData != nullptr;
}

int32_t Room_Add()
{
    const int32_t a = g_RoomNameTable.length;
    char name[128];
    snprintf(name, sizeof name, "__newroom%d", a);
    g_RoomNameTable.Insert(a, CopyText(name));
    CRoom* room = new CRoom();
    room->name = CopyText(name);
    // The two tables are parallel: the new template takes slot a.
    const uint64_t at = std::min<uint64_t>(uint64_t(a), g_RoomTemplates.Count());
    g_RoomTemplates.SetLength(g_RoomTemplates.Count() + 1);
    // Moves the later templates up from the end, so that none is overwritten before it is copied.
    // With both tables at length 5, the new room takes slot 5 and nothing moves.
    for (uint64_t i = g_RoomTemplates.Count() - 1; i > at; --i) g_RoomTemplates[i] = g_RoomTemplates[i - 1];
    g_RoomTemplates[at] = room;
    RoomCameras_MakeTemplateCameras(room);
    PublishRoomNames();
    return a;
}

int32_t Room_Duplicate(int32_t index)
{
    if (!Room_Exists(index)) return -1;
    const int32_t b = int32_t(g_RoomTemplates.Count());
    char name[128];
    snprintf(name, sizeof name, "__newroom%d", b);
    g_RoomNameTable.Insert(g_RoomNameTable.length, CopyText(name));
    CRoom* room = new CRoom();
    room->name = CopyText(name);
    g_RoomTemplates.SetLength(uint64_t(b) + 1);
    g_RoomTemplates[uint64_t(b)] = room;
    // Set before Assign, so that the duplicate gets its own records and can be edited apart from
    // its source.
    room->ownsRoomData = true;
    room->Assign(g_RoomTemplates[uint64_t(index)], false);
    RoomCameras_MakeTemplateCameras(room);
    PublishRoomNames();
    return b;
}

void Room_DetachLiveRecords(int32_t index)
{
    // A live room built from a template points at the template's records:
    // before the template's records change or go, the live room takes its
    // own copies (it keeps what it was built from).
    CRoom* live = index >= 0 && uint64_t(index) < g_LiveRooms.Count() ? g_LiveRooms.Get(uint64_t(index)) : nullptr;
    // Nothing to do when no live room exists or it already has its own records.
    if (live == nullptr || live->ownsRoomData) return;
    std::vector<RoomInstanceRecord> copies;
    copies.reserve(live->instanceTable.size());
    for (RoomInstanceRecord* r : live->instanceTable) copies.push_back(r ? *r : RoomInstanceRecord{0, 0, -1, 0, -1, 1, 1, 1, 0, 0, 0, -1});
    live->ownRecords = std::move(copies);
    live->instanceTable.clear();
    for (RoomInstanceRecord& r : live->ownRecords) live->instanceTable.push_back(&r);
    live->ownsRoomData = true;
}

bool Room_AssignTemplate(int32_t target, int32_t source)
{
    if (!Room_Exists(target) || !Room_Exists(source)) return false;
    // Assigning a room from itself changes nothing.
    if (target == source) return true;
    // Has to come before the old template is released below, since its live room may still point
    // at its records.
    Room_DetachLiveRecords(target);
    CRoom* old = g_RoomTemplates[uint64_t(target)];
    CRoom* room = new CRoom();
    room->name = CopyText(old->name);
    room->ownsRoomData = true;
    // The replacement is complete before the old template goes, and it carries on the old name.
    room->Assign(g_RoomTemplates[uint64_t(source)], false);
    RoomCameras_MakeTemplateCameras(room);
    g_RoomTemplates.ReleaseElement(uint64_t(target));
    g_RoomTemplates[uint64_t(target)] = room;
    return true;
}

void Room_ClearTemplateInstances(int32_t index)
{
    if (!Room_Exists(index)) return;
    Room_DetachLiveRecords(index);
    CRoom* room = g_RoomTemplates[uint64_t(index)];
    room->instanceTable.clear();
    room->ownRecords.clear();
    // The table counts as present but empty, so a room assigned from this template starts with no
    // instances of its own.
    room->hasInstanceTable = true;
}

void Room_FreeAll()
{
    // Releasing a slot clears the room and frees it.
    g_LiveRooms.Clear();
    Room_SetCurrent(nullptr);
    g_RoomTemplates.Clear();
    g_RoomNameTable.SetLength(0);
    PublishRoomNames();
}

void Room_SetCurrent(CRoom* room)
{
    g_RunRoom = room;
    // The lists carry their own copy of the persistent flag, brought up to date each time the room
    // becomes current.
    if (room) room->lists.persistent = room->persistent;
    g_RoomInstances = room ? &room->lists : nullptr;
}

// ---------------------------------------------------------------------------

namespace {

// A new instance not yet on a layer goes on the layer of its layer id, else
// on the dynamic layer for its depth.
void PlaceOnLayer(CInstance* inst)
{
    if (inst->instanceFlags & IF_ON_LAYER) return;
    CLayer* l = CLayerManager::GetLayerFromID(g_RunRoom, inst->layer);
    if (l == nullptr) l = CLayerManager::GetOrAddDynamicLayer(g_RunRoom, Layer_DepthToInt(inst->depth));
    CLayerManager::AddInstance(g_RunRoom, l, inst, 0);
}

void PlaceNewInstance(CInstance* inst)
{
    g_RunRoom->lists.active.Append(inst);
    CInstance::AddToIdMap(inst);
    PlaceOnLayer(inst);
    CObject* object = inst->object;
    // An object without a collision flag becomes a collision target when one of its ancestors has
    // either flag. The flag is set on the object itself, so the walk up is not needed for its next
    // instance.
    if (object && !(object->flags & (OF_COLLISION_EVENTS | OF_COLLISION_TARGET))) {
        for (CObject* p = object->parent; p != nullptr; p = p->parent) {
            if (p->flags & (OF_COLLISION_EVENTS | OF_COLLISION_TARGET)) {
                object->flags |= OF_COLLISION_TARGET;
                break;
            }
        }
    }
    // Done last, once the instance is linked, in the id map and on its layer.
    inst->ComputeBoundingBox(true);
}

} // namespace

CInstance* Room_CreateInstanceDepth(float x, float y, float depth, int32_t objectIndex)
{
    if (g_RunRoom == nullptr) return nullptr;
    CInstance* inst = new CInstance(x, y, ++g_RuntimeIdCounter, objectIndex, true);
    // Set before the placing, which picks the dynamic layer by this depth.
    inst->depth = depth;
    PlaceNewInstance(inst);
    return inst;
}

CInstance* Room_CreateInstanceLayer(float x, float y, CLayer* layer, int32_t objectIndex)
{
    if (g_RunRoom == nullptr || layer == nullptr) return nullptr;
    CInstance* inst = new CInstance(x, y, ++g_RuntimeIdCounter, objectIndex, true);
    inst->depth = float(layer->depth);
    // Put on its layer first: PlaceOnLayer then finds it placed and does not pick another by
    // depth.
    CLayerManager::AddInstance(g_RunRoom, layer, inst, 0);
    PlaceNewInstance(inst);
    return inst;
}

CInstance* Room_CreateInternalInstance(float x, float y)
{
    if (g_RunRoom == nullptr) return nullptr;
    CInstance* inst = new CInstance(x, y, ++g_RuntimeIdCounter, Object_InternalIndex(), true);
    PlaceNewInstance(inst);
    return inst;
}

void Room_LinkInstance(CInstance* inst)
{
    if (g_RunRoom == nullptr) return;
    PlaceNewInstance(inst);
}

// Searches both lists for the instance instead of going by its flags, and only unlinks it. Layer,
// id map and object lists are left as they are.
void Room_RemoveFromLists(CInstance* instance)
{
    if (g_RunRoom == nullptr) return;
    for (RoomInstanceList* list : {&g_RunRoom->lists.active, &g_RunRoom->lists.inactive}) {
        for (CInstance* p = list->first; p != nullptr; p = p->next) {
            if (p == instance) {
                list->Remove(instance);
                return;
            }
        }
    }
}

// Cuts the ties an instance has outside the room's lists; the caller unlinks it from its list. The
// internal instance is left alone, and one on a UI layer stays on that layer.
void Room_DropInstance(CInstance* instance)
{
    if (instance == nullptr || instance == g_InternalInstance) return;
    if (!(instance->instanceFlags & IF_ON_UI_LAYER)) CLayerManager::RemoveInstance(g_RunRoom, instance);
    Room_RemoveFromIdMap(instance);
    Run_ForgetDeferredInstance(instance);
    instance->LeaveObjectLists();
    Collision_RemoveInstance(instance);
}

void Room_RemoveDestroyedInstances(bool roomEnding)
{
    (void)roomEnding; // the rollback threshold frame: no rollback system yet
    if (g_RunRoom == nullptr) {
        g_DestroyedCount = 0;
        return;
    }
    // Deferred instances are finished first, so that the sweep below removes them in the same
    // call.
    if (g_DeferredDestroyCount > 0) {
        for (CInstance* inst = g_RunRoom->lists.active.first; inst != nullptr; inst = inst->next) {
            if (!(inst->instanceFlags & IF_DESTROY_DEFERRED)) continue;
            inst->instanceFlags &= ~IF_DESTROY_DEFERRED;
            // With this flag the instance goes through Instance_Destroy; without it, only the
            // clean-up event runs and it is marked and counted here.
            if (inst->instanceFlags & IF_DEFERRED_DESTROY_EVENT) {
                Instance_Destroy(inst);
            } else {
                Instance_PerformEvent(inst, inst, EV_CLEANUP, 0);
                inst->instanceFlags |= IF_DESTROYED;
                ++g_DestroyedCount;
            }
            --g_DeferredDestroyCount;
        }
    }
    // Many removals rebuild the trees once instead of leaving them one by one.
    const bool rebuild = g_DestroyedCount > 250;
    if (rebuild) Collision_DropTrees();
    for (RoomInstanceList* list : {&g_RunRoom->lists.active, &g_RunRoom->lists.inactive}) {
        // The count falls with each removal, so the inactive list is not walked when the active
        // one held them all.
        if (g_DestroyedCount <= 0) break;
        CInstance* inst = list->first;
        while (inst != nullptr) {
            CInstance* next = inst->next;
            if (inst->instanceFlags & IF_DESTROYED) {
                list->Remove(inst);
                --g_DestroyedCount;
                Room_DropInstance(inst);
            }
            inst = next;
        }
    }
    // Comes after the sweep, so the new trees are built without the removed instances. 250
    // removals still go one by one; 251 take this way.
    if (rebuild) Collision_RebuildTrees(false);
    g_DestroyedCount = 0;
}

// Brings the lists into line with IF_DEACTIVATED, which may have changed since the last call.
// Instances that change list also join or leave their object's instance list, so deactivated ones
// are not found there.
void Room_ReactivateInstances()
{
    if (g_RunRoom == nullptr) return;
    RoomInstanceList& active = g_RunRoom->lists.active;
    RoomInstanceList& inactive = g_RunRoom->lists.inactive;
    // Remember where each walk ends so that moved instances are not met again.
    CInstance* inst = inactive.first;
    CInstance* stop = inactive.last ? inactive.last->next : nullptr;
    const int32_t inactiveCount = inactive.count;
    for (int32_t k = 0; k < inactiveCount && inst != stop; ++k) {
        CInstance* next = inst->next;
        if (!(inst->instanceFlags & IF_DEACTIVATED)) {
            inactive.Remove(inst);
            active.Append(inst);
            inst->instanceFlags &= ~IF_ON_INACTIVE_LIST;
            if (inst->object) inst->object->AddInstance(inst);
        }
        inst = next;
    }
    // Counted after the first walk, so it includes the instances just moved over; their flag is
    // clear, and they stay where they are.
    const int32_t activeCount = active.count;
    inst = active.first;
    for (int32_t k = 0; k < activeCount && inst != nullptr; ++k) {
        CInstance* next = inst->next;
        if (inst->instanceFlags & IF_DEACTIVATED) {
            active.Remove(inst);
            inactive.Append(inst);
            if (inst->object) inst->object->RemoveInstance(inst);
            inst->instanceFlags |= IF_ON_INACTIVE_LIST;
        }
        inst = next;
    }
}

// Hands the collector the instances that rooms hold in their linked lists, active and inactive
// alike. The internal instance and the carried ones are pushed apart.
void Room_PushCollectorRoots()
{
    for (uint64_t i = 0; i < g_LiveRooms.Count(); ++i) {
        CRoom* room = g_LiveRooms[i];
        if (room == nullptr) continue;
        for (CInstance* p = room->lists.active.first; p != nullptr; p = p->next) GC_PushRoot(p);
        for (CInstance* p = room->lists.inactive.first; p != nullptr; p = p->next) GC_PushRoot(p);
    }
    if (g_InternalInstance) GC_PushRoot(g_InternalInstance);
    Room_PushCarriedRoots();
}

void Room_ApplyDeferredChanges()
{
    // Activation changes are settled before object changes, so the latter meet lists that agree
    // with the flags.
    if (PendingActivation_Count() > 0) {
        Room_ReactivateInstances();
        PendingActivation_Clear();
    }
    if (ChangedObjects_Count() > 0) ChangedObjects_Apply();
}

void Room_RemoveFromIdMap(CInstance* instance)
{
    // Another instance may have taken over the id; its entry in the map must then stay.
    if (CInstance::Find(instance->id) == instance) CInstance::RemoveFromIdMap(instance);
}
