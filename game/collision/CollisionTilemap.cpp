/*
 * Tests rectangles, ellipses, segments, points and moved instances against the cells of a tilemap
 * element. The tests open a MapView, which resolves the reference to tiles, tile set and mask
 * sprite, turn room coordinates into a clamped range of cells, and try the non-empty ones until
 * one hits. A cell has two matching quads, its corners in the room and its corners in the mask
 * sprite, and the precise tests map between them. A map that cannot be opened counts as no hit,
 * and a missing tile set also raises an error.
 */
#include "game/collision/CollisionTilemap.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>

#include "game/Instance.h"
#include "game/Room.h"
#include "graphics/layers/Layer.h"
#include "graphics/layers/LayerBuiltins.h"
#include "graphics/layers/LayerManager.h"
#include "graphics/layers/LayerRoomData.h"
#include "graphics/sprites/NineSlice.h"
#include "graphics/sprites/PreciseCollision.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/sprites/SpriteMasks.h"
#include "graphics/sprites/TileMaskTests.h"
#include "graphics/textures/Background.h"
#include "vm/Error.h"

namespace {

// The low 19 bits of a tile word are the tile index and bits 28 to 30 its orientation: 0x10000005
// is tile 5, mirrored.
constexpr uint32_t kTileIndexMask = 0x7FFFF;
constexpr uint32_t kMirror = 1u << 28, kFlip = 1u << 29, kRotate = 1u << 30;

// Halves go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4. nearbyint follows the current
// rounding mode, which is therefore set for the call and put back afterwards.
float RoundEven(float v)
{
    const int mode = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const float r = std::nearbyint(v);
    std::fesetround(mode);
    return r;
}

// Only NaN differs from itself. It has to be caught before the cell range is made, because fmin
// and fmax drop a NaN: fmax(NaN, 0) is 0, so the clamps in Cells would turn it into a range of
// real cells.
bool AnyNaN(float a, float b, float c, float d) { return a != a || b != b || c != c || d != d; }

CLayerTilemapElement* FindTilemap(int64_t ref)
{
    CRoom* room = Layer_GetTargetRoom();
    if (room == nullptr) return nullptr;
    // Only the low 32 bits of the reference are the element id. The type is checked before the
    // cast below, and an element without a layer is refused because Open reads the layer's
    // offsets.
    CLayerElementBase* e = CLayerManager::GetElementFromID(room, int32_t(uint32_t(ref)));
    if (e == nullptr || e->type != 5 || e->layer == nullptr) return nullptr;
    return static_cast<CLayerTilemapElement*>(e);
}

// What every test needs of the map.
struct MapView {
    CLayerTilemapElement* e = nullptr;
    const CBackground* tileset = nullptr;
    const uint32_t* tiles = nullptr;
    const CSprite* mask = nullptr;
    SpriteCollisionInfo info;
    NineSliceGeometry geometry;
    MaskView bits;
    // Null when the mask has no data for frame 0, else points at this view's own `bits`; a copied
    // MapView would still point into the original.
    const MaskView* bitsPtr = nullptr;
    bool perPixel = false;
    int32_t columns = 0; // tiles per row of the mask sprite
    float ox = 0, oy = 0;
    float tw = 0, th = 0;

    // False, silently or with the tile set error, when nothing can be hit.
    bool Open(int64_t ref, const char* name)
    {
        e = FindTilemap(ref);
        if (e == nullptr) return false;
        tiles = Layer_TilemapTiles(e);
        if (tiles == nullptr) return false;
        tileset = Background_Get(e->tileset_index);
        if (tileset == nullptr) {
            VM_Error("%s() - could not find tileset for this map", name);
            return false;
        }
        // The element's own collision mask wins; -1 falls back to that of the tile set.
        mask = Sprite_Get(e->colmask != -1 ? e->colmask : tileset->colmask);
        if (mask == nullptr || mask->frameCount < 1) return false;
        if (tileset->tileWidth <= 0 || tileset->tileHeight <= 0) return false;
        // Separators count towards the stride: tiles 16 wide with a separator of 2 give 18, so a
        // mask 144 wide has 8 columns. Zero columns must be refused, since MaskCell divides by the
        // number.
        const int32_t stride = tileset->tileWidth + tileset->separatorX;
        columns = stride > 0 ? mask->width / stride : 0;
        if (columns <= 0) return false;
        mask->CollisionInfo(&info, &geometry);
        perPixel = mask->collisionKind == kCollisionPrecise;
        if (mask->GetMaskData(0, &bits)) bitsPtr = &bits;
        // Cells are placed from the element position plus the layer offset, so every test sees the
        // map where its layer has been moved to.
        ox = e->x + e->layer->xoffset;
        oy = e->y + e->layer->yoffset;
        tw = float(tileset->tileWidth);
        th = float(tileset->tileHeight);
        return true;
    }

    // The tile shown in a cell (0 none), with its effective word.
    uint32_t Shown(int32_t col, int32_t row, uint32_t* word) const
    {
        // Must come before the table read. It also lets callers pass any cell and get 0, the same
        // answer as for an empty one.
        if (col < 0 || row < 0 || col >= e->width || row >= e->height) return 0;
        *word = tiles[int64_t(row) * e->width + col] & e->data_mask & g_TilemapGlobalMask;
        const uint32_t index = *word & kTileIndexMask;
        if (index == 0) return 0;
        // Indices past the tile set are empty: no read outside its table.
        if (tileset->tileCount > 0 && int64_t(index) >= tileset->tileCount) return 0;
        if (tileset->animation == nullptr || tileset->frameCount <= 0) return index;
        // The negated compare also refuses a NaN frame, which would pass a plain f < 0 test. With
        // animation the returned index is the tile of the current frame, while `*word` keeps the
        // orientation bits of the cell.
        const float f = std::trunc(e->frame);
        if (!(f >= 0.0f) || f >= float(tileset->frameCount)) return 0;
        const int32_t shown = Background_AnimationTile(tileset, int32_t(index), int32_t(f));
        return shown > 0 ? uint32_t(shown) : 0;
    }

    TileQuad RoomCorners(int32_t col, int32_t row) const
    {
        // Corners run top left, top right, bottom right, bottom left. MaskCorners uses the same
        // order, so corner i of one quad belongs to corner i of the other, and code below can read
        // x1 as the right edge and y2 as the bottom.
        const float l = ox + float(col) * tw, t = oy + float(row) * th;
        const float r = l + tw, b = t + th;
        return TileQuad {l, t, r, t, r, b, l, b};
    }

    void MaskCell(uint32_t shown, float* x0, float* y0) const
    {
        // Tiles fill the mask row by row: with 8 columns of 16 by 16 tiles and no separators,
        // index 10 is column 2, row 1, at (32, 16).
        const uint32_t c = uint32_t(columns);
        *x0 = float((shown % c) * uint32_t(tileset->tileWidth + tileset->separatorX));
        *y0 = float((shown / c) * uint32_t(tileset->tileHeight + tileset->separatorY));
    }

    TileQuad MaskCorners(uint32_t shown, uint32_t word) const
    {
        float x0, y0;
        MaskCell(shown, &x0, &y0);
        const float x1 = x0 + tw, y1 = y0 + th;
        float px[4] = {x0, x1, x1, x0}, py[4] = {y0, y0, y1, y1};
        // Orientation only reorders which mask corner belongs to which room corner; the pixels
        // stay put. The order of the three steps matters, because rotation acts on corners already
        // mirrored and flipped.
        if (word & kMirror) {
            std::swap(px[0], px[1]), std::swap(py[0], py[1]);
            std::swap(px[2], px[3]), std::swap(py[2], py[3]);
        }
        if (word & kFlip) {
            std::swap(px[0], px[3]), std::swap(py[0], py[3]);
            std::swap(px[1], px[2]), std::swap(py[1], py[2]);
        }
        if (word & kRotate) {
            // A quarter turn clockwise: the room's top left corner takes the mask's bottom left
            // one.
            const float qx[4] = {px[3], px[0], px[1], px[2]}, qy[4] = {py[3], py[0], py[1], py[2]};
            std::memcpy(px, qx, sizeof px);
            std::memcpy(py, qy, sizeof py);
        }
        return TileQuad {px[0], py[0], px[1], py[1], px[2], py[2], px[3], py[3]};
    }

    // Walks the cells under the box (x1..x2, y1..y2, any order) until
    // `test` hits.
    template <class Test>
    bool Cells(float x1, float y1, float x2, float y2, Test test) const
    {
        // Positions become fractional cell numbers: with tiles 16 wide and the map at 0, x from 20
        // to 50 gives 1.25 to 3.125, so columns 1 to 3 are walked. An end exactly on a border
        // includes the next cell, which tests that need more care filter with Overlaps.
        float colA = (x1 - ox) * (1.0f / tw), colB = (x2 - ox) * (1.0f / tw);
        float rowA = (y1 - oy) * (1.0f / th), rowB = (y2 - oy) * (1.0f / th);
        if (colA > colB) std::swap(colA, colB);
        if (rowA > rowB) std::swap(rowA, rowB);
        colB = std::fmin(colB, float(e->width - 1));
        rowB = std::fmin(rowB, float(e->height - 1));
        colA = std::fmax(colA, 0.0f);
        rowA = std::fmax(rowA, 0.0f);
        // The first cell is the truncated start: a query starting inside the
        // last column (or row) and running past the map still meets it.
        if (std::trunc(colA) > colB || std::trunc(rowA) > rowB) return false;
        for (int32_t c = int32_t(colA); float(c) <= colB; ++c)
            for (int32_t r = int32_t(rowA); float(r) <= rowB; ++r) {
                uint32_t word = 0;
                const uint32_t shown = Shown(c, r, &word);
                if (shown != 0 && test(c, r, shown, word)) return true;
            }
        return false;
    }
};

// A cell owns its left and top edges but not its right and bottom ones: a cell from 16 to 32 meets
// a box that ends at 16 and misses one that starts at 32.
bool Overlaps(const TileQuad& w, float minX, float minY, float maxX, float maxY)
{
    return !(w.x1 <= minX || w.x0 > maxX || w.y2 <= minY || w.y0 > maxY);
}

// floor and ceil for coordinates within +-32768, through an offset.
int32_t Floor32k(float v) { return int32_t(v + 32768.0f) - 32768; }
// The offset keeps the value positive, where a cast that drops the fraction rounds down:
// Ceil32k(1.25) is 32768 - 32766 = 2, and Floor32k(-1.25) is 32766 - 32768 = -2.
int32_t Ceil32k(float v) { return 32768 - int32_t(32768.0f - v); }

// The cast drops the fraction towards zero, so a negative number moves up by one: -3 becomes -2
// and -1 becomes 0.
int32_t RaiseNegative(int32_t s) { return s < 0 ? int32_t(float(s) + 0.5f) : s; }

} // namespace

bool Tilemap_ElementPosition(int64_t ref, float* x, float* y)
{
    CLayerTilemapElement* e = FindTilemap(ref);
    // Packed or unpacked tiles are both enough here. The position given back is the element's own,
    // without the layer offset that MapView adds.
    if (e == nullptr || (e->tiles == nullptr && e->tiles_rle == nullptr)) return false;
    *x = e->x;
    *y = e->y;
    return true;
}

bool Tilemap_CollisionRect(float x1, float y1, float x2, float y2, int64_t ref, bool precise)
{
    if (AnyNaN(x1, y1, x2, y2)) return false;
    MapView m;
    if (!m.Open(ref, "Tilemap_CollisionRect")) return false;
    const float minX = std::fmin(x1, x2), minY = std::fmin(y1, y2), maxX = std::fmax(x1, x2), maxY = std::fmax(y1, y2);
    return m.Cells(x1, y1, x2, y2, [&](int32_t c, int32_t r, uint32_t shown, uint32_t word) {
        // Without a per-pixel mask or a precise query, any non-empty cell in the walked range is a
        // hit at once.
        if (!(m.perPixel && precise)) return true;
        const TileQuad w = m.RoomCorners(c, r);
        if (!Overlaps(w, minX, minY, maxX, maxY)) return false;
        return Sprite_PreciseCollisionTileRect(m.info, m.bitsPtr, w, m.MaskCorners(shown, word), minX, minY, maxX,
                                               maxY);
    });
}

bool Tilemap_CollisionEllipse(float x1, float y1, float x2, float y2, int64_t ref, bool precise)
{
    if (AnyNaN(x1, y1, x2, y2)) return false;
    MapView m;
    if (!m.Open(ref, "Tilemap_CollisionEllipse")) return false;
    const float minX = std::fmin(x1, x2), minY = std::fmin(y1, y2), maxX = std::fmax(x1, x2), maxY = std::fmax(y1, y2);
    const float cx = (x1 + x2) / 2.0f, cy = (y1 + y2) / 2.0f, rx = (x2 - x1) / 2.0f, ry = (y2 - y1) / 2.0f;
    return m.Cells(x1, y1, x2, y2, [&](int32_t c, int32_t r, uint32_t shown, uint32_t word) {
        const TileQuad w = m.RoomCorners(c, r);
        if (m.perPixel && precise) {
            if (!Overlaps(w, minX, minY, maxX, maxY)) return false;
            return Sprite_PreciseCollisionTileEllipse(m.info, m.bitsPtr, w, m.MaskCorners(shown, word), minX, minY,
                                                      maxX, maxY);
        }
        // The plain test samples whole-number points in the part of the cell that lies within the
        // ellipse's box, and one point inside the ellipse is enough.
        const int32_t c0 = RaiseNegative(Floor32k(std::fmax(x1, w.x0))), c1 = Ceil32k(std::fmin(x2, w.x1));
        const int32_t r0 = RaiseNegative(Floor32k(std::fmax(y1, w.y0))), r1 = Ceil32k(std::fmin(y2, w.y2));
        for (int32_t px = c0; px <= c1; ++px)
            for (int32_t py = r0; py <= r1; ++py) {
                // For a box from 0 to 10 both ways, (8, 8) gives 0.36 + 0.36 = 0.72 and hits,
                // while (9, 9) gives 1.28 and misses.
                const float fx = (float(px) - cx) / rx, fy = (float(py) - cy) / ry;
                if (fx * fx + fy * fy <= 1.0f) return true;
            }
        return false;
    });
}

bool Tilemap_CollisionLine(float x1, float y1, float x2, float y2, int64_t ref, bool precise)
{
    if (AnyNaN(x1, y1, x2, y2)) return false;
    MapView m;
    if (!m.Open(ref, "Tilemap_CollisionLine")) return false;
    // The ends are swapped as pairs, so the segment stays the same and the clipping below can take
    // x1 as its left end.
    if (x1 > x2) std::swap(x1, x2), std::swap(y1, y2);
    const float minY = std::fmin(y1, y2), maxY = std::fmax(y1, y2);
    return m.Cells(x1, y1, x2, y2, [&](int32_t c, int32_t r, uint32_t shown, uint32_t word) {
        const TileQuad w = m.RoomCorners(c, r);
        if (!(m.perPixel && precise)) return Tilemap_LineHitsBox(w, x1, y1, x2, y2);
        if (!Overlaps(w, x1, minY, x2, maxY)) return false;
        float xs = x1, ys = y1, xe = x2, ye = y2;
        // Cuts the segment to the cell's left and right edges. From (0, 0) to (64, 32) with a cell
        // from 16 to 32, the start becomes (16, 8) and the end (32, 16); the second cut works from
        // the clipped start, which lies on the same line. A vertical segment is left alone, as its
        // slope would divide by zero.
        if (x1 != x2) {
            if (x1 < w.x0) xs = w.x0, ys = y1 + (w.x0 - x1) * (y2 - y1) / (x2 - x1);
            if (x2 > w.x1) xe = w.x1, ye = y2 + (w.x1 - x2) * (y2 - ys) / (x2 - xs);
        }
        // After the cut, a segment with both ends above the cell, or both at or below its bottom
        // edge, cannot touch it, and the mask walk is spared.
        if (ys < w.y0 && ye < w.y0) return false;
        if (ys >= w.y2 && ye >= w.y2) return false;
        return Tilemap_LineHitsMask(m.info, m.bitsPtr, w, m.MaskCorners(shown, word), xs, ys, xe, ye);
    });
}

bool Tilemap_PointPlace(float x, float y, int64_t ref)
{
    MapView m;
    if (!m.Open(ref, "Tilemap_PointPlace")) return false;
    const float col = (x - m.ox) * (1.0f / m.tw), row = (y - m.oy) * (1.0f / m.th);
    // The negated compares also refuse NaN, and all bounds are checked before the casts to int.
    if (!(col >= 0.0f) || !(row >= 0.0f) || col >= float(m.e->width) || row >= float(m.e->height)) return false;
    const int32_t c = int32_t(col), r = int32_t(row);
    uint32_t word = 0;
    const uint32_t shown = m.Shown(c, r, &word);
    if (shown == 0) return false;
    // Without a per-pixel mask the whole cell is solid.
    if (!m.perPixel) return true;
    const TileQuad q = m.MaskCorners(shown, word);
    const float fx = (x - (float(c) * m.tw + m.ox)) / m.tw, fy = (y - (float(r) * m.th + m.oy)) / m.th;
    // Maps the point's fraction within the cell onto the mask along two edges from corner 0, which
    // covers every orientation. For a mirrored tile at mask x 32, 16 wide, corner 0 is at 48 and
    // corner 1 at 32, so a fraction of 0.25 gives 44.
    float px = RoundEven(q.x0 + (q.x1 - q.x0) * fx + (q.x3 - q.x0) * fy);
    float py = RoundEven(q.y0 + (q.y1 - q.y0) * fx + (q.y3 - q.y0) * fy);
    float cellX, cellY;
    m.MaskCell(shown, &cellX, &cellY);
    // The edges of the quad lie one past the last pixel: in the mirrored example a fraction of 0
    // gives 48, which belongs to the next tile, and is pulled back to 47.
    px = std::clamp(px, cellX, cellX + m.tw - 1.0f);
    py = std::clamp(py, cellY, cellY + m.th - 1.0f);
    return Sprite_MaskPixelTest(m.info, px, py, m.bitsPtr, 1.0f, 1.0f, false);
}

bool Tilemap_InstancePlace(CInstance* inst, float x, float y, int64_t ref)
{
    // Brought up to date before it is saved, so that the box put back later is that of the real
    // position.
    if (inst->instanceFlags & IF_BBOX_DIRTY) inst->ComputeBoundingBox(true);
    const float savedX = inst->x, savedY = inst->y;
    float savedBox[4];
    std::memcpy(savedBox, inst->bbox, sizeof savedBox);
    const uint32_t savedDirty = inst->instanceFlags & IF_BBOX_DIRTY;
    // Every return after the move has to call this first. The direct writes after SetPosition
    // restore position, box and dirty flag exactly.
    auto putBack = [&] {
        inst->SetPosition(savedX, savedY);
        inst->x = savedX, inst->y = savedY;
        std::memcpy(inst->bbox, savedBox, sizeof savedBox);
        inst->instanceFlags = (inst->instanceFlags & ~IF_BBOX_DIRTY) | savedDirty;
    };
    inst->SetPosition(x, y);
    if (inst->instanceFlags & IF_BBOX_DIRTY) inst->ComputeBoundingBox(false);
    // A mask sprite set on the instance takes the place of its drawn sprite.
    const CSprite* own = Sprite_Get(inst->maskIndex >= 0 ? inst->maskIndex : inst->spriteIndex);
    if (own == nullptr || own->frameCount < 1) {
        putBack();
        return false;
    }
    MapView m;
    // The tile set error is raised with the instance back in place.
    CLayerTilemapElement* e = FindTilemap(ref);
    if (e != nullptr && Layer_TilemapTiles(e) != nullptr && Background_Get(e->tileset_index) == nullptr) {
        putBack();
        VM_Error("Tilemap_InstancePlace() - could not find tileset for this map");
        return false;
    }
    if (!m.Open(ref, "Tilemap_InstancePlace")) {
        putBack();
        return false;
    }
    const float* box = inst->bbox;
    if (AnyNaN(box[0], box[1], box[2], box[3])) {
        putBack();
        return false;
    }
    SpriteCollisionInfo ownInfo;
    NineSliceGeometry ownGeometry;
    own->CollisionInfo(&ownInfo, &ownGeometry);
    MaskView ownBits;
    const float frame = std::trunc(inst->imageIndex);
    // Casting NaN or a value outside the int range is undefined in C++, so NaN becomes frame 0 and
    // the rest is clamped; 2147483520 is the largest float below 2^31.
    const int32_t ownFrame = frame != frame ? 0 : int32_t(std::clamp(frame, -2147483520.0f, 2147483520.0f));
    const MaskView* ownBitsPtr = own->GetMaskData(ownFrame, &ownBits) ? &ownBits : nullptr;
    // One precise side is enough to need the mask test; boxes are compared only when neither is.
    const bool precise = m.perPixel || own->collisionKind == kCollisionPrecise;
    const CollisionRect rect {box[0], box[1], box[2], box[3]};
    // The box is cut to the map and then turned into cells. With 10 columns of 16 at 0, a box from
    // 150 to 200 gives 9.375 to 9, and the truncated start still walks column 9.
    const float c0 = std::fmax(0.0f, (std::fmax(box[0], m.ox) - m.ox) * (1.0f / m.tw));
    const float c1 = std::fmin((std::fmin(box[2], m.ox + float(m.e->width) * m.tw) - m.ox) * (1.0f / m.tw),
                               float(m.e->width - 1));
    const float r0 = std::fmax(0.0f, (std::fmax(box[1], m.oy) - m.oy) * (1.0f / m.th));
    const float r1 = std::fmin((std::fmin(box[3], m.oy + float(m.e->height) * m.th) - m.oy) * (1.0f / m.th),
                               float(m.e->height - 1));
    // A box far right of or below the map: nothing to walk (and no start
    // cell beyond what an int holds).
    if (!(std::trunc(c0) <= c1) || !(std::trunc(r0) <= r1)) {
        putBack();
        return false;
    }
    bool hit = false;
    // The loops end on `hit` instead of returning, so the shared exit below puts the instance
    // back.
    for (int32_t c = int32_t(c0); !hit && float(c) <= c1; ++c)
        for (int32_t r = int32_t(r0); !hit && float(r) <= r1; ++r) {
            uint32_t word = 0;
            const uint32_t shown = m.Shown(c, r, &word);
            if (shown == 0) continue;
            const TileQuad w = m.RoomCorners(c, r);
            if (precise) {
                hit = Sprite_PreciseCollisionTilemap(ownInfo, ownBitsPtr, rect, inst->x, inst->y, inst->imageXScale,
                                                     inst->imageYScale, inst->imageAngle, w,
                                                     m.MaskCorners(shown, word), m.bitsPtr, m.info);
                continue;
            }
            // The overlap is rounded to pixel edges and is empty when both round to the same one:
            // 10.6 to 11.3 gives 11 and 11, a miss, while 10.6 to 11.6 gives 11 and 12. The
            // slightly smaller 0.49999 makes a start at exactly one half round down while an end
            // there rounds up. Both axes must overlap.
            const float a = std::floor(std::fmax(box[0], w.x0) + 0.49999f);
            const float b = std::floor(std::fmin(box[2], w.x1) + 0.5f);
            if (a == b) continue;
            const float cc = std::floor(std::fmax(box[1], w.y0) + 0.49999f);
            const float d = std::floor(std::fmin(box[3], w.y2) + 0.5f);
            hit = cc != d;
        }
    putBack();
    return hit;
}
