// The element argument of the tile, tilemap and text element builtins, over
// the rules every layer builtin shares (graphics/layers/LayerBuiltins.h).
#pragma once

#include <cstdint>

#include "graphics/layers/LayerBuiltins.h"
#include "vm/Builtins.h"

// The element whose id is argument `index` and whose type word is exactly
// `kind` (a removal-pending element matches nothing). The id is read even
// without a room, so a wrong argument is still reported.
template <typename T>
T* ElementArgs_As(CRoom* room, int32_t argc, RValue* args, int32_t index, uint32_t kind)
{
    const int32_t id = Arg_GetInt32(argc, args, index);
    return room != nullptr ? static_cast<T*>(LayerArg_Element(room, id, kind)) : nullptr;
}
