// The script builtins of the buffer table. Main thread only.
#pragma once

#include <cstdint>

#include "vm/Builtins.h"
#include "vm/RValue.h"

class CInstance;

void F_BufferDelete(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_BufferSave(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);

// The buffer builtins whose work is surfaces and vertex buffers: the
// graphics layer fills the slots at start-up (an empty slot reports that
// there is nothing to read or write).
enum BufferGraphicsSlot : int32_t {
    eBufferGfx_GetSurface,
    eBufferGfx_GetSurfaceDepth,
    eBufferGfx_SetSurface,
    eBufferGfx_SetSurfaceDepth,
    eBufferGfx_CreateFromVertexBuffer,
    eBufferGfx_CreateFromVertexBufferExt,
    eBufferGfx_CopyFromVertexBuffer,
    eBufferGfx_Count
};
inline constexpr const char* kBufferGraphicsNames[eBufferGfx_Count] = {
    "buffer_get_surface", "buffer_get_surface_depth", "buffer_set_surface", "buffer_set_surface_depth",
    "buffer_create_from_vertex_buffer", "buffer_create_from_vertex_buffer_ext", "buffer_copy_from_vertex_buffer"};
struct BufferGraphicsHooks {
    BuiltinImpl impl[eBufferGfx_Count];
};
extern BufferGraphicsHooks g_BufferGraphicsHooks;

// Registers the 45 buffer builtins in their fixed order.
void Buffer_RegisterBuiltins();
