/*
 * Holds the table of fonts that text is drawn with, and the glyph lookups on each font. Fonts
 * enter through Font_Load, which reads the FONT chunk, or through Font_Add and Font_Replace; two
 * parallel vectors keep a font and its name under one index. Glyph records of chunk fonts stay in
 * the game file's image and are sorted there, so that image must outlive them, while the default
 * font owns its records. Font_SelectCurrent turns g_CurrentFont into g_CurrentFontPtr and falls
 * back to that default, which lives outside the table and is built on first use.
 */
#include "graphics/fonts/Font.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Platform/MemoryManager.h"
#include "graphics/device/VertexBatcher.h"
#include "graphics/fonts/FontSDF.h"
#include "graphics/textures/TextureTable.h"
#include "gamedata/GameData.h"
#include "gamedata/Loader.h"

int32_t g_CurrentFont = -1;
int32_t g_TextHAlign = 0;
int32_t g_TextVAlign = 0;
CFont* g_CurrentFontPtr = nullptr;
FontSpriteHooks g_FontSpriteHooks = {FontSprite_Info, FontSprite_Describe, FontSprite_FrameExtent, nullptr,
                                     nullptr};

// FontFile.cpp: closes a rasterised font's face and frees its cache.
void Font_CloseFace(CFont* font);

namespace {

// A glyph's kerning pairs (previous character, amount; 16-bit each) are
// searched by halves: pairs out of order are put in order, in place.
void SortKerning(FontGlyph* g)
{
    // The pairs lie directly behind the glyph record. ReadRecord has checked that they fit in the
    // file before it calls this.
    auto* pairs = reinterpret_cast<uint8_t*>(g) + sizeof(FontGlyph);
    std::vector<std::array<int16_t, 2>> list(size_t(g->kerningCount > 0 ? g->kerningCount : 0));
    if (list.empty()) return;
    memcpy(list.data(), pairs, list.size() * 4);
    auto less = [](const std::array<int16_t, 2>& a, const std::array<int16_t, 2>& b) { return a[0] < b[0]; };
    if (std::is_sorted(list.begin(), list.end(), less)) return;
    std::stable_sort(list.begin(), list.end(), less);
    memcpy(pairs, list.data(), list.size() * 4);
}

#include "graphics/fonts/DefaultFontData.inc"

// Never destroyed: fonts still listed at exit stay reachable, not leaked.
std::vector<CFont*>& s_fonts = *new std::vector<CFont*>;
// Parallel to s_fonts: both must keep the same length, since one index serves both.
std::vector<char*>& s_names = *new std::vector<char*>;
size_t s_capacity = 0;
CFont* s_default = nullptr;
// The texture record the default atlas had when it was made; Font_EnsureDefault compares against
// it.
Texture* s_defaultRecord = nullptr;

// Shown in place of a character the font lacks; GetGlyph looks for it in the same font.
constexpr uint32_t kMissingGlyph = 0x25AF;

char* CopyText(const char* s)
{
    if (s == nullptr) return nullptr;
    const size_t n = strlen(s) + 1;
    char* out = static_cast<char*>(QV_ALLOC(n));
    memcpy(out, s, n);
    return out;
}

// Counterpart of NewFont: the block comes from QV_ALLOC and the object from placement new, so the
// destructor is called by hand and `delete` must not be used.
void DestroyFont(CFont* f)
{
    if (f == nullptr) return;
    f->~CFont();
    QV_FREE(f);
}

// A zero-filled record, constructed (fonts are allocated zero-filled so
// fields the constructor does not name start at zero).
CFont* NewFont()
{
    void* block = QV_ALLOC(sizeof(CFont));
    memset(block, 0, sizeof(CFont));
    return new (block) CFont();
}

int32_t TallestGlyph(const CFont& f)
{
    int32_t tallest = 0;
    for (int32_t i = 0; i < f.glyphCount; ++i)
        if (f.glyphs[i]->h > tallest) tallest = f.glyphs[i]->h;
    return tallest;
}

// One FONT record at the absolute offset `at`; false refuses the chunk
// (reported here, naming the font).
bool ReadRecord(const ChunkView& v, uint32_t index, uint32_t at, CFont* f)
{
    const GameData& d = v.Data();
    const bool late = g_GameHeader.bytecodeVersion >= 17;
    // Bytes ahead of the glyph offset list. Late records hold four more words before the glyph
    // count (ascender offset, ascender, SDF spread, line height): 44 + 16 = 60.
    const uint32_t head = late ? 60 : 44;
    uint32_t nameRef = 0, faceRef = 0, firstWord = 0, tpeAt = 0, boldWord = 0, italicWord = 0;
    int32_t last = 0, count = 0;
    float sx = 1, sy = 1;
    const char* face = nullptr;
    // Checking the whole head at once is what lets the copies below read from `r` without tests of
    // their own.
    if (!d.InFile(at, head) || !d.U32(at, &nameRef) || !d.U32(at + 4, &faceRef) || !d.Text(faceRef, &face)) {
        Loader_ChunkError(v.Chunk(), "font %u at offset %u lies outside the file", index, at);
        return false;
    }
    const uint8_t* r = d.Base() + at;
    memcpy(&boldWord, r + 12, 4);
    memcpy(&italicWord, r + 16, 4);
    memcpy(&firstWord, r + 20, 4);
    memcpy(&last, r + 24, 4);
    memcpy(&tpeAt, r + 28, 4);
    memcpy(&sx, r + 32, 4);
    memcpy(&sy, r + 36, 4);
    if (late) {
        float size;
        memcpy(&size, r + 8, 4);
        // Late records store the size as a float whose sign is dropped; older ones store an
        // integer.
        f->size = std::fabs(size);
        memcpy(&f->ascenderOffset, r + 40, 4);
        memcpy(&f->ascender, r + 44, 4);
        memcpy(&f->sdfSpread, r + 48, 4);
        f->sdfEnabled = f->sdfSpread > 0;
        memcpy(&f->lineHeight, r + 52, 4);
        memcpy(&count, r + 56, 4);
    } else {
        int32_t size;
        memcpy(&size, r + 8, 4);
        f->size = float(size);
        memcpy(&count, r + 40, 4);
    }
    // The sum is done in 64 bits because a damaged count could wrap: 0x40000000 glyphs times 4 is
    // 0 in 32 bits and would pass.
    if (count < 0 || !d.InFile(uint64_t(at) + head, uint64_t(count) * 4)) {
        Loader_ChunkError(v.Chunk(), "font %u has %d glyphs, more than the file holds", index, count);
        return false;
    }
    if (tpeAt != 0 && !d.InFile(tpeAt, sizeof(FontPageEntry))) {
        Loader_ChunkError(v.Chunk(), "the page entry of font %u lies outside the file", index);
        return false;
    }
    f->name = CopyText(face);
    f->bold = boldWord != 0;
    f->italic = italicWord != 0;
    // One word packs three values: the first character in the low 16 bits, then the charset, then
    // antialias plus one. 0x03010020 gives first 32, charset 1, antialias 2. A zero charset or
    // antialias byte keeps the value the font already has.
    f->first = int32_t(firstWord & 0xFFFF);
    if ((firstWord >> 16) & 0xFF) f->charset = int32_t((firstWord >> 16) & 0xFF);
    if (firstWord >> 24) f->antialias = int32_t(firstWord >> 24) - 1;
    f->last = last;
    f->scaleX = sx;
    f->scaleY = sy;
    if (tpeAt != 0) {
        f->tpe = d.Base() + tpeAt;
        FontPageEntry e;
        memcpy(&e, f->tpe, sizeof e);
        f->pageWidth = e.width;
        f->pageHeight = e.height;
    }
    // A font without glyphs still gets one slot, so the request is never for zero bytes.
    f->glyphs = static_cast<FontGlyph**>(QV_ALLOC(sizeof(FontGlyph*) * size_t(count > 0 ? count : 1)));
    for (int32_t i = 0; i < count; ++i) {
        uint32_t g = 0;
        d.U32(uint64_t(at) + head + 4ull * uint32_t(i), &g);
        // Stays -1 when the offset is zero or outside the file, so an unreadable record and a
        // negative pair count end in the same error.
        int16_t kc = -1;
        if (g != 0 && d.InFile(g, sizeof(FontGlyph))) memcpy(&kc, d.Base() + g + 16, 2);
        if (kc < 0 || !d.InFile(uint64_t(g) + sizeof(FontGlyph), uint64_t(kc) * 4)) {
            Loader_ChunkError(v.Chunk(), "glyph %d of font %u at offset %u (with %d kerning pairs) lies outside the file",
                              i, index, g, int(kc));
            return false;
        }
        f->glyphs[i] = reinterpret_cast<FontGlyph*>(d.MutableBase() + g);
        // Raised one glyph at a time, so that if a later one fails the count covers only pointers
        // that have been set.
        f->glyphCount = i + 1;
        SortKerning(f->glyphs[i]);
    }
    // Lookups search by character: a table out of order is put in order.
    std::stable_sort(f->glyphs, f->glyphs + f->glyphCount,
                     [](const FontGlyph* a, const FontGlyph* b) { return a->ch < b->ch; });
    // Older records have no line height and late ones may hold 0; the tallest glyph's height is
    // used then, or 0 for a font without glyphs.
    if (!late || f->lineHeight == 0) f->lineHeight = TallestGlyph(*f);
    return true;
}

} // namespace

int32_t FontGlyph::Kerning(int32_t previous) const
{
    // Pairs hold the previous character as a signed 16-bit value, sorted as
    // such; -1 (the first character of a run) matches nothing.
    if (previous < 0 || previous > 0xFFFF) return 0;
    // 0xFF41 becomes -191 here and has to be compared that way, because SortKerning ordered the
    // pairs as signed values.
    const int16_t key = int16_t(uint16_t(previous));
    const uint8_t* pairs = reinterpret_cast<const uint8_t*>(this) + sizeof(FontGlyph);
    int32_t lo = 0, hi = kerningCount - 1;
    while (lo <= hi) {
        const int32_t mid = (lo + hi) / 2;
        int16_t pair[2];
        memcpy(pair, pairs + 4 * mid, 4);
        if (pair[0] == key) return pair[1];
        if (pair[0] < key) lo = mid + 1;
        else hi = mid - 1;
    }
    return 0;
}

CFont::CFont()
{
    sdfSpread = g_SDFLibrarySpread;
    Clear();
}

CFont::~CFont()
{
    Clear();
}

// Run by the constructor and the destructor alike, so the pointers it frees are set to null and
// the other fields it names go back to their starting values, such as size 12 and characters 32 to
// 128.
void CFont::Clear()
{
    // The face reads the file image: it goes first.
    Font_CloseFace(this);
    QV_FREE(name);
    name = nullptr;
    QV_FREE(fileData);
    fileData = nullptr;
    fileSize = 0;
    scaleX = scaleY = 1.0f;
    size = 12.0f;
    ascenderOffset = ascender = 0;
    bold = italic = false;
    first = 32;
    last = 128;
    valid = true;
    spriteIndex = -1;
    // Only a font that allocated its glyph records frees them one by one; those set by ReadRecord
    // are addresses inside the file image. This needs the flag, the array and the count, so it
    // comes before they are reset.
    if (glyphs != nullptr && ownsGlyphRecords)
        for (int32_t i = 0; i < glyphCount; ++i) QV_FREE(glyphs[i]);
    ownsGlyphRecords = false;
    QV_FREE(glyphs);
    glyphs = nullptr;
    glyphCount = 0;
    QV_FREE(cacheCells);
    cacheCells = nullptr;
    // The default font's atlas stays: it lives for the run.
    if (textureId >= 0 && this != s_default) GR_Texture_Free(textureId);
    textureId = -1;
    lineHeight = 0;
    effects.outlineColour = 0xFFFFFFFFu;
}

// Searches by halves, so `glyphs` must be sorted by character. `mid` also indexes cacheCells,
// which runs parallel to `glyphs`. A character the font lacks gives the kMissingGlyph glyph, or
// null when that is absent too.
FontGlyph* CFont::GetGlyph(uint32_t ch, bool rasterise)
{
    int32_t lo = 0, hi = glyphCount - 1;
    while (lo <= hi) {
        const int32_t mid = (lo + hi) / 2;
        const uint32_t c = glyphs[mid]->ch;
        if (c == ch) {
            FontGlyph* g = glyphs[mid];
            if (rasterise && cacheCells != nullptr && g->w > 0 && g->h > 0) {
                // An x and y of -1 mark a glyph that has no place in the cache yet. Glyphs without
                // area never get this far.
                if (g->x == -1 && g->y == -1)
                    cacheCells[mid] = glyphCache.AddGlyph(g, mid, antialias != 0);
                const int32_t cell = cacheCells[mid];
                // The use stamp goes only to a cell that exists and still holds this very glyph,
                // so a cell now held by another one is not kept fresh by mistake.
                if (cell >= 0 && size_t(cell) < glyphCache.cells.size() && glyphCache.cells[size_t(cell)].glyph == g)
                    glyphCache.cells[size_t(cell)].lastUsed = g_FrameNumber;
            }
            return g;
        }
        if (c < ch) lo = mid + 1;
        else hi = mid - 1;
    }
    // Ends the recursion when the replacement glyph itself is not in the font.
    if (ch == kMissingGlyph) return nullptr;
    return GetGlyph(kMissingGlyph, rasterise);
}

// Shift plus kerning: a shift of 9 with a pair amount of -1 advances by 8. Passing false means
// that measuring text rasterises nothing. A missing character takes its advance and pairs from the
// replacement glyph.
int32_t CFont::GetKernedAdvance(int32_t previous, uint32_t ch)
{
    const FontGlyph* g = GetGlyph(ch, false);
    if (g == nullptr) return 0;
    return g->shift + g->Kerning(previous);
}

bool CFont::PageEntry(FontPageEntry* out) const
{
    if (tpe == nullptr) return false;
    // `tpe` can point into the file image, where alignment is not assured, so the entry is copied
    // out and not read in place.
    memcpy(out, tpe, sizeof *out);
    return true;
}

int32_t CFont::GlyphTexture() const
{
    FontPageEntry e;
    // A page entry wins; textureId counts only for fonts without one.
    if (PageEntry(&e)) return e.page;
    return textureId;
}

namespace {

// The default font's atlas as a texture: white glyphs whose alpha is the
// coverage. Made again when the texture table was emptied under it.
void MakeDefaultAtlas(CFont* f)
{
    const size_t pixels = sizeof kDefaultFontAtlas;
    uint8_t* rgba = static_cast<uint8_t*>(QV_ALLOC(pixels * 4));
    for (size_t i = 0; i < pixels; ++i) {
        rgba[4 * i] = rgba[4 * i + 1] = rgba[4 * i + 2] = 0xFF;
        rgba[4 * i + 3] = kDefaultFontAtlas[i];
    }
    f->textureId = GR_Texture_CreateFromPixels(256, 128, rgba, pixels * 4, 6, 0);
    QV_FREE(rgba);
    s_defaultRecord = GR_Texture_GetRecord(f->textureId);
    // Describes the whole texture as one page, so the default font answers PageEntry as chunk
    // fonts do. `tpe` then points into the CFont itself, which therefore must not be copied or
    // moved in memory.
    f->ownEntry = FontPageEntry{0, 0, 256, 128, 0, 0, 256, 128, 256, 128, int16_t(f->textureId)};
    f->tpe = &f->ownEntry;
}

} // namespace

void CFont::InitDefault()
{
    MakeDefaultAtlas(this);
    pageWidth = 256;
    pageHeight = 128;
    size = 11.0f;
    bold = true;
    italic = false;
    first = 32;
    last = 127;
    charset = 1;
    antialias = 2;
    scaleX = scaleY = 1.0f;
    constexpr int32_t n = int32_t(sizeof kDefaultFontGlyphs / sizeof kDefaultFontGlyphs[0]);
    glyphs = static_cast<FontGlyph**>(QV_ALLOC(sizeof(FontGlyph*) * n));
    // The rows must already be in character order: nothing sorts them here as ReadRecord does, and
    // GetGlyph relies on it.
    for (int32_t i = 0; i < n; ++i) {
        const short* row = kDefaultFontGlyphs[i];
        FontGlyph* g = static_cast<FontGlyph*>(QV_ALLOC(sizeof(FontGlyph)));
        *g = FontGlyph{uint16_t(row[0]), row[1], row[2], row[3], row[4], row[5], row[6], 0, 0};
        glyphs[i] = g;
    }
    glyphCount = n;
    ownsGlyphRecords = true;
    name = CopyText("Roboto Mono");
    lineHeight = TallestGlyph(*this);
}

int32_t Font_GetCount() { return int32_t(s_fonts.size()); }

bool Font_Exists(int32_t index) { return index >= 0 && index < Font_GetCount() && s_fonts[size_t(index)] != nullptr; }

CFont* Font_Get(int32_t index) { return Font_Exists(index) ? s_fonts[size_t(index)] : nullptr; }

// The returned text belongs to the table and is gone once the font is deleted or the table reset.
const char* Font_GetName(int32_t index)
{
    if (!Font_Exists(index) || s_names[size_t(index)] == nullptr) return "<undefined>";
    return s_names[size_t(index)];
}

// Takes over the font and appends it. A deleted font's slot is not used again, so indices handed
// out earlier keep their meaning. The name follows the index: the fourth entry becomes
// "__newfont3".
int32_t Font_Add(CFont* font)
{
    if (s_fonts.size() == s_capacity) {
        s_capacity += 5;
        s_fonts.reserve(s_capacity);
        s_names.reserve(s_capacity);
    }
    const int32_t index = Font_GetCount();
    char name[32];
    snprintf(name, sizeof name, "__newfont%d", index);
    s_fonts.push_back(font);
    s_names.push_back(CopyText(name));
    return index;
}

// The slot stays behind as null in both vectors, so the fonts after it keep their indices.
bool Font_Delete(int32_t index)
{
    if (!Font_Exists(index)) return false;
    DestroyFont(s_fonts[size_t(index)]);
    s_fonts[size_t(index)] = nullptr;
    QV_FREE(s_names[size_t(index)]);
    s_names[size_t(index)] = nullptr;
    // Dropped even when it pointed at another font, since Font_SelectCurrent finds that one again
    // from g_CurrentFont. The default is not in the table and cannot have been the one deleted.
    if (g_CurrentFontPtr != nullptr && g_CurrentFontPtr != s_default) g_CurrentFontPtr = nullptr;
    return true;
}

// Changes the font but keeps the index and name. It also fills a slot emptied by Font_Delete,
// whose name stays null, so Font_GetName still answers "<undefined>" for it.
bool Font_Replace(int32_t index, CFont* font)
{
    if (index < 0 || index >= Font_GetCount()) return false;
    CFont* old = s_fonts[size_t(index)];
    s_fonts[size_t(index)] = font;
    if (old != nullptr) DestroyFont(old);
    if (g_CurrentFontPtr == old) g_CurrentFontPtr = nullptr;
    return true;
}

// Empties the table but leaves the default font, which is not listed in s_fonts.
void Font_Reset()
{
    Font_ResetLibrary();
    for (CFont* f : s_fonts) DestroyFont(f);
    for (char* n : s_names) QV_FREE(n);
    s_fonts.clear();
    s_names.clear();
    s_capacity = 0;
    g_CurrentFontPtr = nullptr;
}

bool Font_Load(const ChunkView& v)
{
    uint32_t n = 0;
    // Checked before Font_Reset, so a list that does not fit leaves the present fonts in place.
    if (!v.List(0, 4, &n)) {
        Loader_ChunkError(v.Chunk(), "the font list does not fit in the chunk");
        return false;
    }
    Font_Reset();
    s_fonts.assign(n, nullptr);
    s_names.assign(n, nullptr);
    s_capacity = n;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t at = 0;
        v.U32(4 + 4ull * i, &at);
        // An offset of 0 leaves a null slot; skipping it without closing the gap keeps later fonts
        // at their own index.
        if (at == 0) continue;
        const char* assetName = nullptr;
        uint32_t nameRef = 0;
        if (!v.Data().U32(at, &nameRef) || !v.Data().Text(nameRef, &assetName)) {
            Loader_ChunkError(v.Chunk(), "font %u at offset %u lies outside the file", i, at);
            return false;
        }
        CFont* f = NewFont();
        // The font is not in the table yet, so a failure has to destroy it here. Fonts read before
        // it stay listed until the next Font_Reset.
        if (!ReadRecord(v, i, at, f)) {
            DestroyFont(f);
            return false;
        }
        s_fonts[i] = f;
        QV_FREE(s_names[i]);
        // The table keeps the asset name; the face name was stored in the font's own `name` by
        // ReadRecord.
        s_names[i] = CopyText(assetName);
    }
    return true;
}

void Font_InstallChunkReader() { Loader_SetChunkReader(ChunkTag("FONT"), Font_Load, Font_Reset); }

// Builds the font once, and after that only renews its atlas. The record is compared as well as
// looked up by id, because a refilled texture table may hold another texture under the old id.
void Font_EnsureDefault()
{
    if (s_default == nullptr) {
        s_default = NewFont();
        s_default->InitDefault();
    } else if (s_defaultRecord == nullptr || GR_Texture_GetRecord(s_default->textureId) != s_defaultRecord) {
        MakeDefaultAtlas(s_default);
    }
}

CFont* Font_Default()
{
    Font_EnsureDefault();
    return s_default;
}

// Resolves g_CurrentFont afresh on each call. An index of -1 or of a deleted font gives the
// default font. Font_Reset, Font_Delete and Font_Replace can set the stored pointer back to null,
// after which this has to run again.
CFont* Font_SelectCurrent()
{
    CFont* f = Font_Get(g_CurrentFont);
    g_CurrentFontPtr = f != nullptr ? f : Font_Default();
    return g_CurrentFontPtr;
}
