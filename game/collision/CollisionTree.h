// An R-tree of instance bounding boxes: nodes of at most six entries, a
// quadratic split with a minimum fill of two, removal that re-inserts the
// entries of nodes left under-full, and searches whose callback may end the
// walk. The tree is a candidate filter only: every hit is confirmed by the
// exact instance tests, so an entry may be larger than its instance's box.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <vector>

class CInstance;

constexpr int32_t kTreeMaxEntries = 6;
constexpr int32_t kTreeMinEntries = 2;

struct CollisionBox {
    float minX, minY, maxX, maxY;
};

struct CollisionTreeNode;

struct CollisionTreeEntry {
    CollisionBox box;
    CollisionTreeNode* child; // parent nodes
    CInstance* data;          // leaves
};

struct CollisionTreeNode {
    int32_t count;
    int32_t level; // 0 a leaf; -1 fresh from the pool
    CollisionTreeEntry entries[kTreeMaxEntries];
};

// Nodes in blocks of 1024, recycled through a free list; blocks are freed
// only with the pool.
class CollisionNodePool {
public:
    static constexpr int32_t kNodesPerBlock = 1024;
    CollisionNodePool();
    ~CollisionNodePool();
    CollisionNodePool(const CollisionNodePool&) = delete;
    CollisionNodePool& operator=(const CollisionNodePool&) = delete;
    CollisionTreeNode* Take();
    void Give(CollisionTreeNode* node);
    int32_t BlockCount() const { return int32_t(m_blocks.size()); }

private:
    std::vector<CollisionTreeNode*> m_blocks;
    int32_t m_used = 0;
    CollisionTreeNode* m_free = nullptr;
};

// Returns false to end the walk.
using CollisionTreeVisit = bool (*)(CInstance* instance, void* user);

class CollisionTree {
public:
    CollisionTree();
    virtual ~CollisionTree() = default;
    CollisionTree(const CollisionTree&) = delete;
    CollisionTree& operator=(const CollisionTree&) = delete;

    // Adds a leaf entry (level 0) or, while re-inserting, a subtree.
    void Insert(const CollisionTreeEntry& entry, int32_t level);
    void InsertInstance(const CollisionBox& box, CInstance* instance);
    // Removes the leaf entry of the instance, descending only into slots
    // that overlap `box`. True when it was NOT found (nothing changed).
    bool Remove(const CollisionBox& box, CInstance* instance);
    // The same, descending into every slot whatever its box.
    bool RemoveAnywhere(CInstance* instance);
    // Calls visit for each leaf entry overlapping the closed box; returns the
    // number of overlapping entries met before the walk ended.
    int32_t Search(const CollisionBox& box, CollisionTreeVisit visit, void* user);
    // The same with a segment from (x0, y0) by (dx, dy), dx >= 0; the test is
    // generous (a superset of the segment's meets).
    int32_t SearchLine(float x0, float y0, float dx, float dy, CollisionTreeVisit visit, void* user);

    CollisionBox RootCover() const;
    const CollisionTreeNode* Root() const { return m_root; }
    int32_t RootLevel() const { return m_root->level; }

    bool inQuery = false;

private:
    bool InsertInto(const CollisionTreeEntry& entry, CollisionTreeNode* node, CollisionTreeNode** split, int32_t level);
    bool AddBranch(const CollisionTreeEntry& entry, CollisionTreeNode* node, CollisionTreeNode** split);
    void SplitNode(CollisionTreeNode* node, const CollisionTreeEntry& entry, CollisionTreeNode** split);
    bool RemoveFrom(const CollisionBox* box, CInstance* instance, CollisionTreeNode* node,
                    std::vector<CollisionTreeNode*>& reinsert);
    bool Finish(bool notFound, std::vector<CollisionTreeNode*>& reinsert);
    bool SearchNode(const CollisionTreeNode* node, const CollisionBox& box, CollisionTreeVisit visit, void* user,
                    int32_t* found);
    bool SearchLineNode(const CollisionTreeNode* node, const float* seg, CollisionTreeVisit visit, void* user,
                        int32_t* found);

    CollisionNodePool m_pool;
    CollisionTreeNode* m_root;
};

CollisionBox CollisionBox_Combine(const CollisionBox& a, const CollisionBox& b);
bool CollisionBox_Overlap(const CollisionBox& a, const CollisionBox& b);
CollisionBox CollisionNode_Cover(const CollisionTreeNode* node);
// The generous segment test of SearchLine against one box.
bool CollisionBox_LineMeets(const CollisionBox& box, float x0, float y0, float dx, float dy);
