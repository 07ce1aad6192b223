#include "game/collision/CollisionTree.h"

#include <algorithm>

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

void Disconnect(CollisionTreeNode* node, int32_t index)
{
    node->entries[index] = node->entries[node->count - 1];
    --node->count;
}

// The child slot whose box grows least to take `box`; ties go to the smaller
// box, then to the earlier slot.
int32_t PickBranch(const CollisionBox& box, const CollisionTreeNode* node)
{
    int32_t best = 0;
    float bestIncrease = 0.0f, bestArea = 0.0f;
    for (int32_t i = 0; i < node->count; ++i) {
        const CollisionBox& slot = node->entries[i].box;
        const float area = Area(slot);
        const float increase = Area(CollisionBox_Combine(box, slot)) - area;
        if (i == 0 || increase < bestIncrease || (increase == bestIncrease && area < bestArea)) {
            best = i;
            bestIncrease = increase;
            bestArea = area;
        }
    }
    return best;
}

} // namespace

bool CollisionBox_LineMeets(const CollisionBox& b, float x0, float y0, float dx, float dy)
{
    const float x1 = x0 + dx, y1 = y0 + dy;
    if (x0 >= b.maxX + 1.0f || b.minX > x1 || std::min(y0, y1) >= b.maxY + 1.0f || b.minY > std::max(y0, y1))
        return false;
    float sx = x0, sy = y0, ey = y1;
    if (dx != 0.0f) {
        const float slope = (y1 - y0) / (x1 - x0);
        if (b.minX > x0) {
            sy = y0 + (b.minX - x0) * slope;
            sx = b.minX;
        }
        if (x1 > b.maxX) ey = y1 + (b.maxX - x1) * slope;
        (void)sx;
    }
    if (sy < b.minY && ey < b.minY) return false;
    if (sy >= b.maxY + 1.0f && ey >= b.maxY + 1.0f) return false;
    return true;
}

// ---------------------------------------------------------------------------

CollisionNodePool::CollisionNodePool() { m_blocks.push_back(new CollisionTreeNode[kNodesPerBlock]); }

CollisionNodePool::~CollisionNodePool()
{
    for (CollisionTreeNode* block : m_blocks) delete[] block;
}

CollisionTreeNode* CollisionNodePool::Take()
{
    CollisionTreeNode* node;
    if (m_free != nullptr) {
        node = m_free;
        m_free = *reinterpret_cast<CollisionTreeNode**>(node);
    } else {
        if (m_used == kNodesPerBlock) {
            m_blocks.push_back(new CollisionTreeNode[kNodesPerBlock]);
            m_used = 0;
        }
        node = &m_blocks.back()[m_used++];
    }
    node->count = 0;
    node->level = -1;
    node->parent = nullptr;
    return node;
}

void CollisionNodePool::Give(CollisionTreeNode* node)
{
    *reinterpret_cast<CollisionTreeNode**>(node) = m_free;
    m_free = node;
}

// ---------------------------------------------------------------------------

size_t CollisionLeafMap::Home(CInstance* key) const
{
    const uint64_t h = (uint64_t(reinterpret_cast<uintptr_t>(key)) >> 3) * 0x9E3779B97F4A7C15ull;
    return size_t(h >> 29) & m_mask;
}

void CollisionLeafMap::Grow()
{
    Slot* old = m_slots;
    const size_t oldCapacity = m_slots != nullptr ? m_mask + 1 : 0;
    const size_t capacity = oldCapacity == 0 ? 64 : oldCapacity * 2;
    m_slots = new Slot[capacity]();
    m_mask = capacity - 1;
    m_count = 0;
    for (size_t i = 0; i < oldCapacity; ++i)
        if (old[i].key != nullptr) Set(old[i].key, old[i].leaf);
    delete[] old;
}

bool CollisionLeafMap::Set(CInstance* key, CollisionTreeNode* leaf)
{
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

void CollisionTree::InsertInstance(const CollisionBox& box, CInstance* instance)
{
    if (instance == nullptr || m_leaves.Get(instance) != nullptr) m_duplicates = true;
    Insert(LeafEntry(box, instance), 0);
}

void CollisionTree::Place(CollisionTreeNode* node, const CollisionTreeEntry& entry)
{
    node->entries[node->count++] = entry;
    if (node->level > 0) entry.child->parent = node;
    else if (!m_duplicates) m_leaves.Set(entry.data, node);
}

void CollisionTree::Insert(const CollisionTreeEntry& entry, int32_t level)
{
    CollisionTreeNode* split = nullptr;
    if (!InsertInto(entry, m_root, &split, level)) return;
    CollisionTreeNode* root = m_pool.Take();
    root->level = m_root->level + 1;
    Place(root, BranchEntry(CollisionNode_Cover(m_root), m_root));
    Place(root, BranchEntry(CollisionNode_Cover(split), split));
    m_root = root;
}

bool CollisionTree::InsertInto(const CollisionTreeEntry& entry, CollisionTreeNode* node, CollisionTreeNode** split,
                               int32_t level)
{
    if (node->level > level) {
        const int32_t i = PickBranch(entry.box, node);
        CollisionTreeNode* other = nullptr;
        if (!InsertInto(entry, node->entries[i].child, &other, level)) {
            node->entries[i].box = CollisionBox_Combine(entry.box, node->entries[i].box);
            return false;
        }
        node->entries[i].box = CollisionNode_Cover(node->entries[i].child);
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

void CollisionTree::SplitNode(CollisionTreeNode* node, const CollisionTreeEntry& entry, CollisionTreeNode** split)
{
    constexpr int32_t kAll = kTreeMaxEntries + 1;
    constexpr int32_t kMostPerGroup = kAll - kTreeMinEntries;
    CollisionTreeEntry buffer[kAll];
    for (int32_t i = 0; i < kTreeMaxEntries; ++i) buffer[i] = node->entries[i];
    buffer[kTreeMaxEntries] = entry;
    CollisionBox cover = buffer[0].box;
    for (int32_t i = 1; i < kAll; ++i) cover = CollisionBox_Combine(cover, buffer[i].box);
    const float coverArea = Area(cover);

    const int32_t level = node->level;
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
        const int32_t rest = groupCount[0] >= kMostPerGroup ? 1 : 0;
        for (int32_t i = 0; i < kAll; ++i)
            if (group[i] < 0) assign(i, rest);
    }
    for (int32_t i = 0; i < kAll; ++i) Place(group[i] == 0 ? node : other, buffer[i]);
    *split = other;
}

bool CollisionTree::Remove(const CollisionBox& box, CInstance* instance)
{
    if (!m_duplicates) return RemoveKnown(&box, instance);
    std::vector<CollisionTreeNode*> reinsert;
    return Finish(RemoveFrom(&box, instance, m_root, reinsert), reinsert);
}

bool CollisionTree::RemoveAnywhere(CInstance* instance)
{
    if (!m_duplicates) return RemoveKnown(nullptr, instance);
    std::vector<CollisionTreeNode*> reinsert;
    return Finish(RemoveFrom(nullptr, instance, m_root, reinsert), reinsert);
}

namespace {

int32_t SlotOf(const CollisionTreeNode* parent, const CollisionTreeNode* child)
{
    for (int32_t i = 0; i < parent->count; ++i)
        if (parent->entries[i].child == child) return i;
    return -1;
}

} // namespace

// The entry is in one leaf only, so the guided walk meets it exactly when
// every slot box on the path down to it overlaps the box; then it makes the
// changes RemoveAt makes.
bool CollisionTree::RemoveKnown(const CollisionBox* box, CInstance* instance)
{
    CollisionTreeNode* leaf = m_leaves.Get(instance);
    if (leaf == nullptr) return true;
    int32_t slot = -1;
    for (int32_t i = 0; i < leaf->count && slot < 0; ++i)
        if (leaf->entries[i].data == instance) slot = i;
    if (slot < 0) return true;
    if (box != nullptr)
        for (const CollisionTreeNode* n = leaf; n->parent != nullptr; n = n->parent) {
            const int32_t j = SlotOf(n->parent, n);
            if (j < 0 || !CollisionBox_Overlap(*box, n->parent->entries[j].box)) return true;
        }
    std::vector<CollisionTreeNode*> reinsert;
    RemoveAt(leaf, slot, reinsert);
    return Finish(false, reinsert);
}

void CollisionTree::RemoveAt(CollisionTreeNode* leaf, int32_t slot, std::vector<CollisionTreeNode*>& reinsert)
{
    m_leaves.Erase(leaf->entries[slot].data);
    Disconnect(leaf, slot);
    for (CollisionTreeNode* child = leaf; child->parent != nullptr;) {
        CollisionTreeNode* parent = child->parent;
        const int32_t j = SlotOf(parent, child);
        if (child->count >= kTreeMinEntries) {
            parent->entries[j].box = CollisionNode_Cover(child);
        } else {
            reinsert.push_back(child);
            Disconnect(parent, j);
        }
        child = parent;
    }
}

bool CollisionTree::RemoveFrom(const CollisionBox* box, CInstance* instance, CollisionTreeNode* node,
                               std::vector<CollisionTreeNode*>& reinsert)
{
    if (node->level > 0) {
        for (int32_t i = 0; i < node->count; ++i) {
            if (box != nullptr && !CollisionBox_Overlap(*box, node->entries[i].box)) continue;
            CollisionTreeNode* child = node->entries[i].child;
            if (RemoveFrom(box, instance, child, reinsert)) continue;
            if (child->count >= kTreeMinEntries) {
                node->entries[i].box = CollisionNode_Cover(child);
            } else {
                reinsert.push_back(child);
                Disconnect(node, i);
            }
            return false;
        }
        return true;
    }
    for (int32_t i = 0; i < node->count; ++i)
        if (node->entries[i].data == instance) {
            if (!m_duplicates) m_leaves.Erase(instance);
            Disconnect(node, i);
            return false;
        }
    return true;
}

bool CollisionTree::Finish(bool notFound, std::vector<CollisionTreeNode*>& reinsert)
{
    if (notFound) return true;
    for (auto it = reinsert.rbegin(); it != reinsert.rend(); ++it) {
        CollisionTreeNode* node = *it;
        for (int32_t i = 0; i < node->count; ++i) Insert(node->entries[i], node->level);
        m_pool.Give(node);
    }
    if (m_root->count == 1 && m_root->level > 0) {
        CollisionTreeNode* old = m_root;
        m_root = old->entries[0].child;
        m_root->parent = nullptr;
        m_pool.Give(old);
    }
    return false;
}

CollisionBox CollisionTree::RootCover() const { return CollisionNode_Cover(m_root); }

int32_t CollisionTree::Search(const CollisionBox& box, CollisionTreeVisit visit, void* user)
{
    const bool was = inQuery;
    inQuery = true;
    int32_t found = 0;
    SearchNode(m_root, box, visit, user, &found);
    inQuery = was;
    return found;
}

bool CollisionTree::SearchNode(const CollisionTreeNode* node, const CollisionBox& box, CollisionTreeVisit visit,
                               void* user, int32_t* found)
{
    for (int32_t i = 0; i < node->count; ++i) {
        const CollisionTreeEntry& e = node->entries[i];
        if (!CollisionBox_Overlap(box, e.box)) continue;
        if (node->level > 0) {
            if (!SearchNode(e.child, box, visit, user, found)) return false;
        } else {
            ++*found;
            if (visit != nullptr && !visit(e.data, user)) return false;
        }
    }
    return true;
}

int32_t CollisionTree::SearchLine(float x0, float y0, float dx, float dy, CollisionTreeVisit visit, void* user)
{
    const float seg[4] = {x0, y0, dx, dy};
    int32_t found = 0;
    SearchLineNode(m_root, seg, visit, user, &found);
    return found;
}

bool CollisionTree::SearchLineNode(const CollisionTreeNode* node, const float* seg, CollisionTreeVisit visit,
                                   void* user, int32_t* found)
{
    for (int32_t i = 0; i < node->count; ++i) {
        const CollisionTreeEntry& e = node->entries[i];
        if (!CollisionBox_LineMeets(e.box, seg[0], seg[1], seg[2], seg[3])) continue;
        if (node->level > 0) {
            if (!SearchLineNode(e.child, seg, visit, user, found)) return false;
        } else {
            ++*found;
            if (visit != nullptr && !visit(e.data, user)) return false;
        }
    }
    return true;
}
