// Event dispatch over loaded objects: inherited events and event_object,
// event_inherited, recursion depth, the pending-room-change filters, the
// event builtins, and the display names of events and keys.
#include <gtest/gtest.h>

#include "game/Event.h"
#include "game/Object.h"
#include "tests/game/GameTestFixture.h"
#include "vm/Error.h"
#include "vm/NeighbourServices.h"

using namespace gametest;

namespace {

// Runs event code through the real dispatcher and judges it by the lines it leaves in g_Log.
// LoadHierarchy must come first: it builds and loads the objects whose indices Spawn and the
// expected lines refer to. A test then dispatches on one instance with Instance_PerformEvent, or
// over the room with Event_PerformAll, and compares tag, type, number, object and id. The
// dispatcher's state lives in globals (current type, number, object, depth, pending room change),
// so several tests plant values there and check what is left afterwards. The name test runs
// without the fixture and resets the globals it touches.
class EventTest : public GameTest {
protected:
    // 0 parent: Create, Step, Draw, User 0. 1 child of 0: Create and Draw,
    // both continuing with event_inherited. 2 grandchild of 1: nothing.
    // 3 recursive: Create performs its own Create. 4 user: event_user(3)
    // and event_perform_object(0, Step) in its Step. 5: Clean-up, Alarm 0,
    // Step, Destroy, Other 4, PreCreate, Draw (the filter table).
    void LoadHierarchy()
    {
        qvgame::GameWriter game;
        auto parent = Object("obj_parent");
        AddLogEvent(game, parent, 0, 0, "parent_create");
        AddLogEvent(game, parent, 3, 0, "parent_step");
        AddLogEvent(game, parent, 8, 0, "parent_draw");
        AddLogEvent(game, parent, 7, 10, "parent_user0");
        auto child = Object("obj_child", 0);
        // popz.v drops the value the call leaves on the stack. AddLogEvent puts this text after
        // the logging call, so a child's line comes before its parent's.
        const std::string inherited = "call.i event_inherited argc=0\npopz.v\n";
        AddLogEvent(game, child, 0, 0, "child_create", inherited);
        AddLogEvent(game, child, 8, 0, "child_draw", inherited);
        auto grandchild = Object("obj_grandchild", 1);
        // Arguments 0, 0 make event_perform run Create again. Each level logs before it nests, so
        // the number of lines equals the number of levels entered.
        auto recursive = Object("obj_recursive");
        AddLogEvent(game, recursive, 0, 0, "rec",
                    "push.i 0\nconv.i.v\npush.i 0\nconv.i.v\ncall.i event_perform argc=2\npopz.v\n");
        auto user = Object("obj_user");
        // Number 13 is 10 + 3: event_user(3) in the Step below must land here.
        AddLogEvent(game, user, 7, 13, "user3");
        // The first group calls event_user(3). The second passes 0, 3, 0, which reads the same in
        // either push order: object 0, type 3 (Step), number 0.
        AddLogEvent(game, user, 3, 0, "user_step",
                    "push.i 3\nconv.i.v\ncall.i event_user argc=1\npopz.v\n"
                    "push.i 0\nconv.i.v\npush.i 3\nconv.i.v\npush.i 0\nconv.i.v\n"
                    "call.i event_perform_object argc=3\npopz.v\n");
        auto filters = Object("obj_filters");
        // All of these sit under number 0, the number the filter test dispatches with, and each
        // logs one line, so a log size of 1 or 0 tells whether the event ran.
        for (int32_t type : {0, 1, 2, 3, 7, 8, 12, 14}) AddLogEvent(game, filters, type, 0, "f" + std::to_string(type));
        // The position in this list is the object index, so the parent arguments 0 and 1 above and
        // each Spawn call depend on this order.
        game.objects = {parent, child, grandchild, recursive, user, filters};
        Load(game);
    }
};

// Covers both ways up the parent chain: an event an object lacks is taken from its nearest
// ancestor, and event_inherited goes on from the object that defined the running code.
TEST_F(EventTest, InheritedEventsRunWithTheDefiningObjectAndEventInheritedWalksUp)
{
    LoadHierarchy();
    CInstance* g = Spawn(2, 100001);
    CInstance* c = Spawn(1, 100002);
    // Neither object 2 nor object 1 has a Step, so object 0's runs, two levels up.
    EXPECT_TRUE(Instance_PerformEvent(g, g, 3, 0));
    EXPECT_TRUE(Instance_PerformEvent(g, g, 0, 0));
    EXPECT_TRUE(Instance_PerformEvent(c, c, 8, 0));
    // An event nobody defines dispatches (true) but runs nothing.
    EXPECT_TRUE(Instance_PerformEvent(c, c, 3, 2));
    // The fourth field is the object that defined the code, not the instance's own. Instance
    // 100001 is of object 2, yet its Create logs object 1 and then object 0.
    const std::vector<std::string> expected = {
        "parent_step:3:0:0:100001", "child_create:0:0:1:100001", "parent_create:0:0:0:100001",
        "child_draw:8:0:1:100002",  "parent_draw:8:0:0:100002",
    };
    EXPECT_EQ(g_Log, expected);
    // The descendants' maps hold the very same CEvent.
    EXPECT_EQ(Object_Find(2)->GetEvent(0, 0), Object_Find(1)->GetEvent(0, 0));
    EXPECT_EQ(Object_Find(2)->GetEvent(3, 0), Object_Find(0)->GetEvent(3, 0));
    // The shared event names its definer, 1, even when it is reached through object 2.
    EXPECT_EQ(Object_Find(1)->GetEvent(0, 0)->objectIndex, 1);
    // The context is restored after every dispatch.
    EXPECT_EQ(Event_RecursionDepth(), 0);
}

TEST_F(EventTest, EventInheritedWithoutAnAncestorEventDoesNothing)
{
    LoadHierarchy();
    CInstance* p = Spawn(0, 100001);
    // Parent has Draw; its parent index is -1, so event_inherited inside the
    // parent's own Draw finds nothing to run.
    g_CurrentEventObject = 0;
    g_CurrentEventType = 8;
    g_CurrentEventNumber = 0;
    // Start object -1 ends the walk at once. The result is still true: having nothing to run is
    // not a failed dispatch.
    EXPECT_TRUE(Instance_PerformEventForObject(p, p, -1, 8, 0, false));
    EXPECT_TRUE(g_Log.empty());
}

// Uses the Create that performs itself, so only the depth limit can end the run.
TEST_F(EventTest, NestingPast32ReportsTheDepthFailureAndRestoresTheContext)
{
    LoadHierarchy();
    CInstance* r = Spawn(3, 100001);
    // Type 3, number 1 and object 77 differ from what the nested Create sets (0, 0, 3), so a level
    // that failed to restore them would show up below.
    g_CurrentEventType = 3;
    g_CurrentEventNumber = 1;
    g_CurrentEventObject = 77;
    EXPECT_THROW(Instance_PerformEvent(r, r, 0, 0), ErrorStop);
    // 32 levels logged, so it is the 33rd dispatch that is refused, before its code runs.
    EXPECT_EQ(g_Log.size(), 32u);
    ASSERT_EQ(g_Errors.size(), 1u);
    EXPECT_EQ(g_Errors[0],
              "PerformEvent recursion depth failure - check for infinite loops, check objects for parenting");
    // The error leaves as an exception, so each of the nested levels has to undo its own depth and
    // context while unwinding.
    EXPECT_EQ(Event_RecursionDepth(), 0);
    EXPECT_EQ(g_CurrentEventType, 3);
    EXPECT_EQ(g_CurrentEventNumber, 1);
    EXPECT_EQ(g_CurrentEventObject, 77);
}

TEST_F(EventTest, EventUserAndEventPerformObject)
{
    LoadHierarchy();
    CInstance* u = Spawn(4, 100001);
    EXPECT_TRUE(Instance_PerformEvent(u, u, 3, 0));
    // In the last line the object is 0 while the id is still 100001: event_perform_object borrows
    // another object's code but keeps self, though object 4 is no child of object 0.
    const std::vector<std::string> expected = {"user_step:3:0:4:100001", "user3:7:13:4:100001",
                                               "parent_step:3:0:0:100001"};
    EXPECT_EQ(g_Log, expected);
}

TEST_F(EventTest, PendingRoomChangeFiltersEvents)
{
    LoadHierarchy();
    CInstance* plain = Spawn(5, 100001);
    CInstance* persistent = Spawn(5, 100002);
    persistent->instanceFlags |= IF_PERSISTENT;
    CInstance* ui = Spawn(5, 100003);
    ui->instanceFlags |= IF_ON_UI_LAYER;
    // Any value but ROOM_CHANGE_NONE would mean no filtering here, so the table below depends on
    // this staying set.
    g_PendingRoomChange = 3;
    struct Case {
        CInstance* instance;
        bool roomPersistent;
        int32_t type;
        bool runs;
    } cases[] = {
        // Non-persistent instance, non-persistent room: only Clean-up.
        {plain, false, 0, false}, {plain, false, 1, false}, {plain, false, 3, false}, {plain, false, 12, true},
        // Persistent instance: Create, Destroy, Alarm, Other, PreCreate; not Step or Draw.
        {persistent, false, 0, true}, {persistent, false, 1, true}, {persistent, false, 2, true},
        {persistent, false, 7, true}, {persistent, false, 14, true}, {persistent, false, 3, false},
        {persistent, false, 8, false},
        // Any instance of a persistent room.
        {plain, true, 1, true}, {plain, true, 8, false},
        // UI-layer instances run everything.
        {ui, false, 3, true}, {ui, false, 8, true},
    };
    for (const Case& c : cases) {
        // The dispatcher sees this because g_RoomInstances points at m_room.
        m_room.persistent = c.roomPersistent;
        g_Log.clear();
        // The result tells whether the filter let the event through, and the log whether its code
        // ran. Both are checked because an event without code also returns true.
        const bool dispatched = Instance_PerformEvent(c.instance, c.instance, c.type, 0);
        EXPECT_EQ(dispatched, c.runs) << c.instance->id << " type " << c.type;
        EXPECT_EQ(g_Log.size(), c.runs ? 1u : 0u) << c.instance->id << " type " << c.type;
    }
    // Clean-up needs the created bit and no unreported error.
    plain->instanceFlags &= ~IF_CREATED;
    // Clean-up passed for this same instance in the table, so only the cleared bit can make it
    // fail now.
    EXPECT_FALSE(Instance_PerformEvent(plain, plain, 12, 0));
    plain->instanceFlags |= IF_CREATED;
    g_ErrorOccurred = true;
    EXPECT_FALSE(Instance_PerformEvent(plain, plain, 12, 0));
    // Cleared again so that the last check fails for the missing room alone.
    g_ErrorOccurred = false;
    // No room: nothing dispatches.
    g_PendingRoomChange = ROOM_CHANGE_NONE;
    g_RoomInstances = nullptr;
    EXPECT_FALSE(Instance_PerformEvent(plain, plain, 0, 0));
}

TEST_F(EventTest, PerformAllVisitsPresentInstancesInListOrder)
{
    LoadHierarchy();
    Spawn(0, 100001);
    CInstance* gone = Spawn(0, 100002);
    // Only the flag is set. The instance stays on the room's active list, so the walk itself has
    // to skip it, as it does the deactivated one below.
    gone->instanceFlags |= IF_DESTROYED;
    Spawn(1, 100003);
    Spawn(2, 100004)->instanceFlags |= IF_DEACTIVATED;
    Event_PerformAll(3, 0);
    // Instance 100003 is of object 1 but logs object 0, from which it inherits Step.
    const std::vector<std::string> expected = {"parent_step:3:0:0:100001", "parent_step:3:0:0:100003"};
    EXPECT_EQ(g_Log, expected);
    g_Log.clear();
    g_PendingRoomChange = ROOM_CHANGE_END;
    Event_PerformAll(3, 0);
    EXPECT_TRUE(g_Log.empty());
}

TEST_F(EventTest, DispatchOnANonInstanceIsReported)
{
    LoadHierarchy();
    CScriptObject* plain = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    // The struct has no instance fields behind the cast pointer, so its kind has to be checked
    // before any of them is read.
    EXPECT_THROW(Instance_PerformEventForObject(reinterpret_cast<CInstance*>(plain), nullptr, 0, 3, 0, false),
                 ErrorStop);
    EXPECT_EQ(g_Errors.back(), "Attempt to dispatch event on non-instance object");
    // The struct is not in m_spawned, so it is given back here and not by TearDown.
    CScriptObject::Recycle(plain, false);
}

TEST(EventNames, EventAndKeyNames)
{
    // The number means something different for each type: an alarm, a key code, or an offset
    // within a group, as with 13, which is user event 3 (13 - 10), and 57, which is view 7 (57 -
    // 50). Numbers without an entry must give a placeholder text, not a failed lookup.
    struct Case {
        int32_t type, number;
        const char* name;
    } cases[] = {
        {0, 0, "Create Event"},
        {1, 0, "Destroy Event"},
        {14, 0, "PreCreate Event"},
        {8, 64, "Draw Event"},
        {2, 11, "Alarm Event for alarm 11"},
        {3, 2, " Step Event2"},
        {4, 999, " Step Event<undefined>"},
        {5, 65, "Keyboard Event for A-key Key"},
        {9, 97, "Key Press Event for Keypad-1 Key"},
        {10, 123, "Key Release Event for F12 Key"},
        {5, 300, "Keyboard Event for <unknown> Key"},
        {6, 4, "Mouse Event for Left Pressed"},
        {6, 43, "Mouse Event for Joystick 2 Button 8"},
        {6, 61, "Mouse Event for Mouse Wheel Down"},
        {6, 12, "Mouse Event for <unknown>"},
        {7, 13, "Other Event: User Defined 3"},
        {7, 57, "Other Event: Boundary View 7"},
        {7, 59, "Other Event: <unknown>"},
        {7, 72, "Async Event: Save-Load"},
        {7, 64, "Async Event: <unknown>"},
        {11, 0, "<Unknown Event>"},
        {12, 0, "<Unknown Event>"},
        {13, 0, "<Unknown Event>"},
    };
    Event_InstallNames();
    for (const Case& c : cases) {
        // The name functions take no arguments; they read the current event from these globals.
        g_CurrentEventType = c.type;
        g_CurrentEventNumber = c.number;
        EXPECT_STREQ(Event_GetDisplayName(), c.name) << c.type << "/" << c.number;
        // The error channel's name lookup reaches the same table.
        EXPECT_STREQ(Event_GetName(), c.name);
    }
    // Without the fixture there is no TearDown, and GameTest::SetUp does not reset the current
    // type and number, so they are put back here.
    g_EventNameHook = nullptr;
    g_CurrentEventType = 0;
    g_CurrentEventNumber = 0;
    // Key 0 has a name of its own, unlike an index outside the table such as -1 below.
    EXPECT_STREQ(Key_GetName(0), "<no key>");
    EXPECT_STREQ(Key_GetName(48), "0-key");
    EXPECT_STREQ(Key_GetName(111), "Keypad /");
    EXPECT_STREQ(Key_GetName(46), "<Delete>");
    EXPECT_STREQ(Key_GetName(-1), "<unknown>");
}

} // namespace
