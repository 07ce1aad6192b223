// Sprite records and the sprite table: what the SPRT chunk holds for each
// sprite (frames as texture page entries or own textures, origin, box,
// collision masks, kind, playback speed, optional sequence and nine-slice)
// and the record-level routines the other sprite code builds on. Main
// thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CBitmap32;
class IBitmap;
struct CollisionRect;
struct MaskView;
struct NineSliceGeometry;
struct SpriteCollisionInfo;
class CInstance;
class NineSlice;
class SpriteNineSliceKeeper;
struct CSequence;
struct CSkeletonSprite;

// A mask made at run time (owned bytes).
struct SpriteMask {
    int32_t size = 0;
    uint8_t* data = nullptr;
    // The box the mask was built for (reads stay within it).
    float left = 0, top = 0, right = 0, bottom = 0;
};

// Sprite kinds and collision kinds.
enum : int32_t { kSpriteBitmap = 0, kSpriteVector = 1, kSpriteSkeleton = 2, kSpriteVectorFrames = 3 };
enum : int32_t { kCollisionRect = 0, kCollisionPrecise = 1, kCollisionRotatedRect = 2, kCollisionSkeleton = 3 };

// Frame page entries (graphics/textures/TexturePageEntries.h) lie inside the
// loaded game data, or are owned by the sprite (`ownsPages`) and registered
// as known entries for as long as the sprite holds them.
struct TPE;

class CSprite {
public:
    CSprite();
    virtual ~CSprite();
    CSprite(const CSprite&) = delete;
    CSprite& operator=(const CSprite&) = delete;

    // Fills the sprite from the SPRT record at file offset `record`. False,
    // with `error` saying what is wrong, when the record does not lie whole
    // in the chunk.
    bool LoadFromChunk(const struct SpriteChunk& chunk, uint32_t record, std::string* error);
    void Free();
    void Assign(const CSprite& source);
    void SetNineSlice(NineSlice* slice);
    void ComputeBoundingRadius();
    // Vector data (graphics/vector): a kind-1 or kind-3 block of `size`
    // bytes, and a kind-1 ".qbs" file from the save area or the game
    // directory. False when the block is null or broken (no vector data).
    bool LoadVectorShapes(const uint8_t* block, uint64_t size, int32_t originX, int32_t originY);
    bool LoadVectorFrames(const uint8_t* block, uint64_t size, int32_t originX, int32_t originY, int32_t version);
    bool LoadVectorFile(const char* fileName, int32_t originX, int32_t originY);

    // Run-time loads and edits (SpriteRuntime.cpp). Each keeps the sprite's
    // name and index. asIs: the strip is taken exactly as decoded.
    bool LoadFromFile(const char* fileName, int32_t frames, int32_t collision, bool removeBackground, bool smooth,
                      int32_t originX, int32_t originY, bool asIs);
    bool LoadFromData(const uint8_t* data, uint32_t size, int32_t frames, int32_t collision, bool removeBackground,
                      bool smooth, int32_t originX, int32_t originY, bool asIs);
    bool SetFromPixels(const uint8_t* pixels, int32_t w, int32_t h, int32_t frames, int32_t collision,
                       bool removeBackground, bool smooth, int32_t originX, int32_t originY, bool asIs);
    void LoadStrip(IBitmap* image, bool removeBackground, bool smooth, int32_t frames, bool asIs);
    bool LoadPreEncoded(const uint8_t* data, uint32_t size, int32_t collision, int32_t originX, int32_t originY);
    bool LoadDDS(const uint8_t* data, uint32_t size, int32_t collision, int32_t originX, int32_t originY);
    void SetFromImage(IBitmap* image, bool removeBackground, bool smooth, int32_t originX, int32_t originY,
                      bool asIs);
    void AddFrameFromImage(IBitmap* image, bool removeBackground, bool smooth, bool asIs);
    void AddFromSprite(CSprite& source);
    void SetAlphaFromSprite(const CSprite& source);
    // Free, keeping the name and index.
    void Clear();

    // Frames (textures, page entries, CPU bitmaps).
    void InitTexture(bool preEncoded, bool second);
    void FreeTextures();
    void InitTPE();
    int64_t GetTexture(int32_t frame) const;
    CBitmap32* GenerateBitmapDataForFrame(int32_t frame);
    bool GenerateBitmaps();
    void FreeBitmaps();

    // The page entry of a frame index already wrapped into range; null when
    // the sprite has no page entries or the slot is empty.
    TPE* FramePage(int32_t frame) const { return framePages ? framePages[frame] : nullptr; }
    // The stored mask of a frame (the first one when masks are shared), null
    // when the record stores none.
    const uint8_t* FileMask(int32_t frame) const;
    // Bytes of one mask for the current box.
    int32_t MaskBytes() const;

    // Boxes, generated masks and precise collision (SpriteBoxes.cpp).
    void ComputeBoundingBox();
    void SetBoundingBox(const float box[4]);
    void BuildMasksFromBitmaps();
    void SetCollisionMask(bool separate, int32_t mode, const float box[4], int32_t shape, uint32_t tolerance);
    // Masks of vector sprites: one run-coded stream per mask.
    void DecodeMaskRuns(const uint8_t* const* streams, const uint64_t* streamSizes, bool secondPresent,
                        int32_t count);
    void FreeMasks();
    // The mask of a frame with the box it was built for; false when none.
    bool GetMaskData(int32_t frame, MaskView* out) const;
    // What the precise tests read of the sprite; `geometry` receives the
    // nine-slice borders clamped to the image.
    void CollisionInfo(SpriteCollisionInfo* info, NineSliceGeometry* geometry) const;
    bool PreciseCollisionPoint(int32_t frame, int32_t x, int32_t y, float xscale, float yscale, float angle,
                               float px, float py) const;
    bool PreciseCollisionRectangle(int32_t frame, const CollisionRect& instance, float x, float y,
                                   float xscale, float yscale, float angle, const CollisionRect& rect) const;
    bool PreciseCollisionRectangleInt(int32_t frame, const CollisionRect& instance, int32_t x, int32_t y,
                                      float xscale, float yscale, float angle,
                                      const CollisionRect& rect) const;
    bool PreciseCollisionEllipse(int32_t frame, const CollisionRect& instance, int32_t x, int32_t y,
                                 float xscale, float yscale, float angle, const CollisionRect& ellipse) const;
    bool PreciseCollisionLine(int32_t frame, const CollisionRect& instance, float x, float y, float xscale,
                              float yscale, float angle, float x1, float y1, float x2, float y2) const;
    bool PreciseCollisionLineInt(int32_t frame, const CollisionRect& instance, int32_t x, int32_t y,
                                 float xscale, float yscale, float angle, int32_t x1, int32_t y1, int32_t x2,
                                 int32_t y2) const;
    // Box relative to the instance position (whole-pixel option: inclusive).
    CollisionRect ComputeRotatedBBox(float xscale, float yscale) const;

    // Drawing.
    void Draw(float subimage, float x, float y, float xscale, float yscale, float angle, uint32_t colour,
              float alpha);
    void DrawInstance(CInstance* inst);
    void DrawSimple(float subimage, float x, float y);
    void DrawInstanceSimple(CInstance* inst);
    void DrawStretched(float subimage, float x, float y, float width, float height, uint32_t colour, float alpha);
    void DrawPart(float subimage, float left, float top, float width, float height, float x, float y, float xscale,
                  float yscale, uint32_t colour, float alpha);
    void DrawGeneral(float subimage, float left, float top, float width, float height, float x, float y,
                     float xscale, float yscale, float angle, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4,
                     float alpha);
    void DrawTiled(float subimage, float x, float y, float xscale, float yscale, bool tileAcross, bool tileDown,
                   float left, float top, float width, float height, uint32_t colour, float alpha);
    void DrawPos(float subimage, float x1, float y1, float x2, float y2, float x3, float y3, float x4, float y4,
                 uint32_t colour, float alpha);
    // The drawing of a chosen frame after culling, shared by Draw and
    // DrawInstance (every kind but skeletons), and by DrawSimple and
    // DrawInstanceSimple (`nineFrame`: the frame the nine-slice path uses).
    // The two lines name the failure of the entry and the texture drawer.
    void DrawFrameExt(int32_t frame, float x, float y, float xscale, float yscale, float angle, uint32_t colour,
                      float alpha, const char* entryFailed, const char* textureFailed);
    void DrawFrameSimple(int32_t frame, int32_t nineFrame, float x, float y, const char* entryFailed,
                         const char* textureFailed);

    int32_t generatedMaskCount = 0;
    SpriteMask* generatedMasks = nullptr;
    int32_t bitmapCount = 0;
    CBitmap32** bitmaps = nullptr;
    int32_t ownTextureCount = 0;
    int32_t* ownTextures = nullptr;
    TPE** framePages = nullptr;
    CSkeletonSprite* skeleton = nullptr;
    const uint8_t* fileMasks = nullptr;
    // The box the stored masks were made for (the record's box).
    float fileMaskBox[4] = {0, 0, 0, 0};
    const char* name = nullptr;
    void* vectorShapes = nullptr;
    void* vectorHeader = nullptr;
    void* vectorFrames = nullptr;
    int32_t vectorFrameCount = 0;
    int32_t* vectorFrameExtra = nullptr;
    CSequence* sequence = nullptr;
    NineSlice* nineSlice = nullptr;
    SpriteNineSliceKeeper* nineSliceKeeper = nullptr;
    int32_t vectorShapeCount = 0;
    int32_t bboxMode = 0;
    float bboxLeft = 0, bboxTop = 0, bboxRight = 0, bboxBottom = 0;
    int32_t frameCount = 0;
    int32_t width = 1, height = 1;
    int32_t originX = 0, originY = 0;
    int32_t boundingRadius = 0;
    int32_t preEncodedFormat = 0;
    int32_t ownedPageCount = 0;
    int32_t index = 0;
    int32_t fileMaskCount = 0;
    float playbackSpeed = 30.0f;
    int32_t playbackSpeedType = 0;
    int32_t kind = 0;
    uint8_t fromGameData = 0;
    int32_t collisionKind = 1;
    uint8_t hasGeneratedMasks = 0;
    uint8_t transparent = 1;
    uint8_t smooth = 0;
    uint8_t preload = 1;
    uint8_t separateMasks = 1;
    uint8_t ownsPages = 0;
    // Page-entry count of the file's frame list (the page entries of a
    // skeleton's atlas); equals frameCount for bitmap sprites.
    int32_t framePageCount = 0;
};

// The SPRT chunk inside the game image: every offset a record holds is a
// file offset and is checked against the chunk body before it is read.
struct SpriteChunk {
    const uint8_t* base = nullptr; // the game image
    uint64_t imageSize = 0;
    uint64_t body = 0;             // file offset of the chunk body
    uint64_t length = 0;           // bytes of body
    // Sorted file offsets of the TPAG chunk's entries: a frame's page entry
    // must be one of them (drawing and the page reader treat it as one).
    std::vector<uint32_t> pageEntries;
};

// The sprite table.
// Reads the SPRT chunk into the table. False with `error` set when the chunk
// is broken (the table is then emptied).
bool Sprite_Load(const SpriteChunk& chunk, std::string* error);
// Start-up: textures and page entries of sprites that hold bitmaps.
void Sprite_InitTextures();
// Deletes every sprite and empties the table.
void Sprite_FreeTable();
// The sprite at an index; null for an invalid index or an empty slot.
CSprite* Sprite_Get(int32_t index);
int32_t Sprite_TableCount();
// Index by name, -1 when absent.
int32_t Sprite_Find(const char* name);
// Appends a sprite (owned from now on) under a copy of `name`; its index.
int32_t Sprite_Add(CSprite* sprite, const char* name);
// Deletes the sprite of a slot, leaving the slot empty for good (its pending
// background loads are cancelled); false when there was none.
bool Sprite_Delete(int32_t index);
// The sprite of a slot inside the table, made (and named
// "__newsprite<index>" when the slot has no name) when the slot is empty;
// null past the table.
CSprite* Sprite_EnsureSlot(int32_t index);
// The slots, for reference checks of script arguments.
CSprite* const* Sprite_TableData();
// Replaces the table by sprites the caller keeps (tests; null entries are
// empty slots); they are never deleted by the table.
void Sprite_SetTable(const CSprite* const* table, int32_t count);
int32_t Sprite_GetFrameCount(int32_t index);
// The name, "<undefined>" for an invalid index or an empty slot.
const char* Sprite_GetName(int32_t index);

// x wrapped into [0, m) (x itself when m <= 0).
float Math_WrapPositive(float x, float m);

// Frustum test of a sphere against the current view and projection
// (centre and radius through the world matrix when applyWorld).
bool GR_SphereIsVisible(const float centre[3], float radius, bool applyWorld);

// Registers sphere_is_visible (the game group).
void SpriteDraw_RegisterBuiltins();
