// The query cores on random scenes: the tree path, the forced linear path
// and a brute-force walk with the exact tests give the same hit sets while
// instances move between queries; and the cases the scan order, notme, the
// spaces and the trial position decide.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <set>

#include "game/CollisionTrees.h"
#include "game/Instance.h"
#include "game/Object.h"
#include "game/Room.h"
#include "game/Sprite.h"
#include "game/collision/CollisionQueries.h"
#include "game/collision/CollisionWorld.h"
#include "graphics/sprites/Sprite.h"
#include "runner/LoadGameData.h"
#include "tests/game/collision/CollisionFixture.h"

using namespace gametest;

namespace {

using HitSet = std::set<CInstance*>;

HitSet Set(const CollisionHits& v) { return HitSet(v.begin(), v.end()); }

class CollisionQueryTest : public CollisionFixture {};

// Each round asks the same questions twice, through the trees and then by the linear walk, and
// compares both with the brute-force answer. The generator has a fixed seed, so the round number
// in a failure message identifies the scene.
TEST_F(CollisionQueryTest, TreeLinearAndBruteForceAgreeOnRandomScenes)
{
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> pos(0.0f, 800.0f), unit(0.0f, 1.0f);
    std::vector<CInstance*> all;
    for (int i = 0; i < 300; ++i) {
        CInstance* c = Place(int32_t(rng() % 3), pos(rng), pos(rng), int32_t(rng() % 2));
        // Some instances are turned, stretched by 0.5 to 2.5 or made solid, so boxes differ from
        // the plain sprite size and place_free has something to tell apart.
        if (unit(rng) < 0.3f) c->SetImageAngle(unit(rng) * 360.0f);
        if (unit(rng) < 0.3f) c->SetImageXScale(0.5f + 2.0f * unit(rng));
        if (unit(rng) < 0.3f) c->instanceFlags |= IF_SOLID;
        all.push_back(c);
    }
    // The reference answer: -3 matches every instance, a target from 100000 up is an instance id,
    // and a smaller one is an object together with its descendants. Object 0 therefore also brings
    // in B, whose parent is A.
    auto brute = [&](int32_t target, const std::function<bool(CInstance*)>& test) {
        HitSet out;
        for (CInstance* c : all) {
            const bool match = target == -3 || (target >= 100000 ? c->id == target
                                                                 : Object_IsOrDescends(c->object, target));
            if (match && Collision_IsLive(c) && test(c)) out.insert(c);
        }
        return out;
    };
    for (int round = 0; round < 200; ++round) {
        // Some instances move, one dies for a round, between queries.
        for (int k = 0; k < 20; ++k) all[rng() % all.size()]->SetPosition(pos(rng), pos(rng));
        CInstance* gone = all[rng() % all.size()];
        gone->instanceFlags |= IF_DEACTIVATED;
        const int32_t targets[] = {-3, 0, 1, 2, all[rng() % all.size()]->id};
        const int32_t target = targets[rng() % 5];
        // The second corner lies between 60 below and 140 above the first, so corners also arrive
        // in reversed order: x1 = 100 with a draw of 0.1 gives x2 = 60.
        const float x1 = pos(rng), y1 = pos(rng), x2 = x1 + 200 * unit(rng) - 60, y2 = y1 + 200 * unit(rng) - 60;
        const bool precise = round % 2 == 0;
        CInstance* self = all[rng() % all.size()];
        for (int pass = 0; pass < 2; ++pass) {
            Collision_SetForceLinear(pass == 1);
            CollisionHits rect, line, place;
            // With a list to fill, the return value stays null even when there are hits.
            EXPECT_EQ(Collision_FindRectangle(nullptr, x1, y1, x2, y2, 0, target, precise, false, &rect), nullptr);
            Collision_FindLine(nullptr, x1, y1, x2, y2, 0, target, precise, false, &line);
            // The place core tries self at (x1, y1). Self must be back before the checks below,
            // because the brute-force walk reads its real position.
            const float sx = self->x, sy = self->y;
            Instance_InstancePlace(self, x1, y1, target, &place);
            ASSERT_EQ(self->x, sx);
            ASSERT_EQ(self->y, sy);
            ASSERT_EQ(Set(rect), brute(target, [&](CInstance* c) {
                          return c->CollisionRectangle(x1, y1, x2, y2, precise);
                      })) << "round " << round << " pass " << pass;
            ASSERT_EQ(Set(line), brute(target, [&](CInstance* c) { return c->CollisionLine(x1, y1, x2, y2, precise); }))
                << "round " << round << " pass " << pass;
            // Turning the list into a set hides repeats, so equal sizes show that no instance was
            // listed twice.
            ASSERT_EQ(rect.size(), Set(rect).size());
            // Now self is really moved, to work out the expected placement hits with the exact
            // test. This comes after the rectangle and line checks, which need self at its old
            // position, and is undone before the next query.
            self->SetPosition(x1, y1);
            const HitSet met = brute(target, [&](CInstance* c) { return c != self && c->CollisionInstance(self, true); });
            const bool solidMet = std::any_of(met.begin(), met.end(), [](CInstance* c) {
                return (c->instanceFlags & IF_SOLID) != 0;
            });
            const HitSet anyMet = brute(-3, [&](CInstance* c) { return c != self && c->CollisionInstance(self, true); });
            self->SetPosition(sx, sy);
            ASSERT_EQ(Set(place), met) << "round " << round << " pass " << pass;
            // PlaceFree and PlaceEmpty take no target and look at everything, so solidMet is
            // comparable only when the target was -3.
            if (target == -3) {
                ASSERT_EQ(Instance_PlaceFree(self, x1, y1), !solidMet);
                ASSERT_EQ(Instance_PlaceEmpty(self, x1, y1), anyMet.empty());
            }
            // The first-result form finds one of the hits or none.
            CInstance* first = Collision_FindRectangle(nullptr, x1, y1, x2, y2, 0, target, precise, false, nullptr);
            ASSERT_EQ(first != nullptr, !rect.empty());
            if (first) {
                ASSERT_TRUE(Set(rect).count(first));
            }
        }
        Collision_SetForceLinear(false);
        // Reviving the instance keeps it to one missing per round; otherwise the scene would thin
        // out over the 200 rounds.
        gone->instanceFlags &= ~IF_DEACTIVATED;
    }
}

TEST_F(CollisionQueryTest, DestroyedInstancesLeaveTheTree)
{
    CInstance* a = Place(0, 100, 100);
    CInstance* b = Place(0, 104, 100);
    CollisionHits hits;
    Collision_FindRectangle(nullptr, 90, 90, 120, 110, 0, 0, false, false, &hits);
    EXPECT_EQ(Set(hits), (HitSet {a, b}));
    EXPECT_TRUE(a->instanceFlags & IF_IN_COLLISION_TREE);
    // Search without a callback still returns the number of entries that meet the box, which is
    // used here to count what the tree holds.
    const int32_t before = Collision_GetTree(0)->Search({0, 0, 1000, 1000}, nullptr, nullptr);
    Drop(a);
    EXPECT_EQ(Collision_GetTree(0)->Search({0, 0, 1000, 1000}, nullptr, nullptr), before - 1);
    // A stale entry (the instance moved on without a flush) is still found
    // and removed.
    b->x = 5000;
    // Writing the fields directly, not through SetPosition, leaves the tree entry at the old place
    // while the instance's own box says 5000.
    b->bbox[0] = b->bbox[2] = 5000;
    Drop(b);
    // The huge box would also catch an entry left at either the old or the new place.
    EXPECT_EQ(Collision_GetTree(0)->Search({-1e9f, -1e9f, 1e9f, 1e9f}, nullptr, nullptr), before - 2);
}

// Two instances share one spot but differ in IF_ON_UI_LAYER, so any difference in the hits comes
// from the space and not from the geometry.
TEST_F(CollisionQueryTest, SpacesNotmeAndInstanceTargets)
{
    CInstance* room = Place(0, 100, 100);
    CInstance* ui = Place(0, 100, 100);
    ui->instanceFlags |= IF_ON_UI_LAYER;
    ui->MarkBBoxDirty();
    // The point core sees every space; the rectangle core only its own.
    CollisionHits p, r;
    Collision_FindPoint(room, 100, 100, -3, false, false, &p);
    Collision_FindRectangle(room, 99, 99, 101, 101, 0, 0, false, false, &r);
    EXPECT_EQ(Set(p), (HitSet {room, ui}));
    EXPECT_EQ(Set(r), (HitSet {room}));
    // notme with self's own id finds nothing; without self notme is moot.
    EXPECT_EQ(Collision_FindRectangle(room, 99, 99, 101, 101, 0, room->id, false, true, nullptr), nullptr);
    EXPECT_EQ(Collision_FindRectangle(room, 99, 99, 101, 101, 0, room->id, false, false, nullptr), room);
    EXPECT_EQ(Collision_FindEllipse(nullptr, 99, 99, 101, 101, room->id, false, true, nullptr), room);
    // An instance target is tested even though it is in no tree.
    CInstance* lone = Place(2, 300, 300);
    EXPECT_EQ(Collision_FindRectangle(nullptr, 299, 299, 301, 301, 0, lone->id, false, false, nullptr), lone);
    EXPECT_FALSE(lone->instanceFlags & IF_IN_COLLISION_TREE);
    // No such object, other negative targets: none, and no registration.
    EXPECT_EQ(Collision_FindRectangle(nullptr, 0, 0, 1000, 1000, 0, 77, false, false, nullptr), nullptr);
    EXPECT_EQ(Collision_FindRectangle(nullptr, 0, 0, 1000, 1000, 0, -1, false, false, nullptr), nullptr);
    // The point query for -3 above has not registered all instances as a target either.
    EXPECT_FALSE(Collision_AllTargets());
    // Counting ignores spaces: object 0 gives both room and ui, and -3 adds lone for 3.
    EXPECT_EQ(Collision_CountInstances(0), 2);
    EXPECT_EQ(Collision_CountInstances(-3), 3);
    EXPECT_EQ(Collision_CountInstances(lone->id), 1);
    EXPECT_EQ(Collision_CountInstances(-1), 0);
}

TEST_F(CollisionQueryTest, PlaceCoresPutSelfBackExactly)
{
    // The position is chosen to expose an inexact restore. Undoing the move by arithmetic would
    // turn -0.0 into +0.0, since -0.0 + 200 - 200 is +0.0, and the two compare equal, hence the
    // signbit check below.
    CInstance* self = Place(0, 10.25f, -0.0f);
    Place(2, 200, 200)->instanceFlags |= IF_SOLID;
    Place(1, 100, 100);
    // Brings the box up to date before it is copied, so that the byte comparison has a valid
    // starting point.
    self->GetBBox();
    float box[4];
    std::memcpy(box, self->bbox, sizeof box);
    EXPECT_EQ(Instance_InstancePlace(self, 200, 200, -3, nullptr) != nullptr, true);
    EXPECT_EQ(std::memcmp(box, self->bbox, sizeof box), 0);
    EXPECT_TRUE(std::signbit(self->y));
    // The instance at (200, 200) is solid and blocks PlaceFree; the one at (100, 100) is not solid
    // and blocks only PlaceEmpty.
    EXPECT_FALSE(Instance_PlaceFree(self, 200, 200));
    EXPECT_TRUE(Instance_PlaceFree(self, 100, 100));  // not solid
    EXPECT_FALSE(Instance_PlaceEmpty(self, 100, 100));
    EXPECT_EQ(self->x, 10.25f);
    // Without self: the error, and the answers of "nothing met".
    for (auto call : {+[] { Instance_InstancePlace(nullptr, 0, 0, -3, nullptr); },
                      +[] { Instance_PlaceFree(nullptr, 0, 0); }, +[] { Instance_PlaceEmpty(nullptr, 0, 0); }}) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const ErrorStop& e) {
            EXPECT_NE(e.message.find("current self is not an instance"), std::string::npos);
        }
    }
}

} // namespace
