// What the tile, tilemap and text element builtins share: the target room,
// the layer argument (a name, ignoring case, or a layer reference / id) and
// the element argument (an id in the target room's element map).
#pragma once

#include <cstdint>

#include "game/layers/LayerManager.h"
#include "vm/RValue.h"

class CRoom;

// Index of the room the layer builtins work on, -1 for the current room.
extern int32_t g_ElementArgsTargetRoom;

// The current room while the index is -1; else the live copy of a persistent
// room, else the room template at that index, else the current room.
CRoom* ElementArgs_TargetRoom();
// The layer named or referred to by argument `index` in `room` (null room:
// the argument is still read so a wrong kind is reported).
CLayer* ElementArgs_Layer(CRoom* room, int32_t argc, RValue* args, int32_t index);
// The element with the id of argument `index` whose type word is exactly
// `kind` (so a removal-pending element matches nothing).
CLayerElementBase* ElementArgs_Element(CRoom* room, int32_t argc, RValue* args, int32_t index, uint32_t kind);

template <typename T>
T* ElementArgs_As(CRoom* room, int32_t argc, RValue* args, int32_t index, uint32_t kind)
{
    return static_cast<T*>(ElementArgs_Element(room, argc, args, index, kind));
}

// The forced drawing depth (layer_force_draw_depth): true and the depth
// while it is on.
bool ElementArgs_ForcedDepth(float* depth);
