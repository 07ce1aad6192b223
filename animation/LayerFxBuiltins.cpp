// The script face of layer effects: FX objects made from effect names, their
// parameters, and their place on room layers.
#include <cstring>

#include "animation/Animation.h"
#include "effects/layerfx/FXObject.h"
#include "game/Room.h"
#include "graphics/layers/LayerBuiltins.h"
#include "vm/Error.h"
#include "vm/GCHooks.h"
#include "vm/Method.h"
#include "vm/RefArray.h"
#include "vm/StructText.h"
#include "vm/Variable.h"

namespace {

// Releases the old value before writing, so it may be called again on the same result, as the
// builtins below do when they replace their default.
void SetNumber(RValue& result, double d)
{
    RValue_Free(&result);
    RValue_SetReal(&result, d);
}

// A false return means the error has already been reported, so callers just leave.
bool Count(int32_t argc, int32_t want, const char* name)
{
    if (argc == want) return true;
    VM_Error("%s() - wrong number of arguments", name);
    return false;
}

// The FX object of argument `index`, or null after "<name>() - <wording>".
CFXObject* FxArg(int32_t argc, RValue* args, int32_t index, const char* name, const char* wording)
{
    // The index is compared with argc before the argument is touched, so a missing argument gives
    // the same message as one of the wrong type.
    CFXObject* fx = index < argc ? FXObject_FromValue(&args[index]) : nullptr;
    if (fx == nullptr) VM_Error("%s() - %s", name, wording);
    return fx;
}

void SetObject(RValue& result, CScriptObject* o)
{
    RValue_Free(&result);
    // Clears the whole 64-bit payload before the pointer goes in, so no old upper bits remain
    // where a pointer is narrower than that.
    result.v64 = 0;
    result.flags = 0;
    result.kind = VALUE_OBJECT;
    result.obj = o;
}

// True only if there is a wrapped object to hold the values and a definition that lists at least
// one. The callers rely on it before they go through fx->info.
bool HasParams(const CFXObject* fx)
{
    return fx->wrapped != nullptr && fx->info != nullptr && !fx->info->params.empty();
}

void F_FxCreate(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetNumber(result, -1);
    if (!Count(argc, 1, "fx_create")) return;
    // The default of -1 stays in place when no effect object could be made.
    if (CFXObject* fx = FXInstance_Create(Arg_GetString(argc, args, 0))) SetObject(result, fx);
}

void F_FxGetName(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // No default is written here, so on an early return the result stays as it was passed in.
    if (!Count(argc, 1, "fx_get_name")) return;
    CFXObject* fx = FxArg(argc, args, 0, "fx_get_name", "parameter should be an FX object");
    if (fx == nullptr || fx->info == nullptr) return;
    RValue_Free(&result);
    RValue_InitString(&result, fx->info->name.c_str());
}

void F_FxGetParameterNames(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetNumber(result, -1);
    if (!Count(argc, 1, "fx_get_parameter_names")) return;
    CFXObject* fx = FxArg(argc, args, 0, "fx_get_parameter_names", "parameter should be an FX object");
    if (fx == nullptr || !HasParams(fx)) return;
    const FXInfo* info = fx->info;
    // The array is built in a local value and moved to the result only at the end. Until then the
    // result holds -1, which is what an early return delivers.
    RValue names;
    RValue_SetUndefined(&names);
    if (Array_NewResult(names, int32_t(info->params.size())) == nullptr) return;
    for (size_t i = 0; i < info->params.size(); ++i) {
        RValue text;
        RValue_InitString(&text, info->params[i].name.c_str());
        Array_SetElement(&names, &text, nullptr, int32_t(i));
        // Each round makes its own string value, so each round must release it.
        RValue_Free(&text);
    }
    RValue_Free(&result);
    // The plain assignment hands the array over to the result. The local must not be freed
    // afterwards, or the result would lose what it holds.
    result = names;
}

void F_FxGetParameter(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetNumber(result, -1);
    if (!Count(argc, 2, "fx_get_parameter")) return;
    CFXObject* fx = FxArg(argc, args, 0, "fx_get_parameter", "first parameter should be an FX object");
    if (fx == nullptr) return;
    const RValue* slot = fx->GetParameter(Arg_GetString(argc, args, 1));
    if (slot == nullptr) return;
    // The slot belongs to the effect's storage, so the script gets a copy. The copy is then moved
    // into the result by plain assignment, which is why it is not freed.
    RValue copy = RValue_MakeUndefined();
    RValue_Copy(&copy, slot);
    RValue_Free(&result);
    result = copy;
}

// The prototype of one parameter struct: only its "toString".
CScriptObject* ParameterPrototype()
{
    CScriptObject* p = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_PROTOTYPE);
    // Null is an accepted outcome: the caller then leaves the struct without a prototype. If only
    // the method cannot be made, the prototype is still returned, without "toString".
    if (p == nullptr) return nullptr;
    p->className = "[[EffectParameterObject]]";
    if (CScriptMethod* m = Method_FromBuiltin(Struct_ToStringBuiltin, 0)) p->AddObject("toString", m, 0);
    return p;
}

void F_FxGetParameters(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetNumber(result, -1);
    if (!Count(argc, 1, "fx_get_parameters")) return;
    CFXObject* fx = FxArg(argc, args, 0, "fx_get_parameters", "parameter should be an FX object");
    if (fx == nullptr || !HasParams(fx)) return;
    RValue made;
    RValue_SetUndefined(&made);
    Struct_Create(&made);
    // Without a struct to fill, the call ends and the -1 set above stays.
    if ((made.kind & KIND_MASK) != VALUE_OBJECT) return;
    CScriptObject* s = made.obj;
    s->className = "EffectParameterObject";
    s->prototype = ParameterPrototype();
    // Storing one managed object inside another must be reported to the garbage collector, or it
    // could miss that the prototype is still in use.
    if (s->prototype != nullptr) GC_WriteBarrier(s, s->prototype);
    // Each read may grow the wrapped object; the definition does not change.
    const FXInfo* info = fx->info;
    for (size_t i = 0; i < info->params.size(); ++i) {
        const std::string& name = info->params[i].name;
        const RValue* slot = fx->GetParameter(name.c_str());
        // A parameter without a slot is left out rather than reported, so the struct may have
        // fewer members than the definition has parameters.
        if (slot == nullptr) continue;
        RValue copy = RValue_MakeUndefined();
        RValue_Copy(&copy, slot);
        s->AddValue(name.c_str(), &copy, 0);
        RValue_Free(&copy);
    }
    RValue_Free(&result);
    result = made;
}

void F_FxGetSingleLayer(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // The default is 0, not -1, so an effect without a wrapped object or without the variable
    // reads as not limited to a single layer.
    SetNumber(result, 0);
    if (!Count(argc, 1, "fx_get_single_layer")) return;
    CFXObject* fx = FxArg(argc, args, 0, "fx_get_single_layer", "parameter should be an FX object");
    if (fx == nullptr || fx->wrapped == nullptr) return;
    const int32_t id = Variable_FindSlot(kFXSingleLayerVariable);
    // A negative id means the name has no slot number, and then the object is not searched at all.
    // An unset slot counts the same as a missing one.
    RValue* slot = id >= 0 ? fx->wrapped->FindOwnSlot(id) : nullptr;
    if (slot == nullptr || (slot->kind & KIND_MASK) == VALUE_UNSET) return;
    // Passes the slot as an argument list of length one, so the value is turned into a bool by the
    // same rules as a builtin's argument.
    if (Arg_GetBool(1, slot, 0)) SetNumber(result, 1);
}

void F_FxSetParameter(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetNumber(result, -1);
    if (argc < 3) {
        VM_Error("fx_set_parameter() - wrong number of arguments");
        return;
    }
    CFXObject* fx = FxArg(argc, args, 0, "fx_set_parameter", "first parameter should be an FX object");
    if (fx == nullptr) return;
    const char* name = Arg_GetString(argc, args, 1);
    // With three arguments the value goes on as it is, so a script may also pass a ready-made
    // array. With more, the loose values are gathered into an array below.
    if (argc == 3) {
        fx->SetParameter(name, &args[2]);
        return;
    }
    // Checked before the array is built, so none is made for an effect that has nowhere to put it.
    if (fx->wrapped == nullptr || fx->info == nullptr || name == nullptr) return;
    RValue values;
    RValue_SetUndefined(&values);
    if (Array_NewResult(values, argc - 2) == nullptr) return;
    // The values start at argument 2 but the array at 0. For an effect, a name and the values 1,
    // 2, 3, argc is 5, the array has three elements, and arguments 2 to 4 land in 0 to 2.
    for (int32_t i = 2; i < argc; ++i) Array_SetElement(&values, &args[i], nullptr, i - 2);
    fx->SetParameter(name, &values);
    RValue_Free(&values);
}

void F_FxSetParameters(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetNumber(result, -1);
    if (!Count(argc, 2, "fx_set_parameters")) return;
    CFXObject* fx = FxArg(argc, args, 0, "fx_set_parameters", "first parameter should be an FX object");
    if (fx == nullptr) return;
    const RValue& arg = args[1];
    // Only a plain script struct passes. Other objects also have kind VALUE_OBJECT, so the
    // objectKind must be compared too.
    if ((arg.kind & KIND_MASK) != VALUE_OBJECT || arg.obj == nullptr || arg.obj->objectKind != OBJECT_KIND_STRUCT) {
        VM_Error("fx_set_parameters() - second parameter should be a parameter struct");
        return;
    }
    if (fx->wrapped == nullptr || fx->info == nullptr) return;
    CScriptObject* s = arg.obj;
    const FXInfo* info = fx->info;
    // The loop follows the effect's definition, not the struct's members. Members the effect does
    // not define are ignored, and parameters missing from the struct are not touched.
    for (size_t i = 0; i < info->params.size(); ++i) {
        const std::string& name = info->params[i].name;
        const int32_t id = Variable_FindSlot(name.c_str());
        const RValue* v = id >= 0 ? s->FindOwnSlot(id) : nullptr;
        if (v == nullptr || (v->kind & KIND_MASK) == VALUE_UNSET) continue;
        // A copy: the struct and the wrapped object may be one and the same.
        RValue copy = RValue_MakeUndefined();
        RValue_Copy(&copy, v);
        fx->SetParameter(name.c_str(), &copy);
        RValue_Free(&copy);
    }
}

void F_FxSetSingleLayer(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetNumber(result, -1);
    if (!Count(argc, 2, "fx_set_single_layer")) return;
    CFXObject* fx = FxArg(argc, args, 0, "fx_set_single_layer", "first parameter should be an FX object");
    if (fx == nullptr) return;
    fx->SetSingleLayer(Arg_GetBool(argc, args, 1));
}

// Also hands back the target room, which the callers need in order to update its list of layers
// with effects.
CLayer* LayerOf(CRoom** room, int32_t argc, RValue* args)
{
    *room = Layer_GetTargetRoom();
    return *room != nullptr ? LayerArg_Layer(*room, argc, args, 0) : nullptr;
}

void F_LayerSetFx(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetNumber(result, -1);
    if (!Count(argc, 2, "layer_set_fx")) return;
    CRoom* room = nullptr;
    CLayer* layer = LayerOf(&room, argc, args);
    // This check comes before the one for a missing layer, so a bad second argument is reported
    // even when the layer was not found.
    if (FXObject_FromValue(&args[1]) == nullptr) {
        VM_Error("layer_set_fx() - second parameter should be an FX object");
        return;
    }
    if (layer == nullptr) return;
    layer->SetFX(&args[1]);
    // The layer's effect and the room's list of layer ids must change together. layer_clear_fx
    // undoes both steps.
    LayerEffects_AddLayerId(room, layer->id);
}

void F_LayerGetFx(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetNumber(result, -1);
    if (!Count(argc, 1, "layer_get_fx")) return;
    CRoom* room = nullptr;
    CLayer* layer = LayerOf(&room, argc, args);
    // A layer whose slot holds no effect object leaves -1, the same answer as for a missing layer.
    if (layer == nullptr || FXObject_FromValue(&layer->effect) == nullptr) return;
    RValue copy = RValue_MakeUndefined();
    RValue_Copy(&copy, &layer->effect);
    RValue_Free(&result);
    result = copy;
}

void F_LayerClearFx(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetNumber(result, -1);
    if (!Count(argc, 1, "layer_clear_fx")) return;
    CRoom* room = nullptr;
    CLayer* layer = LayerOf(&room, argc, args);
    if (layer == nullptr) return;
    // Undefined is how a layer without an effect is stored; layer_get_fx then finds no FX object
    // and gives -1.
    const RValue undefined = RValue_MakeUndefined();
    layer->SetFX(&undefined);
    LayerEffects_RemoveLayerId(room, layer->id);
}

void F_LayerEnableFx(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetNumber(result, -1);
    if (!Count(argc, 2, "layer_enable_fx")) return;
    CRoom* room = nullptr;
    CLayer* layer = LayerOf(&room, argc, args);
    // Changes only the flag, whether or not the layer has an effect. The result stays -1 on
    // success too.
    if (layer != nullptr) layer->effectToBeEnabled = Arg_GetBool(argc, args, 1) ? 1 : 0;
}

void F_LayerFxIsEnabled(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // The default is 1, so a layer that is not found reads as enabled. For a layer that is found,
    // the flag alone decides, even if it has no effect.
    SetNumber(result, 1);
    if (!Count(argc, 1, "layer_fx_is_enabled")) return;
    CRoom* room = nullptr;
    CLayer* layer = LayerOf(&room, argc, args);
    if (layer != nullptr) SetNumber(result, layer->effectToBeEnabled != 0 ? 1 : 0);
}

struct Entry {
    const char* name;
    BuiltinImpl impl;
};
// The names are the script-side ones; LayerFx_SetResourceRows hands each pair to set.
const Entry kEntries[] = {
    {"fx_create", F_FxCreate},
    {"fx_get_name", F_FxGetName},
    {"fx_get_parameter_names", F_FxGetParameterNames},
    {"fx_get_parameter", F_FxGetParameter},
    {"fx_get_parameters", F_FxGetParameters},
    {"fx_get_single_layer", F_FxGetSingleLayer},
    {"fx_set_parameter", F_FxSetParameter},
    {"fx_set_parameters", F_FxSetParameters},
    {"fx_set_single_layer", F_FxSetSingleLayer},
    {"layer_set_fx", F_LayerSetFx},
    {"layer_get_fx", F_LayerGetFx},
    {"layer_clear_fx", F_LayerClearFx},
    {"layer_enable_fx", F_LayerEnableFx},
    {"layer_fx_is_enabled", F_LayerFxIsEnabled},
};

} // namespace

void LayerFx_SetResourceRows(bool (*set)(const char* name, BuiltinImpl impl))
{
    for (const Entry& e : kEntries) set(e.name, e.impl);
}
