// The texture table: every texture of the running game by texture id, each
// entry pointing at its GPU record. Main thread only.
#pragma once

#include <cstdint>

struct Texture;

struct TextureEntry {
    Texture* record;
    int16_t width, height;
    float texelWidth, texelHeight;
    int16_t textureWidth, textureHeight;
    int32_t pageScale;
    int32_t pageIndex;
    int32_t groupPage;
    int32_t group;
    int32_t loadError;
    uint8_t inUse;
    uint8_t borrowed;
    uint8_t internal;
    // While `borrowed`: the texture id whose record is lent. The record is
    // looked up again at every Get, so freeing the lender never leaves this
    // entry pointing at a deleted record.
    int32_t lender;
};

// texture_debug_messages: 0 off; 2 also logs textures of no group.
extern int32_t g_TextureDebugLevel;

int32_t GR_Texture_AllocSlot();
int32_t GR_Texture_Create(int32_t width, int32_t height, bool renderTarget, int32_t kind);
// An encoded image (header read now, pixels when first drawn), never reduced
// by the texture scale; -1 when the data is not an image.
int32_t GR_Texture_CreateFromImage(const uint8_t* data, uint64_t size);
int32_t GR_Texture_CreateFromPixels(int32_t width, int32_t height, const uint8_t* pixels, uint64_t size,
                                    int32_t kind, uint32_t flags);
// White pixels with the coverage bytes (width x height, rows packed) as
// alpha; -1 when the texture cannot be made.
int32_t GR_Texture_CreateFromAlpha8(int32_t width, int32_t height, const uint8_t* coverage);
// The entry of one TXTR page; `data` (in the game image, kept by the caller
// for the run) may be null for a page stored outside the file.
int32_t GR_Texture_AddPage(const uint8_t* data, uint32_t size, bool scalable);
// The in-file data of a page made by AddPage; false when it has none.
bool GR_Texture_PageData(int32_t id, const uint8_t** data, uint32_t* size, bool* scalable);
bool GR_Texture_IsFormatSupported(int32_t kind);
bool GR_Texture_Prepare(int32_t id, bool acceptPending, bool force, bool sync, bool viaGroup);
TextureEntry* GR_Texture_Get(int32_t id, bool acceptPending, bool force, bool sync, bool viaGroup);
Texture* GR_Texture_GetRecord(int32_t id);
// The entry without any loading or lending (null for a free or unknown id).
TextureEntry* GR_Texture_Entry(int32_t id);
// In use, with a record of its own.
bool GR_Texture_IsReady(int32_t id);
// Gives the entry its own record (a finished load): replaces a lent one,
// deletes an earlier own one, takes the texture sizes from the record.
void GR_Texture_SetRecord(int32_t id, Texture* record);
void GR_Texture_Free(int32_t id);
void GR_Texture_FreeTable();
int32_t GR_Texture_Count();

// The page entry of the game's "fallbacktexture" embedded image (null:
// none); its page is lent while a texture is not loaded and there is no
// default sprite frame to lend.
void GR_Texture_SetFallbackPage(const void* pageEntry);

// What the texture load manager and the sprites provide to the table. Any
// member may be null: without `load`, a page stored in the game file gets
// its record again right away and an external page stays unloaded.
struct TextureLoadHooks {
    // Automatic loading on demand (on when null).
    bool (*autoLoad)();
    // Queues (or with `sync` runs) the load of texture `id`, through its
    // dynamic group when `viaGroup`. True when the texture counts as
    // available although it may not be ready (its group is loaded).
    bool (*load)(int32_t id, bool sync, bool viaGroup);
    // Texture id of the default sprite's first frame, -1 when none.
    int32_t (*standIn)();
    // A page of this group gave up its record.
    void (*pageFreed)(int32_t group);
};
void GR_Texture_SetLoadHooks(const TextureLoadHooks& hooks);

// Set by the texture groups: once the TXTR pages are in the table, turns
// each group's page list from TXTR indices into texture ids (`ids[i]` is
// page i's) and gives the listed textures their group and internal mark.
extern void (*g_TextureGroupsRemapPages)(const int32_t* ids, uint32_t count);

// The 1 x 1 white texture of graphics start-up (made when missing).
extern int32_t g_PlainTextureId;
void GR_Texture_EnsurePlain();
