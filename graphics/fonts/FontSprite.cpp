// Fonts made of sprite frames: one glyph a frame, laid out from the frames'
// extents, plus the table functions that add and replace them.
#include <algorithm>
#include <cmath>
#include <string>

#include "Platform/MemoryManager.h"
#include "graphics/fonts/Font.h"
#include "graphics/fonts/TextLayout.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/textures/TexturePageEntries.h"
#include "graphics/vector/VectorData.h"

namespace {

// Builds the font in a zeroed QV_ALLOC block, so one that is not handed on has to go back through
// DestroyFont and not through delete.
CFont* NewFont()
{
    void* block = QV_ALLOC(sizeof(CFont));
    memset(block, 0, sizeof(CFont));
    return new (block) CFont();
}

// Undoes NewFont by hand, destructor first and then the block. It serves fonts whose set-up
// failed; one passed to Font_Add or Font_Replace is not destroyed here.
void DestroyFont(CFont* f)
{
    f->~CFont();
    QV_FREE(f);
}

// Code points first, first + 1, ... as UTF-8.
std::string ConsecutiveMap(int32_t first, int32_t count)
{
    std::string out;
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t c = uint32_t(first) + uint32_t(i);
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            // Each following byte carries six bits and the lead byte the rest: 0xE9 becomes C3 A9,
            // and in the next branch 0x20AC becomes E2 82 AC.
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | ((c >> 18) & 0x07));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Truncates towards zero and limits to the 16-bit range: 12.9 gives 12, 40000 gives 32767. The
// first test is negated so that NaN ends there too, as -32768, and never reaches the cast.
int16_t Clamp16(double v)
{
    if (!(v > -32768.0)) return -32768;
    return v >= 32767.0 ? int16_t(32767) : int16_t(v);
}

// -1 means no hook or a sprite the hook refused, as distinct from a sprite with 0 frames.
// hasFrames is not looked at here; InitFromSprite checks it.
int32_t FrameCount(int32_t sprite)
{
    const char* name = nullptr;
    int32_t frames = 0;
    bool hasFrames = false;
    if (g_FontSpriteHooks.describe == nullptr || !g_FontSpriteHooks.describe(sprite, &name, &frames, &hasFrames))
        return -1;
    return frames;
}

// A font holds at most this many glyphs from a sprite: longer maps (a
// skeleton reports 2147483647 frames) are cut before they are written.
constexpr int32_t kMaxSpriteGlyphs = 0x7FFF;

} // namespace

bool FontSprite_Info(int32_t sprite, int32_t* width, int32_t* height, int32_t* xorigin, int32_t* yorigin)
{
    const CSprite* s = Sprite_Get(sprite);
    if (s == nullptr) return false;
    *width = s->width;
    *height = s->height;
    *xorigin = s->originX;
    *yorigin = s->originY;
    return true;
}

// The name handed out is the sprite's own pointer, not a copy, which is why InitFromSprite
// duplicates it. Nothing is written when the result is false.
bool FontSprite_Describe(int32_t sprite, const char** name, int32_t* frameCount, bool* hasFrames)
{
    const CSprite* s = Sprite_Get(sprite);
    if (s == nullptr) return false;
    *name = s->name;
    *frameCount = s->frameCount;
    *hasFrames = s->framePages != nullptr && s->framePageCount > 0 && s->framePages[0] != nullptr;
    return true;
}

// Left and right edge of what a frame shows, read from a different place for each sprite kind. On
// false InitFromSprite keeps the full sprite width for that glyph.
bool FontSprite_FrameExtent(int32_t sprite, int32_t frame, float* left, float* right)
{
    const CSprite* s = Sprite_Get(sprite);
    if (s == nullptr || frame < 0) return false;
    if (s->kind == kSpriteVector) {
        const VectorTimeline* t = Vector_Timeline(s);
        if (t == nullptr || size_t(frame) >= t->frames.size()) return false;
        *left = t->frames[size_t(frame)].left;
        *right = t->frames[size_t(frame)].right;
        return true;
    }
    if (s->kind == kSpriteVectorFrames) {
        // A frame without a shape still succeeds, with the empty extent 0 to 0, so its glyph
        // advances by the separation alone.
        const VectorShape* shape = s->vectorFrames != nullptr ? Vector_FrameShape(s, frame) : nullptr;
        *left = shape != nullptr ? shape->left : 0.0f;
        *right = shape != nullptr ? shape->right : 0.0f;
        return true;
    }
    if (s->framePages == nullptr || frame >= s->framePageCount || s->framePages[frame] == nullptr) return false;
    // Field 4 serves as the left edge and field 6 as the width: 3 and 10 give the extent 3 to 13.
    int16_t f[11];
    if (!TexturePage_Fields(s->framePages[frame], f)) return false;
    *left = float(f[4]);
    *right = float(f[4]) + float(f[6]);
    return true;
}

// Pairs the nth character of the map with frame n and derives advance and offset from the frame's
// extent or the sprite's width. Callers must test valid afterwards, since a sprite that cannot be
// described or has no frames leaves the font without glyphs.
void CFont::InitFromSprite(int32_t sprite, const char* map, bool proportional, int32_t separation)
{
    Clear();
    const char* spriteName = nullptr;
    int32_t frames = 0, width = 0, height = 0, xo = 0, yo = 0;
    bool hasFrames = false;
    if (g_FontSpriteHooks.describe == nullptr || g_FontSpriteHooks.info == nullptr ||
        !g_FontSpriteHooks.describe(sprite, &spriteName, &frames, &hasFrames) || !hasFrames ||
        !g_FontSpriteHooks.info(sprite, &width, &height, &xo, &yo)) {
        valid = false;
        return;
    }
    if (spriteName != nullptr) {
        const size_t n = strlen(spriteName) + 1;
        name = static_cast<char*>(QV_ALLOC(n));
        memcpy(name, spriteName, n);
    }
    spriteIndex = sprite;
    std::vector<uint32_t> chars = Text_DecodeUTF8(map);
    // FontGlyph::ch has 16 bits, so codes are cut before they are searched and sorted: 0x1F600 is
    // stored as 0xF600.
    for (uint32_t& c : chars) c &= 0xFFFF;
    // A space anywhere in the map, used or not, means none is added.
    const bool hasSpace = std::find(chars.begin(), chars.end(), 0x20u) != chars.end();
    // The shorter of map and sprite decides: 26 characters over 10 frames give 10 glyphs. With the
    // cap and one added space the highest index is 32767, which still fits the 16-bit w.
    const int32_t used =
        std::min<int32_t>(std::max(frames, 0), int32_t(std::min<size_t>(chars.size(), kMaxSpriteGlyphs)));
    chars.resize(size_t(used));
    int32_t n = used;
    if (!hasSpace) {
        chars.push_back(0x20);
        ++n;
    }
    // One block: the pointers, then the 18-byte records.
    const size_t bytes = sizeof(FontGlyph*) * size_t(n) + sizeof(FontGlyph) * size_t(n);
    // n is 0 when the map has a space but the sprite reports no frames; one byte is then allocated
    // so that glyphs still points to a block.
    uint8_t* block = static_cast<uint8_t*>(QV_ALLOC(bytes ? bytes : 1));
    memset(block, 0, bytes);
    glyphs = reinterpret_cast<FontGlyph**>(block);
    FontGlyph* records = reinterpret_cast<FontGlyph*>(block + sizeof(FontGlyph*) * size_t(n));
    int32_t widest = -999;
    for (int32_t l = 0; l < n; ++l) {
        FontGlyph* g = &records[l];
        g->ch = uint16_t(chars[size_t(l)]);
        // In a sprite font w holds the frame index, not a width; the drawing methods pass it on as
        // the frame to draw.
        g->w = int16_t(l);
        g->h = Clamp16(height);
        lineHeight = std::max<int32_t>(lineHeight, g->h);
        float left = 0.0f, right = float(width);
        if (proportional && l < frames && g_FontSpriteHooks.frameExtent != nullptr) {
            float fl, fr;
            if (g_FontSpriteHooks.frameExtent(sprite, l, &fl, &fr)) {
                left = fl;
                right = fr;
            }
        }
        // Extent 3 to 13 with separation 2 gives shift 12 and offset -3, so the visible part
        // starts at the pen. A font that is not proportional uses 0 to the sprite width.
        g->shift = Clamp16(double(right) - double(left) + separation);
        g->offset = Clamp16(-double(left));
        if (g->ch != 0x20) widest = std::max<int32_t>(widest, g->shift);
        glyphs[l] = g;
    }
    // The added space is the last record and advances as far as the widest other glyph. This comes
    // after the loop because that width is known only then.
    if (!hasSpace) records[n - 1].shift = Clamp16(widest);
    glyphCount = n;
    // Only the pointers move; the records stay in frame order. Being stable, the sort keeps
    // characters that occur twice in map order.
    std::stable_sort(glyphs, glyphs + n, [](const FontGlyph* a, const FontGlyph* b) { return a->ch < b->ch; });
    first = n > 0 ? glyphs[0]->ch : 0;
    // Counts glyphs, so it is not the highest code: the map "AZ" plus the added space gives first
    // 32 and last 35.
    last = first + glyphCount;
}

// Returns the result of Font_Add, or -1 when the sprite gives no usable font. A null map counts as
// empty.
int32_t Font_AddSpriteExt(int32_t sprite, const char* map, bool proportional, int32_t separation)
{
    CFont* f = NewFont();
    f->InitFromSprite(sprite, map != nullptr ? map : "", proportional, separation);
    if (!f->valid) {
        DestroyFont(f);
        return -1;
    }
    return Font_Add(f);
}

int32_t Font_AddSprite(int32_t sprite, int32_t first, bool proportional, int32_t separation)
{
    // The frame count is needed first because it sets the length of the map, one character a
    // frame.
    const int32_t frames = FrameCount(sprite);
    if (frames < 0) return -1;
    return Font_AddSpriteExt(sprite, ConsecutiveMap(first, std::min(frames, kMaxSpriteGlyphs)).c_str(), proportional,
                             separation);
}

bool Font_ReplaceSprite(int32_t font, int32_t sprite, int32_t first, bool proportional, int32_t separation)
{
    if (font < 0 || font >= Font_GetCount()) return false;
    const int32_t frames = FrameCount(sprite);
    if (frames < 0) return false;
    // The new font is built completely before Font_Replace is called, so a failure up to that
    // point leaves the old one in the table.
    CFont* f = NewFont();
    f->InitFromSprite(sprite, ConsecutiveMap(first, std::min(frames, kMaxSpriteGlyphs)).c_str(), proportional,
                      separation);
    if (!f->valid) {
        DestroyFont(f);
        return false;
    }
    return Font_Replace(font, f);
}

// Same order as Font_ReplaceSprite, but the caller's map decides the characters, so no frame count
// is asked for beforehand.
bool Font_ReplaceSpriteExt(int32_t font, int32_t sprite, const char* map, bool proportional, int32_t separation)
{
    if (font < 0 || font >= Font_GetCount()) return false;
    CFont* f = NewFont();
    f->InitFromSprite(sprite, map != nullptr ? map : "", proportional, separation);
    if (!f->valid) {
        DestroyFont(f);
        return false;
    }
    return Font_Replace(font, f);
}
