/*
 * Creates, changes, copies, destroys, activates and deactivates instances in the running room, and
 * registers the script builtins for this along with the room and game builtins. Builtins decode
 * their RValue arguments, pick instances by id, object, space, region or point, and hand them to a
 * shared function such as Instance_CreateDepth or Instance_Destroy. What ties them together is
 * instanceFlags and the active and inactive lists of g_RunRoom: destruction and deactivation are
 * read from flags, so a list can still hold instances that a walk must skip. Replacement save
 * handlers have to be installed before the room builtins are registered.
 */
#include "game/InstanceCreate.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "game/Event.h"
#include "game/Instance.h"
#include "game/InstanceIterator.h"
#include "game/Lifecycle.h"
#include "game/Object.h"
#include "game/Room.h"
#include "graphics/layers/LayerManager.h"
#include "game/Sprite.h"
#include "gamedata/Loader.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/GCHooks.h"
#include "vm/Method.h"
#include "vm/NeighbourServices.h"
#include "vm/VariableAccess.h"
#include "vm/VariableMap.h"
#include "vm/Opcodes.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"
#include "Platform/OutputChannel.h"

namespace {

// Downcasts by the objectKind tag. Null and objects of any other kind both come back as null, so
// callers need one test for both cases.
inline CInstance* AsInstance(CScriptObject* o)
{
    return o != nullptr && o->objectKind == OBJECT_KIND_INSTANCE ? static_cast<CInstance*>(o) : nullptr;
}

// The callers here also pass -1 or -4 as the id when there is no instance to return.
void SetInstanceRef(RValue& result, int32_t id) { RValue_SetRef(&result, REFTAG_INSTANCE, id); }

// The calling space: self's, else the innermost running frame's self's, else 0.
int32_t CallingSpace(CInstance* self)
{
    if (CInstance* i = AsInstance(self)) return i->CollisionSpace();
    return 0;
}

} // namespace

// Both creation paths call this between PreCreate and Create, so struct values replace what
// PreCreate set and are already in place when Create runs. A null struct, or one without
// variables, changes nothing.
void Instance_CopyStructVariables(CInstance* instance, CScriptObject* varStruct)
{
    if (varStruct == nullptr || varStruct->variables == nullptr) return;
    VariableMap* map = varStruct->variables;
    // Walks every slot up to capacity rather than a count of entries, because used slots may be
    // scattered through the table.
    for (int32_t i = 0; i < map->capacity; ++i) {
        const VariableMapEntry& e = map->entries[i];
        // A slot whose hash is zero or negative, or that has no value, holds nothing to copy.
        if (e.hash <= 0 || e.value == nullptr) continue;
        if (!Variable_SetValue(instance, e.id, VM_NO_ARRAY_INDEX, e.value)) continue;
        // Methods written in the struct literal act on the new instance: the
        // instance gets its own copy bound to it, and the struct's method is
        // rebound as well.
        CScriptMethod* method = Method_FromValue(e.value);
        // A method bound to something other than the struct keeps its own self, so only the plain
        // value copy above applies to it.
        if (method == nullptr || method->BoundSelf() != varStruct) continue;
        // The rebinding needs proof that the assignment landed in the instance's own slot and
        // still holds this very method. Otherwise SetMethod would overwrite an unrelated value or
        // write through null.
        RValue* mine = instance->FindOwnSlot(e.id);
        if (mine == nullptr || Method_FromValue(mine) != method) continue;
        CScriptMethod* copy = Method_CopyBoundTo(method, instance);
        RValue_SetMethod(mine, copy);
        // The instance now refers to a newly made method object, and the collector has to be told
        // of that reference.
        GC_WriteBarrier(instance, copy);
        Method_Bind(method, instance);
    }
}

// Returns null when no room is running, the object does not exist or the room makes no instance. A
// non-null owner marks the instance as made by a sequence. The events run inside this call, so
// script code has already acted on the instance by the time the caller gets the pointer.
CInstance* Instance_CreateDepth(int32_t objectIndex, float x, float y, float depth, CScriptObject* owner,
                                CScriptObject* varStruct)
{
    if (g_RunRoom == nullptr) return nullptr;
    if (!Object_Exists(objectIndex)) {
        VM_Error("Creating instance for non-existing object: %d", objectIndex);
        return nullptr;
    }
    CInstance* inst = Room_CreateInstanceDepth(x, y, depth, objectIndex);
    if (inst == nullptr) return nullptr;
    // The sequence flags and owner are set before PreCreate, so both creation events already see
    // them.
    if (owner != nullptr) {
        inst->instanceFlags |= IF_SEQUENCE_CREATED | IF_IN_SEQUENCE | IF_SEQUENCE_OWNED;
        inst->sequenceInstance = owner;
    }
    // Through the instance dispatch: no creation events while a room change
    // is pending (unless the instance or room is persistent), and an
    // exception thrown by them is unhandled rather than the creator's.
    Instance_PerformEvent(inst, inst, EV_PRECREATE, 0);
    Instance_CopyStructVariables(inst, varStruct);
    // Set before Create runs, so code in that event sees the instance as created. The result of
    // PreCreate is not consulted here, unlike in F_InstanceCreateLayer.
    inst->instanceFlags |= IF_CREATED;
    Instance_PerformEvent(inst, inst, EV_CREATE, 0);
    return inst;
}

// Runs Destroy, then CleanUp, then marks the instance. Two flags split the work: IF_DESTROY_BEGUN
// says the events have started, IF_DESTROYED says they are over. The object is not freed here, so
// pointers held by a caller's loop stay usable after the call.
void Instance_Destroy(CScriptObject* object)
{
    CInstance* inst = AsInstance(object);
    if (inst == nullptr) {
        VM_Error("not an instance");
        return;
    }
    // Guards against re-entry: a Destroy event that destroys its own instance again comes back
    // here and returns at once, instead of recursing or counting the instance twice.
    if (inst->instanceFlags & IF_DESTROY_BEGUN) return;
    inst->instanceFlags |= IF_DESTROY_BEGUN;
    Instance_PerformEvent(inst, inst, EV_DESTROY, 0);
    Instance_PerformEvent(inst, inst, EV_CLEANUP, 0);
    // Set after the events, so during them the instance does not yet count as destroyed for code
    // that tests this flag.
    inst->instanceFlags |= IF_DESTROYED;
    ++g_DestroyedCount;
    // Asks for the room's instance lists to be brought up to date later; nothing is unlinked here,
    // which lets callers go on walking a list.
    g_InstanceActivationListsDirty = true;
}

// Turns an instance into another object while keeping the same CInstance. The checks run in order:
// unknown object, already that object, not an instance. Changing to the current object is
// therefore a silent no-op that runs no events, even with performEvents set.
void Instance_Change(CScriptObject* object, int32_t objectIndex, bool performEvents)
{
    if (!Object_Exists(objectIndex)) {
        VM_Error("Asking to change into non-existing object: %d", objectIndex);
        return;
    }
    CInstance* inst = AsInstance(object);
    if (inst != nullptr && inst->objectIndex == objectIndex) return;
    if (inst == nullptr) {
        VM_Error("not an instance");
        return;
    }
    // An instance already being destroyed gets its Destroy and CleanUp events from
    // Instance_Destroy, so they are not run a second time here.
    if (performEvents && !(inst->instanceFlags & IF_DESTROY_BEGUN)) {
        Instance_PerformEvent(inst, inst, EV_DESTROY, 0);
        Instance_PerformEvent(inst, inst, EV_CLEANUP, 0);
    }
    // The order matters: the events above run while the instance still has its old object, and the
    // creation events below run with the new one.
    inst->ChangeObject(objectIndex);
    if (performEvents) {
        Instance_PerformEvent(inst, inst, EV_PRECREATE, 0);
        Instance_PerformEvent(inst, inst, EV_CREATE, 0);
    }
}

// Destroys what the iterator yields for target, as seen from self and other. performEvents picks
// between the full Instance_Destroy and a shorter path that leaves out the Destroy event.
void Instance_DestroyTargets(CScriptObject* self, CScriptObject* other, int32_t target, bool performEvents,
                             bool force)
{
    (void)force; // the rollback deferral does not exist yet: every destroy is immediate
    CInstanceIterator it;
    it.Init(target, self, other, false);
    for (CScriptObject* o = it.Current(); o != nullptr; it.Next(), o = it.Current()) {
        CInstance* inst = AsInstance(o);
        // The iterator can yield instances that are already destroyed or are deactivated; both are
        // passed over, so a deactivated instance survives a destroy by object.
        if (inst == nullptr || (inst->instanceFlags & (IF_DESTROYED | IF_DEACTIVATED))) continue;
        if (performEvents) {
            Instance_Destroy(inst);
        } else {
            // CleanUp runs even when events are turned off, which gives the instance its chance to
            // release what it holds. The bookkeeping after it matches the end of Instance_Destroy.
            Instance_PerformEvent(inst, inst, EV_CLEANUP, 0);
            inst->instanceFlags |= IF_DESTROYED;
            ++g_DestroyedCount;
            g_InstanceActivationListsDirty = true;
        }
    }
}

// ---------------------------------------------------------------------------
// Builtins

namespace {

void F_InstanceCreateDepth(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    CScriptObject* varStruct = nullptr;
    if (argc >= 5) {
        // The struct is optional: a missing fifth argument and an explicit undefined both leave
        // varStruct null, and the copy step then does nothing.
        const uint32_t k = RValue_GetKind(&args[4]);
        if (k == VALUE_OBJECT) varStruct = args[4].obj;
        else if (k != VALUE_UNDEFINED) VM_Error("argument 5 needs to be a struct");
    }
    const float x = Arg_GetFloat(argc, args, 0);
    const float y = Arg_GetFloat(argc, args, 1);
    const float depth = Arg_GetFloat(argc, args, 2);
    const int32_t obj = Arg_GetRef(argc, args, 3, REFTAG_OBJECT, false);
    CInstance* inst = Instance_CreateDepth(obj, x, y, depth, nullptr, varStruct);
    // A failed creation gives -1 here, while instance_create_layer gives -4.
    SetInstanceRef(result, inst ? inst->id : -1);
}

void F_InstanceCreateLayer(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    CScriptObject* varStruct = nullptr;
    if (argc >= 5) {
        const uint32_t k = RValue_GetKind(&args[4]);
        if (k == VALUE_OBJECT) varStruct = args[4].obj;
        else if (k != VALUE_UNDEFINED) VM_Error("argument 5 needs to be a struct");
    }
    const float x = Arg_GetFloat(argc, args, 0);
    const float y = Arg_GetFloat(argc, args, 1);
    const int32_t obj = Arg_GetRef(argc, args, 3, REFTAG_OBJECT, false);
    // Set before the checks, so each early return below leaves -4 as the result.
    SetInstanceRef(result, -4);
    if (g_RunRoom == nullptr) return;
    if (!Object_Exists(obj)) {
        VM_Error("Creating instance for non-existing object: %d", obj);
        return;
    }
    CLayer* layer;
    // A string is looked up as a layer name; anything else is read as a layer reference or id.
    // Both lookups search the running room.
    if (RValue_GetKind(&args[2]) == VALUE_STRING) {
        layer = CLayerManager::GetLayerFromName(g_RunRoom, Arg_GetString(argc, args, 2));
        if (layer == nullptr) {
            VM_Error("instance_create_layer :: specified layer \"%s\" does not exist", Arg_GetString(argc, args, 2));
            return;
        }
    } else {
        const int32_t id = Arg_GetRef(argc, args, 2, REFTAG_LAYER, false);
        layer = CLayerManager::GetLayerFromID(g_RunRoom, id);
        if (layer == nullptr) {
            VM_Error("instance_create_layer :: specified layer (%d) does not exist", id);
            return;
        }
    }
    CInstance* inst = Room_CreateInstanceLayer(x, y, layer, obj);
    if (inst == nullptr) return;
    // When PreCreate reports false, the struct variables, IF_CREATED and Create are all skipped.
    // The instance still exists in the room, and its id is still returned below.
    if (Instance_PerformEvent(inst, inst, EV_PRECREATE, 0)) {
        Instance_CopyStructVariables(inst, varStruct);
        inst->instanceFlags |= IF_CREATED;
        Instance_PerformEvent(inst, inst, EV_CREATE, 0);
    }
    SetInstanceRef(result, inst->id);
}

void F_InstanceDestroy(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    if (argc == 0) {
        // Without arguments the target is -1, the number that stands for the calling instance in
        // the other builtins here.
        Instance_DestroyTargets(self, other, -1, true, false);
        return;
    }
    int32_t target;
    // A reference packs its type tag in the upper 32 bits and the id in the lower 32, so an
    // instance reference is unpacked directly. Other values, object references included, go
    // through the integer conversion.
    if (RValue_GetKind(&args[0]) == VALUE_REF && uint32_t(uint64_t(args[0].v64) >> 32) == REFTAG_INSTANCE)
        target = int32_t(uint32_t(args[0].v64));
    else
        target = Arg_GetInt32(argc, args, 0);
    // Events run unless the second argument turns them off.
    const bool perform = argc > 1 ? Arg_GetBool(argc, args, 1) : true;
    Instance_DestroyTargets(self, other, target, perform, false);
}

void F_InstanceChange(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    // Bit 34 of g_OptionFlags has to be set for this call to be accepted; position_change tests
    // the same bit.
    if (!(g_OptionFlags & (1ull << 34))) {
        VM_Error("Calling instance_change when it is marked as deprecated");
        return;
    }
    if (AsInstance(self) == nullptr) {
        VM_Error("instance_change() can only be called from an instance\n");
        return;
    }
    Instance_Change(self, Arg_GetRef(argc, args, 0, REFTAG_OBJECT, false), Arg_GetBool(argc, args, 1));
}

// Duplicates the calling instance under a fresh id. With a false argument no creation event runs,
// and the copy simply carries on from the source's state.
void F_InstanceCopy(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    if (g_RunRoom == nullptr) {
        RValue_SetReal(&result, -1.0);
        return;
    }
    CInstance* source = AsInstance(self);
    if (source == nullptr) {
        VM_Error("instance_copy : source is not an instance");
        return;
    }
    const bool perform = Arg_GetBool(argc, args, 0);
    CInstance* copy = new CInstance(source->x, source->y, ++g_RuntimeIdCounter, source->objectIndex, false);
    // The new id is put aside and written back after CopyFrom, so the copy cannot end up sharing
    // the id of its source.
    const int32_t id = copy->id;
    copy->CopyFrom(source, true);
    copy->id = id;
    // Being on a layer belongs to the source's placement, so the copy starts without that flag.
    copy->instanceFlags &= ~IF_ON_LAYER;
    // Copying from inside a Destroy event must not yield a copy that is already marked. With
    // IF_DESTROY_BEGUN left on, Instance_Destroy would return at once for it.
    copy->instanceFlags &= ~(IF_DESTROYED | IF_DESTROY_BEGUN);
    // Linked once the id and flags are settled, and before the events, so their code finds the
    // copy in the room.
    Room_LinkInstance(copy);
    if (perform) {
        Instance_PerformEvent(copy, copy, EV_PRECREATE, 0);
        copy->instanceFlags |= IF_CREATED;
        Instance_PerformEvent(copy, copy, EV_CREATE, 0);
    }
    SetInstanceRef(result, copy->id);
}

// Walks the active list to the given position, so the cost grows with the index. A negative index,
// one past the end, or no running room gives -4: with three active instances, 0 to 2 are valid and
// 3 gives -4. Flags are not tested, so the count takes in marked instances still on the list.
void F_InstanceIdGet(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    const int32_t index = Arg_GetInt32(argc, args, 0);
    int32_t id = -4;
    if (g_RunRoom != nullptr && index >= 0) {
        int32_t i = 0;
        for (CInstance* p = g_RunRoom->lists.active.first; p != nullptr; p = p->next, ++i)
            if (i == index) {
                id = p->id;
                break;
            }
    }
    SetInstanceRef(result, id);
}

// Activation and deactivation by target.
void ForSpace(int32_t space, CInstance* inst, void (*act)(CInstance*))
{
    // Space 3 stands for any space, here and in the other space tests of the activation builtins.
    if (space == 3 || inst->CollisionSpace() == space) act(inst);
}

// The alive instances of a space (3: any) that count as active: those of
// the room's active list and, while activations are pending, those of its
// inactive list that were activated in this phase and not yet moved.
std::vector<CInstance*> ActiveRegionList(int32_t space)
{
    // Returns a snapshot rather than acting during the walk, so deactivating an instance cannot
    // disturb the iteration.
    std::vector<CInstance*> out;
    if (g_RunRoom == nullptr) return out;
    auto take = [&](const RoomInstanceList& list) {
        for (CInstance* p = list.first; p != nullptr; p = p->next)
            if (!(p->instanceFlags & IF_GONE_MASK) && (space == 3 || p->CollisionSpace() == space)) out.push_back(p);
    };
    take(g_RunRoom->lists.active);
    if (PendingActivation_Count() > 0) take(g_RunRoom->lists.inactive);
    return out;
}

void F_InstanceDeactivateAll(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    const bool notme = Arg_GetBool(argc, args, 0);
    const int32_t space = argc > 1 ? Arg_GetInt32(argc, args, 1) : CallingSpace(self);
    if (g_RunRoom == nullptr) return;
    // The caller is deactivated along with the rest when it is in the chosen space; notme is
    // honoured afterwards by activating it again.
    for (CInstance* p : ActiveRegionList(space)) CInstance::Deactivate(p);
    CInstance* me = AsInstance(self);
    // An instance that is destroyed, or whose destruction is deferred, must not be brought back by
    // notme.
    if (me && notme && !(me->instanceFlags & (IF_DESTROYED | IF_DESTROY_DEFERRED))) CInstance::Activate(me);
}

void F_InstanceDeactivateObject(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    const int32_t target = Arg_GetInt32(argc, args, 0);
    const int32_t space = argc > 1 ? Arg_GetInt32(argc, args, 1) : CallingSpace(self);
    CInstanceIterator it;
    it.Init(target, self, other, false);
    for (CScriptObject* o = it.Current(); o != nullptr; it.Next(), o = it.Current()) {
        CInstance* p = AsInstance(o);
        // Filters on the flags first, so an instance that is already gone is not deactivated
        // again.
        if (p && !(p->instanceFlags & IF_GONE_MASK)) ForSpace(space, p, CInstance::Deactivate);
    }
}

void F_InstanceActivateAll(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    const int32_t space = argc > 0 ? Arg_GetInt32(argc, args, 0) : CallingSpace(self);
    if (g_RunRoom == nullptr) return;
    // Both lists are searched because an instance can carry IF_DEACTIVATED while it is still on
    // the active list, waiting to be moved.
    for (RoomInstanceList* list : {&g_RunRoom->lists.inactive, &g_RunRoom->lists.active})
        for (CInstance* p = list->first; p != nullptr; p = p->next)
            if ((p->instanceFlags & (IF_DESTROYED | IF_DEACTIVATED | IF_DESTROY_DEFERRED)) == IF_DEACTIVATED)
                ForSpace(space, p, CInstance::Activate);
}

// The target is read by range: -1 is self, -2 is other, -3 is any instance, 100000 and up is an
// instance id, and the rest is tried as an object index, descendants included. The space applies
// to the list walk at the end; self, other and a single id are activated whatever their space.
void F_InstanceActivateObject(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    const int32_t target = Arg_GetInt32(argc, args, 0);
    const int32_t space = argc > 1 ? Arg_GetInt32(argc, args, 1) : CallingSpace(self);
    // The null test comes first, so a failed lookup can be passed in directly.
    auto alive = [](CInstance* p) { return p && !(p->instanceFlags & (IF_DESTROYED | IF_DESTROY_DEFERRED)); };
    if (target == -1 || target == -2) {
        CInstance* p = AsInstance(target == -1 ? self : other);
        if (alive(p)) CInstance::Activate(p);
        return;
    }
    if (target >= 100000) {
        CInstance* p = CInstance::Find(target);
        if (alive(p) && (p->instanceFlags & IF_DEACTIVATED)) CInstance::Activate(p);
        return;
    }
    if (g_RunRoom == nullptr) return;
    for (RoomInstanceList* list : {&g_RunRoom->lists.inactive, &g_RunRoom->lists.active})
        for (CInstance* p = list->first; p != nullptr; p = p->next) {
            // The same three-flag test as in F_InstanceActivateAll: deactivated, but neither
            // destroyed nor due to be.
            if ((p->instanceFlags & (IF_DESTROYED | IF_DEACTIVATED | IF_DESTROY_DEFERRED)) != IF_DEACTIVATED) continue;
            if (target == -3 || (p->object && Object_IsOrDescends(p->object, target)))
                ForSpace(space, p, CInstance::Activate);
        }
}

// Region tests: edges that touch count as inside.
struct Region {
    float left, top, right, bottom;
    // True selects instances that touch the region, false those lying wholly outside it.
    bool inside;
};
// Tests the four ways two boxes can miss each other, with strict comparisons. For a region
// spanning 0 to 100, a box starting at 100 still counts as inside, and one starting at 100.5 is
// outside.
bool OutsideBox(const Region& r, const float* box)
{
    // box: left, top, right, bottom
    return box[1] > r.bottom || r.top > box[3] || box[0] > r.right || r.left > box[2];
}
// Scripts pass left, top, width and height, and the last two become edges: left 10 with width 50
// gives right 60. The shared prefix is arguments 0 to 4, so each caller reads its own extras from
// 5 on.
Region ReadRegion(int32_t argc, RValue* args)
{
    Region r;
    r.left = Arg_GetFloat(argc, args, 0);
    r.top = Arg_GetFloat(argc, args, 1);
    r.right = r.left + Arg_GetFloat(argc, args, 2);
    r.bottom = r.top + Arg_GetFloat(argc, args, 3);
    r.inside = Arg_GetBool(argc, args, 4);
    return r;
}

void F_InstanceDeactivateRegion(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    const Region region = ReadRegion(argc, args);
    const bool notme = Arg_GetBool(argc, args, 5);
    const int32_t space = argc > 6 ? Arg_GetInt32(argc, args, 6) : CallingSpace(self);
    if (g_RunRoom == nullptr) return;
    for (CInstance* p : ActiveRegionList(space))
        if (OutsideBox(region, p->GetBBox()) != region.inside) CInstance::Deactivate(p);
    CInstance* me = AsInstance(self);
    // The caller may not have been hit by the region at all, so it is activated again only if it
    // is now deactivated.
    if (notme && me && !(me->instanceFlags & (IF_DESTROYED | IF_DESTROY_DEFERRED)) &&
        (me->instanceFlags & IF_DEACTIVATED))
        CInstance::Activate(me);
}

void F_InstanceActivateRegion(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    const Region region = ReadRegion(argc, args);
    const int32_t space = argc > 5 ? Arg_GetInt32(argc, args, 5) : CallingSpace(self);
    if (g_RunRoom == nullptr) return;
    for (RoomInstanceList* list : {&g_RunRoom->lists.inactive, &g_RunRoom->lists.active}) {
        for (CInstance* p = list->first; p != nullptr; p = p->next) {
            if ((p->instanceFlags & (IF_DESTROYED | IF_DEACTIVATED | IF_DESTROY_DEFERRED)) != IF_DEACTIVATED) continue;
            if (space != 3 && p->CollisionSpace() != space) continue;
            // With neither a sprite nor a mask there is no shape to measure, so the instance is
            // tested as a box of zero size at its position.
            const bool hasShape = Sprite_GetInfo(p->spriteIndex) != nullptr || Sprite_GetInfo(p->maskIndex) != nullptr;
            const float point[4] = {p->x, p->y, p->x, p->y};
            const bool outside = OutsideBox(region, hasShape ? p->GetBBox() : point);
            if (outside != region.inside) CInstance::Activate(p);
        }
    }
}

// ---------------------------------------------------------------------------
// Position builtins. Until collision shapes exist the point test is the
// bounding box of an instance that has a sprite or mask; an instance
// without either has no shape and meets no point.

bool PointInInstance(CInstance* inst, float px, float py)
{
    if (inst->instanceFlags & (IF_DESTROYED | IF_DESTROY_DEFERRED)) return false;
    // A mask, when set, takes the place of the sprite as the collision shape. If the chosen one
    // has no sprite data, the instance meets no point.
    if (Sprite_GetInfo(inst->maskIndex >= 0 ? inst->maskIndex : inst->spriteIndex) == nullptr) return false;
    const float* box = inst->GetBBox();
    // With bit 27 set, the right and bottom edges move out by one. For a box from 0 to 31, a point
    // at 31 misses when g is 0 because 31 >= 31, and hits when g is 1 because 31 is below 32.
    const float g = ((g_OptionFlags >> 27) & 1u) ? 1.0f : 0.0f; // integer collisions: inclusive right and bottom
    return !(px >= box[2] + g || px < box[0] || py >= box[3] + g || py < box[1]);
}

// The alive instances of the current room's active list that contain the
// point, taken before any event runs.
std::vector<CInstance*> InstancesAtPoint(float px, float py)
{
    std::vector<CInstance*> out;
    if (g_RunRoom == nullptr) return out;
    for (CInstance* p = g_RunRoom->lists.active.first; p != nullptr; p = p->next)
        if (!(p->instanceFlags & IF_GONE_MASK) && PointInInstance(p, px, py)) out.push_back(p);
    return out;
}

void F_PositionDestroy(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const std::vector<CInstance*> hits = InstancesAtPoint(Arg_GetFloat(argc, args, 0), Arg_GetFloat(argc, args, 1));
    // A Destroy event may destroy others of the list: those are skipped by
    // the destroy itself (bit 7). The instances stay allocated until the
    // room lets them go at the end of the phase.
    for (CInstance* p : hits) Instance_Destroy(p);
}

void F_PositionChange(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (!(g_OptionFlags & (1ull << 34))) {
        VM_Error("Calling position_change when it is marked as deprecated");
        return;
    }
    const float px = Arg_GetFloat(argc, args, 0), py = Arg_GetFloat(argc, args, 1);
    const int32_t obj = Arg_GetRef(argc, args, 2, REFTAG_OBJECT, false);
    const bool perform = Arg_GetBool(argc, args, 3);
    // Checked once up front, so an unknown object is reported even when no instance lies at the
    // point, and not once for each hit.
    if (!Object_Exists(obj)) {
        VM_Error("Asking to change into non-existing object: %d", obj);
        return;
    }
    // The hits are gathered before the first change, so instances that these events create do not
    // join the loop.
    for (CInstance* p : InstancesAtPoint(px, py)) Instance_Change(p, obj, perform);
}

// Counts only instances in the caller's collision space; a caller that is not an instance uses
// space 0. position_meeting makes no such distinction.
void F_PositionEmpty(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    const float px = Arg_GetFloat(argc, args, 0), py = Arg_GetFloat(argc, args, 1);
    const int32_t space = CallingSpace(self);
    bool empty = true;
    for (CInstance* p : InstancesAtPoint(px, py))
        if (p->CollisionSpace() == space) empty = false;
    RValue_SetReal(&result, empty ? 1.0 : 0.0);
}

// One target of position_meeting read as a number.
bool MeetsTarget(int32_t target, float px, float py, CInstance* self, CInstance* other)
{
    if (g_RunRoom == nullptr) return false;
    if (target == -1 || target == -2) {
        CInstance* i = AsInstance(target == -1 ? self : other);
        // Self and other are replaced by their real ids and then take the id lookup at the end. A
        // caller that is not an instance becomes -4, which skips the -3 and object cases.
        target = i != nullptr ? i->id : -4;
    }
    if (target == -3) return !InstancesAtPoint(px, py).empty();
    // Numbers from 0 to 99999 are object indexes, and higher ones are instance ids, as in
    // instance_activate_object.
    if (target >= 0 && target < 100000) {
        CObject* obj = Object_Find(target);
        if (obj == nullptr) return false;
        // Walks the object's own instance list instead of the room's active list, so instances
        // marked as gone have to be filtered here.
        for (ObjectInstanceNode* n = obj->allInstances.first; n != nullptr; n = n->next)
            if (!(n->instance->instanceFlags & IF_GONE_MASK) && PointInInstance(n->instance, px, py)) return true;
        return false;
    }
    CInstance* i = CInstance::Find(target);
    return i != nullptr && !(i->instanceFlags & IF_GONE_MASK) && PointInInstance(i, px, py);
}

bool MeetsValue(const RValue* v, float px, float py, CInstance* self, CInstance* other)
{
    if (RValue_GetKind(v) == VALUE_REF) {
        const uint32_t tag = uint32_t(uint64_t(v->v64) >> 32);
        // No tilemaps exist: a tilemap reference meets nothing.
        if (tag == REFTAG_TILEMAP) return false;
        if (tag != REFTAG_OBJECT && tag != REFTAG_INSTANCE)
            VM_Error("position_meeting being called with handle that isn't a tilemap, instance or object %d\n",
                     int32_t(tag));
        // The tag can be dropped because the number alone tells the two apart: object indexes lie
        // below 100000 and instance ids do not.
        return MeetsTarget(int32_t(uint32_t(v->v64)), px, py, self, other);
    }
    return MeetsTarget(RValue_ToInt32(v), px, py, self, other);
}

// Accepts one target or an array of them, and gives 1 as soon as any target meets the point. An
// empty array gives 0.
void F_PositionMeeting(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    const float px = Arg_GetFloat(argc, args, 0), py = Arg_GetFloat(argc, args, 1);
    bool hit = false;
    if (argc > 2 && RValue_GetKind(&args[2]) == VALUE_ARRAY) {
        const RefArray* a = args[2].arr;
        // Nothing below runs script code, so the array cannot change while
        // it is walked; the length is read again each step all the same.
        for (int32_t i = 0; a != nullptr && i < a->length && !hit; ++i)
            hit = MeetsValue(&a->elements[i], px, py, self, other);
    } else if (argc > 2) {
        hit = MeetsValue(&args[2], px, py, self, other);
    }
    RValue_SetReal(&result, hit ? 1.0 : 0.0);
}

// ---------------------------------------------------------------------------
// Room and game builtins

int32_t RoomArgument(int32_t argc, RValue* args)
{
    const int32_t index = Arg_GetRef(argc, args, 0, REFTAG_ROOM, false);
    // Valid indexes run from 0 to count - 1, and the message prints count itself: with five rooms,
    // asking for 5 reports a maximum of 5.
    const int32_t count = int32_t(g_RoomTemplates.Count());
    if (index < 0 || index >= count)
        VM_Error("%s argument %d invalid reference to (%s) - requested %d max is %d",
                 g_RunningBuiltin ? g_RunningBuiltin->name : "Unknown Function", 1, "room", index, count);
    return index;
}

void F_RoomGoto(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    // An index outside the templates is reported by RoomArgument before it is handed on;
    // room_previous and room_next read their argument the same way.
    Room_Goto(RoomArgument(argc, args));
}
void F_RoomGotoPrevious(RValue&, CInstance*, CInstance*, int32_t, RValue*) { Room_GotoPrevious(); }
void F_RoomGotoNext(RValue&, CInstance*, CInstance*, int32_t, RValue*) { Room_GotoNext(); }
void F_RoomPrevious(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    RValue_SetRef(&result, REFTAG_ROOM, Room_PreviousOf(RoomArgument(argc, args)));
}
void F_RoomNext(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    RValue_SetRef(&result, REFTAG_ROOM, Room_NextOf(RoomArgument(argc, args)));
}
// Restarting is a jump to the room that is already current.
void F_RoomRestart(RValue&, CInstance*, CInstance*, int32_t, RValue*) { Room_Goto(g_CurrentRoomIndex); }

void F_GameEnd(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    // Stored before the guard below, so a nested game_end(3) called from an end script still sets
    // the code that the outer call prints.
    if (argc > 0) g_ExitCode = Arg_GetInt32(argc, args, 0);
    // Stops an end script that calls game_end from starting the end scripts again.
    if (g_EndScriptsRunning) return;
    Game_RunEndScripts();
    g_MainOutput.Output("###game_end###%d\n", g_ExitCode);
}

void F_GameRestart(RValue&, CInstance*, CInstance*, int32_t, RValue*)
{
    // Only records the request; the call returns and the script goes on running until the pending
    // change is picked up.
    g_PendingRoomChange = ROOM_CHANGE_RESTART;
}

// One handler serves all four save and load builtins, because it takes the name for its message
// from the builtin being run.
void F_GameSaveUnsupported(RValue&, CInstance*, CInstance*, int32_t, RValue*)
{
    VM_Error("%s is not supported yet: the game state cannot be saved or loaded",
             g_RunningBuiltin ? g_RunningBuiltin->name : "game_save");
}

// The order is save, load, save buffer, load buffer, and RoomBuiltins_Register relies on it. Until
// replaced, each row reports that saving is unsupported.
BuiltinImpl s_saveRows[4] = {F_GameSaveUnsupported, F_GameSaveUnsupported, F_GameSaveUnsupported,
                             F_GameSaveUnsupported};

void F_RoomAdd(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetRef(&result, REFTAG_ROOM, Room_Add());
}
void F_RoomDuplicate(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetRef(&result, REFTAG_ROOM, Room_Duplicate(Arg_GetRef(argc, args, 0, REFTAG_ROOM, false)));
}
void F_RoomExists(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetBool(&result, Room_Exists(Arg_GetRef(argc, args, 0, REFTAG_ROOM, true)));
}
void F_RoomGetName(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetString(&result, Room_GetTemplateName(Arg_GetRef(argc, args, 0, REFTAG_ROOM, true)));
}
// Adds to the room's template, not to the running room's instance lists. The result is the id from
// AddInstance, or -1 for an unknown room.
void F_RoomInstanceAdd(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t index = Arg_GetRef(argc, args, 0, REFTAG_ROOM, false);
    // This has to come before the subscript below, where a negative index cast to uint64_t would
    // turn into a huge one.
    if (!Room_Exists(index)) {
        SetInstanceRef(result, -1);
        return;
    }
    SetInstanceRef(result, g_RoomTemplates[uint64_t(index)]->AddInstance(Arg_GetFloat(argc, args, 1), Arg_GetFloat(argc, args, 2),
                                                               Arg_GetRef(argc, args, 3, REFTAG_OBJECT, false)));
}

} // namespace

// The last argument is the number of script arguments. -1 marks builtins that take a varying
// number, and those check argc themselves for their optional ones.
void InstanceCreate_RegisterBuiltins()
{
    Function_Add("instance_create_depth", F_InstanceCreateDepth, -1);
    Function_Add("instance_create_layer", F_InstanceCreateLayer, -1);
    Function_Add("instance_destroy", F_InstanceDestroy, -1);
    Function_Add("instance_change", F_InstanceChange, 2);
    Function_Add("instance_copy", F_InstanceCopy, 1);
    Function_Add("instance_id_get", F_InstanceIdGet, 1);
    Function_Add("instance_deactivate_all", F_InstanceDeactivateAll, -1);
    Function_Add("instance_deactivate_object", F_InstanceDeactivateObject, -1);
    Function_Add("instance_activate_all", F_InstanceActivateAll, -1);
    Function_Add("instance_activate_object", F_InstanceActivateObject, -1);
    Function_Add("instance_deactivate_region", F_InstanceDeactivateRegion, -1);
    Function_Add("instance_activate_region", F_InstanceActivateRegion, -1);
    Function_Add("position_destroy", F_PositionDestroy, 2);
    Function_Add("position_change", F_PositionChange, 4);
    Function_Add("position_empty", F_PositionEmpty, 2);
    Function_Add("position_meeting", F_PositionMeeting, 3);
}

// Forces bounding boxes to be worked out again for instances that collide with the given sprite.
// Inactive instances are included, so their boxes are not stale when they are activated.
void Room_RefreshSpriteBoxes(int32_t sprite)
{
    if (g_RunRoom == nullptr) return;
    for (RoomInstanceList* list : {&g_RunRoom->lists.active, &g_RunRoom->lists.inactive}) {
        for (CInstance* inst = list->first; inst != nullptr; inst = inst->next) {
            // The mask wins over the sprite: an instance with mask 5 and sprite 7 is refreshed for
            // 5 and skipped for 7.
            const int32_t collides = inst->maskIndex >= 0 ? inst->maskIndex : inst->spriteIndex;
            if (collides != sprite) continue;
            inst->instanceFlags |= IF_BBOX_DIRTY;
            inst->MarkBBoxDirty();
        }
    }
}

// Hands these five handlers to the caller's setter by name instead of adding them itself.
// RoomBuiltins_Register does not add them, so they depend on this call.
void RoomBuiltins_SetResourceRows(bool (*set)(const char*, BuiltinImpl))
{
    set("room_exists", F_RoomExists);
    set("room_get_name", F_RoomGetName);
    set("room_add", F_RoomAdd);
    set("room_duplicate", F_RoomDuplicate);
    set("room_instance_add", F_RoomInstanceAdd);
}

// Call this before RoomBuiltins_Register. Registration passes the current pointers by value, so
// rows changed later do not reach the builtins already added.
void RoomBuiltins_SetSaveRows(BuiltinImpl save, BuiltinImpl load, BuiltinImpl saveBuffer, BuiltinImpl loadBuffer)
{
    s_saveRows[0] = save;
    s_saveRows[1] = load;
    s_saveRows[2] = saveBuffer;
    s_saveRows[3] = loadBuffer;
}

void RoomBuiltins_Register()
{
    Function_Add("room_goto", F_RoomGoto, 1);
    Function_Add("room_goto_previous", F_RoomGotoPrevious, 0);
    Function_Add("room_goto_next", F_RoomGotoNext, 0);
    Function_Add("room_previous", F_RoomPrevious, 1);
    Function_Add("room_next", F_RoomNext, 1);
    Function_Add("room_restart", F_RoomRestart, 0);
    Function_Add("game_end", F_GameEnd, -1);
    Function_Add("game_restart", F_GameRestart, 0);
    // The four save rows are read here, at registration, and hold either the installed handlers or
    // the default that reports an error.
    Function_Add("game_save", s_saveRows[0], 1);
    Function_Add("game_load", s_saveRows[1], 1);
    Function_Add("game_save_buffer", s_saveRows[2], 1);
    Function_Add("game_load_buffer", s_saveRows[3], 1);
}
