// Texture groups: named sets of texture pages with the sprites, fonts and
// tilesets drawn from them, loaded, made resident and unloaded together.
// Groups of the game data fill the table completely and never leave it;
// groups made at run time come and go through TextureGroup_Add/Delete.
// Main thread only (the free list is also guarded by the load manager's
// lock).
#pragma once

#include <cstdint>

class IBuffer;

enum TextureGroupLoadType : int32_t {
    TEXGROUP_DEFAULT = 0,  // pages in the game data: not loaded by group
    TEXGROUP_DYNAMIC = 1,  // pages from external page files
    TEXGROUP_RUNTIME = 3,  // made at run time
};

struct TextureGroup {
    char* name;
    char* directory;       // folder of the external page files (may be empty)
    char** fileNames;      // run-time groups: one owned name per page, or null
    IBuffer** buffers;     // run-time groups: one buffer per page, or null
    char* extension;
    int32_t loadType;
    uint8_t inUse;
    uint8_t loaded;        // every page has its own record
    uint8_t fetched;       // every page is also resident on the GPU
    uint8_t failed;        // the file of a page was missing or unreadable
    uint8_t gameData;      // read from the game file (its page list names TXTR pages)
    int32_t textureCount, spriteCount, fontCount, tilesetCount;
    int32_t* textures;
    int32_t* sprites;
    int32_t* fonts;
    int32_t* tilesets;
};

extern TextureGroup* g_TextureGroups;
extern int32_t g_TextureGroupCapacity;
extern int32_t g_TextureGroupUsed;

// An index inside the table whose record holds a group, else null.
TextureGroup* TextureGroup_Get(int32_t index);

// Reads the group table from a TGIN body. `file` is the whole game-data
// image (offsets are absolute). A version above 1 leaves the table empty and
// succeeds. The load type is kept as the file gives it. False (with `why`
// filled) for counts, offsets or lists that do not lie inside the file.
bool TGIN_Load(const uint8_t* file, uint32_t fileSize, uint32_t bodyOffset, uint32_t bodyLength, char* why,
               uint32_t whySize);
// Replaces the TXTR page indices of every group's texture list by the ids of
// those pages and marks the pages with their group (`group`, `internal`).
// `pageTextures[i]` is the texture id of TXTR page i.
// A listed index outside the pages refuses the file (false, `why` filled).
bool TextureGroup_BindPages(const int32_t* pageTextures, int32_t pageCount, char* why, uint32_t whySize);
// Frees every group (a new game load, shutdown).
void TextureGroup_FreeAll();

TextureGroup* TextureGroup_Add(int32_t* index);
bool TextureGroup_Delete(int32_t index);
TextureGroup* TextureGroup_FindByTexture(int32_t textureId);
void TextureGroup_UpdateStatus(int32_t index);

// Engine-internal groups (their names begin with this) load on demand even
// when automatic loading is off.
constexpr const char* kInternalGroupPrefix = "__QB__";

// What deleting a run-time group does to the assets made with it. The
// sprite, font and tileset subsystems install these; unset ones are skipped.
struct TextureGroupAssetDeleters {
    void (*sprite)(int32_t index);
    void (*font)(int32_t index);
    void (*tileset)(int32_t index);
};
extern TextureGroupAssetDeleters g_TextureGroupAssetDeleters;
