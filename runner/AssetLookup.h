// Asset lookup across every asset table: find an asset by name in a fixed
// kind order, name an asset from its index and kind, tell the kind of an
// asset reference, and the builtins asset_get_index, asset_get_type,
// asset_get_ids, sprite_get_tpe and the three cache-size builtins.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "vm/RValue.h"

class CInstance;

// Tables owned by subsystems that are not part of this engine yet (audio,
// paths, sequences, animation curves, particle systems). Each owner installs
// its entries; a null entry answers "none" (no asset, count 0). Sounds also
// need the audio library to be started: until `audioStarted` answers true,
// the sound steps warn and count as empty.
struct AssetTableServices {
    bool (*audioStarted)();
    int32_t (*soundFind)(const char* name); // sound id, -1 none
    bool (*soundExists)(int32_t id);
    const char* (*soundName)(int32_t id);
    // Writes up to `capacity` sound ids; answers how many there are.
    int32_t (*soundIds)(int32_t* out, int32_t capacity);

    // Paths, sequences and animation curves: a table of slots; a null name
    // is an empty slot (or, for sequences and curves, a record without one).
    int32_t (*pathCount)();
    const char* (*pathName)(int32_t index);
    int32_t (*sequenceCount)();
    const char* (*sequenceName)(int32_t index);
    int32_t (*curveCount)();
    const char* (*curveName)(int32_t index);
    // Particle systems: a list whose entries carry their own index; false
    // for an empty entry.
    int32_t (*particleSystemListCount)();
    bool (*particleSystemEntry)(int32_t position, int32_t* ownIndex, const char** name);
};
extern AssetTableServices g_AssetTableServices;

constexpr int32_t ASSET_KIND_COUNT = 14; // codes 0..13

// Index of the asset named `name` and its kind; -1 (kind untouched) when no
// table holds it.
int32_t Asset_FindByName(const char* name, int32_t* outKind);
// The asset's name (owned by its table), or null.
const char* Asset_GetName(int32_t index, int32_t kind);
// For an asset reference (tags 0x1000000..0x100000D): its kind and index;
// -1 (kind untouched) for any other value.
int32_t Asset_KindOfRef(const RValue* value, int32_t* outKind);
// Makes `result` the asset reference of `name`; leaves it as it is when no
// asset has that name.
void Asset_RefFromName(RValue* result, const char* name);
// The indices asset_get_ids lists for a kind; free with QV_FREE.
int32_t* Asset_ListIds(int32_t kind, int32_t* outCount);

// Installs the lookups where the tags, the text forms of values and the
// reference parser use them.
void AssetLookup_Install();

void F_AssetGetIndex(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_AssetGetType(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_AssetGetIds(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_SpriteGetTpe(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_CacheSizeNoEffect(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
