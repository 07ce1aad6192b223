// The saved-game stream in process: the instance record byte by byte
// against an encoder written from the record's table, a full round trip,
// and broken streams (every cut of a small game's stream, raised counts)
// refused with the game left exactly as it was.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "data/BufferTable.h"
#include "data/MemoryBuffer.h"
#include "game/CollisionTrees.h"
#include "game/Instance.h"
#include "game/Lifecycle.h"
#include "game/InstanceCreate.h"
#include "game/Room.h"
#include "graphics/layers/LayerManager.h"
#include "graphics/layers/LayerScripts.h"
#include "graphics/layers/Camera.h"
#include "runner/GlobalVariables.h"
#include "runner/LoadGameData.h"
#include "runner/Step.h"
#include "graphics/device/DrawBuiltins.h"
#include "vm/Method.h"
#include "runner/SaveGame.h"
#include "runner/VirtualKeys.h"
#include "tests/game/GameTestFixture.h"
#include "vm/GC.h"
#include "vm/NeighbourServices.h"
#include "vm/RValue.h"
#include "vm/RValueConvert.h"
#include "vm/Variable.h"

using namespace gametest;

namespace {

// Little-endian values as the record's table lists them.
struct Encoder {
    std::vector<uint8_t> bytes;
    void U32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
    }
    void S32(int32_t v) { U32(uint32_t(v)); }
    void F32(float v)
    {
        uint32_t u;
        memcpy(&u, &v, 4);
        U32(u);
    }
};

std::vector<uint8_t> Bytes(const MemoryBuffer& b) { return {b.Data(), b.Data() + b.Size()}; }

class SaveStreamTest : public GameTest {
protected:
    void SetUp() override
    {
        GameTest::SetUp();
        qvgame::GameWriter game;
        game.objects = {Object("QvBlock"), Object("QvOther")};
        Load(game);
        CLayerManager::InitPools();
        // What the engine keeps alive between frames: the rooms' instances
        // and the camera-script instance.
        GC_RemoveRootProvider(Room_PushCollectorRoots);
        GC_AddRootProvider(Room_PushCollectorRoots);
        Camera_InstallCollectorRoots();
        m_hp = Variable_GetOrAddSlot("qv_hp");
        auto* room = new CRoom();
        g_LiveRooms.SetLength(2);
        g_LiveRooms[1] = room;
        Room_SetCurrent(room);
        g_CurrentRoomIndex = 1;
        room->width = 320;
        room->height = 200;
        room->views[2]->xview = 10.75f; // saved as an integer
    }
    void TearDown() override
    {
        Game_ClearPendingLoad();
        g_LiveRooms.Clear();
        Room_SetCurrent(nullptr);
        g_RoomInstances = &m_room;
        memset(g_VirtualKeys, 0, sizeof g_VirtualKeys);
        Layer_DropScriptSelf();
        GameTest::TearDown();
        // The instances that left their rooms are the collector's now.
        GC_Collect(4);
    }

    CInstance* Add(int32_t object, float x, float y)
    {
        CInstance* i = Room_CreateInstanceDepth(x, y, 0.0f, object);
        i->instanceFlags |= IF_CREATED;
        return i;
    }

    // A small game: two instances (one with a variable and a path state,
    // one deactivated) and a used virtual key.
    void Populate()
    {
        CInstance* a = Add(0, 12.5f, -3.0f);
        a->speed = 2.0f;
        a->alarm[2] = 7;
        a->SetPathIndex(4);
        a->SetPathPosition(0.25f);
        RValue five = RValue_MakeReal(5.0);
        RValue_Copy(a->GetOrAddSlot(m_hp), &five);
        CInstance* b = Add(1, 40.0f, 50.0f);
        CInstance::Deactivate(b);
        Room_ReactivateInstances();
        g_VirtualKeys[3] = VirtualKey{1, 3, 1, 2, 3, 4, 2, 2, {0, 0}, 65, 0};
    }

    std::vector<uint8_t> Save()
    {
        MemoryBuffer b;
        EXPECT_TRUE(Game_WriteState(&b));
        return Bytes(b);
    }

    int32_t m_hp = -1;
};

TEST_F(SaveStreamTest, InstanceRecordFollowsTheTable)
{
    CInstance* a = Add(0, 12.5f, -3.0f);
    a->imageBlend = 0x00FF8040u;
    a->hspeed = 1.5f;
    a->alarm[0] = -1, a->alarm[11] = 30;
    a->layer = 77;
    a->instanceFlags &= ~IF_BBOX_DIRTY;
    a->bbox[0] = 1, a->bbox[1] = 2, a->bbox[2] = 3, a->bbox[3] = 4; // left, top, right, bottom
    a->SetPathIndex(4);
    a->SetPathPosition(0.25f);
    a->SetTimelineSpeed(2.0f);
    RValue five = RValue_MakeReal(5.0);
    RValue_Copy(a->GetOrAddSlot(m_hp), &five);

    MemoryBuffer out;
    ASSERT_TRUE(Instance_SaveState(a, &out));

    Encoder e;
    e.S32(a->id);
    e.U32(a->instanceFlags);
    e.S32(0);  // object
    e.S32(-1); // sprite
    for (float f : {0.0f, 1.0f, 1.0f, 1.0f, 0.0f, 1.0f}) e.F32(f); // image_index .. image_alpha
    e.U32(0x00FF8040u);
    e.S32(-1);                                                   // mask
    for (float f : {0.0f, 12.5f, -3.0f, 12.5f, -3.0f, 12.5f, -3.0f}) e.F32(f); // depth, positions
    for (float f : {0.0f, 0.0f, 0.0f, 270.0f, 0.0f, 1.5f, 0.0f}) e.F32(f);    // motion
    for (float f : {1.0f, 3.0f, 2.0f, 4.0f}) e.F32(f);                        // left, right, top, bottom
    e.S32(0), e.S32(1);                                                       // persistent, visible
    for (int i = 0; i < 12; ++i) e.S32(i == 0 ? -1 : i == 11 ? 30 : a->alarm[i]);
    e.S32(1);
    e.S32(4), e.F32(0.25f), e.F32(0.0f), e.F32(0.0f), e.F32(0.0f), e.F32(0.0f), e.S32(0), e.F32(0.0f), e.F32(0.0f);
    e.S32(-1), e.F32(0.0f), e.F32(0.0f), e.F32(2.0f);
    e.S32(77);
    e.S32(1);
    e.S32(m_hp);
    MemoryBuffer value;
    ASSERT_TRUE(RValue_Serialise(&five, &value));
    e.bytes.insert(e.bytes.end(), value.Data(), value.Data() + value.Size());
    EXPECT_EQ(Bytes(out), e.bytes);

    // Without a path state or variables: 0 at the path flag, no path values,
    // and a variable count of 0.
    CInstance* b = Add(1, 0.0f, 0.0f);
    MemoryBuffer plain;
    ASSERT_TRUE(Instance_SaveState(b, &plain));
    ASSERT_EQ(plain.Size(), 47u * 4);
    int32_t tail[3];
    memcpy(tail, plain.Data() + plain.Size() - 12, 12);
    EXPECT_EQ(tail[0], 0) << "no path state";
    EXPECT_EQ(tail[2], 0) << "no variables";
}

namespace {

void Text(Encoder* e, const char* t)
{
    for (const char* p = t; *p; ++p) e->bytes.push_back(uint8_t(*p));
    e->bytes.push_back(0);
}

void F64(Encoder* e, double v)
{
    uint64_t u;
    memcpy(&u, &v, 8);
    e->U32(uint32_t(u)), e->U32(uint32_t(u >> 32));
}

} // namespace

// The header, a room record with its eight views and a layer holding a
// sprite element, and a camera record, each against an encoder written from
// the records' tables.
TEST_F(SaveStreamTest, HeaderRoomViewLayerAndCameraRecordsFollowTheirTables)
{
    g_GameHeader.gameId = 1234;
    g_PendingRoomChange = ROOM_CHANGE_NONE;
    g_Score = 42, g_Lives = 3, g_Health = 55.5;
    g_DrawnFrames = 9;
    g_DrawEventEnabled = true;
    SavedHeaderGlobals shown;
    shown.showScore = false, shown.showScoreSet = true, shown.showLives = true, shown.showHealth = false;
    shown.captionScore = "S:", shown.captionHealth = "H";
    GlobalVariables_SetSaved(shown);

    Encoder header;
    for (int32_t v : {854, 1234, 1, ROOM_CHANGE_NONE, 0, 42, 0, 1}) header.S32(v);
    Text(&header, "S:");
    header.S32(3), header.S32(1);
    Text(&header, "");
    F64(&header, 55.5);
    header.S32(0);
    Text(&header, "H");
    header.S32(-1), header.S32(9), header.S32(1);
    const std::vector<uint8_t> stream = Save();
    ASSERT_GE(stream.size(), header.bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(stream.begin(), stream.begin() + long(header.bytes.size())), header.bytes);

    // A room: no caption (the one-character text 4), views with fractions
    // and negative positions, one layer with a sprite element, no instances.
    CRoom* room = g_RunRoom;
    room->caption = nullptr;
    room->speed = 30, room->persistent = true, room->enableViews = true;
    RoomView* v = room->views[2];
    v->visible = true, v->xview = 10.75f, v->yview = -3.5f, v->wview = 200.9f, v->hview = 100.0f;
    v->xport = 1, v->yport = 2, v->wport = 300, v->hport = 150, v->angle = 12.5f;
    v->hborder = 4, v->vborder = 5, v->hspeed = 6, v->vspeed = 7, v->object = 1, v->surfaceId = -1, v->cameraID = -1;
    CLayer* layer = CLayerManager::AddLayer(room, 100, "QvLayer", eLayerType_Room);
    ASSERT_NE(layer, nullptr);
    layer->xoffset = 1.5f, layer->yoffset = -2.0f, layer->hspeed = 0.25f, layer->vspeed = 0.0f;
    layer->beginScript = RValue_MakeReal(7.0);
    layer->endScript = RValue_MakeReal(-1.0);
    layer->shaderID = -1;
    CLayerSpriteElement* sprite = CLayerManager::NewSpriteElement();
    sprite->sprite_index = -1, sprite->image_speed = 0.5f, sprite->speed_type = 1;
    sprite->image_xscale = 2.0f, sprite->image_yscale = 3.0f, sprite->image_angle = 45.0f;
    sprite->image_blend = 0x00112233u, sprite->image_alpha = 0.75f, sprite->x = 8.0f, sprite->y = 9.0f;
    sprite->image_index = 5.0f; // not saved
    CLayerManager::AddNewElement(room, layer, sprite, false);

    MemoryBuffer out;
    ASSERT_TRUE(Room_SaveState(room, &out));
    Encoder r;
    r.bytes = {4, 0};
    r.S32(320), r.S32(200), r.S32(30), r.S32(1);
    Text(&r, "\x04"); // no creation code either
    r.S32(1);
    for (int i = 0; i < 8; ++i) {
        const RoomView* w = room->views[i];
        r.S32(w->visible ? 1 : 0);
        for (float f : {w->xview, w->yview, w->wview, w->hview}) r.S32(int32_t(f)); // truncated
        for (int32_t k : {w->xport, w->yport, w->wport, w->hport}) r.S32(k);
        r.F32(w->angle);
        for (int32_t k : {w->hborder, w->vborder, w->hspeed, w->vspeed, w->object, w->surfaceId, w->cameraID})
            r.S32(k);
    }
    r.S32(1); // one layer
    r.S32(layer->id);
    Text(&r, "QvLayer");
    r.S32(100);
    for (float f : {1.5f, -2.0f, 0.25f, 0.0f}) r.F32(f);
    r.S32(1), r.S32(0);             // visible, not dynamic
    r.S32(7), r.S32(-1), r.S32(-1); // begin, end, no effect
    r.S32(-1);                      // shader
    r.S32(0), r.S32(0), r.S32(1);   // backgrounds, tilemaps, sprites
    r.S32(-1), r.F32(0.5f), r.S32(1), r.F32(2.0f), r.F32(3.0f), r.F32(45.0f), r.U32(0x00112233u), r.F32(0.75f),
        r.F32(8.0f), r.F32(9.0f);
    r.S32(0);         // tiles
    r.S32(0), r.S32(0); // active and inactive instances
    EXPECT_EQ(Bytes(out), r.bytes);
    // The third view's values as the table gives them.
    const size_t view2 = 2 + 16 + 2 + 4 + 2 * 17 * 4;
    int32_t xview = 0, yview = 0, wview = 0;
    memcpy(&xview, &r.bytes[view2 + 4], 4), memcpy(&yview, &r.bytes[view2 + 8], 4),
        memcpy(&wview, &r.bytes[view2 + 12], 4);
    EXPECT_EQ(xview, 10);
    EXPECT_EQ(yview, -3);
    EXPECT_EQ(wview, 200);

    // A camera record: id, six matrices, nine view values, the target, the
    // three scripts (-1 for a struct) and the two flags: 448 bytes.
    CCamera* cam = Camera_Create();
    ASSERT_NE(cam, nullptr);
    for (int i = 0; i < 16; ++i) cam->proj_mat[i] = float(i), cam->inv_view_proj_mat[i] = float(-i);
    cam->view_x = 1, cam->view_y = 2, cam->view_width = 3, cam->view_height = 4, cam->view_speed_x = 5;
    cam->view_speed_y = 6, cam->view_border_x = 7, cam->view_border_y = 8, cam->view_angle = 9;
    cam->view_target = 11;
    cam->begin_script = RValue_MakeReal(3.0);
    Struct_Create(&cam->end_script);
    cam->update_script = RValue_MakeReal(12.0);
    cam->is_2d = true, cam->view_dirty = false;
    MemoryBuffer camOut;
    ASSERT_TRUE(cam->Serialise(&camOut));
    Encoder c;
    c.S32(cam->id);
    for (const float* m : {cam->proj_mat, cam->view_mat, cam->view_proj_mat, cam->inv_proj_mat, cam->inv_view_mat,
                           cam->inv_view_proj_mat})
        for (int i = 0; i < 16; ++i) c.F32(m[i]);
    for (float f : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 9.0f}) c.F32(f);
    c.S32(11), c.S32(3), c.S32(-1), c.S32(12), c.S32(1), c.S32(0);
    EXPECT_EQ(c.bytes.size(), 448u);
    EXPECT_EQ(Bytes(camOut), c.bytes);
    RValue_SetUndefined(&cam->end_script);
    Camera_Destroy(cam->id);
}

TEST_F(SaveStreamTest, RoundTripRestoresTheRoomAndTheInstances)
{
    Populate();
    g_GameHeader.gameId = -1234567;
    const std::vector<uint8_t> saved = Save();
    ASSERT_EQ(saved[0] | saved[1] << 8, 854);
    const int32_t idA = g_RunRoom->lists.active.first->id;

    // Change everything the stream holds, then load it back.
    g_GameHeader.gameId = 42;
    Add(1, 1.0f, 1.0f);
    g_RunRoom->lists.active.first->x = 99.0f;
    g_RunRoom->width = 1;
    memset(g_VirtualKeys, 0, sizeof g_VirtualKeys);
    MemoryBuffer in(saved.data(), saved.size());
    ASSERT_TRUE(Game_ReadState(&in)) << g_Output;

    ASSERT_NE(g_RunRoom, nullptr);
    EXPECT_EQ(g_RunRoom, g_LiveRooms.Get(1));
    EXPECT_EQ(g_LiveRooms.Get(0), nullptr);
    EXPECT_EQ(g_GameHeader.gameId, -1234567) << "game_id comes from the header";
    EXPECT_EQ(g_RunRoom->width, 320);
    EXPECT_EQ(g_RunRoom->views[2]->xview, 10.0f) << "view positions are saved as integers";
    EXPECT_EQ(g_RunRoom->lists.active.count, 1);
    EXPECT_EQ(g_RunRoom->lists.inactive.count, 1);
    CInstance* a = CInstance::Find(idA);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->x, 12.5f);
    EXPECT_EQ(a->alarm[2], 7);
    ASSERT_NE(a->pathState, nullptr);
    EXPECT_EQ(a->pathState->pathPosition, 0.25f);
    const RValue* hp = a->FindOwnSlot(m_hp);
    ASSERT_NE(hp, nullptr);
    EXPECT_EQ(RValue_ToReal(hp), 5.0);
    EXPECT_TRUE(a->instanceFlags & IF_ON_LAYER) << "placed on a layer of the current room";
    CInstance* b = g_RunRoom->lists.inactive.first;
    EXPECT_TRUE(b->instanceFlags & IF_ON_INACTIVE_LIST);
    EXPECT_EQ(g_VirtualKeys[3].key, 65);
    // Saving again gives the same stream.
    EXPECT_EQ(Save(), saved);
}

// Every cut of the stream, and counts raised past what follows, are
// refused before anything changes: the state saved afterwards is the state
// saved before.
TEST_F(SaveStreamTest, BrokenStreamsChangeNothing)
{
    Populate();
    const std::vector<uint8_t> saved = Save();
    for (size_t cut = 0; cut < saved.size(); ++cut) {
        MemoryBuffer in(saved.data(), cut);
        ASSERT_FALSE(Game_ReadState(&in)) << "cut at " << cut;
        ASSERT_EQ(Save(), saved) << "cut at " << cut;
    }
    EXPECT_NE(g_Output.find("WARNING: Game load failed, "), std::string::npos);

    // Offsets of counts: the active count precedes the first instance's id,
    // the variable count precedes the variable's slot id, the virtual-key
    // count follows the last marker.
    const int32_t idA = g_RunRoom->lists.active.first->id;
    auto find = [&](int32_t first, int32_t second) -> size_t {
        for (size_t i = 0; i + 8 <= saved.size(); i += 1) {
            int32_t v[2];
            memcpy(v, &saved[i], 8);
            if (v[0] == first && v[1] == second) return i;
        }
        return std::string::npos;
    };
    const size_t activeCount = find(1, idA);
    const size_t variableCount = find(1, m_hp);
    const size_t keyCount = saved.size() - size_t(VIRTUAL_KEY_SLOTS) * VIRTUAL_KEY_RECORD_BYTES - 4;
    ASSERT_NE(activeCount, std::string::npos);
    ASSERT_NE(variableCount, std::string::npos);
    struct Raise {
        size_t offset;
        int32_t value;
    };
    for (const Raise& r : {Raise{activeCount, 2}, Raise{activeCount, 0x7FFFFFFF}, Raise{variableCount, 2},
                           Raise{variableCount, 0x20000000}, Raise{keyCount, VIRTUAL_KEY_SLOTS + 1},
                           Raise{keyCount, -1}, Raise{4 * 2, 0} /* current room index names an empty slot */}) {
        std::vector<uint8_t> bad = saved;
        memcpy(&bad[r.offset], &r.value, 4);
        MemoryBuffer in(bad.data(), bad.size());
        EXPECT_FALSE(Game_ReadState(&in)) << r.offset << " = " << r.value;
        EXPECT_EQ(Save(), saved) << r.offset << " = " << r.value;
    }
}

// Enough variables that the load stages them in several blocks, with one
// instance whose variables outgrow a block on their own: every value comes
// back to its instance and slot, and a cut inside the big instance is
// refused with nothing changed.
TEST_F(SaveStreamTest, ManyVariablesComeBackToTheirInstances)
{
    std::vector<int32_t> slots;
    for (int k = 0; k < 5000; ++k) slots.push_back(Variable_GetOrAddSlot(("qv_many" + std::to_string(k)).c_str()));
    auto set = [](CInstance* inst, int32_t slot, double v) {
        RValue r = RValue_MakeReal(v);
        RValue_Copy(inst->GetOrAddSlot(slot), &r);
    };
    std::vector<int32_t> ids;
    for (int i = 0; i < 700; ++i) {
        CInstance* inst = Add(0, float(i), 0.0f);
        ids.push_back(inst->id);
        for (int k = 0; k < 7; ++k) set(inst, slots[size_t(k)], i * 10 + k);
        if (i == 500) // in the middle, so blocks are in use before and after it
            for (int k = 0; k < 5000; ++k) set(inst, slots[size_t(k)], -k);
    }
    const std::vector<uint8_t> saved = Save();
    for (CInstance* p = g_RunRoom->lists.active.first; p != nullptr; p = p->next) set(p, slots[0], 0.5);

    MemoryBuffer cut(saved.data(), saved.size() / 2);
    EXPECT_FALSE(Game_ReadState(&cut));
    EXPECT_EQ(RValue_ToReal(CInstance::Find(ids[0])->FindOwnSlot(slots[0])), 0.5);

    MemoryBuffer in(saved.data(), saved.size());
    ASSERT_TRUE(Game_ReadState(&in)) << g_Output;
    for (int i : {0, 499, 500, 501, 699}) {
        SCOPED_TRACE(i);
        CInstance* p = CInstance::Find(ids[size_t(i)]);
        ASSERT_NE(p, nullptr);
        const int32_t count = i == 500 ? 5000 : 7;
        for (int k = 0; k < count; ++k) {
            const RValue* v = p->FindOwnSlot(slots[size_t(k)]);
            ASSERT_NE(v, nullptr) << k;
            ASSERT_EQ(RValue_ToReal(v), i == 500 ? -k : i * 10 + k) << k;
        }
    }
    EXPECT_EQ(Save(), saved);
}

// A load queued from a buffer slot: a slot that names no buffer is refused
// at the call, a buffer freed before the frame is refused there, both with
// the warning and nothing changed; a live buffer loads at the frame.
TEST_F(SaveStreamTest, QueuedLoadNeedsALiveBuffer)
{
    Populate();
    auto makeBuffer = [] {
        const int32_t slot = Buffer_AllocSlot();
        Buffer_SetSlot(slot, new MemoryBuffer(1));
        return slot;
    };
    const int32_t stale = makeBuffer();
    ASSERT_TRUE(Game_SaveState(stale));
    const std::vector<uint8_t> saved = Save();
    Add(1, 1.0f, 1.0f);
    const std::vector<uint8_t> changed = Save();

    EXPECT_FALSE(Game_QueueLoad(777));
    EXPECT_NE(g_Output.find("WARNING: No buffer available for 777\n"), std::string::npos) << g_Output;
    EXPECT_FALSE(Game_ProcessPendingLoad()) << "nothing was queued";

    ASSERT_TRUE(Game_QueueLoad(stale));
    ASSERT_TRUE(Buffer_FreeSlot(stale));
    g_Output.clear();
    EXPECT_FALSE(Game_ProcessPendingLoad());
    EXPECT_EQ(g_Output, "WARNING: No buffer available for " + std::to_string(stale) + "\n");
    EXPECT_EQ(Save(), changed);

    const int32_t live = makeBuffer();
    Buffer_Get(live)->WriteBytes(saved.data(), 1, int64_t(saved.size()));
    ASSERT_TRUE(Game_QueueLoad(live));
    EXPECT_TRUE(Game_ProcessPendingLoad()) << g_Output;
    EXPECT_EQ(Save(), saved);
    Buffer_FreeSlot(live);
}

// UI-layer instances are carried across a load. One that is in the save as
// well (saved on the UI layer, or saved as an ordinary instance) merges
// into its saved twin: one instance of that id, with the state it had at
// the load, on a layer of the room. One that is not in the save stays
// itself, on the UI layer.
TEST_F(SaveStreamTest, UiLayerInstancesAreCarriedAcrossALoad)
{
    auto toUi = [](CInstance* inst) {
        CLayerManager::RemoveInstance(g_RunRoom, inst);
        inst->instanceFlags |= IF_ON_UI_LAYER;
    };
    auto setHp = [&](CInstance* inst, double v) {
        RValue r = RValue_MakeReal(v);
        RValue_Copy(inst->GetOrAddSlot(m_hp), &r);
    };
    CInstance* uiBoth = Add(0, 5.0f, 5.0f);
    toUi(uiBoth);
    CInstance* uiLater = Add(0, 6.0f, 6.0f);
    setHp(uiBoth, 1.0);
    setHp(uiLater, 1.0);
    const std::vector<uint8_t> saved = Save();
    setHp(uiBoth, 2.0);
    setHp(uiLater, 2.0);
    toUi(uiLater);
    CInstance* uiOnly = Add(1, 7.0f, 7.0f);
    toUi(uiOnly);
    const int32_t bothId = uiBoth->id, laterId = uiLater->id, onlyId = uiOnly->id;

    MemoryBuffer in(saved.data(), saved.size());
    ASSERT_TRUE(Game_ReadState(&in)) << g_Output;

    EXPECT_EQ(g_RunRoom->lists.active.count, 3);
    for (int32_t id : {bothId, laterId}) {
        SCOPED_TRACE(id);
        int copies = 0;
        for (CInstance* p = g_RunRoom->lists.active.first; p != nullptr; p = p->next) copies += p->id == id ? 1 : 0;
        EXPECT_EQ(copies, 1);
        CInstance* p = CInstance::Find(id);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(RValue_ToReal(p->FindOwnSlot(m_hp)), 2.0) << "the state at the load wins";
        EXPECT_FALSE(p->instanceFlags & IF_ON_UI_LAYER);
        EXPECT_TRUE(p->instanceFlags & IF_ON_LAYER) << "on a layer of the room";
        auto e = g_RunRoom->layerState.instance_map.find(id);
        ASSERT_NE(e, g_RunRoom->layerState.instance_map.end());
        EXPECT_EQ(e->second->instance, p);
        EXPECT_EQ(e->second->layer, CLayerManager::GetLayerFromID(g_RunRoom, p->layer));
    }
    EXPECT_EQ(CInstance::Find(onlyId), uiOnly);
    EXPECT_TRUE(uiOnly->instanceFlags & IF_ON_UI_LAYER);
    EXPECT_EQ(g_RunRoom->layerState.instance_map.count(onlyId), 0u);
}

// A room that simulates physics is saved without its physics state, and
// the error is raised once the stream is whole: the buffer holds the same
// stream as without physics, and it loads. The current room and another
// live room alike.
TEST_F(SaveStreamTest, PhysicsRoomIsSavedAndReported)
{
    Populate();
    g_LiveRooms[0] = new CRoom();
    const std::vector<uint8_t> plain = Save();
    EXPECT_TRUE(g_Errors.empty());
    // Slot 1 holds the current room; each load below replaces both rooms.
    for (uint64_t room : {1, 0}) {
        SCOPED_TRACE(room);
        g_Errors.clear();
        g_LiveRooms.Get(room)->physicsWorld = true;
        const int32_t slot = Buffer_AllocSlot();
        Buffer_SetSlot(slot, new MemoryBuffer(1));
        EXPECT_THROW(Game_SaveState(slot), ErrorStop);
        g_LiveRooms.Get(room)->physicsWorld = false;
        EXPECT_EQ(g_Errors, std::vector<std::string>{"ERROR: game_save unavailable for rooms using physics"});
        IBuffer* b = Buffer_Get(slot);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(b->DataBlock(), b->DataBlock() + b->Position()), plain);
        b->Seek(0);
        EXPECT_TRUE(Game_ReadState(b)) << g_Output;
        EXPECT_EQ(Save(), plain);
        Buffer_FreeSlot(slot);
    }
}

namespace {
struct TreeCall {
    CollisionTreeOp op;
    bool keep;
    int32_t active;
    bool roomWhole;
};
std::vector<TreeCall> s_treeCalls;

void WatchTrees(CollisionTreeOp op, bool keep)
{
    bool whole = g_RunRoom != nullptr;
    int32_t active = 0;
    for (CInstance* i = whole ? g_RunRoom->lists.active.first : nullptr; i != nullptr; i = i->next, ++active)
        whole = whole && CInstance::Find(i->id) == i && (i->instanceFlags & (IF_ON_LAYER | IF_ON_UI_LAYER));
    s_treeCalls.push_back({op, keep, active, whole});
}
} // namespace

// A load rebuilds the collision trees once, after the room is whole: every
// saved and carried instance is in the room, the id map and on a layer. A refused
// load leaves the trees alone.
TEST_F(SaveStreamTest, LoadRebuildsTheCollisionTreesLast)
{
    Populate();
    const std::vector<uint8_t> saved = Save();
    // Not in the save: carried across the load on its UI layer.
    CInstance* ui = Add(0, 5.0f, 5.0f);
    CLayerManager::RemoveInstance(g_RunRoom, ui);
    ui->instanceFlags |= IF_ON_UI_LAYER;
    Add(1, 1.0f, 1.0f);
    s_treeCalls.clear();
    Collision_SetTreeWatcher(WatchTrees);
    MemoryBuffer cut(saved.data(), saved.size() - 1);
    EXPECT_FALSE(Game_ReadState(&cut));
    EXPECT_TRUE(s_treeCalls.empty());
    MemoryBuffer in(saved.data(), saved.size());
    const bool loaded = Game_ReadState(&in);
    Collision_SetTreeWatcher(nullptr);
    ASSERT_TRUE(loaded) << g_Output;
    ASSERT_EQ(s_treeCalls.size(), 1u);
    EXPECT_EQ(s_treeCalls[0].op, CollisionTreeOp::Rebuild);
    EXPECT_TRUE(s_treeCalls[0].keep);
    EXPECT_EQ(s_treeCalls[0].active, 2);
    EXPECT_TRUE(s_treeCalls[0].roomWhole);
}

// The room lifecycle keeps the trees in step: leaving a persistent room
// empties them, entering a room rebuilds them (and computes the display size
// before the queued layers come in), and a sweep of more than 250 destroyed
// instances rebuilds them once.
TEST_F(SaveStreamTest, RoomLifecycleReachesTheCollisionTrees)
{
    static int s_displaySizes;
    s_displaySizes = 0;
    void (*const oldHook)() = g_ComputeDisplaySize;
    g_ComputeDisplaySize = [] { ++s_displaySizes; };
    g_RunRoom->persistent = true;
    Add(0, 1.0f, 1.0f);
    s_treeCalls.clear();
    Collision_SetTreeWatcher(WatchTrees);
    Room_End(false);
    ASSERT_EQ(s_treeCalls.size(), 1u);
    EXPECT_EQ(s_treeCalls[0].op, CollisionTreeOp::Reset);
    s_treeCalls.clear();
    Room_Start(1, false);
    ASSERT_EQ(s_treeCalls.size(), 1u);
    EXPECT_EQ(s_treeCalls[0].op, CollisionTreeOp::Rebuild);
    EXPECT_TRUE(s_treeCalls[0].keep);
    EXPECT_EQ(s_displaySizes, 1);

    for (int32_t destroyed : {250, 251}) {
        for (int32_t i = 0; i < destroyed; ++i) Instance_Destroy(Add(1, float(i), 0.0f));
        s_treeCalls.clear();
        Room_RemoveDestroyedInstances(false);
        if (destroyed == 250) {
            EXPECT_TRUE(s_treeCalls.empty());
        } else {
            ASSERT_EQ(s_treeCalls.size(), 1u);
            EXPECT_EQ(s_treeCalls[0].op, CollisionTreeOp::Rebuild);
            EXPECT_FALSE(s_treeCalls[0].keep);
            EXPECT_EQ(s_treeCalls[0].active, 1);
        }
    }
    Collision_SetTreeWatcher(nullptr);
    g_ComputeDisplaySize = oldHook;
}

} // namespace

// A layer's shader, a view's camera and an instance id saved twice must
// name what exists (a shader that does not would end the game at the next
// draw): the load is refused whole with a line naming the field.
TEST_F(SaveStreamTest, NamesOfWhatDoesNotExistAreRefused)
{
    Populate();
    ASSERT_NE(g_RunRoom->layerState.layers.first, nullptr);
    struct Case {
        std::function<void()> spoil;
        const char* message;
    };
    // The deactivated one, on the inactive list.
    CInstance* second = g_RunRoom->lists.inactive.first;
    ASSERT_NE(second, nullptr);
    const Case cases[] = {
        {[] { g_RunRoom->layerState.layers.first->shaderID = 5; }, "names shader 5, which does not exist"},
        {[] { g_RunRoom->views[3]->cameraID = 42; }, "view 3 of room 1 names camera 42, which was not saved"},
        {[&] { second->id = g_RunRoom->lists.active.first->id; }, "is saved twice"},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> good = Save();
        const int32_t shader = g_RunRoom->layerState.layers.first->shaderID;
        const int32_t secondId = second->id;
        c.spoil();
        const std::vector<uint8_t> bad = Save();
        g_RunRoom->layerState.layers.first->shaderID = shader;
        g_RunRoom->views[3]->cameraID = -1;
        second->id = secondId;
        g_Output.clear();
        MemoryBuffer in(bad.data(), bad.size());
        EXPECT_FALSE(Game_ReadState(&in)) << c.message;
        EXPECT_NE(g_Output.find(c.message), std::string::npos) << g_Output;
        EXPECT_EQ(Save(), good) << c.message;
    }
}

// Every four bytes of a real save overwritten with boundary values, and
// every cut: each load is accepted, or refused with a warning and nothing
// changed; no error is raised out of a load, and afterwards the game saves
// its own state again.
TEST_F(SaveStreamTest, MutatedSavesAreAcceptedOrRefusedWithAMessage)
{
    // The collections between loads must keep the layer-script instance, as
    // the engine's start-up arranges.
    Layer_InstallScriptRoots();
    Populate();
    // A struct that holds itself, a number and a method bound to it, in an
    // instance variable: the saved form of structs is mutated too.
    {
        CInstance* a = g_RunRoom->lists.active.first;
        RValue s;
        RValue_SetUndefined(&s);
        Struct_Create(&s);
        ASSERT_EQ(s.kind, VALUE_OBJECT);
        RValue five = RValue_MakeReal(5.0);
        RValue_Copy(s.obj->GetOrAddSlot(m_hp), &five);
        RValue_Copy(s.obj->GetOrAddSlot(Variable_GetOrAddSlot("qv_me")), &s);
        if (CScriptMethod* m = Method_ForFunctionId(0)) {
            RValue method;
            RValue_SetUndefined(&method);
            RValue_SetMethod(&method, Method_CopyBoundTo(m, s.obj));
            RValue_Copy(s.obj->GetOrAddSlot(Variable_GetOrAddSlot("qv_f")), &method);
        }
        RValue_Copy(a->GetOrAddSlot(Variable_GetOrAddSlot("qv_s")), &s);
    }
    const std::vector<uint8_t> base = Save();
    const std::string text(base.begin(), base.end());
    ASSERT_NE(text.find(std::string("qv_me", 6)), std::string::npos) << "the struct was not saved";
    ASSERT_NE(text.find(std::string("qv_f", 5)), std::string::npos) << "the method was not saved";
    const int32_t values[] = {0, 1, -1, 2, 255, INT32_MAX, INT32_MIN, -993, 0x7FC00000};
    size_t refused = 0, accepted = 0;
    auto attempt = [&](const std::vector<uint8_t>& bytes, const std::string& what) {
        g_PendingRoomChange = ROOM_CHANGE_NONE;
        const std::vector<uint8_t> before = Save();
        g_Output.clear();
        const size_t errors = g_Errors.size();
        MemoryBuffer in(bytes.data(), bytes.size());
        bool ok = false;
        try {
            ok = Game_ReadState(&in);
        } catch (const ErrorStop& e) {
            ADD_FAILURE() << what << ": raised " << e.message;
            return;
        }
        EXPECT_EQ(g_Errors.size(), errors) << what;
        if (!ok) {
            ++refused;
            EXPECT_NE(g_Output.find("WARNING: Game load failed, "), std::string::npos) << what;
            EXPECT_EQ(Save(), before) << what;
        } else {
            ++accepted;
            ASSERT_NE(g_RunRoom, nullptr) << what;
            const int32_t p = g_PendingRoomChange;
            EXPECT_TRUE(p == ROOM_CHANGE_NONE || p == ROOM_CHANGE_END || p == ROOM_CHANGE_RESTART ||
                        p == ROOM_CHANGE_QUIT_AFTER_ERROR || Room_Exists(p))
                << what;
            // The state it left saves again without an error.
            EXPECT_FALSE(Save().empty()) << what;
        }
        GC_Collect(4);
        MemoryBuffer back(base.data(), base.size());
        ASSERT_TRUE(Game_ReadState(&back)) << what;
        // Back at the start, the id map holds the room's instances and no
        // more (an entry left behind is freed twice at the end).
        ASSERT_EQ(CInstance::IdMapCount(), g_RunRoom->lists.active.count + g_RunRoom->lists.inactive.count) << what;
    };
#if defined(QV_SANITIZE)
    // Under the sanitizers every load costs ten times as much: aligned
    // offsets only, so the test stays inside its time limit on a busy machine.
    constexpr size_t kStep = 4;
#else
    constexpr size_t kStep = 1;
#endif
    for (size_t at = 0; at + 4 <= base.size(); at += kStep) {
        for (const int32_t v : values) {
            std::vector<uint8_t> bytes = base;
            memcpy(&bytes[at], &v, 4);
            attempt(bytes, std::to_string(at) + " = " + std::to_string(v));
            if (HasFatalFailure()) return;
        }
    }
    for (size_t cut = 0; cut < base.size(); ++cut) {
        attempt(std::vector<uint8_t>(base.begin(), base.begin() + std::ptrdiff_t(cut)), "cut " + std::to_string(cut));
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(refused, 0u);
    EXPECT_GT(accepted, 0u);
}
