// Fonts from font files on the recording device: metrics against
// freetype-py at the same size and 96 dpi, kerning pairs of a font made at
// test time, where font files are looked for, the cache texture's size and
// the glyph cache's reuse, flushes and rebuilds.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "graphics/fonts/Font.h"
#include "graphics/fonts/FontFile.h"
#include "graphics/fonts/TextDraw.h"
#include "graphics/images/PngWriter.h"
#include "graphics/fonts/TextLayout.h"
#include "tests/TempFolder.h"
#include "tests/graphics/TextureFixture.h"
#include "tests/TestPath.h"

namespace {

const std::string kReference = TestPath(QV_SOURCE_DIR) + "/tests/graphics/fonttools/font_reference.py";
const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Standard output of a command.
std::string Shell(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

int32_t s_pageSize = 1024;
const char* s_gameDir = "";

class FontFileTest : public qvtest::GraphicsTest {
protected:
    void SetUp() override
    {
        qvtest::GraphicsTest::SetUp();
        Font_Reset();
        s_pageSize = 1024;
        s_gameDir = "";
        g_FontServices.pageSize = [] { return s_pageSize; };
        g_FontServices.gameDirectory = [] { return s_gameDir; };
        GR_SetSaveDirectoryProvider([] { return "/nonexistent-qv-save/"; });
    }
    void TearDown() override
    {
        Font_Reset();
        g_FontServices = FontServices{};
        g_CurrentFont = -1;
        GR_SetSaveDirectoryProvider(nullptr);
        qvtest::GraphicsTest::TearDown();
    }
    size_t DrawCount()
    {
        GR_D3D_FlushVertexBatch();
        const size_t n = dev->rec.Draws().size();
        dev->rec.ClearDraws();
        return n;
    }
};

TEST_F(FontFileTest, MetricsEqualFreeTypesAtTheSameSize)
{
    const char* chars = "AgjW. ";
    std::istringstream ref(Shell(std::string("/usr/bin/python3 ") + kReference + " metrics " + kDejaVu + " 12 '" +
                               chars + "'"));
    // A plain name is found in the system font folder.
    const int32_t index = Font_AddFile("DejaVuSans.ttf", 12, false, true, 32, 300);
    ASSERT_GE(index, 0) << Out();
    CFont* f = Font_Get(index);
    EXPECT_STREQ(f->name, "DejaVuSans.ttf");
    EXPECT_TRUE(f->italic);
    EXPECT_EQ(f->antialias, 3);
    EXPECT_EQ(f->halfTexel, 0.0f);
    for (const char* c = chars; *c; ++c) {
        int code = 0, w = 0, h = 0, shift = 0, offset = 0;
        ASSERT_TRUE(ref >> code >> w >> h >> shift >> offset) << "reference output";
        const FontGlyph* g = f->GetGlyph(uint32_t(code), false);
        ASSERT_NE(g, nullptr) << *c;
        EXPECT_EQ(g->ch, code);
        EXPECT_EQ(g->w, w) << *c;
        EXPECT_EQ(g->h, h) << *c;
        EXPECT_EQ(g->shift, shift) << *c;
        EXPECT_EQ(g->offset, offset) << *c;
        if (*c != ' ') {
            EXPECT_EQ(g->x, -1) << *c; // not cached yet
        }
    }
    int lineHeight = 0, last = 0, codes = 0;
    ASSERT_TRUE(ref >> lineHeight >> last >> codes);
    EXPECT_EQ(f->lineHeight, lineHeight);
    EXPECT_EQ(f->last, last);           // the largest code, whatever was asked
    EXPECT_EQ(f->glyphCount, codes + 1); // plus the space of slot 0
    EXPECT_STREQ(Font_GetName(index), "__newfont0");
}

TEST_F(FontFileTest, KerningPairsComeFromTheKernTable)
{
    TempFolder tmp;
    const std::string ttf = tmp.Path() + "QVKern.ttf";
    std::istringstream ref(Shell(std::string("/usr/bin/python3 ") + kReference + " kernfont " + ttf + " 48"));
    s_gameDir = strdup(tmp.Path().c_str());
    const int32_t index = Font_AddFile("QVKern.ttf", 48, false, false, 32, 255);
    ASSERT_GE(index, 0) << Out();
    CFont* f = Font_Get(index);
    int left, right, amount, pairs = 0;
    while (ref >> left >> right >> amount) {
        ++pairs;
        const FontGlyph* g = f->GetGlyph(uint32_t(right), false);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g->Kerning(left), amount) << char(left) << char(right);
        EXPECT_EQ(f->GetKernedAdvance(left, uint32_t(right)), g->shift + amount);
    }
    EXPECT_EQ(pairs, 4);
    EXPECT_EQ(f->GetGlyph('o', false)->Kerning('A'), 0);
    // Pairs are kept only between codes from `first` on (80: T, V and o).
    const int32_t late = Font_AddFile("QVKern.ttf", 48, false, false, 80, 255);
    ASSERT_GE(late, 0);
    EXPECT_EQ(Font_Get(late)->GetGlyph('V', false)->kerningCount, 0); // after A
    EXPECT_EQ(Font_Get(late)->GetGlyph('A', false)->kerningCount, 0);
    EXPECT_EQ(Font_Get(late)->GetGlyph('o', false)->kerningCount, 1); // after T
    EXPECT_EQ(Font_Get(late)->GetGlyph('T', false)->kerningCount, 1); // after o
    free(const_cast<char*>(s_gameDir));
    s_gameDir = "";
}

TEST_F(FontFileTest, FontFilesAreLookedUpInsideTheirFolders)
{
    TempFolder tmp;
    std::filesystem::copy_file(kDejaVu, tmp.Path() + "QVGame.ttf");
    s_gameDir = strdup(tmp.Path().c_str());
    EXPECT_GE(Font_AddFile("QVGame.ttf", 10, false, false, 32, 127), 0);
    EXPECT_GE(Font_AddFile("DejaVuSans", 10, false, false, 32, 127), 0); // ".ttf" added in the system folder
    const int32_t before = Font_GetCount();
    for (const char* name : {"QVMissing.ttf", "../DejaVuSans.ttf", "truetype/dejavu/DejaVuSans.ttf",
                             "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "dejavu/../dejavu/DejaVuSans.ttf",
                             ".."}) {
        qvtest::CapturedOutput().clear();
        EXPECT_EQ(Font_AddFile(name, 10, false, false, 32, 127), -1) << name;
        EXPECT_NE(Out().find(std::string("FreeType :: unable to find font file ") + name + "\n"), std::string::npos)
            << name << Out();
    }
    EXPECT_EQ(Font_GetCount(), before);
    // Not a font.
    {
        FILE* junk = fopen((tmp.Path() + "QVJunk.ttf").c_str(), "wb");
        fputs("not a font", junk);
        fclose(junk);
    }
    qvtest::CapturedOutput().clear();
    EXPECT_EQ(Font_AddFile("QVJunk.ttf", 10, false, false, 32, 127), -1);
    EXPECT_NE(Out().find(":: Unable to open font file QVJunk.ttf\n"), std::string::npos) << Out();
    free(const_cast<char*>(s_gameDir));
    s_gameDir = "";
}

TEST(FontCache, PageSizeIsHalvedToFourCellsACodeAndLimited)
{
    // 60 codes with 24 x 24 cells: 1024 and 512 hold too many cells, 256 does not.
    EXPECT_EQ(Font_CachePageSize(1024, 16384, 24, 24, 60), 256);
    // Squared in 64 bits: 65536 x 65536 does not wrap (and the device limits it).
    EXPECT_EQ(Font_CachePageSize(65536, 16384, 24, 24, 1000000), 16384);
    EXPECT_EQ(Font_CachePageSize(65536, 1 << 20, 24, 24, 1000000), 32768);
    EXPECT_EQ(Font_CachePageSize(65536, 1 << 20, 24, 24, 2000000), 65536);
    EXPECT_EQ(Font_CachePageSize(46341, 1 << 20, 24, 24, 1000000), 46341);
    EXPECT_EQ(Font_CachePageSize(-5, 16384, 24, 24, 60), 1);
    EXPECT_EQ(Font_CachePageSize(2147483647, 16384, 1, 1, 0), 2);
}

TEST(FontCache, KernReaderStaysInsideTheTable)
{
    // Version 0, one subtable of format 0 claiming 1000 pairs in 26 bytes.
    const std::vector<uint8_t> table = {0, 0, 0, 1, 0, 0, 0, 26, 0, 1, 0x03, 0xE8, 0, 0, 0, 0, 0, 0,
                                        0, 2, 0, 3, 0xFF, 0xF6, 0, 4, 0, 5, 0, 7};
    // Exactly as long as the buffer: ASan sees any read past it.
    auto exact = std::make_unique<uint8_t[]>(table.size());
    memcpy(exact.get(), table.data(), table.size());
    std::vector<KernPair> pairs = Font_ReadKernTable(exact.get(), table.size());
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].left, 2);
    EXPECT_EQ(pairs[0].right, 3);
    EXPECT_EQ(pairs[0].value, -10);
    // The table cut short: the subtable's stated length is not trusted.
    for (size_t n = 0; n < table.size(); ++n) {
        auto cut = std::make_unique<uint8_t[]>(n ? n : 1);
        memcpy(cut.get(), table.data(), n);
        EXPECT_LE(Font_ReadKernTable(cut.get(), n).size(), n >= 14 ? (n - 14) / 6 : 0u) << n;
    }
    // Minimum and vertical subtables, other versions: nothing.
    std::vector<uint8_t> other = table;
    other[9] = 3;
    EXPECT_TRUE(Font_ReadKernTable(other.data(), other.size()).empty());
    other = table;
    other[1] = 1;
    EXPECT_TRUE(Font_ReadKernTable(other.data(), other.size()).empty());
    // A subtable length below its header ends the walk.
    other = table;
    other[7] = 2;
    other[3] = 200;
    EXPECT_TRUE(Font_ReadKernTable(other.data(), other.size()).empty());
}

TEST_F(FontFileTest, GlyphCacheReusesTheOldestCellAndGrowsWithTallerGlyphs)
{
    s_pageSize = 64;
    const int32_t index = Font_AddFile("DejaVuSans.ttf", 9, false, false, 32, 127);
    ASSERT_GE(index, 0);
    CFont* f = Font_Get(index);
    EXPECT_EQ(f->glyphCache.textureWidth, 64);
    g_CurrentFont = index;
    DrawCount();

    Text_Draw(0, 0, "a", -1, -1);
    FontGlyph* a = f->GetGlyph('a', false);
    EXPECT_NE(a->x, -1);
    const size_t cells = f->glyphCache.cells.size();
    ASSERT_GT(cells, 1u);
    // The first glyph goes into the last cell made.
    EXPECT_EQ(a->x, f->glyphCache.cells.back().x);
    EXPECT_EQ(a->y, f->glyphCache.cells.back().y);
    EXPECT_EQ(DrawCount(), 1u);

    // A taller glyph (reaching further below the line top) empties the
    // cache before it is placed.
    const int32_t height = f->glyphCache.maxHeight;
    Text_Draw(0, 0, "g", -1, -1);
    EXPECT_GT(f->glyphCache.maxHeight, height);
    EXPECT_EQ(a->x, -1);
    EXPECT_EQ(a->y, -1);
    DrawCount();

    // More distinct glyphs in one frame than cells: the batch is drawn
    // before each reuse of a cell drawn this frame.
    std::string many;
    const size_t n = f->glyphCache.cells.size();
    for (size_t i = 0; i < n + 3; ++i) many += char('a' + i % 26);
    ASSERT_LE(n + 3, 26u);
    Text_Draw(0, 0, many.c_str(), -1, -1);
    EXPECT_GE(DrawCount(), 2u);
    // In a later frame the oldest filled cell is reused without a flush.
    GR_D3D_BatchEndFrame();
    dev->rec.ClearDraws();
    Text_Draw(0, 0, "z", -1, -1);
    Text_Draw(0, 0, "y", -1, -1);
    EXPECT_EQ(DrawCount(), 1u);
    // The cache texture's pixels: white, coverage in alpha.
    const FontGlyph* y = f->GetGlyph('y', false);
    ASSERT_GE(y->x, 0);
    const uint32_t* px = reinterpret_cast<const uint32_t*>(f->glyphCache.texture->cpuBuffer);
    uint32_t inked = 0;
    for (int j = 0; j < y->h; ++j)
        for (int i = 0; i < y->w; ++i) {
            const uint32_t p = px[(y->y + j) * 64 + y->x + i];
            EXPECT_EQ(p & 0xFFFFFFu, 0xFFFFFFu);
            if ((p >> 24) > 128) ++inked;
        }
    EXPECT_GT(inked, 4u);
}

TEST_F(FontFileTest, DistanceFieldCellsAreFreeTypesBsdfOutput)
{
    std::istringstream ref(Shell(std::string("/usr/bin/python3 ") + kReference + " sdf " + kDejaVu + " 12 a"));
    int width = 0, rows = 0;
    ASSERT_TRUE(ref >> width >> rows);
    const int32_t index = Font_AddFile("DejaVuSans.ttf", 12, false, false, 32, 127);
    ASSERT_GE(index, 0);
    CFont* f = Font_Get(index);
    f->glyphCache.bitmapSDF = true;
    f->sdfEnabled = true;
    g_CurrentFont = index;
    Text_Draw(0, 0, "a", -1, -1);
    const FontGlyph* a = f->GetGlyph('a', false);
    ASSERT_GE(a->x, 0);
    EXPECT_EQ(a->w, width);
    const int top = a->h - rows; // rows start this far below the cell's top
    ASSERT_GE(top, 0);
    const uint32_t* px = reinterpret_cast<const uint32_t*>(f->glyphCache.texture->cpuBuffer);
    const int pitch = f->glyphCache.textureWidth;
    int mismatches = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < width; ++c) {
            int want = -1;
            ASSERT_TRUE(ref >> want);
            const uint32_t p = px[(a->y + top + r) * pitch + a->x + c];
            if (int(p >> 24) != want || (p & 0xFFFFFFu) != 0xFFFFFFu) ++mismatches;
        }
    EXPECT_EQ(mismatches, 0);
}

} // namespace
