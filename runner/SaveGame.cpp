#include "runner/SaveGame.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "data/BufferTable.h"
#include "data/IBuffer.h"
#include "data/MemoryBuffer.h"
#include "data/SaveStream.h"
#include "host/debugger/DebugEventLog.h"
#include "data/files/SafeFile.h"
#include "game/Instance.h"
#include "game/CollisionTrees.h"
#include "game/InstanceCreate.h"
#include "game/Lifecycle.h"
#include "game/Object.h"
#include "game/Room.h"
#include "graphics/layers/RoomCameras.h"
#include "graphics/layers/LayerManager.h"
#include "graphics/layers/LayerStream.h"
#include "graphics/layers/Camera.h"
#include "graphics/device/DrawBuiltins.h"
#include "data/files/FileReads.h"
#include "graphics/images/PngWriter.h"
#include "graphics/shader/Shader.h"
#include "graphics/sprites/Sprite.h"
#include "runner/GlobalVariables.h"
#include "runner/LoadGameData.h"
#include "graphics/layers/RoomDraw.h"
#include "runner/Step.h"
#include "runner/VirtualKeys.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/GCHooks.h"
#include "vm/NeighbourServices.h"
#include "vm/RValue.h"
#include "vm/RValueConvert.h"
#include "vm/Variable.h"
#include "vm/VariableAccess.h"
#include "vm/VariableMap.h"

namespace {

using namespace SaveStream;

constexpr int32_t kMarker = 854;
constexpr uint32_t kSaveBufferSize = 0x20000;
// The largest save file game_load reads (a hundred thousand instances with
// their variables take some tens of megabytes).
constexpr uint64_t kMaxSaveFileBytes = uint64_t(1) << 30;
// The smallest instance record: 45 four-byte values, the layer id and the
// variable count.
constexpr int64_t kInstanceMinBytes = 47 * 4;
// A variable is at least its slot id and its kind word.
constexpr int64_t kVariableMinBytes = 8;
constexpr int64_t kViewBytes = 17 * 4;
// Bits that say the instance is on an engine list; a loaded instance is on
// none of them until the loader puts it there.
constexpr uint32_t kListBits = IF_IN_COLLISION_TREE | IF_OBJECT_CHANGE_PENDING | IF_ON_INACTIVE_LIST;

// The pending load: a buffer-table slot (looked up again when applied), and
// the slot of the buffer game_load made, -1 when none.
int64_t s_pendingSlot = -1;
bool s_pending = false;
int32_t s_fileLoadSlot = -1;
// Rooms with physics written since the last report: the error is raised
// once the stream is whole and the save's buffer let go, because on the
// main thread it is thrown into the script.
int32_t s_physicsRoomsSaved = 0;

void ReportPhysicsRooms()
{
    for (int32_t n = std::exchange(s_physicsRoomsSaved, 0); n > 0; --n)
        VM_Error("ERROR: game_save unavailable for rooms using physics");
}

bool WriteF64(IBuffer* b, double v)
{
    const RValue r = RValue_MakeReal(v);
    return b->Write(eBuffer_F64, &r) == 0;
}

bool ReadF64(IBuffer* b, double* out)
{
    RValue r;
    if (b->Read(eBuffer_F64, &r) != 0) return false;
    *out = r.real;
    return true;
}

bool WriteBool(IBuffer* b, bool v) { return WriteS32(b, v ? 1 : 0); }

// Float to integer for the view rectangle: truncated, saturating, NaN 0.
int32_t Truncate(float v)
{
    return Double_SaturateToInt32(v);
}

bool ReadText(IBuffer* b, std::string* out)
{
    char* t = ReadString(b);
    if (!t) return false;
    *out = t;
    QV_FREE(t);
    return true;
}

char* CopyText(const std::string& s)
{
    auto* c = static_cast<char*>(QV_ALLOC_NOCLEAR(s.size() + 1));
    memcpy(c, s.c_str(), s.size() + 1);
    return c;
}

// Sets the reason a load is refused; always false.
bool Refuse(std::string* why, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
bool Refuse(std::string* why, const char* fmt, ...)
{
    char text[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    *why = text;
    return false;
}

bool SpriteOrNone(int32_t index) { return index == -1 || Sprite_Get(index) != nullptr; }

// ---------------------------------------------------------------------------
// Header.

struct Header {
    int32_t gameId = 0, roomIndex = -1, pendingRoom = 0, transition = 0, score = 0;
    int32_t lives = 0, cursorSprite = -1, drawnFrames = 0, drawEvent = 1;
    double health = 0.0;
    SavedHeaderGlobals shown;
};

bool WriteHeader(IBuffer* b)
{
    SavedHeaderGlobals g;
    GlobalVariables_GetSaved(&g);
    return WriteS32(b, kMarker) && WriteS32(b, g_GameHeader.gameId) && WriteS32(b, g_CurrentRoomIndex) &&
           WriteS32(b, g_PendingRoomChange) && WriteS32(b, 0) /* transitions are always 0 */ &&
           WriteS32(b, g_Score) && WriteBool(b, g.showScore) && WriteBool(b, g.showScoreSet) &&
           WriteString(b, g.captionScore.c_str()) && WriteS32(b, g_Lives) && WriteBool(b, g.showLives) &&
           WriteString(b, g.captionLives.c_str()) && WriteF64(b, g_Health) && WriteBool(b, g.showHealth) &&
           WriteString(b, g.captionHealth.c_str()) && WriteS32(b, g.cursorSprite) &&
           WriteS32(b, int32_t(g_DrawnFrames)) && WriteBool(b, g_DrawEventEnabled);
}

bool ReadHeader(IBuffer* b, Header* h, std::string* why)
{
    int32_t marker = 0, showScore = 0, showScoreSet = 0, showLives = 0, showHealth = 0;
    if (!ReadS32(b, &marker) || marker != kMarker) {
        *why = "not a saved game";
        return false;
    }
    *why = "the header is cut short";
    const bool read = ReadS32(b, &h->gameId) && ReadS32(b, &h->roomIndex) && ReadS32(b, &h->pendingRoom) &&
           ReadS32(b, &h->transition) && ReadS32(b, &h->score) && ReadS32(b, &showScore) &&
           ReadS32(b, &showScoreSet) && ReadText(b, &h->shown.captionScore) && ReadS32(b, &h->lives) &&
           ReadS32(b, &showLives) && ReadText(b, &h->shown.captionLives) && ReadF64(b, &h->health) &&
           ReadS32(b, &showHealth) && ReadText(b, &h->shown.captionHealth) && ReadS32(b, &h->cursorSprite) &&
           ReadS32(b, &h->drawnFrames) && ReadS32(b, &h->drawEvent) &&
           (h->shown.showScore = showScore != 0, h->shown.showScoreSet = showScoreSet != 0,
            h->shown.showLives = showLives != 0, h->shown.showHealth = showHealth != 0,
            h->shown.cursorSprite = h->cursorSprite, true);
    if (!read) return false;
    // The room change is acted on at the end of the frame: a room that does
    // not exist would grow the room table to its index.
    const int32_t p = h->pendingRoom;
    if (!(p == ROOM_CHANGE_NONE || p == ROOM_CHANGE_END || p == ROOM_CHANGE_RESTART ||
          p == ROOM_CHANGE_QUIT_AFTER_ERROR || Room_Exists(p)))
        return Refuse(why, "the pending room change names room %d, which does not exist", p);
    if (!SpriteOrNone(h->cursorSprite))
        return Refuse(why, "the cursor sprite names sprite %d, which does not exist", h->cursorSprite);
    return true;
}

void ApplyHeader(const Header& h)
{
    g_GameHeader.gameId = h.gameId;
    g_CurrentRoomIndex = h.roomIndex;
    g_PendingRoomChange = h.pendingRoom;
    g_Score = h.score;
    g_Lives = h.lives;
    g_Health = h.health;
    GlobalVariables_SetSaved(h.shown);
    g_DrawnFrames = h.drawnFrames;
    g_DrawEventEnabled = h.drawEvent != 0;
}

// The block of globals, checked the way Variable_Global_Load reads it.
bool CheckGlobals(IBuffer* b)
{
    int32_t check = 0, n = 0, m = 0;
    if (!ReadS32(b, &check) || check != g_VariableChunkCount) return false;
    if (!ReadCount(b, 4, &n)) return false;
    for (int32_t i = 0; i < n; ++i) {
        int32_t flag;
        if (!ReadS32(b, &flag)) return false;
    }
    if (!ReadCount(b, kVariableMinBytes, &m)) return false;
    for (int32_t i = 0; i < m; ++i) {
        int32_t slot = 0;
        RValue v;
        RValue_SetUndefined(&v);
        // Quiet: the values are read again, with their warnings, when applied.
        const bool ok = ReadS32(b, &slot) && RValue_DeserialiseSaved(&v, b, nullptr);
        RValue_Free(&v);
        if (!ok) return false;
    }
    // Methods bound to instances in these values are not kept: the values
    // are thrown away.
    RValue_ForgetSavedMethods();
    return true;
}

// The camera section, checked the way Camera_DeserialiseTable reads it;
// the ids of the saved cameras (each once) go to `ids`.
bool CheckCameras(IBuffer* b, std::vector<int32_t>* ids)
{
    int32_t capacity = 0;
    if (!ReadCount(b, 4, &capacity)) return false;
    for (int32_t s = 0; s < capacity; ++s) {
        int32_t used = 0;
        if (!ReadS32(b, &used)) return false;
        if (used == 0) continue;
        auto* c = new CCamera();
        const bool ok = c->Deserialise(b) && c->id >= 0 && c->id < capacity;
        const int32_t id = c->id;
        delete c;
        if (!ok) return false;
        ids->push_back(id);
    }
    std::sort(ids->begin(), ids->end());
    return std::adjacent_find(ids->begin(), ids->end()) == ids->end();
}

// ---------------------------------------------------------------------------
// Instances.

struct RoomHead {
    std::string caption, creationCode;
    int32_t width = 0, height = 0, speed = 0, persistent = 0, enableViews = 0;
    int32_t views[8][16] = {};
    float angles[8] = {};
};

struct InstanceRecord {
    int32_t id = 0;
    uint32_t flags = 0;
    int32_t objectIndex = 0, spriteIndex = -1;
    float imageIndex = 0, imageSpeed = 0, xscale = 0, yscale = 0, angle = 0, alpha = 0;
    uint32_t blend = 0;
    int32_t maskIndex = -1;
    float depth = 0;
    float x = 0, y = 0, xstart = 0, ystart = 0, xprevious = 0, yprevious = 0;
    float direction = 0, speed = 0, friction = 0, gravityDirection = 0, gravity = 0, hspeed = 0, vspeed = 0;
    float left = 0, right = 0, top = 0, bottom = 0;
    int32_t persistent = 0, visible = 0;
    int32_t alarm[12] = {};
    int32_t hasPath = 0;
    int32_t pathIndex = -1, pathEndAction = 0, timelineIndex = -1;
    float pathPosition = 0, pathPrevious = 0, pathSpeed = 0, pathScale = 0, pathOrientation = 0, pathX = 0, pathY = 0;
    float timelinePrevious = 0, timelinePosition = 0, timelineSpeed = 0;
    int32_t layer = -1;
    // Its variables: a run of one block of the staging's variable store.
    uint32_t variableBlock = 0, firstVariable = 0, variableCount = 0;
};

using StagedVariable = std::pair<int32_t, RValue>;

// The staged variables of every instance, in blocks that are never moved
// once full: one flat list would copy itself at every growth, and at a
// hundred thousand instances those copies (and the fresh pages they touch)
// cost more than the reading. An instance's variables sit in one block.
class VariableStore {
public:
    VariableStore() = default;
    VariableStore(const VariableStore&) = delete;
    VariableStore& operator=(const VariableStore&) = delete;
    ~VariableStore()
    {
        for (auto& block : m_blocks)
            for (auto& v : block) RValue_Free(&v.second);
    }

    // Starts the run of an instance with n variables; the block is grown by
    // what is read, never reserved from the count alone.
    void Begin(uint32_t n, uint32_t* block, uint32_t* first)
    {
        if (m_blocks.empty() || m_blocks.back().size() + n > m_blocks.back().capacity()) {
            m_blocks.emplace_back();
            m_blocks.back().reserve(kBlock);
        }
        *block = uint32_t(m_blocks.size() - 1);
        *first = uint32_t(m_blocks.back().size());
    }
    RValue* Add(int32_t slot)
    {
        auto& v = m_blocks.back().emplace_back(slot, RValue{});
        RValue_SetUndefined(&v.second);
        return &v.second;
    }
    StagedVariable* Run(uint32_t block, uint32_t first) { return m_blocks[block].data() + first; }

private:
    static constexpr size_t kBlock = 4096;
    std::vector<std::vector<StagedVariable>> m_blocks;
};

// A whole stream decoded and checked: the load applies it from here, so the
// bytes are read once and nothing is allocated per instance beyond its
// values. Layers, globals and cameras are read again from their positions
// (their readers build engine objects; they are small).
struct StagedRoom {
    int32_t slot = 0;
    RoomHead head;
    size_t layersAt = 0;
    int32_t layerCount = 0;
    size_t firstRecord = 0;
    int32_t activeCount = 0, inactiveCount = 0;
};

struct Staging {
    Header header;
    std::vector<int32_t> cameraIds; // sorted
    size_t globalsAt = 0;
    int32_t roomSlots = 0, idCounter = 0, secondCounter = 0;
    std::vector<StagedRoom> rooms;
    std::vector<InstanceRecord> records;
    VariableStore variables;
    size_t keysAt = 0;
};

// What an instance record names must exist in this game.
bool CheckInstanceRecord(const InstanceRecord& r, int32_t room, bool inactive, std::string* why)
{
    // Negative ids are the special targets (self, other, all, noone).
    if (r.id < 0) return Refuse(why, "an instance of room %d has the id %d", room, r.id);
    // An active record marked deactivated (or the reverse) would be moved
    // to the other list while still on its own.
    if (((r.flags & IF_DEACTIVATED) != 0) != inactive)
        return Refuse(why, "instance %d of room %d: its deactivated flag does not match its list", r.id, room);
    if (r.objectIndex != Object_InternalIndex() && !Object_Exists(r.objectIndex))
        return Refuse(why, "instance %d of room %d names object %d, which does not exist", r.id, room, r.objectIndex);
    if (!SpriteOrNone(r.spriteIndex))
        return Refuse(why, "instance %d of room %d: sprite_index %d does not exist", r.id, room, r.spriteIndex);
    if (!SpriteOrNone(r.maskIndex))
        return Refuse(why, "instance %d of room %d: mask_index %d does not exist", r.id, room, r.maskIndex);
    // What places and sizes the instance must be a number: the bounding box
    // made from a NaN is an error at the next step.
    const std::pair<const char*, float> placed[] = {
        {"image_xscale", r.xscale}, {"image_yscale", r.yscale}, {"image_angle", r.angle}, {"x", r.x},
        {"y", r.y}, {"bbox_left", r.left}, {"bbox_right", r.right}, {"bbox_top", r.top},
        {"bbox_bottom", r.bottom}};
    for (const auto& [field, value] : placed)
        if (!std::isfinite(value)) return Refuse(why, "instance %d of room %d: %s is not a number", r.id, room, field);
    return true;
}

bool ReadInstanceRecord(IBuffer* b, InstanceRecord* r, VariableStore* variables)
{
    bool ok = ReadS32(b, &r->id) && ReadU32(b, &r->flags) && ReadS32(b, &r->objectIndex) &&
              ReadS32(b, &r->spriteIndex);
    for (float* f : {&r->imageIndex, &r->imageSpeed, &r->xscale, &r->yscale, &r->angle, &r->alpha})
        ok = ok && ReadF32(b, f);
    ok = ok && ReadU32(b, &r->blend) && ReadS32(b, &r->maskIndex);
    for (float* f : {&r->depth, &r->x, &r->y, &r->xstart, &r->ystart, &r->xprevious, &r->yprevious, &r->direction,
                     &r->speed, &r->friction, &r->gravityDirection, &r->gravity, &r->hspeed, &r->vspeed, &r->left,
                     &r->right, &r->top, &r->bottom})
        ok = ok && ReadF32(b, f);
    ok = ok && ReadS32(b, &r->persistent) && ReadS32(b, &r->visible);
    for (int32_t& a : r->alarm) ok = ok && ReadS32(b, &a);
    ok = ok && ReadS32(b, &r->hasPath);
    if (ok && r->hasPath != 0) {
        ok = ReadS32(b, &r->pathIndex) && ReadF32(b, &r->pathPosition) && ReadF32(b, &r->pathPrevious) &&
             ReadF32(b, &r->pathSpeed) && ReadF32(b, &r->pathScale) && ReadF32(b, &r->pathOrientation) &&
             ReadS32(b, &r->pathEndAction) && ReadF32(b, &r->pathX) && ReadF32(b, &r->pathY) &&
             ReadS32(b, &r->timelineIndex) && ReadF32(b, &r->timelinePrevious) &&
             ReadF32(b, &r->timelinePosition) && ReadF32(b, &r->timelineSpeed);
    }
    int32_t n = 0;
    if (!(ok && ReadS32(b, &r->layer) && ReadCount(b, kVariableMinBytes, &n))) return false;
    r->variableCount = uint32_t(n);
    variables->Begin(uint32_t(n), &r->variableBlock, &r->firstVariable);
    for (int32_t i = 0; i < n; ++i) {
        int32_t slot = 0;
        if (!ReadS32(b, &slot)) return false;
        // A slot id names a variable of this game, else it is refused.
        if (!SlotId_IsStorable(slot) || !Variable_IsValidSlot(slot)) return false;
        if (!RValue_DeserialiseSaved(variables->Add(slot), b, Variable_GetName(slot))) return false;
    }
    return true;
}

void ApplyInstanceRecord(CInstance* inst, const InstanceRecord& r, StagedVariable* variables,
                         bool addToObjectLists)
{
    inst->id = r.id;
    inst->instanceFlags = (r.flags & ~(IF_ON_LAYER | kListBits)) | (inst->instanceFlags & IF_ON_LAYER);
    inst->SetObjectIndex(r.objectIndex, addToObjectLists && !(r.flags & IF_DEACTIVATED));
    inst->lastSkeletonFrameCount = -1.0f;
    inst->spriteIndex = r.spriteIndex;
    inst->imageIndex = r.imageIndex;
    inst->imageSpeed = r.imageSpeed;
    inst->imageXScale = r.xscale;
    inst->imageYScale = r.yscale;
    inst->imageAngle = r.angle;
    inst->imageAlpha = r.alpha;
    inst->imageBlend = r.blend;
    inst->maskIndex = r.maskIndex;
    inst->depth = r.depth;
    inst->x = r.x, inst->y = r.y, inst->xstart = r.xstart, inst->ystart = r.ystart;
    inst->xprevious = r.xprevious, inst->yprevious = r.yprevious;
    inst->direction = r.direction, inst->speed = r.speed, inst->friction = r.friction;
    inst->gravityDirection = r.gravityDirection, inst->gravity = r.gravity;
    inst->hspeed = r.hspeed, inst->vspeed = r.vspeed;
    inst->bbox[0] = r.left, inst->bbox[1] = r.top, inst->bbox[2] = r.right, inst->bbox[3] = r.bottom;
    inst->instanceFlags = (inst->instanceFlags & ~IF_PERSISTENT) | (r.persistent ? IF_PERSISTENT : 0);
    inst->instanceFlags = (inst->instanceFlags & ~IF_VISIBLE) | (r.visible ? IF_VISIBLE : 0);
    memcpy(inst->alarm, r.alarm, sizeof inst->alarm);
    if (r.hasPath != 0) {
        inst->SetPathIndex(r.pathIndex);
        inst->SetPathPosition(r.pathPosition);
        inst->SetPathPositionPrevious(r.pathPrevious);
        inst->SetPathSpeed(r.pathSpeed);
        inst->SetPathScale(r.pathScale);
        inst->SetPathOrientation(r.pathOrientation);
        inst->SetPathEndAction(r.pathEndAction);
        inst->SetPathXOffset(r.pathX);
        inst->SetPathYOffset(r.pathY);
        inst->SetTimelineIndex(r.timelineIndex);
        inst->SetTimelinePositionPrevious(r.timelinePrevious);
        inst->SetTimelinePosition(r.timelinePosition);
        inst->SetTimelineSpeed(r.timelineSpeed);
    }
    inst->layer = r.layer;
    if (r.variableCount == 0) return;
    if (!inst->variables) inst->CreateVariableMap();
    GC_PushWriteOwner(inst);
    for (uint32_t i = 0; i < r.variableCount; ++i) {
        RValue* dest = inst->GetOrAddSlot(variables[i].first);
        if (dest) RValue_Copy(dest, &variables[i].second);
    }
    GC_PopWriteOwner();
}

// On the layer of its layer id, else on the dynamic layer of its depth.
void PlaceOnLayer(CRoom* room, CInstance* inst)
{
    if (inst->instanceFlags & (IF_ON_LAYER | IF_ON_UI_LAYER)) return;
    CLayer* l = CLayerManager::GetLayerFromID(room, inst->layer);
    if (l == nullptr) l = CLayerManager::GetOrAddDynamicLayer(room, Layer_DepthToInt(inst->depth));
    if (l != nullptr) CLayerManager::AddInstance(room, l, inst, 0);
}

// ---------------------------------------------------------------------------
// Rooms.

void WriteView(IBuffer* b, const RoomView* v, bool* ok)
{
    RoomView fallback;
    if (!v) v = &fallback;
    *ok = *ok && WriteBool(b, v->visible) && WriteS32(b, Truncate(v->xview)) && WriteS32(b, Truncate(v->yview)) &&
          WriteS32(b, Truncate(v->wview)) && WriteS32(b, Truncate(v->hview)) && WriteS32(b, v->xport) &&
          WriteS32(b, v->yport) && WriteS32(b, v->wport) && WriteS32(b, v->hport) && WriteF32(b, v->angle) &&
          WriteS32(b, v->hborder) && WriteS32(b, v->vborder) && WriteS32(b, v->hspeed) && WriteS32(b, v->vspeed) &&
          WriteS32(b, v->object) && WriteS32(b, v->surfaceId) && WriteS32(b, v->cameraID);
}

bool ReadRoomHead(IBuffer* b, RoomHead* h)
{
    if (!(ReadText(b, &h->caption) && ReadS32(b, &h->width) && ReadS32(b, &h->height) && ReadS32(b, &h->speed) &&
          ReadS32(b, &h->persistent) && ReadText(b, &h->creationCode) && ReadS32(b, &h->enableViews)))
        return false;
    if (b->BytesRemaining() < 8 * kViewBytes) return false;
    for (int i = 0; i < 8; ++i) {
        int32_t* v = h->views[i];
        bool ok = true;
        for (int k = 0; k < 9; ++k) ok = ok && ReadS32(b, &v[k]);
        ok = ok && ReadF32(b, &h->angles[i]);
        for (int k = 9; k < 16; ++k) ok = ok && ReadS32(b, &v[k]);
        if (!ok) return false;
    }
    return true;
}

void ApplyRoomHead(CRoom* room, const RoomHead& h)
{
    room->caption = CopyText(h.caption);
    room->width = h.width, room->height = h.height, room->speed = h.speed;
    room->persistent = h.persistent != 0;
    room->creationCodeText = CopyText(h.creationCode);
    room->enableViews = h.enableViews != 0;
    for (int i = 0; i < 8; ++i) {
        RoomView* v = room->views[i];
        const int32_t* s = h.views[i];
        v->visible = s[0] != 0;
        v->xview = float(s[1]), v->yview = float(s[2]), v->wview = float(s[3]), v->hview = float(s[4]);
        v->xport = s[5], v->yport = s[6], v->wport = s[7], v->hport = s[8];
        v->angle = h.angles[i];
        v->hborder = s[9], v->vborder = s[10], v->hspeed = s[11], v->vspeed = s[12], v->object = s[13];
        v->surfaceId = s[14], v->cameraID = s[15];
    }
}

// Decodes and checks one room record. Its layers are read into a scratch
// room that is thrown away, and read again when the room is built.
bool StageRoom(IBuffer* b, Staging* st, StagedRoom* room, std::string* why)
{
    *why = "a room record is cut short";
    if (!ReadRoomHead(b, &room->head)) return false;
    for (int i = 0; i < 8; ++i) {
        const int32_t camera = room->head.views[i][15];
        if (camera != -1 && !std::binary_search(st->cameraIds.begin(), st->cameraIds.end(), camera))
            return Refuse(why, "view %d of room %d names camera %d, which was not saved", i, room->slot, camera);
    }
    if (!ReadCount(b, 4, &room->layerCount)) return false;
    room->layersAt = b->Position();
    {
        CRoom scratch;
        bool ok = true;
        for (int32_t i = 0; ok && i < room->layerCount; ++i) ok = CLayerManager::ReadLayer(&scratch, b);
        int32_t badLayer = 0, badShader = -1;
        for (const CLayer* l = scratch.layerState.layers.first; ok && l; l = l->next) {
            if (l->shaderID != -1 && Shader_Get(l->shaderID) == nullptr) {
                badLayer = l->id, badShader = l->shaderID;
                ok = false;
            }
        }
        CLayerManager::CleanRoomLayers(&scratch);
        if (!ok && badShader != -1)
            return Refuse(why, "layer %d of room %d names shader %d, which does not exist", badLayer, room->slot,
                          badShader);
        if (!ok) {
            *why = "a layer record is broken";
            return false;
        }
    }
    room->firstRecord = st->records.size();
    for (int32_t* count : {&room->activeCount, &room->inactiveCount}) {
        if (!ReadCount(b, kInstanceMinBytes, count)) {
            *why = "an instance count is larger than the data";
            return false;
        }
        st->records.reserve(st->records.size() + size_t(*count));
        for (int32_t i = 0; i < *count; ++i) {
            st->records.emplace_back();
            const InstanceRecord& r = st->records.back();
            if (!ReadInstanceRecord(b, &st->records.back(), &st->variables)) {
                *why = "an instance record is broken";
                return false;
            }
            if (!CheckInstanceRecord(r, room->slot, count == &room->inactiveCount, why)) return false;
        }
    }
    // An id twice in a room would be entered in the id map twice and freed
    // twice.
    std::vector<int32_t> ids;
    ids.reserve(st->records.size() - room->firstRecord);
    for (size_t i = room->firstRecord; i < st->records.size(); ++i) ids.push_back(st->records[i].id);
    std::sort(ids.begin(), ids.end());
    const auto twice = std::adjacent_find(ids.begin(), ids.end());
    if (twice != ids.end()) return Refuse(why, "the instance id %d is saved twice in room %d", *twice, room->slot);
    return true;
}

// Builds a staged room record into a new room at its slot.
void LoadRoom(IBuffer* b, Staging* st, const StagedRoom& staged, CRoom* room, bool isCurrent)
{
    ApplyRoomHead(room, staged.head);
    b->Seek(staged.layersAt);
    for (int32_t i = 0; i < staged.layerCount; ++i) CLayerManager::ReadLayer(room, b);
    if (isCurrent) {
        // Each instance gets an element in both maps: made big enough once,
        // they do not rehash a growing table while it fills.
        const size_t more = size_t(staged.activeCount) + size_t(staged.inactiveCount);
        CRoomLayers& maps = room->layerState;
        maps.element_map.reserve(maps.element_map.size() + more);
        maps.instance_map.reserve(maps.instance_map.size() + more);
    }
    size_t record = staged.firstRecord;
    for (int list = 0; list < 2; ++list) {
        const bool inactive = list == 1;
        const int32_t n = inactive ? staged.inactiveCount : staged.activeCount;
        for (int32_t i = 0; i < n; ++i, ++record) {
            const InstanceRecord& r = st->records[record];
            auto* inst = new CInstance(0.0f, 0.0f, 0, Object_InternalIndex(), false);
            // On the list first: the list keeps it alive while its values load.
            if (inactive) room->lists.inactive.Append(inst);
            else room->lists.active.Append(inst);
            ApplyInstanceRecord(inst, r, st->variables.Run(r.variableBlock, r.firstVariable), isCurrent);
            if (inactive) inst->instanceFlags |= IF_ON_INACTIVE_LIST;
            if (isCurrent) {
                CInstance::AddToIdMap(inst);
                PlaceOnLayer(room, inst);
            }
        }
    }
}

bool WriteRooms(IBuffer* b)
{
    bool ok = WriteS32(b, int32_t(g_LiveRooms.Count())) && WriteS32(b, g_RuntimeIdCounter) &&
              WriteS32(b, int32_t(g_GameHeader.savedWord));
    for (uint64_t i = 0; ok && i < g_LiveRooms.Count(); ++i) {
        CRoom* room = g_LiveRooms.Get(i);
        ok = WriteS32(b, room ? 1 : 0) && (!room || Room_SaveState(room, b));
    }
    return ok;
}

void PlaceCurrentRoom();

// Frees every live room and reads the saved ones.
void LoadRooms(IBuffer* b, Staging* st)
{
    const int32_t currentIndex = st->header.roomIndex;
    if (g_RunRoom != nullptr) {
        Room_CarryPersistent(false);
        g_RunRoom->UnlinkAllActive(true);
        g_RunRoom->UnlinkAllInactive(true);
        CLayerManager::ReleaseRuntimeData(g_RunRoom);
    }
    g_RuntimeIdCounter = st->idCounter;
    g_GameHeader.savedWord = uint32_t(st->secondCounter);
    CRoom* running = g_RunRoom;
    // The old rooms go first, all of them: a room that survives in a slot
    // past the new count would otherwise be cut off while it still runs.
    for (uint64_t i = 0; i < g_LiveRooms.Count(); ++i) {
        CRoom* old = g_LiveRooms.Get(i);
        if (old == nullptr) continue;
        for (RoomView* v : old->views)
            if (v) v->cameraID = -1;
        if (old == running) running = nullptr;
        g_LiveRooms.ReleaseElement(i);
    }
    if (running != nullptr) {
        // A current room outside the table (not expected) is freed as well.
        running->Clear();
        delete running;
    }
    Room_SetCurrent(nullptr);
    g_LiveRooms.SetLength(uint64_t(st->roomSlots));
    for (const StagedRoom& staged : st->rooms) {
        auto* room = new CRoom();
        g_LiveRooms[uint64_t(staged.slot)] = room;
        const bool isCurrent = staged.slot == currentIndex;
        // Layers of the current room are built as they are read.
        if (isCurrent) Room_SetCurrent(room);
        LoadRoom(b, st, staged, room, isCurrent);
    }
    Room_SetCurrent(currentIndex >= 0 ? g_LiveRooms.Get(uint64_t(currentIndex)) : nullptr);
    Room_ComputeDisplaySize();
    if (g_RunRoom != nullptr) PlaceCurrentRoom();
    Collision_RebuildTrees(true);
}

// The current room after a load: queued layers, carried instances, every
// instance on a layer, cameras started.
void PlaceCurrentRoom()
{
    CLayerManager::PendingLayersFlush(g_RunRoom);
    Room_PlaceCarriedInstances();
    // Every instance of the room is in the id map by now: LoadRoom entered
    // the saved ones as it read them, the carry placed the carried ones. No
    // lookup per instance, then: with the map's fixed buckets that walk
    // would make the load quadratic. A carried UI instance that merged into
    // its saved twin left that twin off every layer; it goes on the layer
    // of its depth.
    for (CInstance* inst = g_RunRoom->lists.active.first; inst != nullptr; inst = inst->next)
        PlaceOnLayer(g_RunRoom, inst);
    RoomCameras_Start(g_RunRoom);
    g_InstanceActivationListsDirty = true;
}

// Decodes and checks a whole stream from the buffer's position. The current
// room must be one of the saved rooms: the frame needs a room to run in.
bool StageStream(IBuffer* b, Staging* st, std::string* why)
{
    if (!ReadHeader(b, &st->header, why)) return false;
    *why = "Save game format has changed";
    st->globalsAt = b->Position();
    if (!CheckGlobals(b)) return false;
    *why = "the camera section is broken";
    if (!CheckCameras(b, &st->cameraIds)) return false;
    *why = "the room section is cut short";
    if (!(ReadCount(b, 4, &st->roomSlots) && ReadS32(b, &st->idCounter) && ReadS32(b, &st->secondCounter)))
        return false;
    bool currentFound = false;
    for (int32_t i = 0; i < st->roomSlots; ++i) {
        int32_t present = 0;
        *why = "the room section is cut short";
        if (!ReadS32(b, &present)) return false;
        if (!present) continue;
        if (i == st->header.roomIndex) currentFound = true;
        st->rooms.emplace_back();
        st->rooms.back().slot = i;
        if (!StageRoom(b, st, &st->rooms.back(), why)) return false;
    }
    if (!currentFound) {
        *why = "the current room is not among the saved rooms";
        return false;
    }

    *why = "the virtual-key block is broken";
    st->keysAt = b->Position();
    return IO_ReadVirtualKeys(b, false);
}

void FreeFileLoadBuffer()
{
    if (s_fileLoadSlot == -1) return;
    Buffer_FreeSlot(s_fileLoadSlot);
    s_fileLoadSlot = -1;
}

// The whole stream; rooms with physics are counted for the report.
bool WriteState(IBuffer* b)
{
    s_physicsRoomsSaved = 0;
    const bool ok = WriteHeader(b) && Variable_Global_Save(b) && Camera_SerialiseTable(b) && WriteRooms(b) &&
                    IO_WriteVirtualKeys(b);
    if (g_GameHeader.debugFlag == 0) Debug_LogEvent(2, "Save game");
    return ok;
}

// ---------------------------------------------------------------------------
// Builtins.

void F_GameSave(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const char* name = Arg_GetString(argc, args, 0);
    const std::string fileName = name ? name : "";
    const int32_t slot = Buffer_AllocSlot();
    if (slot < 0) {
        g_DebugOutput.Output("game_save: no buffer for \"%s\" - not saved\n", fileName.c_str());
        return;
    }
    auto* buffer = new MemoryBuffer(1);
    buffer->Reserve(kSaveBufferSize);
    Buffer_SetSlot(slot, buffer);
    std::string root, relative;
    if (!WriteState(buffer)) g_DebugOutput.Output("game_save: the buffer refused the saved state\n");
    else if (!File_ResolveSaveParts(fileName.c_str(), &root, &relative))
        g_DebugOutput.Output("Error! not allowing file operation with filename '%s'.\n", fileName.c_str());
    else {
        // A refusal (a link in the way) has printed its own line.
        const SafeFileStatus written =
            SafeFile_WriteAll(root, relative, buffer->DataBlock(), size_t(buffer->Position()));
        if (written != SafeFileStatus::Ok && written != SafeFileStatus::Refused)
            g_DebugOutput.Output("game_save: could not write \"%s\"\n", fileName.c_str());
    }
    Buffer_FreeSlot(slot);
    ReportPhysicsRooms();
}

void F_GameLoad(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    Game_LoadFromFile(Arg_GetString(argc, args, 0));
}

void F_GameSaveBuffer(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    Game_SaveState(Arg_GetRef(argc, args, 0, REFTAG_BUFFER, true));
}

void F_GameLoadBuffer(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    Game_QueueLoad(Arg_GetRef(argc, args, 0, REFTAG_BUFFER, true));
}

} // namespace

bool Instance_SaveState(CInstance* inst, IBuffer* b)
{
    if (inst->instanceFlags & IF_BBOX_DIRTY) inst->ComputeBoundingBox(true);
    bool ok = WriteS32(b, inst->id) && WriteU32(b, inst->instanceFlags) && WriteS32(b, inst->objectIndex) &&
              WriteS32(b, inst->spriteIndex);
    for (float f : {inst->imageIndex, inst->imageSpeed, inst->imageXScale, inst->imageYScale, inst->imageAngle,
                    inst->imageAlpha})
        ok = ok && WriteF32(b, f);
    ok = ok && WriteU32(b, inst->imageBlend) && WriteS32(b, inst->maskIndex);
    for (float f : {inst->depth, inst->x, inst->y, inst->xstart, inst->ystart, inst->xprevious, inst->yprevious,
                    inst->direction, inst->speed, inst->friction, inst->gravityDirection, inst->gravity,
                    inst->hspeed, inst->vspeed, inst->bbox[0], inst->bbox[2], inst->bbox[1], inst->bbox[3]})
        ok = ok && WriteF32(b, f);
    ok = ok && WriteBool(b, inst->instanceFlags & IF_PERSISTENT) && WriteBool(b, inst->instanceFlags & IF_VISIBLE);
    for (int32_t a : inst->alarm) ok = ok && WriteS32(b, a);
    const PathState* p = inst->pathState;
    ok = ok && WriteBool(b, p != nullptr);
    if (ok && p) {
        ok = WriteS32(b, p->pathIndex) && WriteF32(b, p->pathPosition) && WriteF32(b, p->pathPositionPrevious) &&
             WriteF32(b, p->pathSpeed) && WriteF32(b, p->pathScale) && WriteF32(b, p->pathOrientation) &&
             WriteS32(b, p->pathEndAction) && WriteF32(b, p->pathXStart) && WriteF32(b, p->pathYStart) &&
             WriteS32(b, p->timelineIndex) && WriteF32(b, p->timelinePositionPrevious) &&
             WriteF32(b, p->timelinePosition) && WriteF32(b, p->timelineSpeed);
    }
    ok = ok && WriteS32(b, inst->layer);
    const VariableMap* map = inst->variables;
    int32_t count = 0;
    if (map)
        for (int32_t i = 0; i < map->capacity; ++i) count += map->entries[i].hash > 0 ? 1 : 0;
    ok = ok && WriteS32(b, count);
    for (int32_t i = 0; ok && map && i < map->capacity; ++i) {
        const VariableMapEntry& e = map->entries[i];
        if (e.hash <= 0) continue;
        RValue unset;
        RValue_SetUnset(&unset);
        ok = WriteS32(b, e.id) && RValue_SerialiseSaved(e.value ? e.value : &unset, b, Variable_GetName(e.id));
    }
    return ok;
}

bool Room_SaveState(CRoom* room, IBuffer* b)
{
    // The physics state is not part of the record: the room is saved
    // without it and the loss reported.
    if (room->physicsWorld) ++s_physicsRoomsSaved;
    bool ok = WriteString(b, room->caption) && WriteS32(b, room->width) && WriteS32(b, room->height) &&
              WriteS32(b, room->speed) && WriteBool(b, room->persistent) && WriteString(b, room->creationCodeText) &&
              WriteBool(b, room->enableViews);
    for (const RoomView* v : room->views) WriteView(b, v, &ok);
    ok = ok && CLayerManager::WriteRoomLayers(b, room);
    for (const RoomInstanceList* list : {&room->lists.active, &room->lists.inactive}) {
        ok = ok && WriteS32(b, list->count);
        for (CInstance* inst = list->first; ok && inst != nullptr; inst = inst->next) ok = Instance_SaveState(inst, b);
    }
    return ok;
}

bool Game_WriteState(IBuffer* b)
{
    if (!b) return false;
    const bool ok = WriteState(b);
    ReportPhysicsRooms();
    return ok;
}

bool Game_SaveState(int64_t index)
{
    IBuffer* b = Buffer_Get(index);
    if (!b) return false;
    if (!WriteState(b)) g_DebugOutput.Output("game_save: the buffer refused the saved state\n");
    ReportPhysicsRooms();
    return true;
}

bool Game_QueueLoad(int64_t index)
{
    if (s_fileLoadSlot != -1) {
        g_DebugOutput.Output("WARNING: Load game being ignored due to load game already queued\n");
        return false;
    }
    if (Buffer_Get(index) == nullptr) {
        g_DebugOutput.Output("WARNING: No buffer available for %d\n", int32_t(index));
        return false;
    }
    s_pendingSlot = index;
    s_pending = true;
    if (g_GameHeader.debugFlag == 0) Debug_LogEvent(2, "Load game");
    return true;
}

bool Game_LoadFromFile(const char* name)
{
    if (name == nullptr) {
        g_DebugOutput.Output("WARNING: Game load failed, null filename passed\n");
        return false;
    }
    // The save area first, then the game directory. Only a regular file is
    // read, its size checked before a byte is: a FIFO would hang the game.
    std::vector<uint8_t> data;
    std::string root, relative, path;
    SafeFileStatus status = SafeFileStatus::NotFound;
    if (File_ResolveSaveParts(name, &root, &relative)) {
        path = root + relative;
        status = SafeFile_ReadAll(root, relative, kMaxSaveFileBytes, &data);
    } else {
        g_DebugOutput.Output("Error! not allowing file operation with filename '%s'.\n", name);
        return false;
    }
    // A refused name (a link in the way) has printed its own line.
    if (status == SafeFileStatus::Refused) return false;
    std::string bundle;
    if (status == SafeFileStatus::NotFound && File_ResolveBundlePath(name, &bundle)) {
        status = SafeFile_ReadAllFollowing(bundle, kMaxSaveFileBytes, &data);
        if (status != SafeFileStatus::NotFound) path = bundle;
    }
    switch (status) {
    case SafeFileStatus::Ok:
        break;
    case SafeFileStatus::NotRegular:
        g_DebugOutput.Output("WARNING: Game load failed, %s is not a regular file\n", path.c_str());
        return false;
    case SafeFileStatus::TooLarge:
        g_DebugOutput.Output("WARNING: Game load failed, %s is too large (more than %llu bytes)\n", path.c_str(),
                             static_cast<unsigned long long>(kMaxSaveFileBytes));
        return false;
    case SafeFileStatus::NotFound:
        // Found in neither place: the path is empty.
        g_DebugOutput.Output("WARNING: Game load failed, %s not found\n", "");
        return false;
    default:
        g_DebugOutput.Output("WARNING: Game load failed, %s could not be read\n", path.c_str());
        return false;
    }
    // Refused before a buffer is made, so the pending file load stays.
    if (s_fileLoadSlot != -1) {
        g_DebugOutput.Output("WARNING: Load game being ignored due to load game already queued\n");
        return false;
    }
    const int32_t slot = Buffer_AllocSlot();
    if (slot < 0) {
        g_DebugOutput.Output("WARNING: Game load failed, no buffer for %s\n", path.c_str());
        return false;
    }
    Buffer_SetSlot(slot, new MemoryBuffer(data.data(), uint32_t(data.size()), 1));
    const bool queued = Game_QueueLoad(slot);
    s_fileLoadSlot = slot;
    return queued;
}

bool Game_ReadState(IBuffer* b)
{
    if (!b) return false;
    b->Seek(0);
    std::string why;
    Staging st;
    // Reading layers into scratch rooms draws element ids; a refused load
    // gives them back.
    const int32_t elementIds = g_NextElementId;
    RValue_ForgetSavedMethods();
    const bool valid = StageStream(b, &st, &why);
    g_NextElementId = elementIds;
    if (!valid) {
        RValue_ForgetSavedMethods();
        g_DebugOutput.Output("WARNING: Game load failed, %s - the game is unchanged\n", why.c_str());
        return false;
    }
    ApplyHeader(st.header);
    b->Seek(st.globalsAt);
    Variable_Global_Load(b, s_fileLoadSlot == -1);
    Camera_DeserialiseTable(b);
    LoadRooms(b, &st);
    // Methods bound to instances: the instances exist now.
    RValue_BindSavedMethods([](int32_t id) -> CScriptObject* { return CInstance::Find(id); });
    b->Seek(st.keysAt);
    return IO_ReadVirtualKeys(b, true);
}

bool Game_ProcessPendingLoad()
{
    if (!s_pending) return false;
    const int64_t slot = s_pendingSlot;
    s_pending = false;
    s_pendingSlot = -1;
    // The slot is looked up again: the script may have freed its buffer
    // since the load was queued.
    IBuffer* b = Buffer_Get(slot);
    if (b == nullptr) g_DebugOutput.Output("WARNING: No buffer available for %d\n", int32_t(slot));
    const bool ok = b != nullptr && Game_ReadState(b);
    FreeFileLoadBuffer();
    return ok;
}

void Game_ClearPendingLoad()
{
    s_pending = false;
    s_pendingSlot = -1;
    FreeFileLoadBuffer();
}

void SaveGame_InstallBuiltins()
{
    RoomBuiltins_SetSaveRows(F_GameSave, F_GameLoad, F_GameSaveBuffer, F_GameLoadBuffer);
}
