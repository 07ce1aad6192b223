// The layer model: list order, run-time ids, element order, instances on
// layers, depth changes, deferred removal, depth conversion and the
// run-length coded tile words.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "game/Instance.h"
#include "game/Room.h"
#include "graphics/layers/LayerBuiltins.h"
#include "graphics/layers/LayerManager.h"
#include "graphics/layers/LayerRoomData.h"
#include "graphics/layers/LayerScripts.h"
#include "graphics/layers/LayerScroll.h"
#include "graphics/sprites/Sprite.h"
#include "gamedata/Registration.h"
#include "tests/game/GameTestFixture.h"
#include "tools/qvgame/GameWriter.h"
#include "vm/Builtins.h"

using namespace gametest;

namespace {

class LayerTest : public GameTest {
protected:
    void SetUp() override
    {
        GameTest::SetUp();
        qvgame::GameWriter game;
        game.objects = {Object("QvBlock")};
        Load(game);
        CLayerManager::InitPools();
        m_savedMax = g_MaxRoomLayerId;
        m_savedLast = g_LastDynamicLayerId;
        g_MaxRoomLayerId = 0;
        g_LastDynamicLayerId = 0;
        DropPendingLayers();
        m_lr = new CRoom();
        m_previous = g_RunRoom;
        Room_SetCurrent(m_lr);
        g_Output.clear();
    }
    // Non-room layers a room's cleaning carried: freed, so that the next
    // test's rooms (whose ids start again) never receive them.
    static void DropPendingLayers()
    {
        while (CLayer* l = g_PendingLayers.first) {
            g_PendingLayers.first = l->next;
            l->next = l->prev = nullptr;
            CLayerManager::FreeLayer(l);
        }
        g_PendingLayers = CLayerList();
    }
    void TearDown() override
    {
        Layer_ApplyPendingRemovals();
        CLayerManager::CleanRoomLayers(m_lr);
        DropPendingLayers();
        Room_SetCurrent(m_previous);
        for (CInstance* i : m_mine) {
            i->instanceFlags &= ~(IF_ON_LAYER | IF_ON_UI_LAYER | IF_GUI_SPACE);
            Layer_ForgetInstance(i);
        }
        delete m_lr;
        g_MaxRoomLayerId = m_savedMax;
        g_LastDynamicLayerId = m_savedLast;
        GameTest::TearDown();
    }

    // Layer ids of the room in list order, each with its depth.
    std::string Layers()
    {
        std::string s;
        for (CLayer* l = m_lr->layerState.layers.first; l != nullptr; l = l->next)
            s += (s.empty() ? "" : " ") + std::to_string(l->id) + "@" + std::to_string(l->depth) +
                 (l->type != 1 ? "t" + std::to_string(l->type) : "") + (l->dynamic ? "d" : "");
        return s;
    }
    // Element kinds of a layer in list order: i<inst id>, s<id>, ...
    static std::string Elements(CLayer* l)
    {
        std::string s;
        for (CLayerElementBase* e = l->elements.first; e != nullptr; e = e->next) {
            if (!s.empty()) s += " ";
            if (e->Kind() == eLayerElement_Instance) s += "i" + std::to_string(static_cast<CLayerInstanceElement*>(e)->inst_id);
            else s += "k" + std::to_string(e->Kind()) + "#" + std::to_string(e->id);
        }
        return s;
    }
    CInstance* NewInstance(int32_t id, float depth)
    {
        CInstance* i = Spawn(0, id);
        i->depth = depth;
        m_mine.push_back(i);
        return i;
    }
    CLayer* DynamicLayerOf(CInstance* i) { return CLayerManager::GetLayerFromID(m_lr, i->layer); }

    CRoom* m_lr = nullptr;
    CRoom* m_previous = nullptr;
    std::vector<CInstance*> m_mine;
    int32_t m_savedMax = 0, m_savedLast = 0;
};

TEST_F(LayerTest, ListOrderByTypeAndDepth)
{
    // Each step adds a layer (depth, type) and shows the whole list after it.
    struct Step {
        int32_t depth, type;
        const char* list;
    } steps[] = {
        {100, 1, "1@100"},
        {0, 1, "2@0 1@100"},
        {100, 1, "2@0 1@100 3@100"},      // equal depth: behind the earlier one
        {500, 2, "4@500t2 2@0 1@100 3@100"}, // non-room layers first, whatever their depth
        {-5, 4, "5@-5t4 4@500t2 2@0 1@100 3@100"},
        {500, 2, "5@-5t4 4@500t2 6@500t2 2@0 1@100 3@100"},
    };
    for (const Step& s : steps) {
        CLayerManager::AddLayer(m_lr, s.depth, nullptr, s.type);
        EXPECT_EQ(Layers(), s.list) << "after adding depth " << s.depth << " type " << s.type;
    }
    // Lookups by id and by name (case ignored, unnamed never match).
    CLayer* named = CLayerManager::AddLayer(m_lr, 7, "QvFront", 1);
    EXPECT_EQ(CLayerManager::GetLayerFromName(m_lr, "qvfront"), named);
    EXPECT_EQ(CLayerManager::GetLayerFromName(m_lr, ""), nullptr);
    EXPECT_EQ(CLayerManager::GetLayerFromID(m_lr, 3)->depth, 100);
    EXPECT_EQ(CLayerManager::GetLayerFromID(m_lr, 99), nullptr);
    EXPECT_EQ(CLayerManager::GetLayerFromID(nullptr, 3), nullptr);
}

TEST_F(LayerTest, RunTimeIdsFollowTheHighestRoomLayerId)
{
    g_MaxRoomLayerId = 10;
    EXPECT_EQ(CLayerManager::AddLayer(m_lr, 0, nullptr, 1)->id, 11);
    EXPECT_EQ(CLayerManager::AddLayerAtDepth(m_lr, 0)->id, 12);
    g_MaxRoomLayerId = 40; // a later room's data raises it again
    EXPECT_EQ(CLayerManager::AddLayer(m_lr, 0, nullptr, 1)->id, 41);
}

TEST_F(LayerTest, MovingALayerAmongEqualDepths)
{
    CLayer* a = CLayerManager::AddLayer(m_lr, 0, nullptr, 1);   // 1
    CLayer* b = CLayerManager::AddLayer(m_lr, 50, nullptr, 1);  // 2
    CLayer* c = CLayerManager::AddLayer(m_lr, 100, nullptr, 1); // 3
    CLayerManager::ChangeLayerDepth(m_lr, c, 50, false);
    EXPECT_EQ(Layers(), "1@0 3@50 2@50") << "towards lower depths: in front of the equal one";
    CLayerManager::ChangeLayerDepth(m_lr, a, 50, false);
    EXPECT_EQ(Layers(), "3@50 2@50 1@50") << "towards higher depths: behind the equal ones";
    CLayer* gui = CLayerManager::AddLayer(m_lr, 10, nullptr, 2);
    CLayerManager::ChangeLayerDepth(m_lr, gui, 1000, false);
    EXPECT_EQ(Layers(), "4@1000t2 3@50 2@50 1@50") << "never passes a layer of another type";
    (void)b;
}

TEST_F(LayerTest, ElementOrderOnRoomAndOtherLayers)
{
    CLayer* room = CLayerManager::AddLayer(m_lr, 0, nullptr, 1);
    CInstance* a = NewInstance(100001, 0);
    CInstance* b = NewInstance(100002, 0);
    CInstance* off = NewInstance(100003, 0);
    off->instanceFlags |= IF_DEACTIVATED | IF_ON_INACTIVE_LIST;
    CLayerManager::AddInstance(m_lr, room, a, 0);
    CLayerManager::AddInstance(m_lr, room, off, 0);
    auto* s1 = CLayerManager::NewSpriteElement();
    const int32_t id1 = CLayerManager::AddNewElement(m_lr, room, s1, false);
    CLayerManager::AddInstance(m_lr, room, b, 0);
    auto* s2 = CLayerManager::NewSpriteElement();
    const int32_t id2 = CLayerManager::AddNewElement(m_lr, room, s2, false);
    EXPECT_EQ(Elements(room), "i100002 i100001 k4#" + std::to_string(id2) + " k4#" + std::to_string(id1) + " i100003");
    EXPECT_NE(id1, id2);

    // Other layers keep descending order, new ones behind equal orders.
    CLayer* gui = CLayerManager::AddLayer(m_lr, 0, nullptr, 2);
    std::vector<int32_t> ids;
    for (int32_t order : {1, 5, 1, 9}) {
        auto* t = CLayerManager::NewTextElement();
        t->order = order;
        ids.push_back(CLayerManager::AddNewElement(m_lr, gui, t, false));
    }
    std::string orders;
    for (CLayerElementBase* e = gui->elements.first; e != nullptr; e = e->next)
        orders += std::to_string(e->order) + "/" + std::to_string(e->id == ids[0] ? 0 : e->id == ids[2] ? 2 : -1) + " ";
    EXPECT_EQ(orders, "9/-1 5/-1 1/0 1/2 ");
    // Element ids are never reused: a removed id stays gone.
    CLayerManager::RemoveElementByID(m_lr, ids[3], false, false);
    auto* t = CLayerManager::NewTextElement();
    EXPECT_GT(CLayerManager::AddNewElement(m_lr, gui, t, false), ids[3]);
}

TEST_F(LayerTest, InstancesOnLayersAndTheirWarnings)
{
    CLayer* a = CLayerManager::AddLayer(m_lr, 30, nullptr, 1);
    CLayer* b = CLayerManager::AddLayer(m_lr, 40, nullptr, 4);
    CInstance* i = NewInstance(100010, 0);
    CLayerManager::AddInstance(m_lr, a, i, 0);
    EXPECT_EQ(i->layer, a->id);
    EXPECT_EQ(i->depth, 30.0f);
    EXPECT_TRUE(i->instanceFlags & IF_ON_LAYER);
    EXPECT_FALSE(i->instanceFlags & (IF_ON_UI_LAYER | IF_GUI_SPACE));

    // Already on a layer: nothing, silently.
    CLayerManager::AddInstance(m_lr, b, i, 0);
    EXPECT_EQ(i->layer, a->id);
    EXPECT_EQ(b->elements.element_count, 0);
    EXPECT_EQ(g_Output, "");

    // Its id has an element with an instance, but the flag says otherwise.
    i->instanceFlags &= ~IF_ON_LAYER;
    CLayerManager::AddInstance(m_lr, b, i, 0);
    EXPECT_NE(g_Output.find("Attempting to add instance 100010 multiple times to a layer\n"), std::string::npos) << g_Output;
    i->instanceFlags |= IF_ON_LAYER;

    g_Output.clear();
    CLayerManager::RemoveInstanceFromLayer(m_lr, b, i);
    EXPECT_NE(g_Output.find("Layer system integrity compromised, instance 100010 not on layer " + std::to_string(b->id)),
              std::string::npos)
        << g_Output;
    EXPECT_EQ(a->elements.element_count, 1);

    CLayerManager::RemoveInstanceFromLayer(m_lr, a, i);
    EXPECT_EQ(a->elements.element_count, 0);
    EXPECT_EQ(i->layer, -1);
    EXPECT_FALSE(i->instanceFlags & IF_ON_LAYER);
    EXPECT_NE(CLayerManager::GetLayerFromID(m_lr, a->id), nullptr) << "a named layer stays when emptied";

    CLayerManager::AddInstance(m_lr, b, i, 0);
    EXPECT_TRUE(i->instanceFlags & IF_ON_UI_LAYER);
    EXPECT_TRUE(i->instanceFlags & IF_GUI_SPACE);
}

TEST_F(LayerTest, DepthChangesMoveMergeOrRehome)
{
    CInstance* i = NewInstance(100020, 0);
    CInstance* j = NewInstance(100021, 0);
    CLayer* li = CLayerManager::GetOrAddDynamicLayer(m_lr, 100);
    CLayerManager::AddInstance(m_lr, li, i, 0);
    CLayer* lj = CLayerManager::GetOrAddDynamicLayer(m_lr, 50);
    CLayerManager::AddInstance(m_lr, lj, j, 0);
    const int32_t liId = li->id, ljId = lj->id;

    struct Case {
        CInstance* who;
        float depth;
        const char* expect; // layer list afterwards
    } cases[] = {
        // |change| < 20, alone on a dynamic layer: the layer itself moves.
        {i, 90.7f, "2@50d 1@90d"},
        // again, onto the depth of another dynamic layer: the two merge.
        {i, 75.0f, "2@50d 1@75d"},
        {i, 60.0f, "2@50d 1@60d"},
        {i, 50.0f, "2@50d"},
    };
    for (const Case& c : cases) {
        c.who->depth = c.depth;
        Layer_QueueDepthChange(c.who);
        Layer_ApplyDepthChanges();
        EXPECT_EQ(Layers(), c.expect) << "depth " << c.depth;
    }
    EXPECT_EQ(CLayerManager::GetLayerFromID(m_lr, liId), nullptr) << "the merged layer's id is gone";
    EXPECT_EQ(i->layer, ljId);
    EXPECT_EQ(lj->elements.element_count, 2);

    // A change of 20 or more: the instance moves to a new dynamic layer.
    j->depth = -200;
    Layer_QueueDepthChange(j);
    Layer_ApplyDepthChanges();
    EXPECT_EQ(Layers(), "3@-200d 2@50d");
    EXPECT_EQ(j->layer, 3);
    EXPECT_EQ(j->depth, -200.0f);
    // The last one leaves: its emptied dynamic layer goes.
    i->depth = 0;
    Layer_QueueDepthChange(i);
    Layer_ApplyDepthChanges();
    EXPECT_EQ(Layers(), "3@-200d 4@0d");
    // Less than 20 but not alone: rehomed, not moved.
    CInstance* k = NewInstance(100022, 0);
    CLayerManager::AddInstance(m_lr, DynamicLayerOf(i), k, 0);
    k->depth = 5;
    Layer_QueueDepthChange(k);
    Layer_QueueDepthChange(k); // queued once
    Layer_ApplyDepthChanges();
    EXPECT_EQ(Layers(), "3@-200d 4@0d 5@5d");
}

TEST_F(LayerTest, DeferredRemovalAndTheLookupCache)
{
    CLayer* dyn = CLayerManager::GetOrAddDynamicLayer(m_lr, 10);
    auto* s = CLayerManager::NewSpriteElement();
    const int32_t id = CLayerManager::AddNewElement(m_lr, dyn, s, false);
    ASSERT_EQ(CLayerManager::GetElementFromID(m_lr, id), s); // now cached

    CLayerManager::DestroyElement(m_lr, id);
    CLayerElementBase* still = CLayerManager::GetElementFromID(m_lr, id);
    ASSERT_EQ(still, s) << "findable until the deferred pass";
    EXPECT_FALSE(still->Is(eLayerElement_Sprite)) << "but no longer of its kind";
    EXPECT_EQ(still->Kind(), eLayerElement_Sprite);
    Layer_ApplyPendingRemovals();
    EXPECT_EQ(CLayerManager::GetElementFromID(m_lr, id), nullptr);
    EXPECT_EQ(Layers(), "") << "the emptied dynamic layer goes with it";

    // Immediate removal of the cached element clears the cache.
    CLayer* named = CLayerManager::AddLayer(m_lr, 0, "QvKeep", 1);
    auto* t = CLayerManager::NewTileElement();
    const int32_t tid = CLayerManager::AddNewElement(m_lr, named, t, false);
    ASSERT_EQ(CLayerManager::GetElementFromID(m_lr, tid), t);
    CLayerManager::RemoveElementByID(m_lr, tid, true, false);
    EXPECT_EQ(CLayerManager::GetElementFromID(m_lr, tid), nullptr);
    EXPECT_NE(CLayerManager::GetLayerFromID(m_lr, named->id), nullptr);
}

TEST_F(LayerTest, RemovingALayerDestroysItsInstances)
{
    CLayer* l = CLayerManager::AddLayer(m_lr, 0, nullptr, 1);
    CInstance* i = NewInstance(100030, 0);
    CLayerManager::AddInstance(m_lr, l, i, 0);
    const int32_t lid = l->id;
    CLayerManager::RemoveLayer(m_lr, lid);
    EXPECT_EQ(CLayerManager::GetLayerFromID(m_lr, lid), nullptr);
    EXPECT_TRUE(i->instanceFlags & IF_DESTROYED);
    EXPECT_EQ(i->layer, -1);
    CLayerManager::RemoveLayer(m_lr, lid); // unknown id: nothing
}

// Releasing a room's run-time objects drops the layer-script instance, with
// or without a room (a loaded game makes its own when its layers need one).
TEST_F(LayerTest, ReleasingRunTimeDataDropsTheLayerScriptInstance)
{
    CLayer* l = CLayerManager::AddLayer(m_lr, 0, nullptr, 1);
    CInstance* i = NewInstance(100031, 0);
    CLayerManager::AddInstance(m_lr, l, i, 0);
    for (CRoom* room : {m_lr, static_cast<CRoom*>(nullptr)}) {
        Layer_EnsureScriptSelf();
        ASSERT_NE(g_LayerScriptSelf, nullptr);
        CLayerManager::ReleaseRuntimeData(room);
        EXPECT_EQ(g_LayerScriptSelf, nullptr) << (room ? "current room" : "no room");
    }
    EXPECT_EQ(i->layer, -1) << "the instance left its layer";
    EXPECT_FALSE(i->instanceFlags & IF_ON_LAYER);
}

// Leaving a kept room carries its non-room layers (with their elements) to
// the next room, where they come back by the list-order rule in the reverse
// of the order they left in; its room layers stay.
TEST_F(LayerTest, UiLayersAreCarriedToTheNextRoom)
{
    CLayer* a = CLayerManager::AddLayer(m_lr, 5, "QvA", eLayerType_GUI);
    CLayer* b = CLayerManager::AddLayer(m_lr, 5, "QvB", eLayerType_GUI);
    CLayer* c = CLayerManager::AddLayer(m_lr, -3, "QvC", eLayerType_GUISpace);
    CLayer* r = CLayerManager::AddLayer(m_lr, 0, "QvRoom", eLayerType_Room);
    const int32_t ids[4] = {a->id, b->id, c->id, r->id};
    const int32_t sprite = CLayerManager::AddNewElement(m_lr, b, CLayerManager::NewSpriteElement(), false);
    ASSERT_EQ(Layers(), std::to_string(ids[2]) + "@-3t4 " + std::to_string(ids[0]) + "@5t2 " +
                            std::to_string(ids[1]) + "@5t2 " + std::to_string(ids[3]) + "@0");
    CLayerManager::RemoveUILayers(m_lr);
    EXPECT_EQ(Layers(), std::to_string(ids[3]) + "@0");
    EXPECT_EQ(CLayerManager::GetElementFromID(m_lr, sprite), nullptr);

    CRoom next;
    CLayerManager::AddLayer(&next, 4, nullptr, eLayerType_GUI);
    CLayerManager::PendingLayersFlush(&next);
    std::vector<int32_t> order;
    for (CLayer* l = next.layerState.layers.first; l != nullptr; l = l->next) order.push_back(l->id);
    const int32_t own = order.size() == 4 ? order[1] : -1;
    EXPECT_EQ(order, (std::vector<int32_t>{ids[2], own, ids[1], ids[0]}));
    CLayer* owner = nullptr;
    EXPECT_NE(CLayerManager::GetElementFromID(&next, sprite, &owner), nullptr);
    EXPECT_EQ(owner, b);
    EXPECT_EQ(CLayerManager::GetLayerFromID(&next, ids[0]), a);
    for (int32_t id : order) CLayerManager::RemoveLayer(&next, id);
    EXPECT_EQ(next.layerState.layers.first, nullptr);
}

TEST(LayerDepth, TruncatesAndSaturates)
{
    struct {
        double in;
        int32_t out;
    } cases[] = {{-3.7, -3}, {3.7, 3}, {std::nan(""), 0}, {1e10, INT32_MAX}, {-1e10, INT32_MIN},
                 {INFINITY, INT32_MAX}, {-INFINITY, INT32_MIN}, {2147483647.9, INT32_MAX}};
    for (const auto& c : cases) EXPECT_EQ(Layer_DepthToInt(c.in), c.out) << c.in;
}

TEST_F(LayerTest, RleRunsExpandWithinBothBounds)
{
    auto bytes = [](std::initializer_list<uint32_t> v) {
        std::vector<uint8_t> b;
        for (uint32_t x : v) b.push_back(uint8_t(x));
        return b;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> in;
        int32_t expected;
        std::vector<uint32_t> out;
    } cases[] = {
        {"repeat", bytes({0x83, 7, 0, 0, 0}), 4, {7, 7, 7, 7}},
        {"empty literal adds nothing", bytes({0x00, 0x81, 9, 0, 0, 0}), 2, {9, 9}},
        {"literal", bytes({0x02, 1, 0, 0, 0, 2, 0, 0, 0}), 2, {1, 2}},
        {"run cut at the expected count", bytes({0x85, 3, 0, 0, 0}), 2, {3, 3}},
        {"input ends inside a literal", bytes({0x03, 4, 0, 0, 0, 5, 0}), 3, {4}},
        {"input ends inside a repeat word", bytes({0x83, 4, 0}), 2, {}},
    };
    for (const Case& c : cases) {
        // The input lives in its own heap block so that reading past it is caught.
        std::vector<uint8_t> in(c.in);
        std::vector<uint32_t> out(size_t(c.expected), 0xEEEEEEEEu);
        g_Output.clear();
        const int32_t n = Tilemap_DecodeRLE(in.data(), in.data() + in.size(), out.data(), c.expected);
        ASSERT_EQ(size_t(n), c.out.size()) << c.what;
        for (size_t k = 0; k < c.out.size(); ++k) EXPECT_EQ(out[k], c.out[k]) << c.what << " word " << k;
        const std::string mismatch = "size mismatch got " + std::to_string(n) + " expected " + std::to_string(c.expected) +
                                     " - sz=" + std::to_string(c.expected - n) + "\n";
        if (n == c.expected) EXPECT_EQ(g_Output, "") << c.what;
        else EXPECT_EQ(g_Output, mismatch) << c.what;
    }
}

bool FourFramesQuarterSecond(int32_t tileset, int32_t* frames, int64_t* time)
{
    if (tileset == 0) *frames = 4, *time = 250000;
    else if (tileset == 1) *frames = 0, *time = 250000; // broken: no frames
    else if (tileset == 2) *frames = 4, *time = 0;      // broken: no frame time
    else return false;
    return true;
}

TEST_F(LayerTest, ScrollingAndAnimation)
{
    CSprite four;
    four.frameCount = 4;
    four.playbackSpeed = 15.0f; // frames per second
    const CSprite* table[] = {&four};
    Sprite_SetTable(table, 1);

    CLayer* l = CLayerManager::AddLayer(m_lr, 0, nullptr, 1);
    l->hspeed = 1.5f;
    l->vspeed = -2.0f;
    auto* bg = CLayerManager::NewBackgroundElement();
    bg->background = new CBackgroundRecord();
    bg->background->sprite_index = 0;
    CLayerManager::AddNewElement(m_lr, l, bg, false);
    auto* spr = CLayerManager::NewSpriteElement();
    spr->sprite_index = 0;
    CLayerManager::AddNewElement(m_lr, l, spr, false);
    std::vector<CLayerTilemapElement*> maps;
    for (int32_t set : {0, 1, 2, 7}) {
        auto* t = CLayerManager::NewTilemapElement();
        t->tileset_index = set;
        CLayerManager::AddNewElement(m_lr, l, t, false);
        maps.push_back(t);
    }
    g_LayerTileSetAnimation = FourFramesQuarterSecond;

    // Background frames per step for (speed, speed type).
    struct Case {
        float speed;
        int32_t type;
        std::vector<float> frames;
    } cases[] = {
        {0.5f, 1, {0.5f, 1.0f, 1.5f, 2.0f, 2.5f, 3.0f, 3.5f, 0.0f}},
        {-1.0f, 1, {3.0f, 2.0f}},
        {10.0f, 1, {6.0f, 12.0f, 18.0f}}, // one frame count off per step only
        {30.0f, 0, {0.5f, 1.0f}},         // per second at 60
    };
    for (const Case& c : cases) {
        bg->background->image_index = 0;
        bg->background->image_speed = c.speed;
        bg->background->speed_type = c.type;
        for (float f : c.frames) {
            Layer_AnimateLayer(l, 60.0);
            EXPECT_FLOAT_EQ(bg->background->image_index, f) << "speed " << c.speed << " type " << c.type;
        }
    }
    const float steps = 8 + 2 + 3 + 2; // offsets move once per step, unscaled
    EXPECT_FLOAT_EQ(l->xoffset, 1.5f * steps);
    EXPECT_FLOAT_EQ(l->yoffset, -2.0f * steps);
    // The sprite: 15 frames per second at 60 steps per second.
    spr->image_index = 0;
    Layer_AnimateLayer(l, 60.0);
    EXPECT_FLOAT_EQ(spr->image_index, 0.25f);
    // Tilemaps: +4/60 a step, wrapped by the frames per tile; broken tile
    // sets and unknown ones stay.
    maps[0]->frame = 3.99f;
    Layer_AnimateLayer(l, 60.0);
    EXPECT_NEAR(maps[0]->frame, std::fmod(3.99f + 4.0f / 60.0f, 4.0f), 1e-5);
    for (size_t k = 1; k < maps.size(); ++k) EXPECT_EQ(maps[k]->frame, 0.0f) << k;
    // fps 0 leaves per-second animation alone.
    const float before = spr->image_index;
    Layer_AnimateLayer(l, 0.0);
    EXPECT_EQ(spr->image_index, before);

    // A deactivated instance on a room layer ends the walk.
    CInstance* off = NewInstance(100040, 0);
    off->instanceFlags |= IF_DEACTIVATED;
    CLayerManager::AddInstance(m_lr, l, off, 0);
    bg->background->image_index = 0;
    bg->background->speed_type = 1;
    bg->background->image_speed = 1.0f;
    Layer_AnimateLayer(l, 60.0);
    EXPECT_EQ(bg->background->image_index, 0.0f);
    off->instanceFlags &= ~IF_DEACTIVATED;
    Layer_AnimateLayer(l, 60.0);
    EXPECT_EQ(bg->background->image_index, 1.0f);

    g_LayerTileSetAnimation = nullptr;
    Sprite_SetTable(nullptr, 0);
}

} // namespace

namespace {

// A sprite whose own sequence has a frames track: sprite 7, four keyframes
// at 0, 10, 20 and 30, the last one 5 frames long.
int32_t FramesTrack(int32_t sprite, int32_t k, SpriteFrameKey* out)
{
    if (sprite != 7) return 0;
    static const float keys[4] = {0, 10, 20, 30}, lengths[4] = {10, 10, 10, 5};
    if (k >= 0 && k < 4 && out != nullptr) {
        out->key = keys[k];
        out->length = lengths[k];
    }
    return 4;
}

} // namespace

// layer_sprite_index on a sprite whose frames come from its sequence: the
// index wraps into the keyframes and the head moves into the keyframe;
// without such a track, or for a value that names no keyframe, the index is
// stored as given and the head stays.
TEST_F(LayerTest, SpriteIndexFollowsTheFramesTrack)
{
    Registration_Reset();
    LayerBuiltins_Register();
    Function_FreeAll();
    InitLayerFunctions();
    int32_t id = -1;
    ASSERT_TRUE(Function_Find("layer_sprite_index", &id));
    const BuiltinImpl index = g_BuiltinFunctions.entries[id].impl;
    // The engine's own track reader: an index naming no sprite has none.
    const SpriteFramesTrackFn engineTrack = g_SpriteFramesTrack;
    ASSERT_NE(engineTrack, nullptr);
    SpriteFrameKey none;
    for (int32_t bad : {-1, 7, 2147483647}) EXPECT_EQ(engineTrack(bad, 0, &none), 0) << bad;
    g_SpriteFramesTrack = FramesTrack;

    CLayer* l = CLayerManager::AddLayer(m_lr, 0, "qv_sprites", eLayerType_Room);
    CLayerSpriteElement* s = CLayerManager::NewSpriteElement();
    const int32_t element = CLayerManager::AddNewElement(m_lr, l, s, true);
    struct Case {
        int32_t sprite;
        double value;
        float index, head;
    };
    const Case cases[] = {
        {7, 7.5, 3.5f, 32.5f}, // wrapped into 4 keyframes, halfway through the last
        {7, -1.0, 3.0f, 30.0f},
        {7, 1.25, 1.25f, 12.5f},
        {3, 7.5, 7.5f, 12.5f}, // no frames track: as given, head kept
        {7, NAN, NAN, 12.5f},  // names no keyframe
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        s->sprite_index = c.sprite;
        RValue args[2], result;
        RValue_SetReal(&args[0], element);
        RValue_SetReal(&args[1], c.value);
        index(result, nullptr, nullptr, 2, args);
        EXPECT_EQ(result.real, 0.0);
        if (std::isnan(c.index)) EXPECT_TRUE(std::isnan(s->image_index));
        else EXPECT_FLOAT_EQ(s->image_index, c.index);
        EXPECT_FLOAT_EQ(s->headpos, c.head);
    }
    g_SpriteFramesTrack = engineTrack;
    Function_FreeAll();
    Registration_Reset();
}

namespace {

class RoomLayerDataTest : public GameTest {
protected:
    void SetUp() override
    {
        GameTest::SetUp();
        CLayerManager::InitPools();
    }
    void TearDown() override
    {
        ROOM_Reset();
        GameTest::TearDown();
    }
    static std::vector<float> Floats(const CLayerEffectParam& p)
    {
        std::vector<float> v(size_t(p.count));
        if (p.count > 0) std::memcpy(v.data(), p.values, v.size() * sizeof(float));
        return v;
    }
};

// Layer records as the room template keeps them: elements of one layer in the
// reverse of their file order; effect entries of one name form one
// parameter, colours "#AABBGGRR" give four floats low byte first, image
// values are skipped (all of them: a parameterless effect); an effect layer
// clears singleLayerOnly.
TEST_F(RoomLayerDataTest, ElementOrderAndEffectParameters)
{
    qvgame::GameWriter game;
    std::vector<std::string> errors;
    const char* json = R"({"general": {"projectName": "QvRoomLayers", "roomOrder": [0]},
        "rooms": [{"name": "qv_room", "layers": [
            {"name": "QvWorld", "id": 4, "kind": "assets",
             "sprites": [{"name": "qv_a", "sprite": -1}, {"name": "qv_b", "sprite": -1}],
             "effect": {"type": "qv_fx", "params": [
                 [0, "qv_amount", "0.25"], [2, "qv_skip", "qv.png"], [0, "qv_amount", "0.5"], [0, "qv_amount", "2"],
                 [1, "qv_tint", "#FF0000FF"], [1, "qv_tint", "#80402010"], [1, "qv_plain", "FF0000FF"],
                 [2, "qv_pic", "qv_sampler"], [2, "qv_pic", "qv.jpg"]]}},
            {"name": "QvPeople", "id": 5, "kind": "instances", "instances": [100001, 100077]},
            {"name": "QvImages", "id": 6, "kind": "effect",
             "effect": {"type": "qv_glow", "params": [[2, "qv_a", "a.png"], [2, "qv_b", "b.jpg"]]}}]}]})";
    ASSERT_TRUE(qvgame::LoadGameJson(json, "qv.json", game, errors)) << (errors.empty() ? "" : errors[0]);
    Load(game);
    ASSERT_TRUE(ROOM_Load());
    CRoom* room = g_RoomTemplates.Get(0);
    ASSERT_NE(room, nullptr);

    CLayer* world = CLayerManager::GetLayerFromID(room, 4);
    ASSERT_NE(world, nullptr);
    ASSERT_EQ(world->elements.element_count, 2);
    EXPECT_STREQ(world->elements.first->name, "qv_b");
    EXPECT_STREQ(world->elements.last->name, "qv_a");
    CLayer* people = CLayerManager::GetLayerFromID(room, 5);
    ASSERT_NE(people, nullptr);
    ASSERT_EQ(people->elements.element_count, 2);
    EXPECT_EQ(static_cast<CLayerInstanceElement*>(people->elements.first)->inst_id, 100077);
    EXPECT_EQ(static_cast<CLayerInstanceElement*>(people->elements.last)->inst_id, 100001);

    const CLayerEffectInfo* fx = world->effectInfo;
    ASSERT_NE(fx, nullptr);
    EXPECT_STREQ(fx->name, "qv_fx");
    EXPECT_EQ(fx->singleLayerOnly, 1);
    ASSERT_EQ(fx->param_count, 4);
    const CLayerEffectParam* p = fx->effectParams;
    EXPECT_STREQ(p[0].name, "qv_amount");
    EXPECT_EQ(p[0].type, 1);
    EXPECT_EQ(Floats(p[0]), (std::vector<float>{0.25f, 0.5f, 2.0f})) << "the image between them is skipped";
    EXPECT_STREQ(p[1].name, "qv_tint");
    EXPECT_EQ(Floats(p[1]), (std::vector<float>{1, 0, 0, 1, 16 / 255.0f, 32 / 255.0f, 64 / 255.0f, 128 / 255.0f}));
    EXPECT_STREQ(p[2].name, "qv_plain");
    EXPECT_EQ(Floats(p[2]), (std::vector<float>{0, 0, 0, 0})) << "no hash sign: four zeros";
    EXPECT_STREQ(p[3].name, "qv_pic");
    ASSERT_EQ(p[3].type, 4);
    ASSERT_EQ(p[3].count, 1);
    EXPECT_STREQ(static_cast<char**>(p[3].values)[0], "qv_sampler");

    CLayer* images = CLayerManager::GetLayerFromID(room, 6);
    ASSERT_NE(images, nullptr);
    ASSERT_NE(images->effectInfo, nullptr);
    EXPECT_EQ(images->effectInfo->param_count, 0);
    EXPECT_EQ(images->effectInfo->singleLayerOnly, 0);
    EXPECT_EQ(images->elements.element_count, 0);
}

} // namespace
