// Fonts built in memory for the layout and drawing tests, on the recording
// device: a small monospaced test font whose glyphs lie on a texture page
// entry, added to the font table and made current.
#pragma once

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "Platform/MemoryManager.h"
#include "graphics/device/DrawState.h"
#include "graphics/device/VertexBatcher.h"
#include "graphics/fonts/Font.h"
#include "graphics/fonts/TextLayout.h"
#include "graphics/textures/TextureTable.h"
#include "tests/graphics/TextureFixture.h"

namespace fonttest {

struct GlyphSpec {
    uint32_t ch;
    int16_t x, y, w, h, shift, offset, yoffset;
    std::vector<std::pair<int16_t, int16_t>> kerning; // previous, amount (sorted)
};

// A font owning its glyph records (pairs after each record).
inline CFont* MakeFont(const std::vector<GlyphSpec>& specs, int32_t lineHeight)
{
    void* block = QV_ALLOC(sizeof(CFont));
    memset(block, 0, sizeof(CFont));
    CFont* f = new (block) CFont();
    f->glyphs = static_cast<FontGlyph**>(QV_ALLOC(sizeof(FontGlyph*) * (specs.size() + 1)));
    for (const GlyphSpec& s : specs) {
        auto* g = static_cast<FontGlyph*>(QV_ALLOC(sizeof(FontGlyph) + 4 * s.kerning.size()));
        *g = FontGlyph{uint16_t(s.ch), s.x, s.y, s.w, s.h, s.shift, s.offset, s.yoffset, int16_t(s.kerning.size())};
        int16_t* pairs = reinterpret_cast<int16_t*>(reinterpret_cast<uint8_t*>(g) + sizeof(FontGlyph));
        for (size_t i = 0; i < s.kerning.size(); ++i) {
            pairs[2 * i] = s.kerning[i].first;
            pairs[2 * i + 1] = s.kerning[i].second;
        }
        f->glyphs[f->glyphCount++] = g;
    }
    f->ownsGlyphRecords = true;
    f->lineHeight = lineHeight;
    return f;
}

// Letters a-h and the space, advance 10, images 8 x 12 at offset 1, laid
// out in a row on the page from x 2; line height 20.
inline std::vector<GlyphSpec> MonoSpecs()
{
    std::vector<GlyphSpec> s = {{' ', 0, 0, 0, 0, 10, 0, 0, {}}};
    for (uint32_t c = 'a'; c <= 'h'; ++c) s.push_back({c, int16_t(2 + (c - 'a') * 12), 2, 8, 12, 10, 1, 0, {}});
    return s;
}

class FontTest : public qvtest::GraphicsTest {
protected:
    void SetUp() override
    {
        GraphicsTest::SetUp();
        Font_Reset();
        g_TextHAlign = g_TextVAlign = 0;
        GR_CornerIdMode = false;
        texture = GR_Texture_Create(128, 64, false, 6);
        font = MakeFont(MonoSpecs(), 20);
        font->ownEntry = FontPageEntry{4, 8, 100, 20, 0, 0, 100, 20, 100, 20, int16_t(texture)};
        font->tpe = &font->ownEntry;
        index = Font_Add(font);
        g_CurrentFont = index;
        Font_SelectCurrent();
    }
    void TearDown() override
    {
        GR_D3D_FlushVertexBatch();
        Font_Reset();
        g_CurrentFont = -1;
        g_TextHAlign = g_TextVAlign = 0;
        GR_CornerIdMode = false;
        GraphicsTest::TearDown();
    }

    struct V {
        float u, v;
        uint32_t c;
        float x, y, z;
    };
    std::vector<V> Drawn() { return qvtest::TakeDrawnVertices<V>(dev); }

    CFont* font = nullptr;
    int32_t index = -1;
    int32_t texture = -1;
};

// The lines of a list as UTF-8 (ASCII) texts.
inline std::vector<std::string> Lines(const StringList& list)
{
    std::vector<std::string> out;
    for (int32_t i = 0; i < list.Count(); ++i) {
        std::string s;
        for (const uint32_t* p = list.Text(i); *p; ++p) s += char(*p);
        out.push_back(s);
    }
    return out;
}

} // namespace fonttest
