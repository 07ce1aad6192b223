/*
 * Holds the table of shaders, builds their programs from the game data and makes one of them
 * current for drawing. SHDR_Load refills the table; Shader_Select or Shader_ApplyPending then
 * switches through Shader_Set, which flushes queued geometry, installs the draw hooks and sends
 * matrices, lights, fog and alpha state as uniforms. The uniform setters work on the current
 * shader only and return false for a negative index, so built-in uniforms a shader does not have
 * are skipped. Shader_InstallServices connects this code to the loader and the graphics services.
 */
#include "graphics/shader/Shader.h"

#include <cmath>
#include <cstring>

#include "Platform/OutputChannel.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/StateManager.h"
#include "graphics/device/Transforms.h"
#include "graphics/device/VertexBatcher.h"
#include "graphics/shader/ShaderEntries.h"
#include "graphics/shader/ShaderProgram.h"
#include "gamedata/Loader.h"
#include "vm/Error.h"

// Owns the shaders, which Shader_FreeAll deletes. The position is the shader's index, and a slot
// is null when its entry held no shader.
std::vector<Shader*> g_Shaders;
// The current and pending pointers are borrowed from g_Shaders and become invalid when the table
// is freed. Null means that no shader is selected.
Shader* g_CurrentShader = nullptr;
Shader* g_PendingShader = nullptr;
bool g_ShaderChangePending = false;
// Goes up with each Shader_Set, including a switch back to no shader.
uint64_t g_ShaderSetCount = 0;

namespace {

// The order must match the kShader... indices, because SHDR_Load stores the result for name u in
// uniforms[u] and the setters read it back by constant.
const char* const kBuiltinUniformNames[kShaderBuiltinUniformCount] = {
    "qv_Matrices",      "qv_Lights_Direction", "qv_Lights_PosRange", "qv_Lights_Colour", "qv_AmbientColour",
    "qv_LightingEnabled", "qv_VS_FogEnabled",  "qv_PS_FogEnabled",   "qv_FogStart",      "qv_RcpFogRange",
    "qv_FogColour",     "qv_AlphaTestEnabled", "qv_AlphaRefValue",
};

bool HooksHaveProgram()
{
    const ShaderProgram* p = Shader_Program(g_CurrentShader);
    return p && p->vertexShader && p->pixelShader;
}

host::GpuInputLayout HooksBind(uint32_t format) { return GR_Shader_BindForDraw(Shader_Program(g_CurrentShader), format); }

// The address of this object also marks ownership: Shader_FreeAll compares against it before
// clearing the installed hooks.
const ShaderDrawHooks kDrawHooks = {HooksHaveProgram, HooksBind};

ShaderProgram* CurrentProgram(int32_t uniform)
{
    // Lookups answer -1 for a name they do not find, so a negative index is an ordinary case that
    // makes the setters do nothing.
    if (uniform < 0) return nullptr;
    ShaderProgram* p = Shader_Program(g_CurrentShader);
    if (!p || size_t(uniform) >= p->uniforms.size()) return nullptr;
    return p;
}

// Raises the compile error of the shader being made current, with the
// error context that heads it as a shader-compilation report.
void RaiseCompileError(const Shader* s)
{
    // The destructor puts the old error context back however the scope is left, whether VM_Error
    // returns or throws.
    struct Restore {
        int32_t type = g_CurrentEventType;
        const char* name = g_ErrorShaderName;
        bool fragment = g_ErrorShaderFragment;
        ~Restore()
        {
            g_CurrentEventType = type;
            g_ErrorShaderName = name;
            g_ErrorShaderFragment = fragment;
        }
    } restore;
    g_CurrentEventType = -1;
    g_ErrorShaderName = s->name;
    // Stage 0 is the vertex shader and stage 1 the pixel shader, as Shader_Compile records them.
    g_ErrorShaderFragment = s->failingStage == 1;
    VM_Error("%s", s->error.c_str());
}

void ColourFloats(uint32_t word, float* out)
{
    // The lowest byte comes first: 0xFF0000FF gives 1, 0, 0, 1.
    for (int i = 0; i < 4; ++i) out[i] = float((word >> (8 * i)) & 0xFF) / 255.0f;
}

// Byte count of `count` items of `itemBytes`, held to what a uniform write
// can take (the packing bounds it by the uniform anyway).
uint32_t Bytes(int32_t count, uint32_t itemBytes)
{
    const uint64_t n = uint64_t(count < 0 ? 0 : count) * itemBytes;
    return n > UINT32_MAX ? UINT32_MAX : uint32_t(n);
}

bool ArrayFits(const ShaderProgram* p, int32_t uniform, int32_t count, const char* builtin)
{
    const ShaderUniform& u = p->uniforms[size_t(uniform)];
    // Room is counted in single components: a uniform of 1 row, 4 columns and 8 elements takes 32
    // values. An element count of 0 or 1 both mean a single item. The count must not be negative,
    // since the cast would turn it into a huge number; callers check that first.
    const uint64_t room = uint64_t(u.rows) * u.columns * (u.elements > 1 ? u.elements : 1);
    if (uint64_t(count) > room) {
        VM_Error("%s: Array too large for shader", builtin);
        return false;
    }
    return true;
}

} // namespace

Shader* Shader_Get(int32_t index)
{
    if (index < 0 || size_t(index) >= g_Shaders.size()) return nullptr;
    return g_Shaders[size_t(index)];
}

ShaderProgram* Shader_Program(const Shader* shader)
{
    return shader ? GR_Shader_GetProgram(shader->program) : nullptr;
}

int32_t Shader_Find(const char* name)
{
    if (!name) return -1;
    for (size_t i = 0; i < g_Shaders.size(); ++i)
        if (g_Shaders[i] && strcmp(g_Shaders[i]->name, name) == 0) return int32_t(i);
    return -1;
}

void Shader_FreeAll()
{
    for (Shader* s : g_Shaders) delete s;
    g_Shaders.clear();
    // Both pointers would otherwise refer to deleted shaders.
    g_CurrentShader = nullptr;
    g_PendingShader = nullptr;
    g_ShaderChangePending = false;
    if (g_CurrentShaderHooks == &kDrawHooks) g_CurrentShaderHooks = nullptr;
}

bool Shader_Compile(Shader* s, const GameData& data)
{
    const uint32_t vb = s->vertexBlock, pb = s->pixelBlock;
    // Block offset 0 means no block. Two blocks are compiled; a single block holds error text
    // instead; with none, the function fails without setting an error and SHDR_Load supplies one.
    if (vb && pb) {
        const uint32_t size = data.Size();
        // A block offset outside the file is a block that does not read.
        const uint8_t* v = vb < size ? data.Base() + vb : nullptr;
        const uint8_t* p = pb < size ? data.Base() + pb : nullptr;
        // Each block is passed with the number of bytes from its start to the end of the data, as
        // an upper bound for reading.
        const int32_t r = GR_Shader_CreateProgram(v, v ? size - vb : 0, p, p ? size - pb : 0);
        if (r < 0) {
            // A result of -1 blames the vertex stage, and other negative values the pixel stage.
            s->failingStage = r == -1 ? 0 : 1;
            s->error = r == -1 ? "Vertex shader not compatible with this device"
                               : "Pixel shader not compatible with this device";
            s->hasError = true;
            s->program = -1;
            return false;
        }
        s->program = r;
        return true;
    }
    if (vb || pb) {
        s->error = graphics::CopyErrorText(data, vb ? vb : pb);
        s->hasError = true;
        s->failingStage = vb ? 0 : 1;
    }
    s->program = -1;
    return false;
}

bool SHDR_Load(const ChunkView& v)
{
    // The old table goes before the new one is read, so a chunk that fails to read leaves no
    // shaders at all.
    Shader_FreeAll();
    std::vector<std::optional<graphics::ShaderEntry>> entries;
    std::string why;
    if (!graphics::ReadShaderEntries(v, &entries, &why)) {
        Loader_ChunkError(v.Chunk(), "%s", why.c_str());
        return false;
    }
    // Slots are laid out first and entries without a shader stay null, so the indices keep
    // matching the chunk.
    g_Shaders.assign(entries.size(), nullptr);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i]) continue;
        const graphics::ShaderEntry& e = *entries[i];
        auto* s = new Shader();
        s->index = int32_t(i);
        s->name = e.name ? e.name : "";
        s->type = e.type;
        s->extended = e.extended;
        s->version = e.version;
        memcpy(s->otherTargets, e.otherTargets, sizeof s->otherTargets);
        memcpy(s->furtherTargets, e.furtherTargets, sizeof s->furtherTargets);
        s->vertexBlock = e.vertexBlock;
        s->pixelBlock = e.pixelBlock;
        s->attributes = e.attributes;
        g_Shaders[i] = s;
        // A shader that fails to compile does not fail the load. It keeps its slot and error text,
        // and the error is raised once Shader_Set makes it current. The uniform and sampler
        // lookups need the finished program, so they follow a successful compile.
        if (Shader_Compile(s, v.Data())) {
            s->baseTextureSlot = GR_Shader_FindSampler(s, "qv_BaseTexture");
            for (int u = 0; u < kShaderBuiltinUniformCount; ++u)
                s->uniforms[u] = GR_Shader_FindUniform(s, kBuiltinUniformNames[u]);
        } else if (!s->hasError) {
            QV_DEBUG_LOG("Invalid shader (is it marked as incompatible type for this target?) \"%s\":\n", s->name);
            s->error = "Invalid shader";
            s->hasError = true;
        }
    }
    return true;
}

int32_t GR_Shader_FindUniform(const Shader* shader, const char* name)
{
    const ShaderProgram* p = Shader_Program(shader);
    if (!p || !name) return -1;
    // A name matches as given or with a leading underscore, so qv_FogStart also finds
    // _qv_FogStart.
    const std::string candidate = std::string("_") + name;
    for (size_t i = 0; i < p->uniforms.size(); ++i)
        if (p->uniforms[i].name == name || p->uniforms[i].name == candidate) return int32_t(i);
    return -1;
}

int32_t GR_Shader_FindSampler(const Shader* shader, const char* name)
{
    const ShaderProgram* p = Shader_Program(shader);
    if (!p || !name) return -1;
    const std::string candidate = std::string("sampler__") + name;
    for (const ShaderSampler& s : p->samplers)
        if (s.name == name || s.name == candidate) return s.slot;
    return -1;
}

bool GR_Shader_SetUniformInts(int32_t uniform, int32_t count, const double* values)
{
    ShaderProgram* p = CurrentProgram(uniform);
    if (!p) return false;
    // One to four values are sent, so the caller must supply at least one even when it passes a
    // count of 0.
    if (count < 1) count = 1;
    if (count > 4) count = 4;
    int32_t v[4] = {};
    for (int32_t i = 0; i < count; ++i) {
        const double d = values[i];
        // Converting NaN, an infinity or a value outside the int range is undefined in C++, so
        // these become INT32_MIN. Other values are truncated toward zero: 3.9 becomes 3.
        v[i] = std::isfinite(d) && d > -2147483649.0 && d < 2147483648.0 ? int32_t(d) : int32_t(INT32_MIN);
    }
    GR_Shader_SetUniformData(p, uniform, v, uint32_t(count) * 4, g_CurrentShader->type);
    return true;
}

bool GR_Shader_SetUniformFloats(int32_t uniform, int32_t count, const double* values)
{
    ShaderProgram* p = CurrentProgram(uniform);
    if (!p) return false;
    if (count < 1) count = 1;
    if (count > 4) count = 4;
    float v[4] = {};
    for (int32_t i = 0; i < count; ++i) v[i] = float(values[i]);
    GR_Shader_SetUniformData(p, uniform, v, uint32_t(count) * 4, g_CurrentShader->type);
    return true;
}

bool GR_Shader_SetUniformIntArray(int32_t uniform, int32_t count, const int32_t* values)
{
    ShaderProgram* p = CurrentProgram(uniform);
    if (!p || count < 0) return false;
    ArrayFits(p, uniform, count, "shader_set_uniform_i_array");
    GR_Shader_SetUniformData(p, uniform, values, Bytes(count, 4), g_CurrentShader->type);
    return true;
}

bool GR_Shader_SetUniformFloatArray(int32_t uniform, int32_t count, const float* values)
{
    ShaderProgram* p = CurrentProgram(uniform);
    if (!p || count < 0) return false;
    ArrayFits(p, uniform, count, "shader_set_uniform_f_array");
    GR_Shader_SetUniformData(p, uniform, values, Bytes(count, 4), g_CurrentShader->type);
    return true;
}

bool GR_Shader_SetUniformMatrices(int32_t uniform, int32_t count, const float* matrices)
{
    ShaderProgram* p = CurrentProgram(uniform);
    if (!p || count < 0) return false;
    // One matrix is 16 floats, hence 64 bytes.
    GR_Shader_SetUniformData(p, uniform, matrices, Bytes(count, 64), g_CurrentShader->type);
    return true;
}

void Shader_SetFogUniforms()
{
    Shader* s = g_CurrentShader;
    if (!s) return;
    using RenderStateManager::GetRenderState;
    const double fogOn = GetRenderState(13) != 0 ? 1.0 : 0.0;
    GR_Shader_SetUniformInts(s->uniforms[kShaderVSFogEnabled], 1, &fogOn);
    GR_Shader_SetUniformInts(s->uniforms[kShaderPSFogEnabled], 1, &fogOn);
    // This state holds the bits of a float in an integer, so the bits are reinterpreted; a numeric
    // conversion would give a wholly different distance.
    const float start = __builtin_bit_cast(float, GetRenderState(17));
    const float end = __builtin_bit_cast(float, GetRenderState(18));
    const double startValue = start;
    GR_Shader_SetUniformFloats(s->uniforms[kShaderFogStart], 1, &startValue);
    const float range = end - start;
    // Sending the reciprocal saves the shader a division: start 100 and end 300 give 1 / 200 =
    // 0.005. An empty or reversed range gives 1 and avoids dividing by zero.
    const double rcp = range > 0.0f ? 1.0 / double(range) : 1.0;
    GR_Shader_SetUniformFloats(s->uniforms[kShaderRcpFogRange], 1, &rcp);
    float colour[4];
    ColourFloats(GetRenderState(15), colour);
    GR_Shader_SetUniformFloatArray(s->uniforms[kShaderFogColour], 4, colour);
}

void Shader_Set()
{
    // Queued geometry belongs to the old shader, so it has to be drawn before the current pointer
    // changes.
    GR_D3D_FlushBatch();
    g_CurrentShader = g_PendingShader;
    g_ShaderChangePending = false;
    ++g_ShaderSetCount;
    g_CurrentShaderHooks = g_CurrentShader ? &kDrawHooks : nullptr;
    Shader* s = g_CurrentShader;
    // The error is raised only after the switch is recorded, so the pending flag is already
    // cleared and the same failure is not raised again by the next Shader_ApplyPending.
    if (s && s->hasError) RaiseCompileError(s);
    if (!s) {
        g_Batch.textureStage = 0;
        return;
    }
    g_Batch.textureStage = s->baseTextureSlot;
    GR_Shader_SetUniformMatrices(s->uniforms[kShaderMatrices], 5, &g_Matrices[0][0]);
    const DeviceStateBlock& d = g_DeviceState;
    GR_Shader_SetUniformFloatArray(s->uniforms[kShaderAmbientColour], 4, d.ambient);
    // The lights as scripts defined them: a directional light points
    // against its direction with w 1, a point light carries its range in w;
    // w is 0 while the light is off.
    float direction[32] = {}, colour[32] = {}, posRange[32] = {};
    // Each light takes 4 floats in all three arrays, so light 2 fills positions 8 to 11. A light
    // writes either its direction or its position; its part of the other array stays zero.
    for (int i = 0; i < 8; ++i) {
        const DeviceLight& l = d.lights[i];
        const float enabled = l.enabled ? 1.0f : 0.0f;
        if (l.type == 0) {
            for (int c = 0; c < 3; ++c) direction[i * 4 + c] = -l.posdir[c];
            direction[i * 4 + 3] = 1.0f * enabled;
        } else {
            for (int c = 0; c < 3; ++c) posRange[i * 4 + c] = l.posdir[c];
            posRange[i * 4 + 3] = l.range * enabled;
        }
        memcpy(colour + i * 4, l.colour, sizeof l.colour);
    }
    GR_Shader_SetUniformFloatArray(s->uniforms[kShaderLightsDirection], 32, direction);
    GR_Shader_SetUniformFloatArray(s->uniforms[kShaderLightsColour], 32, colour);
    GR_Shader_SetUniformFloatArray(s->uniforms[kShaderLightsPosRange], 32, posRange);
    const double lighting = RenderStateManager::GetRenderState(21);
    GR_Shader_SetUniformInts(s->uniforms[kShaderLightingEnabled], 1, &lighting);
    Shader_SetFogUniforms();
    const double alphaTest = RenderStateManager::GetRenderState(5);
    GR_Shader_SetUniformInts(s->uniforms[kShaderAlphaTestEnabled], 1, &alphaTest);
    // The state counts from 0 to 255 and the shader expects 0 to 1, so 128 is sent as about 0.502.
    const double alphaRef = double(RenderStateManager::GetRenderState(10)) / 255.0;
    GR_Shader_SetUniformFloats(s->uniforms[kShaderAlphaRefValue], 1, &alphaRef);
}

void Shader_Select(Shader* shader)
{
    if (shader != g_PendingShader) {
        g_PendingShader = shader;
        // Choosing the shader that is already current, while another was pending, cancels the
        // change and no switch takes place.
        g_ShaderChangePending = g_PendingShader != g_CurrentShader;
    }
    if (g_ShaderChangePending) Shader_Set();
}

void Shader_ApplyPending()
{
    if (!g_ShaderChangePending) return;
    GR_D3D_FlushBatch();
    Shader_Set();
}

void Shader_InstallServices()
{
    // Lets new matrices reach the current shader without a full Shader_Set; with no shader
    // current, the call does nothing.
    g_GraphicsServices.setShaderMatrices = [](const float* matrices) {
        if (g_CurrentShader) GR_Shader_SetUniformMatrices(g_CurrentShader->uniforms[kShaderMatrices], 5, matrices);
    };
    g_GraphicsServices.releaseShaderPrograms = GR_Shader_ReleaseDeviceObjects;
    g_GraphicsServices.createShaderPrograms = GR_Shader_CreateDeviceObjects;
    Loader_SetChunkReader(ChunkTag("SHDR"), SHDR_Load, Shader_FreeAll);
    Shader_RegisterBuiltins();
}
