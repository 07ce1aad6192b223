// The reflection of one shader stage as the SHDR chunk carries it: a stage
// data block of little-endian words (offsets relative to the block) with
// constant-buffer, variable, sampler and input-element tables, their names,
// and the stage's bytecode. The reader checks every count, offset, name and
// size against the bytes that exist and copies what it keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace graphics {

struct ReflectedBuffer {
    std::string name;
    uint32_t slot = 0;
    uint32_t spare[2] = {0, 0};
    uint32_t size = 0;
};

struct ReflectedVariable {
    std::string name;
    uint32_t buffer = 0;        // index within the stage's buffers
    uint32_t offset = 0;
    uint32_t size = 0;
    uint32_t typeCode = 0;
    uint32_t columns = 0;
    uint32_t rows = 0;
    uint32_t elements = 0;
};

struct ReflectedSampler {
    std::string name;
    uint32_t slot = 0;
    uint32_t spare = 0;
};

struct ReflectedInput {
    std::string semantic;
    uint32_t semanticIndex = 0;
    uint32_t spare[3] = {0, 0, 0};
};

struct ShaderReflection {
    uint32_t leadingWord = 0;
    std::vector<ReflectedBuffer> buffers;
    std::vector<ReflectedVariable> variables;
    std::vector<ReflectedSampler> samplers;
    std::vector<ReflectedInput> inputs;
    std::vector<uint8_t> bytecode;
};

// Reads the stage data block at `block`, of which `available` bytes exist
// (up to the end of the game data). Returns false, with the reason in *why,
// for a block whose tables, names or bytecode do not lie inside those bytes.
bool ReadStageBlock(const uint8_t* block, size_t available, ShaderReflection* out, std::string* why = nullptr);

} // namespace graphics
