// The vector block readers. The first input byte chooses the block: 0-3 a
// kind-1 block, 4-255 a kind-3 block of SPRT vector version (byte - 4) % 6.
// The sprite lists one page entry, so page indices 0 and -1 are valid.
// Whatever loads is walked the way the drawing walks it: every index must
// name something that exists (ASan reports a read outside, the trap a broken
// rule), then the sprite is freed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "graphics/sprites/Sprite.h"
#include "graphics/vector/VectorData.h"

namespace {

volatile uint32_t g_Sink;

uint32_t Bits(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

void Require(bool rule)
{
    if (!rule) __builtin_trap();
}

void Walk(const CSprite& sprite, const VectorShape& shape)
{
    uint32_t sum = 0;
    for (const VectorStyleGroup& g : shape.groups)
        for (const VectorSubshape& s : g.subshapes) {
            if (s.fillIndex >= 0) {
                const VectorFill* f = g.fills.at(size_t(s.fillIndex)).get();
                if (f != nullptr && f->kind == kVectorFillBitmap && f->itemIndex >= 0) {
                    const VectorItem* item = Vector_Item(&sprite, f->itemIndex);
                    Require(item != nullptr && item->kind == kVectorItemBitmap && item->bitmap != nullptr);
                }
                if (f != nullptr && f->kind == kVectorFillGradient) Require(f->pageIndex < sprite.framePageCount);
            }
            if (s.lineIndex >= 0) sum += g.lineColours.at(size_t(s.lineIndex));
            for (const VectorTriangle& t : s.triangles)
                for (uint16_t i : {t.a, t.b, t.c}) {
                    sum += Bits(s.points[i].x);
                    if (!s.colours.empty()) sum += s.colours[i];
                }
            for (const VectorTriangle& t : s.lineTriangles)
                for (uint16_t i : {t.a, t.b, t.c}) sum += Bits(s.linePoints[i].y);
            for (const VectorEdge& e : s.aaEdges)
                for (uint16_t i : {e.a, e.b}) sum += Bits(s.points[i].x) + Bits(s.aaOffsets[i].y);
            for (const VectorEdge& e : s.lineAaEdges)
                for (uint16_t i : {e.a, e.b}) sum += Bits(s.linePoints[i].x) + Bits(s.lineAaOffsets[i].y);
        }
    g_Sink = sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 20)) return 0;
    const std::vector<uint8_t> block(data + 1, data + size);
    TPE* pages[1] = {nullptr};
    CSprite sprite;
    sprite.framePages = pages;
    sprite.framePageCount = 1;
    const uint8_t* p = block.empty() ? reinterpret_cast<const uint8_t*>("") : block.data();
    if (data[0] < 4) {
        if (sprite.LoadVectorShapes(p, block.size(), 0, 0)) {
            for (int32_t i = 0; i < sprite.vectorShapeCount; ++i) {
                const VectorItem* item = Vector_Item(&sprite, i);
                Require(item != nullptr);
                if (item->kind == kVectorItemShape) Walk(sprite, *item->shape);
                if (item->kind == kVectorItemBitmap) Require(item->bitmap->pageIndex < sprite.framePageCount);
            }
            const VectorTimeline* t = Vector_Timeline(&sprite);
            Require(t != nullptr && int64_t(t->frames.size()) == t->frameCount);
            for (const VectorFrame& f : t->frames)
                for (const VectorDisplayEntry& e : f.entries) Require(Vector_Item(&sprite, e.itemIndex) != nullptr);
        }
    } else if (sprite.LoadVectorFrames(p, block.size(), 0, 0, (data[0] - 4) % 6)) {
        for (int32_t f = 0; f < sprite.frameCount; ++f) {
            const VectorShape* s = Vector_FrameShape(&sprite, f);
            Require(s != nullptr);
            Walk(sprite, *s);
        }
    }
    sprite.framePages = nullptr; // not the sprite's to free
    sprite.framePageCount = 0;
    sprite.Free();
    return 0;
}
