// The R-tree against a brute-force box list: random inserts, removals and
// moves with the tree's invariants checked after each, box and segment
// searches compared with the list, and the split and shrink cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "game/collision/CollisionTree.h"
#include "tests/game/collision/ReferenceTree.h"

namespace {

// Ids count from 1, so no handle is null, and the factor 16 keeps them distinct. They serve here
// only as keys to compare; no CInstance stands behind them, so nothing may read through one.
CInstance* Fake(intptr_t id) { return reinterpret_cast<CInstance*>(id * 16); }

bool Contains(const CollisionBox& outer, const CollisionBox& inner)
{
    return outer.minX <= inner.minX && outer.minY <= inner.minY && outer.maxX >= inner.maxX &&
           outer.maxY >= inner.maxY;
}

// One leaf level, 2..6 entries below the root, slot boxes covering their
// children; collects the leaf data.
void Check(const CollisionTreeNode* node, bool isRoot, int32_t expectLevel, std::vector<CInstance*>& leaves)
{
    ASSERT_EQ(node->level, expectLevel);
    ASSERT_LE(node->count, kTreeMaxEntries);
    // A root that is itself a leaf may hold one entry or none. A root above leaves is held to the
    // minimum too, since a single child should have taken its place.
    if (!isRoot || node->level > 0) {
        ASSERT_GE(node->count, kTreeMinEntries);
    }
    for (int32_t i = 0; i < node->count; ++i) {
        if (node->level == 0) {
            leaves.push_back(node->data[i]);
        } else {
            ASSERT_NE(node->child[i], nullptr);
            ASSERT_EQ(node->child[i]->parent, node);
            ASSERT_EQ(node->child[i]->slot, i);
            ASSERT_TRUE(Contains(node->Box(i), CollisionNode_Cover(node->child[i])));
            Check(node->child[i], false, expectLevel - 1, leaves);
        }
    }
}

struct Hits {
    std::vector<CInstance*> got;
};
bool Collect(CInstance* inst, void* user)
{
    static_cast<Hits*>(user)->got.push_back(inst);
    return true;
}

// Closed segment against closed box (Liang-Barsky), in double.
bool SegmentMeetsBox(double x0, double y0, double x1, double y1, const CollisionBox& b)
{
    // The segment is the set of points at t from 0 to 1, and each box side cuts that range down.
    // From (0,0) to (10,0) against x 4..6, y -1..1, the left side raises t0 to 0.4, the right side
    // lowers t1 to 0.6, and the box is met.
    double t0 = 0.0, t1 = 1.0;
    const double dx = x1 - x0, dy = y1 - y0;
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {x0 - b.minX, b.maxX - x0, y0 - b.minY, b.maxY - y0};
    for (int k = 0; k < 4; ++k) {
        // Parallel to this side, so dividing is impossible: the segment is outside the side for
        // its whole length, or the side sets no limit. A segment of no length comes here four
        // times and becomes a point test.
        if (p[k] == 0.0) {
            if (q[k] < 0.0) return false;
        } else {
            const double t = q[k] / p[k];
            if (p[k] < 0.0) t0 = std::max(t0, t);
            else t1 = std::min(t1, t);
        }
    }
    return t0 <= t1;
}

// Each op is applied to the tree and to a map from instance to box, and the map then answers the
// same questions by a full scan. The fixed seed lets a failing op number be reached again.
TEST(CollisionTree, MatchesBruteForceOverRandomOperations)
{
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> pos(-500.0f, 500.0f), size(0.0f, 40.0f);
    CollisionTree tree;
    std::map<CInstance*, CollisionBox> boxes;
    intptr_t nextId = 1;
    auto randomBox = [&] {
        const float x = pos(rng), y = pos(rng);
        return CollisionBox {x, y, x + size(rng), y + size(rng)};
    };
    for (int op = 0; op < 100000; ++op) {
        const int kind = int(rng() % 10);
        // Below 50 boxes every op inserts. From there kinds 0 to 3 insert, 4 to 6 remove and 7 to
        // 9 move; at 600 kinds 0 to 3 turn into removals, so the size stays between 49 and 600
        // once filled.
        if (boxes.size() < 50 || (kind < 4 && boxes.size() < 600)) {
            const CollisionBox b = randomBox();
            CInstance* inst = Fake(nextId++);
            tree.InsertInstance(b, inst);
            boxes[inst] = b;
        } else {
            auto it = boxes.begin();
            std::advance(it, rng() % boxes.size());
            if (kind < 7) {
                // Removal under the stored box, or (a stale box) through the
                // whole-tree retry.
                const bool stale = kind == 6;
                const bool notFound = tree.Remove(stale ? randomBox() : it->second, it->first);
                if (notFound) {
                    // The box only steers the descent, so one covering the whole root must reach
                    // the instance wherever it sits.
                    ASSERT_FALSE(tree.Remove(tree.RootCover(), it->first));
                }
                ASSERT_TRUE(stale || !notFound);
                boxes.erase(it);
            } else {
                ASSERT_FALSE(tree.Remove(it->second, it->first));
                it->second = randomBox();
                tree.InsertInstance(it->second, it->first);
            }
        }
        std::vector<CInstance*> leaves;
        Check(tree.Root(), true, tree.RootLevel(), leaves);
        ASSERT_EQ(leaves.size(), boxes.size()) << "op " << op;
        if (op % 16 == 0) {
            std::sort(leaves.begin(), leaves.end());
            std::vector<CInstance*> expect;
            for (auto& [k, v] : boxes) expect.push_back(k);
            ASSERT_EQ(leaves, expect);
        }
        // A box search equals the brute-force overlap set.
        const CollisionBox q = randomBox();
        Hits hits;
        const int32_t n = tree.Search(q, Collect, &hits);
        std::set<CInstance*> want;
        for (auto& [k, v] : boxes)
            if (CollisionBox_Overlap(q, v)) want.insert(k);
        ASSERT_EQ(size_t(n), hits.got.size());
        // The set hides repeats: A, A, B would equal A, B here, and only the size comparison after
        // it tells 3 from 2.
        ASSERT_EQ(std::set<CInstance*>(hits.got.begin(), hits.got.end()), want);
        ASSERT_EQ(hits.got.size(), want.size()) << "an entry met twice";
        // A segment search holds every box the segment meets.
        if (op % 4 == 0) {
            float x0 = pos(rng), y0 = pos(rng), x1 = pos(rng), y1 = pos(rng);
            if (op % 8 == 0) x1 = x0; // vertical
            // Both coordinates are swapped together, so the segment stays the same but its width
            // is never negative; its height may have either sign.
            if (x1 < x0) std::swap(x0, x1), std::swap(y0, y1);
            Hits line;
            tree.SearchLine(x0, y0, x1 - x0, y1 - y0, Collect, &line);
            const std::set<CInstance*> got(line.got.begin(), line.got.end());
            for (auto& [k, v] : boxes)
                if (SegmentMeetsBox(x0, y0, x1, y1, v)) {
                    // Checked one way only: SearchLine may also report boxes the segment misses.
                    ASSERT_TRUE(got.count(k)) << "op " << op;
                }
        }
    }
}

// Both trees walked depth first in slot order: levels, counts, boxes and
// data must agree node for node.
void SameShape(const CollisionTreeNode* a, const reftree::Node* b, const CollisionTreeNode* parent, int op)
{
    ASSERT_EQ(a->level, b->level) << "op " << op;
    ASSERT_EQ(a->count, b->count) << "op " << op;
    ASSERT_EQ(a->parent, parent) << "op " << op;
    for (int32_t i = 0; i < a->count; ++i) {
        const CollisionBox x = a->Box(i), &y = b->e[i].box;
        ASSERT_TRUE(x.minX == y.minX && x.minY == y.minY && x.maxX == y.maxX && x.maxY == y.maxY)
            << "op " << op << " level " << a->level << " slot " << i;
        if (a->level == 0) {
            ASSERT_EQ(a->data[i], b->e[i].data) << "op " << op;
        } else {
            SameShape(a->child[i], b->e[i].child, a, op);
        }
    }
}

// Both trees are compared in full after each op, so a difference shows at the op that made it.
// Kinds 4 and 5 remove, 6 removes without a box, 7 moves in two calls, 8 and 9 in one; 0 to 3
// insert until 800 are live, then remove.
TEST(CollisionTree, BuildsTheSameNodesAsThePlainAlgorithm)
{
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> pos(-300.0f, 300.0f), size(0.0f, 30.0f);
    CollisionTree tree;
    reftree::Tree ref;
    std::vector<std::pair<CInstance*, CollisionBox>> live;
    intptr_t nextId = 1;
    auto randomBox = [&] {
        const float x = pos(rng), y = pos(rng);
        return CollisionBox {x, y, x + size(rng), y + size(rng)};
    };
    for (int op = 0; op < 30000; ++op) {
        const int kind = int(rng() % 10);
        if (live.size() < 30 || (kind < 4 && live.size() < 800)) {
            const CollisionBox b = randomBox();
            CInstance* inst = Fake(nextId++);
            tree.InsertInstance(b, inst);
            ref.InsertInstance(b, inst);
            live.emplace_back(inst, b);
        } else {
            const size_t k = rng() % live.size();
            auto& [inst, box] = live[k];
            if (kind < 6) {
                // A stale box misses in both, then the whole-tree cover finds it.
                const CollisionBox b = kind == 5 ? randomBox() : box;
                const bool missed = tree.Remove(b, inst);
                ASSERT_EQ(missed, ref.Remove(&b, inst)) << "op " << op;
                if (missed) {
                    const CollisionBox cover = ref.Cover(ref.root);
                    ASSERT_FALSE(tree.Remove(tree.RootCover(), inst));
                    ASSERT_FALSE(ref.Remove(&cover, inst));
                }
                // inst and box refer into live[k], so they must not be used once the last pair has
                // been copied over it.
                live[k] = live.back();
                live.pop_back();
            } else if (kind == 6) {
                ASSERT_FALSE(tree.RemoveAnywhere(inst));
                ASSERT_FALSE(ref.Remove(nullptr, inst));
                ASSERT_TRUE(tree.RemoveAnywhere(inst));
                live[k] = live.back();
                live.pop_back();
            } else {
                // A move: out under the old box, in under a nearby one; the
                // tree's one-call move must make the same nodes.
                ASSERT_FALSE(ref.Remove(&box, inst));
                // d is a whole number from -4 to 4. At 0 the box is unchanged, yet the plain tree
                // still removes and reinserts, which can reorder slots, so Move has to give that
                // result too.
                const float d = float(int(rng() % 9) - 4);
                const CollisionBox moved {box.minX + d, box.minY - d, box.maxX + d, box.maxY - d};
                if (kind < 8) {
                    ASSERT_FALSE(tree.Remove(box, inst));
                    tree.InsertInstance(moved, inst);
                } else {
                    tree.Move(inst, moved);
                }
                box = moved;
                ref.InsertInstance(box, inst);
            }
        }
        SameShape(tree.Root(), ref.root, nullptr, op);
        // An ASSERT in SameShape returns from that function only, so the test has to stop itself.
        if (HasFatalFailure()) return;
    }
}

TEST(CollisionTree, SeventhEntrySplitsTheLeafFourAndThree)
{
    CollisionTree tree;
    for (int i = 0; i < 7; ++i) tree.InsertInstance({float(10 * i), 0, float(10 * i + 1), 1}, Fake(i + 1));
    const CollisionTreeNode* root = tree.Root();
    ASSERT_EQ(root->level, 1);
    ASSERT_EQ(root->count, 2);
    auto xs = [](const CollisionTreeNode* n) {
        std::vector<float> v;
        for (int32_t i = 0; i < n->count; ++i) v.push_back(n->Box(i).minX);
        return v;
    };
    // By the plain algorithm's rules 0 and 60 start the groups, as 61 - 1 - 1 = 59 is the most
    // area a pair wastes. The box at 30 comes last and would add 10 to either group, and the tie
    // goes to the first.
    EXPECT_EQ(xs(root->child[0]), (std::vector<float> {0, 10, 20, 30}));
    EXPECT_EQ(xs(root->child[1]), (std::vector<float> {40, 50, 60}));
}

TEST(CollisionTree, RemovalShrinksToOneLeafAndSearchesStopEarly)
{
    CollisionTree tree;
    for (int i = 0; i < 7; ++i) tree.InsertInstance({float(10 * i), 0, float(10 * i + 1), 1}, Fake(i + 1));
    // Boxes sharing only an edge overlap; a false callback ends the walk
    // and the count includes that hit.
    int calls = 0;
    const int32_t n = tree.Search({1, 1, 1000, 5}, [](CInstance*, void* u) { return ++*static_cast<int*>(u), false; },
                                  &calls);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(tree.Search({-100, -100, 1000, 100}, nullptr, nullptr), 7);
    // Taking 40 leaves 50 and 60 in the leaf. Taking 50 leaves 60 alone, so it joins 0 to 30 in
    // the other leaf, and the last removal takes it from there, leaving four.
    for (int i = 4; i < 7; ++i) ASSERT_FALSE(tree.Remove({float(10 * i), 0, float(10 * i + 1), 1}, Fake(i + 1)));
    // The leaf of 40..60 fell under two entries: its last entry moved over
    // and the single-child root gave way.
    EXPECT_EQ(tree.RootLevel(), 0);
    EXPECT_EQ(tree.Root()->count, 4);
    EXPECT_TRUE(tree.Remove({0, 0, 1, 1}, Fake(99)));
}

TEST(CollisionTree, AnInstanceInsertedTwiceLeavesTwiceLikeThePlainAlgorithm)
{
    CollisionTree tree;
    reftree::Tree ref;
    for (int i = 0; i < 40; ++i) {
        const CollisionBox b {float(i % 7) * 5, float(i / 7) * 5, float(i % 7) * 5 + 3, float(i / 7) * 5 + 3};
        tree.InsertInstance(b, Fake(1 + i % 20));
        ref.InsertInstance(b, Fake(1 + i % 20));
    }
    SameShape(tree.Root(), ref.root, nullptr, 0);
    for (int i = 0; i < 40; ++i) {
        // Ids repeat after 20, so each instance has two entries at different grid places. This box
        // overlaps them all, so the walk order alone decides which copy goes first, and both trees
        // must choose the same.
        const CollisionBox b {0, 0, 40, 40};
        ASSERT_EQ(tree.Remove(b, Fake(1 + i % 20)), ref.Remove(&b, Fake(1 + i % 20)));
        SameShape(tree.Root(), ref.root, nullptr, i);
    }
    // The loop only compares results; the empty search shows that all 40 entries really went.
    EXPECT_EQ(tree.Search({-100, -100, 100, 100}, nullptr, nullptr), 0);
}

TEST(CollisionTree, PoolRecyclesNodes)
{
    CollisionNodePool pool;
    CollisionTreeNode* a = pool.Take();
    pool.Give(a);
    EXPECT_EQ(pool.Take(), a);
    // One node is already out, so this many more is one beyond a block and the last Take needs a
    // second.
    for (int i = 0; i < CollisionNodePool::kNodesPerBlock; ++i) pool.Take();
    EXPECT_EQ(pool.BlockCount(), 2);
}

} // namespace
