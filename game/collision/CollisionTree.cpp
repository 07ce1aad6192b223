/*
 * Keeps instances in a tree of boxes, so a box or line query visits the branches it meets rather
 * than the whole set. An insertion goes down to the slot that grows least and hands splits back
 * up, where a split root gains a new root above it. A removal shrinks the boxes on the way up and
 * collects nodes that have become too small; Finish then puts their entries back and may lower the
 * root. The leaf map leads straight from an instance to its leaf, but it can be relied on only
 * while no instance was inserted twice, and after that removals walk the tree. Nodes come from a
 * pool that owns their memory, so a node pointer dies with Reset or Give.
 */
#include "game/collision/CollisionTree.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

CollisionTreeEntry LeafEntry(const CollisionBox& box, CInstance* data)
{
    CollisionTreeEntry e;
    e.box = box;
    e.data = data;
    return e;
}

CollisionTreeEntry BranchEntry(const CollisionBox& box, CollisionTreeNode* child)
{
    CollisionTreeEntry e;
    e.box = box;
    e.child = child;
    return e;
}

float Area(const CollisionBox& b) { return (b.maxX - b.minX) * (b.maxY - b.minY); }

// Three slots give binary 111, and an empty node gives 0.
inline uint32_t SlotsInUse(int32_t count) { return (1u << count) - 1u; }

#if defined(__SSE2__)
using Row = const float*;
// The load needs no alignment but reads four floats, so with the offsets 0 and 4 used here a
// bounds row must hold at least eight.
inline __m128 Load(Row row, int32_t from) { return _mm_loadu_ps(row + from); }

// Bit i set when slot i's box overlaps the closed box.
inline uint32_t OverlapMask(const CollisionTreeNode* n, const CollisionBox& q)
{
    const __m128 qMinX = _mm_set1_ps(q.minX), qMinY = _mm_set1_ps(q.minY);
    const __m128 qMaxX = _mm_set1_ps(q.maxX), qMaxY = _mm_set1_ps(q.maxY);
    // Tests four slots at once. The comparisons include equality, so touching edges count as
    // overlap, and a NaN on either side fails.
    auto half = [&](int32_t from) {
        const __m128 x = _mm_and_ps(_mm_cmple_ps(qMinX, Load(n->bounds[CollisionTreeNode::kMaxX], from)),
                                    _mm_cmpge_ps(qMaxX, Load(n->bounds[CollisionTreeNode::kMinX], from)));
        const __m128 y = _mm_and_ps(_mm_cmple_ps(qMinY, Load(n->bounds[CollisionTreeNode::kMaxY], from)),
                                    _mm_cmpge_ps(qMaxY, Load(n->bounds[CollisionTreeNode::kMinY], from)));
        return uint32_t(_mm_movemask_ps(_mm_and_ps(x, y)));
    };
    // The upper four slots become bits 4 to 7. The count mask is needed because Disconnect leaves
    // the old box of the last slot behind in its lane, which could still match.
    return (half(0) | half(4) << 4) & SlotsInUse(n->count);
}

// Per slot: the area of its box and the growth of that area when the box
// takes in `b`, with the arithmetic of the scalar Combine (a NaN in a slot
// loses to the new box, as there).
// Four slots from `from` on, in registers.
inline void GrowthLanes(const CollisionTreeNode* n, const CollisionBox& b, int32_t from, __m128* area,
                        __m128* increase)
{
    const __m128 minX = Load(n->bounds[CollisionTreeNode::kMinX], from);
    const __m128 minY = Load(n->bounds[CollisionTreeNode::kMinY], from);
    const __m128 maxX = Load(n->bounds[CollisionTreeNode::kMaxX], from);
    const __m128 maxY = Load(n->bounds[CollisionTreeNode::kMaxY], from);
    const __m128 a = _mm_mul_ps(_mm_sub_ps(maxX, minX), _mm_sub_ps(maxY, minY));
    // These min and max instructions return their second operand when either one is NaN, so the
    // new box has to stay second.
    const __m128 c = _mm_mul_ps(_mm_sub_ps(_mm_max_ps(maxX, _mm_set1_ps(b.maxX)), _mm_min_ps(minX, _mm_set1_ps(b.minX))),
                                _mm_sub_ps(_mm_max_ps(maxY, _mm_set1_ps(b.maxY)), _mm_min_ps(minY, _mm_set1_ps(b.minY))));
    *area = a;
    *increase = _mm_sub_ps(c, a);
}

// Writes eight lanes whatever the count is, so both arrays need room for eight floats; values past
// the count mean nothing.
inline void Growth(const CollisionTreeNode* n, const CollisionBox& b, float* area, float* increase)
{
    for (int32_t from = 0; from < 8; from += 4) {
        __m128 a, i;
        GrowthLanes(n, b, from, &a, &i);
        _mm_storeu_ps(area + from, a);
        _mm_storeu_ps(increase + from, i);
    }
}

// One row per entry count, with all bits set in the lanes in use, so a row works directly as an
// and-mask. The alignment is required by the aligned loads, and the second half at offset 4 is 16
// bytes on, so it is aligned too.
alignas(16) constexpr int32_t kLaneUsed[kTreeMaxEntries + 1][8] = {
    {0, 0, 0, 0, 0, 0, 0, 0},     {-1, 0, 0, 0, 0, 0, 0, 0},     {-1, -1, 0, 0, 0, 0, 0, 0},
    {-1, -1, -1, 0, 0, 0, 0, 0},  {-1, -1, -1, -1, 0, 0, 0, 0},  {-1, -1, -1, -1, -1, 0, 0, 0},
    {-1, -1, -1, -1, -1, -1, 0, 0}};

// Reduces four lanes to one by combining with the swapped halves, then with the swapped
// neighbours. For the least of (4, 1, 3, 2) the first step gives (3, 1, 3, 1) and the second
// leaves 1 in all lanes.
inline float Fold(__m128 v, bool least)
{
    if (least) {
        v = _mm_min_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 0, 3, 2)));
        v = _mm_min_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1)));
    } else {
        v = _mm_max_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 0, 3, 2)));
        v = _mm_max_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1)));
    }
    return _mm_cvtss_f32(v);
}
#else
inline uint32_t OverlapMask(const CollisionTreeNode* n, const CollisionBox& q)
{
    uint32_t m = 0;
    for (int32_t i = 0; i < n->count; ++i)
        if (CollisionBox_Overlap(q, n->Box(i))) m |= 1u << i;
    return m;
}

inline void Growth(const CollisionTreeNode* n, const CollisionBox& b, float* area, float* increase)
{
    for (int32_t i = 0; i < n->count; ++i) {
        const CollisionBox slot = n->Box(i);
        area[i] = Area(slot);
        increase[i] = Area(CollisionBox_Combine(b, slot)) - area[i];
    }
}
#endif

// The builtin is undefined for 0, so callers must pass a mask with at least one bit set.
inline int32_t Lowest(uint32_t m) { return __builtin_ctz(m); }

// The child slot whose box grows least to take `box`; ties go to the smaller
// box, then to the earlier slot.
int32_t PickBranchScan(const float* area, const float* increase, int32_t n)
{
    // With growths 5, 2, 2 and areas 1, 9, 4, slot 1 beats slot 0 on growth, then slot 2 beats
    // slot 1 on area. A NaN growth in slot 0 keeps that slot, because comparisons with NaN are
    // false.
    int32_t best = 0;
    float bestIncrease = increase[0], bestArea = area[0];
    for (int32_t i = 1; i < n; ++i)
        if (increase[i] < bestIncrease || (increase[i] == bestIncrease && area[i] < bestArea)) {
            best = i;
            bestIncrease = increase[i];
            bestArea = area[i];
        }
    return best;
}

// The node must hold at least one slot. Both builds are meant to choose the same slot, since the
// choice shapes the tree and with it the order in which a search visits.
int32_t PickBranch(const CollisionBox& box, const CollisionTreeNode* node)
{
#if defined(__SSE2__)
    // The areas and growths stay in registers (the arrays are only filled
    // for the scan below).
    __m128 a0, a1, i0, i1;
    GrowthLanes(node, box, 0, &a0, &i0);
    GrowthLanes(node, box, 4, &a1, &i1);
    // Without NaNs the scan keeps the first slot of least (increase, area):
    // found here without a branch per slot.
    const __m128 used0 = _mm_castsi128_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(kLaneUsed[node->count])));
    const __m128 used1 =
        _mm_castsi128_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(kLaneUsed[node->count] + 4)));
    // NaNs are looked for in the used lanes only, so leftovers past the count do not force the
    // slower path.
    const __m128 nan = _mm_or_ps(_mm_and_ps(used0, _mm_or_ps(_mm_cmpunord_ps(a0, a0), _mm_cmpunord_ps(i0, i0))),
                                 _mm_and_ps(used1, _mm_or_ps(_mm_cmpunord_ps(a1, a1), _mm_cmpunord_ps(i1, i1))));
    // With a NaN present the scan's answer depends on the order of its comparisons, which the
    // minimum below cannot reproduce, so the scan itself decides.
    if (_mm_movemask_ps(nan) != 0) {
        alignas(16) float area[8], increase[8];
        Growth(node, box, area, increase);
        return PickBranchScan(area, increase, node->count);
    }
    const __m128 inf = _mm_set1_ps(__builtin_inff());
    // Lanes outside the mask become infinity, so they cannot win a minimum against a finite value.
    auto keep = [&](__m128 used, __m128 v) { return _mm_or_ps(_mm_and_ps(used, v), _mm_andnot_ps(used, inf)); };
    const __m128 least = _mm_set1_ps(Fold(_mm_min_ps(keep(used0, i0), keep(used1, i1)), true));
    // The used mask is applied again because a leftover lane may happen to equal the least growth.
    const __m128 tied0 = _mm_and_ps(used0, _mm_cmpeq_ps(i0, least));
    const __m128 tied1 = _mm_and_ps(used1, _mm_cmpeq_ps(i1, least));
    const __m128 smallest = _mm_set1_ps(Fold(_mm_min_ps(keep(tied0, a0), keep(tied1, a1)), true));
    // The remaining bits are the slots tied on both growth and area; taking the lowest bit picks
    // the earliest, as the scan does.
    const uint32_t m = uint32_t(_mm_movemask_ps(_mm_and_ps(tied0, _mm_cmpeq_ps(a0, smallest)))) |
                       uint32_t(_mm_movemask_ps(_mm_and_ps(tied1, _mm_cmpeq_ps(a1, smallest)))) << 4;
    return Lowest(m);
#else
    float area[kTreeMaxEntries], increase[kTreeMaxEntries];
    Growth(node, box, area, increase);
    return PickBranchScan(area, increase, node->count);
#endif
}

} // namespace

CollisionBox CollisionNode_Cover(const CollisionTreeNode* n)
{
    // An empty node has no cover, so it reports a zero box at the origin, which looks the same as
    // a real point there.
    if (n->count <= 0) return CollisionBox {0, 0, 0, 0};
#if defined(__SSE2__)
    const __m128 used0 = _mm_castsi128_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(kLaneUsed[n->count])));
    const __m128 used1 = _mm_castsi128_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(kLaneUsed[n->count] + 4)));
    // Lanes past the count take the first slot's value, which changes nothing.
    auto row = [&](int32_t k, bool least) {
        const Row r = n->bounds[k];
        const __m128 first = _mm_set1_ps(r[0]);
        const __m128 a = _mm_or_ps(_mm_and_ps(used0, Load(r, 0)), _mm_andnot_ps(used0, first));
        const __m128 b = _mm_or_ps(_mm_and_ps(used1, Load(r, 4)), _mm_andnot_ps(used1, first));
        return Fold(least ? _mm_min_ps(a, b) : _mm_max_ps(a, b), least);
    };
    return CollisionBox {row(CollisionTreeNode::kMinX, true), row(CollisionTreeNode::kMinY, true),
                         row(CollisionTreeNode::kMaxX, false), row(CollisionTreeNode::kMaxY, false)};
#else
    CollisionBox c = n->Box(0);
    for (int32_t i = 1; i < n->count; ++i) c = CollisionBox_Combine(c, n->Box(i));
    return c;
#endif
}

// Clips the segment to the box's x range and compares the heights at the two clipped ends. The x
// tests take x0 as the left end, so dx is expected to be zero or more.
bool CollisionBox_LineMeets(const CollisionBox& b, float x0, float y0, float dx, float dy)
{
    const float x1 = x0 + dx, y1 = y0 + dy;
    // The max sides reach one unit further: with maxX 20, a segment starting at x 20.5 passes this
    // test and one starting at 21 does not.
    if (x0 >= b.maxX + 1.0f || b.minX > x1 || std::min(y0, y1) >= b.maxY + 1.0f || b.minY > std::max(y0, y1))
        return false;
    float sx = x0, sy = y0, ey = y1;
    // A vertical segment has no slope to divide by, and the range test above has already settled
    // it.
    if (dx != 0.0f) {
        const float slope = (y1 - y0) / (x1 - x0);
        if (b.minX > x0) {
            sy = y0 + (b.minX - x0) * slope;
            sx = b.minX;
        }
        if (x1 > b.maxX) ey = y1 + (b.maxX - x1) * slope;
        (void)sx;
    }
    // Both ends on the same side mean a miss. For a box from (10, 0) to (20, 10) and a segment
    // from (0, 5) with dx and dy 40, the slope is 1, sy is 15 and ey is 25; both are at least 11,
    // so it misses although the ranges overlap.
    if (sy < b.minY && ey < b.minY) return false;
    if (sy >= b.maxY + 1.0f && ey >= b.maxY + 1.0f) return false;
    return true;
}

// ---------------------------------------------------------------------------

// Blocks start zeroed: the four-wide slot tests read the lanes past the
// count too (and mask them), which should never be unset memory.
CollisionNodePool::CollisionNodePool() { m_blocks.push_back(new CollisionTreeNode[kNodesPerBlock]()); }

CollisionNodePool::~CollisionNodePool()
{
    for (CollisionTreeNode* block : m_blocks) delete[] block;
}

// Serves given-back nodes first, then the unused rest of the newest block. Blocks never move, so
// nodes handed out earlier stay valid when one is added. The old boxes and children of a reused
// node remain in it, and the caller must set the level before placing entries.
CollisionTreeNode* CollisionNodePool::Take()
{
    CollisionTreeNode* node;
    if (m_free != nullptr) {
        node = m_free;
        // A free node stores the pointer to the next free one in its own first bytes, written by
        // Give.
        m_free = *reinterpret_cast<CollisionTreeNode**>(node);
    } else {
        if (m_used == kNodesPerBlock) {
            m_blocks.push_back(new CollisionTreeNode[kNodesPerBlock]());
            m_used = 0;
        }
        node = &m_blocks.back()[m_used++];
    }
    node->count = 0;
    node->level = -1;
    node->slot = -1;
    node->parent = nullptr;
    return node;
}

// Keeps the first block for reuse. All nodes handed out before are invalid afterwards, the root
// included, so the tree must take a new root at once.
void CollisionNodePool::Reset()
{
    for (size_t i = 1; i < m_blocks.size(); ++i) delete[] m_blocks[i];
    m_blocks.resize(1);
    m_used = 0;
    m_free = nullptr;
}

void CollisionNodePool::Give(CollisionTreeNode* node)
{
    *reinterpret_cast<CollisionTreeNode**>(node) = m_free;
    m_free = node;
}

// ---------------------------------------------------------------------------

size_t CollisionLeafMap::Home(CInstance* key) const
{
    // The shift drops low bits that pointer alignment tends to leave equal, and the multiplication
    // spreads the others into the high bits of the product, from which the index is taken.
    const uint64_t h = (uint64_t(reinterpret_cast<uintptr_t>(key)) >> 3) * 0x9E3779B97F4A7C15ull;
    return size_t(h >> 29) & m_mask;
}

// Doubling from 64 keeps the capacity a power of two, which the wrap with m_mask depends on.
void CollisionLeafMap::Grow()
{
    Slot* old = m_slots;
    const size_t oldCapacity = m_slots != nullptr ? m_mask + 1 : 0;
    const size_t capacity = oldCapacity == 0 ? 64 : oldCapacity * 2;
    m_slots = new Slot[capacity]();
    m_mask = capacity - 1;
    // Set counts the keys again as they go in. It cannot call Grow from here, since the old keys
    // fill at most a quarter of the doubled table.
    m_count = 0;
    for (size_t i = 0; i < oldCapacity; ++i)
        if (old[i].key != nullptr) Set(old[i].key, old[i].leaf);
    delete[] old;
}

// Returns true when the key is new. A null key marks an empty slot and so cannot be stored;
// InsertInstance keeps null out by setting m_duplicates, which stops Place from coming here.
bool CollisionLeafMap::Set(CInstance* key, CollisionTreeNode* leaf)
{
    // At most half the slots are filled, so the probe loops end at an empty one. With 64 slots the
    // 33rd key asks for 66 and makes the table grow to 128.
    if ((m_count + 1) * 2 > (m_slots != nullptr ? m_mask + 1 : 0)) Grow();
    for (size_t i = Home(key);; i = (i + 1) & m_mask) {
        Slot& s = m_slots[i];
        if (s.key == key) {
            s.leaf = leaf;
            return false;
        }
        if (s.key == nullptr) {
            s = Slot {key, leaf};
            ++m_count;
            return true;
        }
    }
}

CollisionTreeNode* CollisionLeafMap::Get(CInstance* key) const
{
    if (m_slots == nullptr) return nullptr;
    for (size_t i = Home(key);; i = (i + 1) & m_mask) {
        const Slot& s = m_slots[i];
        if (s.key == key) return s.leaf;
        if (s.key == nullptr) return nullptr;
    }
}

// The table keeps its capacity, so refilling it to the same size needs no new allocation.
void CollisionLeafMap::Clear()
{
    if (m_slots != nullptr) std::fill(m_slots, m_slots + m_mask + 1, Slot {});
    m_count = 0;
}

// Closes the gap instead of marking it, because Get stops at the first empty slot and would miss
// keys stored beyond a bare hole.
void CollisionLeafMap::Erase(CInstance* key)
{
    if (m_slots == nullptr) return;
    size_t i = Home(key);
    while (m_slots[i].key != key) {
        if (m_slots[i].key == nullptr) return;
        i = (i + 1) & m_mask;
    }
    // Backward shift: pull later members of the run into the hole when
    // their home does not lie between the hole and them.
    for (size_t j = (i + 1) & m_mask; m_slots[j].key != nullptr; j = (j + 1) & m_mask) {
        const size_t home = Home(m_slots[j].key);
        // Distances are taken modulo the capacity, so runs that wrap around the end work too. With
        // the hole at 5 and a key at 6, a home of 5 gives 1 >= 1 and the key moves; a home of 6
        // gives 0 >= 1 and it stays.
        if (((j - home) & m_mask) >= ((j - i) & m_mask)) {
            m_slots[i] = m_slots[j];
            i = j;
        }
    }
    m_slots[i] = Slot {nullptr, nullptr};
    --m_count;
}

// ---------------------------------------------------------------------------

CollisionTree::CollisionTree() : m_root(m_pool.Take()) { m_root->level = 0; }

// The pool reset kills the old root and the nodes that the leaf map and the re-insertion list
// point to, so all three are renewed together. An empty tree has no duplicates, so the map may be
// used again.
void CollisionTree::Clear()
{
    m_pool.Reset();
    m_root = m_pool.Take();
    m_root->level = 0;
    m_leaves.Clear();
    m_reinsert.clear();
    m_duplicates = false;
}

void CollisionTree::InsertInstance(const CollisionBox& box, CInstance* instance)
{
    // A second entry for one instance cannot be expressed in a map with one leaf per key. From
    // here on Place stops updating the map, its contents go out of date, and removals search the
    // tree instead.
    if (instance == nullptr || m_leaves.Get(instance) != nullptr) m_duplicates = true;
    Insert(LeafEntry(box, instance), 0);
}

// The node must have a free slot and its level must be set already, since the level decides
// whether the entry is a child or an instance.
void CollisionTree::Place(CollisionTreeNode* node, const CollisionTreeEntry& entry)
{
    const int32_t i = node->count++;
    node->SetBox(i, entry.box);
    // Leaf entries are copied through child as well, which relies on child and data sharing their
    // storage.
    node->child[i] = entry.child;
    if (node->level > 0) {
        // The links back to parent and slot are what RemoveKnown and RemoveAt climb by, so they
        // must be right after any change of place.
        entry.child->parent = node;
        entry.child->slot = int16_t(i);
    } else if (!m_duplicates) m_leaves.Set(entry.data, node);
}

// Fills the hole with the last slot, so the order of slots changes and a loop over them must not
// simply go on afterwards. The parent's box for this node is left to the caller.
void CollisionTree::Disconnect(CollisionTreeNode* node, int32_t slot)
{
    const int32_t last = --node->count;
    if (slot == last) return;
    for (auto& row : node->bounds) row[slot] = row[last];
    node->child[slot] = node->child[last];
    // The moved child has to learn its new slot. A moved instance needs nothing, since the map
    // records its leaf and not its slot.
    if (node->level > 0) node->child[slot]->slot = int16_t(slot);
}

// The level says which nodes may receive the entry: 0 for an instance, or the former node's level
// when a branch is put back.
void CollisionTree::Insert(const CollisionTreeEntry& entry, int32_t level)
{
    CollisionTreeNode* split = nullptr;
    if (!InsertInto(entry, m_root, &split, level)) return;
    // The root split, so the tree grows by one level at the top, which keeps all leaves at the
    // same depth.
    CollisionTreeNode* root = m_pool.Take();
    root->level = m_root->level + 1;
    Place(root, BranchEntry(CollisionNode_Cover(m_root), m_root));
    Place(root, BranchEntry(CollisionNode_Cover(split), split));
    m_root = root;
}

// Returns true when the node was split; the new sibling is then in split and the caller must find
// a slot for it.
bool CollisionTree::InsertInto(const CollisionTreeEntry& entry, CollisionTreeNode* node, CollisionTreeNode** split,
                               int32_t level)
{
    if (node->level > level) {
        const int32_t i = PickBranch(entry.box, node);
        CollisionTreeNode* other = nullptr;
        if (!InsertInto(entry, node->child[i], &other, level)) {
            // Without a split the subtree gained just this entry, so widening the slot box is
            // enough.
            node->SetBox(i, CollisionBox_Combine(entry.box, node->Box(i)));
            return false;
        }
        // The split moved some entries to the sibling, so the child's box may have shrunk and is
        // computed afresh. Adding the sibling may in turn split this node.
        node->SetBox(i, CollisionNode_Cover(node->child[i]));
        return AddBranch(BranchEntry(CollisionNode_Cover(other), other), node, split);
    }
    return AddBranch(entry, node, split);
}

bool CollisionTree::AddBranch(const CollisionTreeEntry& entry, CollisionTreeNode* node, CollisionTreeNode** split)
{
    if (node->count < kTreeMaxEntries) {
        Place(node, entry);
        return false;
    }
    SplitNode(node, entry, split);
    return true;
}

// The quadratic split of R-trees: picks two seeds, then hands out the other entries one by one,
// strongest preference first. The old node keeps one group and thus its slot in the parent; the
// other group goes to a new node of the same level.
void CollisionTree::SplitNode(CollisionTreeNode* node, const CollisionTreeEntry& entry, CollisionTreeNode** split)
{
    constexpr int32_t kAll = kTreeMaxEntries + 1;
    // A group stops growing at this size so that at least kTreeMinEntries are left for the other.
    constexpr int32_t kMostPerGroup = kAll - kTreeMinEntries;
    CollisionTreeEntry buffer[kAll];
    for (int32_t i = 0; i < kTreeMaxEntries; ++i) buffer[i] = node->Entry(i);
    buffer[kTreeMaxEntries] = entry;
    CollisionBox cover = buffer[0].box;
    for (int32_t i = 1; i < kAll; ++i) cover = CollisionBox_Combine(cover, buffer[i].box);
    const float coverArea = Area(cover);

    const int32_t level = node->level;
    // The entries are safe in the buffer by now, so the node can be emptied and filled again
    // through Place.
    node->count = 0;
    CollisionTreeNode* other = m_pool.Take();
    other->level = level;

    int32_t group[kAll];
    float areas[kAll];
    for (int32_t i = 0; i < kAll; ++i) {
        group[i] = -1;
        areas[i] = Area(buffer[i].box);
    }
    CollisionBox groupCover[2] = {};
    float groupArea[2] = {0.0f, 0.0f};
    int32_t groupCount[2] = {0, 0};
    auto assign = [&](int32_t i, int32_t g) {
        group[i] = g;
        groupCover[g] = groupCount[g] == 0 ? buffer[i].box : CollisionBox_Combine(buffer[i].box, groupCover[g]);
        groupArea[g] = Area(groupCover[g]);
        ++groupCount[g];
    };

    // Seeds: the pair that would waste the most area together.
    float worst = -coverArea - 1.0f;
    int32_t seed0 = 0, seed1 = 1;
    bool first = true;
    for (int32_t i = 0; i < kAll - 1; ++i)
        for (int32_t j = i + 1; j < kAll; ++j) {
            // Two unit boxes at x 0 to 1 and x 9 to 10 in the same row have a union of area 10 and
            // waste 8, while two identical unit boxes waste -1, so distant pairs become seeds.
            const float waste = Area(CollisionBox_Combine(buffer[i].box, buffer[j].box)) - areas[i] - areas[j];
            if (waste > worst || (first && waste == worst)) {
                worst = waste;
                seed0 = i;
                seed1 = j;
            }
            first = false;
        }
    assign(seed0, 0);
    assign(seed1, 1);

    while (groupCount[0] + groupCount[1] < kAll && groupCount[0] < kMostPerGroup && groupCount[1] < kMostPerGroup) {
        float biggest = -1.0f;
        int32_t chosen = -1, chosenGroup = 0;
        for (int32_t i = 0; i < kAll; ++i) {
            if (group[i] >= 0) continue;
            const float growth0 = Area(CollisionBox_Combine(buffer[i].box, groupCover[0])) - groupArea[0];
            const float growth1 = Area(CollisionBox_Combine(buffer[i].box, groupCover[1])) - groupArea[1];
            // The size of the difference tells how much the choice matters. Growths 2 and 9 give 7
            // for group 0; growths 5 and 1 give 4 for group 1, so the first entry is assigned
            // before the second.
            float diff = growth1 - growth0;
            int32_t g = 0;
            if (diff < 0.0f) {
                g = 1;
                diff = -diff;
            }
            if (diff > biggest || (diff == biggest && groupCount[g] < groupCount[chosenGroup])) {
                biggest = diff;
                chosen = i;
                chosenGroup = g;
            }
        }
        if (chosen < 0) break; // NaN areas: the rest is placed below
        assign(chosen, chosenGroup);
    }
    if (groupCount[0] + groupCount[1] < kAll) {
        // When one group is full the rest goes to the other. After a NaN stop it goes to group 0,
        // which still fits in a node because group 1 keeps its seed.
        const int32_t rest = groupCount[0] >= kMostPerGroup ? 1 : 0;
        for (int32_t i = 0; i < kAll; ++i)
            if (group[i] < 0) assign(i, rest);
    }
    // Entries that stay in the old node go through Place as well, since their slots may change and
    // the leaf map or parent links must follow.
    for (int32_t i = 0; i < kAll; ++i) Place(group[i] == 0 ? node : other, buffer[i]);
    *split = other;
}

// Returns true when nothing was removed and false on success, as do RemoveAnywhere, RemoveKnown,
// RemoveFrom and Finish. With duplicates, one matching entry is removed per call.
bool CollisionTree::Remove(const CollisionBox& box, CInstance* instance)
{
    if (!m_duplicates) return RemoveKnown(&box, instance);
    m_reinsert.clear();
    return Finish(RemoveFrom(&box, instance, m_root));
}

bool CollisionTree::RemoveAnywhere(CInstance* instance)
{
    if (!m_duplicates) return RemoveKnown(nullptr, instance);
    m_reinsert.clear();
    return Finish(RemoveFrom(nullptr, instance, m_root));
}

// The entry is in one leaf only, so the guided walk meets it exactly when
// every slot box on the path down to it overlaps the box; then it makes the
// changes RemoveAt makes.
bool CollisionTree::RemoveKnown(const CollisionBox* box, CInstance* instance)
{
    CollisionTreeNode* leaf = m_leaves.Get(instance);
    if (leaf == nullptr) return true;
    int32_t slot = -1;
    for (int32_t i = 0; i < leaf->count && slot < 0; ++i)
        if (leaf->data[i] == instance) slot = i;
    if (slot < 0) return true;
    // A box that misses one of the boxes on the path leaves the entry in the tree. The entry's own
    // box is not compared, so overlapping its leaf is enough.
    if (box != nullptr)
        for (const CollisionTreeNode* n = leaf; n->parent != nullptr; n = n->parent) {
            if (!CollisionBox_Overlap(*box, n->parent->Box(n->slot))) return true;
        }
    m_reinsert.clear();
    RemoveAt(leaf, slot);
    return Finish(false);
}

void CollisionTree::Move(CInstance* instance, const CollisionBox& box)
{
    CollisionTreeNode* leaf = m_duplicates ? nullptr : m_leaves.Get(instance);
    int32_t slot = -1;
    if (leaf != nullptr)
        for (int32_t i = 0; i < leaf->count && slot < 0; ++i)
            if (leaf->data[i] == instance) slot = i;
    // Duplicates and unknown instances take the long way; for an unknown one the removal does
    // nothing and this is a plain insertion.
    if (slot < 0) {
        RemoveAnywhere(instance);
        InsertInstance(box, instance);
        return;
    }
    // The map keeps the key: the insertion below sets its leaf, which saves
    // an erase and a fresh probe.
    m_reinsert.clear();
    RemoveAt(leaf, slot, true);
    // The small nodes must be back in the tree before the new insertion. Finish may also give the
    // old leaf back to the pool, so the leaf pointer must not be used after this.
    Finish(false);
    Insert(LeafEntry(box, instance), 0);
}

void CollisionTree::RemoveAt(CollisionTreeNode* leaf, int32_t slot, bool keepKey)
{
    // The instance has to be read before Disconnect overwrites its slot.
    if (!keepKey) m_leaves.Erase(leaf->data[slot]);
    Disconnect(leaf, slot);
    for (CollisionTreeNode* child = leaf; child->parent != nullptr;) {
        CollisionTreeNode* parent = child->parent;
        const int32_t j = child->slot;
        if (child->count >= kTreeMinEntries) {
            // A slot box always equals its child's cover, so when this
            // cover holds, every box above holds too: the walk would
            // rewrite them with the same values.
            const CollisionBox cover = CollisionNode_Cover(child);
            const CollisionBox was = parent->Box(j);
            if (cover.minX == was.minX && cover.minY == was.minY && cover.maxX == was.maxX && cover.maxY == was.maxY)
                return;
            parent->SetBox(j, cover);
        } else {
            // A child below the minimum leaves the tree with its remaining entries, for Finish to
            // put back. The climb goes on, as the parent has now lost a slot itself. The root has
            // no parent and may fall below the minimum.
            m_reinsert.push_back(child);
            Disconnect(parent, j);
        }
        child = parent;
    }
}

// A null box means that no branch is skipped. The walk returns right after its first change, so
// the slot swap in Disconnect cannot upset the loops.
bool CollisionTree::RemoveFrom(const CollisionBox* box, CInstance* instance, CollisionTreeNode* node)
{
    if (node->level > 0) {
        for (int32_t i = 0; i < node->count; ++i) {
            if (box != nullptr && !CollisionBox_Overlap(*box, node->Box(i))) continue;
            CollisionTreeNode* child = node->child[i];
            if (RemoveFrom(box, instance, child)) continue;
            if (child->count >= kTreeMinEntries) {
                node->SetBox(i, CollisionNode_Cover(child));
            } else {
                m_reinsert.push_back(child);
                Disconnect(node, i);
            }
            return false;
        }
        return true;
    }
    for (int32_t i = 0; i < node->count; ++i)
        if (node->data[i] == instance) {
            if (!m_duplicates) m_leaves.Erase(instance);
            Disconnect(node, i);
            return false;
        }
    return true;
}

bool CollisionTree::Finish(bool notFound)
{
    if (notFound) return true;
    // Re-insertion never removes, so the list is not touched while walked.
    for (size_t k = m_reinsert.size(); k-- > 0;) {
        CollisionTreeNode* node = m_reinsert[k];
        // Each entry returns to the level it came from, so a subtree keeps its depth. The list is
        // walked from the end, which puts back the highest nodes first, while the root still has
        // its old height.
        for (int32_t i = 0; i < node->count; ++i) Insert(node->Entry(i), node->level);
        // Give overwrites the start of the node, so its entries must have been copied out before.
        m_pool.Give(node);
    }
    m_reinsert.clear();
    // A root with a single child adds nothing but a step. This comes after the re-insertion, which
    // may have given the root more children.
    if (m_root->count == 1 && m_root->level > 0) {
        CollisionTreeNode* old = m_root;
        m_root = old->child[0];
        // A null parent is what ends the climbs in RemoveKnown and RemoveAt.
        m_root->parent = nullptr;
        m_pool.Give(old);
    }
    return false;
}

CollisionBox CollisionTree::RootCover() const { return CollisionNode_Cover(m_root); }

namespace {

// Depth first in slot order; the children to be entered are fetched before
// the first of them is walked.
bool SearchNode(const CollisionTreeNode* node, const CollisionBox& box, CollisionTreeVisit visit, void* user,
                int32_t* found)
{
    uint32_t m = OverlapMask(node, box);
    if (node->level > 0) {
        // Clearing the lowest set bit steps through the slots in order: binary 1010 yields slot 1,
        // then slot 3.
        for (uint32_t p = m; p != 0; p &= p - 1) {
            const char* c = reinterpret_cast<const char*>(node->child[Lowest(p)]);
            __builtin_prefetch(c);
            __builtin_prefetch(c + 64);
            __builtin_prefetch(c + 128);
        }
        for (; m != 0; m &= m - 1)
            if (!SearchNode(node->child[Lowest(m)], box, visit, user, found)) return false;
        return true;
    }
    for (; m != 0; m &= m - 1) {
        // Counted before the visit, so an entry whose visit stops the search is included. A null
        // visit just counts.
        ++*found;
        if (visit != nullptr && !visit(node->data[Lowest(m)], user)) return false;
    }
    return true;
}

// Tests the boxes one at a time in slot order, and a false from the visit ends the whole walk
// through all levels.
bool SearchLineNode(const CollisionTreeNode* node, const float* seg, CollisionTreeVisit visit, void* user,
                    int32_t* found)
{
    for (int32_t i = 0; i < node->count; ++i) {
        if (!CollisionBox_LineMeets(node->Box(i), seg[0], seg[1], seg[2], seg[3])) continue;
        if (node->level > 0) {
            if (!SearchLineNode(node->child[i], seg, visit, user, found)) return false;
        } else {
            ++*found;
            if (visit != nullptr && !visit(node->data[i], user)) return false;
        }
    }
    return true;
}

} // namespace

// The visit must not insert or remove entries, because the slot masks of the nodes being walked
// are computed beforehand.
int32_t CollisionTree::Search(const CollisionBox& box, CollisionTreeVisit visit, void* user)
{
    const bool was = inQuery;
    inQuery = true;
    int32_t found = 0;
    SearchNode(m_root, box, visit, user, &found);
    // Restores the earlier value rather than false, so a search started from within a visit leaves
    // the flag set for the outer one.
    inQuery = was;
    return found;
}

int32_t CollisionTree::SearchLine(float x0, float y0, float dx, float dy, CollisionTreeVisit visit, void* user)
{
    const float seg[4] = {x0, y0, dx, dy};
    int32_t found = 0;
    SearchLineNode(m_root, seg, visit, user, &found);
    return found;
}
