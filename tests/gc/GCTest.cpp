// Collections over structs and arrays made through the object model: roots,
// generations and the write barrier, incremental marking, disposers, the
// frame entry and gc_collect, and freeing order.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "GCFixture.h"
#include "Platform/OutputChannel.h"
#include "vm/GCHooks.h"
#include "vm/GCInternal.h"
#include "vm/VariableMap.h"

using gctest::GCFixture;

namespace {

class Collector : public GCFixture {};

TEST_F(Collector, UnreachableObjectsDieAndRootsKeepTheirGraphAlive)
{
    CScriptObject* root = Make();
    CScriptObject* child = Make();
    CScriptObject* grandchild = Make();
    CScriptObject* garbage = Make();
    CScriptObject* garbageChild = Make();
    Store(root, "a", child);
    Store(child, "b", grandchild);
    Store(garbage, "a", garbageChild);
    Store(garbageChild, "back", garbage); // a cycle
    Root(root);
    const auto* wRoot = Watch(root);
    const auto* wChild = Watch(child);
    const auto* wGrand = Watch(grandchild);
    const auto* wGarbage = Watch(garbage);
    const auto* wGarbageChild = Watch(garbageChild);

    GC_CollectAll();
    EXPECT_FALSE(Dead(wRoot));
    EXPECT_FALSE(Dead(wChild));
    EXPECT_FALSE(Dead(wGrand));
    EXPECT_TRUE(Dead(wGarbage));
    EXPECT_TRUE(Dead(wGarbageChild));
    EXPECT_GE(child->tableSlot, 0);
    EXPECT_EQ(ObjectSlot_Get(child->tableSlot), child);

    // Cutting the edge frees the subtree; the root survives until it leaves
    // the root set.
    child->RemoveVariable(Id("b"));
    GC_CollectAll();
    EXPECT_TRUE(Dead(wGrand));
    EXPECT_FALSE(Dead(wChild));
    for (int i = 0; i < 2; ++i)
        GC_CollectAll();
    EXPECT_FALSE(Dead(wRoot));
    GCRoots_Remove(root);
    m_roots.clear();
    GC_CollectAll();
    EXPECT_TRUE(Dead(wRoot));
    EXPECT_TRUE(Dead(wChild));
}

TEST_F(Collector, ArraysAndTheirElementsAreCollectedTogether)
{
    CScriptObject* root = Make();
    Root(root);
    CScriptObject* holder = Make();
    RefArray* outer = StoreArray(holder, "list");
    CScriptObject* element = Make();
    RValue v;
    v.obj = element;
    v.flags = 0;
    v.kind = VALUE_OBJECT;
    outer->SetElement(&v, holder, 0);
    RValue text{};
    RValue_SetString(&text, "kept by an element");
    RefString* record = text.str;
    outer->SetElement(&text, holder, 1);
    // A nested array, and the same array held twice.
    RValue inner;
    RValue_SetUndefined(&inner);
    RefArray* innerArray = Array_MakeFresh(&inner, holder);
    outer->SetElement(&inner, holder, 2);
    outer->SetElement(&inner, holder, 3);
    holder->AddValueAt(Id("again"), &inner);
    RValue_Free(&inner);
    const auto* wHolder = Watch(holder);
    const auto* wArray = Watch(outer->holder);
    const auto* wInner = Watch(innerArray->holder);
    const auto* wElement = Watch(element);
    const int32_t countBefore = record->count;

    Store(root, "h", holder);
    GC_CollectAll();
    EXPECT_FALSE(Dead(wArray));
    EXPECT_FALSE(Dead(wElement));
    EXPECT_FALSE(Dead(wInner));

    root->RemoveVariable(Id("h"));
    GC_CollectAll();
    EXPECT_TRUE(Dead(wHolder));
    EXPECT_TRUE(Dead(wArray));
    EXPECT_TRUE(Dead(wInner));
    EXPECT_TRUE(Dead(wElement));
    EXPECT_EQ(record->count, countBefore - 1) << "the element's reference is released exactly once";
    RValue_Free(&text);
}

TEST_F(Collector, YoungObjectStoredInAnOldOneSurvivesAGenerationZeroCollection)
{
    CScriptObject* old = MakeOld(2);
    Root(old);
    CScriptObject* young = Make();
    CScriptObject* loose = Make();
    const auto* wYoung = Watch(young);
    const auto* wLoose = Watch(loose);
    Store(old, "kid", young);
    EXPECT_TRUE(GC_IsRemembered(0, young));
    EXPECT_TRUE(GC_IsRemembered(1, old)) << "the owner is remembered by the generations between";
    EXPECT_FALSE(GC_IsRemembered(1, young));

    GC_Collect(0);
    EXPECT_FALSE(Dead(wYoung));
    EXPECT_TRUE(Dead(wLoose));

    // Dropped again, it stays a generation-0 root until an older collection
    // looks at it.
    old->RemoveVariable(Id("kid"));
    GC_Collect(0);
    EXPECT_FALSE(Dead(wYoung));
    GC_Collect(1);
    EXPECT_TRUE(Dead(wYoung));
    EXPECT_FALSE(GC_IsRemembered(0, young));
}

// An object that was once the old owner of a younger one is still entered in
// its own generation's set when it is itself stored into an older owner.
TEST_F(Collector, FormerOwnerStoredIntoAnOlderOwnerSurvivesItsGenerationsCollection)
{
    CScriptObject* root = MakeOld(3);
    Root(root);
    CScriptObject* middle = MakeOld(2);
    CScriptObject* young = Make();
    middle->AddRealAt(Id("n"), 42);
    Store(middle, "y", young); // middle: remembered by generation 1
    ASSERT_TRUE(GC_IsRemembered(1, middle));
    Store(root, "m", middle);
    EXPECT_TRUE(GC_IsRemembered(2, middle)) << "the stored object is in its own generation's set";
    const auto* wMiddle = Watch(middle);
    const auto* wYoung = Watch(young);

    GC_Collect(2);
    EXPECT_FALSE(Dead(wMiddle));
    EXPECT_FALSE(Dead(wYoung));
    // Had it been freed, its pooled record would now be the next struct.
    CScriptObject* next = Make();
    EXPECT_NE(next, middle);
    ASSERT_EQ(root->FindOwnSlot(Id("m"))->obj, middle);
    const RValue* n = middle->FindOwnSlot(Id("n"));
    const RValue* y = middle->FindOwnSlot(Id("y"));
    ASSERT_TRUE(n != nullptr && y != nullptr);
    EXPECT_EQ(n->real, 42.0);
    EXPECT_EQ(y->obj, young);

    // Once unreachable both go, and leave no remembered entry behind.
    root->RemoveVariable(Id("m"));
    GC_CollectAll();
    EXPECT_TRUE(Dead(wMiddle));
    EXPECT_TRUE(Dead(wYoung));
    for (int32_t g = 0; g < GC_GENERATIONS; ++g)
        EXPECT_FALSE(GC_IsRemembered(g, middle)) << g;
}

TEST_F(Collector, OldObjectsAreLeftAloneByYoungCollections)
{
    CScriptObject* old = MakeOld(3);
    const auto* wOld = Watch(old);
    GC_Collect(0);
    GC_Collect(2);
    EXPECT_FALSE(Dead(wOld));
    GC_Collect(3);
    EXPECT_TRUE(Dead(wOld));
}

TEST_F(Collector, PromotionMovesSurvivorsUpAndKeepsBarrierEntriesWithThem)
{
    CScriptObject* root = Make();
    Root(root);
    CScriptObject* kept = Make();
    Store(root, "k", kept);
    EXPECT_EQ(kept->generation, 0);
    GC_Collect(2);
    EXPECT_EQ(kept->generation, 1) << "survivors below target - 1 age by one";
    GC_Collect(3);
    EXPECT_EQ(kept->generation, 2);
    GC_Collect(3);
    EXPECT_EQ(kept->generation, 2) << "target - 1 is as far as a collection ages";
    int32_t lo = 0;
    int32_t hi = 0;
    GC_GenerationBounds(2, &lo, &hi);
    EXPECT_LE(lo, kept->tableSlot);
    EXPECT_GE(hi, kept->tableSlot);

    // A young object under the promoted one is still found by a young
    // collection, and the pair stays sound across the next promotion.
    CScriptObject* young = Make();
    const auto* wYoung = Watch(young);
    Store(kept, "y", young);
    GC_Collect(0);
    EXPECT_FALSE(Dead(wYoung));
    GC_Collect(2);
    EXPECT_EQ(young->generation, 1);
    GC_Collect(1);
    GC_Collect(0);
    EXPECT_FALSE(Dead(wYoung));
    EXPECT_EQ(ObjectSlot_Get(young->tableSlot), young);
}

TEST_F(Collector, CompactionMovesSurvivorsIntoFreedSlots)
{
    CScriptObject* root = Make();
    Root(root);
    std::vector<CScriptObject*> kept;
    for (int i = 0; i < 300; ++i) {
        CScriptObject* o = Make();
        if (i % 10 == 0) {
            Store(root, ("k" + std::to_string(i)).c_str(), o);
            kept.push_back(o);
        }
    }
    const int32_t highest = kept.back()->tableSlot;
    GC_Collect(0); // sparse: survivors move down
    EXPECT_LT(kept.back()->tableSlot, highest);
    for (CScriptObject* o : kept)
        EXPECT_EQ(ObjectSlot_Get(o->tableSlot), o);
    // New objects still get free slots of their own.
    CScriptObject* fresh = Make();
    EXPECT_EQ(ObjectSlot_Get(fresh->tableSlot), fresh);
    for (CScriptObject* o : kept)
        EXPECT_NE(o->tableSlot, fresh->tableSlot);
}

TEST_F(Collector, StoreDuringIncrementalMarkingIntoAMarkedObjectSurvives)
{
    CScriptObject* root = Make();
    Root(root);
    std::vector<CScriptObject*> children;
    for (int i = 0; i < 4000; ++i) {
        CScriptObject* c = Make();
        Store(c, "payload", Make());
        Store(root, ("c" + std::to_string(i)).c_str(), c);
        children.push_back(c);
    }
    GC_SetTimeBudget(0);
    GC_Collect(-1);
    ASSERT_EQ(GC_State(), 1) << "a budget of 0 must leave marking unfinished";
    const uint32_t n = GC_CollectionNumber();
    ASSERT_EQ(root->markStamp, n);
    // A payload whose holder has not been scanned yet moves into the
    // already scanned root.
    CScriptObject* unscanned = nullptr;
    for (CScriptObject* c : children) {
        if (c->markStamp != n) {
            unscanned = c;
            break;
        }
    }
    ASSERT_NE(unscanned, nullptr);
    CScriptObject* moved = unscanned->FindOwnSlot(Id("payload"))->obj;
    ASSERT_NE(moved->markStamp, n);
    const auto* wMoved = Watch(moved);
    Store(root, "moved", moved);
    unscanned->RemoveVariable(Id("payload"));
    // An object made during the collection and stored nowhere is not freed by
    // it either.
    CScriptObject* newborn = Make();
    const auto* wNewborn = Watch(newborn);

    int steps = 0;
    while (GC_State() == 1 && steps < 100000) {
        GC_Collect(-1);
        ++steps;
    }
    ASSERT_EQ(GC_State(), 0);
    EXPECT_GT(steps, 0);
    EXPECT_FALSE(Dead(wMoved));
    EXPECT_FALSE(Dead(wNewborn));
    EXPECT_EQ(ObjectSlot_Get(moved->tableSlot), moved);
    GC_CollectAll();
    EXPECT_TRUE(Dead(wNewborn));
    EXPECT_FALSE(Dead(wMoved));
}

// A collection expected to take long (its generation's previous one did)
// puts its sweep off by one frame, not until the frame steps' own few
// microseconds add up to that time: the garbage would pile up meanwhile.
TEST_F(Collector, ALongExpectedSweepIsPutOffOnceOnly)
{
    CScriptObject* head = Make();
    Root(head);
    CScriptObject* tail = head;
    for (int i = 0; i < 400; ++i) {
        CScriptObject* next = Make();
        Store(tail, "next", next);
        tail = next;
    }
    const auto* wGarbage = Watch(Make());
    GC_SetTimeBudget(0);
    // The previous collection of generation 0 took ten seconds.
    g_GC.generations[0].currentTime = 10000000;
    GC_Collect(-1);
    ASSERT_EQ(GC_State(), 1) << "the chain takes several steps to mark";
    int steps = 1;
    while (GC_State() == 1 && steps < 1000) {
        GC_Collect(-1);
        ++steps;
    }
    EXPECT_EQ(GC_State(), 0);
    EXPECT_TRUE(Dead(wGarbage));
    // 400 objects at 32 or more a step, one step put off.
    EXPECT_LE(steps, 400 / 32 + 3);
}

TEST_F(Collector, ZeroBudgetStillMarksAtLeastThirtyTwoEntriesPerStep)
{
    CScriptObject* root = Make();
    Root(root);
    for (int i = 0; i < 2000; ++i)
        Store(root, ("z" + std::to_string(i)).c_str(), Make());
    GC_SetTimeBudget(0);
    GC_Collect(-1);
    if (GC_State() == 1) {
        EXPECT_GE(g_GCState.markedCount, 32);
    }
    while (GC_State() == 1)
        GC_Collect(-1);
    EXPECT_GE(g_GCState.markedCount, 2001);
}

struct DisposeLog {
    int calls = 0;
    CScriptObject* last = nullptr;
    CScriptObject* keepIn = nullptr; // resurrects into this object when set
};
DisposeLog g_Dispose;

void CountDisposer(CScriptObject* object, RValue*)
{
    ++g_Dispose.calls;
    g_Dispose.last = object;
    if (g_Dispose.keepIn != nullptr)
        g_Dispose.keepIn->AddObjectAt(Variable_GetOrAddSlot("revived"), object, 0);
}

class Disposers : public GCFixture {
protected:
    void SetUp() override
    {
        GCFixture::SetUp();
        g_Dispose = DisposeLog {};
        g_GameStarted = true;
        g_GCServices.callDisposer = CountDisposer;
    }
    CScriptObject* Disposable()
    {
        CScriptObject* s = Make();
        CScriptObject* method = Make(); // stands for the method object
        Store(s, "@@Dispose@@", method);
        return s;
    }
};

TEST_F(Disposers, RunOnceAndHoldBackEveryFreeOfThatCollection)
{
    CScriptObject* s = Disposable();
    CScriptObject* plain = Make();
    const auto* wS = Watch(s);
    const auto* wPlain = Watch(plain);

    EXPECT_EQ(GC_Collect(4), 2) << "ended early by the disposer";
    EXPECT_EQ(g_Dispose.calls, 1);
    EXPECT_EQ(g_Dispose.last, s);
    EXPECT_NE(s->flags & OBJFLAG_DISPOSED, 0u);
    EXPECT_FALSE(Dead(wS));
    EXPECT_FALSE(Dead(wPlain)) << "nothing is freed while a disposer ran";

    EXPECT_EQ(GC_Collect(4), 0);
    EXPECT_EQ(g_Dispose.calls, 1) << "a disposed object gets no second call";
    EXPECT_TRUE(Dead(wS));
    EXPECT_TRUE(Dead(wPlain));
}

TEST_F(Disposers, ResurrectedObjectSurvivesAndIsDisposedAgainWhenDeadAgain)
{
    CScriptObject* keeper = Make();
    Root(keeper);
    g_Dispose.keepIn = keeper;
    CScriptObject* s = Disposable();
    const auto* wS = Watch(s);
    GC_Collect(4);
    EXPECT_EQ(g_Dispose.calls, 1);
    g_Dispose.keepIn = nullptr;
    GC_Collect(4);
    EXPECT_FALSE(Dead(wS));
    EXPECT_EQ(s->flags & OBJFLAG_DISPOSED, 0u) << "marking clears the disposed flag";
    keeper->RemoveVariable(Id("revived"));
    GC_Collect(4);
    EXPECT_EQ(g_Dispose.calls, 2);
    GC_Collect(4);
    EXPECT_TRUE(Dead(wS));
}

TEST_F(Disposers, NotLookedUpBeforeTheGameStarted)
{
    g_GameStarted = false;
    CScriptObject* s = Disposable();
    const auto* wS = Watch(s);
    GC_Collect(4);
    EXPECT_EQ(g_Dispose.calls, 0);
    EXPECT_TRUE(Dead(wS));
}

TEST_F(Collector, FrameStepsGcCollectAndTheEnabledFlag)
{
    CScriptObject* old = MakeOld(3);
    const auto* wOld = Watch(old);
    GC_SetTimeBudget(1000000);

    GC_Enable(false);
    const int32_t frame = [] { GCStats s; GC_GetStats(&s); return s.gcFrame; }();
    GC_Frame();
    GCStats after;
    GC_GetStats(&after);
    EXPECT_EQ(after.gcFrame, frame) << "no step while disabled";

    // gc_collect: generations 0 to 3 in the very next frame, disabled or not.
    GC_RequestCollect();
    GC_Frame();
    EXPECT_TRUE(Dead(wOld));
    EXPECT_EQ(GC_State(), 0);
    GC_GetStats(&after);
    EXPECT_EQ(after.generationCollected, 3);
    EXPECT_TRUE(after.haveLast);

    // GC_CollectAll ignores the flag as well, and reaches generation 4.
    CScriptObject* oldest = MakeOld(4);
    const auto* wOldest = Watch(oldest);
    GC_Frame();
    EXPECT_FALSE(Dead(wOldest));
    GC_CollectAll();
    EXPECT_TRUE(Dead(wOldest));
}

TEST_F(Collector, DroppingAnObjectRaisesTheNextFrameTarget)
{
    CScriptObject* root = Make();
    Root(root);
    CScriptObject* old = MakeOld(1);
    Store(root, "o", old);
    RValue* slot = root->FindOwnSlot(Id("o"));
    RValue undefinedValue;
    RValue_SetUndefined(&undefinedValue);
    RValue_Copy(slot, &undefinedValue);
    EXPECT_EQ(GC_RequestedGeneration(), 1);
    const auto* wOld = Watch(old);
    GC_SetTimeBudget(1000000);
    GC_Frame();
    EXPECT_EQ(GC_RequestedGeneration(), -1);
    EXPECT_TRUE(Dead(wOld)) << "the frame collected up to generation 2";

    // A number overwriting a struct does not raise it.
    Store(root, "p", Make());
    RValue number;
    RValue_SetReal(&number, 1.0);
    RValue_Copy(root->FindOwnSlot(Id("p")), &number);
    EXPECT_EQ(GC_RequestedGeneration(), -1);
}

TEST_F(Collector, StatsCountObjectsByGeneration)
{
    GCStats before;
    GC_GetStats(&before);
    CScriptObject* a = MakeOld(2);
    CScriptObject* b = MakeOld(2);
    Root(a);
    Root(b);
    GCStats after;
    GC_GetStats(&after);
    EXPECT_EQ(after.objectsInGeneration[2], before.objectsInGeneration[2] + 2);
    GC_CollectAll();
    GC_GetStats(&after);
    EXPECT_EQ(after.generationCollected, 4);
    EXPECT_GE(after.objectsTouched, 2);
}

TEST_F(Collector, ReleasedRootsAreReclaimedAndResetEmptiesTheGenerations)
{
    CScriptObject* shared = Make();
    Root(shared);
    CScriptObject* plain = Struct_GetPlainPrototype();
    const auto* wShared = Watch(shared);
    const auto* wPlain = Watch(plain);
    CScriptObject* old = MakeOld(3);
    Root(old);
    Store(old, "young", Make());
    EXPECT_GT(GC_RememberedCount(0), 0);

    GC_ReleaseRoots();
    GC_CollectAll();
    EXPECT_TRUE(Dead(wShared));
    EXPECT_TRUE(Dead(wPlain));
    EXPECT_NE(Struct_GetPlainPrototype(), nullptr) << "made anew after the release";
    GC_Reset();
    for (int32_t g = 0; g < 4; ++g)
        EXPECT_EQ(GC_RememberedCount(g), 0) << g;
    m_roots.clear();
}

TEST_F(Collector, RootSetShrinksWithoutLosingMembers)
{
    const int32_t before = GCRoots_Count();
    std::vector<CScriptObject*> many;
    for (int i = 0; i < 200; ++i) {
        many.push_back(Make());
        GCRoots_Add(many.back());
    }
    EXPECT_EQ(GCRoots_Count(), before + 200);
    CScriptObject* last = many.back();
    const auto* wLast = Watch(last);
    const auto* wFirst = Watch(many.front());
    for (int i = 0; i < 199; ++i)
        GCRoots_Remove(many[i]);
    EXPECT_EQ(GCRoots_Count(), before + 1);
    EXPECT_TRUE(GCRoots_Contains(last));
    GC_CollectAll();
    EXPECT_FALSE(Dead(wLast));
    EXPECT_TRUE(Dead(wFirst));
    GCRoots_Remove(last);
    GC_CollectAll();
    EXPECT_TRUE(Dead(wLast));
}

TEST(WriteOwners, PushReturnsThePreviousDepthAndPopStopsAtZero)
{
    while (GC_WriteOwnerDepth() > 0)
        GC_PopWriteOwner();
    GC_PopWriteOwner();
    EXPECT_EQ(GC_WriteOwnerDepth(), 0);
    CScriptObject a;
    CScriptObject b;
    EXPECT_EQ(GC_PushWriteOwner(&a), 0);
    EXPECT_EQ(GC_PushWriteOwner(&b), 1);
    EXPECT_EQ(GC_CurrentWriteOwner(), &b);
    GC_PopWriteOwner();
    EXPECT_EQ(GC_CurrentWriteOwner(), &a);
    GC_PopWriteOwner();
    GC_PopWriteOwner();
    EXPECT_EQ(GC_WriteOwnerDepth(), 0);
    EXPECT_EQ(GC_CurrentWriteOwner(), nullptr);
}

TEST_F(Collector, StoresOffTheMainThreadReportTheThreadSafetyError)
{
    CScriptObject* owner = Make();
    CScriptObject* stored = Make();
    Root(owner);
    Output::TakeCapture();
    std::thread worker([&] {
        RValue v;
        v.obj = stored;
        v.flags = 0;
        v.kind = VALUE_OBJECT;
        RValue copy;
        RValue_SetUndefined(&copy);
        RValue_Copy(&copy, &v); // a struct value copied on a thread
    });
    worker.join();
    const std::string text = Output::TakeCapture();
    EXPECT_NE(text.find("THREAD SAFETY ERROR, this code can only be executed on the main thread:\n"
                        "You are copying a struct/array to another struct/array or a data structure on a thread\n"),
              std::string::npos)
        << text;

    // With a call-stack service the stack follows the explanation.
    g_GCServices.callStackText = [] {
        static const char kStack[] = "qvl_Script_worker:12\n";
        char* t = static_cast<char*>(QV_ALLOC(sizeof kStack));
        memcpy(t, kStack, sizeof kStack);
        return t;
    };
    std::thread creator([] { CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT); });
    creator.join();
    g_GCServices.callStackText = nullptr;
    const std::string created = Output::TakeCapture();
    EXPECT_NE(created.find("You are creating a struct/array on a thread\nqvl_Script_worker:12\n\n"), std::string::npos)
        << created;
    // On the main thread nothing is reported.
    Store(owner, "s", stored);
    EXPECT_EQ(Output::TakeCapture().find("THREAD SAFETY"), std::string::npos);
}

TEST_F(Collector, LocalsRecycledOutsideACollectionLeaveNoStaleEntry)
{
    CScriptObject* old = MakeOld(2);
    Root(old);
    CScriptObject* locals = CScriptObject_AllocLocals(4);
    Store(old, "l", locals); // remembered: younger than its owner
    ASSERT_TRUE(GC_IsRemembered(0, locals));
    old->RemoveVariable(Id("l"));
    CScriptObject_ReleaseLocals(locals);
    EXPECT_FALSE(GC_IsRemembered(0, locals));
    GC_Collect(0);
    GC_CollectAll();
}

// Releasing a call's locals must still clear weak references to the struct
// (the cheap release skips that step only when there are none), free its
// values and table slot, and pool the record with an empty, reusable map.
TEST_F(Collector, LocalsReleaseClearsWeakRefsAndEmptiesTheRecord)
{
    for (const bool watched : {false, true}) {
        SCOPED_TRACE(watched ? "with a weak reference" : "without weak references");
        CScriptObject* locals = CScriptObject_AllocLocals(3);
        ASSERT_NE(locals, nullptr);
        const CScriptObject* token = watched ? Watch(locals) : nullptr;
        Store(locals, "a", Make());
        StoreArray(locals, "b");
        VariableMap* map = locals->variables;
        ASSERT_NE(map, nullptr);
        const uint64_t stamp = map->stamp;
        const int32_t slot = locals->tableSlot;
        const int32_t pooled = ScriptObject_PooledCount(OBJECT_KIND_STRUCT);
        const int32_t cached = VariableSlot_CacheCount();

        CScriptObject_ReleaseLocals(locals);

        if (watched) {
            EXPECT_TRUE(Dead(token));
        }
        EXPECT_EQ(locals->weakRefs, nullptr);
        EXPECT_EQ(locals->weakRefCount, 0u);
        EXPECT_EQ(locals->tableSlot, -1);
        EXPECT_EQ(ObjectSlot_Get(slot), nullptr);
        EXPECT_EQ(locals->className, nullptr);
        EXPECT_EQ(ScriptObject_PooledCount(OBJECT_KIND_STRUCT), pooled + 1);
        EXPECT_EQ(VariableSlot_CacheCount(), cached + 2);
        ASSERT_EQ(locals->variables, map);
        EXPECT_EQ(map->count, 0);
        EXPECT_NE(map->stamp, stamp);
        for (int32_t i = 0; i < map->capacity; ++i)
            EXPECT_EQ(map->entries[i].hash, 0) << i;
        EXPECT_EQ(locals->FindOwnSlot(Id("a")), nullptr);

        // The pooled record comes back empty.
        CScriptObject* again = CScriptObject_AllocLocals(1);
        EXPECT_EQ(again, locals);
        EXPECT_EQ(again->FindOwnSlot(Id("b")), nullptr);
        CScriptObject_ReleaseLocals(again);
    }
}

// Emptying a map that grew past its first capacity and then lost most of its
// entries: the scan stops early, yet every entry ends empty and the map is
// usable again.
TEST_F(Collector, ClearVariablesEmptiesAGrownSparseMap)
{
    CScriptObject* o = Make();
    Root(o);
    char name[8];
    for (int i = 0; i < 12; ++i) {
        snprintf(name, sizeof name, "v%d", i);
        o->GetOrAddSlot(Id(name))->real = i;
    }
    VariableMap* map = o->variables;
    ASSERT_GT(map->capacity, VariableMap::kInitialCapacity);
    for (int i = 0; i < 11; ++i) {
        snprintf(name, sizeof name, "v%d", i);
        ASSERT_TRUE(o->RemoveVariable(Id(name)));
    }
    ASSERT_EQ(map->count, 1);
    const int32_t cached = VariableSlot_CacheCount();
    const uint64_t stamp = map->stamp;

    o->ClearVariables();

    EXPECT_EQ(map->count, 0);
    EXPECT_NE(map->stamp, stamp);
    EXPECT_EQ(VariableSlot_CacheCount(), cached + 1);
    for (int32_t i = 0; i < map->capacity; ++i) {
        EXPECT_EQ(map->entries[i].hash, 0) << i;
        EXPECT_EQ(map->entries[i].value, nullptr) << i;
    }
    EXPECT_EQ(o->FindOwnSlot(Id("v11")), nullptr);
    o->GetOrAddSlot(Id("v3"))->real = 7;
    ASSERT_NE(o->FindOwnSlot(Id("v3")), nullptr);
    EXPECT_EQ(o->FindOwnSlot(Id("v3"))->real, 7);
    EXPECT_EQ(map->count, 1);
}

} // namespace

namespace {

// A mark stamp is a collection's number, not an order: a record carrying a
// number the collector has not reached (the count wrapped, or the record
// came back from a pool after the count was set back) is unmarked for this
// collection, so it is marked and keeps what it refers to.
TEST_F(Collector, StampAheadOfTheCollectionNumberIsMarkedAgain)
{
    CScriptObject* root = Make();
    CScriptObject* child = Make();
    CScriptObject* grandchild = Make();
    Store(root, "a", child);
    Store(child, "b", grandchild);
    Root(root);
    const auto* wChild = Watch(child);
    const auto* wGrand = Watch(grandchild);
    const uint32_t ahead = GC_CollectionNumber() + 7;
    root->markStamp = ahead;
    child->markStamp = ahead;

    GC_CollectAll();
    EXPECT_FALSE(Dead(wChild));
    EXPECT_FALSE(Dead(wGrand));
    EXPECT_EQ(root->markStamp, GC_CollectionNumber());
    EXPECT_EQ(child->markStamp, GC_CollectionNumber());
}

} // namespace
