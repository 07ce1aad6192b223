// Drawing of the tilemap, tile and text elements of a layer, for the layer
// walk of the room draw and for the draw_tilemap / draw_tile builtins.
// Main thread only.
#pragma once

#include <cstdint>

#include "graphics/layers/Layer.h"
#include "graphics/layers/LayerManager.h" // g_TilemapGlobalMask

struct TPE;
struct Texture;
struct FontEffects;

// How a tile set's tiles are found on their texture.
struct TilesetDrawInfo {
    bool hasTexture = false; // false: nothing is drawn (missing, or not resident yet)
    bool batched = false;    // quads straight into the batch; else one general draw per tile
    int32_t texture = -1;    // texture id to bind on the batched path
    Texture* record = nullptr; // its record
    TPE* entry = nullptr;    // page entry of the unbatched path (null: the texture's own drawer)
    float uOffset = 0, vOffset = 0; // tile 0's image
    float uSize = 0, vSize = 0;     // one tile image
    float uStep = 0, vStep = 0;     // one tile cell to the next
    float sx = 1, sy = 1;           // page scale of the entry
};


TilesetDrawInfo Tileset_GetDrawInfo(int32_t tileset);

// A tilemap element (kind 5). From the layer walk: `layer` is given, the
// position is the layer offset plus the element position and `depth` is the
// current drawing depth; `x`, `y` are not used. Without a layer (draw_tilemap)
// `x`, `y` and `depth` place it. `rect` (left, top, right, bottom) is the
// visible rectangle the cells are culled against.
void Layer_DrawTilemap(const float rect[4], const CLayer* layer, CLayerTilemapElement* element, float x, float y,
                       float depth);

// One tile word of a tile set at (x, y) in the draw colour and alpha
// (draw_tile).
void Layer_DrawTile(int32_t tileset, uint32_t word, double frame, float x, float y, float depth);

// A tile element (kind 7): a part of a sprite, culled against `rect`
// without the layer offset and drawn with it.
void Layer_DrawTileElement(const float rect[4], const CLayer* layer, const CLayerTileElement* element);

// A text element (kind 9), at the current drawing depth. The draw colour,
// alpha and font are what they were before.
void Layer_DrawText(const CLayerTextElement* element);

// Laid-out text at the origin of the current world transform, clipped to
// the frame when wrapped text overflows it by more than 2 pixels. Frame
// sizes of -1 mean none; `effects` null uses the font's own. The draw
// colour, alpha and current font are restored.
void Text_DrawFramed(const char* text, int32_t font, uint32_t colour, float alpha, int32_t frameWidth,
                     int32_t frameHeight, uint32_t alignment, bool wrap, int32_t wrapMode, float charSpacing,
                     float lineSpacing, float paragraphSpacing, const FontEffects* effects, bool fromSequence);

// Tilemap animation reads frames per tile and frame time from the tile sets.
void Layer_InstallTileSetAnimation();
