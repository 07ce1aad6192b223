// The vertex batcher: reservations of one primitive type, texture and vertex
// format collect into one CPU batch, drawn through a ring of dynamic vertex
// buffers with a user shader or one of four built-in shader pairs.
// Main thread only.
#pragma once

#include <cstdint>

#include "graphics/device/GraphicsServices.h"
#include "host/gpu/GpuDevice.h"

struct Texture;

enum : int32_t {
    kPrimPointList = 1, kPrimLineList = 2, kPrimLineStrip = 3,
    kPrimTriangleList = 4, kPrimTriangleStrip = 5, kPrimTriangleFan = 6,
};

constexpr uint32_t kUserVertexFormatBit = 0x1000000;
constexpr uint32_t kRingNodeBytes = 589824;
constexpr uint32_t kBatchGrowLimit = 16384;

struct GPUVertexBuffer {
    GPUVertexBuffer* next;
    uint32_t flags;              // 2 dynamic
    host::GpuBuffer buffer;
    uint32_t format;
    uint32_t stride;
    uint32_t writeOffset;
    uint32_t size;
    uint64_t lastUseFrame;

    static bool Create(GPUVertexBuffer* node, uint32_t format, uint32_t count, uint32_t flags);
    static void Upload(GPUVertexBuffer* node, const void* data, uint32_t length);
};

// User vertex formats are owned by the vertex-format code: it installs a
// lookup that answers the stride and usage mask of a handle (false when the
// handle names no format) and the input elements of its layout.
struct UserVertexFormatInfo {
    uint32_t stride;
    uint32_t usageMask;          // bit (1 << usage code)
    host::GpuInputElement elements[host::kGpuMaxInputElements];
    uint16_t usage[host::kGpuMaxInputElements];   // usage code of each element
    uint32_t elementCount;
};
using UserVertexFormatLookup = bool (*)(uint32_t format, UserVertexFormatInfo* out);
void GR_D3D_SetUserVertexFormatLookup(UserVertexFormatLookup lookup);
UserVertexFormatLookup GR_D3D_GetUserVertexFormatLookup();

// The current user shader as the draw needs it; null when none is set.
struct ShaderDrawHooks {
    // False when the shader has no program (it failed to compile).
    bool (*hasProgram)();
    // Binds shaders and constant buffers; gives the layout for a format (none: skip).
    host::GpuInputLayout (*bind)(uint32_t format);
};
extern const ShaderDrawHooks* g_CurrentShaderHooks;

struct BatchState {
    int32_t type;                // -1: no open batch
    Texture* texture;
    uint32_t format;
    uint32_t stride;
    uint32_t count;
    uint8_t* staging;
    uint64_t stagingSize;
    uint32_t capacity;           // vertices
    bool newBatch;
    int32_t textureStage;
    // statistics
    uint64_t reservations;
    uint64_t batchesDrawn;
    uint64_t frameVertices;
    uint64_t lastFrameVertices;
    uint32_t largestBatch;
    uint32_t largestProbe;
};
extern BatchState g_Batch;

struct VertexRing {
    GPUVertexBuffer* head;
    GPUVertexBuffer* tail;
    GPUVertexBuffer* current;
    uint32_t count;
};
extern VertexRing g_VertexRing;
extern uint64_t g_FrameNumber;

uint8_t* GR_D3D_ReserveVertices(int32_t type, Texture* texture, uint32_t format, uint32_t count);
// The batch flush itself; the rest of the graphics layer calls it through
// GR_D3D_FlushBatch (graphics/device/GraphicsServices.h), whose slot this fills.
void GR_D3D_FlushVertexBatch();
void GR_D3D_DrawPrimitive(int32_t type, uint32_t count, uint32_t offset, uint32_t format, host::GpuBuffer buffer);
void GR_D3D_DrawVertexBuffer(int32_t type, uint32_t count, uint32_t offset, uint32_t format, Texture* texture,
                             GPUVertexBuffer* buffer);
// Stride of a format word; a missing user format reports and answers 1.
uint32_t GR_D3D_FormatStride(uint32_t format);
// Drops the record as batch texture (deleted or flushed records).
void GR_D3D_ForgetBatchTexture(Texture* record);

// End of frame: flush, advance the frame number, keep the frame's vertex count.
void GR_D3D_BatchEndFrame();

bool GR_D3D_CreateBuiltinShaders();
void GR_D3D_ReleaseBuiltinShaders();

// The GLSL of the built-in shaders (index: 0 plain, 1 textured, 2 unlit 3D,
// 3 lit 3D vertex shaders; pixel shaders 0 untextured, 1 textured).
const char* GR_D3D_BuiltinVertexSource(int index);
const char* GR_D3D_BuiltinPixelSource(int index);
