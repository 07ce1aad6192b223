// Vector sprite blocks (sprite kinds 1 and 3) from a plain description of
// shapes, fills, timeline and masks. The bytes go into a sprite's kind block
// (after the format word and page list the SPRT writer adds) or into a
// ".qbs" file. Counts are written from the arrays unless overridden, so
// tests can also make broken blocks.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct VectorDescFill {
    int32_t kind = 1;           // 1 solid, 2 gradient, 3 bitmap, others: nothing further
    uint32_t colour = 0;        // solid (colour word)
    int32_t gradientKind = 0;   // gradient
    int32_t pageIndex = -1;     // gradient, written when the block carries page indices
    std::vector<std::pair<int32_t, uint32_t>> stops;
    int32_t bitmapKind = 0;     // bitmap
    int32_t bitmapId = 0;
    std::array<float, 6> matrix {1, 0, 0, 0, 1, 0}; // a, b, c, d, e, f
};

struct VectorDescSubshape {
    int32_t fillIndex = -1, lineIndex = -1;
    std::vector<std::array<float, 2>> points, linePoints, aaOffsets, lineAaOffsets;
    std::vector<uint32_t> colours;
    std::vector<std::array<uint32_t, 2>> pairs, aaEdges, lineAaEdges;
    std::vector<std::array<uint32_t, 3>> triangles, lineTriangles;
    int64_t pointCountOverride = -1; // broken blocks: a point count that lies
};

struct VectorDescGroup {
    std::vector<VectorDescFill> fills;
    std::vector<uint32_t> lineColours;
    std::vector<VectorDescSubshape> subshapes;
};

struct VectorDescShape {
    std::array<float, 4> bounds {0, 0, 0, 0}; // left, right, top, bottom
    std::vector<VectorDescGroup> groups;
};

struct VectorDescItem {
    int32_t kind = 1; // 1 shape, 2 bitmap, others empty
    int32_t id = 0;
    VectorDescShape shape;
    // Bitmap: format, size, and either a page index (version 8) or the three
    // data parts (image, alpha, palette).
    int32_t format = 6, width = 0, height = 0, pageIndex = -1;
    std::vector<uint8_t> data, alpha, palette;
};

struct VectorDescEntry {
    int32_t drawn = 1, itemIndex = 0, depth = 1, clipDepth = 0;
    std::array<int32_t, 4> multiply {256, 256, 256, 256}; // red, green, blue, alpha
    std::array<int32_t, 4> add {0, 0, 0, 0};
    std::array<float, 4> bounds {0, 0, 0, 0}; // twentieths
    std::array<float, 6> matrix {1, 0, 0, 0, 1, 0};
};

struct VectorDescFrame {
    std::array<float, 4> bounds {0, 0, 0, 0}; // twentieths
    std::vector<VectorDescEntry> entries;
};

struct VectorDescMasks {
    int32_t width = 0, height = 0;
    std::vector<std::vector<uint8_t>> runs; // run-coded streams
};

struct VectorDesc {
    int32_t version = 8;                  // kind 1: 4, 5, 6 or 8
    std::vector<uint8_t> jpegTables;      // kind 1
    std::vector<VectorDescItem> items;    // kind 1
    std::array<float, 4> bounds {0, 0, 0, 0}; // timeline, twentieths
    std::vector<VectorDescFrame> frames;
    std::vector<VectorDescShape> shapes;  // kind 3
    std::vector<int32_t> frameShapes;     // kind 3, version >= 4
    VectorDescMasks masks;
};

// The kind-1 block (head, items, timeline, masks). Version 4 is written with
// a plain head word; others with the top-bit head and a version word.
std::vector<uint8_t> VectorBlock_Kind1(const VectorDesc& d);
// The kind-3 block for SPRT vector version `version` (3: one shape, no frame
// table).
std::vector<uint8_t> VectorBlock_Kind3(const VectorDesc& d, int32_t version);
