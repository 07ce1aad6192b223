// The draw passes over layers in process: which layer types each pass and
// event reaches, and layer begin and end scripts with their event context.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/Event.h"
#include "game/Instance.h"
#include "game/Object.h"
#include "game/Room.h"
#include "graphics/layers/LayerManager.h"
#include "runner/GamePrepare.h"
#include "runner/LoadGameData.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "graphics/layers/LayerBuiltins.h"
#include "graphics/layers/LayerScripts.h"
#include "graphics/layers/LayerDraw.h"
#include "tests/game/GameTestFixture.h"

using namespace gametest;

namespace {

// Builtins of these tests: log_event as the fixture's, and qv_drop_layer(id)
// removing a layer of the current room at once, as script code may.
void F_Log(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    const auto* base = reinterpret_cast<const CScriptObject*>(self);
    const int32_t id = base != nullptr && base->objectKind == OBJECT_KIND_INSTANCE ? self->id : -1;
    g_Log.push_back(std::string(Arg_GetString(argc, args, 0)) + ":" + std::to_string(g_CurrentEventType) + ":" +
                    std::to_string(g_CurrentEventNumber) + ":" + std::to_string(g_CurrentEventObject) + ":" +
                    std::to_string(id));
}
void F_DropLayer(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    CLayerManager::RemoveLayer(g_RunRoom, Arg_GetInt32(argc, args, 0));
}
void Registration()
{
    Function_Add("log_event", F_Log, 1);
    Function_Add("qv_drop_layer", F_DropLayer, 1);
    Event_RegisterBuiltins();
}

class LayerEvents : public GameTest {
protected:
    CRoom* room = nullptr;
    CRoom* previous = nullptr;
    CLayer* roomLayer = nullptr;
    CLayer* guiLayer = nullptr;
    int32_t script = -1;
    void SetUp() override
    {
        GameTest::SetUp();
        Loader_SetBuiltinRegistration(Registration);
        qvgame::GameWriter game;
        qvgame::GameObject a = Object("QvA"), b = Object("QvB"), d = Object("QvDrop");
        for (int32_t n : {0, 72, 73}) {
            AddLogEvent(game, a, 8, n, "A" + std::to_string(n));
            AddLogEvent(game, b, 8, n, "B" + std::to_string(n));
        }
        // Drops layers 1001 and 1002 (its own and the next one drawn).
        AddLogEvent(game, d, 8, 0, "D", "push.i 1001\nconv.i.v\ncall.i qv_drop_layer argc=1\npopz.v\n"
                                        "push.i 1002\nconv.i.v\ncall.i qv_drop_layer argc=1\npopz.v\n");
        game.objects = {a, b, d};
        std::vector<qvasm::Diagnostic> diagnostics;
        const int32_t code = game.AddCode("qvl_Script_qv_layer",
                                          "push.s \"S\"\nconv.s.v\ncall.i log_event argc=1\npopz.v\nexit.i\n",
                                          &diagnostics);
        ASSERT_GE(code, 0);
        script = game.AddScript("qv_layer", code);
        Load(game);
        ObjectLists_Init(); // the per-event object lists of the loaded objects
        ASSERT_TRUE(Script_Prepare());
        CLayerManager::InitPools();
        previous = g_RunRoom;
        room = new CRoom();
        Room_SetCurrent(room);
        roomLayer = CLayerManager::AddLayer(room, 10, "QvRoom", eLayerType_Room);
        guiLayer = CLayerManager::AddLayer(room, 20, "QvGui", eLayerType_GUISpace);
        CInstance* ia = Spawn(0, 100001);
        CInstance* ib = Spawn(1, 100002);
        ia->instanceFlags |= IF_VISIBLE;
        ib->instanceFlags |= IF_VISIBLE;
        CLayerManager::AddInstance(room, roomLayer, ia, 0);
        CLayerManager::AddInstance(room, guiLayer, ib, 0);
        g_Log.clear();
    }
    void TearDown() override
    {
        for (CInstance* i : m_spawned) CLayerManager::RemoveInstance(room, i);
        Layer_ApplyPendingRemovals();
        CLayerManager::CleanRoomLayers(room);
        Room_SetCurrent(previous);
        delete room;
        for (CInstance* i : m_spawned) Layer_ForgetInstance(i);
        Layer_DropScriptSelf();
        GameTest::TearDown();
    }
    // The tags logged since the last call.
    std::vector<std::string> Tags()
    {
        std::vector<std::string> out;
        for (const std::string& l : g_Log) out.push_back(l.substr(0, l.find(':')));
        g_Log.clear();
        return out;
    }
};

using TagList = std::vector<std::string>;

// Per view the passes take layer types 1 and 2 (mask 3), the GUI pass type 4:
// an instance on a GUI-space layer gets 72 and 73 only from the GUI pass and
// is drawn only by the GUI pass's layer pass.
TEST_F(LayerEvents, EachPassReachesTheLayerTypesOfItsMask)
{
    const float rect[4] = {0, 0, 640, 480};
    struct Case { int32_t event; uint32_t mask; TagList want; };
    for (const Case& c : {Case{72, 3, TagList{"A72"}}, Case{73, 3, TagList{"A73"}}, Case{72, 4, TagList{"B72"}}, Case{73, 4, TagList{"B73"}},
                          Case{0, 3, TagList{"A0"}}, Case{0, 4, TagList{"B0"}}}) {
        if (c.event == 0) Room_DrawLayers(rect, c.mask);
        else Room_PerformDrawEvent(rect, c.event, c.mask);
        EXPECT_EQ(Tags(), c.want) << c.event << " mask " << c.mask;
    }
    guiLayer->visible = 0;
    Room_PerformDrawEvent(rect, 72, 4);
    Room_DrawLayers(rect, 4);
    EXPECT_EQ(Tags(), TagList{});
}

// Begin and end scripts run around the layer's elements with the layer as
// the event object, on the hidden layer script instance (id 0); once that
// instance exists the event passes run them too.
TEST_F(LayerEvents, LayerScriptsWrapTheLayer)
{
    const float rect[4] = {0, 0, 640, 480};
    RValue_SetReal(&roomLayer->beginScript, double(script));
    RValue_SetReal(&roomLayer->endScript, double(100000 + script));
    Room_DrawLayers(rect, 3);
    const std::vector<std::string> log = g_Log;
    EXPECT_EQ(Tags(), (TagList{"S", "A0", "S"}));
    ASSERT_EQ(log.size(), 3u);
    const std::string context = ":8:0:" + std::to_string(roomLayer->id) + ":0";
    EXPECT_EQ(log[0], "S" + context);
    EXPECT_EQ(log[2], "S" + context);
    ASSERT_NE(g_LayerScriptSelf, nullptr);
    EXPECT_EQ(g_LayerScriptSelf->layer, -1); // cleared after the script
    Room_PerformDrawEvent(rect, 72, 3);
    EXPECT_EQ(Tags(), (TagList{"S", "A72", "S"}));
    RValue_SetReal(&roomLayer->beginScript, -1.0);
    RValue_SetReal(&roomLayer->endScript, -1.0);
    Room_DrawLayers(rect, 3);
    EXPECT_EQ(Tags(), TagList{"A0"});
}

// A draw event that removes its own layer (destroying its own instance) and
// the next layer of the pass: the pass goes on with the layers left, and
// neither the freed layers nor their elements are read again (ASan).
TEST_F(LayerEvents, ADrawEventRemovingLayersMidPass)
{
    const float rect[4] = {0, 0, 640, 480};
    CLayer* own = CLayerManager::AddLayer(room, 15, "QvOwn", eLayerType_Room);
    CLayer* next = CLayerManager::AddLayer(room, 12, "QvNext", eLayerType_Room);
    // Ids the dropping event names, above any the layer manager hands out here.
    own->id = 1001, next->id = 1002;
    room->layerState.layer_map.clear();
    for (CLayer* l = room->layerState.layers.first; l != nullptr; l = l->next) room->layerState.layer_map[l->id] = l;
    CInstance* dropper = Spawn(2, 100003);
    CInstance* later = Spawn(0, 100004);
    dropper->instanceFlags |= IF_VISIBLE;
    later->instanceFlags |= IF_VISIBLE;
    CLayerManager::AddInstance(room, own, dropper, 0);
    CLayerManager::AddInstance(room, next, later, 0);
    g_Log.clear();
    Room_DrawLayers(rect, 3);
    // Depth 15 (the dropper), depth 12 gone, then the room layer at 10.
    EXPECT_EQ(Tags(), (TagList{"D", "A0"}));
    EXPECT_EQ(CLayerManager::GetLayerFromID(room, 1001), nullptr);
    EXPECT_EQ(CLayerManager::GetLayerFromID(room, 1002), nullptr);
}

} // namespace
