#include "graphics/shader/ShaderTranslate.h"

#include <vkd3d_shader.h>
#include <spirv_cross/spirv_cross_c.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

namespace graphics {
namespace {

constexpr uint32_t kTagContainer = 0x43425844;   // "DXBC"
constexpr uint32_t kTagProgram4 = 0x52444853;    // "SHDR"
constexpr uint32_t kTagProgram5 = 0x58454853;    // "SHEX"
constexpr uint32_t kTagInputs = 0x4E475349;      // "ISGN"
constexpr uint32_t kTagOutputs = 0x4E47534F;     // "OSGN"
constexpr uint32_t kMaxChunks = 64;

// Texture/sampler pairs become combined samplers with bindings that carry
// both registers; constant buffers keep their register as binding.
constexpr uint32_t kCombinedBase = 1000;
constexpr uint32_t kSamplerSlots = 17;           // 16 sampler registers and "none"
constexpr uint32_t kMaxTextureRegister = 128;
constexpr uint32_t kMaxSamplerRegister = 16;
constexpr uint32_t kMaxBufferRegister = 14;

uint32_t Load32(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

bool Fail(std::string* log, const std::string& why)
{
    if (log) *log = why;
    return false;
}

// A signature chunk: element table and names inside the chunk.
bool CheckSignature(const uint8_t* data, uint32_t size, std::string* log)
{
    if (size < 8) return Fail(log, "signature chunk too small");
    uint32_t count = Load32(data), offset = Load32(data + 4);
    if (count > 64 || offset > size || uint64_t(count) * 24 > size - offset)
        return Fail(log, "signature element table outside its chunk");
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t name = Load32(data + offset + 24 * i);
        if (name >= size || !memchr(data + name, 0, size - name))
            return Fail(log, "signature name outside its chunk");
    }
    return true;
}

// The program chunk's token stream: version, length, and instructions whose
// lengths tile the stream exactly.
bool CheckProgram(const uint8_t* data, uint32_t size, ShaderStage stage, std::string* log)
{
    if (size < 8 || size % 4) return Fail(log, "program chunk too small");
    uint32_t version = Load32(data);
    uint32_t type = version >> 16;
    if (type != (stage == ShaderStage::Vertex ? 1u : 0u))
        return Fail(log, stage == ShaderStage::Vertex ? "not a vertex program" : "not a pixel program");
    uint32_t major = (version >> 4) & 0xF;
    if (major < 4 || major > 5) return Fail(log, "unsupported program version");
    uint32_t length = Load32(data + 4);
    if (length < 2 || uint64_t(length) * 4 > size) return Fail(log, "program length outside its chunk");
    uint32_t at = 2;
    while (at < length) {
        uint32_t token = Load32(data + 4 * at);
        uint32_t n = (token >> 24) & 0x7F;
        if ((token & 0x7FF) == 53) {   // custom data: the length is the next token
            if (at + 1 >= length) return Fail(log, "truncated custom data");
            n = Load32(data + 4 * (at + 1));
        }
        if (n == 0 || n > length - at) return Fail(log, "instruction length outside the program");
        at += n;
    }
    return true;
}

// Structure of the container before any library reads it: header, chunk
// table, chunks inside the given size, one program chunk.
bool CheckContainer(const uint8_t* data, size_t size, ShaderStage stage, std::string* log)
{
    if (size < 32) return Fail(log, "bytecode too small for a container");
    if (Load32(data) != kTagContainer) return Fail(log, "not a bytecode container");
    if (Load32(data + 24) != size) return Fail(log, "container size does not match the bytecode size");
    uint32_t chunks = Load32(data + 28);
    if (chunks == 0 || chunks > kMaxChunks || 32 + uint64_t(chunks) * 4 > size)
        return Fail(log, "bad chunk count");
    int programs = 0;
    for (uint32_t i = 0; i < chunks; ++i) {
        uint32_t off = Load32(data + 32 + 4 * i);
        if (off % 4 || off < 32 + chunks * 4 || uint64_t(off) + 8 > size) return Fail(log, "chunk outside the container");
        uint32_t tag = Load32(data + off), len = Load32(data + off + 4);
        if (len > size - off - 8) return Fail(log, "chunk runs past the container");
        const uint8_t* body = data + off + 8;
        if (tag == kTagProgram4 || tag == kTagProgram5) {
            ++programs;
            if (!CheckProgram(body, len, stage, log)) return false;
        } else if (tag == kTagInputs || tag == kTagOutputs) {
            if (!CheckSignature(body, len, log)) return false;
        }
    }
    if (programs != 1) return Fail(log, "the container needs exactly one program chunk");
    return true;
}

struct Messages {
    char* text = nullptr;
    ~Messages() { vkd3d_shader_free_messages(text); }
    std::string Take() const { return text ? std::string(text) : std::string(); }
};

struct SpvcContext {
    spvc_context ctx = nullptr;
    std::string error;
    ~SpvcContext()
    {
        if (ctx) spvc_context_destroy(ctx);
    }
};

void SpvcError(void* user, const char* text)
{
    static_cast<SpvcContext*>(user)->error = text ? text : "";
}

bool ToGlsl(ShaderStage stage, const std::vector<uint32_t>& spirv, const std::vector<TranslatedInput>& inputs,
            TranslatedShader* out, std::string* log)
{
    SpvcContext sc;
    if (spvc_context_create(&sc.ctx) != SPVC_SUCCESS) return Fail(log, "cannot create a SPIR-V context");
    spvc_context_set_error_callback(sc.ctx, SpvcError, &sc);
    spvc_parsed_ir ir = nullptr;
    spvc_compiler comp = nullptr;
    if (spvc_context_parse_spirv(sc.ctx, spirv.data(), spirv.size(), &ir) != SPVC_SUCCESS ||
        spvc_context_create_compiler(sc.ctx, SPVC_BACKEND_GLSL, ir, SPVC_CAPTURE_MODE_TAKE_OWNERSHIP, &comp) !=
            SPVC_SUCCESS)
        return Fail(log, "SPIR-V not readable: " + sc.error);

    SpvExecutionModel model = spvc_compiler_get_execution_model(comp);
    if (model != (stage == ShaderStage::Vertex ? SpvExecutionModelVertex : SpvExecutionModelFragment))
        return Fail(log, "wrong stage");

    // Only what the code reaches: the binding tables declare every pairing
    // a texture could be sampled with.
    spvc_set active = nullptr;
    spvc_resources res = nullptr;
    if (spvc_compiler_get_active_interface_variables(comp, &active) != SPVC_SUCCESS ||
        spvc_compiler_set_enabled_interface_variables(comp, active) != SPVC_SUCCESS ||
        spvc_compiler_create_shader_resources_for_active_variables(comp, &res, active) != SPVC_SUCCESS)
        return Fail(log, "no resource reflection: " + sc.error);
    auto list = [&](spvc_resource_type type, const spvc_reflected_resource** items, size_t* count) {
        *items = nullptr;
        *count = 0;
        return spvc_resources_get_resource_list_for_type(res, type, items, count) == SPVC_SUCCESS;
    };
    const spvc_reflected_resource* items;
    size_t count;

    // Anything this device has no binding for is refused.
    for (spvc_resource_type t : {SPVC_RESOURCE_TYPE_STORAGE_BUFFER, SPVC_RESOURCE_TYPE_STORAGE_IMAGE,
                                 SPVC_RESOURCE_TYPE_SEPARATE_IMAGE, SPVC_RESOURCE_TYPE_SEPARATE_SAMPLERS,
                                 SPVC_RESOURCE_TYPE_PUSH_CONSTANT, SPVC_RESOURCE_TYPE_ATOMIC_COUNTER}) {
        if (!list(t, &items, &count)) return Fail(log, "resource reflection failed");
        if (count) return Fail(log, "uses resources this device cannot bind");
    }

    const char* cbPrefix = stage == ShaderStage::Vertex ? "qv_VSCB" : "qv_PSCB";
    std::set<uint32_t> buffers;
    if (!list(SPVC_RESOURCE_TYPE_UNIFORM_BUFFER, &items, &count)) return Fail(log, "resource reflection failed");
    for (size_t i = 0; i < count; ++i) {
        uint32_t reg = spvc_compiler_get_decoration(comp, items[i].id, SpvDecorationBinding);
        if (reg >= kMaxBufferRegister || !buffers.insert(reg).second) return Fail(log, "bad constant buffer binding");
        std::string n = std::to_string(reg);
        spvc_compiler_set_name(comp, items[i].base_type_id, (cbPrefix + n).c_str());
        spvc_compiler_set_name(comp, items[i].id, ("qv_cb" + n).c_str());
    }
    out->constantBuffers.assign(buffers.begin(), buffers.end());

    std::set<uint32_t> textures;
    if (!list(SPVC_RESOURCE_TYPE_SAMPLED_IMAGE, &items, &count)) return Fail(log, "resource reflection failed");
    for (size_t i = 0; i < count; ++i) {
        uint32_t binding = spvc_compiler_get_decoration(comp, items[i].id, SpvDecorationBinding);
        if (binding < kCombinedBase) return Fail(log, "bad texture binding");
        uint32_t reg = (binding - kCombinedBase) / kSamplerSlots;
        // One texture register is one device slot: a texture sampled through
        // two samplers has no single binding here.
        if (reg >= kMaxTextureRegister || !textures.insert(reg).second)
            return Fail(log, "a texture sampled with two samplers");
        spvc_compiler_set_name(comp, items[i].id, ("qv_Tex" + std::to_string(reg)).c_str());
    }
    out->textures.assign(textures.begin(), textures.end());

    if (!list(SPVC_RESOURCE_TYPE_STAGE_INPUT, &items, &count)) return Fail(log, "resource reflection failed");
    for (size_t i = 0; i < count; ++i) {
        uint32_t loc = spvc_compiler_get_decoration(comp, items[i].id, SpvDecorationLocation);
        std::string name;
        if (stage == ShaderStage::Vertex) {
            size_t n = 0;
            while (n < inputs.size() && inputs[n].reg != loc) ++n;
            if (n == inputs.size()) return Fail(log, "vertex input without a signature element");
            name = "qv_In" + std::to_string(n);
        } else {
            name = "qv_Var" + std::to_string(loc);
        }
        spvc_compiler_set_name(comp, items[i].id, name.c_str());
        // Vertex inputs are bound by name.
        if (stage == ShaderStage::Vertex) spvc_compiler_unset_decoration(comp, items[i].id, SpvDecorationLocation);
    }
    if (!list(SPVC_RESOURCE_TYPE_STAGE_OUTPUT, &items, &count)) return Fail(log, "resource reflection failed");
    for (size_t i = 0; i < count; ++i) {
        uint32_t loc = spvc_compiler_get_decoration(comp, items[i].id, SpvDecorationLocation);
        std::string name = (stage == ShaderStage::Vertex ? "qv_Var" : "qv_Target") + std::to_string(loc);
        spvc_compiler_set_name(comp, items[i].id, name.c_str());
    }

    spvc_compiler_options opts = nullptr;
    if (spvc_compiler_create_compiler_options(comp, &opts) != SPVC_SUCCESS) return Fail(log, "no compiler options");
    spvc_compiler_options_set_uint(opts, SPVC_COMPILER_OPTION_GLSL_VERSION, 330);
    spvc_compiler_options_set_bool(opts, SPVC_COMPILER_OPTION_GLSL_ES, SPVC_FALSE);
    spvc_compiler_options_set_bool(opts, SPVC_COMPILER_OPTION_GLSL_VULKAN_SEMANTICS, SPVC_FALSE);
    spvc_compiler_options_set_bool(opts, SPVC_COMPILER_OPTION_GLSL_ENABLE_420PACK_EXTENSION, SPVC_FALSE);
    spvc_compiler_options_set_bool(opts, SPVC_COMPILER_OPTION_GLSL_SEPARATE_SHADER_OBJECTS, SPVC_FALSE);
    spvc_compiler_install_compiler_options(comp, opts);

    const char* text = nullptr;
    if (spvc_compiler_compile(comp, &text) != SPVC_SUCCESS || !text)
        return Fail(log, "GLSL generation failed: " + sc.error);
    out->glsl = text;
    return true;
}

} // namespace

bool TranslateShader(ShaderStage stage, const void* bytecode, size_t size, TranslatedShader* out, std::string* log)
{
    *out = TranslatedShader{};
    out->stage = stage;
    if (!bytecode) return Fail(log, "no bytecode");
    const uint8_t* data = static_cast<const uint8_t*>(bytecode);
    if (!CheckContainer(data, size, stage, log)) return false;

    vkd3d_shader_code code{bytecode, size};
    vkd3d_shader_compile_info info{};
    info.type = VKD3D_SHADER_STRUCTURE_TYPE_COMPILE_INFO;
    info.source = code;
    info.source_type = VKD3D_SHADER_SOURCE_DXBC_TPF;
    info.target_type = VKD3D_SHADER_TARGET_SPIRV_BINARY;
    info.log_level = VKD3D_SHADER_LOG_ERROR;

    // Which registers the code uses decides the binding tables.
    vkd3d_shader_scan_descriptor_info scan{};
    scan.type = VKD3D_SHADER_STRUCTURE_TYPE_SCAN_DESCRIPTOR_INFO;
    info.next = &scan;
    {
        Messages m;
        if (vkd3d_shader_scan(&info, &m.text) < 0) return Fail(log, "not accepted: " + m.Take());
    }
    std::vector<vkd3d_shader_resource_binding> bindings;
    std::vector<uint32_t> srvs, samplers;
    bool refused = false;
    for (unsigned i = 0; i < scan.descriptor_count; ++i) {
        const vkd3d_shader_descriptor_info& d = scan.descriptors[i];
        if (d.register_space != 0 || d.count != 1) refused = true;
        switch (d.type) {
        case VKD3D_SHADER_DESCRIPTOR_TYPE_CBV:
            if (d.register_index >= kMaxBufferRegister) refused = true;
            bindings.push_back({VKD3D_SHADER_DESCRIPTOR_TYPE_CBV, 0, d.register_index, VKD3D_SHADER_VISIBILITY_ALL,
                                VKD3D_SHADER_BINDING_FLAG_BUFFER, {0, d.register_index, 1}});
            break;
        case VKD3D_SHADER_DESCRIPTOR_TYPE_SRV:
            if (d.register_index >= kMaxTextureRegister || d.resource_type != VKD3D_SHADER_RESOURCE_TEXTURE_2D)
                refused = true;
            srvs.push_back(d.register_index);
            break;
        case VKD3D_SHADER_DESCRIPTOR_TYPE_SAMPLER:
            if (d.register_index >= kMaxSamplerRegister) refused = true;
            samplers.push_back(d.register_index);
            break;
        default:
            refused = true;   // unordered access: nothing to bind it to
            break;
        }
    }
    vkd3d_shader_free_scan_descriptor_info(&scan);
    if (refused) return Fail(log, "uses registers this device cannot bind");

    std::vector<vkd3d_shader_combined_resource_sampler> combined;
    for (uint32_t t : srvs) {
        for (uint32_t s : samplers)
            combined.push_back({0, t, 0, s, VKD3D_SHADER_VISIBILITY_ALL, VKD3D_SHADER_BINDING_FLAG_IMAGE,
                                {0, kCombinedBase + t * kSamplerSlots + s, 1}});
        combined.push_back({0, t, 0, VKD3D_SHADER_DUMMY_SAMPLER_INDEX, VKD3D_SHADER_VISIBILITY_ALL,
                            VKD3D_SHADER_BINDING_FLAG_IMAGE, {0, kCombinedBase + t * kSamplerSlots + 16, 1}});
    }

    vkd3d_shader_interface_info iface{};
    iface.type = VKD3D_SHADER_STRUCTURE_TYPE_INTERFACE_INFO;
    iface.bindings = bindings.data();
    iface.binding_count = unsigned(bindings.size());
    iface.combined_samplers = combined.data();
    iface.combined_sampler_count = unsigned(combined.size());

    vkd3d_shader_spirv_target_info target{};
    target.type = VKD3D_SHADER_STRUCTURE_TYPE_SPIRV_TARGET_INFO;
    target.environment = VKD3D_SHADER_SPIRV_ENVIRONMENT_OPENGL_4_5;
    iface.next = &target;
    info.next = &iface;

    vkd3d_shader_compile_option strip{VKD3D_SHADER_COMPILE_OPTION_STRIP_DEBUG, 1};
    info.options = &strip;
    info.option_count = 1;

    // The vertex inputs in signature order.
    if (stage == ShaderStage::Vertex) {
        vkd3d_shader_signature sig{};
        Messages m;
        if (vkd3d_shader_parse_input_signature(&code, &sig, &m.text) < 0)
            return Fail(log, "input signature not accepted: " + m.Take());
        for (unsigned i = 0; i < sig.element_count; ++i) {
            const vkd3d_shader_signature_element& e = sig.elements[i];
            out->inputs.push_back({e.semantic_name ? e.semantic_name : "", e.semantic_index, e.register_index});
        }
        vkd3d_shader_free_shader_signature(&sig);
    }

    vkd3d_shader_code spirv{};
    {
        Messages m;
        if (vkd3d_shader_compile(&info, &spirv, &m.text) < 0) return Fail(log, "not accepted: " + m.Take());
    }
    if (spirv.size % 4 || !spirv.code) {
        vkd3d_shader_free_shader_code(&spirv);
        return Fail(log, "SPIR-V of a bad size");
    }
    out->spirv.resize(spirv.size / 4);
    memcpy(out->spirv.data(), spirv.code, spirv.size);
    vkd3d_shader_free_shader_code(&spirv);

    return ToGlsl(stage, out->spirv, out->inputs, out, log);
}

} // namespace graphics
