// Shaders for the game-data writer: per shader its name, type, the two
// stage data blocks (made by the shader writer from a program text and its
// reflection, or given as hex) or a compile error text in place of one, the
// attribute names, and the broken forms the loader must survive; written as
// the SHDR chunk.
#pragma once

#include "tools/qvshader/ShaderWriter.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct json_object;

namespace qvgame {

class GameWriter;
struct RawChunk;

struct ShaderStageSpec {
    enum class Kind { None, Program, Bytecode, Block, ErrorText };
    Kind kind = Kind::None;
    qvshader::ShaderDesc desc;       // tables of the block; signatures and reflection of the container
    std::string program;             // Program: the shader writer's program text
    std::vector<uint8_t> bytes;      // Bytecode: the bytecode as given; Block: the whole block
    std::string errorText;           // ErrorText: written in place of the block
    // Broken forms.
    std::vector<std::pair<uint32_t, uint32_t>> bytecodePatches; // (byte offset, word) before the checksum
    bool badChecksum = false;
    std::vector<std::pair<uint32_t, uint32_t>> blockPatches;    // (byte offset, word) into the block
    std::optional<uint32_t> truncate;                           // keep this many bytes of the block
};

struct GameShader {
    std::string name;
    uint32_t type = 0;               // bits 0-30 of word 1
    ShaderStageSpec vertex, pixel;
    std::vector<std::string> attributes;
    std::optional<uint32_t> extendedVersion;     // bit 31 of word 1 and the version word
    uint32_t furtherTargets[8] = {};             // (offset, size) pairs, written when the version is 1 or more
    bool missing = false;                        // a 0 offset in the shader list
    std::vector<std::pair<uint32_t, uint32_t>> entryPatches;    // (word index, value) of the entry
};

// Builds the bytecode of one stage (program assembled, container built,
// patches and checksum applied) and the block around it. False with errors
// appended (prefixed with `where`) for a program that does not assemble.
bool BuildShaderStage(const ShaderStageSpec& stage, const std::string& where, std::vector<uint8_t>& block,
                      std::vector<std::string>& errors);

// The SHDR chunk: the count, one entry offset per shader, the entries
// (name, type, six other-target words, the vertex and pixel blocks, the
// attribute count and names, and for an extended entry the version and the
// further targets), then the blocks and error texts.
bool BuildShaderChunk(const GameWriter& game, RawChunk& out, std::vector<std::string>& errors);

// Reads the "shaders" member of a JSON description. Messages read
// "file: shaders[i].key: message".
void LoadShadersJson(json_object* shaders, const std::string& fileName, GameWriter& game,
                     std::vector<std::string>& errors);

} // namespace qvgame
