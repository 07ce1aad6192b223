// Shader assets: the records of the SHDR chunk, the current and the pending
// shader, Shader_Set with the engine's built-in uniforms, the name lookups
// and the uniform setters that act on the current shader. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gamedata/GameData.h"

struct ShaderProgram;

enum ShaderBuiltinUniform : int {
    kShaderMatrices, kShaderLightsDirection, kShaderLightsPosRange, kShaderLightsColour, kShaderAmbientColour,
    kShaderLightingEnabled, kShaderVSFogEnabled, kShaderPSFogEnabled, kShaderFogStart, kShaderRcpFogRange,
    kShaderFogColour, kShaderAlphaTestEnabled, kShaderAlphaRefValue, kShaderBuiltinUniformCount
};

struct Shader {
    int32_t index = 0;
    const char* name = "";                // in the game-data image
    uint32_t type = 0;
    uint32_t otherTargets[6] = {};
    uint32_t vertexBlock = 0, pixelBlock = 0;
    uint32_t furtherTargets[8] = {};      // (offset, size) pairs
    bool extended = false;
    uint32_t version = 0;
    std::string error;                    // empty: compiled
    bool hasError = false;
    uint8_t failingStage = 0;             // 0 vertex, 1 pixel
    std::vector<const char*> attributes;  // in the image
    int32_t program = -1;
    int32_t baseTextureSlot = 0;
    int32_t uniforms[kShaderBuiltinUniformCount] = {};
};

extern std::vector<Shader*> g_Shaders;
extern Shader* g_CurrentShader;
extern Shader* g_PendingShader;
extern bool g_ShaderChangePending;
// Shader_Set calls since start-up (tests).
extern uint64_t g_ShaderSetCount;

// The chunk reader and its reset (every record freed; programs stay).
bool SHDR_Load(const ChunkView& body);
void Shader_FreeAll();
// Compiles the asset's two stage blocks from the game-data image.
bool Shader_Compile(Shader* shader, const GameData& data);
int32_t Shader_Find(const char* name);
Shader* Shader_Get(int32_t index);
ShaderProgram* Shader_Program(const Shader* shader);

// Makes the pending shader current and uploads its built-in uniforms.
void Shader_Set();
void Shader_SetFogUniforms();
// The selection rule of shader_set / shader_reset (null: none).
void Shader_Select(Shader* shader);
// Flushes and applies a pending change (the uniform builtins run it first).
void Shader_ApplyPending();

int32_t GR_Shader_FindUniform(const Shader* shader, const char* name);
int32_t GR_Shader_FindSampler(const Shader* shader, const char* name);

// Setters on the current shader's program; false (nothing done) for a
// negative or unknown uniform, no current shader or no program.
bool GR_Shader_SetUniformInts(int32_t uniform, int32_t count, const double* values);
bool GR_Shader_SetUniformFloats(int32_t uniform, int32_t count, const double* values);
bool GR_Shader_SetUniformIntArray(int32_t uniform, int32_t count, const int32_t* values);
bool GR_Shader_SetUniformFloatArray(int32_t uniform, int32_t count, const float* values);
bool GR_Shader_SetUniformMatrices(int32_t uniform, int32_t count, const float* matrices);

// The draw path's view of the current shader, the transform hook, the
// device-reset steps and the SHDR reader: installed once at start-up.
void Shader_InstallServices();
void Shader_RegisterBuiltins();
