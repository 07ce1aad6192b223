// The free thread: batches of dead objects released off the main thread,
// deferred release of strings and arrays on the main thread, pooled records
// handed back, and the thread's pacing.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "GCFixture.h"
#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "vm/GCHooks.h"
#include "vm/Method.h"
#include "vm/VariableMap.h"
#include "vm/WeakRef.h"

using gctest::GCFixture;

namespace {

class FreeThread : public GCFixture {
protected:
    void SetUp() override
    {
        GCFixture::SetUp();
        ASSERT_TRUE(GC_StartFreeThread());
        GC_SetMultithreadedFree(true);
        GC_SetTimeBudget(10000000); // every frame step completes its collection
    }
    void TearDown() override
    {
        GC_StopFreeThread();
        GCFixture::TearDown();
    }
    // Runs frame steps until a collection completes.
    static void Frame()
    {
        GC_Frame();
        while (GC_State() == 1)
            GC_Frame();
    }
};

TEST_F(FreeThread, DeadObjectsGoToTheThreadAndComeBackCompleted)
{
    CScriptObject* root = Make();
    Root(root);
    GC_CollectAll(); // settle the fixture's own garbage

    RValue text{};
    RValue_SetString(&text, "released once");
    RefString* record = text.str;
    std::vector<const CScriptObject*> watched;
    for (int i = 0; i < 50; ++i) {
        CScriptObject* s = Make();
        s->AddValueAt(Id("t"), &text);       // a string: released by the main thread
        s->AddRealAt(Id("n"), i);
        RefArray* a = StoreArray(s, "arr"); // an array: freed through the release list
        a->SetElement(&text, s, 0);
        RValue number;
        RValue_SetReal(&number, i);
        a->SetElement(&number, s, 1);
        watched.push_back(Watch(s));
        watched.push_back(Watch(a->holder));
    }
    ASSERT_EQ(record->count, 101);

    const int32_t pooledBefore = ScriptObject_PooledCount(OBJECT_KIND_STRUCT);
    const int32_t posted = GC_FreeBatchesPosted();
    Frame();
    EXPECT_EQ(GC_FreeBatchesPosted(), posted + 1) << "one batch for the collection";
    for (const CScriptObject* w : watched)
        EXPECT_TRUE(Dead(w));
    // Completed on the main thread by the next collection that needs the
    // free thread, or explicitly here.
    GC_WaitForFreeThread();
    EXPECT_EQ(GC_FreeBatchesDone(), posted + 1);
    GC_ProcessDecRefList();
    EXPECT_EQ(record->count, 1) << "each string value released exactly once";
    EXPECT_GE(ScriptObject_PooledCount(OBJECT_KIND_STRUCT), pooledBefore + 50);
    RValue_Free(&text);

    // Recycled records are usable again.
    CScriptObject* reused = Make();
    reused->AddRealAt(Id("n"), 7);
    Store(root, "reused", reused);
    GC_CollectAll();
    EXPECT_EQ(reused->FindOwnSlot(Id("n"))->real, 7.0);
}

// A free thread slower than the game must not hold the collector up: each
// held-up frame's garbage stays in the heap, and the next batch, and the
// next hold-up, grow with it (a soak game grew from 15 MB to 24 MB that way).
// While the thread is busy with its batch, a frame's collection completes at
// once and frees its dead objects on the main thread; no second batch is
// posted until the first was finished and completed.
TEST_F(FreeThread, BusyThreadLeavesTheSweepToTheMainThread)
{
    GC_CollectAll();
    RValue text{};
    RValue_SetString(&text, "freed here");
    RefString* record = text.str;
    std::vector<const CScriptObject*> first;
    for (int i = 0; i < 20; ++i) {
        CScriptObject* s = Make();
        s->AddValueAt(Id("t"), &text);
        first.push_back(Watch(s));
    }
    GC_HoldFreeThread(true);
    Frame(); // collects and posts the batch the held thread leaves waiting
    for (const CScriptObject* w : first) EXPECT_TRUE(Dead(w));
    const int32_t posted = GC_FreeBatchesPosted();
    ASSERT_LT(GC_FreeBatchesDone(), posted);
    EXPECT_EQ(record->count, 21) << "the held batch still holds its strings";

    std::vector<const CScriptObject*> second;
    for (int i = 0; i < 20; ++i) {
        CScriptObject* s = Make();
        s->AddValueAt(Id("t"), &text);
        second.push_back(Watch(s));
    }
    GC_Frame();
    EXPECT_EQ(GC_State(), 0) << "the step completes its collection without the thread";
    for (const CScriptObject* w : second) EXPECT_TRUE(Dead(w));
    EXPECT_EQ(record->count, 21) << "the second garbage was released on the main thread";
    EXPECT_EQ(GC_FreeBatchesPosted(), posted) << "no batch is posted while one is in flight";

    GC_HoldFreeThread(false);
    GC_WaitForFreeThread();
    Frame(); // completes the finished batch
    EXPECT_EQ(record->count, 1);
    RValue_Free(&text);
}

TEST_F(FreeThread, SwitchedOffNoBatchIsPosted)
{
    GC_SetMultithreadedFree(false);
    GC_CollectAll(); // the change is applied at the sweep
    EXPECT_FALSE(GC_MultithreadedFree());
    const int32_t posted = GC_FreeBatchesPosted();
    const auto* w = Watch(Make());
    Frame();
    EXPECT_TRUE(Dead(w));
    EXPECT_EQ(GC_FreeBatchesPosted(), posted);
    GC_SetMultithreadedFree(true);
    GC_CollectAll();
    EXPECT_TRUE(GC_MultithreadedFree());
}

TEST_F(FreeThread, DecRefListReleasesStringsAndPooledCells)
{
    // A dead struct's string lands in the release list with its pooled cell;
    // completing the list releases the string and returns the cell.
    CScriptObject* s = Make();
    s->AddStringAt(Id("t"), "cell");
    RefString* record = s->FindOwnSlot(Id("t"))->str;
    ++record->count; // watched from here
    Frame();
    GC_WaitForFreeThread();
    const int32_t cacheBefore = VariableSlot_CacheCount();
    GC_ProcessDecRefList();
    EXPECT_EQ(record->count, 1);
    EXPECT_GE(VariableSlot_CacheCount(), cacheBefore + 1);
    // A second completion finds nothing left.
    GC_ProcessDecRefList();
    EXPECT_EQ(record->count, 1);
    RefString_Release(record);
}

// Heap blocks alive. The tests run without the allocator's pools, so every
// record and map is a block of its own.
uint32_t LiveBlocks()
{
    MemoryStatistics s {};
    MemoryManager::GetStatistics(&s);
    return s.blockCount;
}

// Unreachable records of every kind the collector frees outside the pools:
// methods, weak references (with their targets), and plain records of the
// kinds without a class of their own (7 and 29).
void MakeGarbage(int32_t count)
{
    for (int32_t i = 0; i < count; ++i) {
        auto* m = new CScriptMethod();
        m->AddRealAt(Method_LengthSlot(), i);
        CScriptObject* target = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
        WeakRef_Create(target);
        for (int32_t kind : {OBJECT_KIND_GC_PROXY, OBJECT_KIND_PROTOTYPE}) {
            CScriptObject* plain = CScriptObject_Alloc(0, VALUE_UNSET, kind);
            plain->AddRealAt(Variable_GetOrAddSlot("n"), i);
        }
    }
}

// Rounds of garbage collected by `collect`: once the pools and the
// collector's own lists have grown to one round's size, the blocks in use
// stay where they are.
template <typename Collect>
void ExpectFlatOverRounds(Collect collect)
{
    ASSERT_FALSE(MemoryManager::PoolsEnabled());
    constexpr int32_t kPerRound = 200;
    for (int round = 0; round < 2; ++round) {
        MakeGarbage(kPerRound);
        collect();
    }
    const int64_t freedBefore = GC_FreedCount();
    const uint32_t baseline = LiveBlocks();
    for (int round = 0; round < 5; ++round) {
        MakeGarbage(kPerRound);
        collect();
    }
    EXPECT_GE(GC_FreedCount() - freedBefore, 5 * kPerRound * 5) << "every record of the rounds was collected";
    // One leaked record per object of a round would be 1,000 blocks a round.
    EXPECT_LE(LiveBlocks(), baseline + 20) << "blocks in use grew from " << baseline;
}

class FreeThreadLeaks : public FreeThread {};

TEST_F(FreeThreadLeaks, EveryKindIsDeletedOnTheFreeThread)
{
    ExpectFlatOverRounds([] {
        const int32_t posted = GC_FreeBatchesPosted();
        Frame();
        ASSERT_GT(GC_FreeBatchesPosted(), posted) << "the dead went to the free thread";
        GC_WaitForFreeThread();
        GC_ProcessDecRefList();
    });
}

TEST_F(FreeThreadLeaks, EveryKindIsDeletedOnTheMainThread)
{
    ExpectFlatOverRounds([] {
        const int32_t posted = GC_FreeBatchesPosted();
        GC_CollectAll(); // forced: freed here
        ASSERT_EQ(GC_FreeBatchesPosted(), posted);
    });
}

TEST(FreeThreadPacing, SleepsAtMostTwentyEightMillisecondsAndStartsAtZero)
{
    GCFreeThreadPacing p;
    EXPECT_EQ(GC_FreeThreadNextSleep(&p, 1000, false, 16666), 0) << "the first round does not sleep";
    int64_t now = 1000;
    int64_t longest = 0;
    // A slow game speed: the 40 ms cap decides, and the sleep grows up to
    // 0.7 of it but never past.
    for (int round = 0; round < 1000; ++round) {
        now += 1000000;
        const int64_t sleep = GC_FreeThreadNextSleep(&p, now, round % 3 == 0, 1000000);
        EXPECT_LE(sleep, 28000);
        if (sleep > longest)
            longest = sleep;
    }
    EXPECT_GT(longest, 27000) << "the sleep grows towards the bound";
    // Mixed speeds, gaps and busy rounds.
    const int64_t frames[] = {1000000, 16666, 1, 33333};
    for (int round = 0; round < 2000; ++round) {
        now += 5000000 / (1 + round % 7);
        const int64_t sleep = GC_FreeThreadNextSleep(&p, now, round % 3 == 0, frames[round % 4]);
        EXPECT_GE(sleep, 0);
        EXPECT_LE(sleep, 28000);
    }

    // At 60 frames per second it settles just below 0.7 of a frame.
    GCFreeThreadPacing q;
    now = 0;
    int64_t sleep = 0;
    for (int round = 0; round < 2000; ++round) {
        now += 16666;
        sleep = GC_FreeThreadNextSleep(&q, now, false, 16666);
    }
    EXPECT_LE(sleep, 11666);
    EXPECT_GT(sleep, 11000);
}

} // namespace
