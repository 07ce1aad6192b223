// Shader bytecode for tests: a token-level assembler for the shader-model-5
// program format, the container writer (RDEF, ISGN, OSGN and SHEX chunks,
// checksum stamped) and the stage data block the SHDR chunk carries (the
// engine's own reflection tables followed by the container).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvshader {

enum class Stage : uint8_t { Vertex, Pixel };

// One element of an input or output signature.
struct SignatureElement {
    std::string semantic;
    uint32_t index = 0;
    uint32_t systemValue = 0;   // 0 none, 1 position, ...
    uint32_t componentType = 3; // 1 uint, 2 int, 3 float
    uint32_t reg = 0;
    uint8_t mask = 0xF;
    uint8_t rwMask = 0xF;       // inputs: components read; outputs: components never written
};

struct Variable {
    std::string name;
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t typeCode = 0;      // the engine's type code, written as given
    uint32_t columns = 1;
    uint32_t rows = 1;
    uint32_t elements = 0;      // 0: not an array
};

struct ConstantBuffer {
    std::string name;
    uint32_t slot = 0;
    uint32_t size = 0;          // bytes
    std::vector<Variable> variables;
};

// A texture t<slot> sampled through sampler s<slot>, reflected under one name.
struct Sampler {
    std::string name;
    uint32_t slot = 0;
};

struct ShaderDesc {
    Stage stage = Stage::Vertex;
    std::vector<SignatureElement> inputs;
    std::vector<SignatureElement> outputs;
    std::vector<ConstantBuffer> buffers;
    std::vector<Sampler> samplers;
};

// Assembles program text, one instruction or declaration a line ('//' and
// '#' start comments): dcl_globalFlags, dcl_constantbuffer, dcl_sampler,
// dcl_resource_texture2d, dcl_input, dcl_input_ps, dcl_input_ps_siv,
// dcl_output, dcl_output_siv, dcl_temps, mov, mul, add, mad, dp3, dp4,
// sample, ret, and `.word N` for raw tokens. Adds the version and length
// tokens. On error returns false with "line N: message".
bool AssembleProgram(Stage stage, const std::string& text, std::vector<uint32_t>* tokens, std::string* error);

// The container: header, then RDEF, ISGN, OSGN and SHEX built from `desc`
// and `tokens` (a whole program, version and length tokens included),
// checksum stamped.
std::vector<uint8_t> BuildContainer(const ShaderDesc& desc, const std::vector<uint32_t>& tokens);

// Recomputes the checksum after bytes of a container were changed.
void RestampContainer(std::vector<uint8_t>& container);

// The stage data block: header, constant-buffer, variable, sampler and
// input-element tables from `desc` (variables carry the index of their
// buffer), their names, then `bytecode` (any bytes).
std::vector<uint8_t> BuildStageBlock(const ShaderDesc& desc, const std::vector<uint8_t>& bytecode);

} // namespace qvshader
