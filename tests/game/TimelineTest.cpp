/*
 * Steps timelines over instances kept in a private room list and checks which moments run, in what
 * order, and where the positions end up. Moments built by the fixture are entries for script 0,
 * whose native function records the current event and then calls an optional hook, through which a
 * test changes state in the middle of a step. The recorded events are turned into pairs of step
 * and moment time for comparison. The last test works without the fixture and feeds hand-built
 * chunk images to the loader.
 */
#include "game/Timeline.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "game/Instance.h"
#include "tests/runner/TimeTestSupport.h"
#include "vm/NeighbourServices.h"
#include "vm/Script.h"

using timetest::CaptureScope;
using timetest::ChunkImage;

namespace {

struct Fired {
    CInstance* self;
    int32_t type, number, object;
};
std::vector<Fired> g_fired;
// Runs after the event is recorded, so a test can move the position or add instances from inside a
// moment. Empty means record only.
std::function<void(CInstance*)> g_action;

void MomentProbe(CInstance* self, CInstance*, RValue*, int32_t, RValue**)
{
    g_fired.push_back({self, g_CurrentEventType, g_CurrentEventNumber, g_CurrentEventObject});
    if (g_action) g_action(self);
}

ScriptNativeFunction g_probeNative{MomentProbe};
CScript g_probeScript;
CScript* g_scriptTable[] = {&g_probeScript};
const char* g_scriptNames[] = {"moment_probe"};

class TimelineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_probeScript.native = &g_probeNative;
        // The probe sits at index 0, the index MakeTimeline gives to every moment.
        Script_SetTable(1, g_scriptTable, g_scriptNames);
        g_fired.clear();
        g_action = nullptr;
        g_PendingRoomChange = ROOM_CHANGE_NONE;
        // The global is pointed at a member that dies with the test, so the old value is kept for
        // TearDown to put back.
        m_savedRoom = g_RoomInstances;
        g_RoomInstances = &m_room;
    }
    void TearDown() override
    {
        for (CInstance* i = m_room.active.first; i != nullptr;) {
            // Read before the delete, which takes the link away with the instance.
            CInstance* next = i->next;
            delete i;
            i = next;
        }
        g_RoomInstances = m_savedRoom;
        Timeline_FreeAll();
        Script_ClearTable();
    }
    // Timeline `index` with moments at `times`, each running the probe.
    static void MakeTimeline(int32_t index, std::vector<int32_t> times)
    {
        // Grows the table only when the index does not fit, so a test can add timeline 1 after
        // timeline 0 and use both.
        if (int32_t(g_Timelines.Count()) <= index) Timeline_SetCount(index + 1);
        auto* t = new CTimeline();
        t->SetMomentCount(int32_t(times.size()));
        t->times.SetLength(int32_t(times.size()));
        for (size_t i = 0; i < times.size(); ++i) {
            // Times and moments are parallel arrays: entry i of one belongs to entry i of the
            // other.
            t->times[int32_t(i)] = times[i];
            t->moments[i] = CTimeline::ScriptEntry(0);
        }
        g_Timelines[uint64_t(index)] = t;
    }
    CInstance* Add(int32_t timeline, float position, float speed, bool loop = false)
    {
        // Ids count up from 100000 with the list length, so they stay distinct while nothing is
        // removed.
        auto* inst = new CInstance(0, 0, 100000 + m_room.active.count, 0, false);
        inst->instanceFlags |= IF_TIMELINE_RUNNING | (loop ? IF_TIMELINE_LOOP : 0);
        inst->SetTimelineIndex(timeline);
        inst->SetTimelinePosition(position);
        inst->SetTimelineSpeed(speed);
        m_room.active.Append(inst);
        return inst;
    }
    // Steps until `steps` have run; returns for each fired moment the step
    // (1-based) and the moment's time.
    std::vector<std::pair<int, int>> Run(int steps)
    {
        std::vector<std::pair<int, int>> out;
        for (int s = 1; s <= steps; ++s) {
            // g_fired keeps growing across steps and calls; what lies past this mark belongs to
            // the current step. Step numbers restart at 1 with each call.
            const size_t before = g_fired.size();
            Timeline_StepAll();
            for (size_t i = before; i < g_fired.size(); ++i) out.push_back({s, g_fired[i].number});
        }
        return out;
    }
    RoomInstanceState m_room;
    RoomInstanceState* m_savedRoom = nullptr;
};

using Steps = std::vector<std::pair<int, int>>;

TEST_F(TimelineTest, ForwardWindowsAndLooping)
{
    MakeTimeline(0, {0, 10, 20});
    CInstance* inst = Add(0, 0, 1, true);
    // A forward step runs the moments in [p, p + speed): step 11 goes from 10 to 11 and runs
    // moment 10, not step 10, which ends at 10.
    EXPECT_EQ(Run(22), (Steps{{1, 0}, {11, 10}, {21, 20}, {22, 0}}));
    // Step 21 reached 21 > 20 and looped to 0; step 22 ran [0, 1).
    EXPECT_EQ(inst->pathState->timelinePosition, 1.0f);
    EXPECT_EQ(inst->pathState->timelinePositionPrevious, 0.0f);
    // The moment ran as the timeline's event, and the context came back.
    EXPECT_EQ(g_fired[0].type, EV_TIMELINE_MOMENT);
    EXPECT_EQ(g_fired[1].number, 10);
    EXPECT_EQ(g_fired[1].object, 0);
    EXPECT_EQ(g_fired[1].self, inst);
    EXPECT_NE(g_CurrentEventType, EV_TIMELINE_MOMENT);
}

TEST_F(TimelineTest, FractionalSpeedScriptMovesAndEmptyTimelines)
{
    MakeTimeline(0, {10});
    MakeTimeline(1, {});
    CInstance* fast = Add(0, 9, 2.5f);
    CInstance* empty = Add(1, 3, 1);
    CInstance* still = Add(0, 15, 0);
    // Set after the position, so the window runs from 5 to 15 although the speed adds nothing.
    still->pathState->timelinePositionPrevious = 5; // a script moved it from 5
    const Steps fired = Run(1);
    // [9, 11.5) and the speed-0 window [5, 15) both run moment 10 once.
    EXPECT_EQ(fired, (Steps{{1, 10}, {1, 10}}));
    // Instances step in list order, so the one added first records first.
    EXPECT_EQ(g_fired[0].self, fast);
    EXPECT_EQ(g_fired[1].self, still);
    EXPECT_EQ(fast->pathState->timelinePosition, 11.5f);
    EXPECT_EQ(still->pathState->timelinePositionPrevious, 15.0f);
    EXPECT_EQ(empty->pathState->timelinePosition, 3.0f); // skipped: no moments
    // Nothing repeats: the first position is already past 10, and the still instance's window has
    // closed to [15, 15).
    EXPECT_EQ(Run(3), Steps{});
}

TEST_F(TimelineTest, MomentThatMovesThePositionKeepsItsValue)
{
    MakeTimeline(0, {0, 5});
    CInstance* inst = Add(0, 0, 1);
    g_action = [](CInstance* self) {
        if (g_CurrentEventNumber == 0) self->SetTimelinePosition(4);
    };
    Run(1);
    // The step would have ended at 1, but the 4 set by the moment stands.
    EXPECT_EQ(inst->pathState->timelinePosition, 4.0f);
    EXPECT_EQ(Run(2), (Steps{{2, 5}})); // [4, 5) then [5, 6)
}

TEST_F(TimelineTest, InstancesCreatedDuringThePhaseWaitForTheNext)
{
    MakeTimeline(0, {0});
    Add(0, 0, 1);
    CInstance* created = nullptr;
    g_action = [&](CInstance*) {
        // Only one instance is created, however often the moment runs.
        if (created != nullptr) return;
        created = new CInstance(0, 0, 200000, 0, false);
        created->instanceFlags |= IF_TIMELINE_RUNNING;
        created->SetTimelineIndex(0);
        created->SetTimelinePosition(0);
        m_room.active.Append(created);
    };
    Timeline_StepAll();
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(g_fired.size(), 1u);
    // Appended while the list was being walked, yet neither run nor advanced in that step.
    EXPECT_EQ(created->pathState->timelinePosition, 0.0f);
    Timeline_StepAll();
    ASSERT_EQ(g_fired.size(), 2u);
    // The first instance now covers [1, 2), which holds no moment, so the second record can only
    // come from the new one.
    EXPECT_EQ(g_fired[1].self, created);
}

TEST_F(TimelineTest, BackwardStepsFireTheirMomentsHighestFirst)
{
    MakeTimeline(0, {0, 10, 20});
    CInstance* inst = Add(0, 25, -1, true);
    // (p', p]: moment 20 on 20 -> 19, 10 on 10 -> 9, 0 on 0 -> -1, then the
    // loop puts the position at 20 and the next step runs 20 again.
    EXPECT_EQ(Run(28), (Steps{{6, 20}, {16, 10}, {26, 0}, {27, 20}}));
    // Step 27 went from 20 to 19 and step 28 to 18.
    EXPECT_EQ(inst->pathState->timelinePosition, 18.0f);

    g_fired.clear();
    CInstance* jump = Add(0, 25, -20);
    // Stopped, so the next run shows the moments of the new instance alone.
    inst->instanceFlags &= ~IF_TIMELINE_RUNNING;
    // One step from 25 to 5 covers (5, 25] and meets 20 before 10.
    EXPECT_EQ(Run(1), (Steps{{1, 20}, {1, 10}}));
    EXPECT_EQ(jump->pathState->timelinePosition, 5.0f);
}

TEST_F(TimelineTest, NothingRunsWhileARoomChangeIsPending)
{
    MakeTimeline(0, {0});
    CInstance* inst = Add(0, 0, 1);
    g_PendingRoomChange = 3;
    Timeline_StepAll();
    EXPECT_TRUE(g_fired.empty());
    // The position still advances; only the moment is held back.
    EXPECT_EQ(inst->pathState->timelinePosition, 1.0f);
    // Cleared first, so that the calls below do nothing because of their indices and not because
    // of the pending change.
    g_PendingRoomChange = ROOM_CHANGE_NONE;
    Timeline_PerformMoment(inst, inst, 0, 1); // no such moment
    Timeline_PerformMoment(inst, inst, 7, 0); // no such timeline
    EXPECT_TRUE(g_fired.empty());
}

TEST(TimelineChunk, ReadsRecordsAndRefusesBrokenOnes)
{
    {
        // Two timelines and an empty slot; the moments' event data are empty
        // action lists (count 0), so the events carry no code.
        ChunkImage img("TMLN", 4);
        // Word 0 is the timeline count, and the three words after it point to the records. They
        // are filled in last, once the record offsets are known.
        img.Word(0, 3);
        const uint32_t emptyActions = img.Append(0);
        const uint32_t nameA = img.Text("tl_intro"), nameB = img.Text("tl_boss");
        const uint32_t recA = img.Append(nameA);
        // After the name comes the moment count, then a pair of time and event pointer for each
        // moment: here 0 and 30.
        img.Append(2);
        img.Append(0);
        img.Append(img.Abs(emptyActions));
        img.Append(30);
        img.Append(img.Abs(emptyActions));
        const uint32_t recB = img.Append(nameB);
        img.Append(0);
        img.Word(4, img.Abs(recA));
        img.Word(8, 0);
        img.Word(12, img.Abs(recB));
        ASSERT_TRUE(TMLN_Load(ChunkView(g_GameData, img.Open())));
        ASSERT_EQ(g_Timelines.Count(), 3u);
        CTimeline* a = Timeline_Get(0);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->MomentCount(), 2);
        EXPECT_EQ(a->times[1], 30);
        EXPECT_FALSE(CTimeline::IsScriptEntry(a->moments.Get(1)));
        EXPECT_EQ(Timeline_Get(1), nullptr);
        EXPECT_EQ(Timeline_Get(2)->MomentCount(), 0);
        EXPECT_STREQ(Timeline_GetName(2), "tl_boss");
        EXPECT_STREQ(Timeline_GetName(1), "<undefined>");
        // No fixture cleans up here, and the next block expects to find an empty table after its
        // failed load.
        Timeline_FreeAll();
    }
    {
        CaptureScope capture;
        ChunkImage img("TMLN", 2);
        img.Word(0, 1);
        const uint32_t rec = img.Append(img.Text("tl"));
        img.Append(0x10000000); // far more moments than the file holds
        img.Word(4, img.Abs(rec));
        EXPECT_FALSE(TMLN_Load(ChunkView(g_GameData, img.Open())));
        EXPECT_EQ(g_Timelines.Count(), 0u);
    }
}

} // namespace
