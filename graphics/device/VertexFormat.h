// User vertex formats: an ordered list of elements (type, usage) packed
// without gaps, built by the vertex_format_* builtins and named by handles
// 0x1000000 | n that are never reused. Main thread only.
#pragma once

#include <cstdint>

#include "host/gpu/GpuDevice.h"
#include "vm/Builtins.h"

constexpr int32_t kVertexFormatMaxElements = 32;

// Element type codes: 1..4 one to four floats, 5 colour word, 6 four bytes.
enum : int32_t {
    kVertexTypeFloat1 = 1, kVertexTypeFloat2, kVertexTypeFloat3, kVertexTypeFloat4,
    kVertexTypeColour, kVertexTypeUByte4,
};
// Usage codes used by the builder (1..14 exist).
enum : int32_t { kUsagePosition = 1, kUsageColour = 2, kUsageNormal = 3, kUsageTexcoord = 4 };

struct VertexElement {
    uint32_t offset;
    int32_t type;
    int32_t usage;
    uint32_t bit;
};

struct VertexFormat {
    uint32_t handle;
    int32_t elementCount;
    VertexElement elements[kVertexFormatMaxElements];
    // Input-layout descriptions made by vertex_format_end.
    host::GpuInputElement inputs[kVertexFormatMaxElements];
    uint16_t semanticIndex[kVertexFormatMaxElements];
    uint32_t bitMask;
    uint32_t stride;
    uint32_t usageMask;
    VertexFormat* next;   // bucket chain
};

// Bytes of an element type (0 outside 1..6).
uint32_t VertexFormat_TypeSize(int32_t type);

// The format of a handle or null; the last answer is cached.
VertexFormat* VertexFormat_Find(uint32_t handle);
// Appends an element to the format under construction (none: nothing; a
// full format: false).
bool VertexFormat_AddElement(int32_t type, int32_t usage);
// Flushes the batch and frees every format (shutdown). Handles keep counting.
void VertexFormat_DeleteAll();
// Formats alive now (tests).
int32_t VertexFormat_Count();

// The vertex_format_* builtins by row name ("Shaders.." rows; the second
// names colour/texcoord follow their rows), and the batcher's lookup of
// user formats, installed by the engine.
struct VertexBuiltinEntry {
    const char* name;
    BuiltinImpl impl;
};
const VertexBuiltinEntry* VertexFormat_Builtins(int32_t* count);
void VertexFormat_InstallLookup();
