// The 93 per-instance built-in variables (slot ids 0 to 92): getters and
// setters over the fields of CInstance, registered in the built-in table.
#pragma once

#include <cstdint>

// Registers the per-instance variables in order (the instance list of
// Variable_BuiltIn_Init).
void Variable_BuiltIn_InitInstance();

// Engine values the instance variables read; the frame loop and the event
// dispatch of asynchronous and broadcast events keep them current.
extern int64_t g_DeltaTimeMicros; // microseconds between the last two frames
extern int32_t g_AsyncLoadMap;    // ds_map of the asynchronous event running, -1 none
extern int32_t g_EventDataMap;    // ds_map of the broadcast or animation event running, -1 none
extern int32_t g_DisplayAAMask;   // multisample counts the device supports (bits 1-4)

// What the layer variables need of the current room's layers until the layer
// subsystem exists: whether a layer id exists in the current room, with its
// type and whether it is a dynamic (depth) layer. Null: no layers exist.
struct InstanceLayerServices {
    bool (*find)(int32_t layerId, int32_t* type, bool* dynamic);
    void (*removeInstance)(int32_t layerId, class CInstance* instance);
    void (*addInstance)(int32_t layerId, class CInstance* instance);
    void (*queueDepthChange)(class CInstance* instance);
};
extern InstanceLayerServices g_InstanceLayerServices;
