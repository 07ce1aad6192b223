/*
 * Stores the begin script, end script and effect values of layers and keeps them alive for the
 * garbage collector. The setters replace a value through Store, and PushRoots reports the values
 * of live rooms, templates, the running room and pending layers, together with the shared script
 * instance.
 */
#include "game/layers/LayerScripts.h"

#include "game/Instance.h"
#include "game/Object.h"
#include "game/Room.h"
#include "game/layers/Layer.h"
#include "graphics/Camera.h"
#include "vm/GC.h"
#include "vm/Method.h"
#include "vm/RValueConvert.h"

CInstance* g_LayerScriptSelf = nullptr;

namespace {

// The new value is copied before the old one is freed, so storing a slot's own value, or one that
// the old value holds, still works.
void Store(RValue* slot, const RValue* value)
{
    RValue copy;
    RValue_SetUndefined(&copy);
    RValue_Copy(&copy, value);
    RValue_Free(slot);
    *slot = copy;
}

// An object value counts only if it resolves to a method. Other values are read as an index, where
// 0 is a script and a negative number means none.
bool HasScript(const RValue& v)
{
    if (RValue_GetKind(&v) == VALUE_OBJECT) return Method_FromValue(&v) != nullptr;
    return RValue_ToInt32(&v) >= 0;
}

void PushLayerValues(const CLayerList& list)
{
    for (const CLayer* l = list.first; l != nullptr; l = l->next)
        for (const RValue* v : {&l->beginScript, &l->endScript, &l->effect}) GC_PushRootValue(v);
}

void PushRoots()
{
    for (uint64_t i = 0; i < g_LiveRooms.Count(); ++i)
        if (CRoom* room = g_LiveRooms[i]) PushLayerValues(room->layerState.layers);
    for (uint64_t i = 0; i < g_RoomTemplates.Count(); ++i)
        if (CRoom* room = g_RoomTemplates[i]) PushLayerValues(room->layerState.layers);
    if (g_RunRoom) PushLayerValues(g_RunRoom->layerState.layers);
    PushLayerValues(g_PendingLayers);
    if (g_LayerScriptSelf) GC_PushRoot(g_LayerScriptSelf);
}

} // namespace

bool CLayer::SetScriptBegin(const RValue* value)
{
    if (!value || !RValue_CheckScriptRef(value, "layer_script_begin")) return false;
    Store(&beginScript, value);
    return true;
}

bool CLayer::SetScriptEnd(const RValue* value)
{
    if (!value || !RValue_CheckScriptRef(value, "layer_script_end")) return false;
    Store(&endScript, value);
    return true;
}

void CLayer::SetFX(const RValue* value)
{
    if (value) Store(&effect, value);
}

bool CLayer::HasScriptBegin() const { return HasScript(beginScript); }
bool CLayer::HasScriptEnd() const { return HasScript(endScript); }

void Layer_EnsureScriptSelf()
{
    if (!g_LayerScriptSelf) g_LayerScriptSelf = new CInstance(0.0f, 0.0f, 0, Object_InternalIndex(), false);
}

void Layer_DropScriptSelf()
{
    if (!g_LayerScriptSelf) return;
    g_LayerScriptSelf->LeaveObjectLists();
    g_LayerScriptSelf = nullptr;
}

void Layer_InstallScriptRoots()
{
    // Removed first so that a repeated call does not leave PushRoots registered twice.
    GC_RemoveRootProvider(PushRoots);
    GC_AddRootProvider(PushRoots);
}
