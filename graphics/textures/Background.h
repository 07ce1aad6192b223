// Backgrounds of the game file, used as tilesets: the BGND table, their
// textures and page entries, and drawing a part of one.
#pragma once

#include <cstdint>
#include <vector>

#include "graphics/textures/TexturePageEntries.h"

class ChunkView;

// A CPU image a background may carry (32-bit pixels, rows packed); the
// game file's backgrounds have none.
struct BackgroundBitmap {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

struct CBackground {
    int32_t width = 0, height = 0;
    uint8_t transparent = 0, smooth = 0, preload = 0;
    int32_t texture = -1;
    BackgroundBitmap* bitmap = nullptr;
    TPE* pageEntry = nullptr;
    uint8_t ownsPageEntry = 0;
    int32_t tileWidth = 0, tileHeight = 0;
    int32_t separatorX = 0, separatorY = 0;
    int32_t borderX = 0, borderY = 0;
    int32_t tileColumns = 0;
    int32_t frameCount = 0;
    int32_t tileCount = 0;
    int32_t colmask = -1; // sprite whose collision mask the tile set's maps use; -1 none
    int64_t frameLength = 0;
    // tileCount rows of frameCount tile indices, in the game file (unaligned).
    const uint8_t* animation = nullptr;

    void InitTexture();
    void CreateTPE();
    // angle in degrees.
    bool DrawGeneral(float left, float top, float width, float height, float x, float y, float xscale,
                     float yscale, float angle, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float alpha);
    void Free();
};

// Reads the chunk into the table; a broken one is refused naming the chunk.
bool BGND_Load(const ChunkView& v);
void Background_FreeTable();
int32_t Background_Count();
// Null for an index outside the table or an empty slot.
CBackground* Background_Get(int32_t index);
// Frees the background and its name, leaving the slot empty; false for an
// index outside the table or an empty slot.
bool Background_Delete(int32_t index);
// "<undefined>" for an index outside the table or an empty slot.
const char* Background_GetName(int32_t index);
// Start-up: each background's texture and page entry.
void Tileset_InitTextures();
// Frame f of tile t's animation, -1 outside the table.
int32_t Background_AnimationTile(const CBackground* b, int32_t tile, int32_t frame);
