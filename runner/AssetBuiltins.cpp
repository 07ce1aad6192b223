// Registration of the asset lookup, font, tileset, sprite hull and GIF
// recording builtins in their groups.
#include "runner/AssetBuiltins.h"

#include "runner/AssetLookup.h"
#include "runner/Registration.h"
#include "vm/Builtins.h"

namespace {

struct Row {
    const char* name;
    BuiltinImpl impl;
    int32_t argCount;
};

const Row kResourceRows[] = {
    {"asset_get_index", F_AssetGetIndex, 1},
    {"asset_get_type", F_AssetGetType, 1},
    {"asset_get_ids", F_AssetGetIds, 1},
    {"sprite_get_tpe", F_SpriteGetTpe, 2},
    {"font_set_cache_size", F_CacheSizeNoEffect, 2},
    {"sprite_set_cache_size", F_CacheSizeNoEffect, 2},
    {"sprite_set_cache_size_ext", F_CacheSizeNoEffect, 3},
};

} // namespace

void AssetBuiltins_RegisterResource()
{
    for (const Row& r : kResourceRows) Function_Add(r.name, r.impl, r.argCount);
}
