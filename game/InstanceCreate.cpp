#include "game/InstanceCreate.h"

#include <cstdio>
#include <cstring>

#include "game/Event.h"
#include "game/Instance.h"
#include "game/InstanceIterator.h"
#include "game/Lifecycle.h"
#include "game/Object.h"
#include "game/Room.h"
#include "game/Sprite.h"
#include "runner/LoadGameData.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/NeighbourServices.h"
#include "vm/VariableAccess.h"
#include "vm/VariableMap.h"
#include "vm/Opcodes.h"
#include "Platform/OutputChannel.h"

namespace {

inline CInstance* AsInstance(CScriptObject* o)
{
    return o != nullptr && o->objectKind == OBJECT_KIND_INSTANCE ? static_cast<CInstance*>(o) : nullptr;
}

void SetInstanceRef(RValue& result, int32_t id) { RValue_SetRef(&result, REFTAG_INSTANCE, id); }

// The calling space: self's, else the innermost running frame's self's, else 0.
int32_t CallingSpace(CInstance* self)
{
    if (CInstance* i = AsInstance(self)) return i->CollisionSpace();
    return 0;
}

} // namespace

void Instance_CopyStructVariables(CInstance* instance, CScriptObject* varStruct)
{
    if (varStruct == nullptr || varStruct->variables == nullptr) return;
    VariableMap* map = varStruct->variables;
    for (int32_t i = 0; i < map->capacity; ++i) {
        const VariableMapEntry& e = map->entries[i];
        if (e.hash == 0 || e.value == nullptr) continue;
        Variable_SetValue(instance, e.id, VM_NO_ARRAY_INDEX, e.value);
    }
}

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
    if (owner != nullptr) {
        inst->instanceFlags |= IF_SEQUENCE_CREATED | IF_IN_SEQUENCE | IF_SEQUENCE_OWNED;
        inst->sequenceInstance = owner;
    }
    PerformEvent(inst, inst, objectIndex, EV_PRECREATE, 0);
    Instance_CopyStructVariables(inst, varStruct);
    inst->instanceFlags |= IF_CREATED;
    PerformEvent(inst, inst, objectIndex, EV_CREATE, 0);
    return inst;
}

void Instance_Destroy(CScriptObject* object)
{
    CInstance* inst = AsInstance(object);
    if (inst == nullptr) {
        VM_Error("not an instance");
        return;
    }
    if (inst->instanceFlags & IF_DESTROY_BEGUN) return;
    inst->instanceFlags |= IF_DESTROY_BEGUN;
    Instance_PerformEvent(inst, inst, EV_DESTROY, 0);
    Instance_PerformEvent(inst, inst, EV_CLEANUP, 0);
    inst->instanceFlags |= IF_DESTROYED;
    ++g_DestroyedCount;
    g_InstanceActivationListsDirty = true;
}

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
    if (performEvents && !(inst->instanceFlags & IF_DESTROY_BEGUN)) {
        Instance_PerformEvent(inst, inst, EV_DESTROY, 0);
        Instance_PerformEvent(inst, inst, EV_CLEANUP, 0);
    }
    inst->ChangeObject(objectIndex);
    if (performEvents) {
        PerformEvent(inst, inst, objectIndex, EV_PRECREATE, 0);
        PerformEvent(inst, inst, objectIndex, EV_CREATE, 0);
    }
}

void Instance_DestroyTargets(CScriptObject* self, CScriptObject* other, int32_t target, bool performEvents,
                             bool force)
{
    (void)force; // the rollback deferral does not exist yet: every destroy is immediate
    CInstanceIterator it;
    it.Init(target, self, other, false);
    for (CScriptObject* o = it.Current(); o != nullptr; it.Next(), o = it.Current()) {
        CInstance* inst = AsInstance(o);
        if (inst == nullptr || (inst->instanceFlags & (IF_DESTROYED | IF_DEACTIVATED))) continue;
        if (performEvents) {
            Instance_Destroy(inst);
        } else {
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
        const uint32_t k = RValue_GetKind(&args[4]);
        if (k == VALUE_OBJECT) varStruct = args[4].obj;
        else if (k != VALUE_UNDEFINED) VM_Error("argument 5 needs to be a struct");
    }
    const float x = Arg_GetFloat(argc, args, 0);
    const float y = Arg_GetFloat(argc, args, 1);
    const float depth = Arg_GetFloat(argc, args, 2);
    const int32_t obj = Arg_GetRef(argc, args, 3, REFTAG_OBJECT, false);
    CInstance* inst = Instance_CreateDepth(obj, x, y, depth, nullptr, varStruct);
    SetInstanceRef(result, inst ? inst->id : -1);
}

void F_InstanceCreateLayer(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    // There are no layers yet: every layer named is missing.
    const int32_t obj = Arg_GetRef(argc, args, 3, REFTAG_OBJECT, false);
    SetInstanceRef(result, -4);
    if (RValue_GetKind(&args[2]) == VALUE_STRING) {
        if (!Object_Exists(obj)) {
            VM_Error("Creating instance for non-existing object: %d", obj);
            return;
        }
        VM_Error("instance_create_layer :: specified layer \"%s\" does not exist", Arg_GetString(argc, args, 2));
        return;
    }
    if (!Object_Exists(obj)) {
        VM_Error("Creating instance for non-existing object: %d", obj);
        return;
    }
    VM_Error("instance_create_layer :: specified layer (%d) does not exist", Arg_GetInt32(argc, args, 2));
}

void F_InstanceDestroy(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    if (argc == 0) {
        Instance_DestroyTargets(self, other, -1, true, false);
        return;
    }
    int32_t target;
    if (RValue_GetKind(&args[0]) == VALUE_REF && uint32_t(uint64_t(args[0].v64) >> 32) == REFTAG_INSTANCE)
        target = int32_t(uint32_t(args[0].v64));
    else
        target = Arg_GetInt32(argc, args, 0);
    const bool perform = argc > 1 ? Arg_GetBool(argc, args, 1) : true;
    Instance_DestroyTargets(self, other, target, perform, false);
}

void F_InstanceChange(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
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
    const int32_t id = copy->id;
    copy->CopyFrom(source, true);
    copy->id = id;
    copy->instanceFlags &= ~IF_ON_LAYER;
    copy->instanceFlags &= ~(IF_DESTROYED | IF_DESTROY_BEGUN);
    Room_LinkInstance(copy);
    if (perform) {
        PerformEvent(copy, copy, copy->objectIndex, EV_PRECREATE, 0);
        copy->instanceFlags |= IF_CREATED;
        PerformEvent(copy, copy, copy->objectIndex, EV_CREATE, 0);
    }
    SetInstanceRef(result, copy->id);
}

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
    if (space == 3 || inst->CollisionSpace() == space) act(inst);
}

void F_InstanceDeactivateAll(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    const bool notme = Arg_GetBool(argc, args, 0);
    const int32_t space = argc > 1 ? Arg_GetInt32(argc, args, 1) : CallingSpace(self);
    if (g_RunRoom == nullptr) return;
    for (CInstance* p = g_RunRoom->lists.active.first; p != nullptr; p = p->next)
        if (!(p->instanceFlags & IF_GONE_MASK)) ForSpace(space, p, CInstance::Deactivate);
    CInstance* me = AsInstance(self);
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
        if (p && !(p->instanceFlags & IF_GONE_MASK)) ForSpace(space, p, CInstance::Deactivate);
    }
}

void F_InstanceActivateAll(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    const int32_t space = argc > 0 ? Arg_GetInt32(argc, args, 0) : CallingSpace(self);
    if (g_RunRoom == nullptr) return;
    for (RoomInstanceList* list : {&g_RunRoom->lists.inactive, &g_RunRoom->lists.active})
        for (CInstance* p = list->first; p != nullptr; p = p->next)
            if ((p->instanceFlags & (IF_DESTROYED | IF_DEACTIVATED | IF_DESTROY_DEFERRED)) == IF_DEACTIVATED)
                ForSpace(space, p, CInstance::Activate);
}

void F_InstanceActivateObject(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    const int32_t target = Arg_GetInt32(argc, args, 0);
    const int32_t space = argc > 1 ? Arg_GetInt32(argc, args, 1) : CallingSpace(self);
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
            if ((p->instanceFlags & (IF_DESTROYED | IF_DEACTIVATED | IF_DESTROY_DEFERRED)) != IF_DEACTIVATED) continue;
            if (target == -3 || (p->object && Object_IsOrDescends(p->object, target)))
                ForSpace(space, p, CInstance::Activate);
        }
}

// Region tests: edges that touch count as inside.
struct Region {
    float left, top, right, bottom;
    bool inside;
};
bool OutsideBox(const Region& r, const float* box)
{
    // box: left, top, right, bottom
    return box[1] > r.bottom || r.top > box[3] || box[0] > r.right || r.left > box[2];
}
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
    for (CInstance* p = g_RunRoom->lists.active.first; p != nullptr; p = p->next) {
        if (p->instanceFlags & IF_GONE_MASK) continue;
        if (space != 3 && p->CollisionSpace() != space) continue;
        if (OutsideBox(region, p->GetBBox()) != region.inside) CInstance::Deactivate(p);
    }
    CInstance* me = AsInstance(self);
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
            const bool hasShape = Sprite_GetInfo(p->spriteIndex) != nullptr || Sprite_GetInfo(p->maskIndex) != nullptr;
            const float point[4] = {p->x, p->y, p->x, p->y};
            const bool outside = OutsideBox(region, hasShape ? p->GetBBox() : point);
            if (outside != region.inside) CInstance::Activate(p);
        }
    }
}

// ---------------------------------------------------------------------------
// Room and game builtins

int32_t RoomArgument(int32_t argc, RValue* args)
{
    const int32_t index = Arg_GetRef(argc, args, 0, REFTAG_ROOM, false);
    const int32_t count = int32_t(g_RoomTemplates.size());
    if (index < 0 || index >= count)
        VM_Error("%s argument %d invalid reference to (%s) - requested %d max is %d",
                 g_RunningBuiltin ? g_RunningBuiltin->name : "Unknown Function", 1, "room", index, count);
    return index;
}

void F_RoomGoto(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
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
void F_RoomRestart(RValue&, CInstance*, CInstance*, int32_t, RValue*) { Room_Goto(g_CurrentRoomIndex); }

void F_GameEnd(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    if (argc > 0) g_ExitCode = Arg_GetInt32(argc, args, 0);
    if (g_EndScriptsRunning) return;
    Game_RunEndScripts();
    g_MainOutput.Output("###game_end###%d\n", g_ExitCode);
}

void F_GameRestart(RValue&, CInstance*, CInstance*, int32_t, RValue*)
{
    g_PendingRoomChange = ROOM_CHANGE_RESTART;
}

void F_GameSaveUnsupported(RValue&, CInstance*, CInstance*, int32_t, RValue*)
{
    VM_Error("%s is not supported yet: the game state cannot be saved or loaded",
             g_RunningBuiltin ? g_RunningBuiltin->name : "game_save");
}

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
void F_RoomInstanceAdd(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t index = Arg_GetRef(argc, args, 0, REFTAG_ROOM, false);
    if (!Room_Exists(index)) {
        SetInstanceRef(result, -1);
        return;
    }
    SetInstanceRef(result, g_RoomTemplates[index]->AddInstance(Arg_GetFloat(argc, args, 1), Arg_GetFloat(argc, args, 2),
                                                               Arg_GetRef(argc, args, 3, REFTAG_OBJECT, false)));
}

} // namespace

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
}

void RoomBuiltins_Register()
{
    Function_Add("room_goto", F_RoomGoto, 1);
    Function_Add("room_goto_previous", F_RoomGotoPrevious, 0);
    Function_Add("room_goto_next", F_RoomGotoNext, 0);
    Function_Add("room_previous", F_RoomPrevious, 1);
    Function_Add("room_next", F_RoomNext, 1);
    Function_Add("room_restart", F_RoomRestart, 0);
    Function_Add("room_add", F_RoomAdd, 0);
    Function_Add("room_duplicate", F_RoomDuplicate, 1);
    Function_Add("room_exists", F_RoomExists, 1);
    Function_Add("room_get_name", F_RoomGetName, 1);
    Function_Add("room_instance_add", F_RoomInstanceAdd, 4);
    Function_Add("game_end", F_GameEnd, -1);
    Function_Add("game_restart", F_GameRestart, 0);
    Function_Add("game_save", F_GameSaveUnsupported, 1);
    Function_Add("game_load", F_GameSaveUnsupported, 1);
    Function_Add("game_save_buffer", F_GameSaveUnsupported, 1);
    Function_Add("game_load_buffer", F_GameSaveUnsupported, 1);
}
