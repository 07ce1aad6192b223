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
};

// texture_debug_messages: 0 off; 2 also logs textures of no group.
extern int32_t g_TextureDebugLevel;

int32_t GR_Texture_AllocSlot();
int32_t GR_Texture_Create(int32_t width, int32_t height, bool renderTarget, int32_t kind);
int32_t GR_Texture_CreateFromPixels(int32_t width, int32_t height, const uint8_t* pixels, uint64_t size,
                                    int32_t kind, uint32_t flags);
bool GR_Texture_IsFormatSupported(int32_t kind);
bool GR_Texture_Prepare(int32_t id, bool acceptPending, bool force, bool sync, bool viaGroup);
TextureEntry* GR_Texture_Get(int32_t id, bool acceptPending, bool force, bool sync, bool viaGroup);
Texture* GR_Texture_GetRecord(int32_t id);
void GR_Texture_Free(int32_t id);
void GR_Texture_FreeTable();
int32_t GR_Texture_Count();
// The entry of an id inside the table (in use or not), else null; starts
// nothing.
TextureEntry* GR_Texture_EntryAt(int32_t id);

// The 1 x 1 white texture of graphics start-up (made when missing).
extern int32_t g_PlainTextureId;
void GR_Texture_EnsurePlain();
