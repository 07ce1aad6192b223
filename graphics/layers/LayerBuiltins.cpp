// Layer builtins: finding, creating, destroying and changing whole layers,
// the instances on them, the addressed room, element lookup and moves, and
// the forced draw depth.
#include "graphics/layers/LayerBuiltins.h"
#include "graphics/layers/LayerScripts.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "game/Instance.h"
#include "game/Object.h"
#include "game/Room.h"
#include "graphics/layers/LayerManager.h"
#include "graphics/layers/LayerRoomData.h"
#include "gamedata/Registration.h"
#include "vm/Error.h"
#include "vm/GC.h"
#include "vm/Method.h"
#include "vm/RefArray.h"
#include "vm/RValueConvert.h"

// The room number that scripts address, kept exactly as given; -1 stands for the running room.
// Layer_GetTargetRoom turns it into a room again on each call, so a number that matches no room is
// harmless and simply means the running room.
int32_t g_LayerTargetRoom = -1;
// Set together with g_LayerForcedDepth by layer_force_draw_depth. The depth keeps its value while
// this flag is false.
bool g_LayerForceDrawDepth = false;
float g_LayerForcedDepth = 0.0f;

namespace {


// Script values may be given as plain numbers, and these four kinds count as such. Layer_SetScript
// and Layer_HasScript share this test, so both agree on what a number is.
bool IsNumber(const RValue& v)
{
    const uint32_t k = RValue_GetKind(&v);
    return k == VALUE_REAL || k == VALUE_INT32 || k == VALUE_INT64 || k == VALUE_BOOL;
}

// The layer of a builtin that warns when it is missing.
CLayer* FindOrWarn(CRoom* room, int32_t argc, RValue* args, const char* warning)
{
    // A null room, an absent argument and an unknown layer all come back as null, so they share
    // the one warning. The caller still has to test the result.
    CLayer* l = LayerArg_Layer(room, argc, args, 0);
    if (l == nullptr) VM_Warning("%s", warning);
    return l;
}

// Removes `layerId` when it is dynamic and left empty.
void DropIfEmptyDynamic(CRoom* room, int32_t layerId)
{
    // Takes an id and looks it up afresh, so a layer that has already gone is just not found.
    // Layers that are not dynamic stay even when empty.
    CLayer* l = CLayerManager::GetLayerFromID(room, layerId);
    if (l != nullptr && l->dynamic && l->elements.element_count == 0) CLayerManager::RemoveLayer(room, layerId);
}

// --- Finding layers --------------------------------------------------------

void F_LayerGetId(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // The "not found" reference is stored before anything can fail, so each early return below
    // leaves a valid answer. The other builtins set their default result first in the same way.
    LayerArg_SetLayerRef(result, -1);
    CRoom* room = Layer_GetTargetRoom();
    if (room == nullptr) return;
    if (!LayerArg_Count(argc, 1, "layer_get_id", "takes a single argument")) return;
    CLayer* l = CLayerManager::GetLayerFromName(room, Arg_GetString(argc, args, 0));
    if (l != nullptr) LayerArg_SetLayerRef(result, l->id);
}

void F_LayerGetIdAtDepth(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (!LayerArg_Count(argc, 1, "layer_get_id_at_depth", "takes a single argument")) return;
    CRoom* room = Layer_GetTargetRoom();
    // Without a room the argument is not read and the count stays 0, so the script still receives
    // the one-entry array built below.
    const int32_t depth = room != nullptr ? Arg_GetInt32(argc, args, 0) : 0;
    int32_t count = 0;
    if (room != nullptr)
        for (CLayer* l = room->layerState.layers.first; l != nullptr; l = l->next)
            if (l->depth == depth && !l->dynamic) ++count;
    // The first walk only counts, so the array can be made at its final size. With no match it
    // still has length 1 and holds layer reference -1: two ordinary layers and one dynamic layer
    // at depth 100 give length 2, while a depth nobody uses gives length 1.
    RefArray* a = Array_NewResult(result, count > 0 ? count : 1);
    if (a == nullptr) return;
    if (count == 0) {
        LayerArg_SetLayerRef(a->elements[0], -1);
        return;
    }
    // This walk must use the same test as the counting walk, or entries would be left unfilled.
    // The check on `count` keeps the writes inside the array.
    int32_t i = 0;
    for (CLayer* l = room->layerState.layers.first; l != nullptr && i < count; l = l->next)
        if (l->depth == depth && !l->dynamic) LayerArg_SetLayerRef(a->elements[i++], l->id);
}

void F_LayerGetDepth(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    if (!LayerArg_Count(argc, 1, "layer_get_depth", "wrong number of arguments")) return;
    CLayer* l = FindOrWarn(Layer_GetTargetRoom(), argc, args, "layer_get_depth() - layer not found in current room\n");
    if (l != nullptr) RValue_SetReal(&result, l->depth);
}

void F_LayerCreate(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    LayerArg_SetLayerRef(result, -1);
    if (argc < 1) {
        VM_Error("layer_create() - must have at least 1 argument");
        return;
    }
    const int32_t depth = Arg_GetInt32(argc, args, 0);
    // A null name means the script gave none, and that is what selects the generated name further
    // down.
    const char* name = argc >= 2 ? Arg_GetString(argc, args, 1) : nullptr;
    CRoom* room = Layer_GetTargetRoom();
    if (room == nullptr) return; // a layer of no room would be unreachable
    CLayer* l = CLayerManager::AddLayer(room, depth, name, eLayerType_Room);
    if (l == nullptr) {
        VM_Error("layer_create() - can't create layer");
        return;
    }
    // The longer pattern has to be tested first, because "gui_gui_layer" itself contains
    // "gui_layer". In the other order a layer of that name would get type 2 instead of 4. Both
    // match anywhere in the name, so "my_gui_layer_2" becomes type 2.
    if (name != nullptr) {
        if (strstr(name, "gui_gui_layer") != nullptr) l->type = eLayerType_GUISpace;
        else if (strstr(name, "gui_layer") != nullptr) l->type = eLayerType_GUI;
    } else {
        // Sixteen bytes is an exact fit: "_layer_" takes 7, a 32-bit id at most 8 hex digits, and
        // the terminator 1. Id 26 gives "_layer_1a".
        char generated[16];
        snprintf(generated, sizeof generated, "%s_%x", "_layer", static_cast<unsigned>(l->id));
        // The buffer is local, so the layer needs a heap copy, and owns_name records that this
        // copy belongs to the layer.
        l->name = strdup(generated);
        l->owns_name = true;
    }
    LayerArg_SetLayerRef(result, l->id);
}

void F_LayerDestroy(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    if (!LayerArg_Count(argc, 1, "layer_destroy", "wrong number of arguments")) return;
    CRoom* room = Layer_GetTargetRoom();
    CLayer* l = FindOrWarn(room, argc, args, "layer_destroy() - layer not found in current room\n");
    // The layer's own id is passed on, since the argument may have been a name.
    if (l != nullptr) CLayerManager::RemoveLayer(room, l->id);
}

void F_LayerDestroyInstances(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    if (!LayerArg_Count(argc, 1, "layer_destroy_instances", "takes one argument")) return;
    CRoom* room = Layer_GetTargetRoom();
    if (room == nullptr) return;
    CLayer* l = FindOrWarn(room, argc, args, "layer_destroy_instances() - can't find specified layer\n");
    if (l == nullptr) return;
    // Destroy events may change the list: collect the ids first.
    std::vector<int32_t> ids;
    // Kind() masks off the removal bit, so instance elements already waiting for removal are
    // collected too.
    for (CLayerElementBase* e = l->elements.first; e != nullptr; e = e->next)
        if (e->Kind() == eLayerElement_Instance) ids.push_back(e->id);
    // Each id is handed over for a fresh lookup, so no element pointer is held across a destroy
    // event that might have released it.
    for (int32_t id : ids) CLayerManager::RemoveElementByID(room, id, false, true);
}

void F_LayerAddInstance(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    if (!LayerArg_Count(argc, 2, "layer_add_instance", "wrong number of arguments")) return;
    CRoom* room = Layer_GetTargetRoom();
    CLayer* l = LayerArg_Layer(room, argc, args, 0);
    if (l == nullptr) {
        VM_Error("layer_add_instance() - could not find specified layer in current room");
        return;
    }
    const int32_t instId = Arg_GetInt32(argc, args, 1);
    // In the running room the id must belong to an instance that can be found, and the instance
    // itself is moved. For any other room the code further down works on the element records
    // alone.
    if (room == g_RunRoom) {
        CInstance* inst = CInstance::Find(instId);
        if (inst == nullptr) {
            VM_Error("layer_add_instance() - could not find specified instance");
            return;
        }
        // The instance leaves its present layer before it joins the new one, so it is not listed
        // on both.
        CLayerManager::RemoveInstance(room, inst);
        CLayerManager::AddInstance(room, l, inst, 0);
        return;
    }
    // Another room: only its instance elements change.
    CRoomLayers& s = room->layerState;
    // The map leads from an instance id to its element in this room. An element without a layer
    // counts as not placed, so there is nothing to take away first.
    auto it = s.instance_map.find(instId);
    if (it != s.instance_map.end() && it->second->layer != nullptr) {
        CLayerInstanceElement* old = it->second;
        CLayer* recorded = old->layer;
        // The element's layer pointer is trusted only if looking up its id gives the same record.
        // On a mismatch the old element is left alone, because unlinking it through a wrong layer
        // could damage that layer's list.
        if (CLayerManager::GetLayerFromID(room, recorded->id) != recorded) {
            CLayer* other = CLayerManager::GetLayerFromID(room, recorded->id);
            VM_Warning("Layer system integrity compromised, instance %d not on layer %d\n", instId,
                       other != nullptr ? other->id : recorded->id);
        } else {
            // The id is saved before the removal so that the cleanup does not have to read the old
            // layer record afterwards.
            const int32_t oldLayerId = recorded->id;
            CLayerManager::RemoveElement(room, recorded, old, false, true);
            // A dynamic layer emptied by the move is dropped, except when it is also the
            // destination: `l` is still needed below to receive the new element.
            if (oldLayerId != l->id) DropIfEmptyDynamic(room, oldLayerId);
        }
    }
    CLayerInstanceElement* e = CLayerManager::NewInstanceElement();
    // The element takes the next number of the shared element id counter, which is separate from
    // the instance id stored beside it.
    e->id = g_NextElementId++;
    e->inst_id = instId;
    CLayerManager::AddElement(room, l, e, false);
}

void F_LayerHasInstance(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetBool(&result, false);
    if (!LayerArg_Count(argc, 2, "layer_has_instance", "wrong number of arguments")) return;
    CLayer* l = FindOrWarn(Layer_GetTargetRoom(), argc, args,
                           "layer_has_instance() - could not find specified layer in current room\n");
    if (l == nullptr) return;
    const int32_t n = Arg_GetInt32(argc, args, 1);
    // One argument serves two meanings. Numbers above 99999 are taken as instance ids, the rest as
    // object indices: 100001 asks for that single instance, 5 asks for any instance of object 5.
    if (n > 99999) {
        CInstance* inst = CInstance::Find(n);
        if (inst == nullptr) {
            VM_Warning("layer_has_instance() - could not find specified instance\n");
            return;
        }
        // An instance is judged by its own record, without walking the list. Both the flag and the
        // layer id must agree, so an id left in `layer` without the flag does not count.
        RValue_SetBool(&result, (inst->instanceFlags & IF_ON_LAYER) != 0 && inst->layer == l->id);
        return;
    }
    for (CLayerElementBase* e = l->elements.first; e != nullptr; e = e->next) {
        if (e->Kind() != eLayerElement_Instance) continue;
        const CInstance* inst = static_cast<CLayerInstanceElement*>(e)->instance;
        // An element that holds only an instance id has no object to compare, so it cannot match.
        if (inst == nullptr) continue;
        // Descendants count as well: if object 7 has object 5 as an ancestor, an instance of 7
        // answers a query for 5. The first match ends the walk.
        if (inst->objectIndex == n || Object_IsDescendantOf(inst->object, n)) {
            RValue_SetBool(&result, true);
            return;
        }
    }
}

// Instances on a layer made active or inactive; none of this runs scripts.
void SetLayerInstancesActive(CLayer* l, bool active)
{
    for (CLayerElementBase* e = l->elements.first; e != nullptr; e = e->next) {
        if (e->Kind() != eLayerElement_Instance) continue;
        CInstance* inst = static_cast<CLayerInstanceElement*>(e)->instance;
        if (inst == nullptr) continue;
        if (active) CInstance::Activate(inst);
        else CInstance::Deactivate(inst);
    }
}

void F_LayerSetVisible(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    if (!LayerArg_Count(argc, 2, "layer_set_visible", "wrong number of arguments")) return;
    CLayer* l = FindOrWarn(Layer_GetTargetRoom(), argc, args,
                           "layer_set_visible() - could not find specified layer in current room\n");
    if (l == nullptr) return;
    const bool visible = Arg_GetBool(argc, args, 1);
    // Both sides are reduced to true or false before the comparison. Setting the state the layer
    // already has stops here, so its instances are not activated or deactivated again.
    if (visible == (l->visible != 0)) return;
    l->visible = visible ? 1 : 0;
    // A UI layer's instances follow its visibility (no UI layout exists to
    // redo).
    if (l->type != eLayerType_Room) SetLayerInstancesActive(l, visible);
}

void F_LayerGetVisible(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // A missing layer reads as 0, the same as a hidden one; the warning is what distinguishes
    // them.
    RValue_SetReal(&result, 0.0);
    if (!LayerArg_Count(argc, 1, "layer_get_visible", "wrong number of arguments")) return;
    CLayer* l = FindOrWarn(Layer_GetTargetRoom(), argc, args,
                           "layer_get_visible() - could not find specified layer in current room\n");
    if (l != nullptr) RValue_SetReal(&result, l->visible ? 1.0 : 0.0);
}

void F_LayerExists(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, 0.0);
    if (!LayerArg_Count(argc, 1, "layer_exists", "wrong number of arguments")) return;
    // A missing layer is an ordinary answer here, so the lookup gives no warning of its own,
    // unlike FindOrWarn.
    if (LayerArg_Layer(Layer_GetTargetRoom(), argc, args, 0) != nullptr) RValue_SetReal(&result, 1.0);
}

// Offsets and speeds. Offsets of layers other than room layers belong to
// their UI layers, which this engine does not build: they read 0 and
// writes change nothing.
enum class LayerField { X, Y, HSpeed, VSpeed };

// Gives the address of the field so that the setter and getter share one rule. Null means the
// layer has no such value of its own; callers must test for it. Speeds have storage on every layer
// type.
float* FieldOf(CLayer* l, LayerField f)
{
    switch (f) {
    case LayerField::X: return l->type == eLayerType_Room ? &l->xoffset : nullptr;
    case LayerField::Y: return l->type == eLayerType_Room ? &l->yoffset : nullptr;
    case LayerField::HSpeed: return &l->hspeed;
    case LayerField::VSpeed: return &l->vspeed;
    }
    // The four cases above all return, so only a value outside the enumeration would get here.
    return nullptr;
}

template <LayerField F>
void F_LayerSetField(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // Indexed by the enumerator's value, so the names must stay in the order of LayerField: HSpeed
    // is 2 and picks "layer_hspeed". The getter's table follows the same rule.
    static const char* const names[] = {"layer_x", "layer_y", "layer_hspeed", "layer_vspeed"};
    RValue_SetReal(&result, -1.0);
    if (!LayerArg_Count(argc, 2, names[int(F)], "wrong number of arguments")) return;
    CLayer* l = LayerArg_Layer(Layer_GetTargetRoom(), argc, args, 0);
    if (l == nullptr) return;
    // When there is no field the value argument is not read at all. The result stays -1 after a
    // successful write too, so it does not report success.
    if (float* field = FieldOf(l, F)) *field = Arg_GetFloat(argc, args, 1);
}

template <LayerField F>
void F_LayerGetField(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    static const char* const names[] = {"layer_get_x", "layer_get_y", "layer_get_hspeed", "layer_get_vspeed"};
    RValue_SetReal(&result, 0.0);
    if (!LayerArg_Count(argc, 1, names[int(F)], "wrong number of arguments")) return;
    CLayer* l = LayerArg_Layer(Layer_GetTargetRoom(), argc, args, 0);
    if (l == nullptr) return;
    // A null field keeps the 0 stored above, which is how x and y of a UI layer read as 0.
    if (const float* field = FieldOf(l, F)) RValue_SetReal(&result, *field);
}

void F_LayerGetFlexpanelNode(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // A wrong count leaves `result` as the caller passed it; a right one always ends in undefined.
    if (!LayerArg_Count(argc, 1, "layer_get_flexpanel_node", "wrong number of arguments")) return;
    (void)Arg_GetString(argc, args, 0);
    // No UI layers are loaded, so no name finds a panel.
    RValue_SetUndefined(&result);
}

template <bool Begin>
void F_LayerScript(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const char* name = Begin ? "layer_script_begin" : "layer_script_end";
    RValue_SetReal(&result, -1.0);
    if (!LayerArg_Count(argc, 2, name, "wrong number of arguments")) return;
    CLayer* l = LayerArg_Layer(Layer_GetTargetRoom(), argc, args, 0);
    if (l == nullptr) return;
    // The template argument picks the slot, so the begin and end builtins share every check and
    // differ only in the field and the name they report.
    RValue& slot = Begin ? l->beginScript : l->endScript;
    // The script self is needed only when the stored value can run. Passing -1 is accepted as a
    // number and stored, but Layer_HasScript then says no, so it switches the script off without
    // creating anything.
    if (Layer_SetScript(slot, args[1], name) && Layer_HasScript(slot)) Layer_EnsureScriptSelf();
}

template <bool Begin>
void F_LayerGetScript(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // Script reference -1 answers for a missing layer. Otherwise the stored value comes back in
    // the kind it was given: a script set as the number 12 is returned as 12, not as a reference.
    RValue_SetRef(&result, REFTAG_SCRIPT, -1);
    if (!LayerArg_Count(argc, 1, Begin ? "layer_get_script_begin" : "layer_get_script_end",
                        "wrong number of arguments"))
        return;
    CLayer* l = LayerArg_Layer(Layer_GetTargetRoom(), argc, args, 0);
    if (l != nullptr) RValue_Copy(&result, Begin ? &l->beginScript : &l->endScript);
}

void F_LayerShader(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    if (!LayerArg_Count(argc, 2, "layer_shader", "wrong number of arguments")) return;
    CLayer* l = LayerArg_Layer(Layer_GetTargetRoom(), argc, args, 0);
    // The number is stored as it stands; nothing is looked up at this point.
    if (l != nullptr) l->shaderID = Arg_GetInt32(argc, args, 1);
}

void F_LayerGetShader(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetRef(&result, REFTAG_SHADER, -1);
    if (!LayerArg_Count(argc, 1, "layer_get_shader", "wrong number of arguments")) return;
    CLayer* l = LayerArg_Layer(Layer_GetTargetRoom(), argc, args, 0);
    // A layer that was not given a shader holds -1, so it answers just as a missing layer does.
    if (l != nullptr) RValue_SetRef(&result, REFTAG_SHADER, l->shaderID);
}

// Active instance elements lead a layer's list and deactivated ones trail
// it, so each walk stops at the first instance already in the wanted state.
void F_InstanceDeactivateLayer(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, 0.0);
    if (!LayerArg_Count(argc, 1, "instance_deactivate_layer", "wrong number of arguments")) return;
    CLayer* l = LayerArg_Layer(Layer_GetTargetRoom(), argc, args, 0);
    if (l == nullptr) return;
    for (CLayerElementBase* e = l->elements.first; e != nullptr; e = e->next) {
        // Elements of other kinds may lie between instances, so they are stepped over and do not
        // end the walk.
        if (e->Kind() != eLayerElement_Instance) continue;
        CInstance* inst = static_cast<CLayerInstanceElement*>(e)->instance;
        if (inst == nullptr) continue;
        if (inst->instanceFlags & IF_DEACTIVATED) break;
        CInstance::Deactivate(inst);
    }
}

void F_InstanceActivateLayer(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, 0.0);
    if (!LayerArg_Count(argc, 1, "instance_activate_layer", "wrong number of arguments")) return;
    CLayer* l = LayerArg_Layer(Layer_GetTargetRoom(), argc, args, 0);
    if (l == nullptr) return;
    // Starts at the tail, where the deactivated instances are. From the head, the first active
    // instance would stop the walk before any had been reached.
    for (CLayerElementBase* e = l->elements.last; e != nullptr; e = e->prev) {
        if (e->Kind() != eLayerElement_Instance) continue;
        CInstance* inst = static_cast<CLayerInstanceElement*>(e)->instance;
        if (inst == nullptr) continue;
        if (!(inst->instanceFlags & IF_DEACTIVATED)) break;
        CInstance::Activate(inst);
    }
}

// --- The addressed room ----------------------------------------------------

void F_LayerSetTargetRoom(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // Any number is accepted, and its meaning is settled later in Layer_GetTargetRoom. A call
    // without arguments leaves the target unchanged.
    if (argc >= 1) g_LayerTargetRoom = Arg_GetInt32(argc, args, 0);
}

void F_LayerGetTargetRoom(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    // Reports the number as stored, not the room it resolves to, so the script sees -1 while the
    // running room is addressed.
    RValue_SetReal(&result, g_LayerTargetRoom);
}

void F_LayerResetTargetRoom(RValue&, CInstance*, CInstance*, int32_t, RValue*) { g_LayerTargetRoom = -1; }

// --- Lists -----------------------------------------------------------------

void F_LayerGetAll(RValue& result, CInstance*, CInstance*, int32_t argc, RValue*)
{
    RValue_SetReal(&result, -1.0);
    if (!LayerArg_Count(argc, 0, "layer_get_all", "doesn't take any arguments")) return;
    CRoom* room = Layer_GetTargetRoom();
    if (room == nullptr) return;
    int32_t count = 0;
    for (CLayer* l = room->layerState.layers.first; l != nullptr; l = l->next)
        if (!l->dynamic) ++count;
    // Dynamic layers are left out of both walks. A room with none but dynamic layers asks for an
    // array of length 0, without the -1 entry that layer_get_id_at_depth supplies.
    RefArray* a = Array_NewResult(result, count);
    if (a == nullptr) return;
    int32_t i = 0;
    for (CLayer* l = room->layerState.layers.first; l != nullptr && i < count; l = l->next)
        if (!l->dynamic) LayerArg_SetLayerRef(a->elements[i++], l->id);
}

void F_LayerGetAllElements(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    if (!LayerArg_Count(argc, 1, "layer_get_all_elements", "takes one argument")) return;
    CRoom* room = Layer_GetTargetRoom();
    if (room == nullptr) return;
    CLayer* l = FindOrWarn(room, argc, args, "layer_get_all_elements() - can't find specified layer\n");
    if (l == nullptr) return;
    // Sized for the full list, because how many instances will be skipped is not known until the
    // walk. The bound on `n` below protects the array if the list and its count disagree.
    RefArray* a = Array_NewResult(result, l->elements.element_count);
    if (a == nullptr) return;
    int32_t n = 0;
    for (CLayerElementBase* e = l->elements.first; e != nullptr && n < a->length; e = e->next) {
        if (e->Kind() == eLayerElement_Instance) {
            const CInstance* inst = static_cast<CLayerInstanceElement*>(e)->instance;
            // Instances already destroyed, or due to be, are hidden from scripts. An element with
            // no instance pointer is still listed, as it has no flags to say otherwise.
            if (inst != nullptr && (inst->instanceFlags & (IF_DESTROYED | IF_DESTROY_DEFERRED))) continue;
        } else if (e->Kind() == eLayerElement_Tilemap) {
            Layer_TilemapTiles(static_cast<CLayerTilemapElement*>(e));
        }
        RValue_SetReal(&a->elements[n++], e->id);
    }
    // Cuts off the unused tail left by skipped instances: five elements with one destroyed
    // instance give length 4.
    if (n < a->length) a->Resize(n);
}

void F_LayerGetName(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    if (!LayerArg_Count(argc, 1, "layer_get_name", "takes a layer name or ID")) return;
    CRoom* room = Layer_GetTargetRoom();
    if (room == nullptr) return;
    CLayer* l = FindOrWarn(room, argc, args, "layer_get_name() - can't find specified layer\n");
    // A layer without a name gives an empty string, so it can be told from a missing layer, which
    // gives -1.
    if (l != nullptr) RValue_SetString(&result, l->name != nullptr ? l->name : "");
}

void F_LayerDepth(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    if (!LayerArg_Count(argc, 2, "layer_depth", "wrong number of parameters")) return;
    CRoom* room = Layer_GetTargetRoom();
    if (room == nullptr) return;
    CLayer* l = FindOrWarn(room, argc, args, "layer_depth() - can't find specified layer\n");
    if (l == nullptr) return;
    const int32_t depth = Arg_GetInt32(argc, args, 1);
    // Checked before the equality test below, so a UI layer raises the error even when the depth
    // asked for is the one it has.
    if (l->type != eLayerType_Room) {
        VM_Error("Can't set depth on a UI layer");
        return;
    }
    if (depth == l->depth) return;
    // The layer takes its new depth first; the loop then brings its instances into line. Here `l`
    // must stay valid, since its element list is walked next.
    CLayerManager::ChangeLayerDepth(room, l, depth, false);
    for (CLayerElementBase* e = l->elements.first; e != nullptr; e = e->next) {
        if (e->Kind() != eLayerElement_Instance) continue;
        CInstance* inst = static_cast<CLayerInstanceElement*>(e)->instance;
        if (inst == nullptr) continue;
        // Each instance keeps its own copy of the depth, as a float. Without this write and the
        // queued change it would go on using the layer's former depth.
        inst->depth = static_cast<float>(depth);
        Layer_QueueDepthChange(inst);
    }
}

// --- Elements --------------------------------------------------------------

// The element of argument 0 in the target room, any kind; warns (naming
// `builtin`) for a missing room or element.
CLayerElementBase* ElementOrWarn(const char* builtin, CRoom** roomOut, int32_t argc, RValue* args)
{
    // The room is handed back through roomOut even when the lookup fails, so the caller's variable
    // is set on every path. layer_element_move needs it to find the target layer in the same room.
    CRoom* room = Layer_GetTargetRoom();
    *roomOut = room;
    // Layer_GetTargetRoom falls back to the running room, so null here means there is no running
    // room either.
    if (room == nullptr) {
        VM_Warning("%s() - room is invalid\n", builtin);
        return nullptr;
    }
    CLayerElementBase* e = CLayerManager::GetElementFromID(room, Arg_GetInt32(argc, args, 0));
    if (e == nullptr) VM_Warning("%s() - can't find specified element\n", builtin);
    return e;
}

void F_LayerGetElementLayer(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    if (!LayerArg_Count(argc, 1, "layer_get_element_layer", "takes a single parameter")) return;
    CRoom* room;
    CLayerElementBase* e = ElementOrWarn("layer_get_element_layer", &room, argc, args);
    if (e == nullptr) return;
    // An element can be found by id and yet belong to no layer, so the pointer is tested before
    // its id is read.
    if (e->layer == nullptr) {
        VM_Warning("layer_get_element_layer() - element is not on a valid layer\n");
        return;
    }
    RValue_SetReal(&result, e->layer->id);
}

void F_LayerGetElementType(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    if (!LayerArg_Count(argc, 1, "layer_get_element_type", "takes a single parameter")) return;
    CRoom* room;
    CLayerElementBase* e = ElementOrWarn("layer_get_element_type", &room, argc, args);
    // This is the whole type word, not just the kind. For a text element it is 9, and with the
    // removal bit set it would be 65536 + 9 = 65545.
    if (e != nullptr) RValue_SetReal(&result, e->type);
}

void F_LayerElementMove(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    if (!LayerArg_Count(argc, 2, "layer_element_move", "takes two parameters")) return;
    CRoom* room;
    CLayerElementBase* e = ElementOrWarn("layer_element_move", &room, argc, args);
    if (e == nullptr) return;
    CLayer* to = LayerArg_Layer(room, argc, args, 1);
    if (to == nullptr) {
        VM_Warning("layer_element_move() - can't find target layer\n");
        return;
    }
    // Moving to the same layer does nothing, which also keeps the element's place in the list.
    if (e->layer == to) return;
    // An element has a single pair of links, so it must leave the old list before AddElement puts
    // it in the new one; otherwise the old neighbours would still point at it.
    if (e->layer != nullptr) CLayerManager::UnlinkElement(e->layer, e);
    CInstance* inst = nullptr;
    if (e->Kind() == eLayerElement_Instance) inst = static_cast<CLayerInstanceElement*>(e)->instance;
    if (inst != nullptr) {
        inst->layer = to->id;
        inst->instanceFlags |= IF_ON_LAYER;
        // The two flags follow the target's type, and each is set or cleared explicitly so nothing
        // lingers from the old layer. Type 1 clears both, type 2 sets only IF_ON_UI_LAYER, and
        // type 4 sets both.
        if (to->type == eLayerType_Room) inst->instanceFlags &= ~IF_ON_UI_LAYER;
        else inst->instanceFlags |= IF_ON_UI_LAYER;
        if (to->type == eLayerType_GUISpace) inst->instanceFlags |= IF_GUI_SPACE;
        else inst->instanceFlags &= ~IF_GUI_SPACE;
    }
    CLayerManager::AddElement(room, to, e, false);
    // Comes last, once the instance's layer id and flags describe the new layer and its element is
    // linked there.
    if (inst != nullptr) CLayerManager::AddInstanceToLayerList(room, inst);
}

void F_LayerForceDrawDepth(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (!LayerArg_Count(argc, 2, "layer_force_draw_depth", "takes two parameters")) return;
    // The flag and the depth are always replaced together, so switching the forcing off still
    // needs a depth argument and stores it. A wrong argument count changes neither.
    g_LayerForceDrawDepth = Arg_GetBool(argc, args, 0);
    float depth = static_cast<float>(Arg_GetInt32(argc, args, 1));
    // Keeps the forced depth within -16000 to 16000: 20000 is stored as 16000, and -20000 as
    // -16000.
    if (depth < -16000.0f) depth = -16000.0f;
    if (depth > 16000.0f) depth = 16000.0f;
    g_LayerForcedDepth = depth;
}

void F_LayerIsDrawDepthForced(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, g_LayerForceDrawDepth ? 1.0 : 0.0);
}

void F_LayerGetForcedDepth(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, g_LayerForcedDepth);
}

void F_LayerGetType(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    // Only a missing argument is turned away, quietly and with -1; extra arguments are ignored,
    // unlike in the builtins that use LayerArg_Count.
    if (argc < 1) return; // no layer was passed
    CLayer* l = LayerArg_Layer(Layer_GetTargetRoom(), argc, args, 0);
    if (l != nullptr) RValue_SetReal(&result, l->type);
}

void F_LayerInstanceGetInstance(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetRef(&result, REFTAG_INSTANCE, -4);
    if (!LayerArg_Count(argc, 1, "layer_instance_get_instance", "wrong number of arguments")) return;
    CRoom* room = Layer_GetTargetRoom();
    if (room == nullptr) return;
    // The cast is sound because LayerArg_Element returns an element only if its type word is
    // exactly the instance kind.
    auto* e = static_cast<CLayerInstanceElement*>(
        LayerArg_Element(room, Arg_GetInt32(argc, args, 0), eLayerElement_Instance));
    // Built from the id in the element, so it also answers for elements in a room that is not
    // running, where no instance pointer need exist.
    if (e != nullptr) RValue_SetRef(&result, REFTAG_INSTANCE, e->inst_id);
}

} // namespace

// --- Shared by the element builtins ----------------------------------------

CRoom* Layer_GetTargetRoom()
{
    const int32_t t = g_LayerTargetRoom;
    if (t == -1) return g_RunRoom;
    if (t >= 0) {
        // A live persistent room is preferred to its template, because it carries the state the
        // room was left in. A live room that is not persistent is passed over, and the template is
        // used. The sign was tested above, so the unsigned cast cannot wrap.
        if (uint64_t(t) < g_LiveRooms.Count()) {
            CRoom* live = g_LiveRooms[uint64_t(t)];
            if (live != nullptr && live->persistent) return live;
        }
        if (Room_Exists(t)) return g_RoomTemplates[uint64_t(t)];
    }
    // Reached for negative numbers other than -1 and for rooms that do not exist, so a target of
    // -7 acts on the running room.
    return g_RunRoom;
}

CLayer* LayerArg_Layer(CRoom* room, int32_t argc, RValue* args, int32_t index)
{
    // The index is checked before args[index] is touched, so callers may ask for an argument that
    // was not passed and get null.
    if (room == nullptr || index >= argc) return nullptr;
    // The value's kind decides the lookup: a string is always a name, so "5" looks for a layer
    // called 5, while the number 5 looks for id 5.
    if (RValue_GetKind(&args[index]) == VALUE_STRING)
        return CLayerManager::GetLayerFromName(room, Arg_GetString(argc, args, index));
    return CLayerManager::GetLayerFromID(room, Arg_GetRef(argc, args, index, REFTAG_LAYER, false));
}

CLayerElementBase* LayerArg_Element(CRoom* room, int32_t id, uint32_t kind)
{
    CLayerElementBase* e = CLayerManager::GetElementFromID(room, id);
    // Compares the whole word on purpose. An instance element waiting for removal holds 0x10002,
    // which differs from 2, so it is not returned.
    return e != nullptr && e->type == kind ? e : nullptr;
}

bool LayerArg_Count(int32_t argc, int32_t want, const char* name, const char* wording)
{
    // The error is raised here, but the caller must still return on false, leaving whatever
    // default it has put in the result.
    if (argc == want) return true;
    VM_Error("%s() - %s", name, wording);
    return false;
}

bool Layer_SetScript(RValue& slot, const RValue& value, const char* who)
{
    const uint32_t kind = RValue_GetKind(&value);
    // Three forms are accepted: a number, a method, or a reference whose upper 32 bits hold the
    // script tag. References to other things, such as layers, are refused, and the slot then keeps
    // its old value.
    const bool ok = IsNumber(value) || Method_FromValue(&value) != nullptr ||
                    (kind == VALUE_REF && uint32_t(uint64_t(value.v64) >> 32) == REFTAG_SCRIPT);
    if (!ok) {
        VM_Error("%s :: invalid script reference", who);
        return false;
    }
    // The new value is copied before the old one is freed, so it survives even if it shares data
    // with the slot, as when a layer's own script is set again.
    RValue copy;
    RValue_SetUndefined(&copy);
    RValue_Copy(&copy, &value);
    RValue_Free(&slot);
    slot = copy;
    return true;
}

bool Layer_HasScript(const RValue& slot)
{
    // Methods must be recognised first, since the test below turns away every remaining object.
    if (Method_FromValue(&slot) != nullptr) return true;
    const uint32_t kind = RValue_GetKind(&slot);
    if (kind == VALUE_OBJECT) return false;
    // The lower 32 bits of a reference are its index, read as signed. Script reference -1 has
    // 0xFFFFFFFF there, which reads as -1 and so means no script.
    if (kind == VALUE_REF) return int32_t(uint32_t(uint64_t(slot.v64))) >= 0;
    if (!IsNumber(slot)) return false;
    return RValue_ToInt32(&slot) >= 0; // read as an integer: -0.5 is script 0
}

void LayerBuiltins_Register()
{
    struct Row {
        const char* name;
        BuiltinImpl impl;
    };
    // Each name must match what scripts call, and templated builtins appear once for every
    // variant. A new builtin in this file needs a row here to be registered.
    static const Row kRows[] = {
        {"layer_get_id", F_LayerGetId},
        {"layer_get_id_at_depth", F_LayerGetIdAtDepth},
        {"layer_get_depth", F_LayerGetDepth},
        {"layer_create", F_LayerCreate},
        {"layer_destroy", F_LayerDestroy},
        {"layer_destroy_instances", F_LayerDestroyInstances},
        {"layer_add_instance", F_LayerAddInstance},
        {"layer_has_instance", F_LayerHasInstance},
        {"layer_set_visible", F_LayerSetVisible},
        {"layer_get_visible", F_LayerGetVisible},
        {"layer_exists", F_LayerExists},
        {"layer_x", F_LayerSetField<LayerField::X>},
        {"layer_y", F_LayerSetField<LayerField::Y>},
        {"layer_get_x", F_LayerGetField<LayerField::X>},
        {"layer_get_y", F_LayerGetField<LayerField::Y>},
        {"layer_hspeed", F_LayerSetField<LayerField::HSpeed>},
        {"layer_vspeed", F_LayerSetField<LayerField::VSpeed>},
        {"layer_get_hspeed", F_LayerGetField<LayerField::HSpeed>},
        {"layer_get_vspeed", F_LayerGetField<LayerField::VSpeed>},
        {"layer_get_flexpanel_node", F_LayerGetFlexpanelNode},
        {"layer_script_begin", F_LayerScript<true>},
        {"layer_script_end", F_LayerScript<false>},
        {"layer_shader", F_LayerShader},
        {"layer_get_script_begin", F_LayerGetScript<true>},
        {"layer_get_script_end", F_LayerGetScript<false>},
        {"layer_get_shader", F_LayerGetShader},
        {"layer_set_target_room", F_LayerSetTargetRoom},
        {"layer_get_target_room", F_LayerGetTargetRoom},
        {"layer_reset_target_room", F_LayerResetTargetRoom},
        {"layer_get_all", F_LayerGetAll},
        {"layer_get_all_elements", F_LayerGetAllElements},
        {"layer_get_name", F_LayerGetName},
        {"layer_depth", F_LayerDepth},
        {"layer_get_element_layer", F_LayerGetElementLayer},
        {"layer_get_element_type", F_LayerGetElementType},
        {"layer_element_move", F_LayerElementMove},
        {"layer_force_draw_depth", F_LayerForceDrawDepth},
        {"layer_is_draw_depth_forced", F_LayerIsDrawDepthForced},
        {"layer_get_forced_depth", F_LayerGetForcedDepth},
        {"layer_get_type", F_LayerGetType},
        {"instance_activate_layer", F_InstanceActivateLayer},
        {"instance_deactivate_layer", F_InstanceDeactivateLayer},
        {"layer_instance_get_instance", F_LayerInstanceGetInstance},
    };
    for (const Row& row : kRows) Registration_SetLayerBuiltin(row.name, row.impl);
    // The background and sprite element builtins register themselves, after the layer rows above.
    BackgroundElementBuiltins_Register();
    SpriteElementBuiltins_Register();
}
