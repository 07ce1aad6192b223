/*
 * Keeps the collision trees in step with the instances whose objects take part in collisions. A
 * box change queues the instance through Collision_MarkBBoxDirty; Collision_FlushDirty later
 * empties that queue and recomputes each box, and Collision_UpdateInstanceTree then moves, inserts
 * or takes out the tree entry. IF_IN_COLLISION_TREE on the instance records that it has an entry
 * and decides between moving and inserting. Collision_RegisterTarget adds the instances of an
 * object that becomes a target once a query asks for it. A rebuild empties the trees and refills
 * them from the room's active instances.
 */
#include "game/collision/CollisionWorld.h"

#include <cmath>

#include "game/Instance.h"
#include "game/Object.h"
#include "game/Sprite.h"

namespace {

// Raw pointers that live to the end of the process: instances freed during
// static destruction still find (or do not find) their tree safely.
CollisionTree* s_trees[3] = {nullptr, nullptr, nullptr};
bool s_allTargets = false;

// A circular list with a sentinel; insertion at the head.
struct InstanceList {
    InstanceListNode head;
    int32_t count = 0;
    InstanceList()
    {
        head.Reset();
        head.owner = nullptr;
    }
    void PushFront(InstanceListNode* n)
    {
        // A node already here is taken out first, so marking an instance again moves it to the
        // front and count still counts it once.
        if (n->list == this) Unlink(n);
        else if (n->Linked()) return; // on another list: never shared
        n->next = head.next;
        n->previous = &head;
        head.next->previous = n;
        head.next = n;
        n->list = this;
        ++count;
    }
    void Unlink(InstanceListNode* n)
    {
        if (n->list != this) return;
        n->previous->next = n->next;
        n->next->previous = n->previous;
        n->Reset();
        --count;
    }
    CInstance* First() const { return head.next == &head ? nullptr : head.next->owner; }
    void Clear()
    {
        while (head.next != &head) Unlink(head.next);
    }
};

InstanceList& DirtyList()
{
    static InstanceList* list = new InstanceList();
    return *list;
}

InstanceList& MovedList()
{
    static InstanceList* list = new InstanceList();
    return *list;
}

constexpr uint32_t kExcludedBits = IF_DESTROYED | IF_DEACTIVATED | IF_DESTROY_DEFERRED;

bool Eligible(const CInstance* inst)
{
    const CObject* o = inst->object;
    if (o == nullptr) return false;
    return s_allTargets || (o->flags & (OF_COLLISION_EVENTS | OF_COLLISION_TARGET)) != 0 ||
           (inst->instanceFlags & IF_SOLID) != 0;
}

bool Finite(const CollisionBox& b)
{
    return std::isfinite(b.minX) && std::isfinite(b.minY) && std::isfinite(b.maxX) && std::isfinite(b.maxY);
}

// Out of the tree, whatever its entry's box: the old box, then the whole
// tree's cover, then every slot.
void TakeOut(CollisionTree* tree, CInstance* inst, const CollisionBox& box)
{
    // Without duplicates the box-guided tries end where the whole-tree one
    // does: every stored box is finite and ordered, so it lies inside each
    // slot box above it and overlaps the root's cover.
    if (!tree->HasDuplicates()) {
        tree->RemoveAnywhere(inst);
        return;
    }
    // Remove returns true when it found nothing, so each line returns as soon as an entry was
    // taken out. Duplicates exist on this path, and where the search goes decides which of the
    // instance's entries is removed.
    if (!tree->Remove(box, inst)) return;
    if (!tree->Remove(tree->RootCover(), inst)) return;
    tree->RemoveAnywhere(inst);
}

void InsertNow(CInstance* inst)
{
    const CollisionBox box = Collision_NormalBox(inst->bbox);
    if (!Finite(box)) return;
    Collision_GetTree(inst->CollisionSpace())->InsertInstance(box, inst);
    inst->instanceFlags |= IF_IN_COLLISION_TREE;
}

// Registration of one instance: excluded ones and those already in a tree
// are left alone.
void Register(CInstance* inst, bool needSprite)
{
    if ((inst->instanceFlags & (kExcludedBits | IF_IN_COLLISION_TREE)) != 0) return;
    if (needSprite && Sprite_GetInfo(inst->maskIndex >= 0 ? inst->maskIndex : inst->spriteIndex) == nullptr) return;
    // InsertNow reads inst->bbox as it stands, so a box marked stale has to be recomputed first.
    if (inst->instanceFlags & IF_BBOX_DIRTY) inst->ComputeBoundingBox(false);
    InsertNow(inst);
}

} // namespace

bool Collision_IsLive(const CInstance* inst) { return (inst->instanceFlags & kExcludedBits) == 0; }

namespace {

// fmin and fmax (a NaN loses to a number) without the library calls.
inline float Least(float a, float b) { return b < a || a != a ? b : a; }
inline float Most(float a, float b) { return a < b || a != a ? b : a; }

} // namespace

// The edges {10, 4, 2, 8} come out as {2, 4, 10, 8}. A single NaN edge takes its partner's value:
// with b[0] NaN and b[2] 5, minX and maxX are both 5. Finite therefore sees a NaN only if both
// edges of an axis are NaN.
CollisionBox Collision_NormalBox(const float* b)
{
    return CollisionBox {Least(b[0], b[2]), Least(b[1], b[3]), Most(b[0], b[2]), Most(b[1], b[3])};
}

CollisionTree* Collision_GetTree(int32_t space)
{
    if (space < 0 || space > 2) space = 0;
    if (s_trees[space] == nullptr) s_trees[space] = new CollisionTree();
    return s_trees[space];
}

CollisionTree* Collision_PeekTree(int32_t space) { return space >= 0 && space <= 2 ? s_trees[space] : nullptr; }

// The trees are emptied in place, so pointers from Collision_GetTree stay valid, and afterwards
// all three exist. IF_IN_COLLISION_TREE is not touched here; CollisionWorld_Rebuild clears it
// itself.
void Collision_DropTrees()
{
    for (CollisionTree*& t : s_trees) {
        if (t != nullptr) t->Clear();
        else t = new CollisionTree();
    }
}

void Collision_MarkBBoxDirty(CInstance* inst)
{
    const CObject* o = inst->object;
    if (o == nullptr) return;
    if (!(o->flags & (OF_COLLISION_EVENTS | OF_COLLISION_TARGET)) && !(inst->instanceFlags & IF_SOLID)) return;
    DirtyList().PushFront(&inst->bboxDirtyNode);
    Collision_MarkMoved(inst);
}

void Collision_MarkMoved(CInstance* inst)
{
    if (inst->object != nullptr && (inst->object->flags & OF_COLLISION_EVENTS)) MovedList().PushFront(&inst->movedNode);
}

void Collision_FlushDirty()
{
    InstanceList& list = DirtyList();
    while (CInstance* inst = list.First()) {
        // Each instance's tree update misses the cache three times in a
        // chain (its record, its map slot, its leaf): the three instances
        // after it are fetched one link of that chain each.
        const InstanceListNode* next = inst->bboxDirtyNode.next;
        if (next != &list.head && next->owner != nullptr) {
            const InstanceListNode* second = next->next;
            if (second != &list.head && second->owner != nullptr) {
                const InstanceListNode* third = second->next;
                if (third != &list.head && third->owner != nullptr) {
                    __builtin_prefetch(third->owner);
                    __builtin_prefetch(&third->owner->bbox);
                    __builtin_prefetch(third->next);
                }
                if (const CollisionTree* t = Collision_PeekTree(second->owner->CollisionSpace()))
                    t->Prefetch(second->owner);
            }
            if (const CollisionTree* t = Collision_PeekTree(next->owner->CollisionSpace()))
                t->PrefetchLeaf(next->owner);
        }
        // Unlinked before anything else is decided: the loop reads the head again each time, so an
        // excluded instance left on the list would be met forever.
        list.Unlink(&inst->bboxDirtyNode);
        if (inst->instanceFlags & kExcludedBits) continue;
        inst->ComputeBoundingBox(true);
    }
}

void Collision_UpdateInstanceTree(CInstance* inst, const float* oldBox)
{
    const bool inTree = (inst->instanceFlags & IF_IN_COLLISION_TREE) != 0;
    if (!inTree && (inst->instanceFlags & kExcludedBits)) return;
    if (inst->object == nullptr) return;
    CollisionTree* tree = Collision_GetTree(inst->CollisionSpace());
    // While the tree is marked as being queried its nodes must not change, so the entry and the
    // flag both stay as they were.
    if (tree->inQuery) return;
    if (!Eligible(inst)) return;
    if (inTree) {
        const CollisionBox box = Collision_NormalBox(inst->bbox);
        // Move needs a finite box and no instance with two entries. Otherwise the entry is taken
        // out by its old box, and InsertNow adds it again or, if the new box is not finite, leaves
        // it out with the flag clear.
        if (!tree->HasDuplicates() && Finite(box)) {
            tree->Move(inst, box);
            return;
        }
        TakeOut(tree, inst, Collision_NormalBox(oldBox));
        inst->instanceFlags &= ~IF_IN_COLLISION_TREE;
    }
    InsertNow(inst);
}

void Collision_RemoveInstance(CInstance* inst)
{
    if (inst->instanceFlags & IF_IN_COLLISION_TREE) {
        // The space may have changed since the entry was made: look in the
        // other trees too when it is not where it should be.
        const int32_t space = inst->CollisionSpace();
        CollisionTree* tree = Collision_GetTree(space);
        const CollisionBox box = Collision_NormalBox(inst->bbox);
        // Each call returns true when it found nothing, so the chain goes on to a wider search
        // until one succeeds. If an instance in space 1 is missed three times, trees 0 and 2 are
        // searched whatever the box, and the first hit ends the loop.
        if (tree->Remove(box, inst) && tree->Remove(tree->RootCover(), inst) && tree->RemoveAnywhere(inst)) {
            for (int32_t s = 0; s < 3; ++s)
                if (s != space && s_trees[s] != nullptr && !s_trees[s]->RemoveAnywhere(inst)) break;
        }
        inst->instanceFlags &= ~IF_IN_COLLISION_TREE;
    }
    // Done whether or not there was an entry: an instance can be queued without being in a tree,
    // and a node left behind would keep leading to it.
    DirtyList().Unlink(&inst->bboxDirtyNode);
    MovedList().Unlink(&inst->movedNode);
}

void CollisionWorld_Reset()
{
    Collision_DropTrees();
    DirtyList().Clear();
    MovedList().Clear();
}

void CollisionWorld_Rebuild(bool clearTargets)
{
    Collision_DropTrees();
    if (g_RoomInstances == nullptr) return;
    if (clearTargets) {
        const int32_t n = Object_Count();
        for (int32_t i = 0; i < n; ++i)
            if (CObject* o = Object_Find(i)) o->flags &= ~OF_COLLISION_TARGET;
    }
    for (CInstance* inst = g_RoomInstances->active.first; inst != nullptr; inst = inst->next) {
        // The trees are already empty. With the flag still set, Collision_UpdateInstanceTree would
        // try to move an entry that is gone instead of inserting one.
        inst->instanceFlags &= ~IF_IN_COLLISION_TREE;
        inst->instanceFlags |= IF_BBOX_DIRTY;
        Collision_MarkBBoxDirty(inst);
        if (inst->instanceFlags & kExcludedBits) continue;
        inst->ComputeBoundingBox(true);
    }
    // Inactive instances get no entry here, but their flag must go too, or a later Register would
    // skip them as already present.
    for (CInstance* inst = g_RoomInstances->inactive.first; inst != nullptr; inst = inst->next)
        inst->instanceFlags &= ~IF_IN_COLLISION_TREE;
}

int32_t Collision_RegisterTarget(int32_t target, CObject** out)
{
    CObject* object = target >= 0 && target < 100000 ? Object_Find(target) : nullptr;
    if (out != nullptr) *out = object;
    if (target >= 100000) return 2;
    if (target == -3) {
        if (s_allTargets) return 1;
        s_allTargets = true;
        const int32_t n = Object_Count();
        for (int32_t i = 0; i < n; ++i) {
            CObject* o = Object_Find(i);
            if (o == nullptr || (o->flags & (OF_COLLISION_EVENTS | OF_COLLISION_TARGET))) continue;
            // Register adds an entry only once; this flag is what lets Collision_MarkBBoxDirty
            // queue later box changes of the object's instances.
            o->flags |= OF_COLLISION_TARGET;
            for (ObjectInstanceNode* node = o->ownInstances.first; node != nullptr; node = node->next)
                Register(node->instance, true);
        }
        return 1;
    }
    if (object == nullptr || object->allInstances.count == 0) return -1;
    const int32_t count = object->allInstances.count;
    const CollisionTree* room = Collision_GetTree(0);
    const CollisionTree* ui = Collision_GetTree(1);
    // With fewer instances than the tree has levels above its leaves, a linear scan is chosen over
    // a walk: 2 instances against a root level of 3 gives 2. The test comes before the marking, so
    // on this path the object does not become a target.
    if (count < room->RootLevel() || count < ui->RootLevel()) return 2;
    if ((object->flags & (OF_COLLISION_EVENTS | OF_COLLISION_TARGET)) || s_allTargets) return 1;
    object->MarkCollisionTarget();
    for (ObjectInstanceNode* node = object->allInstances.first; node != nullptr; node = node->next)
        Register(node->instance, false);
    return 1;
}

bool Collision_AllTargets() { return s_allTargets; }
void Collision_ClearAllTargets() { s_allTargets = false; }

CInstance* Collision_MovedFirst() { return MovedList().First(); }
void Collision_UnlinkMoved(CInstance* inst) { MovedList().Unlink(&inst->movedNode); }
int32_t Collision_DirtyCount() { return DirtyList().count; }
int32_t Collision_MovedCount() { return MovedList().count; }
