/*
 * Parses one shader stage's data block into a ShaderReflection that owns copies of all it keeps.
 * The header gives counts and offsets; the extent of each table is checked before its rows are
 * read, and names are checked one by one as the rows come up. The first failed check stores its
 * reason and ends the read, and the caller then gets an empty result instead of a half-filled one.
 */
#include "graphics/shader/ShaderReflection.h"

#include <cstring>

namespace graphics {
namespace {

// Thirteen words at byte offsets 0 to 48; neither a filled table nor the bytecode may start inside
// them.
constexpr size_t kHeaderSize = 52;
// Far above anything a stage declares; keeps a hostile count from turning
// into a huge allocation before the table check.
constexpr uint32_t kMaxEntries = 4096;

// Word does not check its position, so the header length or the table holding the word must have
// been checked first.
struct Reader {
    const uint8_t* block;
    size_t available;
    std::string* why;

    uint32_t Word(size_t at) const
    {
        // Copied bytewise since the block may start at any address. The value is in host order,
        // which fits the block's words on a little-endian machine.
        uint32_t v;
        memcpy(&v, block + at, 4);
        return v;
    }
    bool Fail(const char* text) const
    {
        if (why) *why = text;
        return false;
    }
    // A table of `count` entries of `entrySize` bytes at `offset`.
    bool Table(uint32_t offset, uint32_t count, size_t entrySize, const char* what) const
    {
        // With no rows to read, the offset does not matter and may be 0.
        if (count == 0) return true;
        if (count > kMaxEntries) return Fail(what);
        if (offset == 0 || offset < kHeaderSize || offset % 4) return Fail(what);
        // The offset is tested before the subtraction, which therefore cannot wrap. With 100 bytes
        // and offset 60, 40 remain: enough for two 20-byte rows, not three.
        if (offset > available || uint64_t(count) * entrySize > available - offset) return Fail(what);
        return true;
    }
    // A name: 0 for none, else a terminated text inside the bytes.
    bool Name(uint32_t offset, std::string* out) const
    {
        out->clear();
        if (offset == 0) return true;
        if (offset >= available) return Fail("name outside the stage block");
        const void* end = memchr(block + offset, 0, available - offset);
        if (!end) return Fail("name without a terminator");
        out->assign(reinterpret_cast<const char*>(block + offset), static_cast<const uint8_t*>(end) - (block + offset));
        return true;
    }
};

} // namespace

namespace {
bool ReadInto(const uint8_t* block, size_t available, ShaderReflection* out, std::string* why)
{
    Reader r{block, available, why};
    if (!block || available < kHeaderSize) return r.Fail("stage block shorter than its header");
    uint32_t buffers = r.Word(4), variables = r.Word(8), samplers = r.Word(12);
    uint32_t inputs = r.Word(20), codeSize = r.Word(24);
    uint32_t bufferTable = r.Word(28), variableTable = r.Word(32), samplerTable = r.Word(36);
    uint32_t inputTable = r.Word(44), codeOffset = r.Word(48);
    // The fourth table (words 16 and 40) is never read.
    if (!r.Table(bufferTable, buffers, 20, "constant-buffer table outside the stage block") ||
        !r.Table(variableTable, variables, 32, "variable table outside the stage block") ||
        !r.Table(samplerTable, samplers, 12, "sampler table outside the stage block") ||
        !r.Table(inputTable, inputs, 20, "input-element table outside the stage block"))
        return false;
    // Unlike the tables, the bytecode needs no alignment, but it must not be empty.
    if (codeSize == 0 || codeOffset < kHeaderSize || codeOffset > available || codeSize > available - codeOffset)
        return r.Fail("bytecode outside the stage block");

    // All extents are known to fit by now; from here on only a bad name can fail.
    out->leadingWord = r.Word(0);
    out->buffers.resize(buffers);
    for (uint32_t i = 0; i < buffers; ++i) {
        // Rows are 20 bytes apart: row 2 of a table at 52 starts at 92.
        size_t e = bufferTable + size_t(i) * 20;
        ReflectedBuffer& b = out->buffers[i];
        if (!r.Name(r.Word(e), &b.name)) return false;
        b.slot = r.Word(e + 4);
        b.spare[0] = r.Word(e + 8);
        b.spare[1] = r.Word(e + 12);
        b.size = r.Word(e + 16);
    }
    out->variables.resize(variables);
    for (uint32_t i = 0; i < variables; ++i) {
        size_t e = variableTable + size_t(i) * 32;
        ReflectedVariable& v = out->variables[i];
        if (!r.Name(r.Word(e), &v.name)) return false;
        // The buffer number, offset and size are kept as read; ShaderProgram::BuildUniforms leaves
        // out variables that do not fit their buffer.
        v.buffer = r.Word(e + 4);
        v.offset = r.Word(e + 8);
        v.size = r.Word(e + 12);
        v.typeCode = r.Word(e + 16);
        v.columns = r.Word(e + 20);
        v.rows = r.Word(e + 24);
        v.elements = r.Word(e + 28);
    }
    out->samplers.resize(samplers);
    for (uint32_t i = 0; i < samplers; ++i) {
        size_t e = samplerTable + size_t(i) * 12;
        ReflectedSampler& s = out->samplers[i];
        if (!r.Name(r.Word(e), &s.name)) return false;
        s.slot = r.Word(e + 4);
        s.spare = r.Word(e + 8);
    }
    out->inputs.resize(inputs);
    for (uint32_t i = 0; i < inputs; ++i) {
        size_t e = inputTable + size_t(i) * 20;
        ReflectedInput& in = out->inputs[i];
        if (!r.Name(r.Word(e), &in.semantic)) return false;
        in.semanticIndex = r.Word(e + 4);
        for (int k = 0; k < 3; ++k) in.spare[k] = r.Word(e + 8 + 4 * k);
    }
    out->bytecode.assign(block + codeOffset, block + codeOffset + codeSize);
    return true;
}

} // namespace

bool ReadStageBlock(const uint8_t* block, size_t available, ShaderReflection* out, std::string* why)
{
    *out = ShaderReflection{};
    // A bad name can stop ReadInto with some lists already filled, which is why the result is
    // cleared again below.
    if (ReadInto(block, available, out, why)) return true;
    *out = ShaderReflection{};
    return false;
}

} // namespace graphics
