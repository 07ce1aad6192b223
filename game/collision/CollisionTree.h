// An R-tree of instance bounding boxes: nodes of at most six entries, a
// quadratic split with a minimum fill of two, removal that re-inserts the
// entries of nodes left under-full, and searches whose callback may end the
// walk. The tree is a candidate filter only: every hit is confirmed by the
// exact instance tests, so an entry may be larger than its instance's box.
//
// Main thread only.
#pragma once

#include <cstddef>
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
    union {
        CollisionTreeNode* child; // parent nodes
        CInstance* data;          // leaves
    };
};

// Slot boxes are kept as four rows of six floats (all min x, then all min y,
// all max x, all max y) so that one node's slots are tested four at a time;
// a row read from slot 4 runs into the next row, which the slot count masks.
struct alignas(32) CollisionTreeNode {
    static constexpr int32_t kMinX = 0, kMinY = 1, kMaxX = 2, kMaxY = 3;
    int32_t count;
    int16_t level; // 0 a leaf; -1 fresh from the pool
    int16_t slot;  // which slot of the parent holds this node
    CollisionTreeNode* parent; // null at the root
    float bounds[4][kTreeMaxEntries];
    union {
        CollisionTreeNode* child[kTreeMaxEntries]; // parent nodes
        CInstance* data[kTreeMaxEntries];          // leaves
    };

    CollisionBox Box(int32_t i) const
    {
        return CollisionBox {bounds[kMinX][i], bounds[kMinY][i], bounds[kMaxX][i], bounds[kMaxY][i]};
    }
    void SetBox(int32_t i, const CollisionBox& b)
    {
        bounds[kMinX][i] = b.minX;
        bounds[kMinY][i] = b.minY;
        bounds[kMaxX][i] = b.maxX;
        bounds[kMaxY][i] = b.maxY;
    }
    CollisionTreeEntry Entry(int32_t i) const
    {
        CollisionTreeEntry e;
        e.box = Box(i);
        e.child = child[i];
        return e;
    }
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
    // Every node back at once; the first block is kept (zeroing a fresh one
    // at each room load was most of a save load's cost).
    void Reset();
    int32_t BlockCount() const { return int32_t(m_blocks.size()); }

private:
    std::vector<CollisionTreeNode*> m_blocks;
    int32_t m_used = 0;
    CollisionTreeNode* m_free = nullptr;
};

// Which leaf holds each instance: removal climbs from there instead of
// searching the tree. Open addressing with linear probing.
class CollisionLeafMap {
public:
    CollisionLeafMap() = default;
    ~CollisionLeafMap() { delete[] m_slots; }
    CollisionLeafMap(const CollisionLeafMap&) = delete;
    CollisionLeafMap& operator=(const CollisionLeafMap&) = delete;
    // False when the key was already present (its leaf is replaced).
    bool Set(CInstance* key, CollisionTreeNode* leaf);
    CollisionTreeNode* Get(CInstance* key) const;
    void Prefetch(CInstance* key) const
    {
        if (m_slots != nullptr) __builtin_prefetch(&m_slots[Home(key)]);
    }
    void Erase(CInstance* key);
    void Clear();

private:
    struct Slot {
        CInstance* key;
        CollisionTreeNode* leaf;
    };
    size_t Home(CInstance* key) const;
    void Grow();
    Slot* m_slots = nullptr;
    size_t m_mask = 0; // capacity - 1
    size_t m_count = 0;
};

// Returns false to end the walk.
using CollisionTreeVisit = bool (*)(CInstance* instance, void* user);

class CollisionTree {
public:
    CollisionTree();
    virtual ~CollisionTree() = default;
    // Empty again, as if new.
    void Clear();
    CollisionTree(const CollisionTree&) = delete;
    CollisionTree& operator=(const CollisionTree&) = delete;

    // Adds a leaf entry (level 0) or, while re-inserting, a subtree. Boxes
    // must be finite (the callers refuse others).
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

    // Takes the instance's entry out wherever it lies and puts it in again
    // with the new box (which must be finite): the same tree as a removal
    // followed by InsertInstance. Only while no instance has two entries.
    void Move(CInstance* instance, const CollisionBox& box);
    // An instance was inserted twice: removals must then walk.
    bool HasDuplicates() const { return m_duplicates; }

    // Starts fetching what a removal of the instance reads first.
    void Prefetch(CInstance* instance) const { m_leaves.Prefetch(instance); }
    // The next step: the leaf of an instance whose map slot came in.
    void PrefetchLeaf(CInstance* instance) const
    {
        if (const CollisionTreeNode* leaf = m_leaves.Get(instance)) {
            const char* c = reinterpret_cast<const char*>(leaf);
            __builtin_prefetch(c);
            __builtin_prefetch(c + 64);
            __builtin_prefetch(c + 128);
        }
    }

    CollisionBox RootCover() const;
    const CollisionTreeNode* Root() const { return m_root; }
    int32_t RootLevel() const { return m_root->level; }

    bool inQuery = false;

private:
    bool InsertInto(const CollisionTreeEntry& entry, CollisionTreeNode* node, CollisionTreeNode** split, int32_t level);
    bool AddBranch(const CollisionTreeEntry& entry, CollisionTreeNode* node, CollisionTreeNode** split);
    void SplitNode(CollisionTreeNode* node, const CollisionTreeEntry& entry, CollisionTreeNode** split);
    bool RemoveFrom(const CollisionBox* box, CInstance* instance, CollisionTreeNode* node);
    bool Finish(bool notFound);
    // Puts the entry into a slot of the node and records where it went.
    void Place(CollisionTreeNode* node, const CollisionTreeEntry& entry);
    // Empties a slot: the last entry moves into it.
    void Disconnect(CollisionTreeNode* node, int32_t slot);
    // The removal along the known path from a leaf, as the box-guided walk
    // would do it once it met the entry.
    void RemoveAt(CollisionTreeNode* leaf, int32_t slot, bool keepKey = false);
    bool RemoveKnown(const CollisionBox* box, CInstance* instance);

    CollisionNodePool m_pool;
    CollisionTreeNode* m_root;
    CollisionLeafMap m_leaves;
    // Nodes left under-full by a removal, to be re-inserted; kept between
    // removals so that a removal allocates nothing.
    std::vector<CollisionTreeNode*> m_reinsert;
    // Set once an instance was inserted twice: the map then cannot say
    // which entry the walk would meet first, so removal walks.
    bool m_duplicates = false;
};

inline CollisionBox CollisionBox_Combine(const CollisionBox& a, const CollisionBox& b)
{
    // The same comparisons as std::min / std::max, NaN included.
    return CollisionBox {b.minX < a.minX ? b.minX : a.minX, b.minY < a.minY ? b.minY : a.minY,
                         a.maxX < b.maxX ? b.maxX : a.maxX, a.maxY < b.maxY ? b.maxY : a.maxY};
}
inline bool CollisionBox_Overlap(const CollisionBox& a, const CollisionBox& b)
{
    return a.minX <= b.maxX && a.maxX >= b.minX && a.minY <= b.maxY && a.maxY >= b.minY;
}
// The combination of the node's slot boxes (0,0,0,0 when empty). Stored
// boxes are finite, so the order of combining does not matter.
CollisionBox CollisionNode_Cover(const CollisionTreeNode* node);
// The generous segment test of SearchLine against one box.
bool CollisionBox_LineMeets(const CollisionBox& box, float x0, float y0, float dx, float dy);
