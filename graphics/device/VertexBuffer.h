// Script vertex buffers: bytes written one element at a time in a vertex
// format's layout, closed with vertex_end, then submitted through the
// vertex batcher or, once frozen, drawn straight from a static GPU buffer.
// Main thread only.
#pragma once

#include <cstdint>

#include "vm/RValue.h"

struct GPUVertexBuffer;

struct VertexBuffer {
    uint8_t* data;               // null once frozen
    uint64_t capacity;           // bytes of data
    uint64_t writeLength;        // where the next vertex starts
    uint32_t elementsWritten;    // current vertex, unchecked writers
    uint32_t formatElementCount; // of the format being written
    uint32_t mask;               // element bits written, checked writers
    uint32_t vertexCount;
    uint8_t frozen;
    int32_t writingFormat;       // handle, -1 outside vertex_begin/vertex_end
    int32_t contentsFormat;      // handle, -1 until ended or copied into
    uint32_t writingStride;      // kept: the format may be deleted while writing
    GPUVertexBuffer* gpu;        // the frozen copy
    // What was uploaded when frozen: a lost device gives its buffers back
    // empty, and this is what fills the frozen copy again.
    uint8_t* frozenBytes;
    uint32_t frozenLength;
};

// No buffer grows past this: vertex counts and GPU sizes stay within 32 bits.
constexpr uint64_t kVertexBufferMaxBytes = 0xFFFFFFFFull;

extern VertexBuffer** g_VertexBuffers;
extern int32_t g_VertexBufferCount;

// A new zero-filled buffer of `bytes` bytes in the first free slot; -1 when
// it could not be made.
int32_t VertexBuffer_Create(uint64_t bytes);
// The buffer of a slot, or null.
VertexBuffer* VertexBuffer_Get(int64_t slot);
bool VertexBuffer_Freeze(VertexBuffer* vb);
// Draws `count` vertices (negative: all) from `first`. `name` prefixes the
// errors; null reports nothing (the unchecked submission).
void VertexBuffer_Submit(int64_t slot, int32_t type, const RValue* texture, int64_t first, int64_t count,
                         const char* name);
// Frees every buffer with its frozen copy (shutdown).
void VertexBuffer_DeleteAll();
// After the device was rebuilt: uploads every frozen buffer's contents again.
void VertexBuffer_RestoreFrozen();
// Hands VertexBuffer_RestoreFrozen to the graphics layer's device rebuild.
void VertexBuffer_InstallServices();
// Puts the unchecked (true) or checked writers, submissions and freeze
// behind the fifteen vertex_* names.
void VertexBuffer_SetReleaseMode(bool unchecked);
// Registers the vertex-buffer builtins (after the binary buffers).
void VertexBuffer_RegisterBuiltins();
