// Translation of a game's compiled shader stage (a bytecode container) into
// the GLSL 330 core text the graphics device takes: container -> SPIR-V
// (vkd3d-shader) -> GLSL (SPIRV-Cross), with every resource renamed to the
// device's binding names:
//   constant buffer register n  -> uniform block qv_VSCB<n> / qv_PSCB<n>
//   texture register n (with whichever sampler samples it) -> sampler2D qv_Tex<n>
//   vertex input signature element n -> qv_In<n>
//   stage outputs/inputs between the stages by register -> qv_Var<n>
//   pixel output target n -> qv_Target<n>
// Anything the chain refuses (bad container, checksum, unsupported code,
// wrong stage) is a refusal: the caller reports the stage as not compatible.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace graphics {

enum class ShaderStage : uint8_t { Vertex, Pixel };

struct TranslatedInput {
    std::string semantic;       // from the input signature
    uint32_t semanticIndex = 0;
    uint32_t reg = 0;
};

struct TranslatedShader {
    ShaderStage stage = ShaderStage::Vertex;
    std::string glsl;
    std::vector<uint32_t> spirv;              // the intermediate form (tests validate it)
    std::vector<uint32_t> constantBuffers;    // registers the code reads, ascending
    std::vector<uint32_t> textures;           // texture registers sampled, ascending
    std::vector<TranslatedInput> inputs;      // vertex stage: signature order = qv_In<n>
};

// Translates one stage. Returns false with a reason in *log (when given) for
// anything that does not translate; never reads outside [bytecode, bytecode +
// size).
bool TranslateShader(ShaderStage stage, const void* bytecode, size_t size, TranslatedShader* out,
                     std::string* log = nullptr);

// The caller's texts for a refused stage.
inline const char* NotCompatibleText(ShaderStage stage)
{
    return stage == ShaderStage::Vertex ? "Vertex shader not compatible with this device"
                                        : "Pixel shader not compatible with this device";
}

} // namespace graphics
