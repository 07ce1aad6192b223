// Particle types, system tables, emitters, emission and the per-step update,
// in process, without a room (systems made with no layer element).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <set>

#include "effects/particles/ParticleMaths.h"
#include "effects/particles/Particles.h"
#include "graphics/device/Primitives.h"
#include "graphics/device/Transforms.h"
#include "graphics/device/VertexBatcher.h"
#include "tests/graphics/GraphicsFixture.h"
#include "vm/MathBuiltins.h"
#include "vm/RValueConvert.h"

namespace {

// The type and system tables are global, so they are reset on both sides of each test; this is
// what lets the tests expect ids counted from 0. The fixed seed makes the tests that draw random
// numbers repeatable.
class Particles : public ::testing::Test {
protected:
    void SetUp() override
    {
        Particles_Reset();
        Random_Seed(1234);
    }
    void TearDown() override { Particles_Reset(); }

    // A system without element and one emitter in it.
    int32_t System(int32_t* emitter = nullptr)
    {
        // A last argument of -1 asks for the next free dense id, while the sorted ids further down
        // are passed in explicitly.
        const int32_t s = ParticleSystem_Create(-1, true, nullptr, -1);
        if (emitter != nullptr) *emitter = ParticleEmitter_Create(s);
        return s;
    }
    // Neither lookup is checked, and ParticleSystem_Get gives null for an unknown id, so both ids
    // must be live.
    CParticleEmitter* Emitter(int32_t s, int32_t e) { return ParticleSystem_Get(s)->emitters[size_t(e)]; }
};

TEST_F(Particles, TypeDefaultsResetAndIds)
{
    const int32_t a = ParticleType_Create(), b = ParticleType_Create(), c = ParticleType_Create();
    EXPECT_EQ(0, a);
    EXPECT_EQ(2, c);
    CParticleType* t = ParticleType_Get(b);
    EXPECT_EQ(-1, t->sprite);
    EXPECT_EQ(1, t->animate);
    EXPECT_EQ(100, t->life_min);
    EXPECT_EQ(270.0f, t->grav_dir);
    EXPECT_EQ(0xFFFFFFu, t->colour[0]);
    t->additive = 1;
    t->life_min = 5;
    t->colour[4] = 77;
    ParticleType_Reset(b);
    EXPECT_EQ(1, t->additive) << "reset keeps the blend";
    EXPECT_EQ(77u, t->colour[4]) << "reset keeps the range parameters";
    EXPECT_EQ(100, t->life_min);
    // Deleting the middle type leaves an empty slot and does not move the others: id 1 reads as
    // null, the next create fills it, and the table still has 3 slots.
    ParticleType_Delete(b);
    EXPECT_EQ(nullptr, ParticleType_Get(b));
    EXPECT_EQ(b, ParticleType_Create()) << "the first free slot is reused";
    EXPECT_EQ(3, ParticleType_TableSize());
    // Ids below and beyond the table are ignored. DestroyAll, unlike deleting one by one, also
    // drops the slots, so numbering starts at 0 again.
    ParticleType_Delete(-1);
    ParticleType_Delete(99);
    ParticleType_DestroyAll();
    EXPECT_EQ(0, ParticleType_Create());
}

TEST_F(Particles, DenseAndSortedTables)
{
    EXPECT_EQ(0, System());
    EXPECT_EQ(1, System());
    EXPECT_EQ(2, System());
    ParticleSystem_Destroy(1);
    EXPECT_EQ(1, System()) << "a freed dense id is given again";
    EXPECT_EQ(nullptr, ParticleSystem_Get(-5));
    EXPECT_EQ(nullptr, ParticleSystem_Get(50));

    // The capacity is 2 before any sorted system exists, and the third insertion doubles it to 4.
    // The ids arrive as 0, 2, 1 above the base, so the last one has to go between two entries, and
    // all three lookups must still succeed afterwards.
    EXPECT_EQ(2, ParticleSystem_SortedCapacity());
    EXPECT_EQ(0x800000, ParticleSystem_Create(-1, true, nullptr, 0x800000));
    EXPECT_EQ(0x800002, ParticleSystem_Create(-1, true, nullptr, 0x800002));
    EXPECT_EQ(0x800001, ParticleSystem_Create(-1, true, nullptr, 0x800001));
    EXPECT_EQ(4, ParticleSystem_SortedCapacity());
    for (int32_t id : {0x800000, 0x800001, 0x800002}) ASSERT_NE(nullptr, ParticleSystem_Get(id)) << id;
    // A repeated id (room data is not trusted) is refused, not doubled.
    EXPECT_EQ(-1, ParticleSystem_Create(-1, true, nullptr, 0x800001));
    // The full list gives the dense systems first and then the sorted ones by rising id, whatever
    // order they were created in.
    std::vector<int32_t> order;
    for (CParticleSystem* s : ParticleSystem_All()) order.push_back(s->id);
    EXPECT_EQ((std::vector<int32_t>{0, 1, 2, 0x800000, 0x800001, 0x800002}), order);
    // Shrinking is tested after each removal. Two entries left of capacity 4 is more than 4 / 4,
    // so nothing changes; one entry left meets the limit and the capacity halves to 2; removing
    // the last entry leaves it at 2.
    ParticleSystem_Free(0x800000);
    EXPECT_EQ(4, ParticleSystem_SortedCapacity());
    ParticleSystem_Free(0x800002);
    EXPECT_EQ(2, ParticleSystem_SortedCapacity()) << "count 1 <= 4 / 4 halves";
    ParticleSystem_Free(0x800001);
    EXPECT_EQ(2, ParticleSystem_SortedCapacity()) << "the last one keeps the capacity";
    EXPECT_EQ(nullptr, ParticleSystem_Get(0x800001));
}

TEST_F(Particles, DepthChangesQueueOncePerSystem)
{
    const int32_t a = System(), b = System();
    // The second change to a system updates its depth but adds no second queue entry, and the
    // unknown id 77 adds none, so four calls leave two entries.
    ParticleSystem_SetDepth(a, 10);
    ParticleSystem_SetDepth(a, 20);
    ParticleSystem_SetDepth(b, 5);
    ParticleSystem_SetDepth(77, 5);
    EXPECT_EQ(2, ParticleSystem_PendingDepthCount());
    EXPECT_EQ(20.0f, ParticleSystem_Get(a)->depth);
    // This system is destroyed while its change is still queued, so applying the queue must cope
    // with an id that no longer has a system.
    ParticleSystem_Destroy(b);
    // Without a room there is no layer to move to: the queue still empties.
    ParticleSystem_ApplyDepthChanges();
    EXPECT_EQ(0, ParticleSystem_PendingDepthCount());
}

TEST_F(Particles, CountdownPicks)
{
    CParticleEmitter e;
    // With unit 1 the pick is a whole number and the upper bound is excluded: 2 to 5 gives 2, 3 or
    // 4. Two hundred picks are ample to see each of them, and the set comparison also rejects any
    // value outside.
    e.delay_min = 2, e.delay_max = 5, e.delay_unit = 1;
    std::set<double> seen;
    for (int i = 0; i < 200; ++i) {
        ParticleEmitter_ResetDelay(&e);
        seen.insert(e.delay_countdown);
    }
    EXPECT_EQ((std::set<double>{2, 3, 4}), seen);
    e.delay_min = e.delay_max = 2;
    ParticleEmitter_ResetDelay(&e);
    EXPECT_EQ(2, e.delay_countdown);
    // A step range below one whole step has nothing to divide by: the lower bound.
    e.interval_min = 0, e.interval_max = 0.5, e.interval_unit = 1;
    ParticleEmitter_ResetInterval(&e);
    EXPECT_EQ(0, e.interval_countdown);
    // With unit 0 the pick is fractional, so the same range of 0 to 0.5 that had no whole step now
    // gives values from 0 up to but not including 0.5.
    e.interval_unit = 0;
    ParticleEmitter_ResetInterval(&e);
    EXPECT_GE(e.interval_countdown, 0);
    EXPECT_LT(e.interval_countdown, 0.5);
}

TEST_F(Particles, RegionCountsAndShapes)
{
    int32_t em;
    const int32_t s = System(&em);
    const int32_t t = ParticleType_Create();
    CParticleSystem* sys = ParticleSystem_Get(s);
    CParticleEmitter* e = Emitter(s, em);
    // Random_Distributed of an empty range draws nothing.
    Random_Seed(7);
    // The first output after seeding is noted and the seed set again. If the call below consumed a
    // random number, the generator would already be one output further on and the comparison would
    // fail.
    const uint32_t next = Random_Next();
    Random_Seed(7);
    EXPECT_EQ(5.0f, Random_Distributed(5, 5, 1));
    EXPECT_EQ(next, Random_Next());

    struct Case {
        // lo and hi are the smallest and largest counts that must turn up. A fractional 2.25 gives
        // 2 or 3, and -4 gives none or one, while -0.5 gives one every time. The relative case
        // gives 30 for this region instead of the 100 asked for, and NaN must add nothing.
        float number;
        bool relative;
        int64_t lo, hi;
    } cases[] = {{2.25f, false, 2, 3}, {-4, false, 0, 1}, {-0.5f, false, 1, 1}, {100, true, 30, 30},
                 {0, false, 0, 0},     {NAN, false, 0, 0}};
    for (const Case& c : cases) {
        std::set<int64_t> got;
        // Sixty tries are made because both ends of the range have to be seen, not just stay
        // unexceeded. The count is set back to 0 each time so that it holds a single emission, and
        // the ordered set then gives the minimum and maximum as its first and last entries.
        for (int i = 0; i < 60; ++i) {
            e->count = 0;
            e->relative = c.relative;
            ParticleEmitter_EmitInRegion(sys, e, 0, 0, 100, 100, 0, 0, t, c.number);
            got.insert(e->count);
        }
        EXPECT_EQ(c.lo, *got.begin()) << c.number;
        EXPECT_EQ(c.hi, *got.rbegin()) << c.number;
    }
    // A line region puts every particle on the segment.
    e->count = 0;
    e->relative = 0;
    // The segment runs from (0, 0) to (100, 50), so y is half of x at each point on it.
    ParticleEmitter_EmitInRegion(sys, e, 0, 0, 100, 50, 3, 1, t, 40);
    ASSERT_EQ(40, e->count);
    for (int32_t i = 0; i < e->count; ++i) EXPECT_NEAR(e->store[size_t(i)].y * 2, e->store[size_t(i)].x, 1e-3);
    // An ellipse keeps its points inside.
    e->count = 0;
    ParticleEmitter_EmitInRegion(sys, e, 10, 20, 40, 20, 1, 2, t, 200);
    for (int32_t i = 0; i < e->count; ++i) {
        // The region starts at (10, 20) and is 40 wide and 20 high. Scaling each axis to -0.5..0.5
        // turns the ellipse into a circle of radius 0.5, so a point inside has a squared distance
        // of at most 0.25; the point (50, 30) gives 0.5 and 0, right on the edge.
        const float a = (e->store[size_t(i)].x - 10) / 40 - 0.5f, b = (e->store[size_t(i)].y - 20) / 20 - 0.5f;
        EXPECT_LE(a * a + b * b, 0.25f + 1e-4f);
    }
    // A type that does not exist adds nothing.
    e->count = 0;
    ParticleEmitter_EmitInRegion(sys, e, 0, 0, 10, 10, 0, 0, 55, 10);
    EXPECT_EQ(0, e->count);
}

TEST_F(Particles, SaturatingConversions)
{
    // A plain C++ cast of NaN or of a value beyond the integer range is undefined, so the expected
    // results are fixed here: NaN becomes 0, large values stop at the limits, and fractions are
    // cut towards zero, -3.9 to -3.
    EXPECT_EQ(0, Double_SaturateToInt32(NAN));
    EXPECT_EQ(INT32_MAX, Double_SaturateToInt32(1e30));
    EXPECT_EQ(INT32_MIN, Double_SaturateToInt32(-1e30));
    EXPECT_EQ(-3, Double_SaturateToInt32(-3.9));
    EXPECT_EQ(INT64_MAX, Double_ToInt64(INFINITY));
}

// Type ids are plain numbers: a script can destroy the engine's own effect
// types, and the next effect must make them again, not use a freed slot.
TEST_F(Particles, EffectsRemakeTypesAScriptDestroyed)
{
    Effect_Init();
    // Deleting leaves the slots in place, so the table size stays the same while the loop runs and
    // every type is reached.
    for (int32_t i = 0; i < ParticleType_TableSize(); ++i) ParticleType_Delete(i);
    const int32_t s = System();
    for (int32_t kind = 0; kind < 12; ++kind) Effect_Create(s, kind, 10, 10, 1, 0xFFFFFF);
    int64_t particles = 0;
    for (const CParticleEmitter* e : ParticleSystem_Get(s)->emitters) particles += e->count;
    EXPECT_GT(particles, 0);
}

// The emitters in use are counted through every way an emitter comes and
// goes, and the resource rows count the tables as the overlay reads them.
TEST_F(Particles, EmitterCountsAndResourceRows)
{
    int32_t em;
    const int32_t a = System(&em);
    ParticleEmitter_Create(a);
    const int32_t b = System();
    ParticleEmitter_Create(b);
    EXPECT_EQ(3, ParticleEmitter_InUseCount());
    ParticleEmitter_Destroy(a, em);
    ParticleEmitter_Destroy(a, em); // once only
    EXPECT_EQ(2, ParticleEmitter_InUseCount());
    ParticleSystem_Update(a); // no particles left: the slot stops draining
    EXPECT_EQ(em, ParticleEmitter_Create(a)) << "a drained slot is reused";
    EXPECT_EQ(3, ParticleEmitter_InUseCount());
    // System a holds two emitters at this point, the reused slot and the second one, so clearing
    // it takes the count from 3 to the one in system b.
    ParticleSystem_Clear(a, false);
    EXPECT_EQ(1, ParticleEmitter_InUseCount()) << "clearing frees the system's emitters";
    ParticleSystem_CreateParticlesColour(a, 0, 0, ParticleType_Create(), 0xFF, 1);
    EXPECT_EQ(2, ParticleEmitter_InUseCount()) << "creating particles made an emitter";
    ParticleSystem_Destroy(b);
    EXPECT_EQ(1, ParticleEmitter_InUseCount());

    // The colour call above already made type 0, so this one is type 1. Deleting type 0 leaves an
    // empty slot in front of it, which is why the counts below differ: one type in use, highest
    // index 1, two slots allocated.
    ParticleType_Create();
    ParticleType_Delete(0);
    ParticleSystem_Create(-1, true, nullptr, 0x800005);
    const ParticleResourceCounts c = Particles_ResourceCounts();
    EXPECT_EQ(2, c.systemCount) << "system a and the sorted one";
    EXPECT_EQ(2, c.systemMaxIndex) << "dense slots 0 and 1 (empty), then the sorted one";
    EXPECT_EQ(2 + ParticleSystem_SortedCapacity(), c.systemAllocated);
    EXPECT_EQ(1, c.emitterCount);
    EXPECT_EQ(1, c.typeCount);
    EXPECT_EQ(1, c.typeMaxIndex);
    EXPECT_EQ(2, c.typeAllocated);
    Particles_Reset();
    const ParticleResourceCounts none = Particles_ResourceCounts();
    EXPECT_EQ(0, none.emitterCount);
    EXPECT_EQ(0, none.systemCount);
    EXPECT_EQ(-1, none.systemMaxIndex);
    EXPECT_EQ(-1, none.typeMaxIndex);
}

TEST_F(Particles, LifeDeathAndSpawnChains)
{
    int32_t em;
    const int32_t s = System(&em);
    const int32_t a = ParticleType_Create(), b = ParticleType_Create();
    // A life of 1 makes the particle die in its first update, where it should be replaced by three
    // of type b.
    ParticleType_Get(a)->life_min = ParticleType_Get(a)->life_max = 1;
    ParticleType_Get(a)->death_number = 3;
    ParticleType_Get(a)->death_type = b;
    CParticleEmitter* e = Emitter(s, em);
    ParticleEmitter_AddParticles(ParticleSystem_Get(s), e, 5, 5, a, 1, false, 0);
    ParticleSystem_Update(s);
    ASSERT_EQ(3, e->count) << "the particle of life 1 leaves its three death particles";
    for (int32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(b, e->store[size_t(i)].type);
        EXPECT_EQ(0, e->store[size_t(i)].age) << "born in this pass, aged from the next";
    }

    // A spawns B every step and B spawns A: each pass only visits what
    // lived at its start, so the count grows step by step and stays finite.
    ParticleSystem_ClearParticles(s);
    CParticleType* ta = ParticleType_Get(a);
    CParticleType* tb = ParticleType_Get(b);
    ta->death_number = 0;
    // The long lives and the zero death number keep deaths out of the count, so only the step
    // spawns change it. Each particle adds one per pass, which doubles the total: 2, 4, 8, 16, 32.
    // If a pass also visited the particles it had just added, the two types would feed each other
    // without end.
    ta->life_min = ta->life_max = 1000;
    tb->life_min = tb->life_max = 1000;
    ta->step_type = b, ta->step_number = 1;
    tb->step_type = a, tb->step_number = 1;
    e = Emitter(s, em);
    ParticleEmitter_AddParticles(ParticleSystem_Get(s), e, 0, 0, a, 1, false, 0);
    for (int step = 1; step <= 5; ++step) {
        ParticleSystem_Update(s);
        EXPECT_EQ(1 << step, Emitter(s, em)->count) << step;
    }
}

TEST_F(Particles, MotionEdges)
{
    int32_t em;
    const int32_t s = System(&em);
    const int32_t g = ParticleType_Create(), slow = ParticleType_Create();
    // Only the amount is set; the default direction of 270 points down the screen. A resting
    // particle therefore gains speed 0.5 in direction 270 and its y grows by 0.5.
    ParticleType_Get(g)->grav_amount = 0.5f;
    ParticleType_Get(slow)->speed_min = ParticleType_Get(slow)->speed_max = 1;
    // One step would take the speed from 1 to -1. It has to stop at 0 instead, or the particle
    // would start moving backwards.
    ParticleType_Get(slow)->speed_incr = -2;
    CParticleEmitter* e = Emitter(s, em);
    ParticleEmitter_AddParticles(ParticleSystem_Get(s), e, 0, 0, g, 1, false, 0);
    ParticleEmitter_AddParticles(ParticleSystem_Get(s), e, 0, 0, slow, 1, false, 0);
    ParticleSystem_Update(s);
    const CParticle& p = e->store[0];
    EXPECT_NEAR(0.5f, p.speed, 1e-6);
    EXPECT_NEAR(270.0f, p.direction, 1e-4);
    EXPECT_NEAR(0.5f, p.y, 1e-5) << "it moves half a pixel down";
    EXPECT_NEAR(0.0f, p.x, 1e-5);
    EXPECT_EQ(0.0f, e->store[1].speed);
    ParticleSystem_Update(s);
    EXPECT_EQ(0.0f, e->store[1].speed) << "stays stopped";
    // A disabled emitter's particles are frozen.
    e->enabled = 0;
    const float y = e->store[0].y;
    const int32_t age = e->store[0].age;
    ParticleSystem_Update(s);
    EXPECT_EQ(y, e->store[0].y);
    EXPECT_EQ(age, e->store[0].age);
}

TEST_F(Particles, StreamsAndDelayedBursts)
{
    int32_t em;
    const int32_t s = System(&em);
    const int32_t t = ParticleType_Create();
    ParticleEmitter_SetStream(s, em, t, 1);
    for (int i = 1; i <= 3; ++i) {
        ParticleSystem_Update(s);
        EXPECT_EQ(i, Emitter(s, em)->count) << "one per update with interval 0";
    }
    const int32_t b = ParticleEmitter_Create(s);
    CParticleEmitter* e = Emitter(s, b);
    // The fields are written directly, so ParticleEmitter_ResetDelay must follow to load the
    // countdown from the new range. With both ends at 30 the countdown is 30 whatever the
    // generator gives.
    e->mode = 1;
    e->type = t;
    e->number = 4;
    e->delay_min = e->delay_max = 30;
    ParticleEmitter_ResetDelay(e);
    for (int i = 1; i <= 29; ++i) ParticleSystem_Update(s);
    EXPECT_EQ(0, Emitter(s, b)->count);
    ParticleSystem_Update(s);
    EXPECT_EQ(4, Emitter(s, b)->count) << "fires in the 30th update";
    // The type keeps its default life of 100, so no particle dies in these updates and an
    // unchanged count really means that no second burst came.
    for (int i = 0; i < 5; ++i) ParticleSystem_Update(s);
    EXPECT_EQ(4, Emitter(s, b)->count) << "a burst emitter fires once";

    // A destroyed emitter keeps its slot while its particles live.
    ParticleEmitter_Destroy(s, b);
    // Slot 1 still has its four particles, so the new emitter gets slot 2. Once the particles are
    // gone and an update has run, the slot becomes free, as the emitter count test shows.
    EXPECT_EQ(2, ParticleEmitter_Create(s)) << "the draining slot is not reused";
    EXPECT_TRUE(Emitter(s, b)->draining);
}

TEST_F(Particles, SystemTransform)
{
    const int32_t s = System();
    CParticleSystem* sys = ParticleSystem_Get(s);
    sys->xorigin = 10;
    sys->xdraw = 100;
    ParticleSystem_ComputeMatrix(sys);
    // A particle stored at x 10 is drawn at (10 + xdraw) under M.
    const float* m = sys->matrix;
    // The translation sits in m[12] and m[13], and points multiply from the left. The particle is
    // at 10 + 100 = 110 before the matrix, and subtracting the origin of 10 brings it to 100, the
    // system's own draw position.
    EXPECT_NEAR(100.0f, (10 + 100) * m[0] + 0 * m[4] + m[12], 1e-4);
    sys->angle = 90;
    ParticleSystem_ComputeMatrix(sys);
    // This particle is stored at x 20, ten to the right of the origin. A quarter turn puts it ten
    // above the draw position, at (100, -10), since y grows downwards. The y terms of the matrix
    // are left out because the particle's y and the system's y offset are both 0.
    const float x = (20 + 100) * m[0] + m[12], y = (20 + 100) * m[1] + m[13];
    EXPECT_NEAR(100.0f, x, 1e-3);
    EXPECT_NEAR(-10.0f, y, 1e-3) << "counter-clockwise on screen";
}

// The base fixture is set up first and torn down last, so the graphics test environment is there
// while the shape textures are made and freed. The batch is flushed before the textures go, so
// that no queued quad is left waiting for them.
class ParticleDraw : public GraphicsTest {
protected:
    void SetUp() override
    {
        GraphicsTest::SetUp();
        Particles_Reset();
        ParticleShape_CreateTextures();
    }
    void TearDown() override
    {
        GR_D3D_FlushBatch();
        Particles_Reset();
        ParticleShape_FreeTextures();
        GraphicsTest::TearDown();
    }
};

TEST_F(ParticleDraw, QuadsInOrderWithAdditiveRestored)
{
    const int32_t s = ParticleSystem_Create(-1, true, nullptr, -1);
    const int32_t em = ParticleEmitter_Create(s);
    const int32_t add = ParticleType_Create(), plain = ParticleType_Create();
    // The additive particle is added first and the plain one second, so the blend has to be
    // switched on and back again within a single draw.
    ParticleType_Get(add)->additive = 1;
    ParticleType_Get(add)->shape = 1;
    ParticleType_Get(plain)->shape = 1;
    ParticleType_Get(plain)->colour[0] = 0x0000FF;
    ParticleType_SetSize(plain, 0.5f, 0.5f, 0, 0);
    CParticleSystem* sys = ParticleSystem_Get(s);
    CParticleEmitter* e = sys->emitters[size_t(em)];
    ParticleEmitter_AddParticles(sys, e, 10.7f, 20.2f, add, 1, false, 0);
    ParticleEmitter_AddParticles(sys, e, 40, 50, plain, 1, false, 0);
    const uint32_t src = RenderStateManager::GetRenderState(6), dst = RenderStateManager::GetRenderState(7);

    GR_D3D_FlushBatch();
    // Track the blend between the two particles through the batch breaks.
    ParticleSystem_Draw(s, 0xFFFFFF, 1);
    EXPECT_EQ(src, RenderStateManager::GetRenderState(6)) << "the noted blend is back after the last particle";
    EXPECT_EQ(dst, RenderStateManager::GetRenderState(7));
    // The last quad is still in the batch: six vertices TL TR BR BR BL TL
    // around the whole-pixel centre, 32 x size each way.
    ASSERT_GE(g_Batch.count, 6u);
    const PrimVertex* v = reinterpret_cast<const PrimVertex*>(g_Batch.staging) + (g_Batch.count - 6);
    // The last quad is the plain particle at (40, 50). Its size of 0.5 gives 16 pixels each way,
    // hence x from 24 to 56 and y from 34 to 66.
    const float xs[6] = {24, 56, 56, 56, 24, 24}, ys[6] = {34, 34, 66, 66, 66, 34};
    const float us[6] = {0, 1, 1, 1, 0, 0}, vs[6] = {0, 0, 1, 1, 1, 0};
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(xs[k], v[k].x) << k;
        EXPECT_EQ(ys[k], v[k].y) << k;
        EXPECT_EQ(us[k], v[k].u) << k;
        EXPECT_EQ(vs[k], v[k].v) << k;
        EXPECT_EQ(0xFF0000FFu, v[k].colour) << "red (low byte), opaque";
    }
}

// A seeded scene of every motion, colour and region path, stepped and drawn:
// the particle count, the generator's next output (so the number and order of
// random draws), the colours and the vertex positions are pinned to the
// figures this engine produced when the trace was taken. Positions may move
// by float rounding only.
TEST_F(ParticleDraw, SeededTraceIsKept)
{
    // The seed has to come before the first random draw. One draw more, fewer or in another place
    // shifts all later ones, and with them nearly all the figures at the end.
    Random_Seed(4321);
    const int32_t s = ParticleSystem_Create(-1, true, nullptr, -1);
    const int32_t em = ParticleEmitter_Create(s), em2 = ParticleEmitter_Create(s);
    const int32_t fall = ParticleType_Create(), spark = ParticleType_Create(), drift = ParticleType_Create();
    CParticleType* a = ParticleType_Get(fall);
    a->shape = 7;
    // Lives of 30 to 60 against 45 steps mean that some of these particles die during the run and
    // leave sparks while others are still alive when the scene is drawn.
    a->life_min = 30, a->life_max = 60;
    a->speed_min = 1, a->speed_max = 3, a->speed_wiggle = 0.5f;
    a->dir_max = 360, a->dir_wiggle = 10;
    a->ang_max = 360, a->ang_incr = 2, a->ang_wiggle = 5;
    a->grav_amount = 0.2f, a->grav_dir = 250;
    a->size_xwiggle = a->size_ywiggle = 0.1f;
    a->colour_mode = 2, a->colour[1] = 0xFF8000, a->colour[2] = 0x0000FF;
    a->alpha1 = 1, a->alpha2 = 0.5f, a->alpha3 = 0;
    a->death_type = spark, a->death_number = 2;
    CParticleType* b = ParticleType_Get(spark);
    b->shape = 1;
    b->life_min = 5, b->life_max = 10;
    b->speed_min = b->speed_max = 2, b->dir_max = 360;
    b->colour_mode = 3, b->colour[0] = 10, b->colour[1] = 250, b->colour[2] = 0, b->colour[3] = 40;
    b->colour[4] = 100, b->colour[5] = 200;
    b->additive = 1;
    CParticleType* c = ParticleType_Get(drift);
    c->shape = 2;
    c->life_min = c->life_max = 80;
    c->speed_min = 0.5f, c->speed_max = 1, c->dir_min = 80, c->dir_max = 100;
    c->colour_mode = 1, c->colour[0] = 0x00FF00, c->colour[1] = 0xFF00FF;
    c->step_type = spark, c->step_number = -20;
    CParticleSystem* sys = ParticleSystem_Get(s);
    CParticleEmitter* e = sys->emitters[size_t(em)];
    e->xmin = 100, e->xmax = 300, e->ymin = 50, e->ymax = 150, e->shape = 1, e->distribution = 1;
    ParticleEmitter_Burst(s, em, fall, 150);
    CParticleEmitter* e2 = sys->emitters[size_t(em2)];
    e2->xmin = 0, e2->xmax = 400, e2->ymin = 200, e2->ymax = 260, e2->shape = 2, e2->distribution = 2;
    ParticleEmitter_SetStream(s, em2, drift, 2.5f);
    double xs = 0, ys = 0;
    uint64_t colours = 0;
    int64_t counts = 0;
    // The sums are taken after every step and not just at the end, so a deviation in the middle of
    // the run shows even if the final state happens to agree.
    for (int step = 0; step < 45; ++step) {
        ParticleSystem_Update(s);
        for (const CParticleEmitter* q : sys->emitters) {
            counts += q->count;
            for (int32_t i = 0; i < q->count; ++i) {
                xs += q->store[size_t(i)].x;
                ys += q->store[size_t(i)].y;
                colours += q->store[size_t(i)].colour;
            }
        }
    }
    ASSERT_TRUE(GR_D3D_CreateBuiltinShaders());
    GR_SetOrthoView(0, 0, 640, 480, 0);
    // This flush sends out whatever was queued earlier before the recorded draws are cleared, so
    // that only the particles are counted. The flush after the draw is needed too, because quads
    // still in the batch have not reached the device's record.
    GR_D3D_FlushVertexBatch();
    dev.ClearDraws();
    ParticleSystem_Draw(s, 0xFFFFFF, 1);
    GR_D3D_FlushVertexBatch();
    size_t vertices = 0;
    double vx = 0, vy = 0;
    uint64_t vcolours = 0;
    for (const auto& d : dev.Draws()) {
        const size_t n = d.vertices.size() / sizeof(PrimVertex);
        const auto* v = reinterpret_cast<const PrimVertex*>(d.vertices.data());
        for (size_t k = 0; k < n; ++k) {
            vx += v[k].x;
            vy += v[k].y;
            vcolours += v[k].colour;
        }
        vertices += n;
    }
    GR_D3D_ReleaseBuiltinShaders();
    EXPECT_EQ(10086, counts);
    // The generator is read after drawing as well as updating, so random numbers used by the draw
    // would also change this value.
    EXPECT_EQ(4188657836u, Random_Next()) << "the same random draws in the same order";
    EXPECT_EQ(104704013395u, colours);
    EXPECT_NEAR(1772899.356, xs, 2.0);
    EXPECT_NEAR(1859510.431, ys, 2.0);
    // At six vertices a quad this is 299 particles alive after the last step.
    EXPECT_EQ(1794u, vertices);
    EXPECT_EQ(5991507454386u, vcolours);
    // Centres are whole pixels: a rounding step may move one quad by a pixel.
    EXPECT_NEAR(275808.0, vx, 13.0);
    EXPECT_NEAR(448218.0, vy, 13.0);
}

// The particle loops' own sine, cosine, arc tangent and exponential against
// the C library: within an ulp or two of its float functions, the same float
// as its double-precision ones rounded once nearly always, and the library's
// own answers for what lies outside their ranges.
TEST(ParticleMaths, AgreeWithTheLibrary)
{
    const auto ulps = [](float a, float b) {
        if (a == b) return int64_t(0);
        if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? int64_t(0) : INT64_MAX;
        // Maps the bits of a float to an integer so that neighbouring floats get neighbouring
        // numbers, across zero too: both zeros map to 0 and the smallest negative float to -1. The
        // difference of two keys is then the distance in ulps. It is held in 64 bits because
        // floats of opposite sign can lie further apart than 32 bits can express.
        const auto key = [](float f) {
            const int32_t i = std::bit_cast<int32_t>(f);
            return i < 0 ? int64_t(INT32_MIN) - i : int64_t(i);
        };
        return int64_t(std::llabs(key(a) - key(b)));
    };
    uint32_t state = 12345;
    const auto next = [&state] {
        // A small generator local to the test, wrapping modulo 2^32, gives the same arguments on
        // every run without touching the engine's own random state.
        state = state * 1664525u + 1013904223u;
        return state;
    };
    int64_t worst[3] = {}, same = 0, total = 0;
    for (int i = 0; i < 300000; ++i) {
        // Dropping the low 8 bits leaves 24, which a float holds exactly, so the division cannot
        // round up to 1.
        const float u = float(next() >> 8) / 16777216.0f; // [0, 1)
        const float r = (u - 0.5f) * (i % 3 == 0 ? 20.0f : 4000.0f);
        float s, c;
        particle_maths::SinCos(r, &s, &c);
        worst[0] = std::max({worst[0], ulps(s, std::sin(r)), ulps(c, std::cos(r))});
        same += (s == float(std::sin(double(r)))) + (c == float(std::cos(double(r))));
        // The scales for y and x change at different rates, giving large over small, small over
        // large and similar sizes, so the quotient covers a wide range.
        const float y = (float(next() >> 8) / 16777216.0f - 0.5f) * (i % 2 ? 1e3f : 1e-3f);
        const float x = (float(next() >> 8) / 16777216.0f - 0.5f) * (i % 5 ? 1e3f : 1e-2f);
        const float a = particle_maths::Atan2(y, x);
        worst[1] = std::max(worst[1], ulps(a, std::atan2(y, x)));
        same += a == float(std::atan2(double(y), double(x)));
        // The exponent runs from 0 down to -4.5, and every fourth one down to -67.5.
        const float e = particle_maths::Exp(-u * 4.5f * (i % 4 ? 1.0f : 15.0f));
        worst[2] = std::max(worst[2], ulps(e, std::exp(-u * 4.5f * (i % 4 ? 1.0f : 15.0f))));
        same += e == float(std::exp(double(-u * 4.5f * (i % 4 ? 1.0f : 15.0f))));
        total += 4;
    }
    EXPECT_LE(worst[0], 1) << "sine and cosine";
    EXPECT_LE(worst[1], 2) << "arc tangent (the library's float one is off by an ulp at times)";
    EXPECT_LE(worst[2], 1) << "exponential";
    // Four results are compared per round, 1,200,000 in all, so fewer than 120 may differ from the
    // rounded double.
    EXPECT_GT(double(same) / double(total), 0.9999) << "the double-precision results rounded once";
    // The edges: exact zeros and quadrants, and arguments the fast paths hand on.
    for (float v : {0.0f, -0.0f, 1e6f, -3e7f, INFINITY, NAN}) {
        float s, c;
        particle_maths::SinCos(v, &s, &c);
        EXPECT_EQ(0, ulps(s, std::sin(v))) << v;
        EXPECT_EQ(0, ulps(c, std::cos(v))) << v;
    }
    const float edges[][2] = {{0, 1}, {0, -1}, {-0.0f, -1}, {1, 0}, {-1, 0}, {0, 0}, {-0.0f, -0.0f},
                              {1, 1}, {-1, -1}, {INFINITY, 1}, {1, NAN}, {3e35f, 2}};
    for (const auto& q : edges)
        EXPECT_LE(ulps(particle_maths::Atan2(q[0], q[1]), std::atan2(q[0], q[1])), 1) << q[0] << " " << q[1];
    for (float v : {0.0f, -100.0f, 100.0f, NAN, -INFINITY})
        EXPECT_EQ(0, ulps(particle_maths::Exp(v), std::exp(v))) << v;
    // Rounding to the nearest whole number (ties to even, the sign of a
    // zero kept) as the library does, on both sides of 2^22.
    for (float v : {0.5f, 1.5f, 2.5f, -0.5f, -0.3f, -0.0f, 0.0f, 4194303.5f, 4194304.5f, -4194304.5f, 8388607.0f,
                    1e30f, -1e-30f, INFINITY, NAN}) {
        const float got = fast_maths::RoundNearF(v), want = std::nearbyint(v);
        // The bits are compared because == would accept 0.0 for -0.0: -0.3 must give -0.0. Ties go
        // to the even neighbour, 2.5 to 2 and 4194303.5 to 4194304. Two NaNs pass whatever their
        // bits.
        EXPECT_TRUE(std::bit_cast<uint32_t>(got) == std::bit_cast<uint32_t>(want) || (std::isnan(got) && std::isnan(want)))
            << v;
    }
    for (int i = 0; i < 100000; ++i) {
        // Half of the values lie within 10 of zero, where fractions matter; the others reach 1e7,
        // beyond 2^23, where each float is already whole.
        const float v = (float(next() >> 8) / 16777216.0f - 0.5f) * (i % 2 ? 20.0f : 2e7f);
        ASSERT_EQ(std::bit_cast<uint32_t>(fast_maths::RoundNearF(v)), std::bit_cast<uint32_t>(std::nearbyint(v))) << v;
    }
}

TEST(ParticleShapes, CentredWithinTheImage)
{
    uint8_t a[64 * 64];
    for (int32_t s = 0; s < PARTICLE_SHAPE_COUNT; ++s) {
        ParticleShape_Alpha(s, a);
        int sum = 0;
        // Adds the top and bottom rows and the left and right columns, 256 samples with the
        // corners counted twice. The limit therefore allows an average below 12 out of 255.
        for (int i = 0; i < 64; ++i) sum += a[i] + a[63 * 64 + i] + a[i * 64] + a[i * 64 + 63];
        EXPECT_LT(sum, 64 * 4 * 12) << "shape " << s << " fades out at the border";
        // Shapes 5 and 6 are left out of the middle check; 6 is the ring, which is tested below
        // for the opposite.
        if (s != 5 && s != 6) {
            EXPECT_GT(a[32 * 64 + 32], 40) << "shape " << s << " has body in the middle";
        }
    }
    ParticleShape_Alpha(6, a);
    EXPECT_LT(a[32 * 64 + 32], 20) << "a ring is clear in the middle";
}

} // namespace
