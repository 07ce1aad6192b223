// Asset tags: free-form texts attached to assets, from the TAGS chunk and
// from scripts. A tag is identified by its text: the store keeps each text
// once (in the game-data image for tags of the file, an engine copy for tags
// added at run time) and a tag's id is the address of that one stored text.
// Names are always resolved through the store, never by their own address,
// so a file that stores a text twice still yields one tag.
#pragma once

#include <cstdint>

#include "vm/Builtins.h"
#include "vm/RValue.h"

class ChunkView;

// Asset key: kind in bits 24-31, index in bits 0-23.
inline int32_t Tags_AssetKey(int32_t kind, int32_t index)
{
    return static_cast<int32_t>((static_cast<uint32_t>(kind) << 24) | (static_cast<uint32_t>(index) & 0xFFFFFFu));
}

constexpr int32_t ASSET_KIND_OBJECT = 0;
constexpr int32_t ASSET_KIND_SPRITE = 1;
constexpr int32_t ASSET_KIND_SOUND = 2;
constexpr int32_t ASSET_KIND_ROOM = 3;
constexpr int32_t ASSET_KIND_PATH = 4;
constexpr int32_t ASSET_KIND_SCRIPT = 5;
constexpr int32_t ASSET_KIND_TIMELINE = 7;

// An asset's tags, in the order they were added.
struct TagList {
    int32_t count;
    int32_t capacity;
    const char** ids;
};

// Reads the chunk body into a fresh store. False for a version other than 1
// ("unknown TAGS_VERSION:%d expected:%d\n" on the debug output) or a body
// whose lists or texts do not lie inside it; the store is then empty.
bool TAGS_Load(const ChunkView& body);
// Reads the TAGS chunk the loader kept; without one the store is empty
// (tags added by scripts still work).
bool TAGS_LoadKept();
// The reset of the chunk table's TAGS reader: both maps empty.
void TAGS_Reset();
// Frees the store and every engine copy of a name.
void Tags_Free();

// Replaces each name it finds by its id, compacted to the front; returns how
// many it wrote. With `add`, unknown names become new tags first.
int32_t Tags_GetIds(const char** names, int32_t count, bool add);
// The tag list of an asset key, or null.
TagList* Tags_FindAsset(int32_t key);
// Indices of the assets of `kind` (-1 any) carrying any of the names, each
// once, in the store's order; scripts are given by the index their name has
// among the assets. Null (count 0) when no name is a known tag. Free the
// result with QV_FREE. With `outKinds`, *outKinds receives a parallel array
// of the assets' kinds (also freed with QV_FREE).
int32_t* Tags_GetAssetIds(const char** names, int32_t count, int32_t kind, int32_t* outCount,
                          int32_t** outKinds = nullptr);
// Names of the assets carrying any of the names; assets without a name are
// skipped. Free the array (not the texts) with QV_FREE.
const char** Tags_GetAssets(const char** names, int32_t count, int32_t* outCount);
// True when at least one tag was new for the asset; false for index < 0.
bool Tags_AddAssetTags(int32_t index, int32_t kind, const char** names, int32_t count);

// The asset tables the tags refer to by name belong to other subsystems; the
// engine installs the asset lookup here. Until then no asset is found.
struct TagAssetServices {
    // Index of the first asset of that name, with its kind; -1 when none.
    int32_t (*findByName)(const char* name, int32_t* outKind);
    // The asset's name, or null.
    const char* (*getName)(int32_t index, int32_t kind);
};
void Tags_SetAssetServices(const TagAssetServices& services);
// Through the installed services.
int32_t Tags_AssetFind(const char* name, int32_t* outKind);
const char* Tags_AssetName(int32_t index, int32_t kind);
const char* Asset_KindName(int32_t kind);

// Builtins, registered by TagBuiltins_Register in their table order:
// tag_get_asset_ids (2), tag_get_assets (1), asset_get_tags (1),
// asset_add_tags (2), asset_remove_tags (2), asset_has_tags (2),
// asset_has_any_tag (2), asset_clear_tags (1).
void TagBuiltins_Register();
struct TagBuiltinEntry {
    const char* name;
    BuiltinImpl impl;
};
// The same builtins as a table, for the resource group's rows.
const TagBuiltinEntry* TagBuiltins_Entries(int32_t* count);
