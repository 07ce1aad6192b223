/*
 * Builds, decodes and picks one-bit collision masks over a bounding box with float edges. The box
 * alone fixes the geometry: columns, rows and byte counts come from one extent calculation, so an
 * unusable box gives a mask of no bytes and the filling loops do nothing. Mask_CollisionMask joins
 * the steps, choosing a box by mode and then filling one mask a frame through Mask_BuildFrame,
 * while Mask_Select finds the bytes for a frame number among generated or stored masks. No state
 * is kept between calls.
 */
#include "graphics/sprites/SpriteMasks.h"

#include <cfloat>
#include <cmath>
#include <cstring>

namespace {

// A mask larger than this many pixels a side is refused (no image is that
// big, and hostile boxes must not size allocations).
constexpr float kMaxMaskSide = 65536.0f;

int32_t Extent(float low, float high)
{
    const float n = high - low + 1.0f;
    // The tests are negated because a NaN fails every comparison: written this way it ends as 0
    // instead of reaching the cast.
    if (!(n >= 1.0f) || !(n <= kMaxMaskSide)) return 0;
    return int32_t(n);
}

// Pixel of a frame by column and row; 0 (transparent) outside it.
uint32_t PixelAt(const FramePixels& f, int64_t x, int64_t y)
{
    // Boxes may hang over the frame, so coordinates are tested as signed 64-bit values before they
    // become an index.
    if (f.pixels == nullptr || x < 0 || y < 0 || x >= f.width || y >= f.height) return 0;
    return f.pixels[size_t(y) * size_t(f.width) + size_t(x)];
}

// Cuts toward zero (-2.7 gives -2) and stops at a billion either way, since casting a float that
// the integer cannot hold is undefined.
int64_t Whole(float v)
{
    if (!std::isfinite(v)) return 0;
    if (v > 1e9f) return 1000000000;
    if (v < -1e9f) return -1000000000;
    return int64_t(v);
}

GeneratedMask Sized(const MaskBox& box)
{
    GeneratedMask m;
    m.box = box;
    m.bytes.assign(MaskBox_ByteSize(box), 0);
    return m;
}

} // namespace

int32_t MaskBox_Columns(const MaskBox& box) { return Extent(box.left, box.right); }
int32_t MaskBox_Rows(const MaskBox& box) { return Extent(box.top, box.bottom); }

size_t MaskBox_ByteSize(const MaskBox& box)
{
    // The extent cap bounds the product at 8192 x 65536 bytes. A box of 10 columns and 3 rows
    // takes 2 bytes a row, 6 in all.
    return size_t(MaskBox_RowBytes(box)) * size_t(MaskBox_Rows(box));
}

void Mask_BuildFrame(const GeneratedMask* other, GeneratedMask& target, const FramePixels& frame, int32_t shape,
                     uint32_t tolerance)
{
    const MaskBox& b = target.box;
    const int32_t rowBytes = MaskBox_RowBytes(b), rows = MaskBox_Rows(b);
    target.bytes.assign(size_t(rowBytes) * size_t(rows), 0);
    const int64_t left = Whole(b.left), top = Whole(b.top);
    if (shape == MASK_SHAPE_PRECISE) {
        for (int32_t i = 0; i < rows; ++i)
            for (int32_t j = 0; j < rowBytes; ++j) {
                // Whole bytes are filled, so the spare bits of a row sample the frame as well:
                // with 10 columns, bits 10 to 15 hold pixels right of the box. Readers must stop
                // at the column count.
                uint8_t byte = 0;
                // Alpha is compared in place in the top byte, so a tolerance of 0x10000000 lets
                // alpha 17 pass and stops 16.
                for (int32_t bit = 0; bit < 8; ++bit)
                    if ((PixelAt(frame, left + 8 * j + bit, top + i) & 0xFF000000u) > tolerance)
                        byte |= uint8_t(0x80u >> bit);
                target.bytes[size_t(i) * rowBytes + j] = byte;
            }
    } else {
        const float cx = (b.left + b.right) / 2, cy = (b.top + b.bottom) / 2;
        // The half pixel carries the radius to the outer edge of the border pixels. For 0 to 9 the
        // centre is 4.5 and the radius 5, so column 0 lies at -0.9, still inside on the middle
        // rows.
        const float rx = cx - b.left + 0.5f, ry = cy - b.top + 0.5f;
        // A box refused for its size has no bytes: nothing to walk.
        if (!target.bytes.empty() && rx > 0 && ry > 0 && (shape == MASK_SHAPE_ELLIPSE || shape == MASK_SHAPE_DIAMOND)) {
            const int64_t right = Whole(b.right), bottom = Whole(b.bottom);
            for (int64_t y = top; y <= bottom; ++y)
                for (int64_t x = left; x <= right; ++x) {
                    const float u = (float(x) - cx) / rx, v = (float(y) - cy) / ry;
                    const bool in = shape == MASK_SHAPE_ELLIPSE ? u * u + v * v < 1.0f
                                                                : std::fabs(u) + std::fabs(v) < 1.0f;
                    if (!in) continue;
                    const int64_t c = int64_t(float(x) - b.left), r = int64_t(float(y) - b.top);
                    // With 2 bytes a row, column 10 of row 1 is byte 1 + 2 = 3, bit 0x20.
                    const int64_t index = (c >> 3) + int64_t(rowBytes) * r;
                    if (c >= 0 && r >= 0 && index < int64_t(target.bytes.size()))
                        target.bytes[size_t(index)] |= uint8_t(0x80u >> (c & 7));
                }
        }
    }
    if (other != nullptr) {
        // Bytes are paired by position, which only lines up pixels when both masks have the same
        // box, as in Mask_CollisionMask. The shorter length bounds the walk.
        const size_t n = std::min(other->bytes.size(), target.bytes.size());
        for (size_t i = 0; i < n; ++i) target.bytes[i] |= other->bytes[i];
    }
}

GeneratedMask Mask_FromAlpha(const FramePixels& frame, const MaskBox& box)
{
    GeneratedMask m = Sized(box);
    Mask_BuildFrame(nullptr, m, frame, MASK_SHAPE_PRECISE, 0);
    return m;
}

GeneratedMask Mask_DecodeRuns(const uint8_t* coded, size_t codedSize, const MaskBox& box)
{
    GeneratedMask m = Sized(box);
    // Runs flow across byte and row ends. The codes 0x83 0x0B give four set bits and twelve clear
    // ones, so the bytes 0xF0 0x00.
    size_t next = 0;
    uint32_t left = 0; // bits of the current run still to produce
    bool value = false;
    for (size_t i = 0; i < m.bytes.size(); ++i) {
        uint8_t byte = 0;
        for (int bit = 0; bit < 8; ++bit) {
            if (left == 0) {
                if (coded == nullptr || next >= codedSize) {
                    // The byte under way is stored before leaving, or the bits already decoded for
                    // it would be lost.
                    m.bytes[i] = byte;
                    return m;
                }
                value = (coded[next] & 0x80) != 0;
                left = uint32_t(coded[next] & 0x7F) + 1;
                ++next;
            }
            if (value) byte |= uint8_t(0x80u >> bit);
            --left;
        }
        m.bytes[i] = byte;
    }
    return m;
}

bool Mask_OpaqueBox(const FramePixels* frames, int32_t frameCount, uint32_t tolerance, MaskBox* out)
{
    // The edges start reversed, so the first passing pixel replaces all four, and r < l afterwards
    // means that none passed.
    float l = FLT_MAX, t = FLT_MAX, r = -FLT_MAX, b = -FLT_MAX;
    for (int32_t f = 0; f < frameCount; ++f) {
        const FramePixels& p = frames[f];
        if (p.pixels == nullptr) continue;
        for (int32_t y = 0; y < p.height; ++y)
            for (int32_t x = 0; x < p.width; ++x)
                if ((p.pixels[size_t(y) * size_t(p.width) + size_t(x)] & 0xFF000000u) > tolerance) {
                    l = std::min(l, float(x));
                    r = std::max(r, float(x));
                    t = std::min(t, float(y));
                    b = std::max(b, float(y));
                }
    }
    if (r < l) {
        *out = MaskBox {};
        return false;
    }
    *out = MaskBox {l, t, r, b};
    return true;
}

MaskBox Mask_ClampManualBox(const MaskBox& box, int32_t width, int32_t height, int32_t shape)
{
    // NaN must go first: it fails both comparisons in the clamp below and would come out
    // unchanged.
    auto finite = [](float v) { return std::isfinite(v) ? v : 0.0f; };
    MaskBox b {finite(box.left), finite(box.top), finite(box.right), finite(box.bottom)};
    if (shape == MASK_SHAPE_ELLIPSE || shape == MASK_SHAPE_DIAMOND) return b;
    auto clamp = [](float v, int32_t size) {
        const float hi = float(std::max(size - 1, 0));
        return v < 0 ? 0.0f : (v > hi ? hi : v);
    };
    return MaskBox {clamp(b.left, width), clamp(b.top, height), clamp(b.right, width), clamp(b.bottom, height)};
}

bool Mask_Select(const MaskSource& s, int32_t frame, MaskView* out)
{
    *out = MaskView {};
    // The remainder takes the sign of the dividend, so frame -1 of 4 gives -1 and is moved up to
    // 3.
    auto wrap = [](int32_t frame, int32_t count) {
        int32_t m = frame % count;
        return m < 0 ? m + count : m;
    };
    if (s.generated != nullptr && !s.generated->empty()) {
        const int32_t count = int32_t(s.generated->size());
        *out = (*s.generated)[size_t(s.separate ? wrap(frame, count) : 0)].View();
        return true;
    }
    if (s.stored == nullptr || s.storedCount <= 0) return false;
    const size_t each = MaskBox_ByteSize(s.storedBox);
    const size_t index = size_t(s.separate ? wrap(frame, s.storedCount) : 0);
    // The whole mask has to fit, not just its first byte; a box without bytes gives no mask
    // either.
    if (each == 0 || index * each + each > s.storedSize) return false;
    *out = MaskView {s.stored + index * each, each, s.storedBox};
    return true;
}

CollisionMaskResult Mask_CollisionMask(const FramePixels* frames, int32_t frameCount, int32_t width, int32_t height,
                                       bool separate, int32_t mode, const MaskBox& manualBox, int32_t shape,
                                       uint32_t tolerance)
{
    CollisionMaskResult out;
    if (mode == 1)
        out.box = MaskBox {0, 0, float(width - 1), float(height - 1)};
    else if (mode == 2)
        out.box = Mask_ClampManualBox(manualBox, width, height, shape);
    else
        Mask_OpaqueBox(frames, frameCount, tolerance, &out.box);
    if (shape == MASK_SHAPE_RECTANGLE || frameCount <= 0) return out;
    // Ellipse and diamond boxes are not clamped to the frame: one above the
    // cap keeps its box and is tested as a rectangle rather than costing
    // gigabytes of mask and seconds of filling.
    if ((shape == MASK_SHAPE_ELLIPSE || shape == MASK_SHAPE_DIAMOND) &&
        uint64_t(MaskBox_ByteSize(out.box)) * 8 > kMaxShapeMaskBits)
        return out;
    // Sized once before the loop, because later frames read masks[0] through a pointer that a
    // growing vector would invalidate.
    out.masks.resize(size_t(frameCount));
    for (int32_t j = 0; j < frameCount; ++j) {
        out.masks[j].box = out.box;
        Mask_BuildFrame(separate || j == 0 ? nullptr : &out.masks[0], out.masks[j], frames[j], shape, tolerance);
    }
    return out;
}
