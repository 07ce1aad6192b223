// Registration of the asset lookup, font, tileset, sprite hull and GIF
// recording builtins in their groups.
#include "runner/AssetBuiltins.h"

#include "graphics/fonts/Font.h"
#include "graphics/fonts/FontBuiltins.h"
#include "graphics/images/GifWriter.h"
#include "graphics/sprites/ConvexHull.h"
#include "graphics/textures/TilesetBuiltins.h"
#include "runner/AssetLookup.h"
#include "gamedata/Registration.h"
#include "vm/Builtins.h"

namespace {

struct Row {
    const char* name;
    BuiltinImpl impl;
};

// The three cache-size names share one routine that ignores its arguments and answers 0, so
// scripts may still call them although nothing changes.
const Row kResourceRows[] = {
    {"asset_get_index", F_AssetGetIndex},
    {"asset_get_type", F_AssetGetType},
    {"asset_get_ids", F_AssetGetIds},
    {"sprite_get_tpe", F_SpriteGetTpe},
    {"font_set_cache_size", F_CacheSizeNoEffect},
    {"sprite_set_cache_size", F_CacheSizeNoEffect},
    {"sprite_set_cache_size_ext", F_CacheSizeNoEffect},
};

} // namespace

void AssetBuiltins_RegisterConvexHull() { Function_Add("sprite_get_convex_hull", F_SpriteGetConvexHull, -1); }

// Writes each routine under its script name. A new resource builtin needs a row in one of the two
// tables, while layer builtins are set one by one.
void AssetBuiltins_Install()
{
    for (const Row& r : kResourceRows) Registration_SetResourceBuiltin(r.name, r.impl);
    for (const FontBuiltinRow& r : g_FontBuiltinRows) Registration_SetResourceBuiltin(r.name, r.impl);
    Registration_SetLayerBuiltin("tileset_get_texture", F_TilesetGetTexture);
    Registration_SetLayerBuiltin("tileset_get_name", F_TilesetGetName);
    Registration_SetLayerBuiltin("tileset_get_info", F_TilesetGetInfo);
    // The GIF section takes a registration routine, not a single builtin; it is handed over here,
    // not called.
    Registration_SetMiscSection(MiscSection::Gif, Gif_RegisterBuiltins);
    g_FontServices.antialias = FontBuiltins_Antialias;
}
