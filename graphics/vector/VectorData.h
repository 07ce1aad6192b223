// In-memory model of vector sprites (kinds 1 and 3): shapes already cut into
// triangles, their fills, the kind-1 item table and timeline, and the loaders
// that read them from a SPRT vector block or a ".qbs" file. Main thread only.
//
// Ownership: a kind-1 sprite keeps `VectorItem**` (vectorShapeCount entries)
// in `CSprite::vectorShapes` and its `VectorTimeline*` in `vectorHeader`; a
// kind-3 sprite keeps `VectorShape**` (vectorFrameCount entries) in
// `vectorFrames` and one shape index per frame in `vectorFrameExtra`
// (frameCount entries). Everything is built by the loaders, checked against
// the block while it is read (every index names something that exists), and
// freed by Vector_Free. Use the accessors below instead of casting.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class CSprite;
struct Texture;
// The per-shape vertex cache (graphics/vector, the renderer's); null until
// the shape is first drawn through the cache.
struct VectorCacheMap;

enum : int32_t { kVectorFillSolid = 1, kVectorFillGradient = 2, kVectorFillBitmap = 3 };
enum : int32_t { kVectorItemEmpty = 0, kVectorItemShape = 1, kVectorItemBitmap = 2 };

// 4x4 row-major matrix used with row vectors: the stored affine a..f becomes
// rows (a, d, 0, 0), (b, e, 0, 0), (0, 0, 1, 0), (c, f, 0, 1).
struct VectorMatrix {
    float m[16];
};

struct VectorPoint {
    float x, y;
};
struct VectorTriangle {
    uint16_t a, b, c;
};
struct VectorEdge {
    uint16_t a, b;
};

struct VectorGradientStop {
    int32_t ratio;   // 0-255, ascending
    uint32_t colour; // colour word (red in the low byte)
};

// One fill style. Fields beyond `kind` are meaningful by kind.
struct VectorFill {
    VectorFill() = default;
    VectorFill(const VectorFill&) = delete;
    VectorFill& operator=(const VectorFill&) = delete;
    ~VectorFill(); // frees the ramp texture

    int32_t kind = 0;
    // Solid.
    uint32_t colour = 0;
    // Gradient: 0 linear, 1 radial (others get no texture). The matrix maps
    // shape coordinates to gradient space (-16384..16384).
    int32_t gradientKind = 0;
    int32_t pageIndex = -1; // index into CSprite::framePages, -1 none
    std::vector<VectorGradientStop> stops;
    int32_t textureId = -1;
    Texture* texture = nullptr;
    // Bitmap: kinds 0 and 2 repeat, 1 and 3 clamp ((bitmapKind & ~2) != 0).
    // itemIndex names a bitmap item of the table, -1 none (always -1 in
    // kind 3). The matrix maps shape coordinates to bitmap pixels.
    int32_t bitmapKind = 0;
    int32_t bitmapId = 0;
    int32_t itemIndex = -1;
    VectorMatrix matrix {};
};

struct VectorSubshape {
    std::vector<VectorPoint> points;
    std::vector<uint32_t> colours; // per point, for gradients baked into vertex colours
    std::vector<VectorEdge> pairs; // kept, not drawn
    std::vector<VectorTriangle> triangles;
    std::vector<VectorPoint> linePoints;
    std::vector<VectorTriangle> lineTriangles; // indices into linePoints
    std::vector<VectorEdge> aaEdges;           // indices into points
    std::vector<VectorPoint> aaOffsets;        // per point, outward at width 1
    std::vector<VectorEdge> lineAaEdges;       // indices into linePoints
    std::vector<VectorPoint> lineAaOffsets;    // per line point
    int32_t reserved = 0;
    int32_t fillIndex = -1; // into the group's fills, negative none
    int32_t lineIndex = -1; // into the group's lineColours, negative none
};

struct VectorStyleGroup {
    std::vector<VectorSubshape> subshapes;
    std::vector<std::unique_ptr<VectorFill>> fills; // null: a fill of another kind
    std::vector<uint32_t> lineColours;
};

struct VectorShape {
    VectorShape() = default;
    VectorShape(const VectorShape&) = delete;
    VectorShape& operator=(const VectorShape&) = delete;
    ~VectorShape(); // detaches the cache (VectorShape_FreeCache) first

    std::vector<VectorStyleGroup> groups;
    float left = 0, right = 0, top = 0, bottom = 0;
    int32_t fillVertexCount = 0;  // 3 x drawable fill and line triangles
    int32_t totalVertexCount = 0; // plus six per anti-aliasing edge
    uint8_t needsTexture = 0;
    VectorCacheMap* cacheMap = nullptr;
};

struct VectorBitmap {
    VectorBitmap() = default;
    VectorBitmap(const VectorBitmap&) = delete;
    VectorBitmap& operator=(const VectorBitmap&) = delete;
    ~VectorBitmap(); // frees the texture

    int32_t textureId = -1;
    Texture* texture = nullptr;
    int32_t pageIndex = -1; // into CSprite::framePages, -1 none
    int32_t width = 0, height = 0;
};

struct VectorItem {
    int32_t kind = kVectorItemEmpty;
    int32_t id = 0;
    std::unique_ptr<VectorShape> shape;   // kind 1
    std::unique_ptr<VectorBitmap> bitmap; // kind 2
};

struct VectorDisplayEntry {
    int32_t drawn = 0;     // 0: draws nothing, still masks
    int32_t itemIndex = 0; // checked at load: inside the item table
    int32_t depth = 0;
    int32_t clipDepth = 0;   // > 0: clips later entries of depth <= clipDepth
    int32_t multiply[4] {};  // red, green, blue, alpha; 256 unchanged
    int32_t add[4] {};       // red, green, blue, alpha
    float left = 0, right = 0, top = 0, bottom = 0; // pixels
    VectorMatrix matrix {};  // shape units
};

struct VectorFrame {
    std::vector<VectorDisplayEntry> entries;
    float left = 0, right = 0, top = 0, bottom = 0; // pixels
};

struct VectorTimeline {
    std::vector<VectorFrame> frames;
    int32_t reserved = 0;
    float left = 0, right = 0, top = 0, bottom = 0; // pixels
    int32_t frameCount = 0;
};

// Accessors (null when out of range or the sprite holds no such data).
VectorItem* Vector_Item(const CSprite* sprite, int32_t index);
VectorTimeline* Vector_Timeline(const CSprite* sprite);
// Kind 3: the shape shown by a frame index already wrapped into range.
VectorShape* Vector_FrameShape(const CSprite* sprite, int32_t frame);

// Loaders. `available` bytes from `data` form the block; a block that does
// not hold what it says, or names what does not exist, leaves the sprite
// without vector data and returns false.
bool Vector_LoadShapes(CSprite* sprite, const uint8_t* data, uint64_t available, int32_t originX, int32_t originY);
bool Vector_LoadFrames(CSprite* sprite, const uint8_t* data, uint64_t available, int32_t originX, int32_t originY,
                       int32_t version);
// A kind-1 block from a ".qbs" file: the save area first, then the game
// directory. True (and kind 1) when it loaded.
bool Vector_LoadFile(CSprite* sprite, const char* fileName, int32_t originX, int32_t originY);
void Vector_Free(CSprite* sprite);

// Sets the two vertex counts and the needs-texture flag.
bool VectorShape_CountVertices(VectorShape* shape);
// Detaches the shape's cached vertex buffers and deletes its cache map
// (cacheMap null afterwards). Defined by the vertex cache.
void VectorShape_FreeCache(VectorShape* shape);

// Fill textures.
uint32_t VectorFill_RampColour(const VectorFill* gradient, int32_t t);
void VectorFill_CreateGradientTexture(VectorFill* gradient);
// Encodings 0-9; null for absent parts. Sets the bitmap's texture and size
// when pixels come out; otherwise leaves it without texture.
void VectorFill_CreateBitmapTexture(VectorBitmap* bitmap, int32_t format, int32_t width, int32_t height,
                                    int32_t length1, int32_t length2, const uint8_t* data1, const uint8_t* data2,
                                    const uint8_t* palette, int32_t paletteLength, const uint8_t* jpegTables,
                                    int32_t jpegTablesLength);
