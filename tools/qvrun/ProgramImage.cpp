/*
 * Lays a program out in one byte buffer as strings, a one-entry CODE chunk and bytecode, then
 * points the engine's globals at it and makes the code entry. Load assembles source first, while
 * LoadBytecode hands its bytes straight on; both end in Build, which begins by calling Clear. The
 * engine's string table and chunk point into this object's own vectors, so the image must outlive
 * any run of its entry.
 */
#include "tools/qvrun/ProgramImage.h"

#include <cstring>

#include "tools/qvasm/Assembler.h"
#include "vm/Code.h"

namespace qvrun {

namespace {

void Put32(std::vector<uint8_t>& out, uint32_t v)
{
    const size_t at = out.size();
    out.resize(at + 4);
    memcpy(out.data() + at, &v, 4);
}

void Align4(std::vector<uint8_t>& out)
{
    while (out.size() % 4 != 0) out.push_back(0);
}

} // namespace

ProgramImage::~ProgramImage()
{
    Clear();
}

void ProgramImage::Clear()
{
    delete m_code;
    m_code = nullptr;
    // Reset only while the globals still point at this image; another image may have installed its
    // own table since.
    if (g_StringTable == m_strings.data()) {
        g_StringTable = nullptr;
        g_StringTableCount = 0;
    }
    Code_SetChunk(nullptr, 0, nullptr, 0);
    m_strings.clear();
    m_labels.clear();
    m_data.clear();
}

bool ProgramImage::Load(std::string_view source, std::string* errors, int32_t bytecodeVersion, int32_t argumentCount,
                        int32_t localsCount, const char* name)
{
    qvasm::Assembly assembly = qvasm::Assemble(source);
    if (!assembly.Ok()) {
        if (errors != nullptr) {
            for (const qvasm::Diagnostic& d : assembly.errors)
                *errors += std::to_string(d.line) + ": " + d.message + "\n";
        }
        // Returning before Build leaves an image loaded earlier untouched.
        return false;
    }
    Build(assembly.code, assembly.strings, bytecodeVersion, argumentCount, localsCount, name);
    // Filled after Build, because the Clear inside Build empties m_labels.
    for (const qvasm::Label& label : assembly.labels) m_labels[label.name] = label.offset;
    return true;
}

bool ProgramImage::LoadBytecode(const std::vector<uint8_t>& bytecode, int32_t bytecodeVersion, int32_t argumentCount,
                                int32_t localsCount, const char* name)
{
    Build(bytecode, {}, bytecodeVersion, argumentCount, localsCount, name);
    return true;
}

void ProgramImage::Build(const std::vector<uint8_t>& bytecode, const std::vector<std::string>& strings,
                         int32_t version, int32_t argumentCount, int32_t localsCount, const char* name)
{
    Clear();
    // Layout: 4 bytes of padding (offset 0 is never a real string), the
    // strings (length, text, terminator), the entry's name, the CODE chunk
    // (count 1, the entry's offset), the entry, then (version 15 and above)
    // the bytecode.
    std::vector<uint8_t>& d = m_data;
    Put32(d, 0);
    std::vector<uint32_t> stringOffsets;
    for (const std::string& s : strings) {
        Align4(d);
        // Offsets are kept instead of pointers, since the buffer can move while it grows.
        stringOffsets.push_back(static_cast<uint32_t>(d.size()));
        Put32(d, static_cast<uint32_t>(s.size()));
        d.insert(d.end(), s.begin(), s.end());
        d.push_back(0);
    }
    Align4(d);
    const uint32_t nameOffset = static_cast<uint32_t>(d.size());
    d.insert(d.end(), name, name + strlen(name) + 1);
    Align4(d);
    const uint32_t chunkOffset = static_cast<uint32_t>(d.size());
    Put32(d, 1);
    // The entry follows the chunk's two words: a chunk at 40 puts it at 48.
    const uint32_t entryOffset = chunkOffset + 8;
    Put32(d, entryOffset);
    Put32(d, nameOffset);
    Put32(d, static_cast<uint32_t>(bytecode.size()));
    if (version >= 15) {
        // Arguments keep 13 bits and go above the 16 bits of locals: 2 arguments and 3 locals give
        // 0x00020003.
        const uint32_t argumentWord = static_cast<uint32_t>(argumentCount) & 0x1FFFu;
        Put32(d, (static_cast<uint32_t>(localsCount) & 0xFFFFu) | (argumentWord << 16));
        // The bytecode follows the entry: counted from this field.
        Put32(d, 8);
        Put32(d, 0); // start offset
    }
    d.insert(d.end(), bytecode.begin(), bytecode.end());

    // The buffer no longer grows from here on, so pointers into it stay valid.
    for (uint32_t offset : stringOffsets) m_strings.push_back(d.data() + offset);
    g_StringTable = m_strings.data();
    g_StringTableCount = static_cast<int32_t>(m_strings.size());
    Code_SetChunk(d.data(), d.size(), d.data() + chunkOffset, version);
    m_code = new CCode(0);
}

} // namespace qvrun
