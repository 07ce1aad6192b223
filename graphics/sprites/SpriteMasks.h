// Collision masks of sprites: one bit a pixel over a bounding box, rows
// padded to whole bytes, the leftmost pixel of a byte in its top bit, a set
// bit solid. Every mask carries the box it was built for, so that a sprite
// whose box changes later (sprite_set_bbox, a new box mode) never reads a
// mask with the geometry of another box.
//
// Frame pixels are 32-bit colour words with alpha in the top byte, rows top
// to bottom without gaps. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct MaskBox {
    float left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const MaskBox& o) const
    {
        return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
    }
};

// Pixel columns and rows a box covers ((int)(right - left + 1), (int)(bottom
// - top + 1)); 0 for an empty, reversed, non-finite or absurd box.
int32_t MaskBox_Columns(const MaskBox& box);
int32_t MaskBox_Rows(const MaskBox& box);
// Bytes of one row ((columns + 7) >> 3) and of the whole mask.
inline int32_t MaskBox_RowBytes(const MaskBox& box) { return (MaskBox_Columns(box) + 7) >> 3; }
size_t MaskBox_ByteSize(const MaskBox& box);

// A mask to read: its bytes (size bounded) and its own box.
struct MaskView {
    const uint8_t* bits = nullptr;
    size_t size = 0;
    MaskBox box;
};

// A mask made at run time (owned bytes, its box).
struct GeneratedMask {
    std::vector<uint8_t> bytes;
    MaskBox box;
    MaskView View() const { return MaskView {bytes.data(), bytes.size(), box}; }
};

// Most bits an ellipse or diamond mask may have (8192 x 8192): their boxes
// are not clamped to the frame, so a larger one is tested as its rectangle.
constexpr uint64_t kMaxShapeMaskBits = uint64_t(8192) * 8192;

enum MaskShape : int32_t { MASK_SHAPE_PRECISE = 0, MASK_SHAPE_RECTANGLE = 1, MASK_SHAPE_ELLIPSE = 2,
                           MASK_SHAPE_DIAMOND = 3, MASK_SHAPE_SKELETON = 4 };

// One frame's pixels.
struct FramePixels {
    const uint32_t* pixels = nullptr;
    int32_t width = 0, height = 0;
};

// The mask of one frame with the target's box: shape 0 sets a pixel whose
// alpha (in the top byte) exceeds the tolerance (tolerance x 2^24); shapes
// 2 and 3 set the ellipse or diamond inscribed in the box, whatever the
// pixels. `other`, when given, is OR-ed in byte by byte.
void Mask_BuildFrame(const GeneratedMask* other, GeneratedMask& target, const FramePixels& frame, int32_t shape,
                     uint32_t tolerance);
// The mask of a frame's non-zero alpha over `box` (masks rebuilt from a
// sprite's own bitmaps).
GeneratedMask Mask_FromAlpha(const FramePixels& frame, const MaskBox& box);
// Run-coded mask over `box`: each run byte gives a value (top bit) and a
// length of (low 7 bits) + 1 bits, produced row by row, spare bits of each
// row included. A stream that ends early leaves the rest clear.
GeneratedMask Mask_DecodeRuns(const uint8_t* coded, size_t codedSize, const MaskBox& box);

// The box of every pixel whose alpha exceeds the tolerance over all frames;
// false (and (0, 0, 0, 0)) when no pixel passed.
bool Mask_OpaqueBox(const FramePixels* frames, int32_t frameCount, uint32_t tolerance, MaskBox* out);
// A manual box for the shape: ellipse and diamond keep it as given, others
// clamp each edge into the image, negatives becoming 0. Non-finite edges
// become 0.
MaskBox Mask_ClampManualBox(const MaskBox& box, int32_t width, int32_t height, int32_t shape);

// The mask of a frame among generated masks (when any) or stored masks:
// the first when masks are not separate, else frame modulo the count.
// Stored masks follow one another, each with `storedBox`'s geometry; a mask
// that would pass `storedSize` is none.
struct MaskSource {
    const std::vector<GeneratedMask>* generated = nullptr;
    const uint8_t* stored = nullptr;
    size_t storedSize = 0;
    int32_t storedCount = 0;
    MaskBox storedBox;
    bool separate = true;
};
bool Mask_Select(const MaskSource& source, int32_t frame, MaskView* out);

// The result of sprite_collision_mask on a bitmap sprite's own frames.
struct CollisionMaskResult {
    MaskBox box;
    std::vector<GeneratedMask> masks; // none for the rectangle shape
};
// mode 0 automatic (alpha above tolerance), 1 full image, 2 manual; masks
// separate per frame or OR-ed with the first frame's.
CollisionMaskResult Mask_CollisionMask(const FramePixels* frames, int32_t frameCount, int32_t width, int32_t height,
                                       bool separate, int32_t mode, const MaskBox& manualBox, int32_t shape,
                                       uint32_t tolerance);
