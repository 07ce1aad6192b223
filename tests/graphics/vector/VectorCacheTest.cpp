// The vector shape cache over frames: matching, accounting, the grace of
// recent entries, per-frame pruning, limit changes and detached shapes.
#include <gtest/gtest.h>

#include <set>

#include "Platform/JobManager.h"
#include "graphics/vector/VectorCache.h"
#include "vm/Builtins.h"
#include "vm/RValue.h"

namespace {

std::multiset<VectorVertexBuffer*> g_live;
int g_nextBuffer = 1;

VectorVertexBuffer* Build(void*)
{
    auto* b = reinterpret_cast<VectorVertexBuffer*>(uintptr_t(g_nextBuffer++) << 4);
    g_live.insert(b);
    return b;
}
VectorVertexBuffer* BuildNothing(void*) { return nullptr; }
void Release(VectorVertexBuffer* b)
{
    auto it = g_live.find(b);
    ASSERT_NE(it, g_live.end());
    g_live.erase(it);
}

const int16_t kPlainMul[4] = {256, 256, 256, 256};
const int16_t kRedMul[4] = {256, 0, 0, 256};
const int16_t kNoAdd[4] = {0, 0, 0, 0};

struct Shape {
    VectorCacheMap* map = nullptr;
};

class VectorCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VectorCache_Reset();
        savedRelease = g_VectorBufferRelease;
        g_VectorBufferRelease = Release;
        g_FrameCount = 10;
    }
    void TearDown() override
    {
        VectorCache_FreeMap(&a.map);
        VectorCache_FreeMap(&b.map);
        VectorCache_Reset();
        EXPECT_TRUE(g_live.empty());
        g_live.clear();
        g_VectorBufferRelease = savedRelease;
    }
    void (*savedRelease)(VectorVertexBuffer*) = nullptr;
    VectorCacheEntry* Draw(Shape& s, float wanted, int64_t verts = 100, const int16_t* mul = kPlainMul,
                           int32_t textured = 0, VectorBufferBuildFn fn = Build)
    {
        return VectorCache_Acquire(&s.map, &s, textured, mul, kNoAdd, wanted, verts, fn, nullptr);
    }
    void NextFrame()
    {
        VectorSprite_CachePruneFrame();
        ++g_FrameCount;
    }
    Shape a, b;
    VectorCacheState& c = g_VectorCache;
};

TEST_F(VectorCacheTest, EntriesMatchByWidthAndGroupByColourTransform)
{
    VectorCacheEntry* e1 = Draw(a, 1.0f);
    ASSERT_NE(e1, nullptr);
    EXPECT_EQ(Draw(a, 1.2f), e1);   // within 0.8 .. 1.25 of the build
    EXPECT_EQ(Draw(a, 0.8f), e1);
    VectorCacheEntry* e2 = Draw(a, 1.3f);
    EXPECT_NE(e2, e1);
    VectorCacheEntry* e0 = Draw(a, 0.0f); // without fringes: its own entry
    EXPECT_NE(e0, e1);
    EXPECT_NE(e0, e2);
    ASSERT_EQ(a.map->groups.size(), 1u);
    EXPECT_EQ(a.map->groups[0]->entryCount, 3);
    EXPECT_EQ(a.map->groups[0]->entries, e0); // most recent first

    Draw(a, 1.0f, 100, kRedMul);
    EXPECT_EQ(a.map->groups.size(), 2u);
    // The textured flag separates groups through the key.
    Draw(a, 1.0f, 100, kRedMul, 1);
    EXPECT_EQ(a.map->groups.size(), 3u);
    EXPECT_EQ(c.entryCount, 5);
    // 4 untextured entries of 100 vertices, one textured, each plus 72.
    EXPECT_EQ(c.used, 4 * (1600 + 72) + (2400 + 72));
    EXPECT_EQ(c.maxUsed, c.used);
    EXPECT_EQ(VectorSprite_OldestEntryAge(), 0);
    g_FrameCount += 7;
    EXPECT_EQ(VectorSprite_OldestEntryAge(), 7);
}

TEST_F(VectorCacheTest, GroupKeyMixesMultiplyTexturedAndRotatedAdd)
{
    const int16_t m[4] = {1, 2, 3, 4};
    const int16_t ad[4] = {-1, 0, 0, 0x0102};
    const uint64_t km = 0x0001000200030004ull;
    const uint64_t ka = 0xFFFF000000000102ull;
    EXPECT_EQ(VectorCache_GroupKey(m, ad, 1), km ^ 1ull ^ ((ka << 8) | (ka >> 56)));
}

TEST_F(VectorCacheTest, RecentEntriesSurviveTrimsAndFullCacheDrawsDirectly)
{
    VectorSprite_SetCacheLimit(3 * (1600 + 72));
    ASSERT_NE(Draw(a, 1.0f), nullptr);
    ASSERT_NE(Draw(a, 2.0f), nullptr);
    ASSERT_NE(Draw(a, 4.0f), nullptr);
    // Full, and everything was drawn this frame: the cache refuses.
    EXPECT_EQ(Draw(a, 8.0f), nullptr);
    EXPECT_EQ(c.entryCount, 3);
    // Two frames later still inside the grace; three frames back may go.
    for (int i = 0; i < 2; ++i) NextFrame();
    EXPECT_EQ(Draw(a, 8.0f), nullptr);
    NextFrame();
    VectorCacheEntry* fresh = Draw(a, 8.0f);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(c.entryCount, 3);
    EXPECT_EQ(g_live.size(), 3u);
    EXPECT_EQ(a.map->groups[0]->entryCount, 3);
    // The freed entry was the oldest (width 1): drawing at 1 builds again.
    NextFrame();
    NextFrame();
    NextFrame();
    NextFrame();
    VectorCacheEntry* again = Draw(a, 1.0f);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->width, 1.0f);
    EXPECT_EQ(c.used, 3 * (1600 + 72));
}

TEST_F(VectorCacheTest, LimitZeroStopsCachingAndFreesOldEntriesOverFrames)
{
    Draw(a, 1.0f);
    Draw(b, 1.0f);
    VectorSprite_SetCacheLimit(0);
    EXPECT_EQ(c.limit, 0);
    EXPECT_EQ(Draw(a, 1.0f), nullptr);
    // Both were drawn this frame: detached, still held.
    EXPECT_EQ(c.entryCount, 2);
    EXPECT_TRUE(a.map->groups.empty());
    int frames = 0;
    while (c.entryCount > 0 && frames < 10) {
        NextFrame();
        ++frames;
    }
    EXPECT_EQ(frames, 4);
    EXPECT_EQ(c.used, 0);
    EXPECT_EQ(c.newest, nullptr);
    EXPECT_TRUE(g_live.empty());
}

TEST_F(VectorCacheTest, LimitBuiltinRules)
{
    Draw(a, 1.0f);
    const int64_t used = c.used;
    VectorSprite_SetCacheLimit(c.limit);
    EXPECT_EQ(c.maxUsed, used); // same value keeps max used
    VectorSprite_SetCacheLimit(c.limit + 1);
    EXPECT_EQ(c.maxUsed, 0);
    VectorSprite_SetCacheLimit(1000);
    VectorSprite_SetCacheLimit(-5);
    EXPECT_EQ(c.limit, 0);
}

TEST_F(VectorCacheTest, PruningFreesStaleEntriesOneBudgetAFrame)
{
    VectorSprite_SetCacheLimit(100000);
    c.pruneAge = 20;
    c.pruneFraction = 0.02f; // 2000 bytes a frame
    for (int i = 0; i < 4; ++i) Draw(a, float(1 << i)); // 4 x 1672 bytes
    g_FrameCount = 15;
    NextFrame(); // age pruning off until the counter reaches the age
    EXPECT_EQ(c.entryCount, 4);
    g_FrameCount = 31; // 21 frames since the draws: stale
    Draw(b, 1.0f);     // fresh, never pruned
    // Each frame frees whole entries until its credit is spent; what it
    // overspends is a debt on the next frame's budget.
    NextFrame();
    EXPECT_EQ(c.entryCount, 3); // 2000 bytes: two 1672-byte entries
    EXPECT_EQ(c.pruneCredit, 2000 - 2 * 1672);
    NextFrame();
    EXPECT_EQ(c.entryCount, 2);
    NextFrame();
    EXPECT_EQ(c.entryCount, 1);
    EXPECT_EQ(c.oldest->group->shape, &b);
    for (int i = 0; i < 5; ++i) NextFrame();
    EXPECT_EQ(c.entryCount, 1);
    // Unused credit does not pile up: one budget, at most what is held.
    EXPECT_EQ(c.pruneCredit, 1672);
}

TEST_F(VectorCacheTest, FreedShapeLeavesEntriesUntilTrimmed)
{
    Draw(a, 1.0f);
    Draw(a, 1.0f, 100, kRedMul);
    VectorCache_FreeMap(&a.map);
    EXPECT_EQ(a.map, nullptr);
    EXPECT_EQ(c.entryCount, 2);
    // A new shape at the same address finds nothing.
    EXPECT_EQ(Draw(a, 1.0f)->vertexCount, 100);
    EXPECT_EQ(c.entryCount, 3);
    VectorSprite_SetCacheLimit(0);
    for (int i = 0; i < 5; ++i) NextFrame();
    EXPECT_EQ(c.entryCount, 0);
}

TEST_F(VectorCacheTest, SizesDoNotWrapAndFailedBuildsStillCount)
{
    // 100 million textured vertices pass 2^31 bytes: refused, not wrapped.
    VectorSprite_SetCacheLimit(INT32_MAX);
    EXPECT_EQ(Draw(a, 1.0f, 100000000, kPlainMul, 1), nullptr);
    EXPECT_EQ(c.used, 0);
    VectorCacheEntry* e = Draw(a, 1.0f, 10, kPlainMul, 0, BuildNothing);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->buffer, nullptr);
    EXPECT_EQ(c.used, 160 + 72);
    // Without a buffer it never matches; the next draw builds another.
    EXPECT_NE(Draw(a, 1.0f, 10), e);
}

TEST_F(VectorCacheTest, SettingBuiltins)
{
    VectorCache_RegisterBuiltins();
    auto call = [](const char* name, RValue arg) {
        int32_t id = -1;
        EXPECT_TRUE(Function_Find(name, &id)) << name;
        RValue r = RValue_MakeUndefined();
        if (BuiltinFunction* f = Function_GetBuiltin(id)) f->impl(r, nullptr, nullptr, 1, &arg);
        return r;
    };
    call("draw_set_swf_aa_level", RValue_MakeReal(2));
    EXPECT_EQ(c.swfAALevel, 1.0f);
    call("draw_set_swf_aa_level", RValue_MakeReal(-1));
    EXPECT_EQ(call("draw_get_swf_aa_level", RValue_MakeUndefined()).real, 0.0);
    call("draw_set_svg_aa_level", RValue_MakeReal(0.25));
    EXPECT_EQ(c.svgAALevel, 0.25f);
    call("draw_enable_svg_aa", RValue_MakeBool(true));
    EXPECT_TRUE(c.svgAA);
    call("vector_sprite_cache_prune_fraction", RValue_MakeReal(3));
    EXPECT_EQ(c.pruneFraction, 1.0f);
    call("vector_sprite_cache_prune_age", RValue_MakeReal(-2));
    EXPECT_EQ(c.pruneAge, -2);
    EXPECT_EQ(call("vector_sprite_cache_get_prune_age", RValue_MakeUndefined()).v32, -2);
    EXPECT_EQ(call("vector_sprite_cache_get_limit", RValue_MakeUndefined()).v32, 33554432);
    RValue age = call("vector_sprite_cache_get_oldest_entry_age", RValue_MakeUndefined());
    EXPECT_EQ(age.kind, uint32_t(VALUE_INT64));
    EXPECT_EQ(age.v64, -1);
    Function_FreeAll();
}

} // namespace
