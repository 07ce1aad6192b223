/*
 * Turns pairs of stage data blocks into drawable programs and keeps them in a global table
 * addressed by index. Creation parses both blocks, allocates zeroed CPU copies of the constant
 * buffers, translates the bytecode, makes the device objects and builds the lookup tables from the
 * reflections, in that order. Uniform writes touch the CPU copies alone and mark a buffer dirty;
 * binding for a draw uploads the dirty ones, sets shaders and buffers and picks an input layout. A
 * device reset drops the device objects and rebuilds them from the kept reflections and texts, so
 * program indices and uniform values survive it.
 */
#include "graphics/shader/ShaderProgram.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "Platform/OutputChannel.h"
#include "graphics/device/VertexBatcher.h"
#include "graphics/shader/ShaderTranslate.h"
#include "graphics/device/Display.h"

using namespace host;

// Owns its programs. The position in the vector is the index handed out, so entries must not be
// erased or reordered while indices are in use.
std::vector<ShaderProgram*> g_ShaderPrograms;
uint64_t g_ShaderBufferUploads = 0;

namespace {

GpuStage StageOf(uint8_t stage) { return stage == 0 ? GpuStage::Vertex : GpuStage::Pixel; }

// Device failures go through the one checker (its text, its device-loss handling).
void ReportFailure(GpuResult r, const char* call) { GR_CHECK(r, call); }

// Leaves *text untouched on failure. Empty bytecode fails without a log line; refused bytecode
// logs the translator's reason.
bool Translate(graphics::ShaderStage stage, const std::vector<uint8_t>& code, std::string* text)
{
    if (code.empty()) return false;
    graphics::TranslatedShader out;
    std::string log;
    if (!graphics::TranslateShader(stage, code.data(), code.size(), &out, &log)) {
        QV_DEBUG_LOG("%s\n", log.c_str());
        return false;
    }
    *text = std::move(out.glsl);
    return true;
}

} // namespace

uint32_t GR_Shader_UsageOfSemantic(const char* name)
{
    // The place in this list plus one is the code returned: POSITION gives 1, COLOR 2, NORMAL 3,
    // TEXCOORD 4. GR_D3D_GetInputLayout compares against these numbers, so the order has to stay.
    static const char* const kNames[] = {"POSITION", "COLOR", "NORMAL", "TEXCOORD", "BLENDWEIGHT", "BLENDINDICES",
                                         "PSIZE", "TANGENT", "BINORMAL", "TESSFACTOR", "POSITIONT", "FOG"};
    for (uint32_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i)
        if (strcasecmp(name, kNames[i]) == 0) return i + 1;
    return 4;
}

// Vertex buffers come first, then pixel buffers, each in reflection order; BuildUniforms relies on
// this to find a buffer. Meant to run once, before CreateDeviceObjects: running it again would
// lose the uniform values and leave the uniforms' data pointers dangling.
void ShaderProgram::AllocConstantBuffers()
{
    buffers.clear();
    for (int stage = 0; stage < 2; ++stage) {
        const graphics::ShaderReflection& r = stage == 0 ? vertexReflection : pixelReflection;
        for (const graphics::ReflectedBuffer& b : r.buffers) {
            ShaderConstantBuffer cb;
            cb.slot = int32_t(b.slot);
            cb.size = b.size;
            cb.stage = uint8_t(stage);
            cb.cpu.assign(b.size, 0);
            buffers.push_back(std::move(cb));
        }
    }
}

// With no device it still translates and fills the tables, then returns 0 with empty shader
// handles, which GR_Shader_BindForDraw answers with no layout.
int ShaderProgram::CreateDeviceObjects()
{
    // Objects of an earlier device (or an earlier call) are not left behind.
    ReleaseDeviceObjects();
    GpuDevice* dev = Gpu_Device();
    if (!translated) {
        vertexText.clear();
        pixelText.clear();
        if (!Translate(graphics::ShaderStage::Vertex, vertexReflection.bytecode, &vertexText)) return -1;
        if (!Translate(graphics::ShaderStage::Pixel, pixelReflection.bytecode, &pixelText)) return -2;
        // Set only after both stages succeed, so a pixel stage failure makes a later call
        // translate both again.
        translated = true;
    }
    if (dev) {
        std::string log;
        if (GpuFailed(dev->CreateShader({GpuStage::Vertex, vertexText}, &vertexShader, &log))) {
            QV_DEBUG_LOG("%s\n", log.c_str());
            return -1;
        }
        if (GpuFailed(dev->CreateShader({GpuStage::Pixel, pixelText}, &pixelShader, &log))) {
            QV_DEBUG_LOG("%s\n", log.c_str());
            // The handle is cleared after the release because GR_Shader_CreateProgram calls
            // ReleaseDeviceObjects after a failure, which would otherwise release the shader
            // twice.
            dev->Release(vertexShader);
            vertexShader = {};
            return -2;
        }
        // Stages that each compile may still not work together; that is
        // found here, at load, rather than at the first draw. The pixel
        // stage is the one that does not fit the vertex stage's outputs.
        if (GpuFailed(dev->LinkShaders(vertexShader, pixelShader, &log))) {
            QV_DEBUG_LOG("%s\n", log.c_str());
            dev->Release(vertexShader);
            dev->Release(pixelShader);
            vertexShader = {};
            pixelShader = {};
            return -2;
        }
    }
    CreateConstantBuffers();
    BuildSamplers();
    BuildUniforms();
    BuildInputElements();
    return 0;
}

void ShaderProgram::CreateConstantBuffers()
{
    GpuDevice* dev = Gpu_Device();
    for (ShaderConstantBuffer& cb : buffers) {
        // The device buffer is made without initial data, so the next draw has to upload the CPU
        // copy. After a reset this brings the last uniform values back.
        cb.dirty = true;
        // A buffer without a device object, for lack of a device or of any bytes, is passed over
        // by GR_Shader_BindForDraw.
        if (!dev || cb.size == 0) continue;
        // The size is rounded up to a multiple of 16: 20 becomes 32, while 32 stays 32. The CPU
        // copy keeps the unrounded size, which is also what an upload sends.
        GpuBufferDesc desc;
        // The device's blocks are read in whole registers.
        desc.byteSize = (cb.size + 15u) & ~15u;
        desc.bind = kGpuBindConstant;
        const GpuResult r = dev->CreateBuffer(desc, nullptr, &cb.gpu);
        if (GpuFailed(r)) ReportFailure(r, "GR_D3D_Device->CreateBuffer");
    }
}

// A name used in both stages gets two entries, told apart by their stage.
void ShaderProgram::BuildSamplers()
{
    samplers.clear();
    for (int stage = 0; stage < 2; ++stage) {
        const graphics::ShaderReflection& r = stage == 0 ? vertexReflection : pixelReflection;
        for (const graphics::ReflectedSampler& s : r.samplers)
            samplers.push_back(ShaderSampler{s.name, int32_t(s.slot), uint8_t(stage)});
    }
}

// Uniform indices follow the reflected variables, vertex stage first, without the ones skipped
// here. The reflections do not change, so a rebuild after a reset gives the same indices.
void ShaderProgram::BuildUniforms()
{
    uniforms.clear();
    const size_t vertexBuffers = vertexReflection.buffers.size();
    for (int stage = 0; stage < 2; ++stage) {
        const graphics::ShaderReflection& r = stage == 0 ? vertexReflection : pixelReflection;
        for (const graphics::ReflectedVariable& v : r.variables) {
            // Turns a buffer number within the stage into an index into buffers: with 2 vertex
            // buffers, pixel buffer 1 is entry 3. The sum is 64-bit so a large number cannot wrap
            // round.
            const uint64_t index = uint64_t(v.buffer) + (stage == 0 ? 0 : vertexBuffers);
            // The stage's own count is checked too, as a vertex variable naming buffer 2 of 2
            // would otherwise land on the first pixel buffer.
            if (v.buffer >= r.buffers.size() || index >= buffers.size()) continue;
            ShaderConstantBuffer& cb = buffers[index];
            // A variable that does not lie inside its buffer could only be
            // written past the copy's end: it is left out.
            if (uint64_t(v.offset) + v.size > cb.cpu.size()) continue;
            ShaderUniform u;
            u.name = v.name;
            // Stays valid as long as cb.cpu is not resized; a device reset leaves the copies where
            // they are.
            u.data = cb.cpu.data() + v.offset;
            u.buffer = int32_t(index);
            u.offset = v.offset;
            u.size = v.size;
            u.typeCode = v.typeCode;
            u.columns = v.columns;
            u.rows = v.rows;
            u.elements = v.elements;
            uniforms.push_back(std::move(u));
        }
    }
}

// The position in inputs is the attribute number that the layout describes, so reflection order is
// kept and unknown semantics still take a place.
void ShaderProgram::BuildInputElements()
{
    inputs.clear();
    for (const graphics::ReflectedInput& in : vertexReflection.inputs)
        inputs.push_back(ShaderInputElement{GR_Shader_UsageOfSemantic(in.semantic.c_str()), in.semanticIndex});
}

void ShaderProgram::ReleaseDeviceObjects()
{
    GpuDevice* dev = Gpu_Device();
    if (dev) {
        if (vertexShader) dev->Release(vertexShader);
        if (pixelShader) dev->Release(pixelShader);
        for (ShaderConstantBuffer& cb : buffers)
            if (cb.gpu) dev->Release(cb.gpu);
        for (auto& [format, layout] : layouts.entries)
            if (layout) dev->Release(layout);
    }
    // Handles are cleared even when there is no device to release them on, so a second call finds
    // nothing left to release.
    vertexShader = {};
    pixelShader = {};
    for (ShaderConstantBuffer& cb : buffers) cb.gpu = {};
    samplers.clear();
    uniforms.clear();
    inputs.clear();
    // The layouts were made against this vertex shader and go with it.
    layouts.entries.clear();
    layouts.lastUsed = -1;
}

int32_t GR_Shader_CreateProgram(const uint8_t* vertexBlock, size_t vertexAvailable, const uint8_t* pixelBlock,
                                size_t pixelAvailable)
{
    auto* p = new ShaderProgram();
    std::string why;
    // A block that does not read is a stage the device cannot take.
    if (!graphics::ReadStageBlock(vertexBlock, vertexAvailable, &p->vertexReflection, &why)) {
        QV_DEBUG_LOG("Vertex stage block: %s\n", why.c_str());
        delete p;
        return -1;
    }
    if (!graphics::ReadStageBlock(pixelBlock, pixelAvailable, &p->pixelReflection, &why)) {
        QV_DEBUG_LOG("Pixel stage block: %s\n", why.c_str());
        delete p;
        return -2;
    }
    p->AllocConstantBuffers();
    const int r = p->CreateDeviceObjects();
    if (r < 0) {
        p->ReleaseDeviceObjects();
        delete p;
        return r;
    }
    // The program enters the table only once everything has worked, so a refused one uses up no
    // index.
    g_ShaderPrograms.push_back(p);
    return int32_t(g_ShaderPrograms.size() - 1);
}

ShaderProgram* GR_Shader_GetProgram(int32_t index)
{
    // The -1 and -2 of a failed creation end here as well and give null.
    if (index < 0 || size_t(index) >= g_ShaderPrograms.size()) return nullptr;
    return g_ShaderPrograms[size_t(index)];
}

void GR_Shader_ReleaseDeviceObjects()
{
    for (ShaderProgram* p : g_ShaderPrograms)
        if (p) p->ReleaseDeviceObjects();
}

// The results are dropped: a program that fails keeps its place, so the other indices do not
// shift.
void GR_Shader_CreateDeviceObjects()
{
    for (ShaderProgram* p : g_ShaderPrograms)
        if (p) p->CreateDeviceObjects();
}

void GR_Shader_FreePrograms()
{
    for (ShaderProgram* p : g_ShaderPrograms) {
        if (!p) continue;
        p->ReleaseDeviceObjects();
        delete p;
    }
    // Indices handed out earlier are void from here on, and new programs count from 0 again.
    g_ShaderPrograms.clear();
}

void GR_Shader_SetUniformData(ShaderProgram* program, int32_t index, const void* data, uint32_t n,
                              uint32_t shaderType)
{
    if (!program || index < 0 || size_t(index) >= program->uniforms.size() || (!data && n)) return;
    ShaderUniform& u = program->uniforms[size_t(index)];
    const uint8_t* src = static_cast<const uint8_t*>(data);
    uint8_t* dst = u.data;
    if (!dst) return;
    if (u.columns < 4 && u.elements != 0 && u.rows == 1) {
        // Each element of an array of short vectors takes a whole register.
        const uint32_t e = u.columns * 4;
        // Whole elements in the data: a float3 array has e = 12, so n = 36 gives k = 3. Zero
        // columns would make e zero, hence the guard.
        const uint32_t k = e ? n / e : 0;
        if (k < 1) {
            QV_LOG("Trying to set too little data for shader uniform %s...\n", u.name.c_str());
            return;
        }
        // The last element needs its own bytes but no full register: three float3 elements take 3
        // * 16 - 16 + 12 = 44 bytes, so a uniform of 44 accepts them.
        if (uint64_t(k) * 16 - 16 + e > u.size) {
            QV_LOG("Trying to set too much data for shader uniform %s...\n", u.name.c_str());
            return;
        }
        for (uint32_t i = 0; i < k; ++i) memcpy(dst + uint64_t(i) * 16, src + uint64_t(i) * e, e);
        // Bytes short of a full element go to the start of the next register: n = 40 with e = 12
        // leaves 4, written at offset 48 if the uniform reaches that far.
        const uint32_t rest = n - k * e;
        const uint64_t at = uint64_t(k) * 16;
        if (rest && at < u.size) memcpy(dst + at, src + uint64_t(k) * e, std::min<uint64_t>(rest, u.size - at));
    } else if (shaderType == 1 && u.typeCode == 5 && u.columns == u.rows && u.columns >= 2 && u.columns <= 4) {
        // Square matrices of a type-1 shader: transposed, rows padded to a
        // register; whatever does not fit the uniform is cut.
        const uint32_t dim = u.columns;
        // The source is tightly packed and the destination uses 16 bytes a row, so a 3x3 matrix
        // reads 36 bytes and fills 48.
        const uint32_t inBytes = dim * dim * 4, outBytes = dim * 16;
        // Incomplete source matrices are dropped. The uniform's size is rounded up so that a cut
        // last matrix still counts: 44 bytes at 48 each gives 1, and the copy below stops at 44.
        const uint32_t count = std::min<uint32_t>(n / inBytes, (u.size + outBytes - 1) / outBytes);
        std::vector<float> packed(size_t(count) * dim * 4, 0.0f);
        for (uint32_t m = 0; m < count; ++m) {
            float in[16];
            memcpy(in, src + uint64_t(m) * inBytes, inBytes);
            // For dim 3, packed row 0 takes inputs 0, 3 and 6, and its fourth float stays at the
            // zero it was filled with.
            for (uint32_t r = 0; r < dim; ++r)
                for (uint32_t c = 0; c < dim; ++c) packed[(size_t(m) * dim + r) * 4 + c] = in[c * dim + r];
        }
        memcpy(dst, packed.data(), std::min<uint64_t>(uint64_t(count) * outBytes, u.size));
    } else {
        // Excess data is cut without a message; shorter data leaves the rest of the uniform as it
        // was.
        memcpy(dst, src, std::min(n, u.size));
    }
    // Refused writes return before this. Several writes between two draws cost a single upload.
    if (u.buffer >= 0 && size_t(u.buffer) < program->buffers.size()) program->buffers[size_t(u.buffer)].dirty = true;
}

// The cache is keyed by format alone, so one cache must serve a single vertex shader and its
// inputs, as the one in ShaderProgram does.
GpuInputLayout GR_D3D_GetInputLayout(uint32_t format, InputLayoutCache* cache, const ShaderInputElement* inputs,
                                     uint32_t count, GpuShader vertexShader)
{
    if (!cache) return {};
    if (cache->lastUsed >= 0 && size_t(cache->lastUsed) < cache->entries.size() &&
        cache->entries[size_t(cache->lastUsed)].first == format)
        return cache->entries[size_t(cache->lastUsed)].second;
    for (size_t i = 0; i < cache->entries.size(); ++i) {
        if (cache->entries[i].first == format) {
            cache->lastUsed = int32_t(i);
            return cache->entries[i].second;
        }
    }
    // One description per shader input, in input order (input n is the
    // vertex stage's n-th attribute).
    GpuInputElement elements[kGpuMaxInputElements];
    uint32_t described = 0;
    bool missing = false;
    // For the fixed formats below the format number is the vertex size in bytes: 24 is a Float2 at
    // 0, four bytes at 8 and a Float3 at 12.
    uint32_t stride = format;
    UserVertexFormatInfo info{};
    const bool user = (format & kUserVertexFormatBit) != 0;
    const UserVertexFormatLookup lookup = GR_D3D_GetUserVertexFormatLookup();
    const bool userFound = user && lookup && lookup(format, &info) && info.elementCount <= kGpuMaxInputElements;
    if (userFound) stride = info.stride;
    const uint32_t n = std::min<uint32_t>(count, kGpuMaxInputElements);
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t usage = inputs[i].usage, index = inputs[i].semanticIndex;
        bool found = false;
        GpuInputElement e;
        if (userFound) {
            // Counts the earlier elements of each usage, which serves as their semantic index:
            // TEXCOORD1 (usage 4, index 1) takes the second element of usage 4.
            uint32_t seen[16] = {};
            for (uint32_t j = 0; j < info.elementCount && !found; ++j) {
                // Usages of 16 and above fold to 0, which keeps seen in bounds and matches no
                // input, as semantic codes start at 1.
                const uint32_t u = info.usage[j] < 16 ? info.usage[j] : 0;
                if (u == usage && seen[u] == index) {
                    e = info.elements[j];
                    found = true;
                }
                ++seen[u];
            }
        } else if (format == 16) {
            // The fixed formats match on usage alone, so COLOR1 reads the same bytes as COLOR0.
            if (usage == 1) e = {GpuElementFormat::Float3, 0}, found = true;
            else if (usage == 2) e = {GpuElementFormat::UByte4Norm, 12}, found = true;
        } else if (format == 24) {
            if (usage == 4) e = {GpuElementFormat::Float2, 0}, found = true;
            else if (usage == 2) e = {GpuElementFormat::UByte4Norm, 8}, found = true;
            else if (usage == 1) e = {GpuElementFormat::Float3, 12}, found = true;
        } else if (format == 36) {
            if (usage == 1) e = {GpuElementFormat::Float3, 0}, found = true;
            else if (usage == 3) e = {GpuElementFormat::Float3, 12}, found = true;
            else if (usage == 2) e = {GpuElementFormat::UByte4Norm, 24}, found = true;
            else if (usage == 4) e = {GpuElementFormat::Float2, 28}, found = true;
        }
        if (found) elements[described++] = e;
        else missing = true;
    }
    GpuInputLayout layout;
    // When nothing was described, the empty layout is cached without a log line.
    if (described > 0) {
        // The device takes attributes by position: an input the format
        // cannot feed leaves the shader unfed, which no layout can express.
        GpuDevice* dev = Gpu_Device();
        const bool ok = !missing && dev && vertexShader &&
                        !GpuFailed(dev->CreateInputLayout(elements, described, stride, vertexShader, &layout));
        if (!ok) {
            layout = {};
            QV_DEBUG_LOG("Could not generate input layout (is there a mismatch between your shader and vertex format?)\n");
        }
    }
    // Caching a failure means the mismatch is logged once for this format, not at each draw, until
    // the cache is cleared.
    cache->entries.emplace_back(format, layout);
    return layout;
}

GpuInputLayout GR_Shader_BindForDraw(ShaderProgram* program, uint32_t format)
{
    GpuDevice* dev = Gpu_Device();
    if (!dev || !program || !program->vertexShader || !program->pixelShader) return {};
    for (ShaderConstantBuffer& cb : program->buffers) {
        if (!cb.gpu) continue;
        if (cb.dirty) {
            // Sends the exact size; the padding up to a whole register is not written.
            dev->UpdateBuffer(cb.gpu, 0, cb.cpu.data(), cb.size);
            cb.dirty = false;
            ++g_ShaderBufferUploads;
        }
        // Slots were cast from unsigned words, so a huge one shows up as negative; slots out of
        // range are left unbound.
        if (cb.slot >= 0 && cb.slot < kGpuMaxConstantSlots) dev->SetConstantBuffer(StageOf(cb.stage), uint32_t(cb.slot), cb.gpu);
    }
    dev->SetShaders(program->vertexShader, program->pixelShader);
    return GR_D3D_GetInputLayout(format, &program->layouts, program->inputs.data(), uint32_t(program->inputs.size()),
                                 program->vertexShader);
}
