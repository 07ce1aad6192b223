// The sprite builtins of the resource group: queries and setters of size,
// origin, box, masks and speed, sprites from files and surfaces, copies,
// merges, deletes and PNG saves, and the nine-slice accessors. A sprite
// argument is looked up in the table of live sprites, never trusted.
#include "graphics/sprites/SpriteBuiltins.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "graphics/device/Bitmap.h"
#include "graphics/images/PngWriter.h"
#include "graphics/device/Surface.h"
#include "graphics/sprites/NineSlice.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/sprites/SpriteRuntime.h"
#include "graphics/sprites/SpriteServices.h"
#include "vm/Error.h"
#include "vm/RValue.h"
#include "vm/RValueConvert.h"

namespace {

using Args = RValue*;

// A sprite argument that must name a live sprite: reported when it does not.
CSprite* Reported(int32_t argc, Args args, int32_t i, int32_t* index = nullptr)
{
    // The argument is checked against the size and data of the live sprite table, then the
    // resulting number goes through Sprite_Get, so the pointer can still be null and each caller
    // has to test it.
    const int32_t n = Arg_GetRefChecked(argc, args, i, REFTAG_SPRITE, Sprite_TableCount(),
                                        reinterpret_cast<void* const*>(Sprite_TableData()), false, false);
    // The index is handed out before the lookup, so a caller gets it even when the returned
    // pointer is null. Found relies on this to print the id that was not found.
    if (index) *index = n;
    return Sprite_Get(n);
}

// The same without a report.
CSprite* Quiet(int32_t argc, Args args, int32_t i)
{
    // A miss comes back as null, and the caller picks the answer: F_SpriteGetName gives a
    // placeholder text and F_QuietNumber gives -1.
    return Sprite_Get(Arg_GetRef(argc, args, i, REFTAG_SPRITE, true));
}

// Builtins that fail to find or make a sprite pass -1 here, so their result is still a sprite
// reference, but one with index -1.
void SetSpriteRef(RValue& result, int32_t index) { RValue_SetRef(&result, REFTAG_SPRITE, index); }

// Skeleton sprites are not counted as vector sprites, so callers that refuse both need a separate
// test for kSpriteSkeleton.
bool IsVector(const CSprite* s) { return s->kind == kSpriteVector || s->kind == kSpriteVectorFrames; }

void F_SpriteExists(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    // The answer starts as false, so every early return below needs no result of its own.
    RValue_SetReal(&result, 0.0);
    if (argc < 1) return;
    const RValue& v = args[0];
    const uint32_t kind = v.kind & KIND_MASK;
    // These kinds answer false here and never reach the integer conversion below.
    if (kind == VALUE_UNDEFINED || kind == VALUE_UNSET || kind == VALUE_OBJECT) return;
    int32_t index;
    if (kind == VALUE_REF) {
        // A reference keeps its type tag in the upper 32 bits and its index in the lower 32.
        // Without this test, a reference to another type of resource with index 3 would be
        // answered as if it named sprite 3.
        if (uint32_t(uint64_t(v.v64) >> 32) != REFTAG_SPRITE) return;
        index = int32_t(uint32_t(v.v64));
    } else {
        // Other kinds, such as a plain number, are converted and taken as a sprite index.
        index = Arg_GetInt32(argc, args, 0);
    }
    RValue_SetReal(&result, Sprite_Get(index) ? 1.0 : 0.0);
}

void F_SpriteGetName(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    const CSprite* s = Quiet(argc, args, 0);
    // A missing sprite and a live sprite with a null name give the same text.
    RValue_SetString(&result, s && s->name ? s->name : "<undefined>");
}

// Which is fixed at compile time by the registration at the end: 0 reads the frame count and any
// other value the width. A missing sprite gives -1.
template <int32_t Which>
void F_QuietNumber(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    const CSprite* s = Quiet(argc, args, 0);
    RValue_SetReal(&result, !s ? -1.0 : Which == 0 ? double(s->frameCount) : double(s->width));
}

// sprite_get_height .. sprite_get_bbox_bottom.
template <int32_t Which>
void F_ReportedNumber(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    const CSprite* s = Reported(argc, args, 0);
    // For the origin and box queries -1 can also be a real value, since sprite_set_offset stores
    // negative origins as given. A script cannot tell a miss from the number alone.
    if (!s) return RValue_SetReal(&result, -1.0);
    double v = 0;
    // The case numbers have to agree with the template arguments in
    // SpriteBuiltins_SetResourceRows. A number outside 0 to 7 would compile and return 0.
    switch (Which) {
    case 0: v = s->height; break;
    case 1: v = s->originX; break;
    case 2: v = s->originY; break;
    case 3: v = s->bboxMode; break;
    case 4: v = s->bboxLeft; break;
    case 5: v = s->bboxRight; break;
    case 6: v = s->bboxTop; break;
    case 7: v = s->bboxBottom; break;
    }
    RValue_SetReal(&result, v);
}

void F_SpriteSetOffset(RValue&, CInstance*, CInstance*, int32_t argc, Args args)
{
    int32_t index;
    CSprite* s = Reported(argc, args, 0, &index);
    // The numbers are converted before the sprite is tested, so these conversions run even when
    // the sprite is missing. Several setters below keep the same order.
    const int32_t x = Arg_GetInt32(argc, args, 1), y = Arg_GetInt32(argc, args, 2);
    if (!s) return;
    s->originX = x;
    s->originY = y;
    // The radius is recomputed once both coordinates are stored, so that it sees the new origin.
    // The instance boxes come last, when the sprite itself is up to date.
    s->ComputeBoundingRadius();
    Sprite_RefreshInstanceBoxes(index);
}

void F_SpriteSetBBoxMode(RValue&, CInstance*, CInstance*, int32_t argc, Args args)
{
    int32_t index;
    CSprite* s = Reported(argc, args, 0, &index);
    const int32_t mode = Arg_GetInt32(argc, args, 1);
    if (!s) return;
    // Mode 0 is refused for skeleton sprites before anything is written, so the old mode stays and
    // no instance box is refreshed.
    if (s->kind == kSpriteSkeleton && mode == 0) {
        VM_Error("sprite_set_bbox_mode: bboxmode_automatic cannot be set on Spine sprites (except via the IDE)");
        return;
    }
    // A mode outside 0 to 2 is ignored without a message, and the mode already in force costs no
    // recomputation. The instance refresh below runs in both cases.
    if (mode >= 0 && mode <= 2 && mode != s->bboxMode) {
        s->bboxMode = mode;
        s->ComputeBoundingBox();
    }
    Sprite_RefreshInstanceBoxes(index);
}

void F_SpriteSetBBox(RValue&, CInstance*, CInstance*, int32_t argc, Args args)
{
    int32_t index;
    CSprite* s = Reported(argc, args, 0, &index);
    // The four values are read in argument order and passed on as one array. Unlike
    // sprite_collision_mask, this function does not reorder the corners itself.
    const float box[4] = {Arg_GetFloat(argc, args, 1), Arg_GetFloat(argc, args, 2), Arg_GetFloat(argc, args, 3),
                          Arg_GetFloat(argc, args, 4)};
    if (!s) return;
    s->SetBoundingBox(box);
    Sprite_RefreshInstanceBoxes(index);
}

void F_SpriteCollisionMask(RValue&, CInstance*, CInstance*, int32_t argc, Args args)
{
    int32_t index;
    CSprite* s = Reported(argc, args, 0, &index);
    const bool separate = Arg_GetInt32(argc, args, 1) > 0;
    const int32_t mode = Arg_GetInt32(argc, args, 2);
    float box[4] = {Arg_GetFloat(argc, args, 3), Arg_GetFloat(argc, args, 4), Arg_GetFloat(argc, args, 5),
                    Arg_GetFloat(argc, args, 6)};
    // The array holds left, top, right, bottom, and corners given the wrong way round are put in
    // order. For example {10, 20, 4, 8} becomes {4, 8, 10, 20}.
    if (box[1] > box[3]) std::swap(box[1], box[3]);
    if (box[0] > box[2]) std::swap(box[0], box[2]);
    const int32_t shape = Arg_GetInt32(argc, args, 7);
    // Alpha is a byte: a tolerance outside 0..255 would shift out of it.
    const int32_t tolerance = std::clamp(Arg_GetInt32(argc, args, 8), 0, 255);
    // A sprite without frames is left alone without a further message, whatever its kind.
    if (!s || s->frameCount <= 0) return;
    if (s->kind == kSpriteBitmap) {
        if (shape == 4) VM_Error("sprite_collision_mask: kind cannot be bboxkind_spine for bitmap sprites");
        // The sprite is looked up again by index because an error may just have been raised, and
        // the earlier pointer is not relied on after that.
        s = Sprite_Get(index);
        if (!s) return;
        // Only shape 1 selects the plain rectangle test. Every other shape uses the precise kind,
        // and the shape itself goes on to SetCollisionMask.
        s->collisionKind = shape == 1 ? kCollisionRect : kCollisionPrecise;
        // The tolerance is moved into the top byte, where a 32-bit pixel keeps its alpha. A
        // tolerance of 128 becomes 0x80000000, and 300 is first clamped to 255 and becomes
        // 0xFF000000.
        s->SetCollisionMask(separate, mode, box, shape, uint32_t(tolerance) << 24);
    } else if (s->kind == kSpriteSkeleton) {
        // Both the mode and the shape are checked before any field is written, so a refused call
        // leaves the skeleton sprite as it was. Mode 0 is refused here as it is in
        // sprite_set_bbox_mode.
        if (mode != 1 && mode != 2) {
            VM_Error("sprite_collision_mask: bboxmode must be bboxmode_fullimage or bboxmode_manual for Spine sprites");
            return;
        }
        if (shape != 1 && shape != 4) {
            VM_Error("sprite_collision_mask: kind must be bboxkind_rectangular or bboxkind_spine for Spine sprites");
            return;
        }
        // The mode is stored before the box is set, so the calls that follow work under the new
        // mode.
        if (mode != s->bboxMode) {
            s->bboxMode = mode;
            s->ComputeBoundingBox();
        }
        s->SetBoundingBox(box);
        s->ComputeBoundingBox();
        s->collisionKind = shape == 1 ? kCollisionRect : kCollisionSkeleton;
    } else {
        // Kinds that are neither bitmap nor skeleton, which includes the vector kinds, end here
        // unchanged and skip the instance refresh.
        VM_Error("sprite_collision_mask: not supported for this sprite type");
        return;
    }
    Sprite_RefreshInstanceBoxes(index);
}

void F_SpriteSetAlphaFromSprite(RValue&, CInstance*, CInstance*, int32_t argc, Args args)
{
    CSprite* d = Reported(argc, args, 0);
    CSprite* s = Reported(argc, args, 1);
    if (!d || !s) return;
    // The first argument is the sprite being changed and the second only supplies the alpha. Both
    // have to be bitmap sprites, so skeleton sprites are turned away as well as vector ones.
    if (d->kind != kSpriteBitmap) {
        VM_Error("sprite_set_alpha_from_sprite: not supported with vector sprites - sprite to change is a vector sprite");
        return;
    }
    if (s->kind != kSpriteBitmap) {
        VM_Error("sprite_set_alpha_from_sprite: not supported with vector sprites - sprite to derive transparency "
                 "from is a vector sprite");
        return;
    }
    d->SetAlphaFromSprite(*s);
}

void F_SpriteAdd(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    const char* file = Arg_GetString(argc, args, 0);
    const int32_t frames = Arg_GetInt32(argc, args, 1);
    // The two switches are read as integers, and only values above zero turn them on.
    const bool removeBack = Arg_GetInt32(argc, args, 2) > 0, smooth = Arg_GetInt32(argc, args, 3) > 0;
    const int32_t ox = Arg_GetInt32(argc, args, 4), oy = Arg_GetInt32(argc, args, 5);
    SetSpriteRef(result, Sprite_AddFile(file, frames, removeBack, smooth, ox, oy));
}

void F_SpriteAddExt(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    const char* file = Arg_GetString(argc, args, 0);
    const int32_t frames = Arg_GetInt32(argc, args, 1);
    // There are no background or smoothing arguments in this variant, so the origin sits at
    // positions 2 and 3 rather than at 4 and 5 as in sprite_add.
    const int32_t ox = Arg_GetInt32(argc, args, 2), oy = Arg_GetInt32(argc, args, 3);
    const bool prefetch = Arg_GetBool(argc, args, 4);
    SetSpriteRef(result, Sprite_AddExt(file, frames, ox, oy, prefetch));
}

void F_SpriteReplace(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    int32_t index;
    // The pointer only shows that the sprite is live. The replacement itself is done through the
    // index.
    CSprite* s = Reported(argc, args, 0, &index);
    const char* file = Arg_GetString(argc, args, 1);
    const int32_t frames = Arg_GetInt32(argc, args, 2);
    const bool removeBack = Arg_GetInt32(argc, args, 3) > 0, smooth = Arg_GetInt32(argc, args, 4) > 0;
    const int32_t ox = Arg_GetInt32(argc, args, 5), oy = Arg_GetInt32(argc, args, 6);
    if (!s) return SetSpriteRef(result, -1);
    SetSpriteRef(result, Sprite_Replace(index, file, frames, removeBack, smooth, ox, oy) ? 1 : 0);
}

// The rectangle of a surface as a 32-bit image, or null.
IBitmap* SurfaceImage(int32_t surface, int32_t x, int32_t y, int32_t w, int32_t h)
{
    // The pixel block belongs to this function and is freed on each path after this point. The
    // returned image belongs to the caller, which has to delete it.
    uint8_t* pixels = GR_Surface_Screenshot_Part(surface, x, y, w, h);
    if (!pixels) return nullptr;
    CBitmap* image = CBitmap::Create();
    // Format and size are set before the lock, because the locked rows are laid out from them.
    image->SetFormat(kBitmap32);
    image->SetWidth(w);
    image->SetHeight(h);
    uint8_t* rows = nullptr;
    int32_t pitch = 0;
    if (!image->Lock(0, &rows, &pitch)) {
        delete image;
        MemoryManager::Free(pixels);
        return nullptr;
    }
    // Source rows are packed at four bytes a pixel, while image rows are pitch bytes apart, so the
    // copy goes row by row. With w = 3 and a pitch of 16, row 2 is read at byte 24 and written at
    // byte 32. The 64-bit products keep large offsets from overflowing.
    for (int32_t r = 0; r < h; ++r) memcpy(rows + int64_t(r) * pitch, pixels + int64_t(r) * w * 4, size_t(w) * 4);
    MemoryManager::Free(pixels);
    return image;
}

void F_SpriteCreateFromSurface(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    const int32_t w = Arg_GetInt32(argc, args, 3), h = Arg_GetInt32(argc, args, 4);
    // An empty or negative size is refused before a sprite is added, so it leaves no new entry
    // behind.
    if (w <= 0 || h <= 0) return SetSpriteRef(result, -1);
    const int32_t index = Sprite_AddNew(nullptr);
    // The result is set before the surface is read, so it names the new sprite even when no image
    // could be taken from the surface.
    SetSpriteRef(result, index);
    const int32_t surface = Arg_GetRef(argc, args, 0, REFTAG_SURFACE, false);
    const int32_t x = Arg_GetInt32(argc, args, 1), y = Arg_GetInt32(argc, args, 2);
    IBitmap* image = SurfaceImage(surface, x, y, w, h);
    if (!image) return;
    const int32_t removeBack = Arg_GetInt32(argc, args, 5), smooth = Arg_GetInt32(argc, args, 6);
    const int32_t ox = Arg_GetInt32(argc, args, 7), oy = Arg_GetInt32(argc, args, 8);
    // The last argument is the opposite of the background switch, so exactly one of the two is
    // true. The sprite is fetched by index only now, after the surface has been read.
    if (CSprite* s = Sprite_Get(index)) s->SetFromImage(image, removeBack > 0, smooth > 0, ox, oy, removeBack <= 0);
    // The image is deleted whether or not the sprite was found, so SetFromImage must not keep a
    // pointer to it.
    delete image;
}

void F_SpriteAddFromSurface(RValue&, CInstance*, CInstance*, int32_t argc, Args args)
{
    int32_t index;
    CSprite* s = Reported(argc, args, 0, &index);
    if (!s) return;
    if (s->kind != kSpriteBitmap) return VM_Error("sprite_add_from_surface: not supported with vector sprites");
    // Frames can only be appended to a sprite that already holds its own bitmap array, as the
    // message tells the script.
    if (!s->bitmaps || s->bitmapCount <= 0)
        return VM_Error("sprite_add_from_surface() requires the destination sprite to have been duplicated");
    const int32_t surface = Arg_GetRef(argc, args, 1, REFTAG_SURFACE, false);
    const int32_t x = Arg_GetInt32(argc, args, 2), y = Arg_GetInt32(argc, args, 3);
    const int32_t w = Arg_GetInt32(argc, args, 4), h = Arg_GetInt32(argc, args, 5);
    const int32_t removeBack = Arg_GetInt32(argc, args, 6), smooth = Arg_GetInt32(argc, args, 7);
    // An empty or negative rectangle leaves the sprite unchanged and raises no error.
    if (w <= 0 || h <= 0) return;
    IBitmap* image = SurfaceImage(surface, x, y, w, h);
    if (!image) return;
    // The pointer is fetched afresh after the surface read. As in sprite_create_from_surface, the
    // image is freed here afterwards, so the new frame must not refer to it.
    if ((s = Sprite_Get(index)) != nullptr) s->AddFrameFromImage(image, removeBack > 0, smooth > 0, removeBack <= 0);
    delete image;
}

void F_SpriteDelete(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    int32_t index;
    // Scripts can tell three outcomes apart: -1 for an argument that names no live sprite, 1 for a
    // completed delete and 0 for one that Sprite_Delete turned down.
    if (!Reported(argc, args, 0, &index)) return RValue_SetReal(&result, -1.0);
    RValue_SetReal(&result, Sprite_Delete(index) ? 1.0 : 0.0);
}

void F_SpriteDuplicate(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    int32_t index;
    const CSprite* s = Reported(argc, args, 0, &index);
    if (!s) return SetSpriteRef(result, -1);
    // Vector and skeleton sprites are refused before Sprite_Duplicate is called, so no new sprite
    // is made for them.
    if (IsVector(s)) return VM_Error("sprite_duplicate: not supported for vector sprites");
    if (s->kind == kSpriteSkeleton) return VM_Error("sprite_duplicate: not supported for skeleton based sprites");
    SetSpriteRef(result, Sprite_Duplicate(index));
}

// The checks shared by sprite_assign and sprite_merge; true to go on.
bool CheckPair(const char* who, const char* verb, CSprite* d, CSprite* s)
{
    if (!d || !s) {
        VM_Error("Cannot %s to or from non-existing sprite", verb);
        return false;
    }
    // Only the first test that matches is reported, with vector kinds before skeleton ones and the
    // destination before the source. A skeleton destination with a vector source is therefore
    // reported as a vector source.
    if (IsVector(d)) VM_Error("%s: not supported for vector sprites - destination sprite is a vector sprite", who);
    else if (IsVector(s)) VM_Error("%s: not supported for vector sprites - source sprite is a vector sprite", who);
    else if (d->kind == kSpriteSkeleton)
        VM_Error("%s: not supported for skeleton based sprites - destination sprite is a skeleton sprite", who);
    else if (s->kind == kSpriteSkeleton)
        VM_Error("%s: not supported for skeleton based sprites - source sprite is a skeleton sprite", who);
    else return true;
    return false;
}

void F_SpriteAssign(RValue&, CInstance*, CInstance*, int32_t argc, Args args)
{
    int32_t di;
    CSprite* d = Reported(argc, args, 0, &di);
    CSprite* s = Reported(argc, args, 1);
    if (!CheckPair("sprite_assign", "assign", d, s)) return;
    // A sprite assigned to itself stays as it is.
    if (d == s) return;
    // The destination keeps its own identity. Its name and index are put back after Assign, so
    // whatever Assign does to these two fields, the sprite still answers to its old name and table
    // position. Only the name pointer is saved, not the text.
    const char* keepName = d->name;
    d->Assign(*s);
    d->index = di;
    d->name = keepName;
}

void F_SpriteMerge(RValue&, CInstance*, CInstance*, int32_t argc, Args args)
{
    CSprite* d = Reported(argc, args, 0);
    CSprite* s = Reported(argc, args, 1);
    if (!CheckPair("sprite_merge", "merge", d, s)) return;
    // There is no test for equal sprites as in sprite_assign, so AddFromSprite can be called with
    // the destination as its own source.
    d->AddFromSprite(*s);
}

void F_SpriteSave(RValue&, CInstance*, CInstance*, int32_t argc, Args args)
{
    CSprite* s = Reported(argc, args, 0);
    const int32_t frame = Arg_GetInt32(argc, args, 1);
    const char* file = Arg_GetString(argc, args, 2);
    if (!s) return;
    if (s->kind != kSpriteBitmap) return VM_Error("sprite_save: not supported for vector sprites");
    // The frame has to lie within both counts, since the bitmap array can be shorter than the
    // frame count. With 4 frames and no bitmaps, frame 0 gives null and ends at the log line
    // below.
    CBitmap32* b = frame >= 0 && frame < s->frameCount && frame < s->bitmapCount ? s->bitmaps[frame] : nullptr;
    // The file takes the bitmap's own size, which need not be the sprite's.
    if (b && b->valid && b->pixels && b->width > 0 && b->height > 0) {
        write_png_file(file, reinterpret_cast<const uint8_t*>(b->pixels), b->width, b->height);
        return;
    }
    QV_DEBUG_LOG("sprite_save() failed - no bitmap data available\n");
}

void F_SpriteSaveStrip(RValue&, CInstance*, CInstance*, int32_t argc, Args args)
{
    CSprite* s = Reported(argc, args, 0);
    const char* file = Arg_GetString(argc, args, 1);
    if (!s || !file) return;
    if (s->kind != kSpriteBitmap) return VM_Error("sprite_save_strip: not supported for vector sprites");
    if (s->frameCount <= 0) return;
    // The strip places the frames side by side, so 4 frames of 32 by 16 make an image of 128 by
    // 16. The product is taken in 64 bits, and each side is at least 1.
    const int64_t sw = std::max<int64_t>(1, int64_t(s->width) * s->frameCount), sh = std::max(1, s->height);
    // At four bytes a pixel the strip may take up to 2^31 bytes. A strip of 16384 by 32768 is
    // exactly at the limit and passes, while a larger one is dropped without a message.
    if (uint64_t(sw) * uint64_t(sh) * 4 > (uint64_t(1) << 31)) return;
    // Each pixel starts with full alpha and zero colour, which is what remains in a cell where the
    // frame's bitmap is smaller than the sprite.
    std::vector<uint32_t> strip(size_t(sw) * size_t(sh), 0xFF000000u);
    for (int32_t i = 0; i < s->frameCount; ++i) {
        const CBitmap32* b = s->bitmaps && i < s->bitmapCount ? s->bitmaps[i] : nullptr;
        // One missing frame abandons the whole strip. The file is written only after the loop, so
        // no partial image is left on disk.
        if (!b || !b->pixels) {
            QV_DEBUG_LOG("sprite_save_strip() failed - Missing bitmap data\n");
            return;
        }
        // Rows and columns of the frame's bitmap that fall in its cell.
        const int32_t rows = std::min<int32_t>(b->height, int32_t(sh));
        // The width is cut to the cell so that a wide bitmap cannot run into the next frame. In a
        // sprite 32 wide, a bitmap 40 wide gives only its first 32 columns.
        const int32_t cols = std::min<int32_t>(b->width, s->width);
        // Source rows step by the bitmap's own width and target rows by the strip's. In a strip
        // 128 wide with cells of 32, row 1 of frame 2 starts at pixel 128 + 64 = 192.
        for (int32_t y = 0; y < rows; ++y)
            memcpy(&strip[size_t(y) * size_t(sw) + size_t(i) * size_t(s->width)], b->pixels + int64_t(y) * b->width,
                   size_t(std::max(cols, 0)) * 4);
    }
    write_png_file(file, reinterpret_cast<const uint8_t*>(strip.data()), int32_t(sw), int32_t(sh));
}

// The sprite of a speed or nine-slice builtin, with its not-found line.
CSprite* Found(int32_t argc, Args args)
{
    int32_t index;
    CSprite* s = Reported(argc, args, 0, &index);
    if (!s) QV_DEBUG_LOG("Sprite id %d not found\n", index);
    return s;
}

void F_SpriteSetSpeed(RValue&, CInstance*, CInstance*, int32_t argc, Args args)
{
    CSprite* s = Found(argc, args);
    const float speed = Arg_GetFloat(argc, args, 1);
    const int32_t type = Arg_GetInt32(argc, args, 2);
    if (!s) return;
    s->playbackSpeed = speed;
    s->playbackSpeedType = type;
    // The sequence gets the same values as the sprite, because Playback asks the sequence when
    // there is one and the getters would otherwise miss the change.
    if (s->sequence) Sequence_SetPlayback(s->sequence, speed, type);
}

// A sequence-backed sprite plays at its sequence's speed.
void Playback(const CSprite* s, float* speed, int32_t* type)
{
    *speed = s->playbackSpeed;
    *type = s->playbackSpeedType;
    // Both outputs already hold the sprite's own values at this point, so the getters can pass in
    // variables they have not initialised.
    if (s->sequence) Sequence_Playback(s->sequence, speed, type);
}

void F_SpriteGetSpeedType(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    // The -1 stays as the answer when no sprite is found.
    RValue_SetReal(&result, -1.0);
    float speed;
    int32_t type;
    if (const CSprite* s = Found(argc, args)) {
        Playback(s, &speed, &type);
        RValue_SetReal(&result, type);
    }
}

void F_SpriteGetSpeed(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    RValue_SetReal(&result, -1.0);
    float speed;
    int32_t type;
    if (const CSprite* s = Found(argc, args)) {
        Playback(s, &speed, &type);
        // The speed is stored as a float and widened here, so a script that sets 0.1 reads back
        // about 0.1000000015.
        RValue_SetReal(&result, double(speed));
    }
}

void SetStruct(RValue& result, CScriptObject* o)
{
    // The fields are overwritten directly, with no release of an earlier value. That suits
    // F_SpriteGetNineSlice, where the result holds only the number -1 at this point.
    result.obj = o;
    result.flags = 0;
    result.kind = VALUE_OBJECT;
}

void F_SpriteGetNineSlice(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    RValue_SetReal(&result, -1.0);
    if (argc != 1) return VM_Error("Invalid number of arguments to sprite_get_nineslice() - should be 1 argument");
    CSprite* s = Found(argc, args);
    if (!s) return;
    // A sprite without nine-slice data gets a new object on the first query. The script receives
    // the sprite's own object rather than a copy, so changes made through it reach the sprite.
    if (!s->nineSlice) s->SetNineSlice(new NineSlice());
    SetStruct(result, s->nineSlice);
}

void F_SpriteSetNineSlice(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    RValue_SetReal(&result, -1.0);
    if (argc != 2)
        return VM_Error("Invalid number of arguments passed to sprite_set_nineslice() - should be 2 arguments");
    CSprite* s = Found(argc, args);
    if (!s) return;
    const RValue& v = args[1];
    if ((v.kind & KIND_MASK) == VALUE_OBJECT) {
        // An object that is not a nine-slice gives null and falls through to the log line, leaving
        // the sprite as it was. The number -1 is the way to detach the current nine-slice.
        if (NineSlice* n = NineSlice_FromObject(v.obj)) return s->SetNineSlice(n);
    } else if (Arg_GetInt32(argc, args, 1) == -1) {
        return s->SetNineSlice(nullptr);
    }
    QV_DEBUG_LOG("Invalid second argument passed to sprite_set_nineslice() - should be a nineslice object\n");
}

void F_SpriteNineSliceCreate(RValue& result, CInstance*, CInstance*, int32_t, Args)
{
    // The new object belongs to no sprite yet. A script attaches it by passing it to
    // sprite_set_nineslice.
    SetStruct(result, new NineSlice());
}

} // namespace

// Each row ties a script name to its function through the callback. The callback's result is not
// looked at, so a row it turns down does not stop the later ones. The template numbers here choose
// the field that each getter returns, so they have to change together with the switch in
// F_ReportedNumber.
void SpriteBuiltins_SetResourceRows(bool (*set)(const char*, BuiltinImpl))
{
    set("sprite_exists", F_SpriteExists);
    set("sprite_get_name", F_SpriteGetName);
    set("sprite_get_number", F_QuietNumber<0>);
    set("sprite_get_width", F_QuietNumber<1>);
    set("sprite_get_height", F_ReportedNumber<0>);
    set("sprite_get_xoffset", F_ReportedNumber<1>);
    set("sprite_get_yoffset", F_ReportedNumber<2>);
    set("sprite_get_bbox_mode", F_ReportedNumber<3>);
    set("sprite_get_bbox_left", F_ReportedNumber<4>);
    set("sprite_get_bbox_right", F_ReportedNumber<5>);
    set("sprite_get_bbox_top", F_ReportedNumber<6>);
    set("sprite_get_bbox_bottom", F_ReportedNumber<7>);
    set("sprite_collision_mask", F_SpriteCollisionMask);
    set("sprite_set_offset", F_SpriteSetOffset);
    set("sprite_set_bbox_mode", F_SpriteSetBBoxMode);
    set("sprite_set_bbox", F_SpriteSetBBox);
    set("sprite_set_alpha_from_sprite", F_SpriteSetAlphaFromSprite);
    set("sprite_add", F_SpriteAdd);
    set("sprite_add_ext", F_SpriteAddExt);
    set("sprite_create_from_surface", F_SpriteCreateFromSurface);
    set("sprite_add_from_surface", F_SpriteAddFromSurface);
    set("sprite_replace", F_SpriteReplace);
    set("sprite_save_strip", F_SpriteSaveStrip);
    set("sprite_delete", F_SpriteDelete);
    set("sprite_duplicate", F_SpriteDuplicate);
    set("sprite_assign", F_SpriteAssign);
    set("sprite_merge", F_SpriteMerge);
    set("sprite_save", F_SpriteSave);
    set("sprite_set_speed", F_SpriteSetSpeed);
    set("sprite_get_speed_type", F_SpriteGetSpeedType);
    set("sprite_get_speed", F_SpriteGetSpeed);
    set("sprite_get_nineslice", F_SpriteGetNineSlice);
    set("sprite_set_nineslice", F_SpriteSetNineSlice);
    set("sprite_nineslice_create", F_SpriteNineSliceCreate);
}
