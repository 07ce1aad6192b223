/*
 * Creates layer effects, sets their parameters and runs their methods. FXInstance_Create turns a
 * definition into a wrapped struct, puts a CFXObject around it and fills in the defaults;
 * LayerEffects_CreateForLayer then lays the room's own values over them, gives the object to the
 * layer and notes the layer's id in the room. That id list is what the per-step code,
 * LayerEffects_CallMethod and the shutdown walk to find effects. The constructors run as one
 * shared owner instance, which is a collector root from its creation until it is replaced or shut
 * down.
 */
#include "effects/layerfx/FXObject.h"

#include <cstring>
#include <string>

#include "game/Instance.h"
#include "game/Object.h"
#include "game/Room.h"
#include "graphics/layers/Layer.h"
#include "graphics/layers/LayerManager.h"
#include "graphics/shader/Shader.h"
#include "graphics/sprites/Sprite.h"
#include "vm/Builtins.h"
#include "vm/GCHooks.h"
#include "vm/Method.h"
#include "vm/RefArray.h"
#include "vm/Script.h"
#include "vm/Variable.h"

namespace {

int32_t s_serial = 0;
CInstance* s_owner = nullptr;
bool s_started = false;
// Counts LayerEffects_Step passes. A new object's lastStepFrame is -1, so it does not look already
// stepped in pass 0.
int32_t s_frame = 0;

// Called from ConstructEffect as well as EffectsManager_Init, so an effect can be built before the
// manager has started. The root entry keeps the collector from taking an instance that only
// s_owner points to.
void EnsureOwner()
{
    if (s_owner != nullptr) return;
    s_owner = new CInstance(0.0f, 0.0f, 0, Object_InternalIndex(), false);
    GCRoots_Add(s_owner);
}

// Runs the wrapped object's own method `name`, if it has one, with the
// wrapped object as self (unless the method is bound) and as other.
void CallOwnMethod(CScriptObject* wrapped, const char* name)
{
    const int32_t id = Variable_FindSlot(name);
    const RValue* held = id >= 0 ? wrapped->FindOwnSlot(id) : nullptr;
    // A missing variable, or one that holds something other than a method, is quietly skipped:
    // effects need not define every method.
    if (held == nullptr || Method_FromValue(held) == nullptr) return;
    // Our own reference: the method may drop itself from the struct.
    RValue method = RValue_MakeUndefined();
    RValue_Copy(&method, held);
    RValue result = RValue_MakeUndefined();
    Method_Call(wrapped, wrapped, &result, &method, 0, nullptr);
    RValue_Free(&result);
    RValue_Free(&method);
}

CScriptObject* Obj(CInstance* p) { return reinterpret_cast<CScriptObject*>(p); }

// A value of a parameter type: float -> real, int and bool -> int32,
// sampler -> the sprite index of the name.
void MakeValue(RValue* out, int32_t type, double number, const char* text)
{
    switch (type) {
    case FX_PARAM_FLOAT: RValue_SetReal(out, number); break;
    // The cast cannot overflow for the values passed here: definition defaults were saturated to
    // 32 bits when parsed, and room data holds int32 values to begin with.
    case FX_PARAM_INT: RValue_SetInt32(out, int32_t(number)); break;
    case FX_PARAM_BOOL: RValue_SetInt32(out, number != 0.0 ? 1 : 0); break;
    // A null text gives -1 in place of a sprite index.
    case FX_PARAM_SAMPLER: RValue_SetInt32(out, text != nullptr ? Sprite_Find(text) : -1); break;
    default: RValue_SetUndefined(out); break;
    }
}

// Sets the wrapped object's variable `name` to one value (count < 2) or to a
// new array of `count` values; `at(i, &number, &text)` reads value i.
template <typename At>
void SetTyped(CScriptObject* wrapped, const char* name, int32_t type, int32_t count, At at)
{
    RValue* slot = wrapped->GetOrAddSlot(Variable_GetOrAddSlot(name));
    if (slot == nullptr) return;
    // The old value goes first, so an unknown type, a count below 1 or a failed array creation
    // leaves the variable undefined rather than holding its former value.
    RValue_Free(slot);
    RValue_SetUndefined(slot);
    if (type < FX_PARAM_FLOAT || type > FX_PARAM_SAMPLER || count < 1) return;
    double number = 0.0;
    const char* text = nullptr;
    // One value is stored bare, not as an array of length 1, so scripts read a scalar parameter
    // directly.
    if (count < 2) {
        at(0, &number, &text);
        MakeValue(slot, type, number, text);
        return;
    }
    RValue array;
    RValue_SetUndefined(&array);
    RefArray* a = Array_NewResult(array, count);
    if (a == nullptr) return;
    for (int32_t i = 0; i < count; ++i) {
        at(i, &number, &text);
        RValue v;
        MakeValue(&v, type, number, text);
        // MakeValue yields reals, int32s or undefined, none of which owns anything, so v needs no
        // release after each round.
        Array_SetElement(&array, &v, wrapped, i);
    }
    // The variable may have moved while the array filled: look it up again.
    slot = wrapped->GetOrAddSlot(Variable_GetOrAddSlot(name));
    if (slot != nullptr) {
        // The array's reference moves into the slot by plain assignment, so it must not be freed
        // as well; only the branch without a slot frees it. The barrier then tells the collector
        // that the wrapped object refers to the array.
        RValue_Free(slot);
        *slot = array;
        GC_WriteBarrier(wrapped, RefArray_HolderObject(a));
    } else {
        RValue_Free(&array);
    }
}

const FXParamInfo* FindParam(const FXInfo* info, const char* name)
{
    if (info == nullptr || name == nullptr) return nullptr;
    // Names are compared exactly, case included, and the first of two equal names wins.
    for (const FXParamInfo& p : info->params)
        if (p.name == name) return &p;
    return nullptr;
}

// Run by the collector when it disposes of an effect struct: the struct's
// own "cleanup" method, if it has one.
void F_EffectDispose(RValue& result, CInstance* self, CInstance*, int32_t, RValue*)
{
    CScriptObject* s = Obj(self);
    if (s == nullptr) return;
    const int32_t id = Variable_FindSlot("cleanup");
    const RValue* cleanup = id >= 0 ? s->FindOwnSlot(id) : nullptr;
    if (cleanup == nullptr || Method_FromValue(cleanup) == nullptr) return;
    // Held by a copy during the call, for the same reason as in CallOwnMethod.
    RValue copy = RValue_MakeUndefined();
    RValue_Copy(&copy, cleanup);
    Method_Call(s, s, &result, &copy, 0, nullptr);
    RValue_Free(&copy);
}

CScriptObject* ConstructEffect(const FXInfo* info)
{
    const int32_t script = Script_FindQualified(info->shaderOrScript.c_str());
    if (script < 0) return nullptr;
    int32_t newId = -1;
    // The constructor is not called directly: this builtin gets the script index as its single
    // argument and returns the new object, with the owner instance as both self and other.
    if (!Function_Find("@@NewQVLObject@@", &newId)) return nullptr;
    const BuiltinFunction* f = Function_GetBuiltin(newId);
    if (f == nullptr || f->impl == nullptr) return nullptr;
    EnsureOwner();
    RValue made;
    RValue_SetUndefined(&made);
    RValue arg = RValue_MakeInt32(script);
    f->impl(made, s_owner, s_owner, 1, &arg);
    // Only a struct is accepted. Any other outcome is released and reported as null, so no FX
    // object is made.
    if ((made.kind & KIND_MASK) != VALUE_OBJECT || made.obj == nullptr ||
        made.obj->objectKind != OBJECT_KIND_STRUCT) {
        RValue_Free(&made);
        return nullptr;
    }
    CScriptObject* s = made.obj;
    // Ties F_EffectDispose to the struct itself, so that its "cleanup" method is run when the
    // struct is disposed of, not when a layer lets go of the effect.
    if (CScriptMethod* dispose = Method_FromBuiltin(F_EffectDispose, 0)) s->AddObject("@@Dispose@@", dispose, 0);
    // The value's reference goes: the FX object holds the struct from here.
    RValue_Free(&made);
    return s;
}

} // namespace

CFXObject::CFXObject(CScriptObject* wrappedObject, FXInfo* definition) : wrapped(wrappedObject), info(definition)
{
    Register();
    objectKind = OBJECT_KIND_LAYER_EFFECT;
    // The first object gets 1. After INT32_MAX the count restarts at 0, which avoids signed
    // overflow, so serials are not unique for ever.
    serial = s_serial == INT32_MAX ? 0 : s_serial + 1;
    s_serial = serial;
    // The new object refers to the wrapped one through a plain member, so the collector has to be
    // told of the link here.
    if (wrapped != nullptr) GC_WriteBarrier(this, wrapped);
}

bool CFXObject::Mark(uint32_t* liveBits, int32_t bitCount)
{
    if (!CScriptObject::Mark(liveBits, bitCount)) return false;
    // The base class knows nothing of `wrapped`, so without this line the struct could be
    // collected while the FX object still uses it. The definition needs no marking, since the map
    // owns it.
    if (wrapped != nullptr) GC_Remember(wrapped, false);
    return true;
}

void CFXObject::PreFree()
{
    // The wrapped object may die in the same collection: never read here.
    wrapped = nullptr;
    CScriptObject::PreFree();
}

void CFXObject::Free(bool keepMap)
{
    CScriptObject::Free(keepMap);
    // Must come last, as the base class still works on the object before it. FX objects therefore
    // have to be created with new, as FXInstance_Create does.
    delete this;
}

void CFXObject::ThreadFree(bool keepMap, GCReleaseList* releaseList)
{
    CScriptObject::ThreadFree(keepMap, releaseList);
    delete this;
}

RValue* CFXObject::GetParameter(const char* name)
{
    if (wrapped == nullptr || FindParam(info, name) == nullptr) return nullptr;
    // The pointer leads into the wrapped object's variables and may go stale when more are added,
    // so use it at once; SetTyped repeats its lookup for the same reason.
    return wrapped->GetOrAddSlot(Variable_GetOrAddSlot(name));
}

bool CFXObject::SetParameter(const char* name, const RValue* value)
{
    if (wrapped == nullptr || value == nullptr || FindParam(info, name) == nullptr) return false;
    // Working from a copy keeps the value alive even when the caller passes the very variable
    // being replaced.
    RValue copy = RValue_MakeUndefined();
    RValue_Copy(&copy, value);
    wrapped->AddValue(name, &copy, 0);
    RValue_Free(&copy);
    return true;
}

void CFXObject::InitParameterDefaults()
{
    if (wrapped == nullptr || info == nullptr) return;
    for (const FXParamInfo& p : info->params) {
        // A parameter without defaults is left alone, so whatever the constructor gave it stays.
        if (p.name.empty() || !p.hasDefaults) continue;
        const int64_t want = p.ValueCount();
        const FXValues& d = p.defaults;
        // The buffer can be shorter than the declared size, since parsing caps it at 65536 values:
        // a declared 100000 gives an array of 65536. Taking the smaller number keeps the reads
        // below inside the buffer.
        const int32_t count = int32_t(std::min<int64_t>(want, d.Count(p.type)));
        SetTyped(wrapped, p.name.c_str(), p.type, want < 2 ? std::min(count, 1) : count,
                 [&](int32_t i, double* number, const char** text) {
                     if (p.type == FX_PARAM_SAMPLER)
                         *text = d.texts[size_t(i)].c_str();
                     else
                         *number = d.numbers[size_t(i)];
                 });
    }
}

// Unlike SetParameter this does not check the name against the definition, so room data can also
// set variables the definition does not list. `type` must match what `values` really points to,
// because it alone decides how the memory is read.
void CFXObject::SetParameterFromRoomData(const char* name, int32_t type, int32_t count, const void* values)
{
    if (wrapped == nullptr || name == nullptr || values == nullptr) return;
    // SetTyped returns before calling this for an unknown type or a count below 1, so values is
    // not read then.
    SetTyped(wrapped, name, type, count, [&](int32_t i, double* number, const char** text) {
        switch (type) {
        case FX_PARAM_FLOAT: *number = static_cast<const float*>(values)[i]; break;
        case FX_PARAM_INT: *number = static_cast<const int32_t*>(values)[i]; break;
        case FX_PARAM_BOOL: *number = static_cast<const uint8_t*>(values)[i]; break;
        case FX_PARAM_SAMPLER: *text = static_cast<char* const*>(values)[i]; break;
        default: break;
        }
    });
}

void CFXObject::SetSingleLayer(bool on)
{
    if (wrapped == nullptr) return;
    RValue* slot = wrapped->GetOrAddSlot(Variable_GetOrAddSlot(kFXSingleLayerVariable));
    if (slot == nullptr) return;
    RValue_Free(slot);
    RValue_SetInt32(slot, on ? 1 : 0);
}

CFXObject* FXObject_FromValue(const RValue* v)
{
    if (v == nullptr || (v->kind & KIND_MASK) != VALUE_OBJECT) return nullptr;
    return FXObject_From(v->obj);
}

CFXObject* FXInstance_Create(const char* name)
{
    if (name == nullptr) return nullptr;
    // For a non-null name this always gives a definition, so an unknown name fails further down,
    // where its script or shader is not found.
    FXInfo* info = FXInfo_Find(name);
    if (info == nullptr) return nullptr;
    CScriptObject* wrapped = nullptr;
    if (info->type == FX_TYPE_EFFECT) {
        wrapped = ConstructEffect(info);
    } else if (info->type == FX_TYPE_FILTER) {
        // The shader filter host is not built yet: a plain struct holds the
        // filter's parameters so scripts and rooms can read and set them.
        if (Shader_Find(info->shaderOrScript.c_str()) < 0) return nullptr;
        RValue host;
        RValue_SetUndefined(&host);
        Struct_Create(&host);
        if ((host.kind & KIND_MASK) == VALUE_OBJECT) wrapped = host.obj;
    }
    if (wrapped == nullptr) return nullptr;
    auto* fx = new CFXObject(wrapped, info);
    // Runs after the constructor, so a declared default replaces the value the constructor gave
    // the same variable.
    fx->InitParameterDefaults();
    fx->SetSingleLayer(false);
    return fx;
}

void EffectsManager_Init()
{
    if (s_started) return;
    // An effect built before the start has already made an owner; it is taken out of the roots and
    // object lists, and a new one is made for this run.
    if (s_owner != nullptr) {
        GCRoots_Remove(s_owner);
        s_owner->LeaveObjectLists();
        s_owner = nullptr;
    }
    EnsureOwner();
    for (uint64_t r = 0; r < g_RoomTemplates.Count(); ++r) {
        CRoom* room = g_RoomTemplates[r];
        if (room == nullptr) continue;
        for (CLayer* l = room->layerState.layers.first; l != nullptr; l = l->next) {
            // Stores the definition even for a layer that already has an effect, which
            // LayerEffects_CreateForLayer would pass over. The name gets a leading underscore:
            // layer "effect_rain" looks up "_effect_rain".
            if (l->effectInfo == nullptr && l->name != nullptr &&
                (strncmp(l->name, "effect_", 7) == 0 || strncmp(l->name, "filter_", 7) == 0))
                FXInfo_Find(("_" + std::string(l->name)).c_str());
            LayerEffects_CreateForLayer(room, l);
        }
    }
    s_started = true;
}

void EffectsManager_Shutdown()
{
    for (uint64_t r = 0; r < g_RoomTemplates.Count(); ++r) {
        CRoom* room = g_RoomTemplates[r];
        if (room == nullptr) continue;
        const RValue undefined = RValue_MakeUndefined();
        // Setting undefined drops each layer's reference to its FX object while the layers can
        // still be found by id.
        for (int32_t id : room->layerState.fx_layer_ids)
            if (CLayer* l = CLayerManager::GetLayerFromID(room, id)) l->SetFX(&undefined);
        room->layerState.fx_layer_ids.clear();
    }
    if (s_owner != nullptr) {
        GCRoots_Remove(s_owner);
        s_owner->LeaveObjectLists();
        s_owner = nullptr;
    }
    // Lets a later EffectsManager_Init build everything again.
    s_started = false;
}

void LayerEffects_Step()
{
    CRoom* room = g_RunRoom;
    if (room == nullptr) return;
    // A copy: a step method may set or clear effects, which edits the list.
    const std::vector<int32_t> ids = room->layerState.fx_layer_ids;
    for (int32_t id : ids) {
        // A step method can change the room. The remaining ids belong to the room that was left,
        // so the pass stops there.
        if (g_RunRoom != room) break;
        CLayer* l = CLayerManager::GetLayerFromID(room, id);
        if (l == nullptr) continue;
        // A requested switch takes effect here, at the start of the layer's turn, and also on
        // hidden layers, since visibility is checked afterwards.
        l->effectEnabled = l->effectToBeEnabled;
        CFXObject* fx = FXObject_FromValue(&l->effect);
        // Two layers can share one FX object. In pass 7 the first eligible layer stamps it with 7
        // and the second finds 7 and skips it; a hidden or disabled layer does not stamp, so the
        // other one still steps the effect.
        if (!l->visible || !l->effectEnabled || fx == nullptr || fx->lastStepFrame == s_frame) continue;
        fx->lastStepFrame = s_frame;
        if (fx->wrapped != nullptr) CallOwnMethod(fx->wrapped, "step");
    }
    // Advances even when the loop broke off early, but not when there is no current room.
    ++s_frame;
}

// Has neither the visibility and enabled checks nor the once-per-pass stamp of LayerEffects_Step:
// hidden layers are called too, and an object shared by two layers gets the call twice.
void LayerEffects_CallMethod(const char* name)
{
    CRoom* room = g_RunRoom;
    if (room == nullptr || name == nullptr) return;
    const std::vector<int32_t> ids = room->layerState.fx_layer_ids;
    for (int32_t id : ids) {
        if (g_RunRoom != room) break;
        CLayer* l = CLayerManager::GetLayerFromID(room, id);
        CFXObject* fx = l != nullptr ? FXObject_FromValue(&l->effect) : nullptr;
        if (fx != nullptr && fx->wrapped != nullptr) CallOwnMethod(fx->wrapped, name);
    }
}

void LayerEffects_AddLayerId(CRoom* room, int32_t layerId)
{
    if (room == nullptr) return;
    std::vector<int32_t>& ids = room->layerState.fx_layer_ids;
    // Keeps each id in the list once, so one layer is not visited twice in a pass.
    for (int32_t id : ids)
        if (id == layerId) return;
    ids.push_back(layerId);
}

void LayerEffects_RemoveLayerId(CRoom* room, int32_t layerId)
{
    if (room == nullptr) return;
    std::vector<int32_t>& ids = room->layerState.fx_layer_ids;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] != layerId) continue;
        // Fills the gap with the last id instead of shifting the rest: removing 3 from 3, 5, 9
        // leaves 9, 5. The order of the list, and so the order effects run in, is not kept.
        ids[i] = ids.back();
        ids.pop_back();
        return;
    }
}

void LayerEffects_CreateForLayer(CRoom* room, CLayer* layer)
{
    if (room == nullptr || layer == nullptr) return;
    CFXObject* fx = nullptr;
    bool singleLayer = false;
    // An effect record takes precedence over the layer's name. If its effect cannot be made the
    // layer is left as it was, with no second try by name.
    if (const CLayerEffectInfo* record = layer->effectInfo) {
        fx = FXInstance_Create(record->name);
        if (fx == nullptr) return;
        for (int32_t i = 0; i < record->param_count && record->effectParams != nullptr; ++i) {
            const CLayerEffectParam& p = record->effectParams[i];
            // Comes after the defaults set in FXInstance_Create, so the room's values win.
            fx->SetParameterFromRoomData(p.name, p.type, p.count, p.values);
        }
        singleLayer = record->singleLayerOnly != 0;
    } else {
        const char* name = layer->name;
        if (name == nullptr || (strncmp(name, "effect_", 7) != 0 && strncmp(name, "filter_", 7) != 0)) return;
        // The name convention does not replace an effect the layer already has; a record does.
        if ((layer->effect.kind & KIND_MASK) != VALUE_UNDEFINED) return;
        fx = FXInstance_Create(("_" + std::string(name)).c_str());
        if (fx == nullptr) return;
    }
    RValue value;
    // Clears the whole 64-bit payload first, so no part of it stays uninitialised whatever the
    // pointer size.
    value.v64 = 0;
    value.flags = 0;
    value.kind = VALUE_OBJECT;
    value.obj = fx;
    layer->SetFX(&value);
    LayerEffects_AddLayerId(room, layer->id);
    // FXInstance_Create has set this mark to false; here the record's choice replaces it, while
    // effects made by name keep false.
    fx->SetSingleLayer(singleLayer);
}
