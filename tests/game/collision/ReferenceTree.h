// A plain recursive R-tree with the engine's insertion, quadratic split and
// removal rules, kept simple on purpose: the engine's tree (which finds
// leaves through back-pointers and inlines its box arithmetic) must build
// exactly the same nodes in the same slot order, since the slot order is
// the order in which queries and collision events meet instances.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "game/collision/CollisionTree.h"

namespace reftree {

struct Node;
// A leaf entry has data and a null child, a branch entry the reverse; the level of the holding
// node tells which applies.
struct Entry {
    CollisionBox box;
    Node* child;
    CInstance* data;
};
struct Node {
    int count = 0;
    int level = -1;
    Entry e[kTreeMaxEntries];
};

class Tree {
public:
    // Done in the body because root is declared before nodes: a member initialiser for root would
    // run before the vector exists.
    Tree() { root = Take(0); }

    void InsertInstance(const CollisionBox& b, CInstance* d) { Insert(Entry {b, nullptr, d}, 0); }

    // True when not found.
    bool Remove(const CollisionBox* box, CInstance* d)
    {
        std::vector<Node*> re;
        if (RemoveFrom(box, d, root, re)) return true;
        // RemoveFrom records thin nodes from the leaf upwards, so going backwards reinserts the
        // highest first. Each entry returns to the level of its old node, which keeps all leaves
        // at one depth.
        for (auto it = re.rbegin(); it != re.rend(); ++it)
            for (int i = 0; i < (*it)->count; ++i) Insert((*it)->e[i], (*it)->level);
        // Left until after the reinsertion, since those inserts may split a child and give the
        // root a second entry again.
        if (root->count == 1 && root->level > 0) root = root->e[0].child;
        return false;
    }

    CollisionBox Cover(const Node* n) const
    {
        CollisionBox c = n->count > 0 ? n->e[0].box : CollisionBox {0, 0, 0, 0};
        for (int i = 1; i < n->count; ++i) c = Combine(c, n->e[i].box);
        return c;
    }

    Node* root;

private:
    // Nodes live as long as the tree, even once unlinked, so Remove can still read the thin nodes
    // it detached. Raw pointers stay valid as the vector grows, because only the unique_ptrs move.
    std::vector<std::unique_ptr<Node>> nodes;

    Node* Take(int level)
    {
        nodes.push_back(std::make_unique<Node>());
        nodes.back()->level = level;
        return nodes.back().get();
    }
    static float Area(const CollisionBox& b) { return (b.maxX - b.minX) * (b.maxY - b.minY); }
    static CollisionBox Combine(const CollisionBox& a, const CollisionBox& b)
    {
        return {std::min(a.minX, b.minX), std::min(a.minY, b.minY), std::max(a.maxX, b.maxX),
                std::max(a.maxY, b.maxY)};
    }
    static bool Overlap(const CollisionBox& a, const CollisionBox& b)
    {
        return a.minX <= b.maxX && a.maxX >= b.minX && a.minY <= b.maxY && a.maxY >= b.minY;
    }

    void Insert(const Entry& en, int level)
    {
        Node* split = nullptr;
        if (!InsertInto(en, root, &split, level)) return;
        Node* r = Take(root->level + 1);
        r->e[0] = Entry {Cover(root), root, nullptr};
        r->e[1] = Entry {Cover(split), split, nullptr};
        r->count = 2;
        root = r;
    }
    bool InsertInto(const Entry& en, Node* n, Node** split, int level)
    {
        if (n->level > level) {
            int best = 0;
            float bi = 0, ba = 0;
            for (int i = 0; i < n->count; ++i) {
                const float a = Area(n->e[i].box), inc = Area(Combine(en.box, n->e[i].box)) - a;
                // The child that grows least wins, then the smaller one, then the earlier slot: if
                // two need no growth, an area of 9 beats 16.
                if (i == 0 || inc < bi || (inc == bi && a < ba)) best = i, bi = inc, ba = a;
            }
            Node* other = nullptr;
            if (!InsertInto(en, n->e[best].child, &other, level)) {
                n->e[best].box = Combine(en.box, n->e[best].box);
                return false;
            }
            // A split took entries out of this child, so its box is rebuilt; merely widening it,
            // as in the case without a split, could leave it too large.
            n->e[best].box = Cover(n->e[best].child);
            return AddBranch(Entry {Cover(other), other, nullptr}, n, split);
        }
        return AddBranch(en, n, split);
    }
    bool AddBranch(const Entry& en, Node* n, Node** split)
    {
        if (n->count < kTreeMaxEntries) {
            n->e[n->count++] = en;
            return false;
        }
        constexpr int kAll = kTreeMaxEntries + 1, kMost = kAll - kTreeMinEntries;
        Entry buf[kAll];
        for (int i = 0; i < kTreeMaxEntries; ++i) buf[i] = n->e[i];
        buf[kTreeMaxEntries] = en;
        CollisionBox cover = buf[0].box;
        for (int i = 1; i < kAll; ++i) cover = Combine(cover, buf[i].box);
        Node* other = Take(n->level);
        n->count = 0;
        int group[kAll];
        float areas[kAll];
        for (int i = 0; i < kAll; ++i) group[i] = -1, areas[i] = Area(buf[i].box);
        CollisionBox gc[2] = {};
        float ga[2] = {0, 0};
        int gn[2] = {0, 0};
        auto assign = [&](int i, int g) {
            group[i] = g;
            gc[g] = gn[g] == 0 ? buf[i].box : Combine(buf[i].box, gc[g]);
            ga[g] = Area(gc[g]);
            ++gn[g];
        };
        // Coinciding boxes waste -Area(cover), the lowest possible, so the start lies below that.
        // For very large areas float can lose the 1, and first then still admits the opening pair.
        float worst = -Area(cover) - 1.0f;
        int s0 = 0, s1 = 1;
        bool first = true;
        for (int i = 0; i < kAll - 1; ++i)
            for (int j = i + 1; j < kAll; ++j) {
                const float w = Area(Combine(buf[i].box, buf[j].box)) - areas[i] - areas[j];
                if (w > worst || (first && w == worst)) worst = w, s0 = i, s1 = j;
                first = false;
            }
        assign(s0, 0);
        assign(s1, 1);
        while (gn[0] + gn[1] < kAll && gn[0] < kMost && gn[1] < kMost) {
            float big = -1.0f;
            int chosen = -1, cg = 0;
            for (int i = 0; i < kAll; ++i) {
                if (group[i] >= 0) continue;
                float d = (Area(Combine(buf[i].box, gc[1])) - ga[1]) - (Area(Combine(buf[i].box, gc[0])) - ga[0]);
                int g = 0;
                if (d < 0.0f) g = 1, d = -d;
                // On a tie the box whose group is smaller wins. With unit boxes at 0, 10 and so on
                // to 60, once 0 and 10 face 60 alone, 20 and 50 both differ by 30, and 50 is taken
                // because its group has one entry against two.
                if (d > big || (d == big && gn[g] < gn[cg])) big = d, chosen = i, cg = g;
            }
            if (chosen < 0) break;
            assign(chosen, cg);
        }
        if (gn[0] + gn[1] < kAll) {
            // With kMost at 5 the loop can stop at 5 against 1; the seventh entry then goes to the
            // smaller group and brings it to the minimum of 2.
            const int rest = gn[0] >= kMost ? 1 : 0;
            for (int i = 0; i < kAll; ++i)
                if (group[i] < 0) assign(i, rest);
        }
        // Dealt in buffer order rather than order of choice, so the old slot order survives in
        // both nodes.
        for (int i = 0; i < kAll; ++i) {
            Node* t = group[i] == 0 ? n : other;
            t->e[t->count++] = buf[i];
        }
        *split = other;
        return true;
    }
    bool RemoveFrom(const CollisionBox* box, CInstance* d, Node* n, std::vector<Node*>& re)
    {
        if (n->level > 0) {
            for (int i = 0; i < n->count; ++i) {
                if (box != nullptr && !Overlap(*box, n->e[i].box)) continue;
                Node* c = n->e[i].child;
                if (RemoveFrom(box, d, c, re)) continue;
                if (c->count >= kTreeMinEntries) {
                    n->e[i].box = Cover(c);
                } else {
                    re.push_back(c);
                    n->e[i] = n->e[--n->count];
                }
                return false;
            }
            return true;
        }
        // Only the pointer is compared, so a stale box that happens to overlap the way down to the
        // leaf still finds the instance.
        for (int i = 0; i < n->count; ++i)
            if (n->e[i].data == d) {
                n->e[i] = n->e[--n->count];
                return false;
            }
        return true;
    }
};

} // namespace reftree
