// The keyboard, mouse and other events of the step, driven in-process by a
// scripted input source, a stand-in room and cameras; each table lists the
// events one frame gives, in order.
#include <gtest/gtest.h>

#include <deque>

#include "game/Object.h"
#include "game/Room.h"
#include "graphics/layers/Camera.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/device/Display.h"
#include "runner/MainStandIns.h"
#include "graphics/layers/RoomDraw.h"
#include "runner/Step.h"
#include "runner/StepEvents.h"
#include "tests/game/GameTestFixture.h"
#include "vm/NeighbourServices.h"

using namespace gametest;

namespace {

// One window event of a frame, handed to the input intake.
struct InputEvent {
    enum Kind { KeyDown, KeyUp, ButtonDown, ButtonUp, WheelUp, WheelDown, MouseMove };
    Kind kind;
    int32_t code, x, y;
    void Apply() const
    {
        switch (kind) {
        case KeyDown: IO_KeyDown(code, false); break;
        case KeyUp: IO_KeyUp(code); break;
        case ButtonDown: IO_MouseDown(code + 1, x, y); break;
        case ButtonUp: IO_MouseUp(code + 1, x, y); break;
        case WheelUp: IO_Wheel(120); break;
        case WheelDown: IO_Wheel(-120); break;
        case MouseMove: IO_MouseMove(x, y); break;
        }
    }
};

InputEvent Key(InputEvent::Kind kind, int32_t code) { return InputEvent {kind, code, 0, 0}; }
InputEvent Move(int32_t x, int32_t y) { return InputEvent {InputEvent::MouseMove, 0, x, y}; }

// "tag@id" of each logged event since the last call.
std::vector<std::string> TakeLog()
{
    std::vector<std::string> out;
    for (const std::string& line : g_Log) {
        const size_t colon = line.find(':');
        out.push_back(line.substr(0, colon) + "@" + line.substr(line.rfind(':') + 1));
    }
    g_Log.clear();
    return out;
}

class StepEventsTest : public GameTest {
protected:
    void SetUp() override
    {
        GameTest::SetUp();
        IO_Init(false, false, nullptr);
        // Input before the first frame is dropped; start from a latched frame.
        IO_Update();
        m_box.frameCount = 1;
        m_box.width = m_box.height = 16;
        m_box.bboxLeft = m_box.bboxTop = 0;
        m_box.bboxRight = m_box.bboxBottom = 15;
        m_box.collisionKind = 0;
    }
    void TearDown() override
    {
        IO_Clear();
        g_RunRoom = nullptr;
        g_CameraManager.Clear();
        Sprite_SetTable(nullptr, 0);
        GameTest::TearDown();
    }
    // One object (0) logging the given events as tag "n<type>/<number>".
    void LoadLogger(const std::vector<std::pair<int32_t, int32_t>>& events, int32_t sprite = -1)
    {
        qvgame::GameWriter game;
        auto o = Object("obj_qv");
        o.sprite = sprite;
        for (auto [type, number] : events)
            AddLogEvent(game, o, type, number, std::to_string(type) + "/" + std::to_string(number));
        game.objects = {o};
        Load(game);
        ObjectLists_Init();
        // After the load, which starts the sprite table afresh.
        const CSprite* table[] = {&m_box};
        Sprite_SetTable(table, 1);
    }
    std::vector<std::string> Frame(std::vector<InputEvent> events, void (*phase)())
    {
        for (const InputEvent& e : events) e.Apply();
        IO_Update();
        phase();
        return TakeLog();
    }

    CSprite m_box;
};

using Log = std::vector<std::string>;

// The step event, looked up once per object for all of its instances: each
// instance runs its own object's event in list order (an inherited one names
// the object that defines it); one that no longer belongs to the object
// whose list holds it runs its own object's event; the pending-room-change
// filter still holds per instance.
TEST_F(StepEventsTest, StepDispatchRunsEachInstancesOwnObjectsEvent)
{
    qvgame::GameWriter game;
    auto parent = Object("obj_qv_parent");
    AddLogEvent(game, parent, 3, 0, "parent");
    auto child = Object("obj_qv_child", 0); // inherits the step
    auto other = Object("obj_qv_other");
    AddLogEvent(game, other, 3, 0, "other");
    game.objects = {parent, child, other};
    Load(game);
    ObjectLists_Init();
    Spawn(0, 100001);
    Spawn(1, 100002);
    Spawn(2, 100003);
    Spawn(0, 100004);
    CInstance* moved = Spawn(0, 100005);
    moved->objectIndex = 2; // still in the list of object 0
    Run_DispatchStepEvent(0);
    const Log expected = {"parent:3:0:0:100001", "parent:3:0:0:100004", "other:3:0:2:100005",
                          "parent:3:0:0:100002", "other:3:0:2:100003"};
    EXPECT_EQ(g_Log, expected);

    g_Log.clear();
    m_spawned[3]->instanceFlags |= IF_ON_UI_LAYER; // 100004
    g_PendingRoomChange = 3;
    Run_DispatchStepEvent(0);
    g_PendingRoomChange = ROOM_CHANGE_NONE;
    EXPECT_EQ(g_Log, Log {"parent:3:0:0:100004"});
}

TEST_F(StepEventsTest, KeyboardEventsPerKeyThenAnyOrNoKeyEveryStep)
{
    std::vector<std::pair<int32_t, int32_t>> events;
    for (int32_t type : {5, 9, 10})
        for (int32_t n : {0, 1, 65, 66}) events.push_back({type, n});
    LoadLogger(events);
    Spawn(0, 100001);
    const InputEvent aDown = Key(InputEvent::KeyDown, 65), aUp = Key(InputEvent::KeyUp, 65);
    const InputEvent bDown = Key(InputEvent::KeyDown, 66);
    struct Case {
        const char* what;
        std::vector<InputEvent> input;
        Log expected;
    } cases[] = {
        {"nothing", {}, {"5/0@100001", "9/0@100001", "10/0@100001"}},
        {"A down and up in one frame", {aDown, aUp},
         {"5/65@100001", "9/65@100001", "10/65@100001", "5/1@100001", "9/1@100001", "10/1@100001"}},
        {"A pressed", {aDown}, {"5/65@100001", "9/65@100001", "5/1@100001", "9/1@100001", "10/0@100001"}},
        {"A held, B pressed", {bDown},
         {"5/65@100001", "5/66@100001", "9/66@100001", "5/1@100001", "9/1@100001", "10/0@100001"}},
        {"A released, B held", {aUp}, {"10/65@100001", "5/66@100001", "5/1@100001", "9/0@100001", "10/1@100001"}},
        // Codes below 8 raise no events: they count as no key.
        {"code 5", {Key(InputEvent::KeyUp, 66), Key(InputEvent::KeyDown, 5)},
         {"10/66@100001", "5/0@100001", "9/0@100001", "10/1@100001"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Frame(c.input, Run_KeyboardEvents), c.expected) << c.what;
    // The latched state that the variables read, and IO_Clear.
    EXPECT_EQ(g_InputState.lastKey, 5);
    EXPECT_EQ(g_InputState.keyHeld[5], 1);
    IO_Clear();
    EXPECT_EQ(g_InputState.keyHeld[5], 0);
    EXPECT_EQ(g_InputState.lastKey, 0);
    EXPECT_EQ(Frame({}, Run_KeyboardEvents), (Log {"5/0@100001", "9/0@100001", "10/0@100001"}));
}

TEST_F(StepEventsTest, MouseEventsUnderThePointerGlobalButtonsEnterLeaveAndWheel)
{
    std::vector<std::pair<int32_t, int32_t>> events;
    for (int32_t n : {0, 3, 4, 7, 10, 11, 50, 53, 56, 60, 61}) events.push_back({6, n});
    LoadLogger(events, 0);
    Spawn(0, 100001, 100, 100); // box (100, 100)-(116, 116)
    Spawn(0, 100002, 300, 300);
    const InputEvent down {InputEvent::ButtonDown, 0, 0, 0}, up {InputEvent::ButtonUp, 0, 0, 0};
    struct Case {
        const char* what;
        std::vector<InputEvent> input;
        Log expected;
    } cases[] = {
        {"pointer on the first, no button", {Move(108, 108)}, {"6/3@100001", "6/10@100001"}},
        {"left pressed", {down},
         {"6/4@100001", "6/53@100001", "6/53@100002", "6/0@100001", "6/50@100001", "6/50@100002"}},
        {"left held", {}, {"6/0@100001", "6/50@100001", "6/50@100002"}},
        {"left released", {up}, {"6/3@100001", "6/7@100001", "6/56@100001", "6/56@100002"}},
        {"pointer to the second", {Move(305, 305)}, {"6/3@100002", "6/10@100002", "6/11@100001"}},
        // The box's right edge is outside (x = right).
        {"pointer on the second's right edge", {Move(316, 305)}, {"6/11@100002"}},
        {"wheel", {InputEvent {InputEvent::WheelUp, 0, 0, 0}, InputEvent {InputEvent::WheelDown, 0, 0, 0}},
         {"6/60@100001", "6/60@100002", "6/61@100001", "6/61@100002"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Frame(c.input, Run_MouseEvents), c.expected) << c.what;
}

// The right and middle buttons (the intake's 2 and 3) are the events'
// second and third button: 1/5/8 and 51/54/57 for the right, 2/6/9 and
// 52/55/58 for the middle.
TEST_F(StepEventsTest, RightAndMiddleButtonEvents)
{
    std::vector<std::pair<int32_t, int32_t>> events;
    for (int32_t n : {1, 2, 5, 6, 8, 9, 51, 52, 54, 55, 57, 58}) events.push_back({6, n});
    LoadLogger(events, 0);
    Spawn(0, 100001, 100, 100);
    auto button = [](InputEvent::Kind kind, int32_t engineButton) { return InputEvent {kind, engineButton - 1, 0, 0}; };
    struct Case {
        const char* what;
        std::vector<InputEvent> input;
        Log expected;
    } cases[] = {
        {"right pressed", {Move(108, 108), button(InputEvent::ButtonDown, 2)},
         {"6/5@100001", "6/54@100001", "6/1@100001", "6/51@100001"}},
        {"right released", {button(InputEvent::ButtonUp, 2)}, {"6/8@100001", "6/57@100001"}},
        {"middle pressed", {button(InputEvent::ButtonDown, 3)},
         {"6/6@100001", "6/55@100001", "6/2@100001", "6/52@100001"}},
        {"middle released", {button(InputEvent::ButtonUp, 3)}, {"6/9@100001", "6/58@100001"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Frame(c.input, Run_MouseEvents), c.expected) << c.what;
}

// Through a view whose camera shows (100, 50): instances on UI layers are
// tested at the pointer's place in the view, others at its room place.
TEST_F(StepEventsTest, UILayerInstancesAreTestedInViewSpace)
{
    LoadLogger({{6, 3}}, 0);
    CRoom room;
    room.enableViews = true;
    RoomView& v = *room.views[0];
    v.visible = true;
    CCamera* cam = Camera_Create();
    cam->view_x = 100, cam->view_y = 50, cam->view_width = 640, cam->view_height = 480;
    cam->BuildViewMatrix2D(420, 290);
    v.cameraID = cam->id;
    g_RunRoom = &room;
    CInstance* ui = Spawn(0, 100001, 0, 0);
    ui->instanceFlags |= IF_ON_UI_LAYER;
    Spawn(0, 100002, 0, 0);
    Spawn(0, 100003, 102, 52);
    EXPECT_EQ(Frame({Move(10, 10)}, Run_MouseEvents), (Log {"6/3@100001", "6/3@100003"}));
    EXPECT_EQ(g_MouseSnapshot.roomX, 110);
    EXPECT_EQ(g_MouseSnapshot.roomY, 60);
    g_RunRoom = nullptr;
}

// A window twice the GUI size: instances on a GUI-space layer are tested at
// the pointer's place in the GUI (half its window place), whatever the room
// and views show.
TEST_F(StepEventsTest, GUISpaceInstancesAreTestedThroughTheWindowToGUITransform)
{
    LoadLogger({{6, 3}}, 0);
    CRoom room;
    room.width = 800, room.height = 600; // room and window points agree
    g_RunRoom = &room;
    const int32_t savedW = g_WindowWidth, savedH = g_WindowHeight;
    const RoomDrawState savedDraw = g_RoomDraw;
    g_WindowWidth = 800, g_WindowHeight = 600;
    g_RoomDraw.appSurfaceInUse = false;
    g_RoomDraw.guiMaximise = false;
    g_RoomDraw.guiWidth = 400, g_RoomDraw.guiHeight = 300;
    CInstance* gui = Spawn(0, 100001, 100, 50); // box (100, 50)-(116, 66) in the GUI
    gui->instanceFlags |= IF_ON_UI_LAYER | IF_GUI_SPACE;
    CInstance* guiAway = Spawn(0, 100002, 200, 100); // under the window point, not the GUI point
    guiAway->instanceFlags |= IF_ON_UI_LAYER | IF_GUI_SPACE;
    Spawn(0, 100003, 200, 100); // a room instance under the window point
    EXPECT_EQ(Frame({Move(210, 110)}, Run_MouseEvents), (Log {"6/3@100001", "6/3@100003"}));
    EXPECT_EQ(Frame({Move(230, 110)}, Run_MouseEvents), (Log {"6/3@100001"}));
    // GUI x 116 is the box's right edge: outside, as for any box.
    EXPECT_EQ(Frame({Move(232, 110)}, Run_MouseEvents), (Log {}));
    g_WindowWidth = savedW, g_WindowHeight = savedH;
    g_RoomDraw = savedDraw;
    g_RunRoom = nullptr;
}

class OtherEventsTest : public StepEventsTest {
protected:
    void SetUp() override
    {
        StepEventsTest::SetUp();
        m_room.width = 640;
        m_room.height = 480;
        g_RunRoom = &m_room;
    }
    // View 0 shows (x, y, w, h) at `angle` through a camera.
    void SetView(float x, float y, float w, float h, float angle)
    {
        m_room.enableViews = true;
        RoomView& v = *m_room.views[0];
        v.visible = true;
        CCamera* cam = Camera_Create();
        cam->view_x = x, cam->view_y = y, cam->view_width = w, cam->view_height = h, cam->view_angle = angle;
        cam->BuildViewMatrix2D(x + w / 2, y + h / 2);
        v.cameraID = cam->id;
    }
    CRoom m_room;
};

TEST_F(OtherEventsTest, OutsideRoomOncePerDepartureIntersectBoundaryEveryStep)
{
    LoadLogger({{7, 0}, {7, 1}});
    CInstance* bare = Spawn(0, 100001, 640, 10); // no sprite: a point
    struct Case {
        float x;
        Log expected;
    } cases[] = {
        {640.0f, {}},
        {640.5f, {"7/0@100001", "7/1@100001"}},
        {700.0f, {"7/1@100001"}},
        {900.0f, {"7/1@100001"}},
        {320.0f, {}},
        {-0.5f, {"7/0@100001", "7/1@100001"}},
    };
    for (const Case& c : cases) {
        bare->x = c.x;
        Run_OtherEvents();
        EXPECT_EQ(TakeLog(), c.expected) << c.x;
    }
    // A shape straddling the edge intersects the boundary but is inside; on
    // a UI layer only Outside Room reaches it.
    bare->x = 10;
    Run_OtherEvents();
    TakeLog();
    CInstance* boxed = Spawn(0, 100002, 630, 10);
    boxed->SetSpriteIndex(0);
    CInstance* ui = Spawn(0, 100003, 1000, 10);
    ui->instanceFlags |= IF_ON_UI_LAYER;
    Run_OtherEvents();
    EXPECT_EQ(TakeLog(), (Log {"7/0@100003", "7/1@100002"}));
}

TEST_F(OtherEventsTest, OutsideViewAndBoundaryViewOfAnUnrotatedView)
{
    LoadLogger({{7, 40}, {7, 50}, {7, 41}}, 0);
    SetView(100, 100, 200, 200, 0);
    CInstance* inst = Spawn(0, 100001);
    struct Case {
        const char* what;
        float x, y;
        Log expected;
    } cases[] = {
        {"wholly inside", 150, 150, {}},
        {"half across the right edge", 292, 150, {"7/50@100001"}},
        {"wholly beyond it", 310, 150, {"7/40@100001"}},
        // Touching from outside: every corner is off the left edge's inner side.
        {"touching the left edge from outside", 84, 150, {"7/40@100001"}},
    };
    for (const Case& c : cases) {
        inst->SetPosition(c.x, c.y);
        Run_OtherEvents();
        EXPECT_EQ(TakeLog(), c.expected) << c.what;
    }
    // A sprite-less instance in the middle gets nothing; views disabled, no
    // view event at all.
    inst->SetSpriteIndex(-1);
    inst->SetPosition(200, 200);
    Run_OtherEvents();
    EXPECT_EQ(TakeLog(), Log {});
    inst->SetPosition(5, 5);
    m_room.enableViews = false;
    Run_OtherEvents();
    EXPECT_EQ(TakeLog(), Log {});
}

// A camera moved since its matrices were built is rebuilt before the view
// events read its corners: the instance is judged against the new view.
TEST_F(OtherEventsTest, ADirtyCameraIsBroughtUpToDateFirst)
{
    LoadLogger({{7, 40}}, 0);
    SetView(100, 100, 200, 200, 0);
    CCamera* cam = Camera_Find(m_room.views[0]->cameraID);
    ASSERT_NE(cam, nullptr);
    CInstance* inst = Spawn(0, 100001, 150, 150);
    Run_OtherEvents();
    EXPECT_EQ(TakeLog(), Log {});
    cam->view_x = 400;
    cam->view_dirty = true;
    Run_OtherEvents();
    EXPECT_EQ(TakeLog(), (Log {"7/40@100001"}));
    EXPECT_FALSE(cam->view_dirty);
    inst->SetPosition(450, 150);
    Run_OtherEvents();
    EXPECT_EQ(TakeLog(), Log {});
}

TEST_F(OtherEventsTest, RotatedViewUsesItsEdges)
{
    LoadLogger({{7, 40}, {7, 50}}, 0);
    // A 200 x 200 view at (100, 100) turned 45 degrees: its box is wider than
    // the view, so the corners of the box lie outside the view.
    SetView(100, 100, 200, 200, 45);
    CInstance* inst = Spawn(0, 100001);
    struct Case {
        const char* what;
        float x, y;
        Log expected;
    } cases[] = {
        {"centre", 192, 192, {}},
        {"in the view box's corner, outside the view", 70, 70, {"7/40@100001"}},
        {"beyond the view's upper left edge, inside its box", 110, 110, {"7/40@100001"}},
        {"across the view's border", 120, 120, {"7/50@100001"}},
    };
    for (const Case& c : cases) {
        inst->SetPosition(c.x, c.y);
        Run_OtherEvents();
        EXPECT_EQ(TakeLog(), c.expected) << c.what;
    }
}

TEST_F(OtherEventsTest, ViewBoxCornersSaturateAndNotANumberIsZero)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    float m[16] = {};
    m[0] = 1e30f, m[5] = 1e30f; // X and Y far beyond 32 bits
    m[12] = nan;
    const ViewGeometry g = View_ComputeGeometry(m);
    EXPECT_EQ(g.left, 0);
    EXPECT_EQ(g.right, 0);
    m[12] = 0;
    const ViewGeometry h = View_ComputeGeometry(m);
    EXPECT_EQ(h.left, INT32_MIN);
    EXPECT_EQ(h.right, INT32_MAX);
    EXPECT_EQ(h.top, INT32_MIN);
    EXPECT_EQ(h.bottom, INT32_MAX);
}

TEST_F(OtherEventsTest, WindowPointsThroughViewPortsAndCameras)
{
    SetView(100, 50, 200, 100, 0);
    RoomView& v = *m_room.views[0];
    v.xport = 10, v.yport = 20, v.wport = 400, v.hport = 200; // scale 0.5
    float px, py, rx, ry;
    EXPECT_EQ(View_FindAtWindowPoint(210, 120, &px, &py), 0);
    EXPECT_FLOAT_EQ(px, 200);
    EXPECT_FLOAT_EQ(py, 100);
    EXPECT_EQ(View_FindAtWindowPoint(410, 120, &px, &py), -1); // x = port right is outside
    Window_PointToRoom(210, 120, &rx, &ry, true);
    EXPECT_NEAR(rx, 200, 1e-3);
    EXPECT_NEAR(ry, 100, 1e-3);
    Window_PointToRoom(210, 120, &rx, &ry, false);
    EXPECT_NEAR(rx, 100, 1e-3);
    EXPECT_NEAR(ry, 50, 1e-3);
}

} // namespace
