/*
 * Cuts a sprite frame along its four borders and submits the nine regions as textured triangles,
 * with the borders, tile modes and on/off switch exposed as script properties. Draw wraps the
 * frame number, gets the texture details from FrameImage and has NineSlice_Layout write unrotated
 * vertices; Emit then applies origin, rotation, position and colour. When every mode is stretch
 * the layout is rebuilt on each draw; otherwise it lives in the object's cache, which the border
 * and mode setters mark dirty. A sprite's nine-slice is kept alive by a rooted keeper object that
 * CSprite::SetNineSlice creates and detaches.
 */
#include "graphics/sprites/NineSlice.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "Platform/OutputChannel.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/VertexBatcher.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/sprites/SpriteServices.h"
#include "graphics/textures/TexturePageEntries.h"
#include "graphics/textures/TextureTable.h"
#include "vm/Error.h"
#include "vm/GCHooks.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"

namespace {

// ---------------------------------------------------------------------------
// Layout

struct Axis {
    float s[4]; // source edges
    float d[4]; // drawn edges (unsigned)
    float scale;
};

// Splits one axis into near border, middle and far border. With size 32, borders 8 and 8 and drawn
// 80, the scale is (80 - 16) / 16 = 4, giving s = 0, 8, 24, 32 and d = 0, 8, 72, 80. The borders
// must already be clamped to the size, or s[2] could fall below s[1].
Axis MakeAxis(float nearB, float farB, float size, float drawn)
{
    Axis a;
    float nearPart, farPart;
    if (nearB > drawn) {
        // Not even the near border fits: drawn 5 with a border of 8 shows its first 5 pixels, and
        // everything after folds onto d = 5.
        nearPart = drawn;
        farPart = 0;
        a.scale = 0;
    } else if (drawn < nearB + farB) {
        // The near border stays whole and the far one gets what is left, read from its inner side.
        // Size 32, borders 8 and 8, drawn 12 gives s = 0, 8, 24, 28 and d = 0, 8, 8, 12.
        nearPart = nearB;
        farPart = drawn - nearB;
        a.scale = 0;
    } else {
        nearPart = nearB;
        farPart = farB;
        // Borders that use up the whole size leave a zero span, which must not be divided by.
        const float span = size - farB - nearB;
        a.scale = span > 0 ? (drawn - nearB - farB) / span : 0.0f;
    }
    a.s[0] = 0;
    a.s[1] = nearPart;
    a.s[2] = size - farB - nearB + nearPart;
    a.s[3] = a.s[2] + farPart;
    a.d[0] = 0;
    a.d[1] = nearPart;
    a.d[2] = a.d[1] + (a.s[2] - a.s[1]) * a.scale;
    a.d[3] = a.d[2] + farPart;
    return a;
}

// Quads in layout space, six vertices each, with the sign handling of the
// drawn size.
struct QuadWriter {
    const NineSliceFrame& f;
    float signX, signY;
    std::vector<NineSliceVertex>& out;
    int32_t quads = 0;

    // Frame pixel to texture coordinate: out of the crop, into the stored rectangle, then over the
    // texture size. With xo 4, cw 16, px 100, pw 8 and a texture 256 wide, s = 12 gives 100 + 8 *
    // 8 / 16 = 104, so 104 / 256.
    float U(float s) const { return (f.px + (s - f.xo) * f.pw / f.cw) / f.textureWidth; }
    float V(float s) const { return (f.py + (s - f.yo) * f.ph / f.ch) / f.textureHeight; }

    // Drawn [dl, dr] x [dt, db] showing source x sl..sr, y st..sb (a
    // reversed pair mirrors). False once the quad budget is spent.
    bool Add(float dl, float dt, float dr, float db, float sl, float st, float sr, float sb)
    {
        if (quads >= kNineSliceMaxQuads) return false;
        ++quads;
        // The layout is worked out for positive sizes; a negative drawn size only flips the
        // positions here, while the texture coordinates stay with their corners.
        const float x0 = dl * signX, x1 = dr * signX, y0 = dt * signY, y1 = db * signY;
        const float u0 = U(sl), u1 = U(sr), v0 = V(st), v1 = V(sb);
        const NineSliceVertex tl {x0, y0, u0, v0}, tr {x1, y0, u1, v0}, bl {x0, y1, u0, v1}, br {x1, y1, u1, v1};
        // Flipping a single axis reverses the turning direction of a triangle, so that case lists
        // the corners in the opposite order and both cases keep the same winding.
        if ((signX > 0) == (signY > 0)) {
            for (const auto& v : {tl, tr, bl, bl, tr, br}) out.push_back(v);
        } else {
            for (const auto& v : {bl, tr, tl, br, tr, bl}) out.push_back(v);
        }
        return true;
    }
};

// Clips a source interval [a, b] (a at drawn p, b at drawn q; a > b when
// mirrored) to [lo, hi], moving the drawn ends by the same fraction.
bool ClipSpan(float& a, float& b, float& p, float& q, float lo, float hi)
{
    const float from = std::min(a, b), to = std::max(a, b);
    const float cf = std::max(from, lo), ct = std::min(to, hi);
    // Written as a negation so that NaN is refused too. Passing it also means that extent is above
    // zero for the divisions below.
    if (!(ct > cf)) return false;
    const float extent = to - from, drawn = q - p;
    if (a <= b) {
        p += (cf - from) / extent * drawn;
        q -= (to - ct) / extent * drawn;
        a = cf;
        b = ct;
    } else {
        // Mirrored, p shows the high source end, so what is cut off above hi moves p and what is
        // cut off below lo moves q.
        p += (to - ct) / extent * drawn;
        q -= (cf - from) / extent * drawn;
        a = ct;
        b = cf;
    }
    return true;
}

// tileModes runs left, top, right, bottom, centre. Corners have no entry and count as stretch, but
// MakeAxis gives them equal source and drawn lengths, so they come out unscaled.
int32_t RegionMode(const NineSliceGeometry& g, int row, int col)
{
    if (row == 1 && col == 0) return g.tileModes[0];
    if (row == 0 && col == 1) return g.tileModes[1];
    if (row == 1 && col == 2) return g.tileModes[2];
    if (row == 2 && col == 1) return g.tileModes[3];
    if (row == 1 && col == 1) return g.tileModes[4];
    return NINESLICE_STRETCH;
}

// Fills a region with unscaled copies of its source, cutting the last column and row at the far
// edges. The caller must pass a source of positive width and height, since both are divisors.
// False means the quad budget ran out and the layout should stop.
bool TiledRegion(QuadWriter& w, int32_t mode, float sl, float st, float sr, float sb, float dl, float dt, float dr,
                 float db, const NineSliceFrame& f)
{
    const float sw = sr - sl, sh = sb - st, width = dr - dl, height = db - dt;
    // An empty region is not a failure: true lets the layout go on to the next one.
    if (!(width > 0) || !(height > 0)) return true;
    // Modes other than repeat and mirror, such as NINESLICE_BLANK, put down one unscaled tile at
    // the region's top left and leave the rest uncovered.
    const bool single = mode != NINESLICE_REPEAT && mode != NINESLICE_MIRROR;
    // A width of 40 over a source of 16 gives ceil(2.5) = 3 columns, the last one 8 wide.
    const double columns = single ? 1 : std::ceil(double(width) / sw), rows = single ? 1 : std::ceil(double(height) / sh);
    for (double r = 0; r < rows; ++r)
        for (double c = 0; c < columns; ++c) {
            float p = dl + float(c) * sw, q = std::min(p + sw, dr);
            float pt = dt + float(r) * sh, qt = std::min(pt + sh, db);
            if (!(q > p) || !(qt > pt)) continue;
            // Odd columns and rows are reversed, so neighbouring tiles meet at the same source
            // edge.
            const bool mirrorX = mode == NINESLICE_MIRROR && (int64_t(c) & 1);
            const bool mirrorY = mode == NINESLICE_MIRROR && (int64_t(r) & 1);
            // Unscaled: the visible part of the tile is its first (q - p)
            // source pixels, from the far side when mirrored.
            float a = mirrorX ? sr : sl, b = mirrorX ? sr - (q - p) : sl + (q - p);
            float at = mirrorY ? sb : st, bt = mirrorY ? sb - (qt - pt) : st + (qt - pt);
            // Tiles are cut from the untrimmed frame, so each must still be reduced to the pixels
            // that were stored. A tile that lies wholly in the trimmed margin is skipped and uses
            // none of the quad budget.
            if (!ClipSpan(a, b, p, q, f.xo, f.xo + f.cw) || !ClipSpan(at, bt, pt, qt, f.yo, f.yo + f.ch)) continue;
            if (!w.Add(p, pt, q, qt, a, at, b, bt)) return false;
        }
    return true;
}

} // namespace

// The left and top borders win over their opposites: left 20 and right 20 in a width of 32 become
// 20 and 12. The input is not changed, so the script still reads back the values it set.
NineSliceGeometry NineSlice_ClampBorders(const NineSliceGeometry& g, int32_t width, int32_t height)
{
    NineSliceGeometry c = g;
    const int32_t W = std::max(width, 0), H = std::max(height, 0);
    c.left = std::clamp(g.left, 0, W);
    c.right = std::clamp(g.right, 0, W - c.left);
    c.top = std::clamp(g.top, 0, H);
    c.bottom = std::clamp(g.bottom, 0, H - c.top);
    return c;
}

void NineSlice_Layout(const NineSliceGeometry& raw, int32_t W, int32_t H, const NineSliceFrame& f, float width,
                      float height, bool direct, std::vector<NineSliceVertex>& out)
{
    // Emptied before the checks, so bad input leaves no vertices rather than those of an earlier
    // layout.
    out.clear();
    if (!std::isfinite(width) || !std::isfinite(height) || W <= 0 || H <= 0 || !(f.cw > 0) || !(f.ch > 0) ||
        !(f.textureWidth > 0) || !(f.textureHeight > 0))
        return;
    const NineSliceGeometry g = NineSlice_ClampBorders(raw, W, H);
    // Both axes are laid out for the absolute size; the sign goes to the QuadWriter alone.
    Axis ax = MakeAxis(float(g.left), float(g.right), float(W), std::fabs(width));
    Axis ay = MakeAxis(float(g.top), float(g.bottom), float(H), std::fabs(height));
    QuadWriter w {f, width < 0 ? -1.0f : 1.0f, height < 0 ? -1.0f : 1.0f, out};
    if (direct) {
        for (Axis* a : {&ax, &ay}) {
            const float lo = a == &ax ? f.xo : f.yo, hi = lo + (a == &ax ? f.cw : f.ch);
            // Source edges are pulled into the stored crop and the drawn edges rebuilt from them.
            // A region that was trimmed away collapses to an empty quad, which is still written.
            for (float& s : a->s) s = std::clamp(s, lo, hi);
            a->d[0] = a->s[0];
            a->d[1] = a->s[1];
            a->d[2] = a->d[1] + (a->s[2] - a->s[1]) * a->scale;
            a->d[3] = a->d[2] + (a->s[3] - a->s[2]);
        }
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                w.Add(ax.d[j], ay.d[i], ax.d[j + 1], ay.d[i + 1], ax.s[j], ay.s[i], ax.s[j + 1], ay.s[i + 1]);
        return;
    }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const int32_t mode = RegionMode(g, i, j);
            float sl = ax.s[j], sr = ax.s[j + 1], st = ay.s[i], sb = ay.s[i + 1];
            float dl = ax.d[j], dr = ax.d[j + 1], dt = ay.d[i], db = ay.d[i + 1];
            // Hidden regions and those without source pixels are dropped here, which also gives
            // TiledRegion its nonzero divisors.
            if (mode == NINESLICE_HIDE || !(sr - sl > 0) || !(sb - st > 0)) continue;
            if (sr <= f.xo || sl >= f.xo + f.cw || sb <= f.yo || st >= f.yo + f.ch) continue;
            if (mode == NINESLICE_STRETCH) {
                if (!ClipSpan(sl, sr, dl, dr, f.xo, f.xo + f.cw) || !ClipSpan(st, sb, dt, db, f.yo, f.yo + f.ch))
                    continue;
                if (!w.Add(dl, dt, dr, db, sl, st, sr, sb)) return;
            } else if (!TiledRegion(w, mode, sl, st, sr, sb, dl, dt, dr, db, f)) {
                return;
            }
        }
}

// ---------------------------------------------------------------------------
// The script object

namespace {

// Shared by all nine-slice objects: each constructor passes its address to InitNativeClass.
CScriptObject* s_prototype = nullptr;

// Tells an indexed property access from a plain one. Only a 64-bit integer counts as an index, and
// INT32_MIN in that slot means that no index was given.
bool HasIndex(int32_t argc, RValue** args, int32_t at, int64_t* index)
{
    if (argc <= at || args == nullptr || args[at] == nullptr) return false;
    const RValue* v = args[at];
    if ((v->kind & KIND_MASK) != VALUE_INT64 || v->v64 == INT32_MIN) return false;
    *index = v->v64;
    return true;
}

// The setter receives [new value, index]; the getter [index].
template <int32_t NineSlice::*Field>
void GetBorder(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    int64_t index;
    if (HasIndex(argc, args, 0, &index)) {
        VM_Error("trying to index a property which is not an array");
        return;
    }
    NineSlice* n = NineSlice_FromObject(self);
    // The result is released before it is overwritten. The index error above returns earlier and
    // leaves it untouched.
    RValue_Free(result);
    if (n == nullptr) {
        RValue_SetUndefined(result);
        return;
    }
    RValue_SetReal(result, double(n->*Field));
}

// Stores the border as given, even when negative or larger than the sprite; clamping waits for the
// layout, where the sprite's size is known. The cached vertices depend on the borders, hence the
// dirty mark.
template <int32_t NineSlice::*Field>
void SetBorder(CScriptObject* self, CScriptObject*, RValue*, int32_t, RValue** args)
{
    int64_t index;
    if (HasIndex(2, args, 1, &index)) {
        VM_Error("trying to index a property which is not an array");
        return;
    }
    NineSlice* n = NineSlice_FromObject(self);
    if (n == nullptr || args == nullptr || args[0] == nullptr) return;
    n->*Field = RValue_ToInt32(args[0]);
    n->cache.dirty = true;
}

void GetEnabled(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    int64_t index;
    if (HasIndex(argc, args, 0, &index)) {
        VM_Error("trying to index a property which is not an array");
        return;
    }
    NineSlice* n = NineSlice_FromObject(self);
    RValue_Free(result);
    if (n == nullptr) {
        RValue_SetUndefined(result);
        return;
    }
    RValue_SetReal(result, n->enabled ? 1.0 : 0.0);
}

// Leaves the cache valid, since the layout does not read the switch.
void SetEnabled(CScriptObject* self, CScriptObject*, RValue*, int32_t, RValue** args)
{
    int64_t index;
    if (HasIndex(2, args, 1, &index)) {
        VM_Error("trying to index a property which is not an array");
        return;
    }
    NineSlice* n = NineSlice_FromObject(self);
    if (n == nullptr || args == nullptr || args[0] == nullptr) return;
    n->enabled = RValue_ToBool(args[0]) ? 1 : 0;
}

// With an index this returns one mode, without one a new array of all five. Writing to that array
// does not change the nine-slice.
void GetTileMode(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    NineSlice* n = NineSlice_FromObject(self);
    int64_t index;
    const bool indexed = HasIndex(argc, args, 0, &index);
    if (indexed && (index < 0 || index > 4)) {
        VM_Error("trying to access index %d from an array with %d elements", int32_t(index), 5);
        return;
    }
    RValue_Free(result);
    if (n == nullptr) {
        RValue_SetUndefined(result);
        return;
    }
    if (indexed) {
        RValue_SetReal(result, double(n->tileModes[index]));
        return;
    }
    double modes[5];
    for (int i = 0; i < 5; ++i) modes[i] = n->tileModes[i];
    RValue_CreateNumberArray(result, 5, modes);
}

// Takes either one mode with an index or a whole array without. An unindexed value that is not an
// array is ignored without an error.
void SetTileMode(CScriptObject* self, CScriptObject*, RValue*, int32_t, RValue** args)
{
    NineSlice* n = NineSlice_FromObject(self);
    if (n == nullptr || args == nullptr || args[0] == nullptr) return;
    int64_t index;
    if (HasIndex(2, args, 1, &index)) {
        if (index < 0 || index > 4) {
            VM_Error("trying to access index %d from an array with %d elements", int32_t(index), 5);
            return;
        }
        n->tileModes[index] = RValue_ToInt32(args[0]);
        n->cache.dirty = true;
        return;
    }
    const RValue* v = args[0];
    if ((v->kind & KIND_MASK) != VALUE_ARRAY || v->arr == nullptr) return;
    const RefArray* a = v->arr;
    if (a->length > 0 && a->elements == nullptr) {
        VM_Error("Invalid array passed to tilemode property");
        return;
    }
    // Longer arrays are accepted, and only their first five elements are read.
    if (a->length < 5) {
        VM_Error("Array passed to tilemode property is too small - should have %d elements", 5);
        return;
    }
    // Collected in a local array first, so the object changes in one step after all five values
    // have been converted.
    int32_t modes[5];
    for (int i = 0; i < 5; ++i) {
        modes[i] = RValue_ToInt32(&a->elements[i]);
        if (modes[i] < 0 || modes[i] > 4) {
            g_DebugOutput.Output("Invalid mode (%d) passed to tilemode property in nineslice, defaulting to stretch mode\n",
                                 modes[i]);
            modes[i] = 0;
        }
    }
    memcpy(n->tileModes, modes, sizeof modes);
    n->cache.dirty = true;
}

// The row count is passed as a literal 6 in the constructor and has to change together with this
// table.
const NativePropertyRow kProperties[] = {
    {"left", GetBorder<&NineSlice::left>, SetBorder<&NineSlice::left>},
    {"top", GetBorder<&NineSlice::top>, SetBorder<&NineSlice::top>},
    {"right", GetBorder<&NineSlice::right>, SetBorder<&NineSlice::right>},
    {"bottom", GetBorder<&NineSlice::bottom>, SetBorder<&NineSlice::bottom>},
    {"enabled", GetEnabled, SetEnabled},
    {"tilemode", GetTileMode, SetTileMode},
};

} // namespace

NineSlice::NineSlice()
{
    Register();
    objectKind = OBJECT_KIND_NINESLICE;
    InitNativeClass(&s_prototype, "NineSlice", "NineSlicePrototype", kProperties, 6);
}

NineSlice::~NineSlice() = default;

// The object deletes itself after the base class has finished with it, so it must come from new
// and must not be touched after the call.
void NineSlice::Free(bool keepMap)
{
    CScriptObject::Free(keepMap);
    delete this;
}

void NineSlice::ThreadFree(bool keepMap, GCReleaseList* releaseList)
{
    CScriptObject::ThreadFree(keepMap, releaseList);
    delete this;
}

// Copies the fields into the plain struct that the layout works on. The memcpy needs both
// tileModes arrays to have the same length.
NineSliceGeometry NineSlice::Geometry() const
{
    NineSliceGeometry g;
    g.enabled = enabled != 0;
    g.left = left;
    g.top = top;
    g.right = right;
    g.bottom = bottom;
    memcpy(g.tileModes, tileModes, sizeof tileModes);
    return g;
}

namespace {

// The frame's image and its texture record; false (nothing drawn) when the
// page entry slot is empty or the texture is not ready.
bool FrameImage(const CSprite* s, int32_t frame, NineSliceFrame* f, Texture** record)
{
    int32_t id = -1;
    if (s->framePages != nullptr) {
        TPE* entry = frame < s->framePageCount ? s->FramePage(frame) : nullptr;
        int16_t fields[11];
        // A sprite with page entries never falls back to its own textures: a missing entry ends
        // the draw.
        if (entry == nullptr || !TexturePage_Fields(entry, fields)) {
            g_DebugOutput.Output("Error: Texture page for %s is not loaded\n", s->name ? s->name : "<undefined>");
            return false;
        }
        f->px = fields[0];
        f->py = fields[1];
        f->pw = fields[2];
        f->ph = fields[3];
        f->xo = fields[4];
        f->yo = fields[5];
        f->cw = fields[6];
        f->ch = fields[7];
        id = fields[10];
    } else if (s->ownTextures != nullptr && frame < s->ownTextureCount) {
        id = s->ownTextures[frame];
        // With no offset and a crop equal to the stored rectangle, the clipping and the texture
        // mapping become one to one.
        f->xo = f->yo = f->px = f->py = 0;
        f->cw = f->pw = float(s->width);
        f->ch = f->ph = float(s->height);
    } else {
        return false;
    }
    if (!GR_Texture_Prepare(id, false, false, false, true)) return false;
    TextureEntry* e = GR_Texture_Get(id, false, false, false, true);
    if (e == nullptr || e->record == nullptr || e->textureWidth <= 0 || e->textureHeight <= 0) return false;
    f->textureWidth = e->textureWidth;
    f->textureHeight = e->textureHeight;
    *record = e->record;
    return true;
}

// Six 4-byte members make up the 24 bytes a vertex that Emit reserves, so the size and order here
// must stay in step with that call.
struct DrawVertex {
    float u, v;
    uint32_t colour;
    float x, y, z;
};

void Emit(const std::vector<NineSliceVertex>& layout, Texture* record, float x, float y, float ox, float oy,
          float angle, uint32_t colour, float alpha, bool topLeft)
{
    // Alpha is cut to a byte by truncation, so 0.5 gives 127. NaN becomes 0, and large or negative
    // values are caught before the cast, which is undefined for a float out of range.
    float a = std::isnan(alpha) ? 0.0f : alpha * 255.0f;
    const uint32_t alphaByte = a >= 256.0f ? 255u : (a < 0 ? 0u : uint32_t(a) > 255u ? 255u : uint32_t(a));
    const uint32_t word = (alphaByte << 24) | (colour & 0xFFFFFFu);
    const float theta = angle * 0.017453292f;
    const bool rotate = angle != 0 && std::isfinite(angle);
    const float c = rotate ? std::cos(theta) : 1.0f, s = rotate ? std::sin(theta) : 0.0f;
    const float z = GR_DrawDepth;
    // 5461 triangles a reservation keep each under 16384 vertices.
    constexpr size_t kChunk = 5461 * 3;
    for (size_t start = 0; start < layout.size(); start += kChunk) {
        const size_t n = std::min(kChunk, layout.size() - start);
        auto* out = reinterpret_cast<DrawVertex*>(GR_D3D_ReserveVertices(kPrimTriangleList, record, 24, uint32_t(n)));
        if (out == nullptr) return;
        for (size_t i = 0; i < n; ++i) {
            const NineSliceVertex& v = layout[start + i];
            float px = v.x, py = v.y;
            // Origin first, then rotation, then position: the image turns about its origin, or
            // about its top left when topLeft is set.
            if (!topLeft) {
                px -= ox;
                py -= oy;
            }
            if (rotate) {
                // The angle is in degrees; 90 takes (1, 0) to (0, -1).
                const float rx = px * c + py * s, ry = -px * s + py * c;
                px = rx;
                py = ry;
            }
            out[i] = DrawVertex {v.u, v.v, word, px + x, py + y, z};
        }
    }
}

} // namespace

// Does not look at enabled; callers can ask NineSlice_Enabled first.
void NineSlice::Draw(float x, float y, float width, float height, float angle, uint32_t colour, float alpha,
                     int32_t frame, CSprite* sprite, bool topLeft)
{
    if (sprite == nullptr || sprite->kind != kSpriteBitmap || sprite->frameCount <= 0) return;
    if (sprite->width <= 0 || sprite->height <= 0) return;
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height)) return;
    // Wraps in both directions: with 4 frames, 5 becomes 1 and -1 becomes 3.
    frame %= sprite->frameCount;
    if (frame < 0) frame += sprite->frameCount;
    const float W = float(sprite->width), H = float(sprite->height);
    // The origin scales with the drawn size and takes its sign, to match the signed vertices.
    // Width -64 for a 32-pixel sprite with originX 8 gives -16.
    const float ox = std::fabs(width) / W * float(sprite->originX) * (width < 0 ? -1.0f : 1.0f);
    const float oy = std::fabs(height) / H * float(sprite->originY) * (height < 0 ? -1.0f : 1.0f);
    const NineSliceGeometry g = Geometry();
    const bool direct = std::all_of(tileModes, tileModes + 5, [](int32_t m) { return m == NINESLICE_STRETCH; });
    NineSliceFrame f;
    Texture* record = nullptr;
    if (direct) {
        if (!FrameImage(sprite, frame, &f, &record)) return;
        std::vector<NineSliceVertex> layout;
        NineSlice_Layout(g, sprite->width, sprite->height, f, width, height, true, layout);
        Emit(layout, record, x, y, ox, oy, angle, colour, alpha, topLeft);
        return;
    }
    // The key holds just what shapes the layout. Position, angle, colour and alpha are applied in
    // Emit, so a sprite that moves or fades still hits the cache.
    const bool hit = !cache.dirty && cache.width == width && cache.height == height && cache.frame == frame &&
                     cache.spriteIndex == sprite->index;
    if (!hit) {
        cache.vertices.clear();
        cache.width = width;
        cache.height = height;
        cache.frame = frame;
        cache.spriteIndex = sprite->index;
        cache.originX = ox;
        cache.originY = oy;
        // Stays dirty until the layout is done, so when the texture is not available the next draw
        // tries again instead of using the emptied vertices.
        cache.dirty = true;
        if (!FrameImage(sprite, frame, &f, &record)) return;
        NineSlice_Layout(g, sprite->width, sprite->height, f, width, height, false, cache.vertices);
        cache.dirty = false;
        ++cacheBuilds;
    } else if (!FrameImage(sprite, frame, &f, &record)) {
        return;
    }
    Emit(cache.vertices, record, x, y, cache.originX, cache.originY, angle, colour, alpha, topLeft);
}

// ---------------------------------------------------------------------------
// The keeper and the sprite record's services

SpriteNineSliceKeeper::SpriteNineSliceKeeper(CSprite* owner) : sprite(owner)
{
    Register();
    objectKind = OBJECT_KIND_GC_PROXY;
}

// Reads the sprite's current nine-slice at mark time, so one keeper goes on serving when the
// sprite is given another.
bool SpriteNineSliceKeeper::Mark(uint32_t* liveBits, int32_t bitCount)
{
    if (!CScriptObject::Mark(liveBits, bitCount)) return false;
    if (sprite != nullptr && sprite->nineSlice != nullptr) GC_Remember(sprite->nineSlice, false);
    return true;
}

void SpriteNineSliceKeeper::Free(bool keepMap)
{
    // Clears the sprite's pointer to this keeper, which would otherwise dangle after the delete.
    if (sprite != nullptr && sprite->nineSliceKeeper == this) sprite->nineSliceKeeper = nullptr;
    sprite = nullptr;
    CScriptObject::Free(keepMap);
    delete this;
}

void SpriteNineSliceKeeper::ThreadFree(bool keepMap, GCReleaseList* releaseList)
{
    // Reached only once the keeper left the root set, which clears its link.
    sprite = nullptr;
    CScriptObject::ThreadFree(keepMap, releaseList);
    delete this;
}

void CSprite::SetNineSlice(NineSlice* slice)
{
    nineSlice = slice;
    if (slice != nullptr) {
        if (nineSliceKeeper == nullptr) {
            nineSliceKeeper = new SpriteNineSliceKeeper(this);
            GCRoots_Add(nineSliceKeeper);
        }
        // The keeper may have existed before this slice was assigned, so the collector is told of
        // the new reference.
        GC_WriteBarrier(nineSliceKeeper, slice);
        return;
    }
    if (nineSliceKeeper != nullptr) {
        // The keeper is detached but not deleted here; once out of the root set it is left to the
        // collector. With its link cleared, it no longer reaches into the sprite, which may be
        // gone by then.
        nineSliceKeeper->sprite = nullptr;
        GCRoots_Remove(nineSliceKeeper);
        nineSliceKeeper = nullptr;
    }
}

// The ten words are left, top, right, bottom, enabled and the five modes. They are stored without
// range checks.
NineSlice* NineSlice_FromWords(const int32_t words[10])
{
    auto* n = new NineSlice();
    n->left = words[0];
    n->top = words[1];
    n->right = words[2];
    n->bottom = words[3];
    n->enabled = words[4] != 0;
    for (int i = 0; i < 5; ++i) n->tileModes[i] = words[5 + i];
    return n;
}

// The cache is not copied: the new object starts with a dirty one and builds its own layout.
NineSlice* NineSlice_Copy(const NineSlice* source)
{
    if (source == nullptr) return nullptr;
    auto* n = new NineSlice();
    n->left = source->left;
    n->top = source->top;
    n->right = source->right;
    n->bottom = source->bottom;
    n->enabled = source->enabled;
    memcpy(n->tileModes, source->tileModes, sizeof n->tileModes);
    return n;
}

bool NineSlice_Enabled(const NineSlice* slice) { return slice != nullptr && slice->enabled != 0; }

void NineSlice_Draw(NineSlice* slice, float x, float y, float width, float height, float angle, uint32_t colour,
                    float alpha, int32_t frame, CSprite* sprite, bool topLeft)
{
    if (slice != nullptr) slice->Draw(x, y, width, height, angle, colour, alpha, frame, sprite, topLeft);
}
