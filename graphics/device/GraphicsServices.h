// What the graphics layer calls of code that is built later or lives above
// it (the vertex batcher, shader programs, rooms, the runner block). A null
// slot is a step that does nothing.
#pragma once

#include <cstdint>

struct GraphicsServices {
    // Draws the vertex batcher's pending batch.
    void (*flushBatch)();
    // Hands the five transform matrices (slots 0..4, 80 floats) to the
    // current shader's "qv_Matrices" uniform when a shader is current and has it.
    void (*setShaderMatrices)(const float* matrices);
    // Width and height of the current room; false when there is none.
    bool (*roomSize)(int32_t* width, int32_t* height);
    // Width and height held in the shared runner block (its first two words).
    bool (*runnerBlockSize)(int32_t* width, int32_t* height);
    // Device reset: every shader program's device objects released / made
    // again (their uniform values are kept).
    void (*releaseShaderPrograms)();
    void (*createShaderPrograms)();
    // True while a camera is current and is not a plain 2-D one.
    bool (*cameraIsNot2D)();
    // Device rebuilt: frozen vertex buffers are filled again.
    void (*restoreVertexBuffers)();
};
extern GraphicsServices g_GraphicsServices;

// Draws the pending batch before whatever it depends on changes.
inline void GR_D3D_FlushBatch()
{
    if (g_GraphicsServices.flushBatch) g_GraphicsServices.flushBatch();
}
