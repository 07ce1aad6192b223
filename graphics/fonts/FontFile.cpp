// Fonts rasterised from font files: finding and opening the file, glyph
// metrics and kerning pairs for every code of the face's Unicode map, and
// the glyph cache that renders glyph images on first use.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TAGS_H
#include FT_TRUETYPE_TABLES_H
#include FT_MODULE_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/images/PngWriter.h"
#include "graphics/device/Texture.h"
#include "graphics/device/VertexBatcher.h"
#include "graphics/fonts/Font.h"
#include "graphics/fonts/FontFile.h"
#include "graphics/fonts/FontSDF.h"
#include "graphics/textures/TextureTable.h"
#include "host/gpu/GpuDevice.h"
#include "vm/Error.h"

// Turns a font file into a CFont and paints its glyphs into a texture as they are asked for.
// Font_AddFile builds the object, InitFromFile stores the request, and LoadFromFile reads the
// bytes, opens a face over them, makes a metrics record for each mapped code below 0x10000 and
// creates a blank page. No glyph image exists at that point: AddGlyph renders one into a grid
// cell, and FontGlyphCache::Reset lays the grid out again when a glyph outgrows the cells. The
// face reads from the font's file bytes, so these must outlive it. Rendering shares one FreeType
// library and therefore one SDF spread.
FontServices g_FontServices;
// Root of the last search step of FindFontFile; null switches that step off.
const char* g_SystemFontFolder = "/usr/share/fonts";

namespace {

FT_Library Library() { return Font_FreeTypeLibrary(); }

// The error_code overload makes a missing or unreadable path come back as false instead of
// throwing.
bool IsFile(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// A name that stays inside the folder it is joined to: relative, no ".."
// component ('\' separates like '/').
bool StaysInside(const std::string& name)
{
    if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
    size_t start = 0;
    for (size_t i = 0; i <= name.size(); ++i) {
        // The loop runs one step past the end so that the last component is tested too: in
        // "fonts/.." the part from 6 to 8 is "..", and the name is refused. A name such as "..a"
        // passes, since the component must be exactly two characters long.
        if (i == name.size() || name[i] == '/' || name[i] == '\\') {
            if (name.compare(start, i - start, "..") == 0 && i - start == 2) return false;
            start = i + 1;
        }
    }
    return true;
}

// A plain file name in the system font folder or any folder below it.
bool FindSystemFont(const std::string& name, std::string* out)
{
    // Any separator is refused because the comparison below is against the bare file name of an
    // entry.
    if (g_SystemFontFolder == nullptr || name.empty() || name == "." || name == ".." ||
        name.find_first_of("/\\") != std::string::npos)
        return false;
    std::error_code ec;
    // The first match in the walk wins, and directory order is unspecified, so of two files with
    // the same name in different folders either may be found. An error during the walk sets ec and
    // ends the search as not found.
    for (auto it = std::filesystem::recursive_directory_iterator(
             g_SystemFontFolder, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename() == name && IsFile(it->path().string())) {
            *out = it->path().string();
            return true;
        }
    }
    return false;
}

// The save area, the game's directory, then the system font folder by plain
// name (and with ".ttf" added).
bool FindFontFile(const char* name, std::string* out)
{
    const std::string n = name;
    std::string path;
    // The save area comes first, so a file there takes the place of one with the same name in the
    // game's directory.
    if (File_ResolveSavePath(name, "font_add", &path) && IsFile(path)) {
        *out = path;
        return true;
    }
    if (StaysInside(n)) {
        // Without a game directory base stays empty, and the name is then tried relative to the
        // working directory.
        const char* dir = g_FontServices.gameDirectory != nullptr ? g_FontServices.gameDirectory() : nullptr;
        std::string base = dir != nullptr ? dir : "";
        if (!base.empty() && base.back() != '/') base += '/';
        if (IsFile(base + n)) {
            *out = base + n;
            return true;
        }
    }
    return FindSystemFont(n, out) || FindSystemFont(n + ".ttf", out);
}

// Reads a whole file into a QV_ALLOC_NOCLEAR block that the caller owns and must free with
// QV_FREE. Size is written only on success.
uint8_t* ReadAll(const std::string& path, uint32_t* size)
{
    // Opening at the end makes tellg give the file's length.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return nullptr;
    const std::streamoff n = in.tellg();
    // Empty files, a failed tellg (-1) and lengths above 2^31 - 1 all return null.
    if (n <= 0 || n > 0x7FFFFFFF) return nullptr;
    uint8_t* data = static_cast<uint8_t*>(QV_ALLOC_NOCLEAR(size_t(n)));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(data), n)) {
        QV_FREE(data);
        return nullptr;
    }
    *size = uint32_t(n);
    return data;
}

// Big-endian, as TrueType tables are stored: bytes 0x01 0x2C give 300.
uint16_t BE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Allocates the record and its kerning pairs as one block. The pairs follow the struct as four
// bytes each, the previous character and then the amount in pixels; font_get_info walks this same
// layout, so both must change together.
FontGlyph* NewGlyph(const std::vector<std::pair<int16_t, int16_t>>& pairs)
{
    auto* g = static_cast<FontGlyph*>(QV_ALLOC(sizeof(FontGlyph) + 4 * pairs.size()));
    uint8_t* out = reinterpret_cast<uint8_t*>(g) + sizeof(FontGlyph);
    for (size_t i = 0; i < pairs.size(); ++i) {
        memcpy(out + 4 * i, &pairs[i].first, 2);
        memcpy(out + 4 * i + 2, &pairs[i].second, 2);
    }
    g->kerningCount = int16_t(pairs.size());
    return g;
}

// Glyph metrics are 16-bit fields; an outsize value sticks at the limit (40000 becomes 32767)
// instead of wrapping to a negative one.
int16_t Clamp16(int64_t v) { return int16_t(v < -32768 ? -32768 : (v > 32767 ? 32767 : v)); }

} // namespace

// A null, short or non-zero-version table gives an empty list. Pairs are returned in table order;
// LoadFromFile sorts them.
std::vector<KernPair> Font_ReadKernTable(const uint8_t* table, uint64_t size)
{
    std::vector<KernPair> out;
    if (table == nullptr || size < 4 || BE16(table) != 0) return out;
    const uint32_t subtables = BE16(table + 2);
    uint64_t at = 4;
    for (uint32_t t = 0; t < subtables && at + 6 <= size; ++t) {
        const uint16_t length = BE16(table + at + 2), coverage = BE16(table + at + 4);
        // The subtable ends at its stated length or the table's end, whichever is first.
        const uint64_t end = std::min<uint64_t>(at + length, size);
        // A subtable has a 6-byte header followed by 8 bytes of format-0 fields, so pairs start at
        // offset 14. A coverage below 256 means format 0, and low bits of 01 mean horizontal
        // values that are not minimums. Testing at + 14 <= end first keeps the unsigned
        // subtraction below from wrapping.
        if (coverage < 256 && (coverage & 3) == 1 && at + 14 <= end) {
            const uint64_t fit = (end - at - 14) / 6;
            // The stated pair count is capped by what fits: a 32-byte subtable has room for (32 -
            // 14) / 6 = 3 pairs, even if it claims 500.
            const uint64_t count = std::min<uint64_t>(BE16(table + at + 6), fit);
            for (uint64_t i = 0; i < count; ++i) {
                const uint8_t* p = table + at + 14 + 6 * i;
                out.push_back({BE16(p), BE16(p + 2), int16_t(BE16(p + 4))});
            }
        }
        // A length shorter than the subtable's own header cannot lead to a next subtable, and a
        // length of 0 would read the same one again.
        if (length < 6) break;
        at += length;
    }
    return out;
}

// With a setting of 1024, cells of 20x24 and 95 codes the limit is 4 * 96 = 384 cells. 1024 holds
// 2184 and 512 holds 546, so both are halved; 256 holds 136 and is returned.
int32_t Font_CachePageSize(int64_t setting, int64_t maxDimension, int64_t cellW, int64_t cellH, int64_t codes)
{
    int64_t s = std::clamp<int64_t>(setting, 1, std::max<int64_t>(maxDimension, 1));
    // Keeps the divisor below from being zero or negative.
    if (cellW < 1) cellW = 1;
    if (cellH < 1) cellH = 1;
    while (s > 1 && s * s / (cellW * cellH) > 4 * (codes + 1)) s /= 2;
    return int32_t(s);
}

// Must run before the font's file bytes are freed, because a memory face keeps reading from them.
// The texture is not released here; the cache only forgets it. The -1 sizes make the next AddGlyph
// build a new grid.
void Font_CloseFace(CFont* font)
{
    FontGlyphCache& c = font->glyphCache;
    if (c.face != nullptr) FT_Done_Face(c.face);
    c.face = nullptr;
    c.cells.clear();
    c.next = 0;
    c.texture = nullptr;
    c.textureId = -1;
    c.maxWidth = c.maxHeight = -1;
}

// Throws out all cached glyphs and rebuilds the grid for the current maxWidth and maxHeight.
// Glyphs marked with x and y of -1 have no image and must be rendered again before they are drawn.
void FontGlyphCache::Reset()
{
    // Quads already queued point at the old cell positions, so they have to be drawn before the
    // cells are reused.
    GR_D3D_FlushBatch();
    for (FontCacheCell& cell : cells)
        if (cell.glyph != nullptr) cell.glyph->x = cell.glyph->y = -1;
    cells.clear();
    next = 0;
    // Until a glyph with a visible size has been rendered there is no cell size, and the grid
    // stays empty.
    if (maxWidth <= 0 || maxHeight <= 0) return;
    // The padding counts on both sides of a cell. For a 256-wide texture, maxWidth 28 and padX 2
    // the step is 32, giving 8 cells across with x at 2, 34 .. 226.
    const int64_t across = textureWidth / (maxWidth + 2 * padX), down = textureHeight / (maxHeight + 2 * padY);
    // At least one cell is made even when the texture is too small for it; AddGlyph checks the
    // bounds before it paints.
    const int64_t count = std::max<int64_t>(across * down, 1);
    int32_t x = padX, y = padY;
    cells.reserve(size_t(count));
    for (int64_t i = 0; i < count; ++i) {
        FontCacheCell cell;
        cell.x = x;
        cell.y = y;
        cells.push_back(cell);
        x += maxWidth + 2 * padX;
        if (textureWidth - padX - maxWidth < x) {
            x = padX;
            y += maxHeight + 2 * padY;
        }
    }
    // AddGlyph hands out cells from the last down to the first and then wraps round.
    next = int32_t(cells.size()) - 1;
}

// Created on first use. The failed flag keeps a broken FreeType from being started, and reported,
// again on each call.
FT_LibraryRec_* Font_FreeTypeLibrary()
{
    static FT_Library lib = nullptr;
    static bool failed = false;
    if (lib == nullptr && !failed) {
        const FT_Error e = FT_Init_FreeType(&lib);
        if (e != 0) {
            g_DebugOutput.Output("Error while initialising FreeType %d\n", e);
            lib = nullptr;
            failed = true;
        }
    }
    return lib;
}

bool Font_SetLibrarySpread(int32_t spread, const char* fontName)
{
    // g_SDFLibrarySpread mirrors what FreeType holds, so an unchanged spread costs no call. It is
    // updated only after FreeType accepts the value, which keeps the two equal after a refusal.
    if (spread == g_SDFLibrarySpread) return true;
    FT_Library lib = Font_FreeTypeLibrary();
    FT_Int value = spread;
    if (lib == nullptr || FT_Property_Set(lib, "bsdf", "spread", &value) != 0) {
        g_DebugOutput.Output("Could not set spread value of %d for SDF rendering of font %s\n", spread,
                             fontName != nullptr ? fontName : "unknown");
        return false;
    }
    g_SDFLibrarySpread = spread;
    return true;
}

// Renders a glyph into the next cell, evicting the glyph that was there, and returns the cell
// index, or -1 when there is no face, no CPU buffer or no grid. If rendering fails but a grid
// exists, the cell is still taken and left transparent.
int32_t FontGlyphCache::AddGlyph(FontGlyph* glyph, int32_t slot, bool antialias)
{
    if (face == nullptr || texture == nullptr || texture->cpuBuffer == nullptr) return -1;
    FT_GlyphSlot g = face->glyph;
    bool rendered = FT_Load_Glyph(face, FT_Get_Char_Index(face, glyph->ch), FT_LOAD_DEFAULT) == 0 &&
                    FT_Render_Glyph(g, antialias ? FT_RENDER_MODE_NORMAL : FT_RENDER_MODE_MONO) == 0;
    // The field's spread is the library's when it is rendered.
    if (rendered && bitmapSDF) {
        // The glyph is already a bitmap here, so the second render goes through FreeType's bitmap
        // SDF renderer, the one whose "bsdf" spread this call sets.
        Font_SetLibrarySpread(spread, nullptr);
        rendered = FT_Render_Glyph(g, FT_RENDER_MODE_SDF) == 0;
    }
    int32_t top = 0;
    if (rendered) {
        // Rows from the top of the line to the top of the glyph, rounded up from 26.6 units. An
        // ascender of 1216 (19 px) and a bearing of 896 (14 px) give (320 + 63) >> 6 = 5. The cell
        // must hold this gap as well as the bitmap.
        top = int32_t((face->size->metrics.ascender - g->metrics.horiBearingY + 63) >> 6);
        const int32_t needW = int32_t(g->bitmap.width), needH = std::max(top, 0) + int32_t(g->bitmap.rows);
        // Cells only grow here, and growing rebuilds the grid, so the first few glyphs of a font
        // may evict one another until the largest size is reached. The initial -1 makes the first
        // rendered glyph come through here.
        if (needW > maxWidth || needH > maxHeight) {
            maxWidth = std::max(maxWidth, needW);
            maxHeight = std::max(maxHeight, needH);
            Reset();
        }
    }
    if (cells.empty()) return -1;
    const int32_t index = next;
    // Stepping back with wrap-round makes the cell filled longest ago the next one to be replaced:
    // with 8 cells, index 0 is followed by 7.
    next = (next - 1 + int32_t(cells.size())) % int32_t(cells.size());
    FontCacheCell& cell = cells[size_t(index)];
    if (cell.glyph != nullptr) {
        // The old glyph was drawn this frame and may still be in the batch; without the flush its
        // quad would show the new image.
        if (cell.lastUsed == g_FrameNumber) GR_D3D_FlushBatch();
        cell.glyph->x = cell.glyph->y = -1;
    }
    cell.glyph = glyph;
    cell.glyphSlot = slot;
    // Matches no real frame number, so a cell just filled does not count as used in this frame.
    cell.lastUsed = ~0ull;
    glyph->x = int16_t(cell.x);
    glyph->y = int16_t(cell.y);
    const int64_t left = cell.x - padX, topEdge = cell.y - padY;
    const int64_t right = left + maxWidth + 2 * padX, bottom = topEdge + maxHeight + 2 * padY;
    // Reached when a single padded cell is larger than the texture. The glyph is marked as not
    // cached and nothing is painted, which keeps the writes below inside the buffer.
    if (left < 0 || topEdge < 0 || right > textureWidth || bottom > textureHeight) {
        g_DebugOutput.Output("ERROR: Font cache too small for font glyph - cache size is %dx%d, glyph bounds are "
                             "%d,%d to %d,%d\n",
                             textureWidth, textureHeight, int(left), int(topEdge), int(right), int(bottom));
        glyph->x = glyph->y = -1;
        return index;
    }
    uint32_t* pixels = reinterpret_cast<uint32_t*>(texture->cpuBuffer);
    // Clears the padding along with the cell, so nothing of the previous glyph bleeds in at the
    // edges. White with zero alpha means filtering there changes the alpha and not the colour.
    for (int64_t y = topEdge; y < bottom; ++y)
        for (int64_t x = left; x < right; ++x) pixels[y * textureWidth + x] = 0x00FFFFFFu;
    if (rendered) {
        const FT_Bitmap& bm = g->bitmap;
        // The rendered bitmap's sizes replace those LoadFromFile took from the outline, since
        // hinting or a distance field can change them.
        glyph->w = Clamp16(bm.width);
        glyph->shift = Clamp16((g->advance.x + 63) >> 6);
        glyph->offset = Clamp16((g->metrics.horiBearingX + 63) >> 6);
        // The glyph rises above the ascender. With top at -2, yoffset becomes -2 and the image
        // starts at row 0 of the cell, so it is not painted into the cell above.
        if (top < 0) {
            glyph->yoffset = Clamp16(top);
            top = 0;
        }
        glyph->h = Clamp16(int64_t(top) + bm.rows);
        const int32_t rows = std::min<int32_t>(int32_t(bm.rows), maxHeight - top);
        const int32_t width = std::min<int32_t>(int32_t(bm.width), maxWidth);
        for (int32_t r = 0; r < rows; ++r) {
            // The pitch is the byte step between rows and can be larger than the width needs.
            const uint8_t* src = bm.buffer + int64_t(r) * bm.pitch;
            uint32_t* dst = pixels + int64_t(cell.y + top + r) * textureWidth + cell.x;
            for (int32_t c = 0; c < width; ++c) {
                uint32_t a;
                // Brings the packed formats to 0..255, leftmost pixel in the high bits: one bit
                // gives 0 or 255, two bits are scaled by 85 (3 * 85 = 255) and four bits by 17 (15
                // * 17 = 255).
                switch (bm.pixel_mode) {
                case FT_PIXEL_MODE_MONO: a = (src[c >> 3] >> (7 - (c & 7))) & 1 ? 255 : 0; break;
                case FT_PIXEL_MODE_GRAY2: a = ((src[c >> 2] >> (2 * (3 - (c & 3)))) & 3) * 85; break;
                case FT_PIXEL_MODE_GRAY4: a = ((src[c >> 1] >> (4 * (1 - (c & 1)))) & 15) * 17; break;
                case FT_PIXEL_MODE_GRAY:
                case FT_PIXEL_MODE_LCD:
                case FT_PIXEL_MODE_LCD_V: a = src[c]; break;
                default: a = 0; break;
                }
                dst[c] = 0x00FFFFFFu | a << 24;
            }
        }
    }
    GR_Texture_UploadRectFromCPU(texture, int32_t(left), int32_t(topEdge), int32_t(right - left),
                                 int32_t(bottom - topEdge));
    return index;
}

// Clears the font and stores copies of the arguments before loading. A failed load only marks the
// font invalid; Font_AddFile then destroys it.
void CFont::InitFromFile(const char* file, float fontSize, bool isBold, bool isItalic, int32_t firstChar,
                         int32_t lastChar)
{
    Clear();
    const size_t n = strlen(file) + 1;
    name = static_cast<char*>(QV_ALLOC(n));
    memcpy(name, file, n);
    size = fontSize;
    bold = isBold;
    italic = isItalic;
    first = std::max(firstChar, 0);
    last = std::min(lastChar, 255);
    charset = 0;
    // With no service installed anti-aliasing counts as on.
    antialias = (g_FontServices.antialias == nullptr || g_FontServices.antialias()) ? 3 : 0;
    if (!LoadFromFile()) valid = false;
}

// Does all the loading. On failure, whatever was already stored in the font stays there for its
// destructor.
bool CFont::LoadFromFile()
{
    std::string path;
    if (name == nullptr || !FindFontFile(name, &path)) {
        g_DebugOutput.Output("FreeType :: unable to find font file %s\n", name != nullptr ? name : "");
        return false;
    }
    fileData = ReadAll(path, &fileSize);
    FT_Library lib = Library();
    FT_Face face = nullptr;
    FT_Error e = fileData == nullptr || lib == nullptr ? FT_Err_Cannot_Open_Resource
                                                       : FT_New_Memory_Face(lib, fileData, FT_Long(fileSize), 0, &face);
    if (e != 0) {
        g_DebugOutput.Output("FreeType :: error = %08x(%d) :: Unable to open font file %s\n", e, e, name);
        return false;
    }
    // Stored straight away, so that the later failure exits leave the face reachable through the
    // font.
    glyphCache.face = face;
    const double height = double(size) * 64.0;
    // Size in points as 26.6 fixed point: 12 becomes 768, which is 16 pixels at 96 dpi. The range
    // test also fails for NaN and gives 0, as converting such a value to an integer is undefined.
    const FT_F26Dot6 charHeight = height >= 0 && height < 2147483647.0 ? FT_F26Dot6(height) : 0;
    if ((e = FT_Set_Char_Size(face, 0, charHeight, 96, 96)) != 0) {
        g_DebugOutput.Output("FreeType :: error = %08x(%d) :: Unable to set font pixel size\n", e, e);
        return false;
    }
    if ((e = FT_Select_Charmap(face, FT_ENCODING_UNICODE)) != 0) {
        g_DebugOutput.Output("FreeType :: error = %08x(%d) :: Unable to select unicode font character map\n", e, e);
        return false;
    }
    std::vector<std::pair<uint32_t, FT_UInt>> codes; // map order
    FT_UInt gi = 0;
    // A glyph index of 0 ends the walk. Codes from 0x10000 up are dropped because a record keeps
    // its code in 16 bits.
    for (FT_ULong code = FT_Get_First_Char(face, &gi); gi != 0; code = FT_Get_Next_Char(face, code, &gi))
        if (code < 0x10000) codes.emplace_back(uint32_t(code), gi);
    if (!codes.empty()) {
        // The highest mapped code replaces the caller's last character. All mapped codes get a
        // record; in this function `first` limits only the kerning.
        last = 0;
        for (const auto& c : codes) last = std::max<int32_t>(last, int32_t(c.first));
    }

    // Kerning: the pairs of the 'kern' table indexed by right glyph, and the
    // first code (not below `first`) of every left glyph.
    const bool kerning = FT_HAS_KERNING(face);
    std::vector<KernPair> pairs;
    std::unordered_map<FT_UInt, uint32_t> codeOfGlyph;
    if (kerning) {
        // emplace ignores later duplicates: when codes 32 and 160 share a glyph, pairs with that
        // glyph on the left are stored under 32.
        for (const auto& c : codes)
            if (int64_t(c.first) >= first) codeOfGlyph.emplace(c.second, c.first);
        FT_ULong length = 0;
        // The call with a null buffer asks only for the table's length; the second one fetches the
        // data.
        if (FT_Load_Sfnt_Table(face, TTAG_kern, 0, nullptr, &length) == 0 && length > 0) {
            std::vector<uint8_t> table(length);
            if (FT_Load_Sfnt_Table(face, TTAG_kern, 0, table.data(), &length) == 0)
                pairs = Font_ReadKernTable(table.data(), table.size());
        }
        // Sorted by right glyph so that the lower_bound below finds all pairs of a glyph as one
        // run.
        std::stable_sort(pairs.begin(), pairs.end(), [](const KernPair& a, const KernPair& b) { return a.right < b.right; });
    }

    // One more than the codes, for the space record below, which exists even if the font maps no
    // space.
    glyphCount = int32_t(codes.size()) + 1;
    glyphs = static_cast<FontGlyph**>(QV_ALLOC(sizeof(FontGlyph*) * size_t(glyphCount)));
    ownsGlyphRecords = true;
    FontGlyph* space = NewGlyph({});
    space->ch = 32;
    if (FT_Load_Glyph(face, FT_Get_Char_Index(face, 32), FT_LOAD_DEFAULT) == 0)
        space->shift = Clamp16((face->glyph->advance.x + 63) >> 6);
    glyphs[0] = space;
    const FT_Pos ascender = face->size->metrics.ascender;
    std::vector<std::pair<int16_t, int16_t>> found;
    for (size_t i = 0; i < codes.size(); ++i) {
        const auto [code, index] = codes[i];
        found.clear();
        if (kerning && int64_t(code) >= first) {
            auto lo = std::lower_bound(pairs.begin(), pairs.end(), index,
                                       [](const KernPair& p, FT_UInt v) { return p.right < v; });
            for (; lo != pairs.end() && lo->right == index; ++lo) {
                const auto left = codeOfGlyph.find(lo->left);
                if (left == codeOfGlyph.end()) continue;
                // Scales font units to 26.6 and rounds to the nearest pixel. For -150 units in a
                // 2048-unit face at 16 px the scaled value is -75, and (-75 + 32) >> 6 is -1.
                const FT_Pos amount = (FT_MulFix(lo->value, face->size->metrics.x_scale) + 32) >> 6;
                found.emplace_back(int16_t(left->second), Clamp16(amount));
            }
            // Looked up by binary search on the previous character.
            std::stable_sort(found.begin(), found.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
        }
        FontGlyph* g = NewGlyph(found);
        g->ch = uint16_t(code);
        if (FT_Load_Glyph(face, index, FT_LOAD_DEFAULT) == 0) {
            const FT_Glyph_Metrics& m = face->glyph->metrics;
            g->w = Clamp16((m.width + 63) >> 6);
            // Height from the top of the line to the bottom of the glyph, the same measure
            // AddGlyph stores: 1216 + 896 - 896 gives 19 pixels.
            g->h = Clamp16((ascender + m.height - m.horiBearingY + 63) >> 6);
            g->shift = Clamp16((face->glyph->advance.x + 63) >> 6);
            g->offset = Clamp16((m.horiBearingX + 63) >> 6);
        }
        // No image yet; AddGlyph assigns the position.
        g->x = g->y = -1;
        glyphs[i + 1] = g;
    }
    // Puts the added space in code order. A stable sort keeps it ahead of a mapped code 32.
    std::stable_sort(glyphs, glyphs + glyphCount, [](const FontGlyph* a, const FontGlyph* b) { return a->ch < b->ch; });
    lineHeight = int32_t((face->size->metrics.height + 63) >> 6);

    const host::GpuDevice* dev = host::Gpu_Device();
    const int64_t maxDim = dev != nullptr ? int64_t(dev->MaxTextureDimension()) : int64_t(kMaxSetupDimension);
    // An estimate from the face's widest advance and line height, used only to choose the page
    // size. Real cell sizes come from the glyphs rendered.
    const int64_t cellW = ((face->size->metrics.max_advance + 63) >> 6) + 4;
    const int64_t cellH = ((face->size->metrics.height + 63) >> 6) + 4;
    const int32_t s = Font_CachePageSize(g_FontServices.pageSize != nullptr ? g_FontServices.pageSize() : 1024, maxDim,
                                         cellW, cellH, int64_t(codes.size()));
    const int32_t id = GR_Texture_Create(s, s, false, 6);
    Texture* record = id >= 0 ? GR_Texture_GetRecord(id) : nullptr;
    // AddGlyph paints in the CPU copy, so a texture without one is of no use. It is freed before
    // its id is stored, so the font never refers to it.
    if (record == nullptr || record->cpuBuffer == nullptr) {
        if (id >= 0) GR_Texture_Free(id);
        VM_Error("Couldn't initialise glyph cache due to missing texture");
        return false;
    }
    textureId = glyphCache.textureId = id;
    glyphCache.texture = record;
    // Taken from the record and not from s, because these sizes are the row stride and bounds for
    // painting.
    glyphCache.textureWidth = record->width;
    glyphCache.textureHeight = record->height;
    glyphCache.maxWidth = glyphCache.maxHeight = -1;
    uint32_t* pixels = reinterpret_cast<uint32_t*>(record->cpuBuffer);
    std::fill(pixels, pixels + int64_t(record->width) * record->height, 0x00FFFFFFu);
    // One entry per glyph slot, -1 meaning no cell. A non-null array is also how the SDF builtins
    // and font_get_info recognise a font made from a file.
    cacheCells = static_cast<int32_t*>(QV_ALLOC(sizeof(int32_t) * size_t(glyphCount)));
    std::fill(cacheCells, cacheCells + glyphCount, -1);
    glyphCache.spread = sdfSpread;
    halfTexel = 0.0f;
    return true;
}

// Returns the value of Font_Add, or -1 for a null name or a failed load. The object is constructed
// in QV_ALLOC memory, so it is torn down with an explicit destructor call and QV_FREE, not with
// delete.
int32_t Font_AddFile(const char* file, float size, bool bold, bool italic, int32_t first, int32_t last)
{
    if (file == nullptr) return -1;
    void* block = QV_ALLOC(sizeof(CFont));
    memset(block, 0, sizeof(CFont));
    CFont* f = new (block) CFont();
    f->InitFromFile(file, size, bold, italic, first, last);
    if (!f->valid) {
        f->~CFont();
        QV_FREE(f);
        return -1;
    }
    return Font_Add(f);
}
