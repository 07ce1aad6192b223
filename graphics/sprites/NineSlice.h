// Nine-slice: the script-visible object (class "NineSlice", object kind 20)
// that cuts a bitmap sprite's frame into corners drawn unscaled and edges
// and centre stretched or tiled; its drawing with a layout cache; and the
// keeper through which a sprite keeps its nine-slice alive across
// collections. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "graphics/sprites/PreciseCollision.h"
#include "vm/ScriptObject.h"

class CSprite;

enum NineSliceMode : int32_t { NINESLICE_STRETCH = 0, NINESLICE_REPEAT = 1, NINESLICE_MIRROR = 2,
                               NINESLICE_BLANK = 3, NINESLICE_HIDE = 4 };

// At most this many quads are laid out for one draw or one cache.
constexpr int32_t kNineSliceMaxQuads = 100000;

// Where a frame's trimmed image sits in the untrimmed frame and on its page.
struct NineSliceFrame {
    float xo = 0, yo = 0, cw = 0, ch = 0; // offsets and crop size in frame pixels
    float px = 0, py = 0, pw = 0, ph = 0; // stored rectangle on the page
    float textureWidth = 1, textureHeight = 1;
};

// One layout vertex: position (signs of the drawn size applied, before the
// origin, rotation and position) and texture coordinates.
struct NineSliceVertex {
    float x, y, u, v;
};

// Borders clamped into the image: none negative, left + right and top +
// bottom at most the size (no centre when they reach it).
NineSliceGeometry NineSlice_ClampBorders(const NineSliceGeometry& g, int32_t width, int32_t height);

// The layout of a W x H frame drawn at (width, height): every region as
// quads of six vertices. direct: all nine stretched quads, empty ones
// included (the path used when every mode is stretch); otherwise the cached
// layout with tiles. At most kNineSliceMaxQuads quads.
void NineSlice_Layout(const NineSliceGeometry& g, int32_t W, int32_t H, const NineSliceFrame& f, float width,
                      float height, bool direct, std::vector<NineSliceVertex>& out);

struct NineSliceCache {
    bool dirty = true;
    float width = 0, height = 0;
    int32_t spriteIndex = -1, frame = -1;
    float originX = 0, originY = 0;
    std::vector<NineSliceVertex> vertices;
};

class NineSlice : public CScriptObject {
public:
    NineSlice();
    ~NineSlice() override;
    void Free(bool keepMap) override;
    void ThreadFree(bool keepMap, GCReleaseList* releaseList) override;

    NineSliceGeometry Geometry() const;
    // Draws a frame of the sprite at the drawn size (negative mirrors), at
    // (x, y) (the layout's top-left with topLeft, else the origin's place).
    void Draw(float x, float y, float width, float height, float angle, uint32_t colour, float alpha, int32_t frame,
              CSprite* sprite, bool topLeft);

    int32_t left = 0, top = 0, right = 0, bottom = 0;
    uint8_t enabled = 0;
    int32_t tileModes[5] = {0, 0, 0, 0, 0};
    NineSliceCache cache;
    // Layouts computed since construction (the cached path only).
    int32_t cacheBuilds = 0;
};

inline NineSlice* NineSlice_FromObject(CScriptObject* o)
{
    return o != nullptr && o->objectKind == OBJECT_KIND_NINESLICE ? static_cast<NineSlice*>(o) : nullptr;
}

// The object a sprite roots so that its nine-slice survives collections:
// kind 7, in the collector's root set while the sprite holds a nine-slice;
// marking it marks the sprite's nine-slice.
class SpriteNineSliceKeeper : public CScriptObject {
public:
    explicit SpriteNineSliceKeeper(CSprite* owner);
    bool Mark(uint32_t* liveBits, int32_t bitCount) override;
    void Free(bool keepMap) override;
    void ThreadFree(bool keepMap, GCReleaseList* releaseList) override;
    CSprite* sprite;
};
