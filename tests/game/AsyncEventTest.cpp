// The asynchronous request list: posted events, their reaping and dispatch to
// instances, requests of other kinds, and the debug-view callbacks, driven
// in-process on games made with the writer.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "data/BufferTable.h"
#include "data/MemoryBuffer.h"
#include "data/ds/DsMap.h"
#include "game/Event.h"
#include "game/Instance.h"
#include "game/InstanceVariables.h"
#include "game/Object.h"
#include "data/AsyncRequest.h"
#include "net/DebugViewQueue.h"
#include "runner/LoadGameData.h"
#include "tests/game/GameTestFixture.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/NeighbourServices.h"
#include "vm/RValue.h"
#include "vm/VariableAccess.h"

using namespace gametest;

namespace {

// Drives the request list through small generated games. A test gives object 0 a handler for
// chosen event numbers, spawns instances, posts events or creates requests, calls HTTP_Update and
// compares the log with the exact lines expected. The handlers are bytecode calling the F_
// functions below, which log the event, post more, destroy the map or, through s_fixture, spawn
// and drop instances while a dispatch is running. The request list, debug-view queue and logs are
// global, so SetUp and TearDown both empty the first two, and TakeLog empties g_Log as it reads
// it.
class AsyncEventTest;
AsyncEventTest* s_fixture = nullptr;
// Instances spawned by handlers count up from here, clear of the 100001 range the tests use, so
// the log tells the two apart. SetUp resets it.
int32_t s_nextId = 200001;
std::vector<std::string> s_calls;   // debug-view callbacks: "arg:selfIsGlobal"

// "number@id k=<the map's "k"> live" for each asynchronous event run.
void F_Note(RValue&, CInstance* self, CInstance*, int32_t, RValue*)
{
    // The map is found only through this global, as game code would find it. A missing map and a
    // map without "k", such as a progress map, both log "k=-"; the last word tells them apart.
    const int32_t map = g_AsyncLoadMap;
    std::string k = "-";
    if (const CDS_Map* m = DsMap_Get(map)) {
        if (const DsMapNode* e = m->FindString("k"))
            k = RValue_GetKind(&e->value) == VALUE_STRING ? e->value.str->text : std::to_string(int(e->value.real));
    }
    // Looks the map up again instead of trusting the index, so an index that names no map logs
    // "dead". A real value is cut to an integer: 60.0 logs as "60".
    g_Log.push_back(std::to_string(g_CurrentEventNumber) + "@" + std::to_string(self->id) + " k=" + k +
                    (map >= 0 && DsMap_Get(map) != nullptr ? " live" : " dead"));
}

// Posts from inside a running handler, so the request list grows while the reap is working through
// it. The new map belongs to the event from here on; the handler must not destroy it.
void F_Post(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t n = Arg_GetInt32(argc, args, 0);
    Async_PostMapEvent(CreateDsMap(1, "k", 0.0, "posted by a handler"), n);
}

// Takes the map away while its event is still being dispatched, so the reap's own destroy
// afterwards finds nothing.
void F_DestroyAsyncLoad(RValue&, CInstance*, CInstance*, int32_t, RValue*) { DsMap_Destroy(g_AsyncLoadMap); }

// Only records the wish to change room. The test then checks that the reap leaves the value
// pending.
void F_RoomGoto(RValue&, CInstance*, CInstance*, int32_t, RValue*) { g_PendingRoomChange = 0; }

void F_DebugViewCallback(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    s_calls.push_back(std::to_string(int(Arg_GetReal(argc, args, 0))) + ":" +
                      (reinterpret_cast<CScriptObject*>(self) == g_GlobalObject ? "global" : "other"));
}

// Queues another callback while the queue is being run. A callable is passed as a real holding the
// function's index.
void F_DebugViewRequeue(RValue&, CInstance*, CInstance*, int32_t, RValue*)
{
    s_calls.push_back("requeue");
    int32_t id = -1;
    ASSERT_TRUE(Function_Find("dv_callback", &id));
    const RValue callable = RValue_MakeReal(id);
    DebugView_AddValue(&callable);
}

// Declared ahead because Register needs their addresses, while their bodies need the complete
// fixture class.
void F_Spawn(RValue&, CInstance*, CInstance*, int32_t, RValue*);
void F_DropOthers(RValue&, CInstance*, CInstance*, int32_t, RValue*);

// The last number of each entry is the argument count, which must agree with the argc that Call
// writes into the handler code.
void Register()
{
    Function_Add("note", F_Note, 0);
    Function_Add("post", F_Post, 1);
    Function_Add("destroy_async_load", F_DestroyAsyncLoad, 0);
    Function_Add("goto_room", F_RoomGoto, 0);
    Function_Add("spawn", F_Spawn, 0);
    Function_Add("drop_others", F_DropOthers, 1);
    Function_Add("dv_callback", F_DebugViewCallback, 1);
    Function_Add("dv_requeue", F_DebugViewRequeue, 1);
    Function_Add("log_event", [](RValue&, CInstance*, CInstance*, int32_t, RValue*) {}, 1);
    Event_RegisterBuiltins();
}

// Builds assembly for one builtin call. Call("post", 72) pushes 72, converts it to a variant,
// calls post and pops the unused result, so snippets can be joined without leaving anything on the
// stack.
std::string Call(const std::string& name, int32_t arg)
{
    return "push.i " + std::to_string(arg) + "\nconv.i.v\ncall.i " + name + " argc=1\npopz.v\n";
}
std::string Call(const std::string& name) { return "call.i " + name + " argc=0\npopz.v\n"; }

// Finished requests that build their result map {"k": id} and fire `event`.
struct TestRequest : AsyncRequest {
    // Creating one is enough to list it: at the head, or at the end when tail is true. Without a
    // result callback the request still finishes and is cleaned up, but fires no event. Once
    // listed it is freed by the list, so tests create it with new and do not delete it.
    TestRequest(bool tail, bool withResult = true)
        : AsyncRequest("http://qv.test/a", 32, withResult ? Result : nullptr, Cleanup, this, tail)
    {
    }
    // Hands the new map back through asyncLoad and returns the number of the event to fire.
    static int32_t Result(AsyncRequest* r, void*, int32_t* asyncLoad)
    {
        *asyncLoad = CreateDsMap(1, "k", double(r->id), nullptr);
        return 63;
    }
    // Counts the calls, so a test can tell that finished requests were cleaned up even when they
    // fired nothing.
    static void Cleanup(AsyncRequest*) { ++s_cleanups; }
    static inline int32_t s_cleanups = 0;
};

class AsyncEventTest : public GameTest {
protected:
    void SetUp() override
    {
        GameTest::SetUp();
        s_fixture = this;
        s_nextId = 200001;
        s_calls.clear();
        TestRequest::s_cleanups = 0;
        AsyncRequests_Shutdown();
        DebugView_FreeQueued();
        g_AsyncLoadMap = -1;
    }
    // Requests and queued callbacks go first, then the data structures they may name, and the base
    // fixture last.
    void TearDown() override
    {
        AsyncRequests_Shutdown();
        DebugView_FreeQueued();
        DS_FreeAll();
        s_fixture = nullptr;
        GameTest::TearDown();
    }

    // Object 0 notes every asynchronous event it is given; `extra` adds code
    // to one of them.
    void LoadNoter(const std::vector<int32_t>& numbers, int32_t extraAt = -1, const std::string& extra = "")
    {
        // Set before Load, so the builtins are registered for the game whose handlers call them.
        // The object lists are set up after Load and before any Spawn.
        Loader_SetBuiltinRegistration(Register);
        qvgame::GameWriter game;
        auto o = Object("obj_async");
        for (int32_t n : numbers) AddNote(game, o, n, n == extraAt ? extra : "");
        game.objects = {o};
        Load(game);
        ObjectLists_Init();
    }
    // Adds one handler and links it to the event number. The note call comes before extra, so the
    // log line is written before the extra code can destroy the map or drop instances.
    static void AddNote(qvgame::GameWriter& game, qvgame::GameObject& o, int32_t n, const std::string& extra)
    {
        std::vector<qvasm::Diagnostic> diagnostics;
        const int32_t code = game.AddCode("qvl_Object_" + o.name + "_7_" + std::to_string(n),
                                          "call.i note argc=0\npopz.v\n" + extra + "exit.i\n", &diagnostics);
        ASSERT_GE(code, 0) << (diagnostics.empty() ? "" : diagnostics[0].message);
        o.events.push_back(qvgame::ObjectEvent{EV_OTHER, n, code});
    }
    static int32_t Listed()
    {
        int32_t n = 0;
        // Other threads may post while the list is walked, so the count is taken under the lock.
        AsyncRequests_Lock();
        for (AsyncRequest* r = g_AsyncRequests; r != nullptr; r = r->next) ++n;
        AsyncRequests_Unlock();
        return n;
    }
    static std::vector<std::string> TakeLog()
    {
        std::vector<std::string> log;
        // The swap leaves g_Log empty, so each call returns only what was logged since the one
        // before.
        log.swap(g_Log);
        return log;
    }

public:
    CInstance* SpawnNew() { return Spawn(0, s_nextId++); }
    // Mode 0 flags the other instances destroyed; mode 1 frees them at once.
    void DropOthers(CInstance* self, int32_t mode)
    {
        // No increment here: erasing moves the next instance into slot i, so only the branches
        // that keep an instance step forward.
        for (size_t i = 0; i < m_spawned.size();) {
            CInstance* inst = m_spawned[i];
            if (inst == self) {
                ++i;
                continue;
            }
            if (mode == 0) {
                // A flagged instance stays in every list, so the dispatch itself has to pass over
                // it.
                inst->instanceFlags |= IF_DESTROYED;
                ++i;
                continue;
            }
            // The instance leaves the room, the object lists and the id map before it is deleted;
            // otherwise one of them would keep a dangling pointer. The erase below does the same
            // for the fixture's own list.
            m_room.active.Remove(inst);
            inst->LeaveObjectLists();
            CInstance::RemoveFromIdMap(inst);
            delete inst;
            m_spawned.erase(m_spawned.begin() + std::ptrdiff_t(i));
        }
    }
};

void F_Spawn(RValue&, CInstance*, CInstance*, int32_t, RValue*) { s_fixture->SpawnNew(); }
void F_DropOthers(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    s_fixture->DropOthers(self, Arg_GetInt32(argc, args, 0));
}

using Log = std::vector<std::string>;

TEST_F(AsyncEventTest, PostedEventsFireAtTheReapInPostingOrderEachWithItsOwnMap)
{
    LoadNoter({60, 75});
    Spawn(0, 100001);
    Spawn(0, 100002);
    const int32_t first = CreateDsMap(1, "k", 0.0, "first");
    const int32_t second = CreateDsMap(1, "k", 0.0, "second");
    // Posted in the reverse of both creation order and event number, so the expected log can only
    // come from posting order.
    Async_PostMapEvent(second, 75);
    Async_PostMapEvent(first, 60);
    EXPECT_EQ(Listed(), 2);
    EXPECT_TRUE(TakeLog().empty()) << "nothing fires before the reap";
    HTTP_Update();
    EXPECT_EQ(TakeLog(), (Log{"75@100001 k=second live", "75@100002 k=second live", "60@100001 k=first live",
                              "60@100002 k=first live"}));
    EXPECT_EQ(g_AsyncLoadMap, -1);
    EXPECT_EQ(DsMap_Get(first), nullptr) << "the map goes with its event";
    EXPECT_EQ(DsMap_Get(second), nullptr);
    EXPECT_EQ(Listed(), 0);
    HTTP_Update();
    EXPECT_TRUE(TakeLog().empty()) << "each event fires once";
}

TEST_F(AsyncEventTest, OnlyTheAsynchronousNumbersFireAndEveryMapIsDestroyed)
{
    // The object has a handler for every number here, so one absent from the log was held back by
    // the reap. Of the eleven, only 60, 64, 66, 75 and 80 fire, yet all eleven maps must be gone.
    const std::vector<int32_t> numbers = {10, 59, 60, 64, 65, 66, 75, 76, 79, 80, 81};
    LoadNoter(numbers);
    Spawn(0, 100001);
    std::vector<int32_t> maps;
    for (int32_t n : numbers) {
        maps.push_back(CreateDsMap(1, "k", double(n), nullptr));
        Async_PostMapEvent(maps.back(), n);
    }
    HTTP_Update();
    EXPECT_EQ(TakeLog(), (Log{"60@100001 k=60 live", "64@100001 k=64 live", "66@100001 k=66 live",
                              "75@100001 k=75 live", "80@100001 k=80 live"}));
    for (size_t i = 0; i < maps.size(); ++i) EXPECT_EQ(DsMap_Get(maps[i]), nullptr) << numbers[i];
}

TEST_F(AsyncEventTest, HandlersPostEventsThatFireInTheSameReapAndNewInstancesMissTheRunningEvent)
{
    // Two handlers of 70 each post a 72 and spawn an instance. That makes two lines for 70, then
    // two 72 events over four instances: ten lines in all.
    LoadNoter({70, 72}, 70, Call("post", 72) + Call("spawn"));
    Spawn(0, 100001);
    Spawn(0, 100002);
    Async_PostMapEvent(CreateDsMap(1, "k", 0.0, "from C++"), 70);
    HTTP_Update();
    // Each handler of 70 spawned one instance: they miss 70 and get both 72s.
    EXPECT_EQ(TakeLog(),
              (Log{"70@100001 k=from C++ live", "70@100002 k=from C++ live", "72@100001 k=posted by a handler live",
                   "72@100002 k=posted by a handler live", "72@200001 k=posted by a handler live",
                   "72@200002 k=posted by a handler live", "72@100001 k=posted by a handler live",
                   "72@100002 k=posted by a handler live", "72@200001 k=posted by a handler live",
                   "72@200002 k=posted by a handler live"}));
    EXPECT_EQ(Listed(), 0);
    EXPECT_EQ(g_AsyncLoadMap, -1);
}

TEST_F(AsyncEventTest, AHandlerThatDestroysItsMapIsReportedAndTheReapGoesOn)
{
    LoadNoter({63, 67}, 63, Call("destroy_async_load"));
    Spawn(0, 100001);
    const int32_t map = CreateDsMap(1, "k", 0.0, "doomed");
    Async_PostMapEvent(map, 63);
    Async_PostMapEvent(CreateDsMap(1, "k", 0.0, "next"), 67);
    HTTP_Update();
    EXPECT_EQ(TakeLog(), (Log{"63@100001 k=doomed live", "67@100001 k=next live"}));
    // The reap destroys each event's map after dispatch. This handler already did so, and the
    // second attempt is what writes the message.
    const std::string message =
        "DestroyDsMap Attempting to destroy map that has already been destroyed " + std::to_string(map) + "\n";
    EXPECT_NE(g_Output.find(message), std::string::npos) << g_Output;
    // A made-up index that names no map: reported, nothing else.
    g_Output.clear();
    Async_PostMapEvent(12345, 67);
    HTTP_Update();
    EXPECT_EQ(TakeLog(), (Log{"67@100001 k=- dead"}));
    EXPECT_NE(g_Output.find("already been destroyed 12345\n"), std::string::npos) << g_Output;
}

TEST_F(AsyncEventTest, HandlersThatDestroyOrFreeInstancesOrChangeRoomDoNotDerailTheDispatch)
{
    for (int32_t mode : {0, 1}) {
        SCOPED_TRACE(mode);
        // 100001 runs first and drops the other two, flagged in mode 0 and freed in mode 1. Both
        // modes must give the same log: one line for 68, then one for the posted 69.
        LoadNoter({68, 69}, 68, Call("drop_others", mode) + Call("goto_room") + Call("post", 69));
        Spawn(0, 100001);
        Spawn(0, 100002);
        Spawn(0, 100003);
        Async_PostMapEvent(CreateDsMap(1, "k", 0.0, "x"), 68);
        HTTP_Update();
        // The room change waits for the frame's end; the posted event fires now.
        EXPECT_EQ(TakeLog(), (Log{"68@100001 k=x live", "69@100001 k=posted by a handler live"}));
        EXPECT_EQ(g_PendingRoomChange, 0);
        EXPECT_EQ(Listed(), 0);
        // Starts the second mode on a fresh game. The closing SetUp is paired with the TearDown
        // the test framework runs at the end.
        TearDown();
        SetUp();
    }
}

TEST_F(AsyncEventTest, RequestsOfOtherKindsProgressFinishInListOrderAndAreFreed)
{
    LoadNoter({62, 63});
    Spawn(0, 100001);
    auto* older = new TestRequest(false);
    auto* newer = new TestRequest(false);
    auto* silent = new TestRequest(true, false);
    auto* receiving = new TestRequest(false);
    EXPECT_EQ(newer->id, older->id + 1) << "ids are consecutive";
    EXPECT_EQ(receiving->id, older->id + 3);
    EXPECT_EQ(older->capacity, 32);
    EXPECT_NE(older->buffer, nullptr);
    EXPECT_EQ(older->status, ASYNC_RUNNING);
    EXPECT_EQ(older->httpStatus, 200);
    EXPECT_EQ(older->contentLength, -1);
    EXPECT_STREQ(older->url, "http://qv.test/a");
    // Copied now because the reap frees the request. The expected log lines below are built before
    // HTTP_Update for the same reason, as they read the ids.
    const int32_t headers = older->headersMap;
    ASSERT_NE(DsMap_Get(headers), nullptr);
    // Head-linked requests stand newest first; the tail one stays last.
    EXPECT_EQ(g_AsyncRequests, receiving);
    EXPECT_EQ(receiving->next, newer);
    EXPECT_EQ(newer->next, older);
    EXPECT_EQ(older->next, silent);

    // Static because onTick takes a plain function, so the lambda cannot capture. Reset by hand in
    // case the test is run again in one process.
    static int32_t ticks;
    ticks = 0;
    receiving->onTick = [](AsyncRequest*) { ++ticks; };
    receiving->status = ASYNC_RECEIVING;
    receiving->received = 100;
    receiving->contentLength = 400;
    older->status = newer->status = silent->status = ASYNC_FINISHED;
    const std::string newerDone = "63@100001 k=" + std::to_string(newer->id) + " live";
    const std::string olderDone = "63@100001 k=" + std::to_string(older->id) + " live";
    HTTP_Update();
    // Every completion starts again at the head, where the receiving request
    // sends its progress each time; the silent one fires nothing.
    const std::string progress = "62@100001 k=- live";
    // The list is receiving, newer, older, silent. Passes one to three each send progress and then
    // finish one request, the third without an event; the fourth sends progress and finds nothing
    // finished. That gives four progress lines and two completions.
    EXPECT_EQ(TakeLog(), (Log{progress, newerDone, progress, olderDone, progress, progress}));
    EXPECT_EQ(ticks, 4) << "one tick per pass: three completions and the last walk";
    EXPECT_EQ(TestRequest::s_cleanups, 3) << "the silent one is cleaned up too";
    EXPECT_EQ(DsMap_Get(headers), nullptr) << "the headers map goes with its request";
    EXPECT_EQ(g_AsyncRequests, receiving);
    EXPECT_EQ(receiving->next, nullptr);

    // A request not listed is left alone by Remove; a listed one goes.
    TestRequest* loose = new TestRequest(false);
    AsyncRequest_Remove(loose);
    EXPECT_EQ(g_AsyncRequests, receiving);
    AsyncRequest_Remove(loose);
    AsyncRequest_Remove(receiving);
    EXPECT_EQ(g_AsyncRequests, nullptr);
}

TEST_F(AsyncEventTest, ProgressMapsCarryTheRequestsCounts)
{
    static std::vector<std::string> seen;
    seen.clear();
    // Registers the usual builtins plus one that reads the progress map. LoadNoter is not used
    // because it would install Register alone.
    Loader_SetBuiltinRegistration([] {
        Register();
        Function_Add("read_progress", [](RValue&, CInstance*, CInstance*, int32_t, RValue*) {
            const CDS_Map* m = DsMap_Get(g_AsyncLoadMap);
            if (m == nullptr) return seen.push_back("no map");
            std::string s;
            // The map walks in hash order: the keys are read in a fixed order.
            for (const char* key : {"id", "status", "url", "contentLength", "sizeDownloaded"})
                if (const DsMapNode* e = m->FindString(key))
                    s += std::string(key) + "=" +
                         (RValue_GetKind(&e->value) == VALUE_STRING ? std::string(e->value.str->text)
                                                                    : std::to_string(int64_t(e->value.real))) +
                         ";";
            // A missing key would shorten the text and an additional one changes the size, so the
            // comparison below pins the map to exactly these five keys.
            if (m->Size() != 5) s += "extra keys";
            seen.push_back(s);
        }, 0);
    });
    qvgame::GameWriter game;
    auto o = Object("obj_progress");
    AddNote(game, o, 62, "call.i read_progress argc=0\npopz.v\n");
    game.objects = {o};
    Load(game);
    ObjectLists_Init();
    Spawn(0, 100001);
    auto* r = new TestRequest(false);
    r->status = ASYNC_RECEIVING;
    r->received = 4096;
    r->contentLength = 9000;
    HTTP_Update();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "id=" + std::to_string(r->id) +
                           ";status=1;url=http://qv.test/a;contentLength=9000;sizeDownloaded=4096;");
    EXPECT_EQ(g_AsyncLoadMap, -1);
    EXPECT_EQ(g_AsyncRequests, r) << "a receiving request stays listed";
}

TEST_F(AsyncEventTest, AValueEventDestroysItsBufferAfterTheEvent)
{
    LoadNoter({73});
    Spawn(0, 100001);
    const int32_t buffer = Buffer_AllocSlot();
    ASSERT_GE(buffer, 0);
    // Three bytes with the closing zero. The buffer must outlive the post, so that a handler can
    // read it, and go only once the event has run.
    const char bytes[] = "QV";
    Buffer_SetSlot(buffer, new MemoryBuffer(bytes, sizeof bytes));
    Async_PostValueEvent(CreateDsMap(1, "k", 0.0, "recorded"), buffer, 73);
    EXPECT_NE(Buffer_Get(buffer), nullptr);
    HTTP_Update();
    EXPECT_EQ(TakeLog(), (Log{"73@100001 k=recorded live"}));
    EXPECT_EQ(Buffer_Get(buffer), nullptr);
}

TEST_F(AsyncEventTest, EventsPostedFromOtherThreadsWhileReapingEachFireOnce)
{
    LoadNoter({69});
    Spawn(0, 100001);
    constexpr int kThreads = 4, kEach = 150;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            // The maps are created on the posting threads too, so map creation runs alongside the
            // reap as well as the posting.
            for (int i = 0; i < kEach; ++i) Async_PostMapEvent(CreateDsMap(1, "k", double(t * 1000 + i), nullptr), 69);
        });
    }
    size_t fired = 0;
    // Reaps while the threads are still posting, until all 600 events have fired. The spin limit
    // keeps a lost event from hanging the test.
    for (int spin = 0; spin < 100000 && fired < size_t(kThreads * kEach); ++spin) {
        HTTP_Update();
        fired += TakeLog().size();
        if (spin % 64 == 0) std::this_thread::yield();
    }
    for (std::thread& t : posters) t.join();
    // With the posters joined, this reap picks up whatever the loop left. An event fired twice
    // here would push the total past 600.
    HTTP_Update();
    fired += TakeLog().size();
    EXPECT_EQ(fired, size_t(kThreads * kEach));
    EXPECT_EQ(Listed(), 0);
}

TEST_F(AsyncEventTest, DebugViewCallbacksRunAtTheReapInOrderWithTheGlobalSelfAndZero)
{
    LoadNoter({60});
    int32_t callback = -1, requeue = -1;
    ASSERT_TRUE(Function_Find("dv_callback", &callback));
    ASSERT_TRUE(Function_Find("dv_requeue", &requeue));
    const RValue first = RValue_MakeReal(requeue);
    const RValue second = RValue_MakeReal(callback);
    // The requeuing callback stands first, so what it adds joins the queue while the second is
    // still waiting. A queue that ran new entries at once would log "0:global" twice.
    DebugView_AddValue(&first);
    DebugView_AddValue(&second);
    EXPECT_EQ(DebugView_QueuedCount(), 2);
    HTTP_Update();
    EXPECT_EQ(s_calls, (std::vector<std::string>{"requeue", "0:global"}));
    // What a callback queued runs at the next reap, not in this one.
    EXPECT_EQ(DebugView_QueuedCount(), 1);
    s_calls.clear();
    HTTP_Update();
    EXPECT_EQ(s_calls, (std::vector<std::string>{"0:global"}));
    EXPECT_EQ(DebugView_QueuedCount(), 0);
}

} // namespace
