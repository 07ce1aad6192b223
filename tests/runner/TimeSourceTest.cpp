/*
 * Drives time sources the way a script does: builtins called by name create and control them, and
 * the test feeds time by hand in microseconds. Results are read from a callback that records its
 * calls, from the source tree and from the captured output. A source made by time_source_create
 * needs time_source_start before it can fire, while call_later sources run at once. The probe and
 * the source tree are globals that SetUp builds anew, so ids count up from 3 in each test and some
 * messages are compared with literal ids.
 */
#include "runner/TimeSource.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "game/Lifecycle.h"
#include "tests/runner/TimeTestSupport.h"
#include "tools/qvrun/ProgramImage.h"
#include "vm/Script.h"
#include "vm/RefArray.h"
#include "vm/VariableAccess.h"

using timetest::Call;
using timetest::CaptureScope;
using timetest::Errors;
using timetest::Out;
using timetest::Str;

namespace {

// The self of the latest probe call. SetUp resets g_probe but not this pointer, so it means
// something only after a call in the same test.
CInstance* g_probeSelf = nullptr;

// The callback every test source gets: counts calls, keeps the arguments'
// numbers, and runs an optional action inside the call.
struct Probe {
    int calls = 0;
    // One entry per call, in call order; args[0] holds the numbers passed to the first call and is
    // empty if there were none.
    std::vector<std::vector<double>> args;
    // Tests may store a lambda here that refers to their local variables. SetUp replaces the whole
    // Probe, so such a lambda cannot run in a later test.
    std::function<void()> action;
};
Probe g_probe;

// The call is counted and its arguments are stored before the action runs, so an action sees calls
// == 1 during the first firing. An action may also destroy the source that is firing.
void ProbeBuiltin(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    ++g_probe.calls;
    g_probeSelf = self;
    std::vector<double> a;
    for (int32_t i = 0; i < argc; ++i) a.push_back(RValue_GetReal(&args[i]));
    g_probe.args.push_back(a);
    if (g_probe.action) g_probe.action();
    RValue_SetReal(&result, 0);
}

// Makes the same type of value that time_source_create returns. Most tests pass sources this way,
// although plain numbers are accepted too.
RValue Ref(int32_t id)
{
    RValue v;
    RValue_SetRef(&v, REFTAG_TIME_SOURCE, id);
    return v;
}
RValue R(double d) { return RValue_MakeReal(d); }

// Sets up the function table, the probe and the built-in sources, and wraps the builtins so that
// tests deal in plain ids and numbers.
class TimeSourceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Function_FreeAll();
        TimeSourceBuiltins_Register();
        // The probe is called with no arguments in some tests and with two in another, so it is
        // registered without a fixed count.
        Function_Add("ts_probe", ProbeBuiltin, -1);
        // The function's number is known only after registration. Callback() passes that number to
        // the builtins as the function to call.
        ASSERT_TRUE(Function_Find("ts_probe", &m_probeId));
        Variable_Global_Init();
        TimeSource_InitAll();
        g_probe = Probe{};
    }
    void TearDown() override
    {
        // Sources refer to their callbacks by function, so they are released before the function
        // table is emptied.
        TimeSource_FreeAll();
        Function_FreeAll();
    }
    RValue Callback() const { return R(m_probeId); }
    // time_source_create(parent, period, units, probe, [args], [reps], [expiry]) -> id
    int32_t Create(int32_t parent, double period, int32_t units, std::vector<RValue> extra = {})
    {
        // The four required arguments come first. The entries of extra follow by position, so a
        // test that wants to set only the expiry must also supply an argument array and a
        // repetition count.
        std::vector<RValue> a{Ref(parent), R(period), R(units), Callback()};
        a.insert(a.end(), extra.begin(), extra.end());
        RValue r = Call("time_source_create", a);
        // A refused creation also returns a reference, with -1 as its id, so this check holds for
        // the failing cases as well.
        EXPECT_EQ(RValue_GetKind(&r), VALUE_REF);
        return r.v32;
    }
    void Start(int32_t id) { Call("time_source_start", {Ref(id)}); }
    // For getters that must answer with a number. Where undefined is a valid answer, such as the
    // remaining count of an endless source, the tests use Call directly, since the check here
    // would fail.
    double Number(const char* getter, int32_t id)
    {
        RValue r = Call(getter, {Ref(id)});
        EXPECT_EQ(RValue_GetKind(&r), VALUE_REAL) << getter;
        return r.real;
    }
    // Advances one step by running both phases with the same time. Sources in frame units count
    // the calls made here and ignore the size of micros; sources in seconds add micros up.
    static void Frame(int64_t micros)
    {
        TimeSource_FrameTick(micros);
        TimeSource_StepPhase(micros);
    }
    int32_t m_probeId = -1;
};

TEST_F(TimeSourceTest, IdsComeFromOneCounterAndAreNeverReused)
{
    CaptureScope capture;
    // The literal ids in this and later tests rest on the counter starting at 3.
    EXPECT_EQ(TimeSource_PeekNextId(), 3);
    const int32_t a = Create(TIMESOURCE_GAME, 1, TSUNITS_FRAMES);
    const int32_t b = Create(a, 1, TSUNITS_FRAMES);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 4);
    // call_later draws from the same counter, although its sources are kept apart from the ones
    // found by id.
    RValue later = Call("call_later", {R(1), R(TSUNITS_FRAMES), Callback()});
    EXPECT_EQ(later.v32, 5);
    // The true asks for the whole subtree, so b goes together with its parent a.
    Call("time_source_destroy", {Ref(a), RValue_MakeBool(true)});
    // Ids 3 and 4 are free again by now, but the counter only moves on, so the next source gets 6.
    EXPECT_EQ(Create(TIMESOURCE_GLOBAL, 1, TSUNITS_FRAMES), 6);
    // A missing parent: reference -1 and the index message.
    EXPECT_EQ(Create(99, 1, TSUNITS_FRAMES), -1);
    EXPECT_NE(Out().find("Error: Index 99 does not correspond to an existing time source\n"), std::string::npos);
    EXPECT_FALSE(Call("time_source_exists", {Ref(a)}).real != 0);
    EXPECT_FALSE(Call("time_source_exists", {Ref(b)}).real != 0);
    // A plain number serves as well as a reference.
    EXPECT_TRUE(Call("time_source_exists", {R(6)}).real != 0);
    EXPECT_TRUE(Errors().empty());
}

TEST_F(TimeSourceTest, NearestExpiryFiresEarlyAndCarriesTheDebt)
{
    CaptureScope capture;
    const int32_t id = Create(TIMESOURCE_GAME, 1.0, TSUNITS_SECONDS, {RValue_MakeUndefined(), R(-1), R(0)});
    // Undefined is not an array.
    EXPECT_EQ(id, -1);
    ASSERT_EQ(Errors().size(), 1u);
    EXPECT_EQ(Errors()[0], "Time source callback arguments must be an array");

    // An empty array means no arguments. It is needed here because repetitions and expiry can be
    // given only after the argument array.
    RValue noArgs = RValue_MakeUndefined();
    Array_MakeFresh(&noArgs, nullptr);
    // Both sources repeat forever (-1) and differ only in their expiry, so each step shows the two
    // rules side by side.
    const int32_t nearest = Create(TIMESOURCE_GAME, 1.0, TSUNITS_SECONDS, {noArgs, R(-1), R(TSEXPIRY_NEAREST)});
    const int32_t after = Create(TIMESOURCE_GAME, 1.0, TSUNITS_SECONDS, {noArgs, R(-1), R(TSEXPIRY_AFTER)});
    // The sources keep working without this local hold on the array.
    RValue_Free(&noArgs);
    Start(nearest);
    Start(after);
    TimeSource* n = TimeSource_Find(nearest);
    TimeSource* a = TimeSource_Find(after);
    // 60 steps of 16666 us: 999960 us, 40 short of the period, which is
    // less than half a step away: the nearest source fires, the other not.
    for (int i = 0; i < 59; ++i) Frame(16666);
    // After 59 steps 983294 us have passed, leaving 16706. That is far more than half a step,
    // 8333, so even the nearest source has to wait.
    EXPECT_EQ(g_probe.calls, 0);
    Frame(16666);
    EXPECT_EQ(n->repsCompleted, 1);
    // Firing 40 us early leaves 999960 - 1000000 = -40. The next period thus counts from where
    // this one should have ended, and early firings do not add up to a drift.
    EXPECT_EQ(n->elapsed, -40);
    EXPECT_EQ(a->repsCompleted, 0);
    Frame(16666);
    EXPECT_EQ(a->repsCompleted, 1);
    EXPECT_EQ(a->elapsed, 1016626 - 1000000); // the excess carries over
    EXPECT_EQ(g_probe.calls, 2);
    // -40 + 16666 = 16626, the same value the other source holds: one fired a step earlier, but
    // both keep the same long-term rhythm.
    EXPECT_EQ(n->elapsed, 16626);
    // Repeating forever: the remaining count reads as undefined.
    RValue left = Call("time_source_get_reps_remaining", {Ref(nearest)});
    EXPECT_EQ(RValue_GetKind(&left), VALUE_UNDEFINED);
    // The getter answers in the source's own units, here seconds, while elapsed is kept in
    // microseconds.
    EXPECT_DOUBLE_EQ(Number("time_source_get_time_remaining", after), (1000000 - 16626) / 1e6);
    EXPECT_DOUBLE_EQ(Number("time_source_get_period", after), 1.0);
}

TEST_F(TimeSourceTest, StepUnitsAndConfigurationMessages)
{
    CaptureScope capture;
    const int32_t id = Create(TIMESOURCE_GAME, 2.5, TSUNITS_FRAMES, {RValue_MakeUndefined()});
    EXPECT_EQ(id, -1); // undefined arguments are refused
    Errors().clear();
    RValue args = RValue_MakeUndefined();
    RefArray* arr = Array_MakeFresh(&args, nullptr);
    const RValue seven = R(7), eight = R(8);
    Array_PushValue(arr, &seven);
    Array_PushValue(arr, &eight);
    // The period 2.5 is cut to 2, as the firings at steps 2, 4 and 6 show. The 3 is the number of
    // repetitions.
    const int32_t s = Create(TIMESOURCE_GAME, 2.5, TSUNITS_FRAMES, {args, R(3)});
    RValue_Free(&args);
    EXPECT_NE(Out().find("Warning: Non-integral period for a frame-based time source will be converted to an "
                         "integer.\n"),
              std::string::npos);
    Start(s);
    int firedAt[3] = {};
    // Ten steps leave room for firings at 8 and 10, so a source that failed to stop after three
    // repetitions would be noticed.
    for (int step = 1; step <= 10; ++step) {
        const int before = g_probe.calls;
        Frame(1000);
        // before is the number of earlier firings and so the slot for this one. The bound keeps a
        // fourth firing from writing past the array; the call count below would report it.
        if (g_probe.calls > before && before < 3) firedAt[before] = step;
    }
    EXPECT_EQ(firedAt[0], 2);
    EXPECT_EQ(firedAt[1], 4);
    EXPECT_EQ(firedAt[2], 6);
    EXPECT_EQ(g_probe.calls, 3); // three repetitions, then stopped
    EXPECT_EQ(Number("time_source_get_state", s), TSSTATE_STOPPED);
    // The elements of the array arrive as separate arguments, in array order.
    EXPECT_EQ(g_probe.args[0], std::vector<double>({7, 8}));
    // Start again after running out: a fresh set of repetitions.
    Start(s);
    // Two steps make up one period, so restarting adds exactly one call.
    Frame(1000);
    Frame(1000);
    EXPECT_EQ(g_probe.calls, 4);

    // Each row spoils one thing: the unit type, the callback, the argument array, and in the last
    // row the number of arguments.
    struct Bad {
        std::vector<RValue> args;
        const char* error;
    } bad[] = {
        {{Ref(1), R(1), R(3), Callback()}, "Illegal time source unit type: 3"},
        {{Ref(1), R(1), R(0), R(-5)}, "Time source callback must be a method or function"},
        {{Ref(1), R(1), R(0), Callback(), RValue_MakeUndefined(), R(0)}, "Time source callback arguments must be an array"},
        {{Ref(1), R(1), R(0)}, "time_source_create: 4-7 arguments are required"},
    };
    for (auto& b : bad) {
        // Cleared for each row, so that the one expected message must come from this call.
        Errors().clear();
        RValue r = Call("time_source_create", b.args);
        ASSERT_EQ(Errors().size(), 1u) << b.error;
        EXPECT_EQ(Errors()[0], b.error);
        (void)r;
    }
    RValue empty = RValue_MakeUndefined();
    Array_MakeFresh(&empty, nullptr);
    // Zero and -2 are refused as repetition counts, although -1 is valid and means repeat forever.
    const struct {
        double reps, expiry;
        const char* error;
    } values[] = {{0, 1, "Illegal time source repetition value: 0"},
                  {-2, 1, "Illegal time source repetition value: -2"},
                  {1, 2, "Illegal time source expiry type: 2"}};
    for (const auto& v : values) {
        Errors().clear();
        Call("time_source_create", {Ref(1), R(1), R(0), Callback(), empty, R(v.reps), R(v.expiry)});
        ASSERT_EQ(Errors().size(), 1u);
        EXPECT_EQ(Errors()[0], v.error);
    }
    RValue_Free(&empty);
    Out().clear();
    // A period that is too low gives a warning instead of an error. The lower limits are one frame
    // and 1e-6 seconds, which is one microsecond, the unit that elapsed time is kept in.
    Create(TIMESOURCE_GAME, 0.5, TSUNITS_FRAMES);
    Create(TIMESOURCE_GAME, 0, TSUNITS_SECONDS);
    EXPECT_NE(Out().find("Warning: Frame-based time source period was too low and will be clipped (min: 1).\n"),
              std::string::npos);
    EXPECT_NE(Out().find("Warning: Second-based time source period was too low and will be clipped (min: 1e-6).\n"),
              std::string::npos);
}

TEST_F(TimeSourceTest, DestroyedInsideItsOwnCallbackIsRemovedAfterIt)
{
    CaptureScope capture;
    const int32_t id = Create(TIMESOURCE_GAME, 1, TSUNITS_FRAMES, {R(0), R(-1)});
    EXPECT_EQ(id, -1); // a number is not an arguments array
    RValue empty = RValue_MakeUndefined();
    Array_MakeFresh(&empty, nullptr);
    const int32_t self = Create(TIMESOURCE_GAME, 1, TSUNITS_FRAMES, {empty, R(-1)});
    // The test depends on self firing before sibling, which is why self is both created and
    // started first.
    const int32_t sibling = Create(TIMESOURCE_GAME, 1, TSUNITS_FRAMES, {empty, R(-1)});
    RValue_Free(&empty);
    Start(self);
    Start(sibling);
    TimeSource* game = TimeSource_Game();
    ASSERT_EQ(game->childCount, 2);
    bool stillListedDuringCall = false;
    // The lambda refers to locals of this test, which is fine because it runs only inside the
    // Frame calls below. The guard limits it to the first firing, so any later call would be
    // counted without destroying anything.
    g_probe.action = [&] {
        if (g_probe.calls != 1) return;
        // The first to fire destroys itself and its sibling (which has not
        // fired yet this step and so is deleted at once).
        Call("time_source_destroy", {Ref(self)});
        Call("time_source_destroy", {Ref(sibling)});
        // An index of 0 or more means the source is still in the tree. Its callback is running at
        // this moment, so its removal has to wait until the call has returned.
        stillListedDuringCall = game->ChildIndex(self) >= 0;
    };
    Frame(1000);
    EXPECT_TRUE(stillListedDuringCall);
    EXPECT_EQ(game->childCount, 0);
    // Just one call in this step: the sibling was gone before its turn came.
    EXPECT_EQ(g_probe.calls, 1);
    // One more step shows that nothing was left behind that could still fire.
    Frame(1000);
    EXPECT_EQ(g_probe.calls, 1);
    EXPECT_EQ(TimeSource_Find(self), nullptr);
}

TEST_F(TimeSourceTest, DestroyRulesAndMessages)
{
    CaptureScope capture;
    const int32_t parent = Create(TIMESOURCE_GAME, 1, TSUNITS_FRAMES);
    const int32_t child = Create(parent, 1, TSUNITS_FRAMES);
    // Without the tree flag a built-in source is refused outright, and a parent is refused as long
    // as it has children. Neither call removes anything.
    Call("time_source_destroy", {Ref(TIMESOURCE_GAME)});
    Call("time_source_destroy", {Ref(parent)});
    EXPECT_NE(Out().find("Error: Cannot destroy a built-in time source\n"), std::string::npos);
    EXPECT_NE(Out().find("Error: Cannot destroy the time source (index 3) until its children have been destroyed\n"),
              std::string::npos);
    EXPECT_NE(TimeSource_Find(child), nullptr);

    // A call_later id is not in the map; a user id is not under call_later.
    RValue later = Call("call_later", {R(5), R(TSUNITS_FRAMES), Callback()});
    // Clearing before each call allows the whole output to be compared, which also proves that no
    // second message was written.
    Out().clear();
    Call("time_source_destroy", {later});
    EXPECT_EQ(Out(), "Error: Index 5 does not correspond to an existing time source\n");
    Out().clear();
    Call("call_cancel", {Ref(child)});
    EXPECT_EQ(Out(), "Error: Index 4 does not correspond to an existing time source\n");
    Out().clear();
    Call("call_cancel", {R(TIMESOURCE_CALL_LATER)});
    EXPECT_EQ(Out(), "Error: Cannot destroy a built-in time source\n");
    Call("call_cancel", {later});
    EXPECT_EQ(TimeSource_CallLaterParent()->childCount, 0);

    // With the tree flag a built-in keeps itself and loses its subtree.
    Call("time_source_destroy", {Ref(TIMESOURCE_GAME), RValue_MakeBool(true)});
    EXPECT_EQ(TimeSource_Game()->childCount, 0);
    EXPECT_EQ(TimeSource_Find(parent), nullptr);
    EXPECT_EQ(TimeSource_Find(child), nullptr);
    EXPECT_NE(TimeSource_Find(TIMESOURCE_GAME), nullptr);
    EXPECT_TRUE(Errors().empty());
}

TEST_F(TimeSourceTest, StatesOverTheSubtree)
{
    CaptureScope capture;
    const int32_t parent = Create(TIMESOURCE_GAME, 3, TSUNITS_FRAMES);
    const int32_t child = Create(parent, 2, TSUNITS_FRAMES);
    // Only the parent is started, yet the child reads as active: a state change reaches the whole
    // subtree.
    Start(parent);
    EXPECT_EQ(Number("time_source_get_state", child), TSSTATE_ACTIVE);
    // Pausing the game source pauses the tree, but the game source still
    // hands the time down: resuming continues where it stopped.
    Call("time_source_pause", {Ref(TIMESOURCE_GAME)});
    EXPECT_EQ(Number("time_source_get_state", child), TSSTATE_PAUSED);
    // Time that passes during the pause is not saved up for later, so the child's elapsed time
    // stays 0.
    Frame(1000);
    EXPECT_EQ(TimeSource_Find(child)->elapsed, 0);
    Call("time_source_resume", {Ref(TIMESOURCE_GAME)});
    // The child's period of 2 ends with the second step after resuming, while the parent has had
    // only 2 of its 3 steps. The single call is therefore the child's.
    Frame(1000);
    Frame(1000);
    EXPECT_EQ(g_probe.calls, 1); // the child, after two steps
    Call("time_source_stop", {Ref(parent)});
    EXPECT_EQ(Number("time_source_get_state", parent), TSSTATE_STOPPED);
    // The child ran out of its one repetition and keeps its state.
    EXPECT_EQ(Number("time_source_get_state", child), TSSTATE_STOPPED);
    // Reset takes the finished child back to its initial state and gives it its one repetition
    // again.
    Call("time_source_reset", {Ref(child)});
    EXPECT_EQ(Number("time_source_get_state", child), TSSTATE_INITIAL);
    EXPECT_EQ(Number("time_source_get_reps_remaining", child), 1);
    EXPECT_EQ(Number("time_source_get_parent", child), parent);
    RValue kids = Call("time_source_get_children", {Ref(TIMESOURCE_GAME)});
    ASSERT_EQ(RValue_GetKind(&kids), VALUE_ARRAY);
    // Only direct children are listed, so child, which hangs below parent, does not appear.
    ASSERT_EQ(kids.arr->length, 1);
    EXPECT_EQ(kids.arr->elements[0].real, parent);
    RValue_Free(&kids);

    Out().clear();
    // The global source has no state to change at all. The game source can be paused and resumed,
    // as above, but not stopped or reset.
    Call("time_source_start", {Ref(TIMESOURCE_GLOBAL)});
    Call("time_source_stop", {Ref(TIMESOURCE_GAME)});
    Call("time_source_reset", {Ref(TIMESOURCE_GAME)});
    EXPECT_EQ(Out(), "Error: Cannot change the state of a stateless built-in time source\n"
                     "Error: Cannot stop a built-in time source\n"
                     "Error: Cannot reset a built-in time source\n");
    RValue state = Call("time_source_get_state", {Ref(TIMESOURCE_GLOBAL)});
    EXPECT_EQ(RValue_GetKind(&state), VALUE_UNDEFINED);
    EXPECT_EQ(Number("time_source_get_state", TIMESOURCE_GAME), TSSTATE_ACTIVE);
}

// Ending the game drops what call_later scheduled; the built-ins stay.
TEST_F(TimeSourceTest, GameTeardownDropsTheCallLaterSources)
{
    // One source in each unit, since the teardown has to drop both kinds.
    Call("call_later", {R(5), R(TSUNITS_FRAMES), Callback()});
    Call("call_later", {R(1), R(TSUNITS_SECONDS), Callback()});
    ASSERT_EQ(TimeSource_CallLaterParent()->childCount, 2);
    Game_Teardown();
    EXPECT_EQ(TimeSource_CallLaterParent()->childCount, 0);
    EXPECT_NE(TimeSource_Find(TIMESOURCE_GAME), nullptr);
    EXPECT_NE(TimeSource_Find(TIMESOURCE_GLOBAL), nullptr);
}

TEST_F(TimeSourceTest, CallLaterAndReconfigure)
{
    CaptureScope capture;
    // Without a fourth argument the callback runs once; true in the next call makes it repeat.
    RValue once = Call("call_later", {R(0.01), R(TSUNITS_SECONDS), Callback()});
    RValue forever = Call("call_later", {R(2), R(TSUNITS_FRAMES), Callback(), RValue_MakeBool(true)});
    // Real time reaches call_later sources even with the game paused.
    Call("time_source_pause", {Ref(TIMESOURCE_GAME)});
    for (int i = 0; i < 6; ++i) Frame(5000);
    // The six steps add up to 30000 us. The 0.01 s source is due after 10000 us and fires once;
    // the one with a period of 2 frames fires at steps 2, 4 and 6, hence 1 + 3.
    EXPECT_EQ(g_probe.calls, 1 + 3);
    // A source that fires once leaves the tree by itself afterwards, so only the repeating one
    // remains.
    EXPECT_EQ(TimeSource_CallLaterParent()->childCount, 1);
    EXPECT_EQ(TimeSource_CallLaterParent()->children[0]->id, forever.v32);
    (void)once;
    TimeSource_ResetCallLater();
    EXPECT_EQ(TimeSource_CallLaterParent()->childCount, 0);

    const int32_t s = Create(TIMESOURCE_GLOBAL, 1, TSUNITS_FRAMES);
    Start(s);
    // Reconfiguring a running source puts it back to its initial state, so it has to be started
    // again. No repetition count is passed, and it falls back to 1.
    Call("time_source_reconfigure", {Ref(s), R(4), R(TSUNITS_SECONDS), Callback()});
    EXPECT_DOUBLE_EQ(Number("time_source_get_period", s), 4.0);
    EXPECT_EQ(Number("time_source_get_units", s), TSUNITS_SECONDS);
    EXPECT_EQ(Number("time_source_get_state", s), TSSTATE_INITIAL);
    EXPECT_EQ(Number("time_source_get_reps_remaining", s), 1);

    // 60 / 0.5 = 120. The conversion the other way divides by the tempo, so 0 gives infinity
    // instead of an error.
    EXPECT_EQ(Call("time_seconds_to_bpm", {R(0.5)}).real, 120.0);
    EXPECT_TRUE(std::isinf(Call("time_bpm_to_seconds", {R(0)}).real));
}

TEST_F(TimeSourceTest, ExistsReadsOnlySourceValues)
{
    CaptureScope capture;
    EXPECT_EQ(Call("time_source_exists", {RValue_MakeUndefined()}).real, 0.0);
    EXPECT_EQ(Call("time_source_exists", {R(TIMESOURCE_GAME)}).real, 1.0);
    // call_later's parent is not in the map.
    EXPECT_EQ(Call("time_source_exists", {R(TIMESOURCE_CALL_LATER)}).real, 0.0);
    RValue other;
    // The id is right but the reference type is not. Comparing the id alone would let a sprite
    // with the same number pass as a time source.
    RValue_SetRef(&other, REFTAG_SPRITE, TIMESOURCE_GAME);
    EXPECT_EQ(Call("time_source_exists", {other}).real, 0.0);
    RValue structValue = RValue_MakeUndefined();
    structValue.kind = VALUE_OBJECT;
    // The global object stands in as an existing struct. The value only borrows it, so it is not
    // freed here.
    structValue.obj = g_GlobalObject;
    EXPECT_EQ(Call("time_source_exists", {structValue}).real, 0.0);
    EXPECT_TRUE(Errors().empty());
    RValue text = Str("soon"); // numeric texts convert; others are refused
    Call("time_source_exists", {text});
    EXPECT_EQ(Errors().size(), 1u);
    RValue_Free(&text);
}

TEST_F(TimeSourceTest, ScriptCallbackRunsWithTheGlobalObjectAsSelf)
{
    CaptureScope capture;
    // A bytecode script that calls the probe builtin and returns.
    qvrun::ProgramImage image;
    std::string errors;
    // The script calls the probe by its function number with no arguments, discards the result and
    // returns 1.0. A count in g_probe therefore proves that the bytecode really ran.
    ASSERT_TRUE(image.Load("call.i " + std::to_string(m_probeId) + " argc=0\npopz.v\npush.d 1.0\nconv.d.v\nret.v\n",
                           &errors, 17, 0, 0, "qvl_Script_tick"))
        << errors;
    // Static, because Script_SetTable is given the addresses of the script, the table and the
    // names.
    static CScript script;
    script.code = image.Code();
    static CScript* table[] = {&script};
    static const char* names[] = {"qvl_Script_tick"};
    Script_SetTable(1, table, names);
    // Script indexes start at 100000, so this number selects script 0 of the table, where the
    // other tests pass the number of a builtin.
    RValue later = Call("call_later", {R(2), R(TSUNITS_FRAMES), R(100000), RValue_MakeBool(true)});
    ASSERT_EQ(RValue_GetKind(&later), VALUE_REF);
    for (int i = 0; i < 4; ++i) Frame(1000);
    EXPECT_EQ(g_probe.calls, 2);
    // The probe is called from inside the script and receives the script's self, which is how the
    // test sees what the callback ran with. The cast is needed because a builtin takes its self as
    // a CInstance pointer.
    EXPECT_EQ(reinterpret_cast<CScriptObject*>(g_probeSelf), g_GlobalObject);
    EXPECT_TRUE(Errors().empty());
    // This source would repeat forever and refers to the script, so it is cancelled before the
    // script table is cleared.
    Call("call_cancel", {later});
    Script_ClearTable();
}

} // namespace
