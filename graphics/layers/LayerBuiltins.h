// Layer builtins and what every layer, element and tilemap builtin shares:
// the room they address, how a layer or element argument is found, the
// argument-count check, the forced draw depth and the instance layer scripts
// run as. Main thread only.
#pragma once

#include <cstdint>

#include "graphics/layers/Layer.h"
#include "vm/Builtins.h"

class CRoom;
class CInstance;

// Room index the layer builtins address instead of the current room (-1:
// the current room). Kept for the whole run.
extern int32_t g_LayerTargetRoom;
// layer_force_draw_depth: when set, every layer draws at the forced depth.
extern bool g_LayerForceDrawDepth;
extern float g_LayerForcedDepth;

// The room the layer builtins address: the current room while the target is
// -1; else the kept live copy of a persistent room; else that room's
// template; else the current room. Null when there is none.
CRoom* Layer_GetTargetRoom();

// Layer argument `index`: a string is a layer name (case ignored, first in
// list order); anything else is read as a layer reference or id. Null when
// the room is null or has no such layer.
CLayer* LayerArg_Layer(CRoom* room, int32_t argc, RValue* args, int32_t index);
// Element `id` of `room` whose whole type word is `kind` (so an element
// pending removal answers to no kind); null otherwise.
CLayerElementBase* LayerArg_Element(CRoom* room, int32_t id, uint32_t kind);
// False, after the runtime error "<name>() - <wording>", when argc is not
// `want`.
bool LayerArg_Count(int32_t argc, int32_t want, const char* name, const char* wording);
inline void LayerArg_SetLayerRef(RValue& result, int32_t id) { RValue_SetRef(&result, REFTAG_LAYER, id); }

// A layer's begin or end script: a number, a script reference or a method;
// anything else raises "<who> :: invalid script reference" and is not stored.
bool Layer_SetScript(RValue& slot, const RValue& value, const char* who);
// A script is set: not a struct and an integer of 0 or more, or a method.
bool Layer_HasScript(const RValue& slot);

// The frames track of a sprite's own sequence (its first track, when that is
// a sprite-frames track): returns the keyframe count (0: none) and, for k of
// 0 or more, fills keyframe k's key (start frame) and stored length. Reads
// the sprite's sequence through the sequence services; tests replace it.
struct SpriteFrameKey {
    float key = 0.0f;
    float length = 0.0f;
};
using SpriteFramesTrackFn = int32_t (*)(int32_t spriteIndex, int32_t k, SpriteFrameKey* out);
extern SpriteFramesTrackFn g_SpriteFramesTrack;

// Fills the rows of the layer builtins (layers, backgrounds, sprites) in the
// layer table and keeps layer script values alive for the collector.
void LayerBuiltins_Register();
void BackgroundElementBuiltins_Register();
void SpriteElementBuiltins_Register();
