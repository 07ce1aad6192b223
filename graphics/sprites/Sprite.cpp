/*
 * Keeps the global sprite table and the life of each sprite in it: loading from the game data,
 * copying, adding, deleting and lookup by index or name. Sprite_Load walks the chunk's offset list
 * and lets LoadFromChunk parse each record through a Cursor that refuses reads outside the chunk;
 * a record that fails empties the whole table. Loaded sprites keep pointers into the chunk's image
 * for page entries and file masks, so the image must outlive them. The table owns the name texts
 * that sprites point to, and the sprites themselves unless they were installed through
 * Sprite_SetTable.
 */
#include "graphics/sprites/Sprite.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <climits>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/OutputChannel.h"
#include "Platform/MemoryManager.h"
#include "graphics/device/Bitmap.h"
#include "graphics/device/ReadBack.h"
#include "graphics/device/Texture.h"
#include "graphics/sprites/SpriteServices.h"
#include "graphics/textures/TextureLoadManager.h"
#include "graphics/textures/TexturePageEntries.h"
#include "graphics/textures/TextureTable.h"
#include "vm/GCHooks.h"

namespace {

// sprites and names run in parallel by sprite index, and a null sprite is an empty slot. Indices
// are handed out to the rest of the program, so slots are emptied rather than removed from the
// middle.
struct SpriteTable {
    std::vector<CSprite*> sprites;
    // Allocated with new[]; CSprite::name points at the same text, so a name must not be freed
    // while its sprite still uses it.
    std::vector<char*> names;
    // Holds one index per name, so when names repeat only one of the slots can be found by name.
    std::unordered_map<std::string, int32_t> byName;
    bool borrowed = false; // entries installed by Sprite_SetTable belong to the caller
};
SpriteTable g_Table;

constexpr uint32_t kPageEntrySize = 22;

// Checked little-endian reads inside the chunk body.
struct Cursor {
    const SpriteChunk& c;
    bool Has(uint64_t at, uint64_t n) const
    {
        // Checks the start first and then compares n with what is left, so at + n is never formed
        // and cannot wrap. With body 100 and length 50, 10 bytes at 140 fit and 11 do not.
        return at >= c.body && at <= c.body + c.length && n <= c.body + c.length - at;
    }
    bool I32(uint64_t at, int32_t* out) const
    {
        if (!Has(at, 4)) return false;
        // Copies bytes because offsets need not be aligned. On failure *out keeps its old value.
        memcpy(out, c.base + at, 4);
        return true;
    }
    bool U32(uint64_t at, uint32_t* out) const { return I32(at, reinterpret_cast<int32_t*>(out)); }
    bool F32(uint64_t at, float* out) const
    {
        if (!Has(at, 4)) return false;
        memcpy(out, c.base + at, 4);
        return true;
    }
};

// Always returns false, so that a caller can report and leave in one statement. The text is cut to
// 255 characters, and a null error drops it.
bool Fail(std::string* error, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
bool Fail(std::string* error, const char* fmt, ...)
{
    char text[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (error) *error = text;
    return false;
}

// A page-entry offset list of `count` words at `at`: each non-zero offset
// must name 22 bytes inside the file, and one of the TPAG list's entries.
bool ReadPages(const Cursor& r, uint64_t at, int32_t count, TPE*** out, std::string* error)
{
    if (count < 0 || !r.Has(at, uint64_t(count) * 4))
        return Fail(error, "the page-entry list of %d entries does not fit in the chunk", count);
    *out = nullptr;
    // Success without an array: *out stays null, and it also stays null on each failure below,
    // where the array is freed first.
    if (count == 0) return true;
    auto** pages = new TPE*[size_t(count)];
    for (int32_t i = 0; i < count; ++i) {
        uint32_t off = 0;
        r.U32(at + 4ull * uint32_t(i), &off);
        // Compares by subtraction, since off + 22 could wrap in 32 bits. In a file of 1000 bytes
        // the last accepted offset is 978.
        if (off != 0 && (off > r.c.imageSize || kPageEntrySize > r.c.imageSize - off)) {
            delete[] pages;
            return Fail(error, "page entry %d at offset %u lies outside the file", i, off);
        }
        // The binary search needs pageEntries in ascending order.
        if (off != 0 && !std::binary_search(r.c.pageEntries.begin(), r.c.pageEntries.end(), off)) {
            delete[] pages;
            return Fail(error, "page entry %d at offset %u is not an entry of the texture page list", i, off);
        }
        // Drawing writes a zero crop back as 1, as with every loaded entry.
        pages[i] = off != 0 ? reinterpret_cast<TPE*>(const_cast<uint8_t*>(r.c.base) + off) : nullptr;
    }
    *out = pages;
    // The caller owns the array but not the entries, which lie inside the file image;
    // CSprite::Free deletes only the array for such lists.
    return true;
}

// The default scrambling seed of skeleton texts of formats 0 and 1.
constexpr uint8_t kSkeletonSeed = 0x5A;

// Subtracts a running key from each byte and then steps the key to v * (v + 1) modulo 256, which
// begins 90, 254, 2, 6. The key depends on the position alone, so each text must be processed from
// its first byte with a fresh call.
void Unscramble(char* text, int32_t length)
{
    uint8_t v = kSkeletonSeed;
    for (int32_t i = 0; i < length; ++i) {
        text[i] = char(uint8_t(uint8_t(text[i]) - v));
        v = uint8_t(v * (v + 1));
    }
}

void SpineReport(const CSprite& s)
{
    char* last = Skeleton_LastError();
    // Composed in a buffer of its own because last is also an argument, and snprintf must not
    // write over its own input. The finished message then replaces the stored error.
    char message[Skeleton_LastErrorSize];
    snprintf(message, sizeof message, "Spine Error Detected: %s - %s\n", s.name ? s.name : "", last);
    memcpy(last, message, sizeof message);
    static const std::string bangs(77, '!');
    g_MainOutput.Output("%s\n%s\n%s%s\n%s\n", bangs.c_str(), bangs.c_str(), last, bangs.c_str(), bangs.c_str());
}

// (int)v for values an int holds; NaN gives 0 and values beyond the range
// the nearest end (a box from the file may span more than an int).
int32_t ToInt(float v)
{
    if (!(v == v)) return 0;
    // As a float, 2147483647 rounds up to 2^31, so this comparison catches the first value that no
    // longer fits.
    if (v >= 2147483647.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return int32_t(v);
}

} // namespace

int32_t CSprite::MaskBytes() const
{
    // Box edges are inclusive, hence the added 1. A box of 0..31 by 0..15 has 16 rows of (32 + 7)
    // >> 3 = 4 bytes, 64 in all; one more column makes it 5 bytes a row.
    const int64_t rows = ToInt(bboxBottom - bboxTop + 1.0f);
    const int64_t rowBytes = (int64_t(ToInt(bboxRight - bboxLeft + 1.0f)) + 7) >> 3;
    // An inverted box needs no bytes.
    if (rows <= 0 || rowBytes <= 0) return 0;
    const int64_t n = rows * rowBytes;
    return n > INT32_MAX ? INT32_MAX : int32_t(n);
}

const uint8_t* CSprite::FileMask(int32_t frame) const
{
    if (!fileMasks || fileMaskCount <= 0) return nullptr;
    // When the frames share one mask, or the frame is out of range, the first mask serves.
    if (!separateMasks || frame < 0 || frame >= fileMaskCount) return fileMasks;
    // Masks lie back to back: at 64 bytes each, frame 2 starts at byte 128. The product is taken
    // in 64 bits.
    return fileMasks + int64_t(frame) * MaskBytes();
}

CSprite::CSprite() = default;

CSprite::~CSprite() { Free(); }

// Releases what the sprite owns and puts its fields back to defaults, so the object can be filled
// again; LoadFromChunk and Assign both start with it. Pointers and counts are cleared along the
// way, so a second call has nothing left to release.
void CSprite::Free()
{
    Vector_Free(this);
    delete[] vectorFrameExtra;
    vectorFrameExtra = nullptr;
    if (skeleton) Skeleton_Release(skeleton);
    skeleton = nullptr;
    if (ownsPages && framePages) {
        for (int32_t i = 0; i < ownedPageCount; ++i) {
            if (!framePages[i]) continue;
            // Unregisters before deleting, so that no registration is left pointing at freed
            // memory.
            TexturePage_Unregister(framePages[i]);
            delete framePages[i];
        }
        delete[] framePages;
    } else {
        // Shared entries belong to the game data; only the array of pointers is the sprite's.
        delete[] framePages;
    }
    framePages = nullptr;
    framePageCount = 0;
    ownsPages = 0;
    ownedPageCount = 0;
    for (int32_t i = 0; i < bitmapCount; ++i) {
        delete bitmaps[i];
        bitmaps[i] = nullptr;
    }
    // The collector frees the sequence once nothing holds it.
    if (CScriptObject* o = Sequence_Object(sequence)) GCRoots_Remove(o);
    sequence = nullptr;
    if (nineSlice || nineSliceKeeper) SetNineSlice(nullptr);
    nineSlice = nullptr;
    FreeTextures();
    delete[] bitmaps;
    bitmaps = nullptr;
    bitmapCount = 0;
    frameCount = 0;
    delete[] ownTextures;
    ownTextures = nullptr;
    ownTextureCount = 0;
    bboxLeft = bboxTop = bboxRight = bboxBottom = 0;
    width = height = 1;
    originX = originY = 0;
    transparent = 1;
    smooth = 0;
    preload = 1;
    bboxMode = 0;
    collisionKind = kCollisionPrecise;
    // File masks point into the chunk image, so the pointer is dropped and not freed, unlike the
    // generated masks below.
    fileMasks = nullptr;
    fileMaskCount = 0;
    for (int32_t i = 0; i < generatedMaskCount; ++i) delete[] generatedMasks[i].data;
    delete[] generatedMasks;
    generatedMasks = nullptr;
    generatedMaskCount = 0;
    hasGeneratedMasks = 0;
    // The text belongs to the table. Whoever refills the sprite must set name and index again
    // afterwards.
    name = nullptr;
    index = 0;
    kind = 0;
}

void CSprite::ComputeBoundingRadius()
{
    // The radius is the distance from the origin to the farthest of the four corners, rounded up.
    // A 30 by 40 sprite gives 50 with its origin at (0, 0) and 25 with it at (15, 20).
    const int64_t dx1 = originX, dy1 = originY, dx2 = int64_t(width) - originX, dy2 = int64_t(height) - originY;
    auto d = [](int64_t a, int64_t b) {
        // Squares in double, since the difference of two ints can need 33 bits and its square
        // would overflow 64.
        const float a2 = float(double(a) * double(a)), b2 = float(double(b) * double(b));
        return ToInt(std::ceil(std::sqrt(a2 + b2)));
    };
    int32_t r = d(dx1, dy1);
    for (int32_t v : {d(dx2, dy1), d(dx1, dy2), d(dx2, dy2)}) r = v > r ? v : r;
    boundingRadius = r;
}

// Parses one record and returns false with a text when it does not fit. The sprite is then left
// partly filled, and the caller has to delete or free it.
bool CSprite::LoadFromChunk(const SpriteChunk& chunk, uint32_t record, std::string* error)
{
    Free();
    const Cursor r{chunk};
    // The 15 fixed words take 60 bytes, so the reads below need no checks of their own.
    if (!r.Has(record, 60)) return Fail(error, "record at offset %u does not fit in the chunk", record);
    int32_t w[15];
    for (int i = 0; i < 15; ++i) r.I32(record + 4ull * i, &w[i]);
    width = w[1];
    height = w[2];
    // The record stores left, right, bottom, top, which is not the order of the fields.
    bboxLeft = float(w[3]);
    bboxRight = float(w[4]);
    bboxBottom = float(w[5]);
    bboxTop = float(w[6]);
    transparent = w[7] != 0;
    smooth = w[8] != 0;
    preload = w[9] != 0;
    bboxMode = w[10];
    collisionKind = w[11];
    originX = w[12];
    originY = w[13];
    fromGameData = 1;

    int32_t version = 0;
    uint32_t sequenceAt = 0, nineAt = 0;
    uint64_t block;
    // Word 14 tells the layouts apart: -1 announces a version, a kind and playback words after the
    // fixed part, and anything else means a plain bitmap sprite.
    if (w[14] == -1) {
        if (!r.Has(record, 76)) return Fail(error, "record at offset %u does not fit in the chunk", record);
        r.I32(record + 60, &version);
        r.I32(record + 64, &kind);
        r.F32(record + 68, &playbackSpeed);
        r.I32(record + 72, &playbackSpeedType);
        if (version >= 2 && !r.U32(record + 76, &sequenceAt))
            return Fail(error, "record at offset %u does not fit in the chunk", record);
        if (version >= 3 && !r.U32(record + 80, &nineAt))
            return Fail(error, "record at offset %u does not fit in the chunk", record);
        // Version 2 adds the sequence offset and version 3 the nine-slice offset, four bytes each,
        // which moves the start of the data from 76 to 80 and 84.
        block = record + (version <= 1 ? 76 : version == 2 ? 80 : 84);
        frameCount = 0;
    } else {
        kind = kSpriteBitmap;
        // In the plain layout a non-zero word 14, at byte 56, is itself the frame count, so the
        // block starts there; a zero is skipped and the count follows at 60.
        block = record + (w[14] != 0 ? 56 : 60);
    }

    if (kind == kSpriteVector || kind == kSpriteVectorFrames) {
        int32_t format;
        if (!r.I32(block, &format)) return Fail(error, "the vector block of record %u lies outside the chunk", record);
        block += 4;
        // The page list is present from format 8 on for shapes and from format 1 on for vector
        // frames.
        if (format >= (kind == kSpriteVector ? 8 : 1)) {
            int32_t n;
            if (!r.I32(block, &n)) return Fail(error, "the vector block of record %u lies outside the chunk", record);
            if (!ReadPages(r, block + 4, n, &framePages, error)) return false;
            framePageCount = n;
            block += 4 + 4ull * uint32_t(n);
        }
        const uint64_t end = chunk.body + chunk.length;
        // A block beyond the end leaves 0 bytes instead of an unsigned difference that wraps to a
        // huge size.
        const uint64_t rest = block <= end ? end - block : 0;
        const bool loaded = kind == kSpriteVector
                                ? LoadVectorShapes(chunk.base + block, rest, originX, originY)
                                : LoadVectorFrames(chunk.base + block, rest, originX, originY, format);
        if (!loaded) return Fail(error, "the vector block of record %u is broken", record);
    } else if (kind == kSpriteSkeleton) {
        int32_t n;
        if (!r.I32(block, &n)) return Fail(error, "the skeleton block of record %u lies outside the chunk", record);
        if (!ReadPages(r, block + 4, n, &framePages, error)) return false;
        framePageCount = n;
        const uint64_t at = block + 4 + 4ull * uint32_t(n);
        // A placeholder: Sprite_GetFrameCount does not return this value for skeletons but asks
        // the skeleton itself.
        frameCount = 2147483647;
        int32_t h[7] = {};
        if (!r.Has(at, 20)) return Fail(error, "the skeleton block of record %u lies outside the chunk", record);
        for (int i = 0; i < 5; ++i) r.I32(at + 4ull * i, &h[i]);
        const int32_t format = h[0], jsonLength = h[2], atlasLength = h[3];
        // Formats 2 and 3 have a header of 20 bytes, and formats 0 and 1 one of 28 with two more
        // words. Another format leaves skeleton null, which is reported below.
        if (format == 2 || format == 3) {
            const uint64_t end = chunk.body + chunk.length;
            const uint64_t data = at + 20;
            skeleton = Skeleton_LoadFromMemory(chunk.base + data, data <= end ? end - data : 0, jsonLength,
                                               atlasLength, h[4], this);
        } else if (format == 0 || format == 1) {
            if (!r.Has(at, 28)) return Fail(error, "the skeleton block of record %u lies outside the chunk", record);
            r.I32(at + 20, &h[5]);
            r.I32(at + 24, &h[6]);
            const int32_t pageBytes = h[4];
            // Negative lengths are refused before they are widened, and the sum is formed in 64
            // bits, so three large lengths cannot wrap past the check.
            if (jsonLength < 0 || atlasLength < 0 || pageBytes < 0 ||
                !r.Has(at + 28, uint64_t(jsonLength) + uint64_t(atlasLength) + uint64_t(pageBytes)))
                return Fail(error, "the skeleton texts of record %u lie outside the chunk", record);
            // The texts are unscrambled into copies: the game image stays as
            // read.
            std::string json(reinterpret_cast<const char*>(chunk.base + at + 28), size_t(jsonLength));
            std::string atlas(reinterpret_cast<const char*>(chunk.base + at + 28 + jsonLength), size_t(atlasLength));
            Unscramble(json.data(), jsonLength);
            Unscramble(atlas.data(), atlasLength);
            skeleton = Skeleton_LoadEmbedded(json.c_str(), jsonLength, atlas.c_str(), atlasLength,
                                             chunk.base + at + 28 + jsonLength + atlasLength, pageBytes, h[5], h[6]);
        }
        // The name is set by the table after this; the report needs it now.
        if (!Skeleton_IsUsable(skeleton)) {
            char name8[256] = {};
            uint32_t nameAt = uint32_t(w[0]);
            const char* nm = "";
            // Accepts the name only if its terminating zero lies inside the image; otherwise the
            // report shows an empty name.
            if (nameAt != 0 && nameAt < chunk.imageSize &&
                memchr(chunk.base + nameAt, 0, size_t(chunk.imageSize - nameAt)))
                nm = reinterpret_cast<const char*>(chunk.base + nameAt);
            snprintf(name8, sizeof name8, "%s", nm);
            const char* keep = name;
            // name points at a local buffer during the report and has to be restored before the
            // buffer goes out of scope.
            name = name8;
            SpineReport(*this);
            name = keep;
        }
    } else {
        int32_t f;
        if (!r.I32(block, &f)) return Fail(error, "the frame list of record %u lies outside the chunk", record);
        if (!ReadPages(r, block + 4, f, &framePages, error)) return false;
        frameCount = f;
        framePageCount = f;
        const uint64_t masksAt = block + 4 + 4ull * uint32_t(f);
        int32_t m;
        if (!r.I32(masksAt, &m) || m < 0)
            return Fail(error, "the mask count of record %u is missing or negative", record);
        // Both factors are below 2^31, so the 64-bit product cannot overflow.
        const uint64_t total = uint64_t(m) * uint64_t(uint32_t(MaskBytes()));
        if (!r.Has(masksAt + 4, total))
            return Fail(error, "%d masks of %d bytes for the box of record %u do not fit in the chunk", m,
                        MaskBytes(), record);
        fileMaskCount = m;
        fileMasks = m > 0 ? chunk.base + masksAt + 4 : nullptr;
        // Records the box the file's masks were laid out for, next to the live box fields.
        fileMaskBox[0] = bboxLeft, fileMaskBox[1] = bboxTop, fileMaskBox[2] = bboxRight, fileMaskBox[3] = bboxBottom;
        // Each frame has its own mask only when the counts agree. With 8 frames and 1 mask,
        // FileMask returns that mask for every frame.
        separateMasks = m > 0 ? m == f : separateMasks;
        ComputeBoundingRadius();
    }

    if (sequenceAt != 0) {
        if (!r.Has(sequenceAt, 4)) return Fail(error, "the sequence of record %u lies outside the chunk", record);
        // Reading starts after the four bytes at sequenceAt that were just checked.
        sequence = Sequence_LoadFromChunk(chunk.base, chunk.imageSize, chunk.body + chunk.length,
                                          uint64_t(sequenceAt) + 4);
        if (sequence) {
            float sx = 0, sy = 0;
            Sequence_Origin(sequence, &sx, &sy);
            // The sequence's origin replaces the one read from the record.
            originX = ToInt(sx);
            originY = ToInt(sy);
            if (CScriptObject* o = Sequence_Object(sequence)) {
                // Rooted because the collector does not see the pointer held by this sprite; Free
                // removes the root again.
                GCRoots_Add(o);
                GC_WriteBarrier(o);
            }
        }
    }
    if (nineAt != 0) {
        int32_t words[10];
        if (!r.Has(nineAt, 40)) return Fail(error, "the nine-slice of record %u lies outside the chunk", record);
        for (int i = 0; i < 10; ++i) r.I32(nineAt + 4ull * i, &words[i]);
        // A null result leaves the sprite without a nine-slice, and the load still succeeds.
        if (NineSlice* n = NineSlice_FromWords(words)) SetNineSlice(n);
    }
    return true;
}

namespace {

// A new texture holding what texture `id` holds now (read back whole), of
// its size and format; -1 when it cannot be read or made.
int32_t DuplicateTexture(int32_t id)
{
    if (id < 0) return -1;
    TextureEntry* e = GR_Texture_Get(id, false, true, true, false);
    // Borrowed textures and entries without a record are refused, as are block kinds and empty
    // sizes below.
    if (!e || e->borrowed || !e->record) return -1;
    Texture* r = e->record;
    if (GR_Texture_IsBlockKind(r->kind) || r->width <= 0 || r->height <= 0) return -1;
    uint8_t* pixels = GR_Texture_ReadRect(r, 0, 0, r->width, r->height);
    if (!pixels) return -1;
    const uint64_t size = uint64_t(GR_Texture_UnitBytes(r->kind)) * uint64_t(r->width) * uint64_t(r->height);
    const int32_t copy = GR_Texture_CreateFromPixels(r->width, r->height, pixels, size, r->kind, 0);
    // The pixels were read back into a MemoryManager block, so they go back there and not through
    // delete.
    MemoryManager::Free(pixels);
    return copy;
}

} // namespace

void CSprite::Assign(const CSprite& src)
{
    // Only bitmap sprites are copied; for other kinds the target stays as it was. Copying onto
    // itself must stop here, because Free would destroy the source.
    if (src.kind != kSpriteBitmap || &src == this) return;
    Free();
    width = src.width;
    height = src.height;
    bboxLeft = src.bboxLeft;
    bboxTop = src.bboxTop;
    bboxRight = src.bboxRight;
    bboxBottom = src.bboxBottom;
    transparent = src.transparent;
    smooth = src.smooth;
    preload = src.preload;
    bboxMode = src.bboxMode;
    collisionKind = src.collisionKind;
    originX = src.originX;
    originY = src.originY;
    frameCount = src.frameCount;
    boundingRadius = src.boundingRadius;
    auto copyBitmaps = [&] {
        bitmapCount = src.bitmapCount;
        bitmaps = bitmapCount > 0 ? new CBitmap32*[size_t(bitmapCount)]() : nullptr;
        for (int32_t i = 0; i < bitmapCount; ++i)
            bitmaps[i] = src.bitmaps[i] ? new CBitmap32(*src.bitmaps[i]) : nullptr;
    };
    // Three cases follow: shared page entries are reused, owned entries over textures get new
    // textures, and owned entries with bitmaps are rebuilt from copied bitmaps.
    if (!src.ownsPages) {
        // A shared list: copy the array of pointers, the entries stay the
        // source's (game data).
        if (src.framePages && src.framePageCount > 0) {
            framePageCount = src.framePageCount;
            framePages = new TPE*[size_t(framePageCount)];
            memcpy(framePages, src.framePages, sizeof(TPE*) * size_t(framePageCount));
        }
        copyBitmaps();
        InitTexture(false, false);
        // Without a page list to share, entries have to be built, and that comes after InitTexture
        // has run.
        if (!framePages) InitTPE();
    } else if (src.bitmaps == nullptr || src.bitmapCount <= 0) {
        // Owned entries over textures only: copy the textures through the
        // CPU and point copies of the entries at them.
        ownTextureCount = std::max(src.ownTextureCount, 0);
        ownTextures = ownTextureCount > 0 ? new int32_t[size_t(ownTextureCount)] : nullptr;
        // A texture that cannot be copied keeps its place as -1, so position i still pairs source
        // and copy for the lookup below.
        for (int32_t i = 0; i < ownTextureCount; ++i) ownTextures[i] = DuplicateTexture(src.ownTextures[i]);
        ownsPages = 1;
        ownedPageCount = src.framePages ? std::max(src.ownedPageCount, 0) : 0;
        framePageCount = ownedPageCount;
        framePages = ownedPageCount > 0 ? new TPE*[size_t(ownedPageCount)]() : nullptr;
        for (int32_t i = 0; i < ownedPageCount; ++i) {
            const TPE* from = src.framePages[i];
            if (!from) continue;
            int32_t texture = -1, at = -1;
            // Finds the position of the source entry's texture and takes the copy at the same
            // position: with source textures 12 and 15 copied to 30 and 31, an entry on 15 finds
            // position 1 and gets page 31.
            if (TexturePage_TextureOf(from, &texture))
                for (int32_t j = 0; j < src.ownTextureCount && at < 0; ++j)
                    if (src.ownTextures[j] == texture) at = j;
            auto* entry = new TPE(*from);
            if (at < 0) {
                QV_DEBUG_LOG("CSprite::Assign() Error duplicating TPE data for sprite %d\n", src.index);
                // No match: the copied entry must not keep the source's page, so it gets none.
                entry->page = -1;
            } else {
                entry->page = int16_t(ownTextures[at]);
            }
            // Pairs with the unregistering in Free, which handles owned entries one by one.
            TexturePage_Register(entry);
            framePages[i] = entry;
        }
    } else {
        copyBitmaps();
        InitTexture(false, false);
        InitTPE();
    }
    // Masks come only from the copy's own bitmaps: a copy sharing the
    // source's pages, or without bitmaps, has none (and so is solid).
    BuildMasksFromBitmaps();
    // The copy gets a nine-slice of its own, so freeing one sprite does not touch the other's.
    if (src.nineSlice) SetNineSlice(NineSlice_Copy(src.nineSlice));
}

// ---------------------------------------------------------------------------
// The table

namespace {

// Empties slot i: its record, its name and the name's map entry.
void ClearSlot(size_t i)
{
    if (CSprite* old = g_Table.sprites[i]; old && !g_Table.borrowed) delete old;
    g_Table.sprites[i] = nullptr;
    if (char* nm = g_Table.names[i]) {
        auto it = g_Table.byName.find(nm);
        // The map entry goes only if it names this slot, since another slot with the same name may
        // hold it.
        if (it != g_Table.byName.end() && it->second == int32_t(i)) g_Table.byName.erase(it);
        delete[] nm;
        g_Table.names[i] = nullptr;
    }
}

} // namespace

bool Sprite_Load(const SpriteChunk& chunk, std::string* error)
{
    const Cursor r{chunk};
    uint32_t n;
    if (!r.U32(chunk.body, &n) || !r.Has(chunk.body + 4, uint64_t(n) * 4))
        return Fail(error, "the sprite list does not fit in the chunk");
    // The table is resized: slots past n go, the others are each replaced
    // below (a slot without a record becomes empty).
    if (g_Table.borrowed) Sprite_FreeTable();
    // Emptied before the resize, which would drop the raw pointers without freeing them.
    for (size_t i = n; i < g_Table.sprites.size(); ++i) ClearSlot(i);
    g_Table.sprites.resize(n, nullptr);
    g_Table.names.resize(n, nullptr);
    for (uint32_t i = 0; i < n; ++i) {
        ClearSlot(i);
        uint32_t at = 0;
        r.U32(chunk.body + 4 + 4ull * i, &at);
        if (at == 0) continue;
        auto* s = new CSprite();
        std::string why;
        if (!s->LoadFromChunk(chunk, at, &why)) {
            // The new sprite is not in the table yet, so freeing the table would miss it.
            delete s;
            Sprite_FreeTable();
            return Fail(error, "sprite %u: %s", i, why.c_str());
        }
        uint32_t nameAt = 0;
        r.U32(at, &nameAt);
        const char* text = "";
        if (nameAt != 0) {
            if (nameAt >= chunk.imageSize || !memchr(chunk.base + nameAt, 0, size_t(chunk.imageSize - nameAt))) {
                delete s;
                Sprite_FreeTable();
                return Fail(error, "the name of sprite %u lies outside the file", i);
            }
            text = reinterpret_cast<const char*>(chunk.base + nameAt);
        }
        const size_t len = strlen(text) + 1;
        char* copy = new char[len];
        memcpy(copy, text, len);
        // emplace leaves an existing entry alone, so in a newly filled table the first of two
        // equal names is the one found.
        g_Table.byName.emplace(copy, int32_t(i));
        // Set after LoadFromChunk, whose call to Free clears both index and name.
        s->index = int32_t(i);
        s->name = copy;
        g_Table.sprites[i] = s;
        g_Table.names[i] = copy;
    }
    return true;
}

void Sprite_FreeTable()
{
    if (!g_Table.borrowed)
        for (CSprite* s : g_Table.sprites) delete s;
    for (char* nm : g_Table.names) delete[] nm;
    // The fresh table also clears the borrowed mark, so what is added next is owned.
    g_Table = SpriteTable{};
}

CSprite* Sprite_Get(int32_t index)
{
    // Null for an index out of range as well as for an empty slot; callers need not tell them
    // apart.
    return index >= 0 && size_t(index) < g_Table.sprites.size() ? g_Table.sprites[size_t(index)] : nullptr;
}

// Counts slots, empty ones included, so it is a loop bound and not the number of live sprites.
int32_t Sprite_TableCount() { return int32_t(g_Table.sprites.size()); }

int32_t Sprite_Find(const char* name)
{
    if (!name) return -1;
    auto it = g_Table.byName.find(name);
    return it == g_Table.byName.end() ? -1 : it->second;
}

// Appends the sprite and returns its index; emptied slots are not reused. An owning table deletes
// the sprite later, so the caller must not. The name is copied, and null becomes an empty text.
int32_t Sprite_Add(CSprite* sprite, const char* name)
{
    const size_t len = strlen(name ? name : "") + 1;
    char* copy = new char[len];
    memcpy(copy, name ? name : "", len);
    const int32_t index = int32_t(g_Table.sprites.size());
    g_Table.sprites.push_back(sprite);
    g_Table.names.push_back(copy);
    // Assignment overwrites, so here the newest sprite of a repeated name is found, unlike in
    // Sprite_Load.
    g_Table.byName[copy] = index;
    sprite->index = index;
    sprite->name = copy;
    return index;
}

bool Sprite_Delete(int32_t index)
{
    CSprite* s = Sprite_Get(index);
    if (!s) return false;
    // Pending requests name the sprite by index, so they are cancelled while it still exists.
    if (g_TextureLoadManager) g_TextureLoadManager->CancelSpriteRequests(index);
    if (!g_Table.borrowed) delete s;
    // The slot stays, empty, so that the indices of later sprites do not shift.
    g_Table.sprites[size_t(index)] = nullptr;
    if (char* nm = g_Table.names[size_t(index)]) {
        auto it = g_Table.byName.find(nm);
        if (it != g_Table.byName.end() && it->second == index) g_Table.byName.erase(it);
        delete[] nm;
        g_Table.names[size_t(index)] = nullptr;
    }
    return true;
}

CSprite* Sprite_EnsureSlot(int32_t index)
{
    // Fills slots inside the table only; it never grows it.
    if (index < 0 || size_t(index) >= g_Table.sprites.size()) return nullptr;
    CSprite*& slot = g_Table.sprites[size_t(index)];
    if (slot) return slot;
    slot = new CSprite();
    char*& nm = g_Table.names[size_t(index)];
    // A slot emptied by Sprite_Delete has lost its name, so a placeholder is made and entered in
    // the map: index 7 becomes __newsprite7.
    if (!nm) {
        char text[32];
        snprintf(text, sizeof text, "__newsprite%d", index);
        nm = new char[strlen(text) + 1];
        memcpy(nm, text, strlen(text) + 1);
        g_Table.byName[nm] = index;
    }
    slot->index = index;
    slot->name = nm;
    return slot;
}

// The pointer holds only until the table changes size, since adding a sprite can move the vector's
// storage.
CSprite* const* Sprite_TableData() { return g_Table.sprites.data(); }

void Sprite_SetTable(const CSprite* const* table, int32_t count)
{
    Sprite_FreeTable();
    if (!table || count <= 0) return;
    g_Table.borrowed = true;
    // Copies the pointers, not the sprites: the caller's objects must stay alive while installed.
    // No names are recorded, so Sprite_Find has none of them.
    for (int32_t i = 0; i < count; ++i) g_Table.sprites.push_back(const_cast<CSprite*>(table[i]));
    g_Table.names.assign(size_t(count), nullptr);
}

int32_t Sprite_GetFrameCount(int32_t index)
{
    const CSprite* s = Sprite_Get(index);
    if (!s) return 0;
    if (s->kind != kSpriteSkeleton) return s->frameCount;
    // The stored count of a skeleton sprite is a placeholder, so a usable skeleton is asked and a
    // broken one counts as one frame.
    if (!Skeleton_IsUsable(s->skeleton)) return 1;
    return Skeleton_FrameCount(s);
}

const char* Sprite_GetName(int32_t index)
{
    const CSprite* s = Sprite_Get(index);
    return s && s->name ? s->name : "<undefined>";
}

float Math_WrapPositive(float x, float m)
{
    // A value already in range returns exactly as it came, with no rounding from fmod. A modulus
    // of zero or less also returns x unchanged, which avoids the NaN of fmod by zero.
    if (m <= 0.0f || (x >= 0.0f && x < m)) return x;
    // The inner fmod keeps the sign of x, so m is added and the sum reduced again: for m = 360,
    // -30 gives 330, and 725 gives 5, then 365, then 5.
    return std::fmod(std::fmod(x, m) + m, m);
}
