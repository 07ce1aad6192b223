// A game shader's program on the device: both stages translated and created,
// one constant buffer per declared buffer with a CPU copy that uniform writes
// fill, the uniform and sampler tables found by name, the vertex stage's
// inputs and a cache of input layouts per vertex format. Programs live in one
// table that only grows; an index stays valid until shutdown. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "graphics/shader/ShaderReflection.h"
#include "host/gpu/GpuDevice.h"

struct ShaderConstantBuffer {
    int32_t slot = -1;
    uint32_t size = 0;
    uint8_t stage = 0;          // 0 vertex, 1 pixel
    std::vector<uint8_t> cpu;   // size bytes, zero at creation
    host::GpuBuffer gpu;
    bool dirty = true;
};

struct ShaderSampler {
    std::string name;
    int32_t slot = -1;
    uint8_t stage = 1;
};

struct ShaderUniform {
    std::string name;
    uint8_t* data = nullptr;    // into its buffer's CPU copy
    int32_t buffer = -1;        // index into the program's buffers
    uint32_t offset = 0;
    uint32_t size = 4;
    uint32_t typeCode = 5;
    uint32_t columns = 1;
    uint32_t rows = 0;
    uint32_t elements = 1;
};

struct ShaderInputElement {
    uint32_t usage = 0;
    uint32_t semanticIndex = 0;
};

struct InputLayoutCache {
    std::vector<std::pair<uint32_t, host::GpuInputLayout>> entries;
    int32_t lastUsed = -1;
};

struct ShaderProgram {
    host::GpuShader vertexShader, pixelShader;
    graphics::ShaderReflection vertexReflection, pixelReflection;
    std::vector<ShaderConstantBuffer> buffers;
    std::vector<ShaderSampler> samplers;
    std::vector<ShaderUniform> uniforms;
    std::vector<ShaderInputElement> inputs;
    InputLayoutCache layouts;
    // The device texts of both stages, translated once; a device reset only
    // creates the objects again.
    std::string vertexText, pixelText;
    bool translated = false;

    void AllocConstantBuffers();
    // 0, or -1 (vertex stage refused) / -2 (pixel stage refused).
    int CreateDeviceObjects();
    void CreateConstantBuffers();
    void BuildSamplers();
    void BuildUniforms();
    void BuildInputElements();
    // Everything CreateDeviceObjects made; the reflections and CPU copies stay.
    void ReleaseDeviceObjects();
};

extern std::vector<ShaderProgram*> g_ShaderPrograms;

// Index of the new program, or -1 / -2 for a refused vertex / pixel stage.
// Each block is the stage data block and the bytes that exist from it on.
int32_t GR_Shader_CreateProgram(const uint8_t* vertexBlock, size_t vertexAvailable, const uint8_t* pixelBlock,
                                size_t pixelAvailable);
ShaderProgram* GR_Shader_GetProgram(int32_t index);
// Device reset: release every program's device objects / create them again.
void GR_Shader_ReleaseDeviceObjects();
void GR_Shader_CreateDeviceObjects();
// Shutdown (and tests): every program freed, the table emptied.
void GR_Shader_FreePrograms();

// Usage code of a semantic name (unknown names are texture coordinates).
uint32_t GR_Shader_UsageOfSemantic(const char* name);

// Packs `n` bytes into uniform `index` of the program by its rules (arrays of
// short vectors one per register, square matrices of a type-1 shader
// transposed) and marks its buffer dirty. Never writes past the uniform.
void GR_Shader_SetUniformData(ShaderProgram* program, int32_t index, const void* data, uint32_t n,
                              uint32_t shaderType);

// The input layout of the vertex format for these shader inputs, from the
// cache or made (and cached, also when it fails). None: skip the draw.
host::GpuInputLayout GR_D3D_GetInputLayout(uint32_t format, InputLayoutCache* cache, const ShaderInputElement* inputs,
                                           uint32_t count, host::GpuShader vertexShader);

// Uploads the dirty constant buffers, binds shaders and buffers, and answers
// the layout for the format (the draw path's hook).
host::GpuInputLayout GR_Shader_BindForDraw(ShaderProgram* program, uint32_t format);

// Uploads counted since start-up (tests and benches).
extern uint64_t g_ShaderBufferUploads;
