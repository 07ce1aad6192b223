/*
 * Keeps the table of backgrounds read from the game file and gives each its texture and page
 * entry. BGND_Load replaces the whole table and, on a broken record, leaves it empty.
 * Tileset_InitTextures comes after loading and creates textures before page entries, since an
 * entry records its texture's number. Loaded page entries and animation tables are pointers into
 * the file's data, which has to stay in memory as long as the table.
 */
#include "graphics/textures/Background.h"

#include <cstring>
#include <string>

#include "graphics/textures/TextureTable.h"
#include "graphics/textures/TexturedQuads.h"
#include "gamedata/GameData.h"
#include "gamedata/Loader.h"

namespace {

// The two vectors run in parallel: slot i holds a background and its name, and both own what they
// point to. A null background is an empty slot.
std::vector<CBackground*> s_backgrounds;
std::vector<std::string*> s_names;

// Six 4-byte words: name reference, three flags, page entry offset, and the word that tells
// whether tile data follows.
constexpr uint64_t kHeadSize = 24;
// The head, the tile words up to offset 64 and the 8-byte frame length. The animation table begins
// right after.
constexpr uint64_t kTileRecordSize = 72;

// Free has to come before delete, because CBackground has no destructor to release its texture,
// bitmap or own page entry. Both pointers end null, so freeing a slot twice does nothing.
void FreeSlot(size_t i)
{
    if (s_backgrounds[i] != nullptr) {
        s_backgrounds[i]->Free();
        delete s_backgrounds[i];
        s_backgrounds[i] = nullptr;
    }
    delete s_names[i];
    s_names[i] = nullptr;
}

} // namespace

void Background_FreeTable()
{
    for (size_t i = 0; i < s_backgrounds.size(); ++i) FreeSlot(i);
    s_backgrounds.clear();
    s_names.clear();
}

int32_t Background_Count() { return int32_t(s_backgrounds.size()); }

CBackground* Background_Get(int32_t index)
{
    // The sign is tested before the cast, which would turn a negative index into a huge one.
    if (index < 0 || size_t(index) >= s_backgrounds.size()) return nullptr;
    return s_backgrounds[size_t(index)];
}

bool Background_Delete(int32_t index)
{
    if (Background_Get(index) == nullptr) return false;
    // The slot stays in the table, so the other backgrounds keep their indices.
    FreeSlot(size_t(index));
    return true;
}

const char* Background_GetName(int32_t index)
{
    if (Background_Get(index) == nullptr || s_names[size_t(index)] == nullptr) return "<undefined>";
    // The text belongs to the slot and is gone once the background is deleted or the table is
    // reloaded.
    return s_names[size_t(index)]->c_str();
}

int32_t Background_AnimationTile(const CBackground* b, int32_t tile, int32_t frame)
{
    if (b == nullptr || b->animation == nullptr || tile < 0 || tile >= b->tileCount || frame < 0 ||
        frame >= b->frameCount)
        return -1;
    int32_t v;
    // One row per tile: with 3 frames, tile 2 frame 1 is entry 7, at byte 28. The index is widened
    // before multiplying, and memcpy copes with the unaligned data.
    memcpy(&v, b->animation + (int64_t(tile) * b->frameCount + frame) * 4, 4);
    return v;
}

bool BGND_Load(const ChunkView& v)
{
    Background_FreeTable();
    const GameData& d = v.Data();
    uint32_t n = 0;
    if (!v.List(0, 4, &n)) {
        Loader_ChunkError(v.Chunk(), "the background list does not fit in the chunk");
        return false;
    }
    // Drops the whole table, including backgrounds already read, so a caller sees either a full
    // table or none.
    auto refuse = [&](uint32_t i, const char* what) {
        Loader_ChunkError(v.Chunk(), "background %u: %s", i, what);
        Background_FreeTable();
        return false;
    };
    // Both vectors get their full size up front, so the table can be freed correctly from any
    // point of the loop.
    s_backgrounds.assign(n, nullptr);
    s_names.assign(n, nullptr);
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t at = 0;
        v.U32(4 + 4ull * i, &at);
        // An offset of zero marks an empty slot; it keeps its place so that later indices do not
        // shift.
        if (at == 0) continue;
        if (!d.InFile(at, kHeadSize)) return refuse(i, "the record lies outside the file");
        const uint8_t* rec = d.Base() + at;
        auto word = [&](uint32_t off) {
            int32_t w;
            memcpy(&w, rec + off, 4);
            return w;
        };
        uint32_t nameRef = uint32_t(word(0));
        const char* name = nullptr;
        if (!d.Text(nameRef, &name)) return refuse(i, "the name lies outside the file");
        // Zero means no page entry: width and height then stay 0.
        const uint32_t tpeAt = uint32_t(word(16));
        if (tpeAt != 0 && !d.InFile(tpeAt, sizeof(TPE))) return refuse(i, "the page entry lies outside the file");
        auto* b = new CBackground();
        // Stored at once, so that a refusal further down frees it with the table.
        s_backgrounds[i] = b;
        s_names[i] = new std::string(name);
        b->transparent = word(4) != 0;
        b->smooth = word(8) != 0;
        b->preload = word(12) != 0;
        if (tpeAt != 0) {
            // Points into the file data. ownsPageEntry stays 0, which keeps Free from deleting it.
            b->pageEntry = reinterpret_cast<TPE*>(const_cast<uint8_t*>(d.Base()) + tpeAt);
            b->width = b->pageEntry->untrimmedWidth;
            b->height = b->pageEntry->untrimmedHeight;
        }
        if (word(20) >= 2) {
            // Up to here the head alone was checked; the tile words need the longer record.
            if (!d.InFile(at, kTileRecordSize)) return refuse(i, "the tile data lies outside the file");
            b->tileWidth = word(24), b->tileHeight = word(28);
            b->separatorX = word(32), b->separatorY = word(36);
            b->borderX = word(40), b->borderY = word(44);
            b->tileColumns = word(48);
            b->frameCount = word(52);
            b->tileCount = word(56);
            b->colmask = word(60);
            memcpy(&b->frameLength, rec + 64, 8);
            // Sizes, separators and borders are kept as stored (their users
            // take only positive tile sizes); counts size the table.
            if (b->tileColumns < 0 || b->frameCount < 0 || b->tileCount < 0)
                return refuse(i, "a tile count is negative");
            // Counts are known to be non-negative and the product is taken in 64 bits, where it
            // cannot overflow. 100 tiles of 4 frames need 1600 bytes.
            const uint64_t table = uint64_t(uint32_t(b->tileCount)) * uint32_t(b->frameCount) * 4;
            if (!d.InFile(uint64_t(at) + kTileRecordSize, table))
                return refuse(i, "the animation table lies outside the file");
            // An empty table leaves the pointer null, and Background_AnimationTile then answers
            // -1.
            if (table != 0) b->animation = rec + kTileRecordSize;
        }
    }
    return true;
}

void CBackground::InitTexture()
{
    // The old texture goes first, so calling this again replaces it and does not leak it.
    if (texture >= 0) GR_Texture_Free(texture);
    texture = -1;
    // The pixel store must cover width x height x 4 bytes, 16384 for a 64 by 64 image, because the
    // upload is told that size.
    if (bitmap != nullptr && bitmap->width > 0 && bitmap->height > 0 &&
        bitmap->pixels.size() >= size_t(bitmap->width) * size_t(bitmap->height) * 4)
        texture = GR_Texture_CreateFromPixels(bitmap->width, bitmap->height, bitmap->pixels.data(),
                                              uint64_t(bitmap->width) * uint64_t(bitmap->height) * 4, 6, 0);
    if (preload && texture >= 0) GR_Texture_Get(texture, false, false, false, true);
}

void CBackground::CreateTPE()
{
    // A page entry from the game file is kept as it is. One made here earlier is taken out of the
    // register, deleted and built anew.
    if (pageEntry != nullptr && !ownsPageEntry) return;
    if (ownsPageEntry) {
        TexturePage_Unregister(pageEntry);
        delete pageEntry;
        pageEntry = nullptr;
        ownsPageEntry = 0;
    }
    // Without a bitmap there is no size to describe.
    if (bitmap == nullptr) return;
    auto* e = new TPE{};
    // The entry covers the whole bitmap, with nothing trimmed or offset.
    e->width = e->cropWidth = e->untrimmedWidth = int16_t(bitmap->width);
    e->height = e->cropHeight = e->untrimmedHeight = int16_t(bitmap->height);
    e->page = int16_t(texture);
    pageEntry = e;
    ownsPageEntry = 1;
    TexturePage_Register(e);
}

bool CBackground::DrawGeneral(float left, float top, float w, float h, float x, float y, float xscale, float yscale,
                              float angle, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float alpha)
{
    // Callers pass degrees, while both drawing functions get radians. The page entry is preferred;
    // the bare texture is used when there is none.
    const float radians = angle * 3.1415927f / 180.0f;
    if (pageEntry != nullptr)
        return GR_TPE_DrawGeneral(pageEntry, left, top, w, h, x, y, xscale, yscale, radians, c1, c2, c3, c4, alpha);
    return GR_Texture_DrawGeneral(texture, left, top, w, h, x, y, xscale, yscale, radians, c1, c2, c3, c4, alpha);
}

void CBackground::Free()
{
    delete bitmap;
    bitmap = nullptr;
    if (ownsPageEntry) {
        TexturePage_Unregister(pageEntry);
        delete pageEntry;
    }
    // An entry that belongs to the game file is just let go.
    pageEntry = nullptr;
    ownsPageEntry = 0;
    if (texture >= 0) GR_Texture_Free(texture);
    texture = -1;
    width = height = 0;
    transparent = smooth = preload = 0;
}

void Tileset_InitTextures()
{
    for (CBackground* b : s_backgrounds) {
        if (b == nullptr) continue;
        b->InitTexture();
        b->CreateTPE();
    }
}
