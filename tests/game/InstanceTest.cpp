// The instance record (defaults, id map, activation, copying), iteration of
// targets, the per-instance built-in variables and the growable arrays.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Platform/MemoryManager.h"
#include "game/DynamicArray.h"
#include "game/Instance.h"
#include "game/InstanceIterator.h"
#include "game/InstanceVariables.h"
#include "game/Object.h"
#include "game/Sprite.h"
#include "runner/LoadGameData.h"
#include "tests/game/GameTestFixture.h"
#include "vm/Opcodes.h"
#include "vm/RValueConvert.h"
#include "vm/Variable.h"
#include "vm/VariableAccess.h"
#include "vm/VariableMap.h"

using namespace gametest;

namespace {

// Checks instance records from both sides: tests change them through the engine's own calls and
// read the fields, or set the fields and read them through the variable table. LoadFamily must run
// before instances are made, since the constructor looks up the object and joins its lists. Visit,
// Get, Set and Real wrap the iterator and the built-in accessors that the tests share. Object
// changes and activation take effect in two steps, with a pending list in between, and several
// tests look at the state before that list is applied. Instances in m_spawned are freed by
// TearDown; others are locals or are deleted by the test.
class InstanceTest : public GameTest {
protected:
    // 0 A, 1 B child of A, 2 C child of B, 3 D.
    void LoadFamily()
    {
        qvgame::GameWriter game;
        auto a = Object("A");
        // A and D carry settings unlike the defaults, so a test can tell a value taken from the
        // object from one the constructor set.
        a.depth = 7;
        a.solid = true;
        auto b = Object("B", 0);
        auto c = Object("C", 1);
        auto d = Object("D");
        d.visible = false;
        d.persistent = true;
        game.objects = {a, b, c, d};
        Load(game);
    }

    std::vector<int32_t> Visit(int32_t target, CScriptObject* self = nullptr, bool includeDeactivated = false)
    {
        std::vector<int32_t> ids;
        CInstanceIterator it;
        // Init already stands on the first match, so the loop reads Current before it calls Next.
        // An instance met twice is listed twice.
        it.Init(target, self, nullptr, includeDeactivated);
        for (CScriptObject* o = it.Current(); o != nullptr; it.Next(), o = it.Current())
            ids.push_back(o->objectKind == OBJECT_KIND_INSTANCE ? static_cast<CInstance*>(o)->id : -5);
        return ids;
    }

    // Looks the name up on each call, so it follows the table now installed.
    RValue Get(CInstance* i, const char* name, int32_t index = VM_NO_ARRAY_INDEX)
    {
        RValue r;
        RValue_SetUndefined(&r);
        EXPECT_TRUE(Variable_GetValue(i, Slot(name), index, &r, false)) << name;
        return r;
    }
    void Set(CInstance* i, const char* name, double v, int32_t index = VM_NO_ARRAY_INDEX)
    {
        RValue value = RValue_MakeReal(v);
        EXPECT_TRUE(Variable_SetValue(i, Slot(name), index, &value)) << name;
    }
    // Also checks the kind, so that a reference or an undefined value cannot pass as a number.
    double Real(CInstance* i, const char* name, int32_t index = VM_NO_ARRAY_INDEX)
    {
        RValue r = Get(i, name, index);
        EXPECT_EQ(r.kind, VALUE_REAL) << name;
        return r.real;
    }
};

TEST_F(InstanceTest, ConstructionDefaultsAndObjectAttachment)
{
    LoadFamily();
    // A local instance: its destructor takes it off the object lists at the end of the test.
    CInstance i(10.5f, -3.0f, 100001, 0, true);
    EXPECT_EQ(i.objectKind, OBJECT_KIND_INSTANCE);
    ASSERT_NE(i.prototype, nullptr);
    EXPECT_STREQ(i.prototype->className, "[[Instance]]");
    EXPECT_EQ(i.className, nullptr);
    EXPECT_EQ(i.imageSpeed, 1.0f);
    EXPECT_EQ(i.imageXScale, 1.0f);
    EXPECT_EQ(i.imageYScale, 1.0f);
    EXPECT_EQ(i.imageAlpha, 1.0f);
    EXPECT_EQ(i.imageBlend, 0xFFFFFFu);
    EXPECT_EQ(i.gravityDirection, 270.0f);
    for (int32_t a : i.alarm) EXPECT_EQ(a, -1);
    EXPECT_EQ(i.layer, -1);
    // The start and previous positions come from the constructor's arguments, not from a later
    // step.
    EXPECT_EQ(i.xstart, 10.5f);
    EXPECT_EQ(i.yprevious, -3.0f);
    EXPECT_TRUE(i.instanceFlags & IF_DRAWN_BY_SEQUENCE);
    EXPECT_FALSE(i.instanceFlags & IF_DEFAULT_DRAW);
    EXPECT_TRUE(i.instanceFlags & IF_SOLID);
    EXPECT_TRUE(i.instanceFlags & IF_VISIBLE);
    // Depth 7 and the solid bit above come from object A.
    EXPECT_EQ(i.depth, 7.0f);
    EXPECT_EQ(Object_Find(0)->ownInstances.count, 1);
    EXPECT_EQ(Object_Find(0)->allInstances.count, 1);
    // Setting the value already held returns without working out the default-draw bit. It takes
    // the explicit update below to set it.
    i.SetImageXScale(1.0f); // unchanged: the bit stays clear
    EXPECT_FALSE(i.instanceFlags & IF_DEFAULT_DRAW);
    i.UpdateDefaultDrawFlag();
    EXPECT_TRUE(i.instanceFlags & IF_DEFAULT_DRAW);

    CInstance none(0, 0, 100002, -1, true);
    // An object index of 0 is therefore no proof of an object; the pointer has to be tested.
    EXPECT_EQ(none.objectIndex, 0);
    EXPECT_EQ(none.object, nullptr); // -1 is stored as 0 but names no object
    // Index 99 lies beyond the four loaded objects.
    CInstance missing(0, 0, 100003, 99, true);
    EXPECT_EQ(missing.object, nullptr);
    EXPECT_EQ(missing.spriteIndex, -1);

    // The lists follow the instance through its descendants.
    CInstance c(0, 0, 100004, 2, true);
    // A's full list holds i and c. B's holds only c, which is also the one entry on C's own list.
    EXPECT_EQ(Object_Find(0)->allInstances.count, 2);
    EXPECT_EQ(Object_Find(1)->allInstances.count, 1);
    EXPECT_EQ(Object_Find(2)->ownInstances.count, 1);
}

// Instance records come from a pool of their own: released records are
// taken again without new heap blocks, and count as free memory meanwhile.
TEST_F(InstanceTest, ReleasedRecordsAreReusedAndCountAsFree)
{
    LoadFamily();
    constexpr int kCount = 600;
    auto make = [](std::vector<CInstance*>* out) {
        for (int k = 0; k < kCount; ++k) out->push_back(new CInstance(0.0f, 0.0f, 300000 + k, 0, false));
    };
    std::vector<CInstance*> first;
    // Reserved up front so that growth of the vector does not disturb the memory figures.
    first.reserve(kCount);
    make(&first);
    int64_t used, freeAlive, freeReleased, peak;
    MemoryManager_Usage(&used, &freeAlive, &peak);
    for (CInstance* i : first) delete i;
    MemoryManager_Usage(&used, &freeReleased, &peak);
    // A lower bound: the 600 released records must count as free, whatever else the pool adds to
    // the figure.
    EXPECT_GE(freeReleased - freeAlive, int64_t(kCount) * int64_t(sizeof(CInstance)));

    std::vector<CInstance*> second;
    // Must come before the heap0 snapshot, so that only the records themselves could add blocks
    // between the two readings.
    second.reserve(kCount);
    MemoryStatistics heap0, heap1;
    MemoryManager::GetStatistics(&heap0);
    make(&second);
    MemoryManager::GetStatistics(&heap1);
    EXPECT_EQ(heap1.blockCount, heap0.blockCount) << "records made again took new heap blocks";
    for (CInstance* i : second) {
        EXPECT_NE(MemoryManager::FindPool(i), nullptr);
        // A record taken again must be set up afresh, with default colour and no variables left
        // from its former use.
        EXPECT_EQ(i->imageBlend, 0xFFFFFFu);
        EXPECT_TRUE(i->variables == nullptr || i->variables->count == 0);
    }
    for (CInstance* i : second) delete i;
}

TEST_F(InstanceTest, IdMapBucketsAndLookups)
{
    LoadFamily();
    std::vector<CInstance*> made;
    for (int32_t k = 0; k < 4; ++k) {
        // The ids 100000, 100512, 101024 and 101536 all leave 160 when divided by 512, which makes
        // them collide in a table whose size divides 512.
        auto* i = new CInstance(0, 0, 100000 + 512 * k, 3, false);
        CInstance::AddToIdMap(i);
        made.push_back(i);
    }
    EXPECT_EQ(CInstance::IdMapCount(), 4);
    for (int32_t k = 0; k < 4; ++k) EXPECT_EQ(CInstance::Find(100000 + 512 * k), made[k]);
    EXPECT_EQ(CInstance::Find(-5), nullptr);
    EXPECT_EQ(CInstance::Find(100001), nullptr);
    CInstance::RemoveFromIdMap(made[1]);
    EXPECT_EQ(CInstance::Find(100512), nullptr);
    // Removing the second id must not cut off those that share its bucket.
    EXPECT_EQ(CInstance::Find(101536), made[3]);
    CInstance::RemoveFromIdMap(made[1]); // nothing left to remove
    EXPECT_EQ(CInstance::IdMapCount(), 3);
    // No longer in the map, so the Instance_DeleteAll below does not reach it and the test frees
    // it.
    delete made[1];
    Instance_DeleteAll();
    EXPECT_EQ(CInstance::IdMapCount(), 0);
    EXPECT_EQ(CInstance::Find(100000), nullptr);
}

TEST_F(InstanceTest, ActivationAndDeactivationFeedThePendingSet)
{
    LoadFamily();
    CInstance* i = Spawn(3, 100001);
    // Cleared by hand before each step, so that the flag shows what that step alone did.
    g_InstanceActivationListsDirty = false;
    CInstance::Deactivate(i);
    EXPECT_TRUE(g_InstanceActivationListsDirty);
    g_InstanceActivationListsDirty = false;
    CInstance::Deactivate(i);
    // Deactivating twice changes nothing the second time, and the set still holds one entry.
    EXPECT_FALSE(g_InstanceActivationListsDirty);
    EXPECT_EQ(PendingActivation_Count(), 1);
    // Activated in the same phase: bit 19 still clear, the set keeps one entry.
    CInstance::Activate(i);
    EXPECT_FALSE(i->instanceFlags & IF_DEACTIVATED);
    EXPECT_TRUE(i->instanceFlags & IF_BBOX_DIRTY);
    EXPECT_EQ(PendingActivation_Count(), 1);
    // Emptied so that the next entry can only come from the activation that follows.
    PendingActivation_Clear();
    // On the inactive list, activation enters the set.
    i->instanceFlags |= IF_ON_INACTIVE_LIST | IF_DEACTIVATED;
    CInstance::Activate(i);
    EXPECT_TRUE(PendingActivation_Contains(i));
    // Freed instances leave the deferred lists.
    Run_ForgetDeferredInstance(i);
    // The set holds plain pointers, so an instance about to be freed has to be taken out.
    EXPECT_EQ(PendingActivation_Count(), 0);
}

TEST_F(InstanceTest, CopyFromTakesTheRecordButNotTheLinks)
{
    LoadFamily();
    CInstance* source = Spawn(1, 100001, 4, 5);
    // Values unlike the defaults, so that each copied field can be told from a freshly built one.
    source->speed = 3;
    source->alarm[4] = 9;
    source->layer = 12;
    source->instanceFlags |= IF_DESTROYED | IF_DEACTIVATED | IF_ON_LAYER;
    source->AddRealAt(100000, 42.0);
    // Gives the source its path and timeline state, which instances do not have from the start.
    source->SetTimelineSpeed(2.5f);
    // Starts as object 3, so the copy also has to move it between object lists.
    CInstance target(0, 0, 100002, 3, true);
    target.eventPassStamp = 99;
    target.CopyFrom(source, true);
    EXPECT_EQ(target.id, 100001);
    EXPECT_EQ(target.x, 4.0f);
    EXPECT_EQ(target.speed, 3.0f);
    EXPECT_EQ(target.alarm[4], 9);
    EXPECT_EQ(target.layer, 12);
    // The flags are taken whole, destroyed and deactivated bits included.
    EXPECT_EQ(target.instanceFlags, source->instanceFlags);
    EXPECT_EQ(target.object, Object_Find(1));
    // The target has left D's list and joined B's, where the source already is: 0 and 2 entries.
    EXPECT_EQ(Object_Find(3)->ownInstances.count, 0);
    EXPECT_EQ(Object_Find(1)->ownInstances.count, 2);
    // The pass stamp belongs to the target and stays 99.
    EXPECT_EQ(target.eventPassStamp, 99);
    ASSERT_NE(target.pathState, nullptr);
    EXPECT_EQ(target.pathState->timelineSpeed, 2.5f);
    ASSERT_NE(target.FindOwnSlot(100000), nullptr);
    EXPECT_EQ(target.FindOwnSlot(100000)->real, 42.0);
    // No state on the source: none is made on the copy.
    CInstance plain(0, 0, 100003, 3, false);
    CInstance copy(0, 0, 100004, 3, false);
    copy.CopyFrom(&plain, false);
    EXPECT_EQ(copy.pathState, nullptr);
}

TEST_F(InstanceTest, IterationOfTargets)
{
    LoadFamily();
    CInstance* a = Spawn(0, 100001);
    Spawn(1, 100002);
    Spawn(2, 100003);
    Spawn(3, 100004);
    // An object target takes in its descendants: A gives A, B and C, while D stands outside the
    // family.
    EXPECT_EQ(Visit(0), (std::vector<int32_t>{100001, 100002, 100003}));
    EXPECT_EQ(Visit(1), (std::vector<int32_t>{100002, 100003}));
    // Target -3 visits the whole room, -1 only self, and 100004 the one instance with that id. An
    // id nobody has, -4, and an object that does not exist visit nothing rather than fail.
    EXPECT_EQ(Visit(-3), (std::vector<int32_t>{100001, 100002, 100003, 100004}));
    EXPECT_EQ(Visit(-1, a), (std::vector<int32_t>{100001}));
    EXPECT_EQ(Visit(100004), (std::vector<int32_t>{100004}));
    EXPECT_TRUE(Visit(100099).empty());
    EXPECT_TRUE(Visit(-4).empty());
    EXPECT_TRUE(Visit(42).empty());
    // Without a current room even the whole-room target is empty. The room is put back for the
    // checks that follow.
    g_RoomInstances = nullptr;
    EXPECT_TRUE(Visit(-3).empty());
    g_RoomInstances = &m_room;

    // An instance changing from D into C is visited through the changed list
    // until the deferred changes move it.
    CInstance* d = m_spawned[3];
    // ChangeObject sets the new object at once but leaves the object lists alone until
    // ChangedObjects_Apply.
    d->ChangeObject(2);
    EXPECT_EQ(Visit(2), (std::vector<int32_t>{100003, 100004}));
    EXPECT_EQ(Visit(3), (std::vector<int32_t>{100004})); // still on D's list
    ChangedObjects_Apply();
    EXPECT_EQ(Visit(2), (std::vector<int32_t>{100003, 100004}));
    EXPECT_TRUE(Visit(3).empty());

    // An activated instance still on the inactive list; then the room's
    // deactivated instances on request.
    auto* sleeper = new CInstance(0, 0, 100005, 3, false);
    m_spawned.push_back(sleeper);
    m_room.inactive.Append(sleeper);
    // These bits have to agree with the list the instance is on, as Activate goes by them.
    sleeper->instanceFlags |= IF_ON_INACTIVE_LIST | IF_DEACTIVATED;
    EXPECT_TRUE(Visit(3).empty());
    EXPECT_EQ(Visit(3, nullptr, true), (std::vector<int32_t>{100005}));
    CInstance::Activate(sleeper);
    EXPECT_EQ(Visit(3), (std::vector<int32_t>{100005}));
}

TEST_F(InstanceTest, ObjectWalksMeetEachInstanceOnce)
{
    LoadFamily();
    Spawn(1, 100001);
    CInstance* moving = Spawn(1, 100002);
    Spawn(2, 100003)->instanceFlags &= ~IF_CREATED;
    // Until the change is applied it sits on B's list and on the changed list, so the iterator
    // reaches it by both routes.
    moving->ChangeObject(2); // B -> C, both under A: met twice by the iterator
    EXPECT_EQ(Visit(0), (std::vector<int32_t>{100001, 100002, 100003, 100002}));
    std::vector<int32_t> seen;
    g_VariableInstanceServices.forEachActive(
        0,
        [](CScriptObject* o, void* user) {
            static_cast<std::vector<int32_t>*>(user)->push_back(static_cast<CInstance*>(o)->id);
            // The walk went on to all three instances with this result.
            return true;
        },
        &seen);
    // The moving instance comes up once here. Instance 100003 is included although it is not yet
    // created.
    EXPECT_EQ(seen, (std::vector<int32_t>{100001, 100002, 100003}));
    // The with-statement's gathering also drops instances not yet created.
    CInstance* out[8];
    // Two of three: 100003 lacks the created bit. The moving instance is again counted once.
    ASSERT_EQ(InstanceList_GatherObject(0, out, 8), 2);
    EXPECT_EQ(out[0]->id, 100001);
    EXPECT_EQ(out[1]->id, 100002);
    // Both leave the gathering list empty.
    EXPECT_FALSE(moving->gatherNode.Linked());
}

TEST_F(InstanceTest, AnInstanceFreedDuringAPendingChangeLeavesItsOldLists)
{
    LoadFamily();
    auto* i = new CInstance(0, 0, 100001, 1, true);
    i->ChangeObject(3);
    // At this point the instance is still on the lists of B and A, although it is to become a D.
    EXPECT_EQ(ChangedObjects_Count(), 1);
    delete i;
    EXPECT_EQ(ChangedObjects_Count(), 0);
    // The destructor has to leave the lists the instance is really on, B's and its ancestor A's,
    // and not those of its new object.
    EXPECT_EQ(Object_Find(1)->ownInstances.count, 0);
    EXPECT_EQ(Object_Find(0)->allInstances.count, 0);
    // D's list was never joined, so it must not be touched either.
    EXPECT_EQ(Object_Find(3)->allInstances.count, 0);
}

TEST_F(InstanceTest, VariableAccessReachesRealInstances)
{
    LoadFamily();
    CInstance* a = Spawn(0, 100001);
    CInstance* c = Spawn(2, 100002);
    Spawn(3, 100003)->instanceFlags |= IF_DEACTIVATED;
    RValue v = RValue_MakeReal(12);
    // A write to an object target reaches each active instance of it and its descendants: c is two
    // levels below A.
    EXPECT_TRUE(Variable_SetValueOnTarget(0, Slot("x"), VM_NO_ARRAY_INDEX, &v));
    EXPECT_EQ(a->x, 12.0f);
    EXPECT_EQ(c->x, 12.0f);
    RValue r;
    // A target of this size is an instance id, not an object index.
    EXPECT_TRUE(Variable_GetValueOnTarget(100002, Slot("x"), VM_NO_ARRAY_INDEX, &r, false));
    EXPECT_EQ(r.real, 12.0);
    // B has no instance of its own; the one found is of its child C.
    EXPECT_EQ(Object_FindFirstInstance(1), c);
    EXPECT_THROW(Object_FindFirstInstance(3), ErrorStop); // its one instance is deactivated
    EXPECT_EQ(g_Errors.back(), "Unable to find any instance for object index '3' name 'D'");
    // An object exists whether or not it has an active instance; index 9 was never loaded.
    EXPECT_TRUE(g_VariableInstanceServices.objectExists(3));
    EXPECT_FALSE(g_VariableInstanceServices.objectExists(9));
}

TEST_F(InstanceTest, BuiltInTableOrderAndWritability)
{
    // No game is needed, since SetUp has filled the table. Ids follow the order of registration,
    // so adding or moving an entry shifts the later ones: 93 entries end at id 92.
    EXPECT_EQ(Variable_BuiltIn_Count(), 93);
    EXPECT_EQ(Variable_BuiltIn_Find("x"), 0);
    EXPECT_EQ(Variable_BuiltIn_Find("alarm"), 16);
    EXPECT_EQ(Variable_BuiltIn_Find("phy_rotation"), 57);
    EXPECT_EQ(Variable_BuiltIn_Find("drawn_by_sequence"), 92);
    int32_t writable = 0;
    for (int32_t id = 0; id < 93; ++id) writable += Variable_BuiltIn_Get(id)->writable ? 1 : 0;
    // The other 39 entries are read-only.
    EXPECT_EQ(writable, 54);
}

TEST_F(InstanceTest, MotionVariablesStayConsistent)
{
    LoadFamily();
    CInstance* i = Spawn(3, 100001);
    // Setting either component derives speed and direction. With 3 and -4 the speed is 5 and the
    // direction 53.13 degrees, as y grows downwards and angles run counterclockwise.
    Set(i, "hspeed", 3);
    Set(i, "vspeed", -4);
    EXPECT_EQ(Real(i, "speed"), 5.0);
    EXPECT_NEAR(Real(i, "direction"), 53.13, 0.01);
    Set(i, "hspeed", 0);
    Set(i, "vspeed", 4);
    // Straight down, vspeed 4, is 270 rather than 90.
    EXPECT_EQ(Real(i, "direction"), 270.0);
    Set(i, "speed", 0);
    // Speed 0 has no direction of its own, so the last one is kept for when the speed comes back.
    EXPECT_EQ(Real(i, "direction"), 270.0);
    EXPECT_EQ(Real(i, "hspeed"), 0.0);
    EXPECT_EQ(Real(i, "vspeed"), 0.0);
    Set(i, "speed", 1);
    // Directions are brought into one turn: -90 becomes 270 here, and 720.5 becomes 0.5 below. The
    // components follow, with hspeed exactly 0.
    Set(i, "direction", -90);
    EXPECT_EQ(Real(i, "direction"), 270.0);
    EXPECT_EQ(Real(i, "hspeed"), 0.0);
    EXPECT_EQ(Real(i, "vspeed"), 1.0);
    Set(i, "direction", 720.5);
    EXPECT_EQ(Real(i, "direction"), 0.5);
    Set(i, "hspeed", -3);
    Set(i, "vspeed", 0);
    EXPECT_EQ(Real(i, "direction"), 180.0);
    EXPECT_EQ(Real(i, "speed"), 3.0);
    // The same hspeed again recomputes nothing.
    i->instanceFlags &= ~IF_BBOX_DIRTY;
    // Written straight to the field as a marker: a recomputation from hspeed -3 would turn 11 back
    // into 180.
    i->direction = 11.0f;
    Set(i, "hspeed", -3);
    EXPECT_EQ(i->direction, 11.0f);
    EXPECT_FALSE(i->instanceFlags & IF_BBOX_DIRTY);
    // The counterpart: x goes from 0 to 8, a real change, and marks the box.
    Set(i, "x", 8);
    EXPECT_TRUE(i->instanceFlags & IF_BBOX_DIRTY);
}

TEST_F(InstanceTest, FlagAlarmImageAndPathVariables)
{
    LoadFamily();
    CInstance* i = Spawn(3, 100001);
    // Alarm index rules and truncation.
    Set(i, "alarm", 7, 15);
    // Index 15 was written, yet the value lands in alarm 0, which is also what a read without an
    // index gives.
    EXPECT_EQ(i->alarm[0], 7);
    EXPECT_EQ(Real(i, "alarm"), 7.0);
    // The fraction is dropped towards zero, so -1.7 becomes -1 and not -2.
    Set(i, "alarm", -1.7, 2);
    EXPECT_EQ(i->alarm[2], -1);
    EXPECT_EQ(Real(i, "alarm", 11), -1.0);
    // Flag conversions: rounding (ties to even), threshold.
    struct FlagCase {
        const char* name;
        double value;
        uint32_t bit;
        bool on;
    } flags[] = {
        {"solid", 0.5, IF_SOLID, false},          {"solid", -1, IF_SOLID, true},
        {"solid", 0.6, IF_SOLID, true},           {"visible", 0, IF_VISIBLE, false},
        {"persistent", 1.5, IF_PERSISTENT, true}, {"timeline_running", -1, IF_TIMELINE_RUNNING, false},
        {"timeline_running", 1, IF_TIMELINE_RUNNING, true}, {"timeline_loop", 0.5, IF_TIMELINE_LOOP, false},
        {"drawn_by_sequence", 0, IF_DRAWN_BY_SEQUENCE, false},
    };
    // The flags do not share one rule. For solid, 0.5 rounds to 0 and is off, while -1 is nonzero
    // and on; for timeline_running the same -1 is off. The read must give exactly 1 or 0, not the
    // number written.
    for (const FlagCase& f : flags) {
        Set(i, f.name, f.value);
        EXPECT_EQ((i->instanceFlags & f.bit) != 0, f.on) << f.name << " " << f.value;
        RValue r = Get(i, f.name);
        EXPECT_EQ(r.kind, VALUE_REAL) << f.name;
        EXPECT_EQ(r.real, f.on ? 1.0 : 0.0) << f.name;
    }
    // image_single.
    i->imageIndex = 1.5f;
    // A negative value lets the animation run: speed 1, index untouched. The -3 itself is not
    // stored, so it reads back as -1.
    Set(i, "image_single", -3);
    EXPECT_EQ(i->imageSpeed, 1.0f);
    EXPECT_EQ(i->imageIndex, 1.5f);
    EXPECT_EQ(Real(i, "image_single"), -1.0);
    // Any frame number stops the animation, and the variable then reads as that frame.
    Set(i, "image_single", 2);
    EXPECT_EQ(i->imageSpeed, 0.0f);
    EXPECT_EQ(Real(i, "image_single"), 2.0);
    // Path and timeline values before and after the record exists.
    EXPECT_EQ(Real(i, "timeline_position"), -1.0);
    EXPECT_EQ(Real(i, "timeline_speed"), -1.0);
    EXPECT_EQ(Real(i, "path_scale"), 1.0);
    // The first write creates the record, and reads then come from its own defaults: path_scale
    // goes from 1 to 0 and timeline_speed from -1 to 1, though neither was written.
    Set(i, "path_speed", 2);
    EXPECT_EQ(Real(i, "path_scale"), 0.0);
    EXPECT_EQ(Real(i, "timeline_speed"), 1.0);
    Set(i, "path_position", 3);
    // The position is held to at most 1, so 3 is cut down.
    EXPECT_EQ(Real(i, "path_position"), 1.0);
    Set(i, "timeline_index", 2.5);
    RValue tl = Get(i, "timeline_index");
    EXPECT_EQ(tl.kind, VALUE_REF);
    // A reference carries its kind in the upper 32 bits and the index in the lower; 2.5 was cut to
    // index 2.
    EXPECT_EQ(tl.v64, (int64_t(0x1000007) << 32) | 2);
    // References and reals.
    RValue id = Get(i, "id");
    EXPECT_EQ(id.kind, VALUE_REF);
    EXPECT_EQ(id.v64, (int64_t(0x4000001) << 32) | 100001);
    RValue object = Get(i, "object_index");
    EXPECT_EQ(object.v64, (int64_t(0x1000000) << 32) | 3);
    RValue layer = Get(i, "layer");
    // Layer -1 fills only the lower half as 0xFFFFFFFF. Sign extension would overwrite the kind
    // above it.
    EXPECT_EQ(layer.v64, (int64_t(0x8000006) << 32) | 0xFFFFFFFFu);
    // Image fields and the default-draw bit.
    Set(i, "image_alpha", 1);
    EXPECT_TRUE(i->instanceFlags & IF_DEFAULT_DRAW);
    // 255 differs from the default 0xFFFFFF, so the default-draw bit has to go.
    Set(i, "image_blend", 255);
    EXPECT_FALSE(i->instanceFlags & IF_DEFAULT_DRAW);
    EXPECT_EQ(Real(i, "image_blend"), 255.0);
    // Read-only variables are refused by variable access.
    EXPECT_EQ(Variable_BuiltIn_Get(Slot("bbox_left"))->setter, nullptr);
}

TEST_F(InstanceTest, PhysicsVariablesWithoutABody)
{
    LoadFamily();
    CInstance* i = Spawn(3, 100001);
    // Reading without a body gives undefined quietly, whereas writing raises an error.
    EXPECT_EQ(Get(i, "phy_rotation").kind, VALUE_UNDEFINED);
    RValue one = RValue_MakeReal(1);
    EXPECT_THROW(Variable_SetValue(i, Slot("phy_rotation"), VM_NO_ARRAY_INDEX, &one), ErrorStop);
    EXPECT_EQ(g_Errors.back(),
              "Can not set the physics property for object \"D\", as physics have not been enabled for this object.");
    // The position setter reports the room's lack of physics, where phy_rotation reports the
    // object's.
    EXPECT_THROW(Variable_SetValue(i, Slot("phy_position_x"), VM_NO_ARRAY_INDEX, &one), ErrorStop);
    EXPECT_EQ(g_Errors.back(), "Can not set any physics properties as physics has not been in this room.");
    RValue r;
    EXPECT_THROW(Variable_GetValue(i, Slot("phy_collision_x"), VM_NO_ARRAY_INDEX, &r, false), ErrorStop);
    // No index was given, so the message shows the VM_NO_ARRAY_INDEX marker itself as a number.
    EXPECT_EQ(g_Errors.back(), "Invalid index passed to phy_collision_x -2147483648");
}

TEST_F(InstanceTest, BoundingBoxFromTheSprite)
{
    LoadFamily();
    SpriteInfo sprite;
    sprite.width = sprite.height = 16;
    sprite.originX = sprite.originY = 8;
    sprite.bboxLeft = sprite.bboxTop = 0;
    sprite.bboxRight = sprite.bboxBottom = 15;
    sprite.frameCount = 4;
    sprite.collisionKind = kCollisionRect;
    // The table and the sprite are locals and are handed over by pointer, so the table is unset at
    // the end of the test.
    const SpriteInfo* table[] = {&sprite};
    Sprite_SetTable(table, 1);
    CInstance* i = Spawn(3, 100001, 100, 50);
    i->SetSpriteIndex(0);
    // The left edge is 100 - 8 + 0 = 92. The right edge counts the last pixel in full: 100 - 8 +
    // 15 + 1 = 108.
    EXPECT_EQ(Real(i, "bbox_left"), 92.0);
    EXPECT_EQ(Real(i, "bbox_top"), 42.0);
    EXPECT_EQ(Real(i, "bbox_right"), 108.0);
    EXPECT_EQ(Real(i, "bbox_bottom"), 58.0);
    // With this option bit set, the extra pixel is not added: 107 and 57.
    g_OptionFlags |= 1ull << 27;
    // The box is kept until marked dirty, and changing an option does not mark it.
    i->MarkBBoxDirty();
    EXPECT_EQ(Real(i, "bbox_right"), 107.0);
    EXPECT_EQ(Real(i, "bbox_bottom"), 57.0);
    g_OptionFlags &= ~(1ull << 27);
    Set(i, "image_xscale", -1);
    // Mirroring swaps the edges, so they have to be put back in order, while sprite_width keeps
    // the sign: 16 * -1.
    EXPECT_LT(Real(i, "bbox_left"), Real(i, "bbox_right"));
    EXPECT_EQ(Real(i, "sprite_width"), -16.0);
    // Changing the sprite keeps an image index below the frame count.
    i->spriteIndex = -1;
    i->imageIndex = 3.9f;
    i->SetSpriteIndex(0);
    EXPECT_EQ(i->imageIndex, 3.9f);
    i->spriteIndex = -1;
    i->imageIndex = 6.5f;
    i->SetSpriteIndex(0);
    // 6.5 is past the 4 frames, so the index restarts at 0; 3.9 above was still inside.
    EXPECT_EQ(i->imageIndex, 0.0f);
    Sprite_SetTable(nullptr, 0);
}

TEST(GrowableArrays, DynamicAndPointerArrays)
{
    CDynamicArray<int32_t> ints;
    ints.SetLength(2);
    ints[0] = 7;
    ints[1] = 8;
    // The new value goes in at position 0 and the others move up by one.
    ints.InsertInt(0, 5);
    ASSERT_EQ(ints.length, 3);
    EXPECT_EQ(ints[0], 5);
    EXPECT_EQ(ints[1], 7);
    EXPECT_EQ(ints[2], 8);
    ints.SetLength(0);
    // Length 0 gives the storage back and does not just keep it empty.
    EXPECT_EQ(ints.data, nullptr);

    static int s_deleted = 0;
    struct Tracked {
        explicit Tracked(int k) : id(k) {}
        // Adds the id rather than 1, so the sum shows which elements were deleted, not only how
        // many.
        virtual ~Tracked() { s_deleted += id; }
        int id;
    };
    PointerArray<Tracked> owning(PointerArrayOwnership::VirtualDelete);
    owning.SetLength(5);
    for (int k = 0; k < 5; ++k) owning[k] = new Tracked(k);
    // Shrinking deletes the elements cut off, ids 3 and 4.
    owning.SetLength(3);
    EXPECT_EQ(s_deleted, 3 + 4);
    EXPECT_NE(owning.Get(2), nullptr);
    owning.SetLength(6);
    // Slot 4 held an element before the shrink; after growing again it must be null, not the old
    // pointer.
    EXPECT_EQ(owning.Get(4), nullptr);
    // An index outside the array is refused with false.
    EXPECT_FALSE(owning.ReleaseElement(9));
    owning.Clear();
    // Clear deletes the remaining ids 0, 1 and 2 on top of the 7 so far, which gives 10. The null
    // slots add nothing.
    EXPECT_EQ(s_deleted, 7 + 0 + 1 + 2);

    CDynamicArray<char*> texts;
    texts.SetLength(1);
    // The array frees its strings itself, so they have to come from the allocator it frees them
    // with.
    texts[0] = MemoryManager::StrDup("engine text");
    texts.SetLength(0); // freed through the allocator; ASan reports a leak otherwise
    EXPECT_EQ(texts.length, 0);
}

} // namespace
