// Frames of a sprite: own textures and whole-texture page entries of sprites
// that hold CPU bitmaps, the frame lookup, and frames read back from their
// texture pages into CPU bitmaps.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "Platform/MemoryManager.h"
#include "graphics/device/Bitmap.h"
#include "graphics/device/ReadBack.h"
#include "graphics/device/Surface.h"
#include "graphics/device/Texture.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/textures/TexturePageEntries.h"
#include "graphics/textures/TextureTable.h"
#include "vm/Error.h"

namespace {

// Moves sprite frames between CPU bitmaps and textures. InitTexture uploads the bitmaps as own
// textures, and InitTPE then wraps each texture in a page entry that covers all of it, so
// InitTexture has to run first. In the other direction, GenerateBitmaps reads each frame back from
// its page and rebuilds it at untrimmed size. ownsPages tells whether the page table was made here
// and may be deleted; a table the sprite does not own is left alone.
constexpr int32_t kFormatRGBA8 = 6;

// The eleven 16-bit fields of a page-entry record.
struct PageFields {
    int16_t x, y, w, h, xOffset, yOffset, cropW, cropH, origW, origH, page;
};

PageFields ReadFields(TPE* entry)
{
    PageFields f;
    memcpy(&f, entry, sizeof f);
    return f;
}

} // namespace

void CSprite::FreeTextures()
{
    for (int32_t i = 0; i < ownTextureCount; ++i) {
        if (ownTextures[i] < 0) continue;
        GR_Texture_Free(ownTextures[i]);
        // Marking the slot keeps a second call from freeing the same id again. The array and its
        // count stay in place.
        ownTextures[i] = -1;
    }
}

void CSprite::InitTexture(bool preEncoded, bool second)
{
    FreeTextures();
    // A sprite with pages it does not own needs no own textures, so it stops after giving up any
    // it had.
    if (framePages && !ownsPages) return;
    if (frameCount < 0) return;
    delete[] ownTextures;
    // The new array is uninitialised, and the loop below writes every slot, with -1 for a frame
    // that has no bitmap or no pixels.
    ownTextures = frameCount > 0 ? new int32_t[size_t(frameCount)] : nullptr;
    ownTextureCount = frameCount;
    for (int32_t i = 0; i < frameCount; ++i) {
        CBitmap32* b = i < bitmapCount ? bitmaps[i] : nullptr;
        int32_t id = -1;
        if (b && b->pixels) {
            if (preEncoded)
                id = GR_Texture_CreateFromPixels(b->width, b->height, reinterpret_cast<const uint8_t*>(b->pixels),
                                                 b->byteSize, preEncodedFormat, 0x80u | (second ? 0x100u : 0u));
            else
                id = GR_Texture_CreateFromPixels(b->width, b->height, reinterpret_cast<const uint8_t*>(b->pixels),
                                                 uint64_t(b->width) * uint64_t(b->height) * 4, kFormatRGBA8, 0);
        }
        ownTextures[i] = id;
        // With preload set, the texture is fetched at once, but only after GR_Texture_Prepare has
        // answered true.
        if (id >= 0 && preload && GR_Texture_Prepare(id, false, false, false, false))
            GR_Texture_Get(id, false, false, false, false);
    }
}

// Replaces the sprite's own page table with one entry per bitmap. The entries store texture ids,
// so this must run again whenever InitTexture has made new ones.
void CSprite::InitTPE()
{
    if (framePages && !ownsPages) return;
    if (framePages) {
        for (int32_t i = 0; i < ownedPageCount; ++i) {
            if (!framePages[i]) continue;
            // The entry leaves the register before it is deleted, so the register is not left with
            // a dangling pointer.
            TexturePage_Unregister(framePages[i]);
            delete framePages[i];
        }
        delete[] framePages;
        framePages = nullptr;
    }
    ownedPageCount = 0;
    framePageCount = 0;
    if (bitmapCount <= 0) {
        ownsPages = 1;
        return;
    }
    framePages = new TPE*[size_t(bitmapCount)];
    for (int32_t i = 0; i < bitmapCount; ++i) {
        const CBitmap32* b = bitmaps[i];
        const int16_t w = b ? int16_t(b->width) : 0, h = b ? int16_t(b->height) : 0;
        const int16_t page = int16_t(i < ownTextureCount ? ownTextures[i] : -1);
        // The entry starts at (0, 0) with no offsets, and its stored, crop and untrimmed sizes are
        // all the bitmap's own, so nothing is trimmed or scaled. A missing bitmap gives an entry
        // of size 0.
        auto* entry = new TPE{0, 0, w, h, 0, 0, w, h, w, h, page};
        TexturePage_Register(entry);
        framePages[i] = entry;
    }
    ownsPages = 1;
    ownedPageCount = bitmapCount;
    framePageCount = bitmapCount;
}

// Returns a page entry's address when the sprite has a page table, else an own texture id, with -1
// for none. The frame wraps both ways: with 4 frames, -1 means frame 3.
int64_t CSprite::GetTexture(int32_t frame) const
{
    if (kind == kSpriteVector || kind == kSpriteVectorFrames || frameCount <= 0) return -1;
    int32_t i = frame % frameCount;
    if (i < 0) i += frameCount;
    if (framePages) {
        // A skeleton's frames run past its atlas entries: those have none.
        if (i >= framePageCount) return -1;
        return framePages[i] ? int64_t(reinterpret_cast<uintptr_t>(framePages[i])) : -1;
    }
    return ownTextures && i < ownTextureCount ? int64_t(ownTextures[i]) : -1;
}

CBitmap32* CSprite::GenerateBitmapDataForFrame(int32_t frame)
{
    // Frames are not wrapped here; one out of range gives null.
    if (kind != kSpriteBitmap || frame < 0 || frame >= frameCount) return nullptr;
    TPE* entry = frame < framePageCount && framePages ? framePages[frame] : nullptr;
    if (!entry) return nullptr;
    const PageFields f = ReadFields(entry);
    TextureEntry* tex = GR_Texture_Get(f.page, false, false, true, false);
    if (!tex || !tex->record) return nullptr;
    if (tex->record->kind != kFormatRGBA8) {
        VM_Error("GenerateBitmapDataForFrame() - can't use texture with format %s, must be %s",
                 GR_Surface_FormatName(tex->record->kind), "surface_rgba8unorm");
        return nullptr;
    }
    if (f.w <= 0 || f.h <= 0 || f.cropW <= 0 || f.cropH <= 0) return nullptr;
    // The pixels come back as w by h without padding between rows. They belong to this method, so
    // each exit from here on has to free them.
    uint8_t* rect = GR_Texture_ReadRect(tex->record, f.x, f.y, f.w, f.h);
    if (!rect) return nullptr;
    // Page-to-frame scale of a rectangle stored reduced. Offsets, crop and
    // untrimmed sizes are frame pixels already: only the sampling scales.
    const float sx = float(f.cropW) / float(f.w), sy = float(f.cropH) / float(f.h);
    // The result is at least as large as the crop, which keeps the shifted offsets below from
    // going negative.
    const int32_t W = std::max<int32_t>(f.cropW, f.origW);
    const int32_t H = std::max<int32_t>(f.cropH, f.origH);
    // Untrimmed sizes past any texture are a broken entry.
    if (W > kMaxSetupDimension || H > kMaxSetupDimension) {
        MemoryManager::Free(rect);
        return nullptr;
    }
    CBitmap* image = CBitmap::Create();
    image->SetFormat(kBitmap32);
    image->SetWidth(W);
    image->SetHeight(H);
    uint8_t* rows = nullptr;
    int32_t pitch = 0;
    if (!image->Lock(0, &rows, &pitch)) {
        delete image;
        MemoryManager::Free(rect);
        return nullptr;
    }
    // Trimmed borders are not on the page, so the image starts out fully transparent.
    for (int32_t r = 0; r < H; ++r) memset(rows + int64_t(r) * pitch, 0, size_t(W) * 4);
    int32_t x0 = std::max<int32_t>(f.xOffset, 0), y0 = std::max<int32_t>(f.yOffset, 0);
    // Moves the crop back inside the image: an offset of 10 with a crop of 60 in a width of 64
    // would end at 70, so x0 becomes 4.
    if (x0 + f.cropW > W) x0 = W - f.cropW;
    if (y0 + f.cropH > H) y0 = H - f.cropH;
    const auto* src = reinterpret_cast<const uint32_t*>(rect);
    if (f.cropW == f.w && f.cropH == f.h) {
        for (int32_t r = 0; r < f.cropH; ++r)
            memcpy(rows + int64_t(y0 + r) * pitch + int64_t(x0) * 4, src + int64_t(r) * f.w, size_t(f.cropW) * 4);
    } else {
        for (int32_t r = 0; r < f.cropH; ++r) {
            int32_t sr = int32_t(float(r) / sy);
            sr = std::min<int32_t>(sr, f.h - 1);
            auto* out = reinterpret_cast<uint32_t*>(rows + int64_t(y0 + r) * pitch) + x0;
            for (int32_t j = 0; j < f.cropW; ++j) {
                // Nearest-pixel sampling: a crop of 100 from 50 stored columns gives sx = 2, so
                // column 99 reads 49. The clamp below keeps float rounding from stepping past the
                // last column.
                int32_t sc = int32_t(float(j) / sx);
                sc = std::min<int32_t>(sc, f.w - 1);
                out[j] = src[int64_t(sr) * f.w + sc];
            }
        }
    }
    MemoryManager::Free(rect);
    auto* bitmap = new CBitmap32();
    bitmap->InitFromImageRect(image, false, false);
    delete image;
    if (!bitmap->valid) {
        delete bitmap;
        return nullptr;
    }
    return bitmap;
}

// Rebuilds all bitmaps from the pages. A frame that can't be read ends it with false, and the
// bitmaps made up to then stay on the sprite.
bool CSprite::GenerateBitmaps()
{
    if (kind != kSpriteBitmap || frameCount < 0) return false;
    FreeBitmaps();
    bitmaps = frameCount > 0 ? new CBitmap32*[size_t(frameCount)]() : nullptr;
    for (int32_t i = 0; i < frameCount; ++i) {
        CBitmap32* b = GenerateBitmapDataForFrame(i);
        if (!b) return false;
        bitmaps[i] = b;
        // Raised after each stored bitmap, so that FreeBitmaps deletes exactly what exists even
        // after an early return.
        bitmapCount = i + 1;
    }
    return true;
}

void CSprite::FreeBitmaps()
{
    for (int32_t i = 0; i < bitmapCount; ++i) delete bitmaps[i];
    delete[] bitmaps;
    bitmaps = nullptr;
    bitmapCount = 0;
}

void Sprite_InitTextures()
{
    for (int32_t i = 0; i < Sprite_TableCount(); ++i) {
        CSprite* s = Sprite_Get(i);
        if (!s) continue;
        // Textures first: InitTPE copies their ids into the page entries.
        s->InitTexture(false, false);
        s->InitTPE();
    }
}
