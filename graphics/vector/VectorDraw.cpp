// Drawing vector sprites: one shape through the cache or straight into the
// batch, and the frame drawers with their masks, fringes and saved states.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "Platform/OutputChannel.h"
#include "graphics/device/Display.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/Texture.h"
#include "graphics/device/TextureStages.h"
#include "graphics/device/Transforms.h"
#include "graphics/device/VertexBatcher.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/sprites/SpriteServices.h"
#include "graphics/textures/TexturePageEntries.h"
#include "graphics/textures/TextureTable.h"
#include "graphics/vector/VectorCache.h"
#include "graphics/vector/VectorDraw.h"
#include "graphics/vector/VectorRender.h"
#include "host/gpu/GpuDevice.h"

// The renderer's side of a cache entry's buffer. `made` stays false when there is no device
// buffer; the entry then still exists and VectorSprite_Tessellate draws the shape directly.
// `stride` is 16, or 24 for textured vertices.
struct VectorVertexBuffer {
    host::GpuBuffer buffer{};
    bool made = false;
    int32_t stride = 16;
    int64_t byteSize = 0;
};

namespace {

void ReleaseBuffer(VectorVertexBuffer* b)
{
    if (b->made)
        if (host::GpuDevice* dev = host::Gpu_Device()) dev->Release(b->buffer);
    delete b;
}

// The constructor of this static object installs the hook at program start. The pointer's null
// start value is a constant, so no later initialisation can overwrite the hook, whichever source
// file is set up first.
struct ReleaseHook {
    ReleaseHook() { g_VectorBufferRelease = ReleaseBuffer; }
} s_releaseHook;

// The view borrows the subshape's arrays, so it must not outlive them or a change to them. The
// size check backs the casts: a point must be two floats, an edge two and a triangle three 16-bit
// indices, without padding.
VectorPartView FillView(const VectorSubshape& s)
{
    static_assert(sizeof(VectorPoint) == 8 && sizeof(VectorEdge) == 4 && sizeof(VectorTriangle) == 6);
    VectorPartView v;
    v.points = reinterpret_cast<const float*>(s.points.data());
    v.pointCount = int32_t(std::min<size_t>(s.points.size(), INT32_MAX));
    v.offsets = s.aaOffsets.empty() ? nullptr : reinterpret_cast<const float*>(s.aaOffsets.data());
    v.offsetCount = int32_t(std::min<size_t>(s.aaOffsets.size(), INT32_MAX));
    v.edges = reinterpret_cast<const uint16_t*>(s.aaEdges.data());
    v.edgeCount = int32_t(std::min<size_t>(s.aaEdges.size(), INT32_MAX));
    v.triangles = reinterpret_cast<const uint16_t*>(s.triangles.data());
    v.triangleCount = int32_t(std::min<size_t>(s.triangles.size(), INT32_MAX));
    return v;
}

VectorPartView StrokeView(const VectorSubshape& s, uint32_t colour)
{
    VectorPartView v;
    v.points = reinterpret_cast<const float*>(s.linePoints.data());
    v.pointCount = int32_t(std::min<size_t>(s.linePoints.size(), INT32_MAX));
    v.offsets = s.lineAaOffsets.empty() ? nullptr : reinterpret_cast<const float*>(s.lineAaOffsets.data());
    v.offsetCount = int32_t(std::min<size_t>(s.lineAaOffsets.size(), INT32_MAX));
    v.edges = reinterpret_cast<const uint16_t*>(s.lineAaEdges.data());
    v.edgeCount = int32_t(std::min<size_t>(s.lineAaEdges.size(), INT32_MAX));
    v.triangles = reinterpret_cast<const uint16_t*>(s.lineTriangles.data());
    v.triangleCount = int32_t(std::min<size_t>(s.lineTriangles.size(), INT32_MAX));
    v.colour = colour;
    v.stroke = true;
    return v;
}

// Whether a fill draws with vertex colours (and which view it then uses).
bool ColouredFill(const VectorFill* f, const VectorSubshape& s, VectorPartView* v)
{
    if (!f) return false;
    if (f->kind == kVectorFillSolid) {
        v->colour = f->colour;
        return true;
    }
    // A gradient without baked colours, or with too few, returns false; DrawDirect then tries it
    // as a textured fill.
    if (f->kind == kVectorFillGradient && !s.colours.empty()) {
        // Per-point colours must cover the points they colour.
        if (s.colours.size() < s.points.size()) return false;
        v->colours = s.colours.data();
        return true;
    }
    return false;
}

VectorMatrix Translate(float x, float y)
{
    VectorMatrix r = VectorMatrix_Identity();
    r.m[12] = x;
    r.m[13] = y;
    return r;
}

VectorMatrix Scale(float x, float y)
{
    VectorMatrix r = VectorMatrix_Identity();
    r.m[0] = x;
    r.m[5] = y;
    return r;
}

// The page of a frame-page index: false when it is not ready (the rest of
// the style group is skipped).
bool PageTexture(const CSprite* sprite, int32_t pageIndex, TPE** tpe, TextureEntry** entry)
{
    if (!sprite->framePages || pageIndex < 0 || pageIndex >= sprite->framePageCount) return false;
    *tpe = sprite->framePages[pageIndex];
    if (!*tpe) return false;
    *entry = GR_Texture_Get((*tpe)->page, false, false, false, true);
    return *entry && (*entry)->record;
}

// How DrawDirect goes on after a textured fill: Drawn counts its triangles, Stroke leaves the fill
// out but still draws the subshape's line, and SkipGroup gives up the remaining subshapes of the
// style group.
enum class FillResult { Drawn, Stroke, SkipGroup };

// Builds `t`, which takes shape coordinates to texture coordinates, by multiplying the steps left
// to right in the order they apply to a row vector. The sampler states it changes are put back by
// SavedStates at the end of the frame draw.
FillResult DrawTexturedFill(CSprite* sprite, const VectorFill* f, const VectorPartView& view,
                            const VectorDrawParams& p, const VectorMatrix& g)
{
    Texture* tex = nullptr;
    VectorMatrix t;
    if (f->kind == kVectorFillGradient) {
        if (f->pageIndex < 0) {
            tex = f->texture;
            t = VectorMatrix_Multiply(f->matrix, g);
        } else {
            TPE* tpe = nullptr;
            TextureEntry* e = nullptr;
            if (!PageTexture(sprite, f->pageIndex, &tpe, &e)) return FillResult::SkipGroup;
            tex = e->record;
            const float w = float(std::max<int16_t>(e->textureWidth, 1)), h = float(std::max<int16_t>(e->textureHeight, 1));
            t = VectorMatrix_Multiply(f->matrix, g);
            // The ramp is only part of the page here, so the range 0 to 1 is shrunk and moved onto
            // it. For x 64 and width 256 on a page 1024 wide, 0 lands at 64/1024 and 1 at
            // 319/1024, the ramp's last column.
            t = VectorMatrix_Multiply(t, Scale((tpe->width - 1) / w, (tpe->height - 1) / h));
            t = VectorMatrix_Multiply(t, Translate(tpe->x / w, tpe->y / h));
        }
        RenderStateManager::SetSamplerState(0, 2, 1);
        RenderStateManager::SetSamplerState(0, 3, 1);
    } else {
        VectorItem* item = f->itemIndex >= 0 ? Vector_Item(sprite, f->itemIndex) : nullptr;
        VectorBitmap* bm = item && item->kind == kVectorItemBitmap ? item->bitmap.get() : nullptr;
        if (!bm) return FillResult::Stroke;
        if (bm->pageIndex >= 0) {
            TPE* tpe = nullptr;
            TextureEntry* e = nullptr;
            if (!PageTexture(sprite, bm->pageIndex, &tpe, &e)) return FillResult::SkipGroup;
            tex = e->record;
            const float w = float(std::max<int16_t>(e->textureWidth, 1)), h = float(std::max<int16_t>(e->textureHeight, 1));
            // The page may hold the bitmap at another size than its untrimmed one. Dividing the
            // offset by the ratio that is applied afterwards makes it come out unscaled: with x
            // 50, width 100, untrimmed width 200 and a page 1000 wide, pixel 200 becomes (200 +
            // 100) x 0.5 / 1000 = 0.15, the entry's right edge.
            const float sx = tpe->untrimmedWidth ? float(tpe->width) / tpe->untrimmedWidth : 1.0f;
            const float sy = tpe->untrimmedHeight ? float(tpe->height) / tpe->untrimmedHeight : 1.0f;
            t = VectorMatrix_Multiply(f->matrix, Translate(tpe->x / sx, tpe->y / sy));
            t = VectorMatrix_Multiply(t, Scale(sx / w, sy / h));
        } else {
            tex = bm->texture;
            if (!tex) return FillResult::Stroke;
            const float w = float(std::max(bm->width, 1)), h = float(std::max(bm->height, 1));
            t = VectorMatrix_Multiply(f->matrix, Scale(1.0f / w, 1.0f / h));
        }
        const uint32_t clamp = (f->bitmapKind & ~2) != 0 ? 1u : 0u;
        RenderStateManager::SetSamplerState(0, 2, clamp);
        RenderStateManager::SetSamplerState(0, 3, clamp);
    }
    if (!tex) return FillResult::Stroke;
    VectorRender_TexturedPart(view, p, tex, t);
    return FillResult::Drawn;
}

// Goes through the parts in stored order, each fill before its own line, and returns the triangles
// reported as drawn. Zero or negative results from the renderer are not counted.
int32_t DrawDirect(CSprite* sprite, VectorShape* shape, const VectorDrawParams& p, const VectorMatrix& g)
{
    int32_t drawn = 0;
    for (VectorStyleGroup& group : shape->groups) {
        for (VectorSubshape& s : group.subshapes) {
            if (s.fillIndex >= 0 && !s.triangles.empty()) {
                // A subshape over the point limit is dropped whole, its line included, and the
                // loop goes on with the next.
                if (s.points.size() > size_t(kVectorMaxPoints)) {
                    QV_LOG("SWF/Vector subshape has too many verts!!\n");
                    continue;
                }
                if (p.fringe && !s.aaOffsets.empty() && s.aaOffsets.size() > size_t(kVectorMaxPoints)) {
                    QV_LOG("SWF/Vector subshape has too many aa verts!!\n");
                    continue;
                }
                const VectorFill* f =
                    size_t(s.fillIndex) < group.fills.size() ? group.fills[size_t(s.fillIndex)].get() : nullptr;
                VectorPartView view = FillView(s);
                if (ColouredFill(f, s, &view)) {
                    const int32_t n = VectorRender_ColouredPart(view, p);
                    if (n > 0) drawn += n;
                } else if (f && (f->kind == kVectorFillGradient || f->kind == kVectorFillBitmap)) {
                    const FillResult r = DrawTexturedFill(sprite, f, view, p, g);
                    // This leaves only the subshape loop; the next style group is still drawn.
                    if (r == FillResult::SkipGroup) break;
                    if (r == FillResult::Drawn) drawn += view.triangleCount;
                }
            }
            if (s.lineIndex >= 0 && size_t(s.lineIndex) < group.lineColours.size() && !s.lineTriangles.empty()) {
                const int32_t n = VectorRender_ColouredPart(StrokeView(s, group.lineColours[size_t(s.lineIndex)]), p);
                if (n > 0) drawn += n;
            }
        }
    }
    return drawn;
}

// Carries the arguments through the cache's plain function pointer. VectorCache_Acquire calls the
// builder before it returns and does not keep the pointer, so a context on the caller's stack is
// enough.
struct BuildContext {
    VectorShape* shape;
    const VectorDrawParams* p;
    int64_t count;
};

// Returns a record even when no device buffer was made: VectorCache_Acquire skips entries with a
// null buffer on lookup and would otherwise add a new one at every draw.
VectorVertexBuffer* BuildBuffer(void* raw)
{
    VectorVertexBuffer* out = nullptr;
    VectorSprite_BuildAAEdges(static_cast<BuildContext*>(raw)->shape, &out, static_cast<BuildContext*>(raw)->count,
                              *static_cast<BuildContext*>(raw)->p);
    return out;
}

// Cached vertices are in shape coordinates, so one buffer serves different positions. The shape's
// matrix goes in front of the current world matrix and thus applies first; the old world matrix is
// set again after the draw.
void DrawCached(const VectorCacheEntry* entry, const VectorDrawParams& p)
{
    float saved[16];
    std::memcpy(saved, g_Matrices[kMatrixWorld], sizeof saved);
    VectorMatrix w;
    std::memcpy(w.m, saved, sizeof saved);
    const VectorMatrix mw = VectorMatrix_Multiply(p.matrix, w);
    GR_D3D_SetMatrix(kMatrixWorld, mw.m);
    GPUVertexBuffer node{};
    node.buffer = entry->buffer->buffer;
    node.format = uint32_t(entry->buffer->stride);
    node.stride = node.format;
    GR_D3D_DrawVertexBuffer(4, uint32_t(entry->vertexCount), 0, node.format, p.textured ? p.solidTexture : nullptr,
                            &node);
    GR_D3D_SetMatrix(kMatrixWorld, saved);
}

} // namespace

// Writes a shape's coloured fills and strokes into one device buffer. `*out` is set before
// anything can fail, so the caller gets a record to own in every case and learns from `made`
// whether the buffer exists. `vertexCount` must be the count for the same fringe setting as `p`.
bool VectorSprite_BuildAAEdges(VectorShape* shape, VectorVertexBuffer** out, int64_t vertexCount,
                               const VectorDrawParams& p)
{
    auto* record = new VectorVertexBuffer();
    record->stride = p.textured ? 24 : 16;
    record->byteSize = std::max<int64_t>(vertexCount, 0) * record->stride;
    *out = record;
    host::GpuDevice* dev = host::Gpu_Device();
    if (!dev || record->byteSize <= 0 || record->byteSize > int64_t(UINT32_MAX)) return true;
    // Vertices nothing writes (a refused subshape) stay zero: degenerate.
    std::vector<uint8_t> bytes(size_t(record->byteSize), 0);
    // `at` counts vertices, not bytes: after 300 vertices at stride 24 the next part starts at
    // byte 7200, and `vertexCount - at` tells the builder how much room is left.
    int64_t at = 0;
    for (const VectorStyleGroup& group : shape->groups) {
        for (const VectorSubshape& s : group.subshapes) {
            if (s.fillIndex >= 0 && !s.triangles.empty()) {
                const VectorFill* f =
                    size_t(s.fillIndex) < group.fills.size() ? group.fills[size_t(s.fillIndex)].get() : nullptr;
                VectorPartView view = FillView(s);
                if (ColouredFill(f, s, &view)) {
                    const int64_t n = VectorRender_BuildColouredPart(view, p, bytes.data() + at * record->stride,
                                                                     vertexCount - at);
                    if (n > 0) at += n;
                }
            }
            if (s.lineIndex >= 0 && size_t(s.lineIndex) < group.lineColours.size()) {
                const int64_t n = VectorRender_BuildColouredPart(StrokeView(s, group.lineColours[size_t(s.lineIndex)]),
                                                                 p, bytes.data() + at * record->stride, vertexCount - at);
                if (n > 0) at += n;
            }
        }
    }
    host::GpuBufferDesc desc;
    desc.byteSize = uint32_t(record->byteSize);
    desc.bind = host::kGpuBindVertex;
    const host::GpuResult r = dev->CreateBuffer(desc, bytes.data(), &record->buffer);
    GR_D3D_CheckHResult(r, "GR_D3D_Device->CreateBuffer", "VertexBuilderM", 291);
    record->made = !host::GpuFailed(r);
    return true;
}

// Draws one shape, from the cache when it can and directly otherwise. Shapes with `needsTexture`
// set go direct, because a cached buffer is drawn with a single texture. The cached path returns a
// third of the vertex count as its number of triangles.
int32_t VectorSprite_Tessellate(CSprite* sprite, VectorShape* shape, const VectorMatrix& matrix, float width,
                                bool fringe, bool textured, const VectorMatrix& gradientUnit, uint32_t colour,
                                const int32_t multiply[4], const int32_t add[4], Texture* solidTexture, float u,
                                float v)
{
    if (!shape) return 0;
    VectorDrawParams p;
    p.matrix = matrix;
    p.width = width;
    p.fringe = fringe;
    p.textured = textured;
    p.solidTexture = textured ? (solidTexture ? solidTexture : g_WhiteTexture) : nullptr;
    p.u = u;
    p.v = v;
    VectorColour_Factors(colour, multiply, p.m);
    std::copy(add, add + 4, p.add);
    if (g_VectorCache.limit > 0 && !shape->needsTexture) {
        // The cache compares 16-bit values. Going through unsigned types keeps the low 16 bits, so
        // an add of -20 is still -20 and a factor of 256 still 256.
        int16_t m16[4], a16[4];
        for (int c = 0; c < 4; ++c) {
            m16[c] = int16_t(uint16_t(p.m[c]));
            a16[c] = int16_t(uint16_t(uint32_t(add[c])));
        }
        const int64_t count = fringe ? shape->totalVertexCount : shape->fillVertexCount;
        BuildContext ctx{shape, &p, count};
        // Without fringes the width is stored as 0, whatever `width` says. The cache's range test
        // lets 0 match only 0, so plain builds do not mix with fringed ones of positive width,
        // which matters because their vertex counts differ.
        const VectorCacheEntry* e = VectorCache_Acquire(&shape->cacheMap, shape, textured ? 1 : 0, m16, a16,
                                                        fringe ? width : 0.0f, count, BuildBuffer, &ctx);
        // An entry without a device buffer draws directly.
        if (e && e->buffer && e->buffer->made) {
            DrawCached(e, p);
            return int32_t(count / 3);
        }
    }
    return DrawDirect(sprite, shape, p, gradientUnit);
}

// The buffers stay in the cache's age list, to be released by a later trim. The shape may be drawn
// again afterwards and then gets a new map.
void VectorShape_FreeCache(VectorShape* shape)
{
    if (shape) VectorCache_FreeMap(&shape->cacheMap);
}

namespace {

// The texture solid colours use when a shader wants textured vertices.
struct SolidTexture {
    bool textured = false;
    Texture* texture = nullptr;
    float u = 0.0f, v = 0.0f;
};

// Picks what solid colours sample. With frame pages that is the top-left corner of the first one:
// x 512 on a page 2048 wide gives u 0.25. If that page is not ready, untextured vertices are used
// even under a shader. Without pages the white texture serves.
SolidTexture SolidOf(const CSprite* sprite)
{
    SolidTexture s;
    s.textured = g_CurrentShaderHooks != nullptr;
    if (sprite->framePages && sprite->framePageCount > 0) {
        const TPE* tpe = sprite->framePages[0];
        TextureEntry* e = tpe ? GR_Texture_Get(tpe->page, false, false, false, true) : nullptr;
        if (e && e->record) {
            s.texture = e->record;
            s.u = float(tpe->x) / float(std::max<int16_t>(e->textureWidth, 1));
            s.v = float(tpe->y) / float(std::max<int16_t>(e->textureHeight, 1));
        } else {
            s.textured = false;
        }
    } else {
        s.texture = g_WhiteTexture;
    }
    return s;
}

// Uses the world-view-projection matrix and viewport in force at the call, so both must be current
// before a fringed shape is drawn.
float FringeWidthFor(const VectorMatrix& a, float level)
{
    VectorMatrix wvp;
    std::memcpy(wvp.m, g_Matrices[kMatrixWorldViewProj], sizeof wvp.m);
    return VectorSprite_FringeWidth(VectorMatrix_Multiply(a, wvp), GR_DrawDepth, float(g_CurrentViewport.width),
                                    float(g_CurrentViewport.height), level);
}

// The render and sampler states a frame draw changes, put back at its end.
struct SavedStates {
    // The constructor reads the states, but only an explicit Restore puts them back. No destructor
    // does it, so a return added between the two would leave mask states active.
    uint32_t depthWrite, colourMask, stencilEnable, stencilPass, stencilFunc, stencilRef, addressU, addressV;
    SavedStates()
    {
        using namespace RenderStateManager;
        depthWrite = GetRenderState(4);
        colourMask = GetRenderState(24);
        stencilEnable = GetRenderState(25);
        stencilPass = GetRenderState(28);
        stencilFunc = GetRenderState(29);
        stencilRef = GetRenderState(30);
        addressU = GetSamplerState(0, 2);
        addressV = GetSamplerState(0, 3);
    }
    void Restore() const
    {
        using namespace RenderStateManager;
        SetSamplerState(0, 2, addressU);
        SetSamplerState(0, 3, addressV);
        SetRenderState(30, stencilRef);
        SetRenderState(25, stencilEnable);
        SetRenderState(29, stencilFunc);
        SetRenderState(28, stencilPass);
        SetRenderState(24, colourMask);
        SetRenderState(4, depthWrite);
    }
};

// With colour and depth writes off, a mask drawn now changes the stencil and nothing visible.
void MaskWriteOnly()
{
    RenderStateManager::SetRenderState(24, 0);
    RenderStateManager::SetRenderState(4, 0);
}

void ColourBack(const SavedStates& s)
{
    RenderStateManager::SetRenderState(24, s.colourMask);
    RenderStateManager::SetRenderState(4, s.depthWrite);
}

} // namespace

// Draws one display entry, or a mask when the caller has set the stencil up for it. An entry with
// `drawn` 0 puts nothing out but still counts as a mask level in Vector_DrawShapes.
void Vector_DrawEntry(CSprite* sprite, const VectorDisplayEntry& entry, const VectorMatrix& m, const VectorMatrix& g,
                      uint32_t colour, bool fringe)
{
    const VectorMatrix ew = VectorMatrix_Multiply(entry.matrix, m);
    const float width = fringe ? FringeWidthFor(ew, g_VectorCache.swfAALevel) : 1.0f;
    const SolidTexture st = SolidOf(sprite);
    if (entry.drawn == 0) return;
    VectorItem* item = Vector_Item(sprite, entry.itemIndex);
    if (!item || item->kind != kVectorItemShape || !item->shape) return;
    VectorSprite_Tessellate(sprite, item->shape.get(), ew, width, fringe, st.textured, g, colour, entry.multiply,
                            entry.add, st.texture, st.u, st.v);
}

// A kind-3 frame has no display entry to bring a colour transform, so factors of 256 and adds of 0
// stand for no change.
void Vector_DrawFrameShape(CSprite* sprite, VectorShape* shape, const VectorMatrix& m, const VectorMatrix& g,
                           uint32_t colour, bool fringe)
{
    const float width = fringe ? FringeWidthFor(m, g_VectorCache.svgAALevel) : 1.0f;
    static const int32_t kOne[4] = {256, 256, 256, 256};
    static const int32_t kZero[4] = {0, 0, 0, 0};
    const SolidTexture st = SolidOf(sprite);
    VectorSprite_Tessellate(sprite, shape, m, width, fringe, st.textured, g, colour, kOne, kZero, st.texture, st.u,
                            st.v);
}

// Draws one timeline frame with nested masks in the stencil. An entry with `clipDepth` above 0
// opens a mask, which closes at the first later entry of greater depth: clipDepth 5 clips entries
// at depth 3 and 5 and closes before one at 6. `level` equals the number of open masks and is the
// stencil reference for the entries inside them.
void Vector_DrawShapes(CSprite* sprite, int32_t frame, float ox, float oy, float x, float y, float xscale,
                       float yscale, float angle, uint32_t colour, float alpha)
{
    VectorTimeline* tl = sprite ? Vector_Timeline(sprite) : nullptr;
    if (!sprite || !sprite->vectorShapes || !tl || tl->frames.empty()) return;
    using namespace RenderStateManager;
    const SavedStates saved;
    const VectorMatrix m = VectorSprite_Matrix(true, ox, oy, x, y, xscale, yscale, angle);
    const VectorMatrix g = VectorSprite_GradientUnit();
    const uint32_t word = VectorSprite_DrawColour(colour, alpha);
    const int32_t count = int32_t(tl->frames.size());
    // The remainder keeps the sign of `frame`: with 10 frames, -1 becomes 9. The empty check above
    // keeps `count` from being 0.
    int32_t f = frame % count;
    if (f < 0) f += count;
    const VectorFrame& fr = tl->frames[size_t(f)];
    std::vector<const VectorDisplayEntry*> stack;
    stack.reserve(fr.entries.size());
    int32_t level = 0;
    for (const VectorDisplayEntry& e : fr.entries) {
        // Masks may close in any order, so the whole list is searched, not only its last element.
        // After an erase `i` stays put because the next mask has moved into its place.
        for (size_t i = 0; i < stack.size();) {
            if (stack[i]->clipDepth < e.depth) {
                SetRenderState(29, 8);
                SetRenderState(28, 8);
                MaskWriteOnly();
                // Closing draws the mask again with pass value 8 where opening used 7. Both passes
                // go without fringe and with the same matrices, so they cover the same triangles.
                Vector_DrawEntry(sprite, *stack[i], m, g, word, false);
                SetRenderState(30, uint32_t(level - 1));
                SetRenderState(29, 3);
                SetRenderState(28, 1);
                ColourBack(saved);
                --level;
                stack.erase(stack.begin() + std::ptrdiff_t(i));
            } else {
                ++i;
            }
        }
        if (e.clipDepth > 0) {
            stack.push_back(&e);
            // Raised before the reference is set, so entries inside a first mask are tested with 1
            // and those inside a second, nested one with 2.
            ++level;
            SetRenderState(25, 1);
            SetRenderState(29, 8);
            SetRenderState(28, 7);
            MaskWriteOnly();
            Vector_DrawEntry(sprite, e, m, g, word, false);
            SetRenderState(30, uint32_t(level));
            SetRenderState(29, 3);
            SetRenderState(28, 1);
            ColourBack(saved);
        } else {
            // Entries outside all masks need no stencil test; opening the next mask turns it on
            // again.
            if (level == 0) SetRenderState(25, 0);
            Vector_DrawEntry(sprite, e, m, g, word, g_VectorCache.swfAA);
        }
    }
    // Masks still open after the last entry get the same closing pass, so that their marks do not
    // carry over into the next draw. Colour and depth writes come back with Restore.
    if (!stack.empty()) {
        SetRenderState(29, 8);
        SetRenderState(28, 8);
        MaskWriteOnly();
        for (const VectorDisplayEntry* e : stack) Vector_DrawEntry(sprite, *e, m, g, word, false);
    }
    saved.Restore();
}

// `frame` must already be wrapped into range, as nothing here does it; otherwise no shape is found
// and nothing is drawn.
void Vector_DrawFrames(CSprite* sprite, int32_t frame, float ox, float oy, float x, float y, float xscale,
                       float yscale, float angle, uint32_t colour, float alpha)
{
    if (!sprite || !sprite->vectorFrames || !sprite->vectorFrameExtra) return;
    VectorShape* shape = Vector_FrameShape(sprite, frame);
    if (!shape) return;
    const SavedStates saved;
    const VectorMatrix m = VectorSprite_Matrix(false, ox, oy, x, y, xscale, yscale, angle);
    Vector_DrawFrameShape(sprite, shape, m, VectorSprite_GradientUnit(), VectorSprite_DrawColour(colour, alpha),
                          g_VectorCache.svgAA);
    saved.Restore();
}

namespace {

using FrameDrawer = void (*)(CSprite*, int32_t, float, float, float, float, float, float, float, uint32_t, float);

// Repeats a whole, unrotated frame draw per tile, each saving and restoring its own states. Tiles
// differ only in position, so a buffer cached for the first can serve the rest. From startX 10
// with step 32, the third column is at 74.
void DrawTiled(FrameDrawer draw, CSprite* sprite, int32_t frame, float x, float y, float xscale, float yscale,
               bool across, bool down, float left, float top, float width, float height, uint32_t colour, float alpha)
{
    if (!sprite) return;
    VectorTileLayout t;
    if (!VectorSprite_TileLayout(float(sprite->width), float(sprite->height), float(sprite->originX),
                                 float(sprite->originY), x, y, xscale, yscale, across, down, left, top, width, height,
                                 &t))
        return;
    for (int32_t j = 0; j < t.rows; ++j)
        for (int32_t i = 0; i < t.columns; ++i)
            draw(sprite, frame, float(sprite->originX), float(sprite->originY), t.startX + float(i) * t.stepX,
                 t.startY + float(j) * t.stepY, xscale, yscale, 0.0f, colour, alpha);
}

} // namespace

void Vector_DrawShapesTiled(CSprite* sprite, int32_t frame, float x, float y, float xscale, float yscale,
                            bool tileAcross, bool tileDown, float left, float top, float width, float height,
                            uint32_t colour, float alpha)
{
    DrawTiled(Vector_DrawShapes, sprite, frame, x, y, xscale, yscale, tileAcross, tileDown, left, top, width, height,
              colour, alpha);
}

// The frame number goes unchanged to every tile, so it must be in range here too, while the
// version above accepts any number because Vector_DrawShapes wraps it.
void Vector_DrawFramesTiled(CSprite* sprite, int32_t frame, float x, float y, float xscale, float yscale,
                            bool tileAcross, bool tileDown, float left, float top, float width, float height,
                            uint32_t colour, float alpha)
{
    DrawTiled(Vector_DrawFrames, sprite, frame, x, y, xscale, yscale, tileAcross, tileDown, left, top, width, height,
              colour, alpha);
}
