/*
 * Turns tilemap, tile and text elements of a layer into draw calls, and draws single tile words on
 * request. Tilemap cells and single words first resolve their tile set through
 * Tileset_GetDrawInfo, which chooses between quads written straight into the vertex batch and one
 * general draw per tile. The word is then masked, its animation frame looked up and its corners
 * placed. Text is laid out under a temporary world matrix, and wrapped text that overflows its
 * frame is clipped with the stencil. Draw colour, alpha, depth and font are shared globals, so
 * code here that changes them puts them back.
 */
#include "graphics/layers/LayerElementDraw.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "graphics/layers/LayerRoomData.h"
#include "graphics/layers/LayerScroll.h"
#include "graphics/device/DrawState.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/device/Primitives.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/Surface.h"
#include "graphics/device/Texture.h"
#include "graphics/device/Transforms.h"
#include "graphics/device/VertexBatcher.h"
#include "graphics/fonts/Font.h"
#include "graphics/fonts/FontSDF.h"
#include "graphics/fonts/TextLayout.h"
#include "graphics/shader/Shader.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/textures/Background.h"
#include "graphics/textures/TextureTable.h"

namespace {

// The low 19 bits of a tile word are the tile index, and index 0 is an empty cell. The three flags
// below sit above it, so emptiness is tested with the flags masked away.
constexpr uint32_t kTileIndexMask = 0x7FFFFu;
constexpr uint32_t kTileMirror = 1u << 28;
constexpr uint32_t kTileFlip = 1u << 29;
constexpr uint32_t kTileRotate = 1u << 30;
// Quads per batch reservation: 6 x 2730 vertices stay under 16384.
constexpr int64_t kTilemapChunkQuads = 2730;

TextureEntry* Resident(int32_t id)
{
    // Prepare has to succeed before Get is asked for the entry. A texture that is not ready gives
    // null, and Tileset_GetDrawInfo then reports no texture, so that call draws nothing.
    if (!GR_Texture_Prepare(id, false, false, false, true)) return nullptr;
    TextureEntry* e = GR_Texture_Get(id, false, false, false, true);
    return e != nullptr && e->record != nullptr ? e : nullptr;
}

// The tile to show for a tile index at a frame: 0 for nothing, also for a
// position outside the frame table.
uint32_t ShownTile(const CBackground* b, int64_t index, int64_t frame)
{
    // The frame table is laid out tile by tile, frameCount entries each. With 4 frames per tile,
    // index 3 at frame 2 is entry 14, which splits back into tile 3 and frame 2. The 64-bit
    // product cannot overflow before the range test.
    const int64_t fpt = b->frameCount;
    const int64_t at = index * fpt + frame;
    if (fpt <= 0 || at < 0 || at >= int64_t(b->tileCount) * fpt) return 0;
    const int32_t t = Background_AnimationTile(b, int32_t(at / fpt), int32_t(at % fpt));
    return t == -1 ? 0u : uint32_t(t);
}

// A tile set whose tiles can be placed: sizes and columns above 0 and a
// frame table (nothing else is ever divided by or indexed).
bool Placeable(const CBackground* b)
{
    return b->tileWidth > 0 && b->tileHeight > 0 && b->tileColumns > 0 && b->frameCount > 0;
}

struct TileUV { float u[4], v[4]; }; // top-left, top-right, bottom-left, bottom-right

TileUV TileCoords(const TilesetDrawInfo& info, int32_t columns, uint32_t t, uint32_t word)
{
    // With 8 columns, tile 10 is in column 2 of row 1.
    float uL = float(t % uint32_t(columns)) * info.uStep + info.uOffset, uR = uL + info.uSize;
    float vT = float(t / uint32_t(columns)) * info.vStep + info.vOffset, vB = vT + info.vSize;
    // Mirror and flip swap edges before the quarter turn, so a word with all three flags is
    // mirrored and flipped first and rotated last.
    if (word & kTileMirror) std::swap(uL, uR);
    if (word & kTileFlip) std::swap(vT, vB);
    // The image's bottom-left corner lands on the quad's top-left and its top-left on the quad's
    // top-right, which is a quarter turn clockwise.
    if (word & kTileRotate) return {{uL, uL, uR, uR}, {vB, vT, vB, vT}};
    return {{uL, uR, uL, uR}, {vT, vT, vB, vB}};
}

// Two triangles (top-left, top-right, bottom-left), (bottom-left, top-right,
// bottom-right); colours in the order the textured-quad drawers give them.
void PutQuad(PrimVertex* v, float x0, float y0, float x1, float y1, float z, const TileUV& uv, const uint32_t c[4])
{
    // The colours run clockwise from the top-left, so bottom-left takes entry 3 and bottom-right
    // entry 2, while the texture coordinates run row by row.
    const PrimVertex tl{uv.u[0], uv.v[0], c[0], x0, y0, z}, tr{uv.u[1], uv.v[1], c[1], x1, y0, z},
        bl{uv.u[2], uv.v[2], c[3], x0, y1, z}, br{uv.u[3], uv.v[3], c[2], x1, y1, z};
    v[0] = tl, v[1] = tr, v[2] = bl, v[3] = bl, v[4] = tr, v[5] = br;
}

// One tile through the tile set's general drawer, at the place the batched
// path puts it.
void DrawTileGeneral(CBackground* b, const TilesetDrawInfo& info, uint32_t t, uint32_t word, float x, float y,
                     uint32_t colour, float alpha)
{
    const float sx = info.sx, sy = info.sy;
    const float bx = float(b->borderX), by = float(b->borderY), tw = float(b->tileWidth), th = float(b->tileHeight);
    const uint32_t cols = uint32_t(b->tileColumns);
    // A cell is the tile plus its border on both sides. With tile width 16, border 2 and scale 1,
    // column 3 starts at 3 * 20 + 2 = 62.
    const float left = float(t % cols) * (tw * sx + 2 * bx * sx) + bx * sx;
    const float top = float(t / cols) * (th * sy + 2 * by * sy) + by * sy;
    const float m = (word & kTileMirror) ? -1.0f : 1.0f, f = (word & kTileFlip) ? -1.0f : 1.0f;
    const bool rotate = (word & kTileRotate) != 0;
    // A negative scale draws back from the anchor, so the anchor moves to the far edge: a mirrored
    // 16 pixel tile is anchored at x + 16. Under the turn the image's height runs along x, so an
    // unflipped tile is anchored th to the right and a mirrored one tw further down.
    const float dx = rotate ? th / 2 * (1 + f) : tw / 2 * (1 - m);
    const float dy = rotate ? tw / 2 * (1 - m) : th / 2 * (1 - f);
    // The source size is multiplied by sx and sy and the draw scale divides by them again, so the
    // tile keeps its nominal size. Callers turn away scales of 0 or less before this division.
    b->DrawGeneral(left, top, tw * sx, th * sy, x + dx, y + dy, m / sx, f / sy, rotate ? -90.0f : 0.0f, colour, colour,
                   colour, colour, alpha);
}

// Clamps before converting, because converting an out-of-range double to an integer is undefined.
// NaN gives the low limit, so in the tilemap culling a NaN right or bottom bound leaves an empty
// range.
int64_t Trunc(double v, int64_t lo, int64_t hi)
{
    if (std::isnan(v)) return lo;
    return int64_t(std::clamp(std::trunc(v), double(lo), double(hi)));
}

// The drawing depth for the general drawers, which read it.
struct DepthScope {
    // This initialiser runs before the constructor body, so it holds the depth from before the
    // change.
    float saved = GR_DrawDepth;
    explicit DepthScope(float depth) { GR_DrawDepth = depth; }
    ~DepthScope() { GR_DrawDepth = saved; }
};

// Leaves both outputs untouched when the tile set does not exist.
bool TileSetAnimation(int32_t tileset, int32_t* framesPerTile, int64_t* frameTimeMicros)
{
    const CBackground* b = Background_Get(tileset);
    if (b == nullptr) return false;
    *framesPerTile = b->frameCount;
    *frameTimeMicros = b->frameLength;
    return true;
}

} // namespace

void Layer_InstallTileSetAnimation() { g_LayerTileSetAnimation = TileSetAnimation; }

TilesetDrawInfo Tileset_GetDrawInfo(int32_t tileset)
{
    TilesetDrawInfo info;
    const CBackground* b = Background_Get(tileset);
    if (b == nullptr) return info;
    const float bx = float(b->borderX), by = float(b->borderY), tw = float(b->tileWidth), th = float(b->tileHeight);
    // A tile set with a texture of its own has no page entry to scale or crop it, so sx and sy
    // stay 1 and its tiles can be batched as soon as the texture is resident.
    if (b->texture >= 0) {
        const TextureEntry* e = Resident(b->texture);
        if (e == nullptr || e->width <= 0 || e->height <= 0) return info;
        const float TW = float(e->width), TH = float(e->height);
        info.hasTexture = info.batched = true;
        info.texture = b->texture;
        info.record = e->record;
        info.uOffset = bx / TW, info.vOffset = by / TH;
        info.uSize = tw / TW, info.vSize = th / TH;
        // The step spans the tile and both borders. On a 256 wide texture with tile width 16 and
        // border 2 it is 20/256, and the offset of 2/256 skips the first border.
        info.uStep = 2 * bx / TW + info.uSize, info.vStep = 2 * by / TH + info.vSize;
        return info;
    }
    TPE* t = b->pageEntry;
    if (t == nullptr || t->untrimmedWidth <= 0 || t->untrimmedHeight <= 0 || t->width <= 0 || t->height <= 0)
        return info;
    const TextureEntry* e = Resident(t->page);
    if (e == nullptr) return info;
    info.hasTexture = true;
    info.texture = t->page;
    info.record = e->record;
    info.entry = t;
    // Stored size over nominal size: an entry 128 wide on its page for an image 256 wide gives
    // 0.5, so a 32 pixel tile covers 16 texels.
    info.sx = float(t->width) / float(t->untrimmedWidth);
    info.sy = float(t->height) / float(t->untrimmedHeight);
    // Regular steps across the page only work when the entry is neither offset nor cropped. Other
    // entries return with a texture but unbatched, which sends the callers to DrawTileGeneral.
    if (t->xOffset != 0 || t->yOffset != 0 || t->cropWidth != t->untrimmedWidth || t->cropHeight != t->untrimmedHeight)
        return info;
    const float tx = e->texelWidth, ty = e->texelHeight;
    info.batched = true;
    info.uOffset = float(t->x) * tx + bx * tx * info.sx;
    info.vOffset = float(t->y) * ty + by * ty * info.sy;
    info.uSize = tw * tx * info.sx, info.vSize = th * ty * info.sy;
    info.uStep = 2 * bx * tx * info.sx + info.uSize, info.vStep = 2 * by * ty * info.sy + info.vSize;
    return info;
}

void Layer_DrawTilemap(const float rect[4], const CLayer* layer, CLayerTilemapElement* el, float x, float y,
                       float depth)
{
    if (el == nullptr) return;
    CBackground* b = Background_Get(el->tileset_index);
    if (b == nullptr || !Placeable(b) || el->width <= 0 || el->height <= 0) return;
    const TilesetDrawInfo info = Tileset_GetDrawInfo(el->tileset_index);
    if (!info.hasTexture) return;
    const uint32_t* tiles = Layer_TilemapTiles(el);
    if (tiles == nullptr) return;
    if (layer != nullptr) {
        x = layer->xoffset + el->x;
        y = layer->yoffset + el->y;
        depth = GR_DrawDepth;
    }
    // A bit cleared in either the element's mask or the global one is ignored in all cells, flags
    // included.
    const uint32_t mask = el->data_mask & g_TilemapGlobalMask;
    const int64_t frame = Trunc(el->frame, INT32_MIN, INT32_MAX);
    const int32_t tw = b->tileWidth, th = b->tileHeight;
    const int64_t W = el->width;

    // This path visits the whole map and leaves rect unused.
    if (!info.batched) {
        if (info.sx <= 0 || info.sy <= 0) return;
        DepthScope z(depth);
        for (int64_t row = 0; row < el->height; ++row)
            for (int64_t col = 0; col < W; ++col) {
                const uint32_t w = tiles[row * W + col] & mask;
                if ((w & kTileIndexMask) == 0) continue;
                const uint32_t t = ShownTile(b, w & kTileIndexMask, frame);
                if (t == 0) continue;
                DrawTileGeneral(b, info, t, w, float(col * tw) + x, float(row * th) + y, 0xFFFFFFFFu, 1.0f);
            }
        return;
    }

    int64_t c0 = 0, c1 = W, r0 = 0, r1 = el->height;
    if (!GR_SpriteCullDisabled) {
        const double xi = double(Trunc(x, INT32_MIN, INT32_MAX)), yi = double(Trunc(y, INT32_MIN, INT32_MAX));
        // With 32 pixel tiles, a map at x 0 and a visible span of 100 to 420, c0 is 3 and c1 is
        // 452 / 32 = 14. Columns 3 to 13 are drawn, the last covering 416 to 448. Adding one tile
        // before dividing keeps the partly visible column at the far edge.
        c0 = std::max<int64_t>(0, Trunc((double(rect[0]) - xi) / tw, INT64_MIN / 2, INT64_MAX / 2));
        c1 = std::min<int64_t>(W, Trunc((double(rect[2]) - xi + tw) / tw, INT64_MIN / 2, INT64_MAX / 2));
        r0 = std::max<int64_t>(0, Trunc((double(rect[1]) - yi) / th, INT64_MIN / 2, INT64_MAX / 2));
        r1 = std::min<int64_t>(el->height, Trunc((double(rect[3]) - yi + th) / th, INT64_MIN / 2, INT64_MAX / 2));
        if (c0 >= c1 || r0 >= r1) return;
    }
    uint32_t colours[4];
    // Copied out so that the loops work on their own four values and not on the buffer the call
    // returned.
    memcpy(colours, GR_MakeVertexColours(0xFFFFFFFFu, 1.0f), sizeof colours);
    const int64_t total = (c1 - c0) * (r1 - r0);
    int64_t visited = 0, room = 0; // quads left in the current chunk
    PrimVertex* v = nullptr;
    for (int64_t row = r0; row < r1; ++row)
        for (int64_t col = c0; col < c1; ++col, ++visited) {
            const uint32_t w = tiles[row * W + col] & mask;
            if ((w & kTileIndexMask) == 0) continue;
            const uint32_t t = ShownTile(b, w & kTileIndexMask, frame);
            if (t == 0) continue;
            if (room == 0) {
                // The cells still to visit bound the quads still needed. A full range of 6000
                // cells is reserved as 2730, 2730 and 540. Empty cells use up no room, so a sparse
                // map may need fewer reservations.
                room = std::min(total - visited, kTilemapChunkQuads);
                v = reinterpret_cast<PrimVertex*>(
                    GR_D3D_ReserveVertices(kPrimTriangleList, info.record, 24, uint32_t(6 * room)));
                // A failed reservation ends the map, but the quads of earlier chunks are already
                // in the batch.
                if (v == nullptr) return;
            }
            const float x0 = float(col * tw) + x, y0 = float(row * th) + y;
            PutQuad(v, x0, y0, x0 + float(tw), y0 + float(th), depth, TileCoords(info, b->tileColumns, t, w), colours);
            v += 6;
            --room;
        }
    // What the last chunk did not use goes back to the batch.
    if (room > 0) g_Batch.count -= uint32_t(6 * room);
}

void Layer_DrawTile(int32_t tileset, uint32_t word, double frame, float x, float y, float depth)
{
    CBackground* b = Background_Get(tileset);
    if (b == nullptr || !Placeable(b)) return;
    const TilesetDrawInfo info = Tileset_GetDrawInfo(tileset);
    if (!info.hasTexture || std::isnan(frame)) return;
    // Wraps the frame into the tile's own entries: with 4 frames, 9.5 becomes 1.5 and then 1.
    const int64_t f = Trunc(std::fmod(frame, double(b->frameCount)), INT32_MIN, INT32_MAX);
    word &= g_TilemapGlobalMask;
    if ((word & kTileIndexMask) == 0) return;
    const uint32_t t = ShownTile(b, word & kTileIndexMask, f);
    if (t == 0) return;
    const float alpha = float(GR_DrawAlpha) / 255.0f;
    if (!info.batched) {
        if (info.sx <= 0 || info.sy <= 0) return;
        DepthScope z(depth);
        DrawTileGeneral(b, info, t, word, x, y, GR_DrawColour, alpha);
        return;
    }
    uint32_t colours[4];
    memcpy(colours, GR_MakeVertexColours(GR_DrawColour, alpha), sizeof colours);
    auto* v = reinterpret_cast<PrimVertex*>(GR_D3D_ReserveVertices(kPrimTriangleList, info.record, 24, 6));
    if (v == nullptr) return;
    PutQuad(v, x, y, x + float(b->tileWidth), y + float(b->tileHeight), depth,
            TileCoords(info, b->tileColumns, t, word), colours);
}

void Layer_DrawTileElement(const float rect[4], const CLayer* layer, const CLayerTileElement* el)
{
    if (el == nullptr || !el->visible) return;
    float x0 = el->x, x1 = el->x + float(el->width) * el->image_xscale;
    float y0 = el->y, y1 = el->y + float(el->height) * el->image_yscale;
    // A negative scale puts the far edge before the near one, and the overlap test needs them
    // sorted. With x 100, width 32 and xscale -1 the span becomes 68 to 100.
    if (x0 > x1) std::swap(x0, x1);
    if (y0 > y1) std::swap(y0, y1);
    // Edges that merely touch count as visible. A NaN edge fails its comparison, so such an
    // element is not drawn.
    if (!(rect[2] >= x0 && rect[3] >= y0 && x1 >= rect[0] && y1 >= rect[1])) return;
    CSprite* s = Sprite_Get(el->sprite_index);
    if (s == nullptr) return;
    const float ox = layer ? layer->xoffset : 0.0f, oy = layer ? layer->yoffset : 0.0f;
    s->DrawPart(0, float(el->xo), float(el->yo), float(el->width), float(el->height), el->x + ox, el->y + oy,
                el->image_xscale, el->image_yscale, el->image_blend, el->image_alpha);
}

// ---- text elements ----

namespace {

// Marks a slot of a TextClipRecord that ApplyClip must leave alone.
constexpr uint32_t kNotSet = 0xCAFEBABEu;
// Render states a text clip sets: stencil reference, stencil enable,
// stencil function, stencil pass op, colour write mask, depth write, alpha
// test enable, alpha test reference, state 11.
constexpr int kClipStates[9] = {30, 25, 29, 28, 24, 4, 5, 10, 11};

struct TextClipRecord {
    uint32_t values[9];
};

// Open clips, innermost last; the size gives the next stencil reference. s_clipSaved holds the
// states read before the outermost clip opened.
std::vector<TextClipRecord> s_clipStack;
TextClipRecord s_clipSaved;

void ApplyClip(const TextClipRecord& r)
{
    for (int i = 0; i < 9; ++i)
        if (r.values[i] != kNotSet) RenderStateManager::SetRenderState(kClipStates[i], r.values[i]);
}

// The frame into the stencil: one pixel beyond its width and height.
void DrawFrameRect(int32_t fw, int32_t fh)
{
    struct V16 { float x, y, z; uint32_t colour; };
    static_assert(sizeof(V16) == 16);
    auto* v = reinterpret_cast<V16*>(GR_D3D_ReserveVertices(kPrimTriangleStrip, g_WhiteTexture, 16, 4));
    if (v != nullptr) {
        const float w = float(fw) + 1, h = float(fh) + 1, z = GR_DrawDepth;
        v[0] = {0, 0, z, 0xFFFFFFFFu}, v[1] = {0, h, z, 0xFFFFFFFFu};
        v[2] = {w, 0, z, 0xFFFFFFFFu}, v[3] = {w, h, z, 0xFFFFFFFFu};
    }
    // Submits the rectangle under the states the caller has just set, before the caller changes
    // them for its next step.
    GR_D3D_FlushBatch();
}

// One laid-out line through the font's line drawer: the character spacing
// after each character and the line's justification gap after each space.
void DrawLine(CFont* f, float x, float y, const uint32_t* line, uint32_t colour, float alpha, float spacing, float gap)
{
    f->DrawTextLine(x, y, line, colour, alpha, spacing, gap, false);
}

void Multiply(float out[16], const float a[16], const float b[16])
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            out[r * 4 + c] = a[r * 4] * b[c] + a[r * 4 + 1] * b[4 + c] + a[r * 4 + 2] * b[8 + c] + a[r * 4 + 3] * b[12 + c];
}

void Identity(float m[16])
{
    memset(m, 0, 16 * sizeof(float));
    m[0] = m[5] = m[10] = m[15] = 1.0f;
}

// Appends a step to m. Translation sits in elements 12 and 13, so points are row vectors and the
// steps act in the order they are added. The temporary is needed because Multiply reads m while it
// writes the result.
void Then(float m[16], const float next[16])
{
    float out[16];
    Multiply(out, m, next);
    memcpy(m, out, sizeof out);
}

} // namespace

void Text_DrawFramed(const char* text, int32_t font, uint32_t colour, float alpha, int32_t frameWidth,
                     int32_t frameHeight, uint32_t alignment, bool wrap, int32_t wrapMode, float charSpacing,
                     float lineSpacing, float paragraphSpacing, const FontEffects* effects, bool)
{
    if (text == nullptr) return;
    const int32_t savedFont = g_CurrentFont;
    const uint32_t savedColour = GR_DrawColour;
    const int32_t savedAlpha = GR_DrawAlpha;
    g_CurrentFont = Font_Exists(font) ? font : -1;
    CFont* f = Font_SelectCurrent();
    const float a = std::isnan(alpha) ? 0.0f : std::clamp(alpha, 0.0f, 1.0f);
    // Alpha is kept as 0 to 255 and truncated: 0.5 becomes 127, and the lines are later drawn with
    // 127 / 255. NaN counts as 0.
    GR_DrawAlpha = int32_t(a * 255.0f);
    GR_DrawColour = (colour & 0xFFFFFFu) | uint32_t(GR_DrawAlpha) << 24;

    StringList list;
    float laidW = 0, laidH = 0;
    Text_SplitLinesExt(text, &list, float(frameWidth), float(frameHeight), alignment, wrap, wrapMode, charSpacing,
                       lineSpacing, paragraphSpacing, &laidW, &laidH);

    using RenderStateManager::GetRenderState;
    using RenderStateManager::SetRenderState;
    const bool clip = wrap && (laidW > float(frameWidth) + 2 || laidH > float(frameHeight) + 2);
    bool alphaWasOff = false;
    if (clip) {
        // Only the outermost clip reads the states; reading them again further in would save a
        // clip's own values as the ones to go back to.
        if (s_clipStack.empty()) {
            for (int i = 0; i < 9; ++i) s_clipSaved.values[i] = GetRenderState(kClipStates[i]);
            SetRenderState(25, 1);
        }
        const uint32_t open = uint32_t(s_clipStack.size());
        // Colour and depth writes are 0, so the frame rectangle reaches the stencil without
        // showing. The first clip uses reference 1.
        TextClipRecord r{{open + 1, kNotSet, 5, 3, 0, 0, kNotSet, kNotSet, kNotSet}};
        ApplyClip(r);
        s_clipStack.push_back(r);
        alphaWasOff = s_clipSaved.values[6] == 0;
        // Alpha testing that was off is switched on for the rectangle alone and put back before
        // the text is drawn.
        if (alphaWasOff) SetRenderState(5, 1), SetRenderState(10, 0), SetRenderState(11, 5);
        DrawFrameRect(frameWidth, frameHeight);
        const bool outer = s_clipStack.size() < 2;
        SetRenderState(28, 7);
        SetRenderState(29, outer ? 4 : 3);
        SetRenderState(24, outer ? s_clipSaved.values[4] : 0);
        SetRenderState(4, outer ? s_clipSaved.values[5] : 0);
        if (alphaWasOff)
            SetRenderState(5, 0), SetRenderState(10, s_clipSaved.values[7]), SetRenderState(11, s_clipSaved.values[8]);
    }

    const FontEffects* fx = effects != nullptr ? effects : &f->effects;
    const bool shadow = g_CurrentShader == nullptr && f->sdfEnabled && fx->effectsEnabled && fx->dropShadowEnable;
    const uint32_t lineColour = GR_DrawColour & 0xFFFFFFu;
    const float lineAlpha = float(GR_DrawAlpha) / 255.0f;
    // Pass 0 draws the shadow of all lines and pass 1 the text, so no line's shadow covers another
    // line's glyphs. Without a shadow the loop starts at 1. A current shader suppresses the
    // shadow.
    for (int pass = shadow ? 0 : 1; pass < 2; ++pass) {
        const float ox = pass == 0 ? fx->dropShadowOffsetX : 0.0f, oy = pass == 0 ? fx->dropShadowOffsetY : 0.0f;
        if (f->sdfEnabled) Font_SetupSDFShader(pass == 0, fx);
        for (int32_t i = 0; i < list.Count(); ++i) {
            const uint32_t* line = list.Text(i);
            if (line[0] == 0) continue;
            const TextLine& l = list.lines[size_t(i)];
            DrawLine(f, l.x + ox, l.y + oy, line, lineColour, lineAlpha, charSpacing, l.gap);
        }
        if (f->sdfEnabled) Font_EndSDFShader();
    }

    if (clip) {
        if (alphaWasOff) SetRenderState(5, 1), SetRenderState(10, 0), SetRenderState(11, 5);
        SetRenderState(28, 2);
        SetRenderState(29, 3);
        SetRenderState(24, 0);
        SetRenderState(4, 0);
        DrawFrameRect(frameWidth, frameHeight);
        const TextClipRecord r = s_clipStack.back();
        s_clipStack.pop_back();
        ApplyClip(r);
        // Closing the outermost clip puts back the nine states read when it opened.
        if (s_clipStack.empty()) ApplyClip(s_clipSaved);
    }

    // The former font may no longer exist, in which case -1 is selected. Selecting again is needed
    // because the font chosen for this text is still the active one.
    g_CurrentFont = Font_Exists(savedFont) ? savedFont : -1;
    Font_SelectCurrent();
    GR_DrawAlpha = savedAlpha;
    GR_DrawColour = savedColour;
}

void Layer_DrawText(const CLayerTextElement* el)
{
    if (el == nullptr || el->text == nullptr) return;
    float ox = el->xorigin, oy = el->yorigin;
    if (el->origin != 0) {
        float w = 0, h = 0;
        if (el->wrap) {
            w = std::trunc(el->frame_width), h = std::trunc(el->frame_height);
        } else {
            Text_MeasureWithFont(el->text, el->font_index, el->char_spacing, el->line_spacing, el->paragraph_spacing,
                                 &w, &h);
        }
        // The origin counts a 3 by 3 grid row by row. Origin 5 is column 2 and row 1, so it adds
        // the full width and half the height.
        ox += float(el->origin % 3) * w * 0.5f;
        oy += float(el->origin / 3) * h * 0.5f;
    }
    // The steps are origin, scale, rotation, position, in that order: scaling and turning happen
    // around the origin, and the position is not affected by either.
    float m[16], step[16];
    Identity(m);
    bool any = false;
    if (ox != 0 || oy != 0) {
        Identity(step);
        step[12] = -ox, step[13] = -oy;
        Then(m, step), any = true;
    }
    if (el->xscale != 1 || el->yscale != 1) {
        Identity(step);
        step[0] = el->xscale, step[5] = el->yscale;
        Then(m, step), any = true;
    }
    if (el->angle != 0) {
        const float r = el->angle * 0.017453292f, s = std::sin(r), c = std::cos(r);
        Identity(step);
        // With y pointing down, a positive angle turns anticlockwise: at 90 degrees the point (10,
        // 0) goes to (0, -10).
        step[0] = c, step[1] = -s, step[4] = s, step[5] = c;
        Then(m, step), any = true;
    }
    if (el->x != 0 || el->y != 0) {
        Identity(step);
        step[12] = el->x, step[13] = el->y;
        Then(m, step), any = true;
    }
    float saved[16];
    if (any) {
        memcpy(saved, g_Matrices[kMatrixWorld], sizeof saved);
        float world[16];
        // The element's transform comes first and the existing world matrix after it, so the text
        // stays inside whatever transform is already set.
        Multiply(world, m, saved);
        GR_D3D_SetMatrix(kMatrixWorld, world);
    }
    // Horizontal alignment is the low byte and vertical the next one: 1 and 2 give 0x201.
    const uint32_t alignment = uint32_t(el->h_align & 0xFF) | uint32_t(el->v_align & 0xFF) << 8;
    const auto frame = [](float v) { return int32_t(Trunc(v, INT32_MIN, INT32_MAX)); };
    Text_DrawFramed(el->text, el->font_index, el->blend, el->alpha, frame(el->frame_width), frame(el->frame_height),
                    alignment, el->wrap != 0, el->wrap_mode, el->char_spacing, el->line_spacing,
                    el->paragraph_spacing, nullptr, false);
    if (any) GR_D3D_SetMatrix(kMatrixWorld, saved);
}
