// The sprite side of boxes, generated masks and precise collision: the
// record's fields handed to the mask and collision routines.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "graphics/device/Bitmap.h"
#include "graphics/sprites/NineSlice.h"
#include "graphics/sprites/PreciseCollision.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/sprites/SpriteMasks.h"
#include "graphics/sprites/SpriteServices.h"
#include "graphics/vector/VectorData.h"

namespace {

MaskBox BoxOf(const CSprite& s) { return MaskBox {s.bboxLeft, s.bboxTop, s.bboxRight, s.bboxBottom}; }

void SetBox(CSprite& s, const MaskBox& b)
{
    s.bboxLeft = b.left;
    s.bboxTop = b.top;
    s.bboxRight = b.right;
    s.bboxBottom = b.bottom;
}

// A null or invalid bitmap gives an empty FramePixels instead of being skipped, so lists built
// from frames keep one entry per frame and their indexes still match.
FramePixels PixelsOf(const CBitmap32* b)
{
    if (b == nullptr || !b->valid) return FramePixels {};
    return FramePixels {b->pixels, b->width, b->height};
}

// Stores generated masks in the record's own form.
void StoreMasks(CSprite& s, const std::vector<GeneratedMask>& masks)
{
    // An empty list leaves the sprite's fields alone. The pointer below is overwritten without a
    // delete, so FreeMasks has to run before this, as it does in each caller here.
    if (masks.empty()) return;
    s.generatedMasks = new SpriteMask[masks.size()];
    s.generatedMaskCount = int32_t(masks.size());
    for (size_t i = 0; i < masks.size(); ++i) {
        SpriteMask& m = s.generatedMasks[i];
        m.size = int32_t(masks[i].bytes.size());
        // The spare byte keeps the allocation from being zero-length. It is not counted in size
        // and is left unset.
        m.data = new uint8_t[masks[i].bytes.size() + 1];
        // The data pointer of an empty vector may be null, which memcpy must not be given even for
        // zero bytes.
        if (!masks[i].bytes.empty()) memcpy(m.data, masks[i].bytes.data(), masks[i].bytes.size());
        m.left = masks[i].box.left;
        m.top = masks[i].box.top;
        m.right = masks[i].box.right;
        m.bottom = masks[i].box.bottom;
    }
    s.hasGeneratedMasks = 1;
}

// Trims each owned page entry to its frame's pixels with non-zero alpha.
// The trimmed place is taken from the untrimmed one (page position less
// the current offsets), so that trimming twice changes nothing more.
void TrimOwnPages(CSprite& s)
{
    // The smallest of the four counts keeps j inside framePages and bitmaps alike. The caller has
    // already checked that both arrays exist.
    const int32_t n = std::min({s.frameCount, s.framePageCount, s.ownedPageCount, s.bitmapCount});
    for (int32_t j = 0; j < n; ++j) {
        TPE* entry = s.framePages[j];
        const CBitmap32* b = s.bitmaps[j];
        if (entry == nullptr || b == nullptr) continue;
        // The entry is edited as eleven 16-bit values in a local copy. Values 8 to 10 go back
        // unchanged.
        int16_t f[11];
        memcpy(f, entry, sizeof f);
        const FramePixels frame = PixelsOf(b);
        MaskBox opaque;
        // With page x 100 and offset 0 the base is 100; an opaque left edge of 5 then gives page x
        // 105 and offset 5. A second pass computes 105 - 5 = 100 again and ends at the same place.
        const int32_t baseX = f[0] - f[4], baseY = f[1] - f[5];
        if (Mask_OpaqueBox(&frame, 1, 0, &opaque)) {
            const int16_t l = int16_t(opaque.left), t = int16_t(opaque.top);
            // Box edges are inclusive, hence the + 1: columns 5 to 12 are 8 pixels wide.
            const int16_t w = int16_t(opaque.right - opaque.left + 1), h = int16_t(opaque.bottom - opaque.top + 1);
            f[0] = int16_t(baseX + l);
            f[1] = int16_t(baseY + t);
            f[2] = f[6] = w;
            f[3] = f[7] = h;
            f[4] = l;
            f[5] = t;
        } else {
            // Without an opaque box the entry returns to its untrimmed position with zero offsets
            // and a 1 by 1 size in f[6] and f[7], while f[2] and f[3] keep their values.
            f[0] = int16_t(baseX);
            f[1] = int16_t(baseY);
            f[4] = f[5] = 0;
            f[6] = f[7] = 1;
        }
        memcpy(entry, f, sizeof f);
    }
}

} // namespace

// Releases what StoreMasks allocated and resets the count and flag, so it can be called
// repeatedly. Afterwards GetMaskData falls back to the masks stored in the record.
void CSprite::FreeMasks()
{
    for (int32_t i = 0; i < generatedMaskCount; ++i) delete[] generatedMasks[i].data;
    delete[] generatedMasks;
    generatedMasks = nullptr;
    generatedMaskCount = 0;
    hasGeneratedMasks = 0;
}

// Works by bboxMode: 2 keeps the box set by hand, 1 takes the full image or the skeleton's bounds,
// and 0 scans the bitmaps. The steps run in order and later ones may replace an earlier box;
// vector kinds end with the extents of their shapes in both mode 0 and mode 1. The radius is
// refreshed first, even in mode 2.
void CSprite::ComputeBoundingBox()
{
    ComputeBoundingRadius();
    if (bboxMode == 2) return;
    if (!transparent || bboxMode == 1) {
        if (kind != kSpriteSkeleton) {
            // Right and bottom are inclusive, so a 32 by 16 image gives 0, 0, 31, 15.
            SetBox(*this, MaskBox {0, 0, float(width - 1), float(height - 1)});
        } else if (float b[4]; Skeleton_MeasureBounds(this, b)) {
            // Bounds measured before any skeleton draw are still y-up.
            const float flip = Skeleton_YDown() ? 1.0f : -1.0f;
            SetBox(*this, MaskBox {b[0], b[1] * flip, b[2], b[3] * flip});
        }
    }
    // This does not return, so a vector sprite without frames can still get its box from its shape
    // data below.
    if (frameCount <= 0) SetBox(*this, MaskBox {});
    if (kind == kSpriteVector) {
        if (const VectorTimeline* t = Vector_Timeline(this))
            SetBox(*this, MaskBox {t->left, t->top, t->right, t->bottom});
        return;
    }
    if (kind == kSpriteVectorFrames) {
        const auto* const* shapes = static_cast<const VectorShape* const*>(vectorFrames);
        if (shapes == nullptr || vectorFrameCount <= 0) return;
        // Starts from the first shape and grows to the union of all frames, so one box covers the
        // whole animation. The array must hold vectorFrameCount non-null shapes.
        MaskBox b {shapes[0]->left, shapes[0]->top, shapes[0]->right, shapes[0]->bottom};
        for (int32_t i = 1; i < vectorFrameCount; ++i) {
            b.left = std::min(b.left, shapes[i]->left);
            b.top = std::min(b.top, shapes[i]->top);
            b.right = std::max(b.right, shapes[i]->right);
            b.bottom = std::max(b.bottom, shapes[i]->bottom);
        }
        SetBox(*this, b);
        return;
    }
    if (bboxMode != 0 || kind == kSpriteSkeleton) return;
    // Remembers whether the bitmaps were made just for this measurement, so that they are freed
    // afterwards while bitmaps the sprite already held stay.
    const bool made = bitmaps == nullptr;
    if (made && !GenerateBitmaps()) {
        // A failed run may have made some of the bitmaps; they are dropped and the previous box
        // stays.
        FreeBitmaps();
        return;
    }
    // Starts inside out so that the first frame's bounds take over. For a 32 pixel wide sprite,
    // left starts at 31 and right at 0; frames opaque over 4 to 20 and 6 to 25 give 4 to 25.
    MaskBox b {float(width - 1), float(height - 1), 0, 0};
    bool any = false;
    for (int32_t i = 0; i < bitmapCount; ++i) {
        if (bitmaps[i] == nullptr) continue;
        float r[4];
        bitmaps[i]->GetOpaqueBounds(r);
        b.left = std::min(b.left, r[0]);
        b.top = std::min(b.top, r[1]);
        b.right = std::max(b.right, r[2]);
        b.bottom = std::max(b.bottom, r[3]);
        any = true;
    }
    // If all bitmap slots were null, the inside-out starting box must not be stored.
    if (any) SetBox(*this, b);
    if (made) FreeBitmaps();
}

// Takes effect in mode 2 alone. Generated masks are built for a particular box, so a change
// rebuilds them, while an equal box returns early and spares that work.
void CSprite::SetBoundingBox(const float box[4])
{
    if (bboxMode != 2) return;
    const MaskBox b {box[0], box[1], box[2], box[3]};
    if (b == BoxOf(*this)) return;
    SetBox(*this, b);
    BuildMasksFromBitmaps();
}

// Old masks go before the checks, so a sprite that fails one of them is left with no generated
// masks rather than ones for an outdated box. The bitmapCount check keeps the loop below within
// the array.
void CSprite::BuildMasksFromBitmaps()
{
    FreeMasks();
    if (collisionKind != kCollisionPrecise || !transparent || frameCount <= 0 || kind != kSpriteBitmap ||
        bitmaps == nullptr || bitmapCount < frameCount)
        return;
    if (framePages != nullptr && !ownsPages) return;
    std::vector<GeneratedMask> masks;
    masks.reserve(size_t(frameCount));
    // Makes one mask per frame even when separateMasks is off; GetMaskData then uses the first
    // one.
    for (int32_t j = 0; j < frameCount; ++j) masks.push_back(Mask_FromAlpha(PixelsOf(bitmaps[j]), BoxOf(*this)));
    StoreMasks(*this, masks);
}

// Other kinds return before FreeMasks and keep their masks. A bitmap sprite whose page entries it
// does not own loses its generated masks but keeps its mode and box.
void CSprite::SetCollisionMask(bool separate, int32_t mode, const float box[4], int32_t shape, uint32_t tolerance)
{
    if (kind != kSpriteBitmap) return;
    FreeMasks();
    if (framePages != nullptr && !ownsPages) return;
    std::vector<CBitmap32*> temporary;
    const bool haveBitmaps = bitmaps != nullptr && bitmapCount >= frameCount;
    // Pixels are needed to find the box (mode 0) or to shape a mask that is not a plain rectangle.
    // A rectangle with a given box skips the cost of generating bitmaps.
    if (!haveBitmaps && (mode == 0 || shape != MASK_SHAPE_RECTANGLE))
        for (int32_t i = 0; i < frameCount; ++i) temporary.push_back(GenerateBitmapDataForFrame(i));
    std::vector<FramePixels> frames(size_t(std::max(frameCount, 0)));
    for (int32_t i = 0; i < frameCount; ++i)
        frames[i] = PixelsOf(haveBitmaps ? bitmaps[i] : (size_t(i) < temporary.size() ? temporary[i] : nullptr));
    bboxMode = mode;
    const CollisionMaskResult r = Mask_CollisionMask(frames.data(), frameCount, width, height, separate, mode,
                                                     MaskBox {box[0], box[1], box[2], box[3]}, shape, tolerance);
    SetBox(*this, r.box);
    // TrimOwnPages reads the sprite's own bitmaps, so the temporary ones cannot serve it. Entries
    // that are not owned lie in the loaded game data and are not edited.
    if (mode == 0 && haveBitmaps && ownsPages && framePages != nullptr) TrimOwnPages(*this);
    StoreMasks(*this, r.masks);
    // The temporary bitmaps must last until the masks have been computed from their pixels. Null
    // entries are harmless to delete.
    for (CBitmap32* b : temporary) delete b;
}

void CSprite::DecodeMaskRuns(const uint8_t* const* streams, const uint64_t* streamSizes, bool secondPresent,
                             int32_t count)
{
    // Missing input returns before FreeMasks, so existing masks survive. Past this point they are
    // dropped, even when no new ones are decoded.
    if (streams == nullptr || streamSizes == nullptr || !secondPresent) return;
    FreeMasks();
    if (collisionKind != kCollisionPrecise || count <= 0) return;
    std::vector<GeneratedMask> masks;
    // Each stream is decoded against the current box, so the box must be set before this call.
    // Both arrays need count entries.
    for (int32_t i = 0; i < count; ++i) masks.push_back(Mask_DecodeRuns(streams[i], size_t(streamSizes[i]), BoxOf(*this)));
    StoreMasks(*this, masks);
}

bool CSprite::GetMaskData(int32_t frame, MaskView* out) const
{
    *out = MaskView {};
    // The % operator keeps the sign of f, so negative frames need the correction: with n = 4,
    // frame -1 becomes 3 and frame 5 becomes 1.
    auto wrap = [](int32_t f, int32_t n) {
        const int32_t m = f % n;
        return m < 0 ? m + n : m;
    };
    // Generated masks take precedence over the record's stored ones, and each comes with the box
    // it was built for, which may differ from the sprite's current box.
    if (generatedMasks != nullptr && generatedMaskCount > 0) {
        const SpriteMask& m = generatedMasks[separateMasks ? wrap(frame, generatedMaskCount) : 0];
        if (m.data == nullptr) return false;
        *out = MaskView {m.data, size_t(std::max(m.size, 0)), MaskBox {m.left, m.top, m.right, m.bottom}};
        return true;
    }
    MaskSource source;
    source.stored = fileMasks;
    source.storedCount = fileMaskCount;
    // Uses the record's box, not the current one: the layout of the stored bytes is fixed, while
    // the sprite's box may since have changed.
    source.storedBox = MaskBox {fileMaskBox[0], fileMaskBox[1], fileMaskBox[2], fileMaskBox[3]};
    // The loader checked that every stored mask lies in the chunk.
    source.storedSize = size_t(std::max(fileMaskCount, 0)) * MaskBox_ByteSize(source.storedBox);
    source.separate = separateMasks != 0;
    return Mask_Select(source, frame, out);
}

// When nine-slicing is enabled, info keeps a pointer to the caller's geometry, so geometry must
// live as long as info is used. Otherwise geometry is left untouched and the pointer is null.
void CSprite::CollisionInfo(SpriteCollisionInfo* info, NineSliceGeometry* geometry) const
{
    info->width = width;
    info->height = height;
    info->originX = float(originX);
    info->originY = float(originY);
    info->bbox = BoxOf(*this);
    info->frameCount = frameCount;
    info->collisionKind = collisionKind;
    info->nineSlice = nullptr;
    if (nineSlice != nullptr && nineSlice->enabled) {
        *geometry = NineSlice_ClampBorders(nineSlice->Geometry(), width, height);
        info->nineSlice = geometry;
    }
}

namespace {

// The collision view of a sprite and its frame's mask, for one test.
struct Prepared {
    SpriteCollisionInfo info;
    NineSliceGeometry geometry;
    MaskView mask;
    bool hasMask;
    // info may point at this object's own geometry, so a copy would still refer to the original.
    // The tests below build it as a local and use it in place.
    Prepared(const CSprite& s, int32_t frame)
    {
        s.CollisionInfo(&info, &geometry);
        hasMask = s.GetMaskData(frame, &mask);
    }
    // Null tells the collision routines that the frame has no mask.
    const MaskView* Mask() const { return hasMask ? &mask : nullptr; }
};

} // namespace

// As in the tests that follow, frame serves just to pick the mask; the shared routine gets the
// prepared view and the remaining arguments unchanged.
bool CSprite::PreciseCollisionPoint(int32_t frame, int32_t x, int32_t y, float xscale, float yscale, float angle,
                                    float px, float py) const
{
    const Prepared p(*this, frame);
    return Sprite_PreciseCollisionPoint(p.info, p.Mask(), x, y, xscale, yscale, angle, px, py);
}

bool CSprite::PreciseCollisionRectangle(int32_t frame, const CollisionRect& instance, float x, float y, float xscale,
                                        float yscale, float angle, const CollisionRect& rect) const
{
    const Prepared p(*this, frame);
    return Sprite_PreciseCollisionRectangle(p.info, p.Mask(), instance, x, y, xscale, yscale, angle, rect);
}

// Keeps the position in whole numbers all the way to the integer routine, with no conversion to
// float here.
bool CSprite::PreciseCollisionRectangleInt(int32_t frame, const CollisionRect& instance, int32_t x, int32_t y,
                                           float xscale, float yscale, float angle, const CollisionRect& rect) const
{
    const Prepared p(*this, frame);
    return Sprite_PreciseCollisionRectangleInt(p.info, p.Mask(), instance, x, y, xscale, yscale, angle, rect);
}

bool CSprite::PreciseCollisionEllipse(int32_t frame, const CollisionRect& instance, int32_t x, int32_t y,
                                      float xscale, float yscale, float angle, const CollisionRect& ellipse) const
{
    const Prepared p(*this, frame);
    return Sprite_PreciseCollisionEllipse(p.info, p.Mask(), instance, x, y, xscale, yscale, angle, ellipse);
}

bool CSprite::PreciseCollisionLine(int32_t frame, const CollisionRect& instance, float x, float y, float xscale,
                                   float yscale, float angle, float x1, float y1, float x2, float y2) const
{
    const Prepared p(*this, frame);
    return Sprite_PreciseCollisionLine(p.info, p.Mask(), instance, x, y, xscale, yscale, angle, x1, y1, x2, y2);
}

bool CSprite::PreciseCollisionLineInt(int32_t frame, const CollisionRect& instance, int32_t x, int32_t y,
                                      float xscale, float yscale, float angle, int32_t x1, int32_t y1, int32_t x2,
                                      int32_t y2) const
{
    const Prepared p(*this, frame);
    return Sprite_PreciseCollisionLineInt(p.info, p.Mask(), instance, x, y, xscale, yscale, angle, x1, y1, x2, y2);
}

// Needs no frame mask, so it fills the collision view directly instead of using Prepared. No angle
// is taken; the result depends on the scales, the sprite's fields and the global whole-pixel
// option.
CollisionRect CSprite::ComputeRotatedBBox(float xscale, float yscale) const
{
    SpriteCollisionInfo info;
    NineSliceGeometry geometry;
    CollisionInfo(&info, &geometry);
    return Sprite_ComputeRotatedBBox(info, xscale, yscale, g_CollisionWholePixel);
}
